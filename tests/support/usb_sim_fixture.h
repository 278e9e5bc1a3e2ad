// Test equipment for the USB links: a bus simulator (the Android phone's or the iPhone's) as a
// real process on the host, and vyn_aa_native run in the sandbox, with or without the real
// accessory guard beside it.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "sandbox_runner.h"
#include "temp_dir.h"

namespace vyn::test {

inline std::string absBin(const std::string& name) {
  char buf[4096];
  std::string bin = binDir();
  return std::string(realpath(bin.c_str(), buf) ? buf : bin.c_str()) + "/" + name;
}

// A test-only program of the build (in its tests/ folder), as an absolute path.
inline std::string absTestBin(const std::string& name) {
  char buf[4096];
  std::string dir = buildDir() + "/tests";
  return std::string(realpath(dir.c_str(), buf) ? buf : dir.c_str()) + "/" + name;
}

// A bus simulator program serving a fresh SIM_DIR in a temporary folder (the sandbox sees the
// host's).
class SimBus {
 public:
  // `env`: more "NAME=value" for the simulator (the phone's SIM_AA_* settings).
  SimBus(const std::string& program, const std::vector<std::string>& options, bool start,
         const std::vector<std::string>& env)
      : program_(program) {
    dir_ = tmp_.path();
    if (start) launch(options, env);
  }
  ~SimBus() { end(); }
  // Ends the simulator and starts it again in the same SIM_DIR (what it keeps there stays).
  void restart(const std::vector<std::string>& options, const std::vector<std::string>& env = {}) {
    end();
    launch(options, env);
  }
  SimBus(const SimBus&) = delete;
  SimBus& operator=(const SimBus&) = delete;

  const std::string& dir() const { return dir_; }
  std::string env() const { return "SIM_DIR=" + dir_; }
  std::string log() const { return readFile(dir_ + "/usb-sim.log"); }
  // The simulator's own output (start-up failures).
  std::string output() const { return readFile(dir_ + "/sim.out"); }
  // Takes the phone off the bus, or plugs a fresh one in (the simulators' signals).
  void unplug() const {
    if (pid_ > 0) kill(pid_, SIGUSR1);
  }
  void plug() const {
    if (pid_ > 0) kill(pid_, SIGUSR2);
  }
  std::string busFile() const { return readFile(dir_ + "/usb-bus.txt"); }
  // Waits (bounded) until the bus file holds `text`.
  bool waitBus(const std::string& text, int ms = 5000) const {
    for (int waited = 0; waited < ms; waited += 10) {
      if (busFile().find(text) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }

 private:
  void launch(const std::vector<std::string>& options, const std::vector<std::string>& env) {
    std::string prog = absBin(program_);
    std::string log = dir_ + "/sim.out";
    pid_ = fork();
    if (pid_ == 0) {
      setenv("SIM_DIR", dir_.c_str(), 1);
      for (const auto& e : env) {
        size_t eq = e.find('=');
        if (eq != std::string::npos) setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
      freopen(log.c_str(), "w", stdout);
      freopen(log.c_str(), "a", stderr);
      std::vector<std::string> args = {prog};
      args.insert(args.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    struct stat st;
    for (int i = 0; i < 500 && stat((dir_ + "/usb-bus.sock").c_str(), &st) != 0; ++i)
      usleep(10000);
  }
  void end() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  TempDir tmp_{"vyn-usbsim"};
  std::string program_;
  std::string dir_;
  pid_t pid_ = -1;
};

// vyn_sim_phone: the Android phone.
class SimPhone : public SimBus {
 public:
  explicit SimPhone(const std::vector<std::string>& options, bool start = true,
                    const std::vector<std::string>& env = {})
      : SimBus("vyn_sim_phone", options, start, env) {}
};

// vyn_sim_iphone: the iPhone (options at the head of sim/iphone/iphone_main.cpp).
class SimIphone : public SimBus {
 public:
  explicit SimIphone(const std::vector<std::string>& options, bool start = true,
                     const std::vector<std::string>& env = {})
      : SimBus("vyn_sim_iphone", options, start, env) {}
};

// The head unit's stock accessory programs, spelled here apart from the programs' own list so that
// a wrong path there fails the tests.
inline const char* const kStockPaths[6] = {
    "/opt/mm/bin/aoap-switch",        "/fs/sda0/opt/mm/bin/aoap-switch",
    "/opt/mm/bin/devc-serusb-aoap",   "/fs/sda0/opt/mm/bin/devc-serusb-aoap",
    "/opt/share/bin/io-fs-media",     "/fs/sda0/opt/share/bin/io-fs-media",
};

// False when one could not be planted.
inline bool plantStockPrograms(Sandbox& box) {
  for (const char* p : kStockPaths) {
    std::string host = box.host(p);
    std::string cmd = "mkdir -p \"$(dirname '" + host + "')\"";
    if (system(cmd.c_str()) != 0) return false;
    std::ofstream out(host);
    out << "stock\n";
    if (!out.flush()) return false;
  }
  return true;
}

// Runs vyn_aa_native with `args` in the sandbox while the real guard holds the stock programs.
// `as` is put before the program (for example setpriv to run it as another user).
inline Sandbox::Result runWithGuard(Sandbox& box, const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, int timeout_ms = 30000,
                                    const std::string& as = "") {
  plantStockPrograms(box);
  // The READY of an earlier run in the same sandbox must not be taken for this guard's.
  std::string cmd = "rm -f /fs/ram3/vyn-aa-native/window.log; '" + absBin("vyn_aoa_guard") +
                    "' --owned-window >/fs/ram3/vyn-aa-native/window.log 2>&1 & g=$!; "
                    "while ! grep -q READY /fs/ram3/vyn-aa-native/window.log; do sleep 0.01; done; " + as +
                    " '" +
                    absBin("vyn_aa_native") + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += "; rc=$?; kill $g; wait $g; exit $rc";
  return box.run({"sh", "-c", cmd}, env, timeout_ms);
}

inline Sandbox::Result runAlone(Sandbox& box, const std::vector<std::string>& args,
                                const std::vector<std::string>& env) {
  std::vector<std::string> argv = {absBin("vyn_aa_native")};
  argv.insert(argv.end(), args.begin(), args.end());
  return box.run(argv, env);
}

}  // namespace vyn::test
