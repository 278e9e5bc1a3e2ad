// Shared by the crypto tests: hexadecimal text and where the peers are.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "sandbox_runner.h"

namespace vyn::test {

using Bytes = std::vector<uint8_t>;

// Lower-case hexadecimal; "-" for no bytes (the peers' word for an empty field).
inline std::string hexOf(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  if (b.empty()) return "-";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

inline Bytes unhex(const std::string& h) {
  Bytes b;
  if (h == "-") return b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return b;
}

// Debian's Python with the packages scripts/setup installs, whatever else is on the PATH.
inline std::string python() { return "/usr/bin/python3"; }

inline std::string cryptoTestFile(const std::string& name) {
  return sourceDir() + "/carplay/crypto/tests/" + name;
}

// node and the npm packages, where scripts/setup put them.
inline std::string npmPrefix() { return VYN_NPM_PREFIX; }
inline std::string node() { return npmPrefix() + "/node"; }

}  // namespace vyn::test
