// Runs programs in the head unit's file-system sandbox (tests/sandbox) and collects what they left.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vyn::test {

std::string sourceDir();  // the repository (VYN_SOURCE_DIR, else the one this was built from)
std::string buildDir();   // the build tree (VYN_BUILD_DIR, set by CTest, else this one)
std::string binDir();     // programs
std::string platformLibDir();
std::string platformBinDir();

// Empty when sandboxes can be made here, else why not (checked once per process).
const std::string& sandboxUnavailable();

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

class Sandbox {
 public:
  Sandbox();   // a fresh root on the host
  ~Sandbox();  // ends what still runs and removes the root
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  // Host path of a path inside: "/fs/..." "/var/opt/..." "/opt/..." are under the root.
  std::string host(const std::string& inside) const;

  struct Result {
    int status = -1;  // exit status, 128 + signal, or -1 on a time-out (the run was killed)
    std::string out;
    std::string err;
  };
  // Runs to the end (or for at most timeout_ms). `env` entries are "NAME=value" added to ours.
  Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             int timeout_ms = 30000, const std::string& chdir = "");

  // Starts in the background with standard output and error into `log` (a host path).
  pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& log, const std::string& chdir = "");
  // Exit status as in Result::status, or -1 when it still runs after timeout_ms.
  int wait(pid_t pid, int timeout_ms);
  // Sends `sig` to the command itself inside the sandbox (not to bubblewrap).
  bool signal(pid_t pid, int sig);
  // The host's number of the command itself (pid 2 inside), -1 when it is not found.
  pid_t commandPid(pid_t pid) const;
  // SIGTERM, up to grace_ms, then SIGKILL; returns the status.
  int stop(pid_t pid, int grace_ms = 5000);

 private:
  std::vector<std::string> command(const std::vector<std::string>& argv,
                                   const std::string& chdir) const;
  std::string root_;
  std::vector<pid_t> running_;
};

// Empty when the normal user 65534 can reach `path` inside `box` (a program run there with setpriv
// needs it), else why not: for example a clone in root's home folder.
std::string unreachableAsNobody(Sandbox& box, const std::string& path);

}  // namespace vyn::test

// Skips the calling test, with the reason, when user 65534 cannot reach `path` in `box`.
#define VYN_REQUIRE_REACHABLE_AS_NOBODY(box, path)                                 \
  do {                                                                            \
    const std::string vyn_why_ = ::vyn::test::unreachableAsNobody((box), (path)); \
    if (!vyn_why_.empty()) GTEST_SKIP() << vyn_why_;                              \
  } while (0)

// Skips the calling test, with the reason, when no sandbox can be made.
#define VYN_REQUIRE_SANDBOX()                                                      \
  do {                                                                            \
    if (!::vyn::test::sandboxUnavailable().empty())                               \
      GTEST_SKIP() << "no sandbox: " << ::vyn::test::sandboxUnavailable();       \
  } while (0)
