// vyn_cluster as a program in the head unit's sandbox, drawing into the simulated cluster
// (HUDTerminal on the bus simulator): command line, link, layout probe, Show and the calls the
// cluster sees, hand-over to the car's own navigation, answers late or dropped by the cluster, and
// End on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "cluster_program_fixture.h"

namespace {

using namespace vyn::cluster::program;

class ClusterProgram : public ProgramTest {
 protected:
  void startBus(const std::string& layout) { ProgramTest::startBus({"hud " + layout}); }
  std::string calls() const { return callsText(); }
  void writeNav(const std::string& body) {
    const std::string p = box.host("/fs/ram3/vyn-aa-native/nav.state");
    std::ofstream(p + ".tmp") << body;
    ASSERT_EQ(0, rename((p + ".tmp").c_str(), p.c_str()));
    std::ofstream(box.host("/fs/ram3/vyn-aa-state")) << "state=running\nphone=1\nsession=1\n";
  }
};

TEST_F(ClusterProgram, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--seconds"}, {"--bogus"}, {"--bmp", "1", "18"}, {"--mapinst"}};
  for (const auto& args : cases) {
    std::vector<std::string> argv = {clusterBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = box.run(argv, {"SIM_DIR=" + sim});
    EXPECT_EQ(2, r.status) << args[0];
    EXPECT_NE(std::string::npos, r.err.find("usage: ")) << r.err;
  }
}

TEST_F(ClusterProgram, LinkNeverUp) {
  auto r = box.run({clusterBin()}, {"SIM_DIR=" + sim}, 30000);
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

// The cluster answers every call 2 s late, through the bus: each answer matches its call, so nothing
// is foreign and End clears the picture. (The window's edges and answers over 8 s late, which are
// foreign and hand the cluster over, are ClusterLateAnswers.* on the program's injected clock.)
TEST_F(ClusterProgram, LateAnswersWithinTheWindowMatchTheirCalls) {
  startBus("j40");
  const pid_t pid = start();
  ASSERT_TRUE(waitFor(log(), "[cluster] KLAVO with instance 0x17: J40 layout")) << readFile(log());
  std::string err;
  ASSERT_TRUE(bus->command("hud late 2000", &err)) << err;
  writeNav("seq=1\nstatus=1\ntype=8\ndist_m=800\ndist_text=800\nunit=1\nroad=A 66 Frankfurt\n"
           "lanes=1o,5h,5h\n");
  ASSERT_TRUE(waitFor(sim + "/cluster/state.txt", "35 visible=1")) << readFile(log());
  // The answer to the last call of the update: visible(bar, on). The record is kept current (its
  // modification time now) while the answers take long.
  const std::string nav = box.host("/fs/ram3/vyn-aa-native/nav.state");
  bool answered = false;
  for (int waited = 0; !answered && waited < 60000; waited += 500) {
    utimensat(AT_FDCWD, nav.c_str(), nullptr, 0);
    answered = waitFor(log(), "KLAVO answer fkt 204 op D len 2: 00 35", 500);
  }
  ASSERT_TRUE(answered) << readFile(log());
  const std::string before = calls();
  ASSERT_TRUE(box.signal(pid, SIGTERM));
  EXPECT_EQ(0, box.wait(pid, 20000));
  const std::string out = readFile(log());
  EXPECT_NE(std::string::npos, out.find("[cluster] end\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("foreign result")) << out;
  EXPECT_EQ(std::string::npos, out.find("handing the cluster")) << out;
  EXPECT_NE(std::string::npos, calls().find("fkt 220 op 6 tx 4 len 2: 001f", before.size()))
      << "End clears the shown picture";
}

// The cluster drops its answers: nothing is sent again and nothing counts as foreign; the
// distance text whose answer never came holds the next one back only for its 1.5 s, so a new
// distance still reaches the cluster, once.
TEST_F(ClusterProgram, DroppedAnswers) {
  startBus("j40");
  std::ofstream(box.host("/var/opt/hmi/data/rw/CorvaneRT/cluster.countdown.off")) << "";
  const pid_t pid = start();
  ASSERT_TRUE(waitFor(log(), "[cluster] KLAVO with instance 0x17: J40 layout")) << readFile(log());
  std::string err;
  ASSERT_TRUE(bus->command("hud drop 100000", &err)) << err;
  auto rec = [](const std::string& dist) {
    return "seq=1\nstatus=1\ntype=8\ndist_m=" + dist + "\ndist_text=" + dist +
           "\nunit=1\nroad=A 66 Frankfurt\nlanes=1o,5h,5h\n";
  };
  writeNav(rec("800"));
  ASSERT_TRUE(waitFor(sim + "/cluster/state.txt", "35 visible=1 bitmap=0 bar=204")) << readFile(log());
  writeNav(rec("700"));
  ASSERT_TRUE(waitFor(sim + "/cluster/calls.txt", "fkt 210 op 6 tx 4 len 11: 001b000037003000300000\n"))
      << readFile(log());
  ASSERT_TRUE(waitFor(sim + "/cluster/calls.txt", "fkt 227 op 6 tx 4 len 7: 0035000000b202\n"));
  ASSERT_TRUE(box.signal(pid, SIGTERM));
  EXPECT_EQ(0, box.wait(pid, 20000));
  const std::string out = readFile(log());
  EXPECT_EQ(std::string::npos, out.find("KLAVO answer fkt 210")) << out;
  EXPECT_EQ(std::string::npos, out.find("foreign result")) << out;
  EXPECT_EQ(std::string::npos, out.find("yielding")) << out;
  const std::string c = calls();
  EXPECT_EQ(1u, countOf(c, "fkt 210 op 6 tx 4 len 11: 001b000038003000300000\n")) << c;
  EXPECT_EQ(1u, countOf(c, "fkt 210 op 6 tx 4 len 11: 001b000037003000300000\n")) << c;
  EXPECT_EQ(1u, countOf(c, "fkt 210 op 6 tx 4 len 23: 001a00004600720061006e006b00660075007200740000\n"))
      << c;
}

// The files the program reads lie in folders other programs write into: a FIFO at one of them
// (nobody writes it) never holds the drawing loop. It is said once, counts as no file (a demo file
// is still a demo: its presence is the switch), and SIGTERM ends the program as usual.
struct Planted {
  const char* name;
  std::vector<std::string> fifos;  // paths inside the sandbox
  bool record;                     // a current record and a running session first
  std::vector<std::string> lines;
  bool shows;                      // the cluster shows guidance all the same
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.name; }

class PlantedFiles : public ClusterProgram, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedFiles, NeverHoldTheLoop) {
  const Planted& p = GetParam();
  startBus("j40");
  if (p.record)
    writeNav("seq=1\nstatus=1\ntype=8\ndist_m=300\ndist_text=300\nunit=1\nroad=Hauptweg\nlanes=\n");
  for (const std::string& f : p.fifos) {
    unlink(box.host(f).c_str());
    ASSERT_EQ(0, mkfifo(box.host(f).c_str(), 0644)) << f;
  }
  const pid_t pid = start();
  for (const std::string& l : p.lines)
    EXPECT_TRUE(waitFor(log(), l)) << l << "\n" << readFile(log());
  ASSERT_TRUE(box.signal(pid, SIGTERM));
  EXPECT_EQ(0, box.wait(pid, 20000)) << readFile(log());
  const std::string out = readFile(log());
  EXPECT_NE(std::string::npos, out.find("[cluster] end\n")) << out;
  EXPECT_EQ(p.shows, out.find("show (AA navigation active)") != std::string::npos) << out;
  for (const std::string& f : p.fifos) {
    EXPECT_EQ(1u, countOf(out, "[cluster] " + f + " cannot be read")) << out;
    struct stat st;
    EXPECT_TRUE(lstat(box.host(f).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << f;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ClusterProgram, PlantedFiles,
    ::testing::Values(
        Planted{"record", {"/fs/ram3/vyn-aa-native/nav.state",
                           "/var/opt/hmi/data/rw/CorvaneRT/cluster.map"}, false,
                {"[cluster] /var/opt/hmi/data/rw/CorvaneRT/cluster.map cannot be read (not a "
                 "regular file)",
                 "[cluster] /fs/ram3/vyn-aa-native/nav.state cannot be read (not a regular file)"},
                false},
        Planted{"session", {"/fs/ram3/vyn-aa-state"}, true,
                {"[cluster] /fs/ram3/vyn-aa-state cannot be read (not a regular file)"}, false},
        Planted{"demo", {"/fs/ram3/vyn-cluster-demo"}, false,
                {"[cluster] /fs/ram3/vyn-cluster-demo cannot be read (not a regular file)",
                 "[cluster] demo item 0"},
                true}),
    [](const ::testing::TestParamInfo<Planted>& i) { return std::string(i.param.name); });

}  // namespace
