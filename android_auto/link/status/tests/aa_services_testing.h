// Test helpers of the channel services: protobuf builders and the feed tool's place.
#pragma once

#include <limits.h>
#include <stdint.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "pb.h"

namespace aatest {

using Bytes = std::vector<uint8_t>;

inline Bytes V(uint64_t field, uint64_t value) {
  Bytes b;
  vyn::putVarintField(b, field, value);
  return b;
}
inline Bytes L(uint64_t field, const Bytes& inner) {
  Bytes b;
  vyn::putLen(b, field, inner);
  return b;
}
inline Bytes S(uint64_t field, const std::string& text) {
  Bytes b;
  vyn::putStr(b, field, text);
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The test tool aa_services_feed in the build tree's bin folder, found from the test binary's own
// place (build/tests/<binary>) when the build folder is not in the environment.
inline std::string feedTool() {
  const char* build = std::getenv("VYN_BUILD_DIR");
  if (build && *build && build[0] == '/') return std::string(build) + "/bin/aa_services_feed";
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "aa_services_feed";
  std::string path(exe, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/'));  // build/tests
  path = path.substr(0, path.rfind('/'));  // build
  return path + "/bin/aa_services_feed";
}

}  // namespace aatest
