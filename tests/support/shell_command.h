// Runs a command through the shell for a test (sox, python3, ffmpeg, nm ...). `runCommand` gives
// its standard output and how it ended and leaves the verdict to the caller; `runShell` takes
// standard error too and adds a test failure (with the command and its output) when it cannot
// run or ends with another status than 0.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace vyn::test {

struct CommandResult {
  int status = -1;  // exit status, 128 + signal, or -1 when the shell could not be started
  std::string out;  // standard output (standard error too where the command redirects it)
  bool ok() const { return status == 0; }
};

inline CommandResult runCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  if (st == -1) r.status = -1;
  else if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
  return r;
}

inline std::string runShell(const std::string& cmd) {
  CommandResult r = runCommand(cmd + " 2>&1");
  if (r.status == -1) {
    ADD_FAILURE() << "cannot run " << cmd;
    return r.out;
  }
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  return r.out;
}

}  // namespace vyn::test
