// For the stand-ins of the head unit's process tools (slay, pidin): they act only inside a
// private PID namespace whose first process is the test sandbox's bubblewrap, so that they can
// never reach or show a process of the machine they run on.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace vyn_platform {

inline std::string readProcText(const std::string& path, size_t cap = 4096) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string s(cap, '\0');
  ssize_t n = read(fd, &s[0], cap);
  close(fd);
  s.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return s;
}

inline bool inTestSandbox() {
  // The kernel's inode number of the first PID namespace.
  const char* const initial = "pid:[4026531836]";
  char ns[64] = {};
  ssize_t n = readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
  if (n <= 0 || strcmp(ns, initial) == 0) return false;
  return readProcText("/proc/1/comm") == "bwrap\n";
}

}  // namespace vyn_platform
