// Shared by the tests of the stream programs (FIFO-to-HTTP server, media-player runner).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "sandbox_runner.h"

namespace vyn::test {

// The sandbox helpers take the build tree from VYN_BUILD_DIR, else the absolute one this was built
// in. A relative VYN_BUILD_DIR is made absolute against the working directory, since the programs
// start inside the sandbox in another folder; without it the built-in tree stays (the test may be
// started from any folder).
struct AbsoluteBuildDir {
  AbsoluteBuildDir() {
    const char* v = getenv("VYN_BUILD_DIR");
    if (v == nullptr || *v == '\0' || *v == '/') return;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return;
    std::string dir = std::string(cwd) + "/" + v;
    setenv("VYN_BUILD_DIR", dir.c_str(), 1);
  }
};
inline AbsoluteBuildDir g_absolute_build_dir;

inline std::string peerScript() { return sourceDir() + "/supervisor/tests/pipe_peer.py"; }
inline std::string serverBin() { return binDir() + "/vyn_pipe_server"; }

// The key=value lines that pipe_peer.py prints.
inline std::map<std::string, std::string> parseSeen(const std::string& out) {
  std::map<std::string, std::string> seen;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return seen;
}

// Makes the runtime directory on the host side, so files can be put there before the first run.
inline void makeWorkDir(const Sandbox& box) {
  std::string cmd = "mkdir -p '" + box.host("/fs/ram3/vyn-aa-native") + "'";
  if (system(cmd.c_str()) != 0) return;
}

}  // namespace vyn::test
