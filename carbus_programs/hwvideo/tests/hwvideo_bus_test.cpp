// vyn_hwvideo in the head unit's sandbox: the car bus (VideoConnectionMaster D7/01 at 0x0150,
// VideoSink D8/01 at 0x0151), the display manager recorder and the window library stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "carbus_sim.h"
#include "child_process.h"
#include "displaymanager_recorder.h"
#include "sandbox_runner.h"
#include "wait_until.h"
#include "temp_dir.h"

using vyn::test::readFile;

namespace {

constexpr size_t kNpos = std::string::npos;

std::string program() { return vyn::test::binDir() + "/vyn_hwvideo"; }

const std::vector<std::string> kDevices = {"device 0150 d7.01", "device 0151 d8.01"};
// Answer rules. The first two acknowledge the build and StartVideo by echoing the payload; the
// third answers the source query with 16, the program's own source, so the follow loop has no
// reason to rebuild.
const std::vector<std::string> kAcks = {"rule 0150 d7 60 6 -> d - echo",
                                        "rule 0151 d8 c01 6 -> d - echo",
                                        "rule 0151 d8 c05 1 -> c 16"};

struct Sent {
  std::string block, fkt, op, payload;
};

unsigned hex16(const std::string& s) { return static_cast<unsigned>(std::stoul(s, nullptr, 16)); }
std::string hex4(unsigned v) {
  char b[8];
  snprintf(b, sizeof b, "%04x", v & 0xFFFF);
  return b;
}

// Runs the real program in the sandbox against a simulated bus and a display manager recorder that
// share one temporary directory, which SIM_DIR passes on to the program. The tests then compare
// the program's output, the bus log and the display and window logs with the expected sequences.
class HwRun : public ::testing::Test {
 protected:
  void SetUp() override { VYN_REQUIRE_SANDBOX(); }
  // The script goes in before the bus starts. ASSERT_ macros only leave the function they stand
  // in, so a failure here does not by itself end the calling test.
  void startBus(std::vector<std::string> script) {
    for (auto& l : script) ASSERT_TRUE(bus.command(l)) << l;
    ASSERT_TRUE(bus.start());
    ASSERT_TRUE(dm.start());
  }
  pid_t start(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    return box.start(args, {"SIM_DIR=" + dir.path()}, dir.file("out"));
  }
  std::string out() const { return readFile(dir.file("out")); }
  // Polls for up to 6000 * 5 ms = 30 s and returns as soon as the text appears, so the full time
  // is spent only on failure.
  bool waitOut(const std::string& needle, size_t from = 0) const {
    for (int i = 0; i < 6000; ++i) {
      if (out().find(needle, from) != kNpos) return true;
      usleep(5000);
    }
    return false;
  }
  // What the program sent, in order.
  std::vector<Sent> sent() const {
    std::vector<Sent> v;
    for (auto& l : bus.log()) {
      if (l.find(" message client=") == kNpos) continue;
      std::istringstream in(l);
      std::string w;
      Sent s;
      while (in >> w) {
        // The block is recognised by shape, a five-character word with a slash third, such as
        // "D8/01", of which "D8" is kept.
        if (w.size() == 5 && w[2] == '/') s.block = w.substr(0, 2);
        if (w.rfind("fkt=", 0) == 0) s.fkt = w.substr(4);
        if (w.rfind("op=", 0) == 0) s.op = w.substr(3);
        if (w.rfind("payload=", 0) == 0) s.payload = w.substr(8);
      }
      v.push_back(s);
    }
    return v;
  }
  std::vector<std::string> dmLog() const { return lines(readFile(dm.logPath()), false); }
  std::vector<std::string> walLog() const { return lines(readFile(dir.file("wal.log")), true); }
  // Cuts each line after its first space when `dropTime` is set. A line without a space stays
  // whole, since npos + 1 wraps to 0.
  static std::vector<std::string> lines(const std::string& text, bool dropTime) {
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) v.push_back(dropTime ? l.substr(l.find(' ') + 1) : l);
    return v;
  }

  // Declared first because the bus and the recorder take its path when they are constructed; it is
  // also destroyed after them.
  vyn::test::TempDir dir{"vyn-hwvideo"};
  vyn::sim::CarBus bus{dir.path()};
  vyn::sim::DisplayManagerRecorder dm{dir.path()};
  vyn::test::Sandbox box;
};

}  // namespace

