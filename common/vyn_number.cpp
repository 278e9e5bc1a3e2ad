/*
 * Checks the text against the caller's rules before and after one strtoll call, then applies the
 * range.
 */
#include "vyn_number.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

VynNumResult vyn_number(const char* text, unsigned rules, long long min, long long max,
                        long long* value) {
  if (text == nullptr || *text == '\0') return kVynNumNone;
  if ((rules & kVynNumNoSpace) && std::isspace(static_cast<unsigned char>(*text)))
    return kVynNumBad;
  if (rules & kVynNumNoSign) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+' || *p == '-') return kVynNumBad;
  }
  const int base = (rules & kVynNumHex) ? 16 : (rules & kVynNumAutoBase) ? 0 : 10;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an old ERANGE would look like a new
  // one.
  errno = 0;
  long long v = std::strtoll(text, &end, base);
  const bool overflow = errno == ERANGE;
  if (end == text) return kVynNumBad;
  // This comes before the range check, so with a maximum of 100 "999x" is bad, not clamped.
  if ((rules & kVynNumWhole) && *end != '\0' &&
      !((rules & kVynNumLineEnd) && (*end == '\r' || *end == '\n')))
    return kVynNumBad;
  if (overflow || v < min || v > max) {
    *value = v < min ? min : max;
    return kVynNumClamped;
  }
  *value = v;
  return kVynNumOk;
}
