/*
 * Checks vyn_number with tables of cases: each row gives a text, the rule flags and a range, and
 * names the result and the value expected in the output variable. One table covers decimal and
 * automatic base, the other hexadecimal; both go through the same loop, so a new case is just a
 * new row. Together they fix three outcomes besides success: no text at all, text that breaks a
 * rule, and a number outside the range, which is moved to the nearer bound.
 */
#include "vyn_number.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>

namespace {

struct Case {
  const char* text;
  unsigned rules;
  long long min, max;
  VynNumResult result;
  long long value;  // -77 stands for "untouched"
};

// Runs every row of a table, whose length is deduced from the array. The output variable starts at
// -77 again for each row, so a call that refuses its text but still writes a value is caught; no
// row expects -77 as a number read.
template <size_t N>
void expectAll(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    long long v = -77;
    // A null text is replaced in the message, since streaming a null char pointer is undefined.
    EXPECT_EQ(vyn_number(c.text, c.rules, c.min, c.max, &v), c.result)
        << (c.text ? c.text : "(null)") << " rules " << c.rules;
    EXPECT_EQ(v, c.value) << (c.text ? c.text : "(null)") << " rules " << c.rules;
  }
}

TEST(Number, RulesAndRanges) {
  const unsigned whole = kVynNumWhole, line = kVynNumWhole | kVynNumLineEnd;
  // The rows come in pairs that differ in one thing. "12\r\n" passes with the line-end flag, but
  // "12 \n" fails because a blank stands between number and line end. A clamped row still stores a
  // value: 101 gives 100 and -1 gives 0, while a refused row leaves -77.
  const Case cases[] = {
      {nullptr, 0, 0, 100, kVynNumNone, -77},
      {"", 0, 0, 100, kVynNumNone, -77},
      {"42", 0, 0, 100, kVynNumOk, 42},
      {"  -7", 0, -10, 10, kVynNumOk, -7},
      {"+5", 0, 0, 10, kVynNumOk, 5},
      {"12abc", 0, 0, 100, kVynNumOk, 12},        // atoi's reading: junk after it ignored
      {"12abc", whole, 0, 100, kVynNumBad, -77},  // the whole text must be the number
      {"12\n", whole, 0, 100, kVynNumBad, -77},
      {"12\r\n", line, 0, 100, kVynNumOk, 12},
      {"12\n3", line, 0, 100, kVynNumOk, 12},  // the line ends at the number
      {"12 \n", line, 0, 100, kVynNumBad, -77},
      {"abc", 0, 0, 100, kVynNumBad, -77},
      {"-", 0, -5, 5, kVynNumBad, -77},
      {" 5", kVynNumNoSpace, 0, 10, kVynNumBad, -77},
      {"-5", kVynNumNoSpace, -10, 10, kVynNumOk, -5},
      {"0x10", 0, 0, 100, kVynNumOk, 0},  // decimal only: the "0" before the x
      {"0x10", kVynNumAutoBase, 0, 100, kVynNumOk, 16},
      {"010", kVynNumAutoBase, 0, 100, kVynNumOk, 8},
      {"010", 0, 0, 100, kVynNumOk, 10},
      {"101", 0, 0, 100, kVynNumClamped, 100},
      {"-1", 0, 0, 100, kVynNumClamped, 0},
      {"99999999999999999999", 0, 0, 100, kVynNumClamped, 100},
      {"-99999999999999999999", 0, -3, 100, kVynNumClamped, -3},
      {"99999999999999999999", 0, LLONG_MIN, LLONG_MAX, kVynNumClamped, LLONG_MAX},
      {"2147483648", 0, INT_MIN, INT_MAX, kVynNumClamped, INT_MAX},
      {"+5", kVynNumNoSign, 0, 10, kVynNumBad, -77},
      {" -5", kVynNumNoSign, -10, 10, kVynNumBad, -77},  // white space does not hide the sign
      {"5", kVynNumNoSign | whole, 0, 10, kVynNumOk, 5},
  };
  expectAll(cases);
}

// Hexadecimal: the failure rules of the decimal reading, and no sign that wraps to a large value.
TEST(Number, Hexadecimal) {
  const unsigned hex = kVynNumHex, whole = kVynNumHex | kVynNumWhole;
  const unsigned strict = kVynNumHex | kVynNumWhole | kVynNumNoSpace | kVynNumNoSign;
  // The largest 32-bit value, held in a signed 64-bit type so that one more, "100000000", can
  // still be told apart and clamped.
  const long long u32 = 0xFFFFFFFFLL;
  // A sign is judged before the range: "-1" is clamped to 0 where signs are allowed and refused
  // where they are not. " -1" is tried without the no-space flag, so there only the sign can be
  // the cause.
  const Case cases[] = {
      {"ff", whole, 0, 255, kVynNumOk, 255},
      {"FF", whole, 0, 255, kVynNumOk, 255},
      {"0x1F", whole, 0, 255, kVynNumOk, 31},
      {"0X1f", whole, 0, 255, kVynNumOk, 31},
      {"010", whole, 0, 255, kVynNumOk, 16},                     // never octal
      {"10", whole | kVynNumAutoBase, 0, 255, kVynNumOk, 16},    // hexadecimal wins
      {"e5", hex, 0, 255, kVynNumOk, 0xE5},
      {"fg", hex, 0, 255, kVynNumOk, 15},                        // atoi's reading
      {"fg", whole, 0, 255, kVynNumBad, -77},
      {"0x", whole, 0, 255, kVynNumBad, -77},                    // the "0" read, the "x" left
      {"x1", hex, 0, 255, kVynNumBad, -77},
      {"g", hex, 0, 255, kVynNumBad, -77},
      {"", whole, 0, 255, kVynNumNone, -77},
      {nullptr, whole, 0, 255, kVynNumNone, -77},
      {"100", whole, 0, 255, kVynNumClamped, 255},
      {"ffffffff", strict, 0, u32, kVynNumOk, u32},
      {"100000000", strict, 0, u32, kVynNumClamped, u32},
      {"ffffffffffffffffffff", whole, LLONG_MIN, LLONG_MAX, kVynNumClamped, LLONG_MAX},
      {"-1", whole, 0, u32, kVynNumClamped, 0},                  // not 0xFFFFFFFF
      {"-1", strict, 0, u32, kVynNumBad, -77},
      {"+1", strict, 0, u32, kVynNumBad, -77},
      {" -1", kVynNumHex | kVynNumWhole | kVynNumNoSign, 0, u32, kVynNumBad, -77},
      {" 1f", whole, 0, 255, kVynNumOk, 31},
      {" 1f", strict, 0, 255, kVynNumBad, -77},
      {"1f\n", whole | kVynNumLineEnd, 0, 255, kVynNumOk, 31},
  };
  expectAll(cases);
}

}  // namespace
