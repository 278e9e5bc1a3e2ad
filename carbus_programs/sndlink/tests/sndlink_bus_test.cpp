// sndlink in the head unit's sandbox against the bus simulator, with the car's ConnectionMaster
// (block 03 at 0x0110) answering by a policy per case.
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "carbus_sim.h"
#include "connmaster_device.h"
#include "child_process.h"
#include "sandbox_runner.h"
#include "temp_dir.h"

using vyn::test::countOf;
using vyn::test::readFile;

namespace {

constexpr size_t kNpos = std::string::npos;
const char* const kAbsent = "<absent>";

std::string program() { return vyn::test::binDir() + "/sndlink"; }

// The ConnectionMaster at 0x0110 with one answer rule for the build and removal requests.
std::vector<std::string> master(const std::string& answer) {
  return {"device 0110 03.01 31.01", "rule 0110 03 53 6 -> " + answer,
          "rule 0110 03 54 6 -> " + answer};
}

class SndlinkRun : public ::testing::Test {
 protected:
  void SetUp() override { VYN_REQUIRE_SANDBOX(); }
  void startBus(const std::vector<std::string>& script) {
    for (auto& l : script) ASSERT_TRUE(bus.command(l)) << l;
    ASSERT_TRUE(bus.start());
  }
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.push_back("SIM_DIR=" + dir.path());
    return more;
  }
  std::string marker(const std::string& name) const {
    std::string p = box.host("/fs/ram3/vyn-aa-native/" + name);
    if (access(p.c_str(), F_OK) != 0) return kAbsent;
    return readFile(p);
  }
  std::string busLog() const {
    std::string s;
    for (auto& l : bus.log()) s += l + "\n";
    return s;
  }
  // The MOST messages the program sent to the ConnectionMaster.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (auto& l : bus.log())
      if (l.find(" message client=") != kNpos && l.find("->0110 03/") != kNpos) out.push_back(l);
    return out;
  }

  vyn::test::TempDir dir{"vyn-sndlink"};
  vyn::sim::CarBus bus{dir.path()};
  vyn::test::Sandbox box;
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::string> script;  // bus settings and devices
  int status;
  std::vector<const char*> out;     // lines (parts) expected on standard output
  const char* built;                // content, or kAbsent
  const char* failed;
  const char* promptBuilt;
  int requests;                     // messages sent to the ConnectionMaster
  const char* payloadTail;          // the connection bytes of the request, "" for none
};

}  // namespace