// Follows a whole normal run: the exact seven start requests, the display and window calls of the
// first show, and the three requests of the stop after SIGTERM.
TEST_F(HwRun, StartSequenceShowAndStop) {
  startBus({kDevices[0], kDevices[1], kAcks[0], kAcks[1], kAcks[2]});
  pid_t pid = start({"--rows", "300"});
  ASSERT_TRUE(waitOut("[hw] show (Android Auto page)\n")) << out();
  std::string o = out();
  EXPECT_NE(o.find("[hw] VideoConnectionMaster D7 -> 0x0150, VideoSink D8 -> 0x0151\n"), kNpos)
      << o;
  EXPECT_NE(o.find("[hw] start attempt 1: build ok, StartVideo ok\n"), kNpos) << o;
  // The height is derived from the rows: 230400 / 300 = 768.
  EXPECT_NE(o.find("[hw] video connection requested (rows 300 -> DisplayManager 800x768, src "
                   "0,0,800,480, viewport 0,0,1280,480)\n"),
            kNpos)
      << o;
  ASSERT_GE(bus.waitLog("fkt=C04", 20000), 0);  // the bus may read the last request later
  std::vector<Sent> s = sent();
  ASSERT_GE(s.size(), 7u) << o;
  // The first request is the StopVideo that clears old state, and its payload is the base handle,
  // from which the other handles are computed. Only the form 257 + 8n with n below 64 is checked,
  // not the value for a given pid.
  unsigned b = hex16(s[0].payload);
  EXPECT_EQ((b - 257) % 8, 0u);
  EXPECT_LT(b - 257, 64u * 8);
  std::string B = hex4(b), B1 = hex4(b + 1);
  // The requests with a handle carry base or base + 1, and 1601 is the source with its fixed
  // second byte. In the rectangles 0320 is 800, 01e0 is 480 and 0500 is 1280.
  const Sent want[] = {{"D8", "C02", "6", B},
                       {"D7", "061", "6", B + "1601"},
                       {"D7", "060", "6", B1 + "1601"},
                       {"D8", "C05", "0", "1600"},
                       {"D8", "C03", "0", "00000000032001e0"},
                       {"D8", "C01", "6", B1},
                       {"D8", "C04", "0", "00000000050001e0"}};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(s[i].block, want[i].block) << i;
    EXPECT_EQ(s[i].fkt, want[i].fkt) << i;
    EXPECT_EQ(s[i].op, want[i].op) << i;
    EXPECT_EQ(s[i].payload, want[i].payload) << i;
  }
  // The display's and the window library's records are written as the program goes on.
  EXPECT_TRUE(vyn::test::waitUntil([&] { return dmLog().size() >= 4 && walLog().size() >= 3; },
                                   20000));
  std::vector<std::string> d = dmLog();
  ASSERT_GE(d.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(d.begin(), d.begin() + 4),
            (std::vector<std::string>{"CinemoVideo1_TaskA,s,800,768", "CinemoVideo1_TaskA,p,0,0",
                                      "CinemoVideo1_TaskA,a,255", "CinemoVideo1_TaskA,v,1"}));
  std::vector<std::string> w = walLog();
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[0], "createPtr");
  EXPECT_EQ(w[1], "setZOrder 1052 1 0 1");
  EXPECT_EQ(w[2], "setVisible 1052 1");
  EXPECT_EQ(readFile(dir.file("wal.log")).find("setVisible 256"), kNpos);  // full width

  size_t before = sent().size();
  ASSERT_TRUE(box.signal(pid, SIGTERM));
  EXPECT_EQ(box.wait(pid, 20000), 0) << out();
  EXPECT_NE(out().find("[hw] video connection removed\n"), kNpos) << out();
  ASSERT_GE(bus.waitLog("payload=0000", 20000), 0);
  s = sent();
  // At least three more, because queries of the source may be sent between the count and the
  // signal.
  ASSERT_GE(s.size(), before + 3);
  std::string cur1 = hex4(b + 2);
  EXPECT_EQ(s[s.size() - 3].fkt, "C02");
  EXPECT_EQ(s[s.size() - 3].payload, cur1);
  EXPECT_EQ(s[s.size() - 2].fkt, "061");
  EXPECT_EQ(s[s.size() - 2].payload, cur1 + "1601");
  EXPECT_EQ(s[s.size() - 1].fkt, "C05");
  EXPECT_EQ(s[s.size() - 1].payload, "0000");
  EXPECT_EQ(dmLog().back(), "CinemoVideo1_TaskA,v,0");
  EXPECT_EQ(walLog().back(), "setVisible 1052 0");
}

