// vyn_cluster as a program in the head unit's sandbox against the simulated cluster (HUDTerminal on
// the bus simulator), for its program tests: the sandbox with the folders the program uses, the
// bus started from script lines, the program started in the background with its output in a log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "carbus_sim.h"
#include "child_process.h"
#include "file_wait.h"
#include "hud_terminal.h"
#include "sandbox_runner.h"

namespace vyn::cluster::program {

using vyn::test::countOf;
using vyn::test::readFile;
using vyn::test::Sandbox;

inline std::string clusterBin() { return vyn::test::binDir() + "/vyn_cluster"; }

// Waits until the file holds `needle` (the deadline fails the test).
inline bool waitFor(const std::string& path, const std::string& needle, int timeoutMs = 20000) {
  return vyn::test::waitForText(path, needle, timeoutMs);
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VYN_REQUIRE_SANDBOX();
    sim = box.root() + "/sim";
    ASSERT_EQ(0, mkdir(sim.c_str(), 0755));
    vyn::sim::registerHudTerminal();
    for (const char* d : {"/fs/ram3/vyn-aa-native", "/var/opt/hmi/data/rw/CorvaneRT"}) {
      const std::string cmd = "mkdir -p '" + box.host(d) + "'";
      ASSERT_EQ(0, system(cmd.c_str()));
    }
  }
  // The bus simulator in SIM_DIR, set up by script lines ("hud j40", ...).
  void startBus(const std::vector<std::string>& script) {
    bus = std::make_unique<vyn::sim::CarBus>(sim);
    std::string err;
    for (const std::string& l : script) ASSERT_TRUE(bus->command(l, &err)) << l << ": " << err;
    ASSERT_TRUE(bus->start());
  }
  // vyn_cluster with `args` in the background, its output into log(logName).
  pid_t start(const std::vector<std::string>& args = {}, const std::string& logName = "cluster.log") {
    std::vector<std::string> argv = {clusterBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return box.start(argv, {"SIM_DIR=" + sim}, log(logName));
  }
  std::string log(const std::string& name = "cluster.log") const { return box.root() + "/" + name; }
  // The calls the simulated cluster was sent, one line each.
  std::string callsText() const { return readFile(sim + "/cluster/calls.txt"); }

  Sandbox box;
  std::string sim;
  std::unique_ptr<vyn::sim::CarBus> bus;
};

}  // namespace vyn::cluster::program
