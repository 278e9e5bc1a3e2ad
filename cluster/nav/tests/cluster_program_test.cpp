// vyn_cluster as a program in the head unit's sandbox, drawing into the simulated cluster
// (HUDTerminal on the bus simulator): command line, link, layout probe, Show and the calls the
// cluster sees, hand-over to the car's own navigation, and End on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "carbus_sim.h"
#include "hud_terminal.h"
#include "sandbox_runner.h"
#include "temp_dir.h"

namespace {

using vyn::test::readFile;
using vyn::test::Sandbox;

std::string cluster() { return vyn::test::binDir() + "/vyn_cluster"; }

// Waits until the file holds `needle` (a deadline fails the test).
bool waitFor(const std::string& path, const std::string& needle, int timeoutMs = 20000) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    if (readFile(path).find(needle) != std::string::npos) return true;
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

size_t countOf(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

class ClusterProgram : public ::testing::Test {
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
  void startBus(const std::string& layout) {
    bus = std::make_unique<vyn::sim::CarBus>(sim);
    std::string err;
    ASSERT_TRUE(bus->command("hud " + layout, &err)) << err;
    ASSERT_TRUE(bus->start());
  }
  pid_t start(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {cluster()};
    argv.insert(argv.end(), args.begin(), args.end());
    return box.start(argv, {"SIM_DIR=" + sim}, log());
  }
  std::string log() const { return box.root() + "/cluster.log"; }
  std::string calls() const { return readFile(sim + "/cluster/calls.txt"); }
  void writeNav(const std::string& body) {
    const std::string p = box.host("/fs/ram3/vyn-aa-native/nav.state");
    std::ofstream(p + ".tmp") << body;
    ASSERT_EQ(0, rename((p + ".tmp").c_str(), p.c_str()));
    std::ofstream(box.host("/fs/ram3/vyn-aa-state")) << "state=running\nphone=1\nsession=1\n";
  }

  Sandbox box;
  std::string sim;
  std::unique_ptr<vyn::sim::CarBus> bus;
};

TEST_F(ClusterProgram, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--seconds"}, {"--bogus"}, {"--bmp", "1", "18"}, {"--mapinst"}};
  for (const auto& args : cases) {
    std::vector<std::string> argv = {cluster()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = box.run(argv, {"SIM_DIR=" + sim});
    EXPECT_EQ(2, r.status) << args[0];
    EXPECT_NE(std::string::npos, r.err.find("usage: ")) << r.err;
  }
}

TEST_F(ClusterProgram, LinkNeverUp) {
  auto r = box.run({cluster()}, {"SIM_DIR=" + sim}, 30000);
  EXPECT_EQ(3, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("[cluster] MOST link not up")) << r.out;
}

TEST_F(ClusterProgram, StartsProbesOnceAndDrawsNothingWithoutRecord) {
  startBus("j40");
  const pid_t pid = start({"--seconds", "5"});
  EXPECT_EQ(0, box.wait(pid, 30000));
  const std::string out = readFile(log());
  EXPECT_NE(std::string::npos, out.find("[cluster] KLAVO with instance 0x17: J40 layout")) << out;
  EXPECT_NE(std::string::npos, out.find("[cluster] end\n")) << out;
  EXPECT_GE(bus->waitLog("name=VYNPROJ_CLUSTER", 1000), 0);
  EXPECT_EQ("fkt c04 op 6 tx 4 len 3: 001701\n", calls());
}

TEST_F(ClusterProgram, SmallLayoutOnErrorAck) {
  startBus("small");
  std::ofstream(box.host("/var/opt/hmi/data/rw/CorvaneRT/cluster.fields"))
      << "street=10 dist=0d unit=0e holds=12 v=2\n";
  const pid_t pid = start({"--seconds", "2"});
  EXPECT_EQ(0, box.wait(pid, 30000));
  const std::string out = readFile(log());
  EXPECT_NE(std::string::npos, out.find("KLAVO without instance 0x17")) << out;
  EXPECT_NE(std::string::npos, out.find("drawing style: Kivo (filled")) << out;
}

TEST_F(ClusterProgram, ShowsTheRecordAndClearsOnSigterm) {
  startBus("j40");
  writeNav("seq=1\nstatus=1\ntype=8\nangle=0\nhas_angle=0\ndist_m=800\ndist_text=800\nunit=1\n"
           "road=A 66 Frankfurt\ntype2=-1\nroad2=\nlanes=1o,5h,5h\n");
  const pid_t pid = start();
  ASSERT_TRUE(waitFor(log(), "[cluster] show (AA navigation active)")) << readFile(log());
  ASSERT_TRUE(waitFor(sim + "/cluster/state.txt", "35 visible=1")) << readFile(log());
  const std::string state = readFile(sim + "/cluster/state.txt");
  EXPECT_NE(std::string::npos, state.find("1a visible=1 bitmap=0 bar=-1 text='Frankfurt'")) << state;
  EXPECT_NE(std::string::npos, state.find("1b visible=1 bitmap=0 bar=-1 text='800'")) << state;
  EXPECT_NE(std::string::npos, state.find("1c visible=1 bitmap=0 bar=-1 text='m'")) << state;
  EXPECT_NE(std::string::npos, state.find("18 visible=1 bitmap=13420")) << state;
  EXPECT_NE(std::string::npos, state.find("35 visible=1 bitmap=0 bar=204")) << state;
  EXPECT_NE(std::string::npos, state.find("1f visible=1")) << state;
  ASSERT_TRUE(box.signal(pid, SIGTERM));
  EXPECT_EQ(0, box.wait(pid, 20000));
  EXPECT_NE(std::string::npos, readFile(log()).find("[cluster] end\n"));
  const std::string c = calls();
  const size_t show = c.find("fkt 21d");
  ASSERT_NE(std::string::npos, show);
  EXPECT_NE(std::string::npos, c.find("fkt 204 op 6 tx 4 len 3: 001700", show)) << c;
  EXPECT_NE(std::string::npos, c.find("fkt 220 op 6 tx 4 len 2: 0023", show)) << c;
  const std::string st = readFile(sim + "/cluster/state.txt");
  EXPECT_NE(std::string::npos, st.find("17 visible=0")) << st;
}

TEST_F(ClusterProgram, ForeignDrawingHandsOver) {
  startBus("j40");
  writeNav("seq=1\nstatus=1\ntype=8\ndist_m=300\ndist_text=300\nunit=1\nroad=Hauptweg\nlanes=\n");
  const pid_t pid = start();
  ASSERT_TRUE(waitFor(sim + "/cluster/state.txt", "35 visible=1")) << readFile(log());
  const size_t before = calls().size();
  std::string err;
  ASSERT_TRUE(bus->command("hud foreign 4", &err)) << err;
  ASSERT_TRUE(waitFor(log(), "[cluster] handing the cluster to the Kivo navigation"))
      << readFile(log());
  EXPECT_EQ(1u, countOf(readFile(log()), "Kivo navigation draws: yielding"));
  ASSERT_TRUE(box.signal(pid, SIGTERM));
  EXPECT_EQ(0, box.wait(pid, 20000));
  EXPECT_EQ(std::string::npos, calls().find("fkt 220", before)) << "no clear call";
}

}  // namespace