// Checks that a viewport of 800, below 1280, hides the HMI window while the picture shows and
// brings it back when the marker appears, and that --keep-hmi leaves window 256 alone. Each round
// has its own directory, bus and sandbox so that the logs and the marker do not carry over.
TEST_F(HwRun, NarrowViewportHidesTheHmiUnlessKept) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "--keep-hmi" : "narrow");
    vyn::test::TempDir d("vyn-hwvideo");
    vyn::sim::CarBus b(d.path());
    vyn::sim::DisplayManagerRecorder rec(d.path());
    for (auto& l : {kDevices[0], kDevices[1], kAcks[0], kAcks[1]}) ASSERT_TRUE(b.command(l));
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(rec.start());
    vyn::test::Sandbox s;
    std::vector<std::string> argv = {program(), "--viewport", "240,0,800,480"};
    if (keep) argv.push_back("--keep-hmi");
    pid_t pid = s.start(argv, {"SIM_DIR=" + d.path()}, d.file("out"));
    auto waitFor = [&](const std::string& file, const std::string& needle) {
      for (int i = 0; i < 6000; ++i) {
        if (readFile(file).find(needle) != kNpos) return true;
        usleep(5000);
      }
      return false;
    };
    ASSERT_TRUE(waitFor(d.file("out"), "[hw] show (Android Auto page)\n")) << readFile(d.file("out"));
    ASSERT_TRUE(waitFor(d.file("wal.log"), "setVisible 1052 1\n"));
    ASSERT_TRUE(vyn::test::writeFile(s.host("/fs/ram3/vyn-aa-hidden"), ""));
    ASSERT_TRUE(waitFor(d.file("out"), "[hw] hide (Kivo page)\n")) << readFile(d.file("out"));
    // This is the last window call of a hide, so the log already holds the HMI window's line when
    // it is read below.
    ASSERT_TRUE(waitFor(d.file("wal.log"), "setVisible 1052 0\n"));
    std::vector<std::string> w = lines(readFile(d.file("wal.log")), true);
    std::vector<std::string> want = {"createPtr", "setZOrder 1052 1 0 1", "setVisible 1052 1"};
    if (!keep) want.push_back("setVisible 256 0");
    if (!keep) want.push_back("setVisible 256 1");
    want.push_back("setVisible 1052 0");
    // Re-applies of the show may come before the hide; compare the first show and the hide.
    ASSERT_GE(w.size(), want.size());
    // The head is the first show, four lines or three with --keep-hmi; the tail is the hide, two
    // lines or one.
    std::vector<std::string> head(w.begin(), w.begin() + (keep ? 3 : 4));
    std::vector<std::string> tail(w.end() - (keep ? 1 : 2), w.end());
    std::vector<std::string> got = head;
    got.insert(got.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(s.stop(pid, 20000), 0);
    if (!keep) {
      EXPECT_EQ(lines(readFile(d.file("wal.log")), true).back(), "setVisible 1052 0");
    }
  }
}

// With no answer rules each attempt takes 1.25 s of pauses and the full 1.5 s of waiting. Three of
// them and the two 2 s breaks make about 12.3 s, inside the 30 s limit of waitOut().
TEST_F(HwRun, WithoutAcksThreeAttemptsThenGoesOn) {
  startBus(kDevices);
  pid_t pid = start({});
  ASSERT_TRUE(waitOut("[hw] start attempt 3: build NO ACK, StartVideo NO ACK\n")) << out();
  EXPECT_NE(out().find("[hw] start attempt 1: build NO ACK, StartVideo NO ACK\n"), kNpos);
  std::vector<unsigned> stops;
  for (auto& s : sent())
    if (s.fkt == "C02") stops.push_back(hex16(s.payload));
  ASSERT_EQ(stops.size(), 3u);
  EXPECT_EQ(stops[1], stops[0] + 2);
  EXPECT_EQ(stops[2], stops[0] + 4);
  ASSERT_TRUE(waitOut("[hw] video connection requested")) << out();
  ASSERT_TRUE(box.signal(pid, SIGTERM));
  EXPECT_EQ(box.wait(pid, 20000), 0);
  ASSERT_GE(bus.waitLog("payload=0000", 20000), 0);
  std::vector<Sent> s = sent();
  ASSERT_GE(s.size(), 3u);
  // After three failed attempts the current handle is the last base + 2; the stop carries it + 1.
  EXPECT_EQ(s[s.size() - 3].payload, hex4(stops[0] + 7));
}

