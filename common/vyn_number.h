// Whole numbers read from the environment, switch files and lines of text: one reader, with the
// rules each caller's setting needs given as flags and a range.
//
//   vyn_number(text, rules, min, max, &value)
//
// The number is C's strtoll reading of `text`: leading white space and a sign, then decimal
// digits (with kVynNumAutoBase also "0x" hexadecimal and a leading "0" octal; with kVynNumHex
// hexadecimal digits only, "0x" or "0X" before them allowed, and no octal). What the result
// means:
//   kVynNumOk       *value is the number, within [min, max]
//   kVynNumClamped  the number lies outside [min, max] (or outside long long): *value is the
//                   nearer end of the range
//   kVynNumNone     `text` is null or empty; *value is untouched
//   kVynNumBad      no number where one must be (no digit, white space first with kVynNumNoSpace,
//                   a sign with kVynNumNoSign, text after it with kVynNumWhole); *value is
//                   untouched
// Without kVynNumWhole text after the digits is ignored, as atoi does.
#pragma once

enum : unsigned {
  kVynNumAutoBase = 1u,  // "0x" hexadecimal and a leading "0" octal besides decimal
  kVynNumWhole = 2u,     // nothing may follow the digits
  kVynNumLineEnd = 4u,   // with kVynNumWhole: they may end at a "\r" or "\n" (the rest unread)
  kVynNumNoSpace = 8u,   // no white space before the number
  kVynNumHex = 16u,      // hexadecimal, with or without "0x" (kVynNumAutoBase is then ignored)
  kVynNumNoSign = 32u,   // no "+" or "-" before the digits (also after white space)
};

enum VynNumResult { kVynNumOk, kVynNumClamped, kVynNumNone, kVynNumBad };

VynNumResult vyn_number(const char* text, unsigned rules, long long min, long long max,
                        long long* value);