// The answers that leave a request unanswered wait the whole 3 s; they are taken through the same
// tap on a clock of the test's own in sndlink_answer_test.cpp. Here the real wait runs twice: for
// silence, and for an answer the bus delivers as a transmit status.
TEST_F(SndlinkRun, OneShotTable) {
  const Case cases[] = {
      {"granted 0xb8", {"-b", "0xb8"}, {}, master("d - echo"), 0,
       {"ConnectionMaster 03/01 at 0x0110, own device 0x0180\n",
        "build connection 0xb8 (fkt 053, handle 0x4E", "granted\n"},
       "0xb8\n", kAbsent, kAbsent, 1, "00b8"},
      {"granted in decimal", {"-b", "184"}, {}, master("d - echo"), 0, {"granted\n"}, "184\n",
       kAbsent, kAbsent, 1, "00b8"},
      {"prompt connection", {"-b", "0xb8"}, {"VYN_PROMPT_CONN=0xb8"}, master("d - echo"), 0,
       {"granted\n"}, kAbsent, kAbsent, "0xb8\n", 1, "00b8"},
      {"refused by ErrorAck", {"-b", "0xb8"}, {}, master("9 010203"), 1, {"refused: 01 02 03\n"},
       kAbsent, "refused: 01 02 03\n", kAbsent, 1, "00b8"},
      {"refused by Error", {"-b", "0xb9"}, {}, master("f 0a0b"), 1, {"refused: 0a 0b\n"}, kAbsent,
       "refused: 0a 0b\n", kAbsent, 1, "00b9"},
      {"silence", {"-b", "0xb8"}, {}, master("silent"), 3, {"no answer within 3 s\n"}, kAbsent,
       "no answer within 3 s\n", kAbsent, 1, "00b8"},
      {"short ResultAck", {"-b", "0xb8"}, {}, master("d 01"), 0, {"granted\n"}, "0xb8\n", kAbsent,
       kAbsent, 1, "00b8"},
      // The answer's class: noinfo answers count like normal ones, a transmit status never does.
      {"ResultAck as noinfo", {"-b", "0xb8"}, {}, master("d - echo var=1/0"), 0, {"granted\n"},
       "0xb8\n", kAbsent, kAbsent, 1, "00b8"},
      {"ErrorAck as noinfo", {"-b", "0xb8"}, {}, master("9 0405 var=0/3"), 1,
       {"refused: 04 05\n"}, kAbsent, "refused: 04 05\n", kAbsent, 1, "00b8"},
      {"ErrorAck as txstatus", {"-b", "0xb8"}, {}, master("9 0405 tx=1 var=2/9"), 3,
       {"no answer within 3 s\n"}, kAbsent, "no answer within 3 s\n", kAbsent, 1, "00b8"},
      {"late ResultAck", {"-b", "0xba"}, {}, master("d - echo delay 400"), 0, {"granted\n"},
       "0xba\n", kAbsent, kAbsent, 1, "00ba"},
      {"no ConnectionMaster", {"-b", "0xb8"}, {}, {"device 0120 31.01"}, 4,
       {"ConnectionMaster FBlock 03 not in the MOST registry: nothing sent\n"}, kAbsent,
       "FBlock 03 not in registry\n", kAbsent, 0, ""},
      {"no registry", {"-b", "0xb8"}, {}, {"device 0110 03.01", "registry missing"}, 4,
       {"ConnectionMaster FBlock 03 not in the MOST registry (no registry): nothing sent\n"},
       kAbsent, "FBlock 03 not in registry\n", kAbsent, 0, ""},
      {"refused registration", {"-b", "0xb8"}, {}, {"clientid refuse", "device 0110 03.01"}, 4,
       {"MOST link not up: nothing sent\n"}, kAbsent, "MOST link not up\n", kAbsent, 0, ""},
      {"no DSI library", {"-b", "0xb8"}, {"VYN_DSI_LIB=/opt/sys/lib/none.so"}, {}, 4,
       {"MOST client could not start: nothing sent\n"}, kAbsent, "MOST client could not start\n",
       kAbsent, 0, ""},
      {"0xf6 not allowed", {"-b", "0xf6"}, {}, master("d - echo"), 2, {}, kAbsent, kAbsent,
       kAbsent, 0, ""},
      {"0xf6 allowed", {"-b", "0xf6"}, {"VYN_SNDLINK_ANY=1"}, master("d - echo"), 0,
       {"granted\n"}, "0xf6\n", kAbsent, kAbsent, 1, "00f6"},
      {"keeper period 1", {"-k", "0xb8", "1"}, {}, master("d - echo"), 2, {}, kAbsent, kAbsent,
       kAbsent, 0, ""},
      {"keeper period 601", {"-k", "0xb8", "601"}, {}, master("d - echo"), 2, {}, kAbsent, kAbsent,
       kAbsent, 0, ""},
      {"fifth argument", {"-k", "0xb8", "5", "always"}, {}, master("d - echo"), 2, {}, kAbsent,
       kAbsent, kAbsent, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vyn::test::TempDir d("vyn-sndlink");
    vyn::sim::CarBus b(d.path());
    for (auto& l : c.script) ASSERT_TRUE(b.command(l)) << l;
    ASSERT_TRUE(b.start());
    vyn::test::Sandbox s;
    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> e = c.env;
    e.push_back("SIM_DIR=" + d.path());
    auto r = s.run(argv, e, 30000);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const char* line : c.out) EXPECT_NE(r.out.find(line), kNpos) << line << "\n" << r.out;
    auto mark = [&](const std::string& n) {
      std::string p = s.host("/fs/ram3/vyn-aa-native/" + n);
      return access(p.c_str(), F_OK) != 0 ? std::string(kAbsent) : readFile(p);
    };
    EXPECT_EQ(mark("audio-route.built"), c.built);
    EXPECT_EQ(mark("audio-route.failed"), c.failed);
    EXPECT_EQ(mark("audio-prompt.built"), c.promptBuilt);
    EXPECT_EQ(mark("audio-prompt.failed"), kAbsent);
    std::vector<std::string> msgs;
    for (auto& l : b.log())
      if (l.find(" message client=") != kNpos) msgs.push_back(l);
    ASSERT_EQ(msgs.size(), static_cast<size_t>(c.requests)) << r.out;
    if (c.requests == 1) {
      // StartResultAck of 053 to the master with {handle 0x4Exx, connection}; the handle printed.
      const std::string& m = msgs[0];
      EXPECT_NE(m.find("->0110 03/01 fkt=053 op=6 tag="), kNpos) << m;
      size_t at = m.find("payload=4e");
      ASSERT_NE(at, kNpos) << m;
      std::string handle = m.substr(at + 8, 4);
      EXPECT_EQ(m.substr(at + 12), c.payloadTail) << m;
      for (char& ch : handle) ch = static_cast<char>(toupper(ch));
      EXPECT_NE(r.out.find("handle 0x" + handle + ")"), kNpos) << r.out;
    }
    if (c.status == 2) {
      EXPECT_EQ(b.log().size(), 0u);
    }
  }
}

