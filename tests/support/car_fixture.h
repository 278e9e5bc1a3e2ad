// The whole car for the programs' end-to-end tests (vyn_supervisor and what it starts) in the head
// unit's sandbox: the runtime directory filled with the programs the supervisor starts (real ones
// or small stand-ins), the bus simulator with its phone on the host, and a watcher of the session
// state file.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "h264_streams.h"
#include "sandbox_runner.h"
#include "shell_command.h"
#include "text_count.h"
#include "temp_dir.h"
#include "usb_sim_fixture.h"
#include "wait_until.h"

namespace svp {

using vyn::test::absBin;

inline std::string testBin(const std::string& name) {
  char buf[4096];
  std::string b = vyn::test::buildDir() + "/tests";
  return std::string(realpath(b.c_str(), buf) ? buf : b.c_str()) + "/" + name;
}

using vyn::test::monoMs;

// An H.264 Baseline stream (800x480, 10 s at 30 pictures a second), made once per process.
inline std::string testStream() {
  static vyn::test::TempDir tmp("vyn-sv-stream");
  static std::string path;
  if (!path.empty()) return path;
  const vyn::test::X264Stream made{
      800, 480, 300, 30, "testsrc2=size=%Wx%H:rate=%R",
      "--profile baseline --preset veryfast --keyint 30 --min-keyint 30 --bitrate 800"};
  std::string p = tmp.file("phone.h264");
  if (vyn::test::makeX264Stream(p, made)) path = p;
  return path;
}

// The bus simulator with its phone, serving a fresh SIM_DIR under /tmp (bound into the sandbox).
class Bus : public vyn::test::SimPhone {
 public:
  // `env`: "NAME=value" for the simulator (the phone's SIM_AA_* settings).
  explicit Bus(const std::vector<std::string>& options, const std::vector<std::string>& env = {})
      : SimPhone(options, true, env) {}
  std::string busFile() const { return vyn::test::readFile(dir() + "/usb-bus.txt"); }
  std::string log() const { return SimPhone::log() + output(); }
};

// vyn_sim_iphone in a sandbox run of its own (the network namespace its TAP device and the
// iPhone's AirPlay side live in), serving a fresh SIM_DIR under /tmp that the car's sandbox binds
// as well: the bus, the chip's files and the car bus share it.
class Iphone {
 public:
  // `options`: vyn_sim_iphone's own (its NCM side is bridged to "tap0" already); `env`: more
  // "NAME=value" for it.
  explicit Iphone(const std::vector<std::string>& options, const std::vector<std::string>& env = {}) {
    dir_ = tmp_.path();
    start(options, env);
  }
  // Only the SIM_DIR, for files the iPhone's options name (the sandbox run sees no other
  // temporary folder): start() follows.
  Iphone() { dir_ = tmp_.path(); }
  void start(const std::vector<std::string>& options, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {absBin("vyn_sim_iphone"), "--tap", "tap0"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<std::string> e = {"SIM_DIR=" + dir_};
    e.insert(e.end(), env.begin(), env.end());
    pid_ = box_.start(argv, e, dir_ + "/sim.out");
    struct stat st;
    for (int i = 0; i < 1000 && stat((dir_ + "/usb-bus.sock").c_str(), &st) != 0; ++i)
      usleep(10000);
  }
  ~Iphone() {
    if (pid_ > 0) box_.stop(pid_, 10000);
  }
  Iphone(const Iphone&) = delete;
  Iphone& operator=(const Iphone&) = delete;

  const std::string& dir() const { return dir_; }
  std::string env() const { return "SIM_DIR=" + dir_; }
  std::string log() const { return vyn::test::readFile(dir_ + "/usb-sim.log"); }
  std::string output() const { return vyn::test::readFile(dir_ + "/sim.out"); }
  std::string file(const std::string& name) const { return vyn::test::readFile(dir_ + "/" + name); }
  std::string busFile() const { return file("usb-bus.txt"); }
  // Takes the iPhone off the bus, and plugs it in again (with what it keeps in $SIM_DIR/iphone).
  bool unplug() { return box_.signal(pid_, SIGUSR1); }
  bool plug() { return box_.signal(pid_, SIGUSR2); }
  // Runs `argv` on the host in the iPhone's network namespace (where its TAP device is), as a
  // second program of the iPhone's (its AirPlay client with steps of its own, say).
  vyn::test::CommandResult inside(const std::vector<std::string>& argv) {
    const pid_t in = box_.commandPid(pid_);
    if (in <= 0) return {};
    std::string cmd = "nsenter -t " + std::to_string(in) + " -n";
    for (const std::string& a : argv) cmd += " '" + a + "'";
    return vyn::test::runCommand("SIM_DIR='" + dir_ + "' " + cmd + " 2>&1");
  }
  // Ends the simulator; its exit status.
  int stop() {
    int status = box_.stop(pid_, 10000);
    pid_ = -1;
    return status;
  }
  vyn::test::Sandbox& box() { return box_; }

 private:
  vyn::test::TempDir tmp_{"vyn-sv-iphone"};
  std::string dir_;
  vyn::test::Sandbox box_;
  pid_t pid_ = -1;
};

// The sandbox with the runtime directory the boot script would leave.
class Car {
 public:
  static constexpr const char* kRt = "/fs/ram3/vyn-aa-native";
  Car() {
    rt_ = box_.host(kRt);
    mkdir((box_.root() + "/fs").c_str(), 0755);
    if (system(("mkdir -p '" + rt_ + "'").c_str()) != 0) ADD_FAILURE() << "runtime dir";
  }
  vyn::test::Sandbox& box() { return box_; }
  std::string rt(const std::string& name = "") const { return rt_ + (name.empty() ? "" : "/" + name); }
  std::string host(const std::string& inside) const { return box_.host(inside); }
  std::string state() const { return vyn::test::readFile(box_.host("/fs/ram3/vyn-aa-state")); }

