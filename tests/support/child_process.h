// A program run as a child for one test: standard input from a pipe the test writes lines to,
// standard output and error into a file the test waits on. Killed (SIGKILL to its process group)
// and reaped when the object goes, so nothing is left running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "text_count.h"
#include "wait_until.h"

namespace vyn::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // `env` entries "NAME=value" are added to ours; "NAME" alone removes the variable.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& outputPath) {
    out_ = outputPath;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string key = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (auto& x : env) replaced |= x.substr(0, x.find('=')) == key;
      if (!replaced) envs.push_back(entry);
    }
    for (auto& x : env)
      if (x.find('=') != std::string::npos) envs.push_back(x);
    std::vector<std::string> args = argv;
    std::vector<char*> cenv, cargs;
    for (auto& e : envs) cenv.push_back(&e[0]);
    cenv.push_back(nullptr);
    for (auto& a : args) cargs.push_back(&a[0]);
    cargs.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      dup2(in[0], 0);
      execve(cargs[0], cargs.data(), cenv.data());
      _exit(127);
    }
    ::close(in[0]);
    if (pid_ < 0) {
      ::close(in[1]);
      return false;
    }
    stdin_ = in[1];
    return true;
  }

  bool writeLine(const std::string& line) {
    std::string l = line + "\n";
    return stdin_ >= 0 && ::write(stdin_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

  std::string output() const {
    std::ifstream f(out_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Offset just past the first `needle` at or after `from`, or npos after `timeoutMs`.
  size_t waitFor(const std::string& needle, int timeoutMs = 20000, size_t from = 0) const {
    int64_t end = monoMs() + timeoutMs;
    for (;;) {
      std::string o = output();
      size_t at = from <= o.size() ? o.find(needle, from) : std::string::npos;
      if (at != std::string::npos) return at + needle.size();
      if (monoMs() >= end) return std::string::npos;
      usleep(5000);
    }
  }

  // Exit status (or 128 + signal), -1 when it still runs after `timeoutMs`.
  int wait(int timeoutMs) {
    int64_t end = monoMs() + timeoutMs;
    while (pid_ > 0) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        closeStdin();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (r < 0 || monoMs() >= end) return -1;
      usleep(5000);
    }
    return -1;
  }

  void closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  void kill() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    closeStdin();
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string out_;
};

}  // namespace vyn::test