// Something other than a regular file planted at a route marker (a FIFO nobody reads, a folder)
// is refused at once: the run reports it, ends with the car's answer and leaves the object alone,
// and the next build finds the slot free. The run's time limit only guards against a hang.
TEST_F(SndlinkRun, PlantedObjectsAtTheMarkersNeverHoldTheRun) {
  enum Plant { kFifo, kFolder };
  struct Row {
    const char* name;
    const char* marker;  // where the object is planted
    Plant plant;
    std::vector<std::string> args, env;
    std::vector<std::string> script;
    int status;
    const char* line;     // expected on standard output
    bool planted;         // the object is still there afterwards
    const char* built;    // "audio-route.built" afterwards
  } rows[] = {
      {"granted, FIFO at the built marker", "audio-route.built", kFifo, {"-b", "0xb8"}, {},
       master("d - echo"), 0, "cannot write /fs/ram3/vyn-aa-native/audio-route.built\n", true,
       kAbsent},
      {"refused, FIFO at the failed marker", "audio-route.failed", kFifo, {"-b", "0xb8"}, {},
       master("9 0102"), 1, "cannot write /fs/ram3/vyn-aa-native/audio-route.failed\n", true,
       kAbsent},
      {"no ConnectionMaster, folder at the failed marker", "audio-route.failed", kFolder,
       {"-b", "0xb8"}, {}, {"device 0120 31.01"}, 4,
       "cannot write /fs/ram3/vyn-aa-native/audio-route.failed\n", true, kAbsent},
      {"prompt granted, FIFO at its built marker", "audio-prompt.built", kFifo, {"-b", "0xb8"},
       {"VYN_PROMPT_CONN=0xb8"}, master("d - echo"), 0,
       "cannot write /fs/ram3/vyn-aa-native/audio-prompt.built\n", true, kAbsent},
      {"prompt silent, FIFO at its failed marker", "audio-prompt.failed", kFifo, {"-b", "0xb8"},
       {"VYN_PROMPT_CONN=0xb8"}, master("silent"), 3,
       "cannot write /fs/ram3/vyn-aa-native/audio-prompt.failed\n", true, kAbsent},
      {"granted, FIFO at the failed marker: removed", "audio-route.failed", kFifo,
       {"-b", "0xb8"}, {}, master("d - echo"), 0, "granted\n", false, "0xb8\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vyn::test::TempDir d("vyn-sndlink");
    vyn::sim::CarBus b(d.path());
    for (auto& l : r.script) ASSERT_TRUE(b.command(l)) << l;
    ASSERT_TRUE(b.start());
    vyn::test::Sandbox s;
    ASSERT_EQ(s.run({"/bin/true"}).status, 0);  // makes the sandbox's folders
    std::string at = s.host(std::string("/fs/ram3/vyn-aa-native/") + r.marker);
    ASSERT_EQ(r.plant == kFifo ? mkfifo(at.c_str(), 0644) : mkdir(at.c_str(), 0755), 0);
    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    std::vector<std::string> e = r.env;
    e.push_back("SIM_DIR=" + d.path());
    auto res = s.run(argv, e, 60000);
    EXPECT_EQ(res.status, r.status) << res.out;
    EXPECT_NE(res.out.find(r.line), kNpos) << res.out;
    struct stat st;
    bool there = lstat(at.c_str(), &st) == 0;
    EXPECT_EQ(there, r.planted);
    if (there) {
      EXPECT_TRUE(r.plant == kFifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
    }
    std::string built = s.host("/fs/ram3/vyn-aa-native/audio-route.built");
    bool regular = lstat(built.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    EXPECT_EQ(regular ? readFile(built) : std::string(kAbsent), r.built);
  }
}

TEST_F(SndlinkRun, RemoveGrantedDropsTheBuiltMarkerRefusedTouchesNothing) {
  for (const char* answer : {"d - echo", "9 0102"}) {
    SCOPED_TRACE(answer);
    vyn::test::TempDir d("vyn-sndlink");
    vyn::sim::CarBus b(d.path());
    for (auto& l : master(answer)) ASSERT_TRUE(b.command(l));
    ASSERT_TRUE(b.start());
    vyn::test::Sandbox s;
    ASSERT_EQ(s.run({"/bin/true"}).status, 0);  // makes the sandbox's folders
    std::string built = s.host("/fs/ram3/vyn-aa-native/audio-route.built");
    ASSERT_TRUE(vyn::test::writeFile(built, "0xb8\n"));
    auto r = s.run({program(), "-r", "0xb8"}, {"SIM_DIR=" + d.path()});
    bool granted = answer[0] == 'd';
    EXPECT_EQ(r.status, granted ? 0 : 1) << r.out;
    EXPECT_NE(r.out.find("remove connection 0xb8 (fkt 054, handle 0x4E"), kNpos) << r.out;
    EXPECT_EQ(access(built.c_str(), F_OK) == 0, !granted);
    EXPECT_NE(access(s.host("/fs/ram3/vyn-aa-native/audio-route.failed").c_str(), F_OK), 0);
  }
}

TEST_F(SndlinkRun, ListPrintsEveryTableStatus) {
  startBus({"device 0110 03.01", "rule 0110 03 c03 1 -> c a0a1a2a3a4a5a6a7a8a9"});
  auto r = box.run({program(), "-l"}, env());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("table status (10 bytes):  |a0 a1 a2 a3 a4  |a5 a6 a7 a8 a9\n"), kNpos)
      << r.out;
}

TEST_F(SndlinkRun, ListWithoutAnswerIsThree) {
  startBus({"device 0110 03.01"});
  auto r = box.run({program(), "-l"}, env());
  EXPECT_EQ(r.status, 3) << r.out;
}

TEST_F(SndlinkRun, StopDuringTheAnswerWaitLeavesNoFailedMarker) {
  startBus(master("silent"));
  pid_t pid = box.start({program(), "-b", "0xb8"}, env(), dir.file("out"));
  ASSERT_GE(bus.waitLog("fkt=053", 20000), 0) << busLog();
  ASSERT_TRUE(box.signal(pid, SIGTERM));
  EXPECT_EQ(box.wait(pid, 20000), 3) << readFile(dir.file("out"));
  EXPECT_NE(readFile(dir.file("out")).find("no answer within 3 s\n"), kNpos);
  EXPECT_EQ(marker("audio-route.failed"), kAbsent);
  EXPECT_EQ(marker("audio-route.built"), kAbsent);
}

// The keeper under a parent shell: requests while the built marker exists, its own answers only,
// and its end when the parent goes.
TEST_F(SndlinkRun, KeeperRequestsWhileBuiltAndEndsWithItsParent) {
  // Every request is answered with the first request's handle: the first is granted, the later
  // ones get only a late acknowledgement of an earlier request.
  startBus({"device 0110 03.01", "rule 0110 03 53 6 -> d 4f00"});
  ASSERT_EQ(box.run({"/bin/true"}).status, 0);  // makes the sandbox's folders
  ASSERT_TRUE(vyn::test::writeFile(box.host("/fs/ram3/vyn-aa-native/audio-route.built"), "0xb8\n"));
  std::string out = dir.file("keep.out");
  std::string script =
      "sh -c '\"$0\" -k 0xb8 2 > \"$1\" 2>&1 & wait' \"$0\" \"$1\" & mid=$!\n"
      "while [ ! -e \"$SIM_DIR/kill-parent\" ]; do sleep 0.05; done\n"
      "kill -9 $mid\n"
      "while ! grep -q 'keep: end' \"$1\"; do sleep 0.05; done\n";
  pid_t pid = box.start({"/bin/sh", "-c", script, program(), out}, env(), dir.file("shell.out"));
  ASSERT_GE(bus.waitLog("payload=4f0000b8", 20000), 0) << busLog();
  ASSERT_GE(bus.waitLog("payload=4f0100b8", 20000), 0) << busLog();
  auto waitOut = [&](const std::string& needle) {
    for (int i = 0; i < 4000; ++i) {
      if (readFile(out).find(needle) != kNpos) return true;
      usleep(5000);
    }
    return false;
  };
  EXPECT_TRUE(waitOut("keep: connection 0xb8 no answer (request 2)\n")) << readFile(out);
  ASSERT_TRUE(vyn::test::writeFile(dir.file("kill-parent"), ""));
  EXPECT_TRUE(waitOut("keep: end after ")) << readFile(out);
  EXPECT_EQ(box.wait(pid, 20000), 0) << readFile(dir.file("shell.out"));
  std::string o = readFile(out);
  EXPECT_NE(o.find("keep connection 0xb8 every 2 s while "
                   "/fs/ram3/vyn-aa-native/audio-route.built exists\n"),
            kNpos)
      << o;
  EXPECT_EQ(o.find("keep: connection 0xb8 granted"), kNpos) << o;  // same as the start
  size_t at = o.find("keep: end after ");
  unsigned n = static_cast<unsigned>(std::stoul(o.substr(at + 16)));
  EXPECT_EQ(n, countOf(busLog(), " message client="));
  EXPECT_EQ(marker("audio-route.failed"), kAbsent);
}

// An answer from another address than the registry's ConnectionMaster is logged and still counts;
// a refusal of another run's handle does not.
TEST_F(SndlinkRun, AnswerSourcesAndHandles) {
  struct Row {
    const char* name;
    vyn::sim::ConnectionMaster::Policy policy;
    int status;
    const char* line;
  } rows[] = {
      {"granted from another address", {vyn::sim::ConnectionMaster::Policy::kGrant, 0, {}, 0, 0x0120},
       0, "answer from 0x0120, not the registry's ConnectionMaster 0x0110\n"},
      {"refusal without a handle", {vyn::sim::ConnectionMaster::Policy::kError, 0, {0x07}, 0, 0}, 1,
       "refused: 07\n"},
      {"refusal of a handle outside our families",
       {vyn::sim::ConnectionMaster::Policy::kErrorAck, 0, {0x12, 0x34, 0x05}, 0, 0}, 1,
       "refused: 12 34 05\n"},
      {"the keeper's refusal", {vyn::sim::ConnectionMaster::Policy::kErrorAck, 0, {0x4f, 0x00}, 0, 0},
       3, "ErrorAck for another handle 0x4f00"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vyn::test::TempDir d("vyn-sndlink");
    vyn::sim::CarBus b(d.path());
    auto cmDev = std::make_unique<vyn::sim::ConnectionMaster>(0x0110);
    cmDev->setPolicy(0x053, r.policy);
    b.addDevice(std::move(cmDev));
    ASSERT_TRUE(b.start());
    vyn::test::Sandbox s;
    auto res = s.run({program(), "-b", "0xb8"}, {"SIM_DIR=" + d.path()});
    EXPECT_EQ(res.status, r.status) << res.out;
    EXPECT_NE(res.out.find(r.line), kNpos) << res.out;
  }
}

// One car, one sandbox, runs one after the other: what each run leaves in the markers is what
// the next one finds. The ConnectionMaster's policy changes between the runs.
TEST_F(SndlinkRun, MarkersAcrossRuns) {
  using Policy = vyn::sim::ConnectionMaster::Policy;
  auto* cmDev = static_cast<vyn::sim::ConnectionMaster*>(
      bus.addDevice(std::make_unique<vyn::sim::ConnectionMaster>(0x0110)));
  ASSERT_TRUE(bus.start());
  const std::string usage = "usage: " + program() + " -b 0x<conn> | -r 0x<conn> | -l\n";
  struct Step {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    Policy::Kind answer;
    int status;
    const char* out;  // a line of standard output, or ""
    std::string err;  // standard error exactly
    int requests;     // messages on the bus
    const char* built;
    const char* failed;
    const char* promptBuilt;
  } steps[] = {
      {"granted", {"-b", "0xb8"}, {}, Policy::kGrant, 0, "granted\n", "", 1, "0xb8\n", kAbsent,
       kAbsent},
      {"no answer: the built marker of before stays", {"-b", "0xb9"}, {}, Policy::kSilent, 3,
       "no answer within 3 s\n", "", 1, "0xb8\n", "no answer within 3 s\n", kAbsent},
      {"granted: the failed marker goes", {"-b", "0xb9"}, {}, Policy::kGrant, 0, "granted\n", "",
       1, "0xb9\n", kAbsent, kAbsent},
      {"removed", {"-r", "0xb9"}, {}, Policy::kGrant, 0, "granted\n", "", 1, kAbsent, kAbsent,
       kAbsent},
      {"a refused removal touches nothing", {"-r", "0xb8"}, {}, Policy::kErrorAck, 1,
       "refused: 41 03\n", "", 1, kAbsent, kAbsent, kAbsent},
      {"0xf6 not allowed", {"-b", "0xf6"}, {}, Policy::kGrant, 2, "",
       "connection 0xf6 refused: only the browser connections 0xb8..0xba are allowed\n", 0,
       kAbsent, kAbsent, kAbsent},
      {"0xf6 allowed, no bus library", {"-b", "0xf6"},
       {"VYN_SNDLINK_ANY=1", "VYN_DSI_LIB=/opt/sys/lib/none.so"}, Policy::kGrant, 4,
       "MOST client could not start: nothing sent\n", "", 0, kAbsent,
       "MOST client could not start\n", kAbsent},
      {"the prompt connection has markers of its own", {"-b", "0xb8"}, {"VYN_PROMPT_CONN=0xb8"},
       Policy::kGrant, 0, "granted\n", "", 1, kAbsent, "MOST client could not start\n", "0xb8\n"},
      {"a connection out of range", {"-b", "0x10000"}, {}, Policy::kGrant, 2, "", usage, 0,
       kAbsent, "MOST client could not start\n", "0xb8\n"},
      {"two connections", {"-b", "0xb8", "0xb9"}, {}, Policy::kGrant, 2, "", usage, 0, kAbsent,
       "MOST client could not start\n", "0xb8\n"},
      {"another option", {"-x"}, {}, Policy::kGrant, 2, "", usage, 0, kAbsent,
       "MOST client could not start\n", "0xb8\n"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    Policy p;
    p.kind = st.answer;
    p.bytes = {0x41, 0x03};
    cmDev->setPolicy(0x053, p);
    cmDev->setPolicy(0x054, p);
    // The run before may still have its hang-up logged after it ended: "touched" means a line of
    // a connection newer than every one seen so far.
    auto connOf = [](const std::string& l) {
      return l.rfind("conn ", 0) == 0 ? std::strtol(l.c_str() + 5, nullptr, 10) : -1L;
    };
    size_t from = bus.log().size();
    long lastConn = -1;
    for (const std::string& l : bus.log()) lastConn = std::max(lastConn, connOf(l));
    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), st.args.begin(), st.args.end());
    auto r = box.run(argv, env(st.env));
    EXPECT_EQ(r.status, st.status) << r.out << r.err;
    if (*st.out) {
      EXPECT_NE(r.out.find(st.out), kNpos) << r.out;
    }
    EXPECT_EQ(r.err, st.err);
    size_t requests = 0;
    std::vector<std::string> log = bus.log();
    for (size_t i = from; i < log.size(); ++i)
      if (log[i].find(" message client=") != kNpos) ++requests;
    EXPECT_EQ(requests, static_cast<size_t>(st.requests));
    if (st.requests == 0) {
      for (size_t i = from; i < log.size(); ++i)
        EXPECT_LE(connOf(log[i]), lastConn) << "the bus was touched: " << log[i];
    }
    EXPECT_EQ(marker("audio-route.built"), st.built);
    EXPECT_EQ(marker("audio-route.failed"), st.failed);
    EXPECT_EQ(marker("audio-prompt.built"), st.promptBuilt);
    EXPECT_EQ(marker("audio-prompt.failed"), kAbsent);
  }
}

// SIGTERM ends the keeper (0) while its parent lives: the parent shell passes the signal on and
// reports the keeper's status.
TEST_F(SndlinkRun, KeeperEndsOnSigterm) {
  startBus(master("d - echo"));
  std::string out = dir.file("keep.out");
  const std::string script =
      "\"$0\" -k 0xb8 5 & k=$!\n"
      "trap 'kill -TERM $k' TERM\n"
      "wait $k\n"
      "wait $k\n"
      "echo \"keeper status $?\"\n";
  pid_t pid = box.start({"/bin/sh", "-c", script, program()}, env(), out);
  for (int i = 0; i < 4000 && readFile(out).find("keep connection 0xb8") == kNpos; ++i)
    usleep(5000);
  ASSERT_NE(readFile(out).find("keep connection 0xb8 every 5 s"), kNpos) << readFile(out);
  ASSERT_TRUE(box.signal(pid, SIGTERM));
  EXPECT_EQ(box.wait(pid, 20000), 0) << readFile(out);
  std::string o = readFile(out);
  EXPECT_NE(o.find("keep: end after 0 requests\nkeeper status 0\n"), kNpos) << o;
  EXPECT_EQ(countOf(busLog(), " message client="), 0u);
}

namespace {

// A ConnectionMaster that answers a build (handle 0x4Exx) and a keeper (0x4Fxx) differently, and
// makes them overlap: a build request is held until the keeper's next request comes, then both are
// answered, in the order given. Every answer goes to the head unit's address, so each program also
// receives the other's answer while it waits for its own.
class TwoFamilyMaster : public vyn::sim::Device {
 public:
  TwoFamilyMaster(bool grantBuild, bool grantKeeper, bool keeperAnswerFirst)
      : Device(0x0110, {{0x03, 0x01}}),
        grantBuild_(grantBuild),
        grantKeeper_(grantKeeper),
        keeperFirst_(keeperAnswerFirst) {}

  void handle(vyn::sim::CarBus& bus, const vyn::sim::MostMsg& msg) override {
    if (msg.fblock != 0x03 || msg.fkt != 0x053 || msg.op != 6 || msg.payload.size() < 2) return;
    uint16_t h = static_cast<uint16_t>(msg.payload[0] << 8 | msg.payload[1]);
    std::lock_guard<std::mutex> lock(mutex_);
    if ((h >> 8) == 0x4E) {
      build_ = msg;
      buildHandle_ = h;
      holding_ = true;
      return;
    }
    if (!holding_) {
      bus.deliver(answer(msg, grantKeeper_));
      return;
    }
    holding_ = false;
    keeperHandle_ = h;
    if (keeperFirst_) bus.deliver(answer(msg, grantKeeper_));
    bus.deliver(answer(build_, grantBuild_));
    if (!keeperFirst_) bus.deliver(answer(msg, grantKeeper_));
    overlapped_ = true;
  }
  // The handles of the build and of the keeper's request answered with it; false before that.
  bool overlapped(uint16_t* build, uint16_t* keeper) {
    std::lock_guard<std::mutex> lock(mutex_);
    *build = buildHandle_;
    *keeper = keeperHandle_;
    return overlapped_;
  }

 private:
  // A grant is the ResultAck with the request's handle; a refusal the ErrorAck naming it.
  vyn::sim::MostMsg answer(const vyn::sim::MostMsg& req, bool grant) const {
    vyn::sim::MostMsg a;
    a.target = req.source;
    a.source = address();
    a.fblock = req.fblock;
    a.inst = req.inst;
    a.fkt = req.fkt;
    a.tag = req.tag;
    a.op = grant ? 0xD : 0x9;
    a.payload = {req.payload[0], req.payload[1]};
    if (!grant) a.payload.push_back(0x05);
    return a;
  }

  const bool grantBuild_, grantKeeper_, keeperFirst_;
  std::mutex mutex_;
  vyn::sim::MostMsg build_;
  uint16_t buildHandle_ = 0, keeperHandle_ = 0;
  bool holding_ = false, overlapped_ = false;
};

std::string hex4(unsigned v) {
  char b[8];
  snprintf(b, sizeof b, "%04x", v & 0xFFFFu);
  return b;
}

}  // namespace

// A keeper and a build at once, on one bus: every answer reaches both, and each takes only the
// one naming its own handle, whichever comes first.
TEST_F(SndlinkRun, KeeperAndBuildAtOnceEachTakeOnlyTheirOwnAnswer) {
  struct Row {
    const char* name;
    bool grantBuild, grantKeeper, keeperFirst;
  } rows[] = {
      {"build refused, keeper granted; the keeper's answer first", false, true, true},
      {"build refused, keeper granted; the build's answer first", false, true, false},
      {"build granted, keeper refused; the keeper's answer first", true, false, true},
      {"build granted, keeper refused; the build's answer first", true, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vyn::test::TempDir d("vyn-sndlink");
    vyn::sim::CarBus b(d.path());
    auto* cm = static_cast<TwoFamilyMaster*>(b.addDevice(
        std::make_unique<TwoFamilyMaster>(r.grantBuild, r.grantKeeper, r.keeperFirst)));
    ASSERT_TRUE(b.start());
    vyn::test::Sandbox s;
    ASSERT_EQ(s.run({"/bin/true"}).status, 0);  // makes the sandbox's folders
    std::string builtPath = s.host("/fs/ram3/vyn-aa-native/audio-route.built");
    ASSERT_TRUE(vyn::test::writeFile(builtPath, "0xb8\n"));
    auto mark = [&](const std::string& n) {
      std::string p = s.host("/fs/ram3/vyn-aa-native/" + n);
      return access(p.c_str(), F_OK) != 0 ? std::string(kAbsent) : readFile(p);
    };
    std::string keepOut = d.file("keep.out"), buildOut = d.file("build.out");
    const std::string script =
        "sh -c '\"$0\" -k 0xb8 2 > \"$1\" 2>&1 & wait' \"$0\" \"$1\" & mid=$!\n"
        "while [ ! -e \"$SIM_DIR/kill-parent\" ]; do sleep 0.05; done\n"
        "kill -9 $mid\n"
        "while ! grep -q 'keep: end' \"$1\"; do sleep 0.05; done\n";
    std::vector<std::string> e = {"SIM_DIR=" + d.path()};
    pid_t shell = s.start({"/bin/sh", "-c", script, program(), keepOut}, e, d.file("shell.out"));
    auto busText = [&] {
      std::string t;
      for (auto& l : b.log()) t += l + "\n";
      return t;
    };
    ASSERT_GE(b.waitLog("payload=4f0000b8", 20000), 0) << busText();
    pid_t build = s.start({program(), "-b", "0xb8"}, e, buildOut);
    int status = s.wait(build, 20000);
    uint16_t bh = 0, kh = 0;
    ASSERT_TRUE(cm->overlapped(&bh, &kh)) << readFile(buildOut) << busText();
    // The keeper's request after the shared one: it has dealt with both answers.
    ASSERT_GE(b.waitLog("payload=" + hex4(kh + 1u) + "00b8", 20000), 0) << busText();
    ASSERT_TRUE(vyn::test::writeFile(d.file("kill-parent"), ""));
    EXPECT_EQ(s.wait(shell, 20000), 0) << readFile(d.file("shell.out"));
    std::string bo = readFile(buildOut), ko = readFile(keepOut);

    EXPECT_EQ(bh >> 8, 0x4E);
    std::string bhUpper = hex4(bh);
    for (char& ch : bhUpper) ch = static_cast<char>(toupper(ch));
    EXPECT_NE(bo.find("build connection 0xb8 (fkt 053, handle 0x" + bhUpper + ")"), kNpos) << bo;
    std::string refusal = "refused: " + hex4(bh).substr(0, 2) + " " + hex4(bh).substr(2) + " 05\n";
    if (r.grantBuild) {
      EXPECT_EQ(status, 0) << bo;
      EXPECT_NE(bo.find("granted\n"), kNpos) << bo;
      EXPECT_EQ(bo.find("refused"), kNpos) << bo;
      EXPECT_EQ(mark("audio-route.built"), "0xb8\n");
      EXPECT_EQ(mark("audio-route.failed"), kAbsent);
    } else {
      EXPECT_EQ(status, 1) << bo;
      EXPECT_NE(bo.find(refusal), kNpos) << refusal << bo;
      EXPECT_EQ(bo.find("granted"), kNpos) << bo;
      EXPECT_EQ(mark("audio-route.failed"), refusal);
    }
    if (r.keeperFirst) {
      // The build saw the keeper's answer before its own and passed it by.
      EXPECT_NE(bo.find(std::string(r.grantKeeper ? "ResultAck" : "ErrorAck") +
                        " for another handle 0x" + hex4(kh)),
                kNpos)
          << bo;
    }
    EXPECT_NE(ko.find("keep connection 0xb8 every 2 s while "), kNpos) << ko;
    if (r.grantKeeper) {
      EXPECT_EQ(ko.find("refused"), kNpos) << ko;
    } else {
      EXPECT_NE(ko.find("keep: connection 0xb8 refused (request 1)\n"), kNpos) << ko;
      EXPECT_EQ(ko.find("granted"), kNpos) << ko;
      EXPECT_EQ(ko.find("no answer"), kNpos) << ko;
    }
    EXPECT_NE(ko.find("keep: end after "), kNpos) << ko;
  }
}