  void link(const std::string& name, const std::string& target) {
    unlink(rt(name).c_str());
    if (symlink(target.c_str(), rt(name).c_str()) != 0) ADD_FAILURE() << "symlink " << name;
  }
  void script(const std::string& name, const std::string& body) {
    std::ofstream(rt(name)) << "#!/bin/sh\n" << body << "\n";
    chmod(rt(name).c_str(), 0755);
  }
  void touch(const std::string& name, const std::string& text = "") { std::ofstream(rt(name)) << text; }
  bool has(const std::string& name) const {
    struct stat st;
    return lstat(rt(name).c_str(), &st) == 0;
  }
  // The car's TLS identity in the runtime directory: cert.pem, key.pem (owner only) and ca.pem.
  bool installIdentity(const std::string& cert, const std::string& key, const std::string& ca) {
    return system(("cp '" + cert + "' '" + rt("cert.pem") + "' && cp '" + key + "' '" +
                   rt("key.pem") + "' && cp '" + ca + "' '" + rt("ca.pem") + "' && chmod 600 '" +
                   rt("key.pem") + "'")
                      .c_str()) == 0;
  }

  // The accessory guard (with the head unit's own accessory programs it holds closed) and the
  // Android Auto program for the switch; the session itself is run by `capture` (a command line
  // for the shell) until the session runner is part of vyn_aa_native.
  void installPhonePrograms(const std::string& capture) {
    if (!vyn::test::plantStockPrograms(box_)) ADD_FAILURE() << "stock programs not planted";
    link("vyn_aoa_guard", absBin("vyn_aoa_guard"));
    script("vyn_aa_native", "if [ \"$1\" = --capture-video ]; then\n" + capture +
                                "\nfi\nexec '" + absBin("vyn_aa_native") + "' \"$@\"");
  }

  // CarPlay in the GPU-software mode on the 1280-wide picture: vyn_carplay, the presenter and the
  // switches that make an iPhone start a CarPlay session, and the folder of its state.
  void installCarplay() {
    link("vyn_carplay", absBin("vyn_carplay"));
    link("vyn_gpu_video", absBin("vyn_gpu_video"));
    for (const char* s : {"gpusw.mode", "native1280", "carplay.on"}) touch(s);
    if (system(("mkdir -p '" + host("/var/opt/hmi/data/rw/CorvaneRT") + "'").c_str()) != 0)
      ADD_FAILURE() << "state folder";
  }
  // What later starts run inside: a program that runs the command given after its own arguments
  // in the same sandbox run (the chip's stand-in: {"/opt/sys/bin/acp-chip", "--"}), which then
  // gets the signals meant for the supervisor.
  void wrapWith(const std::vector<std::string>& wrapper) { wrapper_ = wrapper; }

  // Starts `prog` (vyn_supervisor when empty) with `args`.
  pid_t start(const std::vector<std::string>& env, const std::string& prog = "",
              const std::vector<std::string>& args = {}) {
    log_ = rt_ + "/../supervisor-" + std::to_string(++starts_) + ".out";
    std::vector<std::string> argv = wrapper_;
    argv.push_back(prog.empty() ? absBin("vyn_supervisor") : prog);
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = box_.start(argv, env, log_);
    return pid_;
  }
  // The supervisor with its state refresh on the report clock of sv_clock_probe (which notes every
  // report); `args`: the probe's own ("--lasting").
  pid_t startTimed(const std::vector<std::string>& env, const std::vector<std::string>& args = {}) {
    return start(env, testBin("sv_clock_probe"), args);
  }
  std::string out() const { return vyn::test::readFile(log_); }

