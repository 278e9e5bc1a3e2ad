// Counting what a program wrote: the occurrences of a line or a phrase in its output.
#pragma once

#include <stddef.h>

#include <string>

namespace vyn::test {

// Occurrences of `needle` in `text` (overlapping ones too).
inline size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Whether `needle` stands anywhere in `text`.
inline bool has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

}  // namespace vyn::test
