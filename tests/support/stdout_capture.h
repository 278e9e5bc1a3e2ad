// Standard output of the test process redirected into a file for the life of the object, so a
// test can read the lines its code printed (from any thread) and wait for one with a deadline.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "text_count.h"
#include "wait_until.h"

namespace vyn::test {

class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path) : path_(path) {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, STDOUT_FILENO);
    ::close(fd);
    setvbuf(stdout, nullptr, _IOLBF, 0);
  }
  ~StdoutCapture() { restore(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  void restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  std::string text() const {
    fflush(stdout);
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Occurrences of `needle` in what was printed so far.
  size_t count(const std::string& needle) const { return countOf(text(), needle); }
  bool has(const std::string& needle) const { return count(needle) > 0; }

  // Waits until `needle` was printed `times` times; false when the deadline passed first.
  bool waitFor(const std::string& needle, size_t times = 1, int deadlineMs = 20000) const {
    return waitUntil([&] { return count(needle) >= times; }, deadlineMs, 5);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace vyn::test