  // ---- The state refresh, as sv_clock_probe notes it on its report clock ----

  // Reports made so far (each one rewrites the state file).
  int reports() const { return static_cast<int>(reportGaps().size()); }
  // Waits (bounded) until the supervisor has reported `n` more times than now; while nothing
  // changes it reports every 2000 ms of its report clock.
  bool waitReports(int n, int ms) const {
    const int want = reports() + n;
    for (int64_t end = monoMs() + ms; monoMs() < end; usleep(20000))
      if (reports() >= want) return true;
    return false;
  }
  // The time from each report to the one before, on the report clock.
  std::vector<int64_t> reportGaps() const {
    std::vector<int64_t> v;
    std::string text = out();
    for (size_t pos = 0; (pos = text.find("report clock: report ", pos)) != std::string::npos; ++pos) {
      unsigned long long n = 0, gap = 0;
      if (sscanf(text.c_str() + pos, "report clock: report %llu after %llu ms\n", &n, &gap) == 2)
        v.push_back(static_cast<int64_t>(gap));
    }
    return v;
  }
  // The oldest the state file was on the report clock during the whole run, -1 before the end.
  int64_t longestAge() const {
    std::string text = out();
    size_t pos = text.find("report clock: longest age ");
    unsigned long long age = 0;
    if (pos == std::string::npos ||
        sscanf(text.c_str() + pos, "report clock: longest age %llu ms", &age) != 1)
      return -1;
    return static_cast<int64_t>(age);
  }
  // The states in the order the supervisor reported them ("state/session"), from its lines.
  std::vector<std::string> states() const {
    std::vector<std::string> v;
    std::string text = out();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      if (eol == std::string::npos) break;
      char state[32];
      unsigned session = 0;
      if (sscanf(text.substr(pos, eol - pos).c_str(), "state=%31s session=%u", state, &session) == 2)
        v.push_back(std::string(state) + "/" + std::to_string(session));
      pos = eol + 1;
    }
    return v;
  }
  std::string joined() const {
    std::string s;
    for (const auto& x : states()) s += x + " ";
    return s;
  }
  bool saw(const std::string& state) const {
    for (const auto& s : states())
      if (s == state) return true;
    return false;
  }
  // Waits (bounded) until the supervisor has reported `state` ("state/session").
  bool waitFor(const std::string& state, int ms) const {
    return vyn::test::waitUntil([&] { return saw(state); }, ms, 20);
  }
  // Waits (bounded) until the supervisor has replaced its "status.txt" `n` times from now: it does
  // at every report, once a turn of its loop at least while it waits for a phone.
  bool waitRewrites(int n, int ms) const {
    const std::string path = rt("status.txt");
    struct stat st;
    ino_t last = stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    int seen = 0;
    for (int64_t end = monoMs() + ms; monoMs() < end; usleep(10000)) {
      if (stat(path.c_str(), &st) != 0 || st.st_ino == last) continue;
      last = st.st_ino;
      if (++seen >= n) return true;
    }
    return false;
  }
  std::string logs() const {
    std::string s = "--- supervisor\n" + out();
    std::string cmd = "cd '" + rt_ + "' && for f in *.log; do [ -f \"$f\" ] || continue; echo \"--- $f\"; tail -c 2500 \"$f\"; done 2>/dev/null";
    return s + vyn::test::runCommand(cmd).out;
  }
  int stop(int limit_ms) {
    box_.signal(pid_, SIGTERM);
    return box_.wait(pid_, limit_ms);
  }
  pid_t pid() const { return pid_; }

 private:
  vyn::test::Sandbox box_;
  std::string rt_, log_;
  std::vector<std::string> wrapper_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

// The session program as the supervisor starts it: notes its arguments and the environment in
// `note_dir`, then runs the real session.
inline std::string captureNoted(const std::string& note_dir) {
  return "  { echo \"args $*\"; env | grep '^VYN_' | sort; } > '" + note_dir +
         "'/capture-$$.txt\n  exec '" + absBin("vyn_aa_native") + "' \"$@\"";
}

// A session runner stand-in: notes its arguments and the environment, writes the phone's stream
// into the video FIFO, holds it open for `hold` seconds and ends.
inline std::string captureStandIn(const std::string& stream, const std::string& note_dir,
                                  const std::string& hold) {
  return "  { echo \"args $*\"; env | grep '^VYN_' | sort; } > '" + note_dir +
         "'/capture-$$.txt\n"
         "  exec 3>\"$VYN_AA_LIVE_FIFO\"\n"
         "  cat '" + stream + "' >&3\n"
         "  sleep " + hold + "\n"
         "  exit 0";
}

}  // namespace svp
