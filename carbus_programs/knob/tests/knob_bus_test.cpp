// vyn_knob as the supervisor starts it (no arguments, in the runtime folder), in the head unit's
// sandbox on the bus simulator, with a reader on "input.fifo" and the car's controls as devices.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "car_controls.h"
#include "carbus_sim.h"
#include "child_process.h"
#include "sandbox_runner.h"
#include "temp_dir.h"
#include "wait_until.h"

using vyn::sim::CarBus;
using vyn::sim::ClusterListSink;
using vyn::sim::KivoController;
namespace car = vyn::sim::car;

namespace {

constexpr int kWaitMs = 20000;

class KnobOnBus {
 public:
  explicit KnobOnBus(std::vector<std::string> env = {}, std::vector<std::string> args = {},
                     const std::vector<std::string>& script = {}) {
    for (auto& l : script) EXPECT_TRUE(bus.command(l)) << l;
    controller = static_cast<KivoController*>(bus.addDevice(std::make_unique<KivoController>()));
    sink = static_cast<ClusterListSink*>(bus.addDevice(std::make_unique<ClusterListSink>()));
    EXPECT_TRUE(bus.start());
    std::string native = box.host("/fs/ram3/vyn-aa-native");
    EXPECT_EQ(system(("mkdir -p '" + native + "'").c_str()), 0);
    EXPECT_EQ(mkfifo((native + "/input.fifo").c_str(), 0600), 0);
    reader = open((native + "/input.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader, 0);
    log = dir.file("knob.log");
    env.push_back("SIM_DIR=" + dir.path());
    env.push_back("LD_LIBRARY_PATH=/opt/sys/lib:/lib:/usr/lib");
    std::vector<std::string> argv = {vyn::test::binDir() + "/vyn_knob"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid = box.start(argv, env, log, "/fs/ram3/vyn-aa-native");
    EXPECT_GT(pid, 0);
  }
  ~KnobOnBus() {
    if (pid > 0) box.stop(pid, 5000);
    if (reader >= 0) close(reader);
  }
  std::string out() const { return vyn::test::readFile(log); }
  // Waits for `needle` in the program's output after offset `from`; the offset after it.
  size_t waitOut(const std::string& needle, size_t from = 0) const {
    int64_t end = vyn::test::monoMs() + kWaitMs;
    for (;;) {
      std::string o = out();
      size_t at = o.size() >= from ? o.find(needle, from) : std::string::npos;
      if (at != std::string::npos) return at + needle.size();
      if (vyn::test::monoMs() > end) return std::string::npos;
      usleep(10000);
    }
  }
  // Reads the FIFO until `want` has arrived (or the deadline); everything read.
  std::string readFifo(const std::string& want) {
    int64_t end = vyn::test::monoMs() + kWaitMs;
    while (fifo.find(want) == std::string::npos && vyn::test::monoMs() < end) {
      char buf[256];
      ssize_t n = read(reader, buf, sizeof buf);
      if (n > 0)
        fifo.append(buf, static_cast<size_t>(n));
      else
        usleep(10000);
    }
    return fifo;
  }
  bool exists(const std::string& inside) const {
    struct stat st;
    return lstat(box.host(inside).c_str(), &st) == 0;
  }
  void touch(const std::string& inside) { vyn::test::writeFile(box.host(inside), ""); }
  // The client reports the link up on the registration answer, before its key registration
  // (sent after that answer, behind its subscriptions) has reached the bus: until the bus has
  // taken the keys, the controller's messages and those to the head unit pass the bridge by.
  // `registration` counts from 1: the n-th registration of the run (after each reconnect).
  bool waitRegistered(int registration) {
    long at = -1;
    for (int i = 0; i < registration; ++i) {
      at = bus.waitLog(" keys client=", kWaitMs, static_cast<size_t>(at + 1));
      if (at < 0) return false;
    }
    return true;
  }
  bool waitUp() { return waitOut("vyn_knob: observing") != std::string::npos &&
                         waitOut("[MOST] link up") != std::string::npos && waitRegistered(1); }
  template <class Pred>
  bool waitFor(Pred p) {
    return vyn::test::waitUntil(p, kWaitMs, 10);
  }

  vyn::test::TempDir dir{"vyn-knob-bus"};
  CarBus bus{dir.path()};
  vyn::test::Sandbox box;
  KivoController* controller = nullptr;
  ClusterListSink* sink = nullptr;
  std::string log;
  int reader = -1;
  pid_t pid = -1;
  std::string fifo;
};

}  // namespace

TEST(KnobBus, RegistersAndForwardsTheControllerAndWheel) {
  VYN_REQUIRE_SANDBOX();
  KnobOnBus k({"VYN_PTT_ASSISTANT=1"});
  ASSERT_TRUE(k.waitUp()) << k.out();
  ASSERT_GE(k.bus.waitLog("register name=VYNPROJ_KNOB", kWaitMs), 0);
  long keys = k.bus.waitLog(" keys client=", kWaitMs);
  ASSERT_GE(keys, 0);
  EXPECT_NE(k.bus.log()[static_cast<size_t>(keys)].find(
                "count=8 0xE510 0xE503 0xE505 0xE512 0xE514 0xE501 0xE502 0x1502"),
            std::string::npos)
      << k.bus.log()[static_cast<size_t>(keys)];

  k.controller->turn(k.bus, 0);  // the first message only sets the counter
  k.controller->turn(k.bus, 3);
  k.controller->keys(k.bus, 0x02);  // BACK
  k.controller->keys(k.bus, 0x00);
  EXPECT_NE(k.readFifo("K 4 0\n").find("R 65536 3\nK 4 1\nK 4 0\n"), std::string::npos) << k.fifo;

  // A long voice press: the release comes more than 750 ms after the press on the bus's clock.
  car::voiceButton(k.bus, 1);
  k.bus.after(800, "message 0180 0150 15.02 512 c 00");
  EXPECT_NE(k.readFifo("K 84 0\n").find("K 84 1\nK 84 0\n"), std::string::npos) << k.out();
  car::phoneButton(k.bus, true);
  car::phoneButton(k.bus, false);
  EXPECT_NE(k.readFifo("K 79 0\n").find("K 79 1\nK 79 0\n"), std::string::npos);
  EXPECT_NE(k.out().find("[PTT] voice button released after"), std::string::npos);
}

// Controller messages cut short or longer than their layout are refused with a line: a 1-byte key
// message is not MENU (which would leave the phone page), and a 4000-byte rotation message presses
// neither the right tilt nor the push.
TEST(KnobBus, ControllerMessagesNotAsLongAsTheirLayoutAreRefused) {
  VYN_REQUIRE_SANDBOX();
  KnobOnBus k;
  ASSERT_TRUE(k.waitUp()) << k.out();
  std::vector<uint8_t> huge(4000, 0);
  huge[3] = 1;  // push
  huge[4] = 3;  // tilt right
  k.controller->message(k.bus, 0x03, 0xC47, {1});
  k.controller->message(k.bus, 0x03, 0xC46, huge);
  k.controller->keys(k.bus, 0x02);  // BACK, after them on the same path
  k.controller->keys(k.bus, 0x00);
  EXPECT_NE(k.readFifo("K 4 0\n").find("K 4 1\nK 4 0\n"), std::string::npos) << k.fifo << k.out();
  EXPECT_EQ(k.fifo, "K 4 1\nK 4 0\n");
  EXPECT_FALSE(k.exists("/fs/ram3/vyn-aa-leave")) << k.out();
  EXPECT_FALSE(k.exists("/fs/ram3/vyn-aa-hidden")) << k.out();
  EXPECT_NE(k.out().find("[Knob] E5/03 fkt=C47 len=1 refused: this message has 7 data bytes\n"),
            std::string::npos)
      << k.out();
  EXPECT_NE(k.out().find("[Knob] E5/03 fkt=C46 len=4000 refused: this message has 5 to 7 data "
                         "bytes\n"),
            std::string::npos)
      << k.out();
}

TEST(KnobBus, LinkLossReleasesHeldKeysAndNavdown) {
  VYN_REQUIRE_SANDBOX();
  KnobOnBus k;
  ASSERT_TRUE(k.waitUp()) << k.out();
  k.controller->keys(k.bus, 0x02 | 0x20);  // BACK and NAV
  k.readFifo("K 4 1\n");
  ASSERT_TRUE(k.waitFor([&] { return k.exists("/fs/ram3/vyn-aa-navdown"); }));
  size_t at = k.out().size();
  k.bus.dropClient(CarBus::kAll);
  EXPECT_NE(k.readFifo("K 4 0\n").find("K 4 1\nK 4 0\n"), std::string::npos) << k.out();
  EXPECT_TRUE(k.waitFor([&] { return !k.exists("/fs/ram3/vyn-aa-navdown"); }));
  EXPECT_NE(k.waitOut("[Knob] NAV released: MOST link", at), std::string::npos) << k.out();
  ASSERT_NE(k.waitOut("[MOST] link up", at), std::string::npos) << k.out();
  ASSERT_TRUE(k.waitRegistered(2)) << k.out();
  std::string log;
  for (auto& l : k.bus.log()) log += l + "\n";
  EXPECT_EQ(vyn::test::countOf(log, "register name=VYNPROJ_KNOB"), 2u) << log;
  // The NAV release after the new link finds nothing held: no navkey, no leave.
  k.controller->keys(k.bus, 0x00);
  k.controller->keys(k.bus, 0x02);
  EXPECT_NE(k.readFifo("K 4 0\nK 4 1\n").find("K 4 0\nK 4 1\n"), std::string::npos) << k.fifo;
  EXPECT_FALSE(k.exists("/fs/ram3/vyn-aa-navkey"));
  EXPECT_FALSE(k.exists("/fs/ram3/vyn-aa-leave"));
}

TEST(KnobBus, InjectsNavAndMenuWithTheControllerCountersAndIgnoresTheEcho) {
  VYN_REQUIRE_SANDBOX();
  KnobOnBus k;
  ASSERT_TRUE(k.waitUp()) << k.out();
  k.touch("/fs/ram3/vyn-aa-hmi-nav");
  ASSERT_TRUE(k.waitFor([&] { return k.controller->injections().size() >= 3; })) << k.out();
  ASSERT_TRUE(k.waitFor([&] { return k.exists("/fs/ram3/vyn-aa-navkey"); }));
  auto inj = k.controller->injections();
  struct Want {
    uint8_t counter, state, mask;
  } want[] = {{0xFF, 0, 0}, {0x00, 1, 0x20}, {0x01, 0, 0x20}};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(inj[i].data.size(), 7u);
    EXPECT_EQ(inj[i].data[0], 0x01);
    EXPECT_EQ(inj[i].data[1], 0x1D);
    EXPECT_EQ(inj[i].data[2], want[i].counter) << i;
    EXPECT_EQ(inj[i].data[3], want[i].state) << i;
    EXPECT_EQ(inj[i].data[6], want[i].mask) << i;
    EXPECT_EQ(inj[i].source, 0x0180);
  }
  k.touch("/fs/ram3/vyn-aa-hmi-nav");
  EXPECT_NE(k.waitOut("[Knob] NAV for Kivo skipped (one was just sent)"), std::string::npos);

  // The controller's own counter FE: the next injection continues with 00 and 01.
  k.controller->setTarnCounter(0xFC);  // press FD, release FE
  k.controller->tarnKey(k.bus, 0x02, true);
  k.controller->tarnKey(k.bus, 0x02, false);
  k.readFifo("K 4 0\n");
  k.touch("/fs/ram3/vyn-aa-oem");
  ASSERT_TRUE(k.waitFor([&] { return k.controller->injections().size() >= 5; })) << k.out();
  inj = k.controller->injections();
  ASSERT_EQ(inj.size(), 5u);
  EXPECT_EQ(inj[3].data[2], 0x00);
  EXPECT_EQ(inj[3].data[6], 0x01);
  EXPECT_EQ(inj[4].data[2], 0x01);
  EXPECT_EQ(inj[4].data[3], 0x00);
  ASSERT_NE(k.waitOut("[Knob] MENU for Kivo sent (CarPlay car icon): counters 00/01 to 2021"),
            std::string::npos);
  // The echo of our own messages (we hold 0xE501) is not decoded: MENU (unmapped) would leave
  // the page, NAV would plant navdown.
  k.controller->keys(k.bus, 0x02);
  EXPECT_NE(k.readFifo("K 4 0\nK 4 1\n").find("K 4 0\nK 4 1\n"), std::string::npos) << k.fifo;
  EXPECT_FALSE(k.exists("/fs/ram3/vyn-aa-leave"));
  EXPECT_FALSE(k.exists("/fs/ram3/vyn-aa-hidden"));
  EXPECT_FALSE(k.exists("/fs/ram3/vyn-aa-navdown"));
  EXPECT_EQ(k.out().find("[Knob] MENU down"), std::string::npos);
  EXPECT_EQ(k.out().find("[Knob] NAV down"), std::string::npos);
}

// The link comes up only after the start-up wait: the own address is learnt in the loop, so the
// echo of a MENU injection still leaves no marker.
TEST(KnobBus, LateLinkStillSwallowsTheEcho) {
  VYN_REQUIRE_SANDBOX();
  KnobOnBus k({}, {"--send", "0101,ca,0,c01,c,0,1,0,ffff"}, {"clientid refuse"});
  ASSERT_NE(k.waitOut("own device 0x0000, sending 1 message(s)"), std::string::npos) << k.out();
  k.bus.setRefuse(false);
  k.bus.dropClient(CarBus::kAll);  // it reconnects and registers again
  ASSERT_NE(k.waitOut("[MOST] link up"), std::string::npos) << k.out();
  ASSERT_TRUE(k.waitRegistered(1)) << k.out();  // the refused registration sent no keys
  k.touch("/fs/ram3/vyn-aa-oem");
  ASSERT_TRUE(k.waitFor([&] { return k.controller->injections().size() >= 3; })) << k.out();
  ASSERT_NE(k.waitOut("[Knob] MENU for Kivo sent"), std::string::npos);
  k.controller->keys(k.bus, 0x02);
  EXPECT_NE(k.readFifo("K 4 1\n").find("K 4 1\n"), std::string::npos) << k.out();
  EXPECT_FALSE(k.exists("/fs/ram3/vyn-aa-leave")) << k.out();
  EXPECT_FALSE(k.exists("/fs/ram3/vyn-aa-hidden"));
}

TEST(KnobBus, ClusterListSourceAndVolume) {
  VYN_REQUIRE_SANDBOX();
  KnobOnBus k;
  vyn::test::writeFile(k.box.host("/fs/ram3/vyn-aa-nowplaying"), "Caf\xC3\xA9\nBand\n");
  ASSERT_TRUE(k.waitUp()) << k.out();
  car::entertainmentSource(k.bus, 0xF6);
  ASSERT_TRUE(k.waitFor([&] {
    return vyn::test::readFile(k.box.host("/fs/ram3/vyn-aa-source")) == "f6\n";
  }));
  for (int i = 0; i < 3; ++i) car::wheelTick(k.bus, +1);
  ASSERT_TRUE(k.waitFor([&] { return k.sink->received().size() >= 3; })) << k.out();
  auto got = k.sink->received();
  EXPECT_EQ(got[0].fkt, 0xC01);
  EXPECT_EQ(got[0].value, 3);
  EXPECT_EQ(got[1].fkt, 0xC02);
  EXPECT_TRUE(got[1].wellFormed);
  EXPECT_EQ(got[1].rows, (std::vector<std::pair<int, std::string>>{{2, "Caf\xE9"}, {3, "Band"}}));
  EXPECT_EQ(got[2].selected, 2);
  for (auto& s : got) EXPECT_EQ(s.source, 0x2023);

  // One tick is kept: one more makes a step up to row 3, two down reach row 1 ...
  car::wheelTick(k.bus, -1);  // uses the kept +1: nothing
  car::wheelTick(k.bus, -1);
  car::wheelTick(k.bus, -1);  // row 1
  // The list reads the roller, then the pushes: a tick and a push arriving between the two
  // reads would put the push on the song. Push once the list shows row 1.
  ASSERT_TRUE(k.waitFor([&] {
    auto r = k.sink->received();
    return !r.empty() && r.back().fkt == 0xC03 && r.back().selected == 1;
  })) << k.out();
  car::wheelPush(k.bus);
  EXPECT_NE(k.readFifo("K 88 0\n").find("K 88 1\nK 88 0\n"), std::string::npos) << k.out();
  for (int i = 0; i < 6; ++i) car::wheelTick(k.bus, +1);  // row 4
  ASSERT_NE(k.waitOut("[KlavoList] open"), std::string::npos);
  ASSERT_TRUE(k.waitFor([&] {
    auto r = k.sink->received();
    return !r.empty() && r.back().fkt == 0xC03 && r.back().selected == 4;
  })) << k.out();
  car::wheelPush(k.bus);
  EXPECT_NE(k.readFifo("K 87 0\n").find("K 87 1\nK 87 0\n"), std::string::npos);
  car::entertainmentSource(k.bus, 0x01);
  EXPECT_NE(k.waitOut("[KlavoList] AA is not the source any more: close"), std::string::npos);
  ASSERT_TRUE(k.waitFor([&] {
    auto r = k.sink->received();
    return r.back().fkt == 0xC01 && r.back().value == 4;
  }));
  EXPECT_EQ(vyn::test::readFile(k.box.host("/fs/ram3/vyn-aa-source")), "01\n");

  // Volume: small steps written, an announcement's jump not, the mute key's 0 muted.
  std::string vol = k.box.host("/fs/ram3/vyn-aa-volume");
  car::volume(k.bus, 2, 10, 30);
  ASSERT_TRUE(k.waitFor([&] { return vyn::test::readFile(vol) == "1 10 30 0 2\n"; }));
  car::volume(k.bus, 2, 12, 30);
  ASSERT_TRUE(k.waitFor([&] { return vyn::test::readFile(vol) == "2 12 30 0 2\n"; }));
  car::volume(k.bus, 2, 20, 30);
  EXPECT_NE(k.waitOut("jump of 8, not shown (announcement)"), std::string::npos);
  car::muteKey(k.bus);
  car::volume(k.bus, 2, 0, 30);
  ASSERT_TRUE(k.waitFor([&] { return vyn::test::readFile(vol) == "3 0 30 1 2\n"; })) << k.out();
  EXPECT_FALSE(k.exists("/fs/ram3/vyn-aa-volume.tmp"));

  // The phone button reaches the FIFO while the page is hidden; a controller press does not.
  k.touch("/fs/ram3/vyn-aa-hidden");
  k.controller->keys(k.bus, 0x02);
  car::phoneButton(k.bus, true);
  EXPECT_NE(k.readFifo("K 79 1\n").find("K 79 1\n"), std::string::npos);
  EXPECT_EQ(k.fifo.find("K 4 1"), std::string::npos);
}

// The terminal tools: --send queues a message, --trace with --filter prints only the chosen
// blocks (and what is from or to the own device), and the car signals stay off.
TEST(KnobBus, TraceWithFilterAndSend) {
  VYN_REQUIRE_SANDBOX();
  KnobOnBus k({}, {"--trace", "--filter", "e5", "--send", "0101,ca,0,c01,c,0,1,0,ffff,0102"});
  ASSERT_NE(k.waitOut("own device 0x0180, sending 1 message(s)"), std::string::npos) << k.out();
  ASSERT_GE(k.bus.waitLog("CA/00 fkt=C01", kWaitMs), 0);
  k.controller->turn(k.bus, 0);
  car::phoneButton(k.bus, true);  // to the own device: printed
  ASSERT_TRUE(k.bus.command("message 2021 0150 15.02 c31 c 01"));  // by the key 0x1502: not
  k.controller->keys(k.bus, 0x02);
  EXPECT_NE(k.readFifo("K 4 1\n").find("K 4 1\n"), std::string::npos);
  size_t at = k.waitOut(" 0130->2021 E5/03 fkt=C47 op=C tx=0 var=2/0 tag=0 len=7: 00 01 00 00 00 00 00");
  EXPECT_NE(at, std::string::npos) << k.out();
  std::string o = k.out();
  EXPECT_NE(o.find("0150->0180 15/02 fkt=400 op=C tx="), std::string::npos) << o;
  EXPECT_EQ(o.find("15/02 fkt=C31 op=C tx="), std::string::npos) << "filtered out";
  EXPECT_EQ(o.find("phone button -> key 79"), std::string::npos) << "car signals are off";
  EXPECT_EQ(k.fifo.find("K 79"), std::string::npos);
  EXPECT_EQ(k.box.stop(k.pid, 5000), 0);
  k.pid = -1;
  EXPECT_NE(k.out().find("vyn_knob: end forwarded=1 dropped=0\n"), std::string::npos) << k.out();
}

TEST(KnobProgram, ProbeStatuses) {
  vyn::test::TempDir dir("vyn-knob-probe");
  struct Case {
    std::string lib;
    int status;
    const char* last;
  } cases[] = {
      {vyn::test::platformLibDir() + "/libsys_dsi_colibry.so.3", 0, "VYN_KNOB_PROBE_OK\n"},
      {vyn::test::platformLibDir() + "/libsys_dsi_colibry-no-ctors.so.3", 4,
       "VYN_KNOB_PROBE_MISSING 1\n"},
      {dir.file("absent.so"), 3, "dlopen("},
  };
  for (const Case& c : cases) {
    vyn::test::ChildProcess p;
    ASSERT_TRUE(p.start({vyn::test::binDir() + "/vyn_knob", "--probe"},
                        {"VYN_DSI_LIB=" + c.lib, "SIM_DIR=" + dir.path()}, dir.file("out")));
    EXPECT_EQ(p.wait(20000), c.status) << c.lib;
    EXPECT_NE(p.output().find(c.last), std::string::npos) << p.output();
  }
}

TEST(KnobProgram, UsageAndBadValuesExitTwo) {
  vyn::test::TempDir dir("vyn-knob-usage");
  std::vector<std::vector<std::string>> cases = {
      {"--seconds"}, {"--fifo", "/tmp/x"}, {"--bogus"}, {"--send", "1,2"},
      {"--trace", "--filter", "1,2,3,4,5,6,7,8,9"}, {"--send", "2021,e5,1,c20,c,0,1,0,ffff,123"}};
  for (auto& args : cases) {
    std::vector<std::string> argv = {vyn::test::binDir() + "/vyn_knob"};
    argv.insert(argv.end(), args.begin(), args.end());
    vyn::test::ChildProcess p;
    ASSERT_TRUE(p.start(argv, {"SIM_DIR=" + dir.path()}, dir.file("out")));
    EXPECT_EQ(p.wait(20000), 2) << args[0];
  }
}