// The signal is meant to fall in the pauses after the build of the first attempt, before an
// attempt line is printed. The program must leave the sequence and still send the three stop
// requests.
TEST_F(HwRun, StopDuringTheAttemptsStillRemovesTheConnection) {
  startBus(kDevices);
  pid_t pid = start({});
  ASSERT_GE(bus.waitLog("fkt=060", 20000), 0);
  ASSERT_TRUE(box.signal(pid, SIGTERM));
  EXPECT_EQ(box.wait(pid, 5000), 0) << out();
  EXPECT_NE(out().find("[hw] video connection removed\n"), kNpos);
  EXPECT_EQ(out().find("[hw] start attempt"), kNpos) << out();
  ASSERT_GE(bus.waitLog("payload=0000", 20000), 0);
  std::vector<Sent> s = sent();
  ASSERT_GE(s.size(), 6u);
  unsigned b = hex16(s[0].payload);
  EXPECT_EQ(s[s.size() - 3].fkt, "C02");
  // `current` starts as base + 1 before any attempt has finished, so the stop carries base + 2.
  EXPECT_EQ(s[s.size() - 3].payload, hex4(b + 2));
  EXPECT_EQ(s[s.size() - 2].fkt, "061");
  EXPECT_EQ(s[s.size() - 1].payload, "0000");
}

// A viewport narrower than 1280 hides the HMI window, which a fatal signal must not leave hidden.
TEST_F(HwRun, FatalSignalShowsTheHmiWindow) {
  startBus({kDevices[0], kDevices[1], kAcks[0], kAcks[1]});
  pid_t pid = start({"--viewport", "0,0,800,480"});
  ASSERT_TRUE(waitOut("[hw] show (Android Auto page)\n")) << out();
  ASSERT_TRUE(box.signal(pid, SIGSEGV));
  EXPECT_EQ(box.wait(pid, 20000), 139);
  EXPECT_EQ(walLog().back(), "setVisible 256 1");
}

