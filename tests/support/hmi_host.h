// Test equipment for the HMI plug-ins: vyn_sim_hmi in the head unit's sandbox with plug-ins
// loaded, driven over its socket ("$SIM_DIR/hmi.sock"), and the files the plug-ins leave.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "sandbox_runner.h"
#include "temp_dir.h"
#include "text_count.h"
#include "wait_until.h"

namespace vyn::test {
namespace hmi {

using vyn::test::monoMs;

inline std::string absPath(const std::string& p) {
  char buf[4096];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// The plug-ins as delivered, and their builds on the host's virtual clock.
inline std::string entryPlugin() { return absPath(vyn::test::binDir() + "/vyn_entry_plugin.so"); }
inline std::string cardataPlugin() { return absPath(vyn::test::binDir() + "/vyn_cardata_plugin.so"); }
inline std::string entryPluginV() {
  return absPath(vyn::test::buildDir() + "/tests/plugins/vyn_entry_plugin_vclock.so");
}
inline std::string cardataPluginV() {
  return absPath(vyn::test::buildDir() + "/tests/plugins/vyn_cardata_plugin_vclock.so");
}

using vyn::test::countOf;

}  // namespace hmi

// The HMI host in a sandbox. `simDir` empty: a fresh one under /tmp (removed at the end).
class HmiHost {
 public:
  static constexpr const char* kInstall = "/var/opt/hmi/data/rw/CorvaneRT";

  explicit HmiHost(const std::string& simDir = "") : dir_(simDir) {
    if (dir_.empty()) {
      char tmpl[] = "/tmp/vyn-hmi-XXXXXX";
      if (mkdtemp(tmpl)) dir_ = tmpl;
      own_ = true;
    }
    mkdir((box_.root() + "/fs").c_str(), 0755);
    std::string cmd = "mkdir -p '" + box_.host("/fs/ram3/vyn-aa-native") + "' '" + box_.host(kInstall) + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "sandbox folders";
  }
  ~HmiHost() {
    stop();
    if (own_ && !dir_.empty()) vyn::test::removeTree(dir_);
  }
  HmiHost(const HmiHost&) = delete;
  HmiHost& operator=(const HmiHost&) = delete;

  // Starts the host with `plugins`; true when its socket answers.
  bool start(const std::vector<std::string>& plugins, bool virtualClock = true,
             long long uptimeMs = 1000) {
    std::vector<std::string> argv = {hmi::absPath(vyn::test::binDir() + "/vyn_sim_hmi"), "--clock",
                                     virtualClock ? "virtual" : "real", "--uptime-ms",
                                     std::to_string(uptimeMs)};
    argv.insert(argv.end(), plugins.begin(), plugins.end());
    unlink((dir_ + "/hmi.sock").c_str());
    pid_ = box_.start(argv, {"SIM_DIR=" + dir_}, dir_ + "/hmi.out");
    for (int64_t end = hmi::monoMs() + 20000; hmi::monoMs() < end; usleep(10000)) {
      if (connectSocket()) return log().find("host ready") != std::string::npos || waitLog("host ready");
      if (box_.wait(pid_, 0) != -1) break;
    }
    return false;
  }

  // Sends one command and returns its reply line (without the line end); "" on a time-out.
  std::string cmd(const std::string& line, int timeoutMs = 20000) {
    if (fd_ < 0) return "";
    std::string out = line + "\n";
    // A host that already quit must fail the command, not end the test with SIGPIPE.
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
      return "";
    std::string reply;
    for (int64_t end = hmi::monoMs() + timeoutMs; hmi::monoMs() < end;) {
      size_t eol = in_.find('\n');
      if (eol != std::string::npos) {
        reply = in_.substr(0, eol);
        in_.erase(0, eol + 1);
        return reply;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return "";
      in_.append(buf, static_cast<size_t>(n));
    }
    return "";
  }
  void ok(const std::string& line) {
    std::string r = cmd(line);
    EXPECT_EQ(r.substr(0, 2), "ok") << line << " -> " << r;
  }
  std::string model(const std::string& app, unsigned id) {
    std::string r = cmd("model " + app + " " + std::to_string(id));
    return r.rfind("ok ", 0) == 0 ? r.substr(3) : r == "ok" ? "" : "<" + r + ">";
  }

  // Ends the host with its own "quit" (a signal through the sandbox could reach a process that the
  // sandbox's init adopted, such as a script a plug-in started, instead of the host), then waits.
  int stop() {
    if (pid_ <= 0) return status_;
    bool asked = fd_ >= 0 && cmd("quit") == "ok";
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
    status_ = asked ? box_.wait(pid_, 20000) : -1;
    if (status_ == -1) status_ = box_.stop(pid_, 10000);
    pid_ = -1;
    return status_;
  }

  vyn::test::Sandbox& box() { return box_; }
  const std::string& dir() const { return dir_; }
  std::string host(const std::string& inside) const { return box_.host(inside); }
  std::string install(const std::string& name) const { return box_.host(std::string(kInstall) + "/" + name); }
  std::string log() const { return vyn::test::readFile(dir_ + "/hmi.log"); }
  std::string output() const { return vyn::test::readFile(dir_ + "/hmi.out"); }
  std::string pluginLog() const { return vyn::test::readFile(box_.host("/fs/ram3/vyn-aa-plugin.log")); }
  std::string carLog() const { return vyn::test::readFile(box_.host("/fs/ram3/vyn-carlive.log")); }
  bool exists(const std::string& inside) const {
    struct stat st;
    return lstat(box_.host(inside).c_str(), &st) == 0;
  }
  void put(const std::string& inside, const std::string& text) {
    std::ofstream(box_.host(inside)) << text;
  }
  // A script in the installation directory.
  void script(const std::string& name, const std::string& body) {
    std::ofstream(install(name)) << "#!/bin/sh\n" << body << "\n";
    chmod(install(name).c_str(), 0755);
  }

  // Waits (bounded) until `file()` holds `what` at least `times` times.
  template <class F>
  bool waitFor(F file, const std::string& what, int times = 1, int ms = 20000) const {
    return vyn::test::waitUntil(
        [&] { return hmi::countOf(file(), what) >= static_cast<size_t>(times); }, ms, 10);
  }
  bool waitLog(const std::string& what, int times = 1, int ms = 20000) const {
    return waitFor([this] { return log(); }, what, times, ms);
  }
  bool waitPluginLog(const std::string& what, int times = 1, int ms = 20000) const {
    return waitFor([this] { return pluginLog(); }, what, times, ms);
  }
  bool waitFile(const std::string& host, int ms = 20000) const {
    struct stat st;
    return vyn::test::waitUntil([&] { return stat(host.c_str(), &st) == 0; }, ms, 10);
  }

 private:
  bool connectSocket() {
    std::string path = dir_ + "/hmi.sock";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      fd_ = fd;
      return true;
    }
    if (fd >= 0) close(fd);
    return false;
  }

  vyn::test::Sandbox box_;
  std::string dir_;
  bool own_ = false;
  pid_t pid_ = -1;
  int status_ = -1;
  int fd_ = -1;
  std::string in_;
};

}  // namespace vyn::test