TEST_F(HwRun, HmiVisibleAndRegistryModes) {
  startBus({kDevices[0]});  // no VideoSink
  auto r = box.run({program(), "--hmi-visible"}, {"SIM_DIR=" + dir.path()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[hw] HMI window 256 visible\n"), kNpos);
  EXPECT_EQ(walLog().back(), "setVisible 256 1");

  r = box.run({program(), "--registry"}, {"SIM_DIR=" + dir.path()});
  // Only D7 is on the bus, so the wait for both addresses runs its full 3 s and the status is 4.
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_NE(r.out.find("[hw]   0150 = D7/01\n"), kNpos) << r.out;
  EXPECT_NE(r.out.find("(registry incomplete: old defaults)"), kNpos) << r.out;
  // Neither mode sends a request: the first ends before the bus client exists, the second before
  // the first attempt.
  EXPECT_EQ(sent().size(), 0u);

  // Outside the sandbox there is no window library at its head-unit path.
  vyn::test::ChildProcess c;
  ASSERT_TRUE(c.start({program(), "--hmi-visible"}, {}, dir.file("plain.out")));
  EXPECT_EQ(c.wait(20000), 3) << c.output();
  EXPECT_NE(c.output().find("[hw] WAL dlopen: "), kNpos);
}

TEST_F(HwRun, RegistryModeCompleteAndUsage) {
  // Block 31 lies outside D0 to DF, so --registry-all lists it and --registry does not.
  startBus({kDevices[0], kDevices[1], "device 0160 31.01"});
  auto r = box.run({program(), "--registry-all"}, {"SIM_DIR=" + dir.path()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[hw] registry: 3 entries, D7/01 at 0x0150, D8/01 at 0x0151\n"), kNpos)
      << r.out;
  EXPECT_NE(r.out.find("[hw]   0160 = 31/01\n"), kNpos) << r.out;
  r = box.run({program(), "--registry"}, {"SIM_DIR=" + dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("0160 = 31/01"), kNpos) << r.out;
  r = box.run({program(), "--rows", "100"}, {"SIM_DIR=" + dir.path()});
  EXPECT_EQ(r.status, 2);
  // A well-formed value out of range gives status 2 silently; the missing value below also prints
  // the usage line.
  EXPECT_EQ(r.err, "");
  r = box.run({program(), "--viewport"}, {"SIM_DIR=" + dir.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: "), kNpos);
}

namespace {

// A VideoSink whose StartVideo acknowledgement comes from another address than its own.
class ForeignAckSink : public vyn::sim::Device {
 public:
  ForeignAckSink() : Device(0x0151, {{0xD8, 0x01}}) {}
  void handle(vyn::sim::CarBus& bus, const vyn::sim::MostMsg& m) override {
    // Other requests get no answer, which is enough here: the start needs only this
    // acknowledgement and the master's.
    if (m.fkt != 0xC01 || m.op != 6) return;
    vyn::sim::MostMsg a;
    a.target = m.source;
    a.source = 0x0999;
    a.fblock = m.fblock;
    a.inst = m.inst;
    a.fkt = m.fkt;
    a.op = 0xD;
    a.tag = m.tag;
    a.payload.assign(m.payload.begin(), m.payload.end());
    bus.deliver(a);
  }
};

}  // namespace

TEST_F(HwRun, AnAckFromAnotherAddressIsLoggedAndTaken) {
  ASSERT_TRUE(bus.command(kDevices[0]));
  ASSERT_TRUE(bus.command(kAcks[0]));
  // Takes the place of kDevices[1], which has the same address, and is added before the bus
  // starts.
  bus.addDevice(std::make_unique<ForeignAckSink>());
  startBus({});
  pid_t pid = start({});
  ASSERT_TRUE(waitOut("[hw] start attempt 1: build ok, StartVideo ok\n")) << out();
  EXPECT_NE(out().find("[hw] answer from 0x0999, not the registry's 0x0151 (taken)\n"), kNpos)
      << out();
  EXPECT_NE(out().find("[hw] reply D8 fkt=C01 op=D len=2\n"), kNpos) << out();
  EXPECT_EQ(box.stop(pid, 20000), 0);
}

// The acknowledgements' class: noinfo answers count like normal ones, a transmit status never does.
TEST_F(HwRun, AcksCountByTheirClass) {
  // `words` is appended to both acknowledgement rules, so build and StartVideo succeed or fail
  // together in each row.
  struct Row {
    const char* name;
    const char* words;  // the answers' header words
    const char* attempt;
  } rows[] = {
      {"noinfo", "var=1/0", "[hw] start attempt 1: build ok, StartVideo ok\n"},
      {"noinfo with segment words", "tx=1 var=3/19", "[hw] start attempt 1: build ok, StartVideo ok\n"},
      {"txstatus", "var=2/6", "[hw] start attempt 1: build NO ACK, StartVideo NO ACK\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vyn::test::TempDir d("vyn-hwvideo");
    vyn::sim::CarBus b(d.path());
    vyn::sim::DisplayManagerRecorder rec(d.path());
    for (const std::string& l :
         {kDevices[0], kDevices[1], std::string("rule 0150 d7 60 6 -> d - echo ") + r.words,
          std::string("rule 0151 d8 c01 6 -> d - echo ") + r.words})
      ASSERT_TRUE(b.command(l)) << l;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(rec.start());
    vyn::test::Sandbox s;
    pid_t pid = s.start({program()}, {"SIM_DIR=" + d.path()}, d.file("out"));
    bool seen = false;
    for (int i = 0; i < 6000 && !seen; ++i) {
      // Waits for the attempt line whatever its result, so a wrong outcome shows up in the
      // comparison below and not as a time-out.
      seen = readFile(d.file("out")).find("[hw] start attempt 1: ") != kNpos;
      if (!seen) usleep(5000);
    }
    std::string o = readFile(d.file("out"));
    EXPECT_NE(o.find(r.attempt), kNpos) << o;
    EXPECT_EQ(s.stop(pid, 20000), 0);
  }
}
