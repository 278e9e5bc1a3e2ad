// The bridge's key policy, raw hook, injections, FIFO writer and command line, in process with a
// temporary folder for /fs/ram3, an injected clock and a recording bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knob_test_kit.h"

using knobtest::RecordingBus;
using vyn::car::TarnEvent;
using namespace vyn::knob;

namespace {

// A code of 0 means an unmapped key. A nonzero lost marks an event made up because the link went
// down, not one the driver caused.
TarnEvent keyEv(const char* name, uint32_t code, int down, int lost = 0) {
  TarnEvent e;
  e.kind = vyn::car::kKindKey;
  e.code = code;
  e.down = down;
  e.name = name;
  e.linkLost = lost;
  return e;
}
// The code 0x10000 is written in decimal, so a delta of -2 becomes the line "R 65536 -2".
TarnEvent rotEv(int delta) {
  TarnEvent e;
  e.kind = vyn::car::kKindRelative;
  e.code = 0x10000;
  e.delta = delta;
  e.name = "ROTARY";
  return e;
}

// Each test gets its own Ram3 folder with a FIFO and an open reader, so marker files and lines
// from one test cannot show up in the next.
class Policy : public ::testing::Test {
 protected:
  void SetUp() override { fs.openFifo(); }
  knobtest::Ram3 fs;
};

}  // namespace

// The limit between short and long is 600 ms and belongs to the long side: 599 plants navkey, 600
// plants leave and hidden. With the page already hidden, a long press adds no leave, because there
// is no page to leave.
TEST_F(Policy, NavShortAndLongPress) {
  struct Case {
    int64_t heldMs;
    bool hiddenBefore;
    bool navkey, leave, hidden;
  } cases[] = {
      {599, false, true, false, false},
      {600, false, false, true, true},
      {600, true, false, false, true},
      {0, false, true, false, false},
  };
  for (const Case& c : cases) {
    // The markers outlive a round, so they are cleared first; otherwise a navkey from the 599 ms
    // case would still be there in the 600 ms case.
    for (const char* m : {"vyn-aa-navkey", "vyn-aa-leave", "vyn-aa-hidden"}) fs.remove(m);
    if (c.hiddenBefore) fs.touch("vyn-aa-hidden");
    onKnobAt(keyEv("NAV", 0x10002, 1), 1000);
    EXPECT_TRUE(fs.exists("vyn-aa-navdown"));
    // Only the injected times count: pressed at 1000 and released at 1599 is held for 599 ms,
    // without any real waiting.
    onKnobAt(keyEv("NAV", 0x10002, 0), 1000 + c.heldMs);
    EXPECT_FALSE(fs.exists("vyn-aa-navdown"));
    EXPECT_EQ(fs.exists("vyn-aa-navkey"), c.navkey) << c.heldMs;
    EXPECT_EQ(fs.exists("vyn-aa-leave"), c.leave) << c.heldMs;
    EXPECT_EQ(fs.exists("vyn-aa-hidden"), c.hidden) << c.heldMs;
    // This holds although the event has the nonzero code 0x10002, which for another key would be
    // forwarded.
    EXPECT_EQ(fs.lines(), "") << "NAV never writes a line";
  }
}

TEST_F(Policy, NavReleaseWithoutPressOrFromLinkLossOnlyRemovesNavdown) {
  onKnobAt(keyEv("NAV", 0, 1), 0);
  // Held for 100 ms, this would be a short press and plant navkey, but the link-loss mark keeps it
  // from counting as the driver's release.
  onKnobAt(keyEv("NAV", 0, 0, 1), 100);
  EXPECT_FALSE(fs.exists("vyn-aa-navdown"));
  EXPECT_FALSE(fs.exists("vyn-aa-navkey"));
  // The decoder passes no code-0 release on a link loss: the bridge's listener does the work.
  onKnobAt(keyEv("NAV", 0, 1), 0);
  ASSERT_TRUE(fs.exists("vyn-aa-navdown"));
  onBridgeLink(vyn::most::kUp, nullptr);
  EXPECT_TRUE(fs.exists("vyn-aa-navdown")) << "up changes nothing";
  // Losing the link has to do two things: remove navdown and forget when the press began.
  onBridgeLink(vyn::most::kCommNotOk, nullptr);
  EXPECT_FALSE(fs.exists("vyn-aa-navdown"));
  // If the press at 0 were still remembered, this release would be a 2000 ms hold and plant leave.
  // Both markers are checked so that neither a short nor a long press can slip through.
  onKnobAt(keyEv("NAV", 0, 0), 2000);
  EXPECT_FALSE(fs.exists("vyn-aa-navkey")) << "the press was forgotten";
  EXPECT_FALSE(fs.exists("vyn-aa-leave"));
}

// MENU has code 0 here, so there is no key to forward; the press asks to leave the page by
// planting leave and hidden instead.
TEST_F(Policy, UnmappedKeyLeavesThePageOnce) {
  onKnobAt(keyEv("MENU", 0, 1), 0);
  EXPECT_TRUE(fs.exists("vyn-aa-leave"));
  EXPECT_TRUE(fs.exists("vyn-aa-hidden"));
  // Only leave is removed. hidden stays, so it alone must stop the second press from planting
  // leave again.
  fs.remove("vyn-aa-leave");
  onKnobAt(keyEv("MENU", 0, 0), 10);
  onKnobAt(keyEv("MENU", 0, 1), 20);
  EXPECT_FALSE(fs.exists("vyn-aa-leave")) << "hidden: nothing";
  // With hidden gone, the link-loss mark is the only thing left that can hold back leave in the
  // next step.
  fs.remove("vyn-aa-hidden");
  onKnobAt(keyEv("MENU", 0, 1, 1), 30);
  EXPECT_FALSE(fs.exists("vyn-aa-leave")) << "a made-up event does not leave";
  EXPECT_EQ(fs.lines(), "");
}

// Presses and rotations stop while the page is hidden, but releases still pass, since a key
// pressed before hiding would otherwise stay down on the phone. PUSH shows that a release passes
// even when its own press was blocked.
TEST_F(Policy, HiddenBlocksPressesAndRotationsNeverReleases) {
  onKnobAt(keyEv("BACK", 4, 1), 0);
  onKnobAt(rotEv(-2), 0);
  EXPECT_EQ(fs.lines(), "K 4 1\nR 65536 -2\n");
  fs.touch("vyn-aa-hidden");
  onKnobAt(keyEv("PUSH", 23, 1), 0);
  onKnobAt(rotEv(3), 0);
  onKnobAt(keyEv("BACK", 4, 0), 0);
  onKnobAt(keyEv("PUSH", 23, 0, 1), 0);
  // lines() returns what arrived since the last call, so the two lines from before hiding are not
  // in it.
  EXPECT_EQ(fs.lines(), "K 4 0\nK 23 0\n");
  // Two lines before hiding and two releases after it; the blocked PUSH press and rotation are not
  // counted as sent.
  EXPECT_EQ(counters().sent, 4u);
}

TEST_F(Policy, ForwardDropsWithoutReaderAndTakesOnlyAFifo) {
  close(fs.reader);
  fs.reader = -1;
  // The length 6 covers "K 4 1" and its newline, without the terminating null.
  forward("K 4 1\n", 6);
  EXPECT_EQ(counters().dropped, 1u) << "no reader";
  // A regular file or a link in the FIFO's place is never written.
  fs.remove("vyn-aa-native/input.fifo");
  fs.touch("vyn-aa-native/input.fifo");
  forward("K 4 1\n", 6);
  EXPECT_EQ(vyn::test::readFile(fs.path("vyn-aa-native/input.fifo")), "");
  fs.remove("vyn-aa-native/input.fifo");
  fs.touch("target");
  // The link points to an ordinary file, so a writer that followed it would leave the line in
  // target.
  ASSERT_EQ(symlink(fs.path("target").c_str(), fs.path("vyn-aa-native/input.fifo").c_str()), 0);
  forward("K 4 1\n", 6);
  EXPECT_EQ(vyn::test::readFile(fs.path("target")), "");
  // One drop each for the missing reader, the regular file and the link.
  EXPECT_EQ(counters().dropped, 3u);
  EXPECT_EQ(counters().sent, 0u);
  fs.remove("vyn-aa-native/input.fifo");
  fs.openFifo();
  forward("K 4 1\n", 6);
  EXPECT_EQ(fs.lines(), "K 4 1\n") << "reopened for the next line";
}

// FF is kept out of the running count because it marks an unknown counter: the hook learns nothing
// from it, and an injection opens with it while no counter is known. So 254 wraps to 0 instead of
// going to 255, and 255 itself also gives 0.
TEST(KnobCounters, NextCountNeverGivesFF) {
  int cases[][2] = {{0, 1}, {253, 254}, {254, 0}, {255, 0}, {0xFF, 0}, {17, 18}};
  for (auto& c : cases) EXPECT_EQ(nextCnt(c[0]), c[1]) << c[0];
}

namespace {
// The view points into data and copies nothing, so it is valid only while that vector lives. A
// braced list in the call is fine, as the temporary lasts until the full expression with ctlHook
// ends.
vyn::most::View ctlView(uint16_t fkt, uint16_t source, uint16_t target,
                        const std::vector<uint8_t>& data) {
  vyn::most::View v;
  v.fblock = 0xE5;
  v.inst = 1;
  v.fkt = fkt;
  v.op = 0xC;
  v.source = source;
  v.target = target;
  v.data = data.data();
  v.len = static_cast<uint32_t>(data.size());
  return v;
}
// Bytes 2, 3 and 6 of a control message's 7-byte payload: the running counter, 1 for press or 0
// for release, and the bit of the key.
struct Sent {
  int counter, state, mask;
};
// Checks the fixed header of every recorded message on the way. A payload of the wrong length is
// reported and left out, so callers must check the size of the result before indexing it.
std::vector<Sent> decode(const RecordingBus& bus) {
  std::vector<Sent> out;
  for (auto& m : bus.sent) {
    EXPECT_EQ(m.fblock, 0xE5);
    EXPECT_EQ(m.inst, 1);
    EXPECT_EQ(m.fkt, 0xC20);
    EXPECT_EQ(m.op, 0xC);
    EXPECT_EQ(m.varA, 1u);
    EXPECT_EQ(m.tag, 0xFFFFu);
    EXPECT_EQ(m.payload.size(), 7u);
    if (m.payload.size() == 7) out.push_back({m.payload[2], m.payload[3], m.payload[6]});
  }
  return out;
}
}  // namespace

// With no counter known, an injection is three messages: an opener with FF and no key, then press
// 00 and release 01. Once the controller's counter has been seen, the opener is dropped and only
// press and release are sent.
TEST_F(Policy, NavInjectionCountersAndGap) {
  RecordingBus bus;
  fs.touch("vyn-aa-hmi-nav");
  pollRequests(bus, 10000, nullptr);
  EXPECT_FALSE(fs.exists("vyn-aa-hmi-nav")) << "the request is used up";
  auto s = decode(bus);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].counter, 0xFF);
  EXPECT_EQ(s[0].state, 0);
  EXPECT_EQ(s[0].mask, 0);
  EXPECT_EQ(s[1].counter, 0x00);
  EXPECT_EQ(s[1].state, 1);
  EXPECT_EQ(s[1].mask, 0x20);
  EXPECT_EQ(s[2].counter, 0x01);
  EXPECT_EQ(s[2].state, 0);
  EXPECT_EQ(s[2].mask, 0x20);
  EXPECT_EQ(bus.sent[0].target, 0x2021);
  EXPECT_TRUE(fs.exists("vyn-aa-navkey"));
  // Removed so that the skipped request below can be seen to plant no new navkey.
  fs.remove("vyn-aa-navkey");

  // Within 5 s: skipped.
  fs.touch("vyn-aa-hmi-nav");
  testing::internal::CaptureStdout();
  // 14999 - 10000 = 4999 ms, one short of the gap.
  pollRequests(bus, 14999, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Knob] NAV for Kivo skipped (one was just sent)"), std::string::npos);
  EXPECT_EQ(bus.sent.size(), 3u);
  EXPECT_FALSE(fs.exists("vyn-aa-navkey"));

  // The controller's own counter FE and its address: the next are 00 and 01 to it.
  std::vector<uint8_t> d = {0x02, 0x1C, 0xFE, 0, 0, 0, 0x01};
  // False means the message is not swallowed: the hook only learns from it and the decoder still
  // gets it.
  EXPECT_FALSE(ctlHook(ctlView(0xC20, 0x0110, 0x2030, d)));
  bus.sent.clear();
  fs.touch("vyn-aa-hmi-nav");
  pollRequests(bus, 20000, nullptr);
  s = decode(bus);
  ASSERT_EQ(s.size(), 2u);
  // FE is 254, and the count after it is 0 because FF is left out.
  EXPECT_EQ(s[0].counter, 0x00);
  EXPECT_EQ(s[1].counter, 0x01);
  // The address and the first two payload bytes also come from the controller's last message,
  // replacing the defaults 0x2021, 01 and 1D.
  EXPECT_EQ(bus.sent[0].target, 0x2030);
  EXPECT_EQ(bus.sent[0].payload[0], 0x02);
  EXPECT_EQ(bus.sent[0].payload[1], 0x1C);

  // The injection's second counter is the last one: the next goes on from it.
  bus.sent.clear();
  fs.touch("vyn-aa-hmi-nav");
  // Exactly 5000 ms after the injection at 20000, which is already enough.
  pollRequests(bus, 25000, nullptr);
  s = decode(bus);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].counter, 0x02);
  EXPECT_EQ(s[1].counter, 0x03);
}

// MENU has its own gap of 1500 ms, and it starts at the attempt, not at a successful send. The
// failed attempt at 10000 therefore blocks the request at 11499 (1499 ms) and lets the one at
// 11500 through.
TEST_F(Policy, MenuInjectionAndLinkDown) {
  RecordingBus bus;
  bus.isUp = false;
  fs.touch("vyn-aa-oem");
  pollRequests(bus, 10000, nullptr);
  EXPECT_FALSE(fs.exists("vyn-aa-oem"));
  EXPECT_TRUE(bus.sent.empty()) << "link down: nothing sent, request used up";
  bus.isUp = true;
  fs.touch("vyn-aa-oem");
  pollRequests(bus, 11499, nullptr);
  EXPECT_TRUE(bus.sent.empty()) << "1500 ms gap counts the failed attempt";
  fs.touch("vyn-aa-oem");
  pollRequests(bus, 11500, nullptr);
  auto s = decode(bus);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1].mask, 0x01);
  EXPECT_EQ(s[2].mask, 0x01);
  // Only NAV injections plant navkey.
  EXPECT_FALSE(fs.exists("vyn-aa-navkey"));
}

namespace {
// What the hook learned, as the next MENU injection shows it: its counters (FF first while no
// controller message was seen), its target and the controller's first two bytes.
struct Injection {
  std::vector<int> counters;
  // The -1 values remain when the injection sent nothing, so a skipped probe cannot pass for a
  // learnt address.
  int target = -1;
  int b0 = -1, b1 = -1;
};
// Reads the hook's state from outside by sending a MENU and looking at the result. Probing is not
// neutral: once a counter is known, each probe moves it on by two. While none is known, a probe
// leaves it unknown and the next one starts with FF again.
class MenuProbe {
 public:
  Injection operator()() {
    RecordingBus bus;
    // Moves the probe's own clock by a full gap before each call, so that no probe is skipped as
    // too early.
    at_ += kMenuGapMs;
    sendHmiMenu(bus, at_, nullptr);
    Injection in;
    for (const Sent& s : decode(bus)) in.counters.push_back(s.counter);
    if (!bus.sent.empty()) {
      in.target = bus.sent.back().target;
      in.b0 = bus.sent.back().payload.at(0);
      in.b1 = bus.sent.back().payload.at(1);
    }
    return in;
  }

 private:
  int64_t at_ = 0;
};
const std::vector<int> kUnseen = {0xFF, 0x00, 0x01};
}  // namespace

// This test has no fixture, so it clears the bridge's shared state itself, at the start and again
// at the end for the tests that follow.
TEST(KnobHook, SwallowsOwnEchoAndLearnsTheController) {
  resetState();
  MenuProbe menu;
  std::vector<uint8_t> d = {0x01, 0x1D, 0x05, 1, 0, 0, 0x20};
  // Without its own address the hook cannot tell its echo from the controller, so it passes the
  // message on and learns counter 05; the next injection then uses 06 and 07.
  EXPECT_FALSE(ctlHook(ctlView(0xC20, 0x0180, 0x2021, d))) << "own address not known yet";
  EXPECT_EQ(menu().counters, (std::vector<int>{0x06, 0x07})) << "learned from any source";
  // Forgets counter 05, otherwise the checks for an unseen counter below could not hold.
  resetState();
  setOwnDevice(0x0180);
  EXPECT_TRUE(ctlHook(ctlView(0xC20, 0x0180, 0x2021, d)));
  EXPECT_EQ(menu().counters, kUnseen) << "an echo teaches nothing";
  std::vector<uint8_t> bad = {0x01, 0x1D, 0xFF, 1, 0, 0, 0x20};
  EXPECT_FALSE(ctlHook(ctlView(0xC20, 0x0110, 0x2021, bad)));
  EXPECT_EQ(menu().counters, kUnseen) << "counter FF teaches nothing";
  // This message gives only a target address. The counter stays unknown, so the next injection
  // still opens with FF.
  EXPECT_FALSE(ctlHook(ctlView(0xC10, 0x0110, 0x2044, {0, 0, 0, 0, 0, 0x1E, 0})));
  Injection in = menu();
  EXPECT_EQ(in.target, 0x2044) << "0xC10 teaches the address before any 0xC20";
  EXPECT_EQ(in.counters, kUnseen);
  std::vector<uint8_t> other = {0x02, 0x1C, 0x05, 1, 0, 0, 0x20};
  // A target of 0 is no address, yet the rest of the message is still learnt: counter 05 and the
  // first bytes 02 and 1C.
  EXPECT_FALSE(ctlHook(ctlView(0xC20, 0x0110, 0, other)));
  in = menu();
  EXPECT_EQ(in.counters, (std::vector<int>{0x06, 0x07})) << "the controller's counter goes on";
  EXPECT_EQ(in.target, 0x2044) << "target 0 keeps the address";
  EXPECT_EQ(in.b0, 0x02);
  EXPECT_EQ(in.b1, 0x1C);
  EXPECT_FALSE(ctlHook(ctlView(0xC06, 0x0110, 0x2099, {1, 2, 3})));
  EXPECT_EQ(menu().target, 0x2044) << "after a 0xC20 only 0xC20 teaches";
  resetState();
}

// 0 accepts the command line and 2 refuses it. The numbers sit on the limits of their fields:
// ffffffff is the largest tag and 100000000 is one too many, eight filter blocks fit and nine do
// not. Signs are refused, since a C conversion to unsigned would turn -1 into the largest value.
TEST(KnobOptions, ExitStatusesOfTheCommandLine) {
  struct Case {
    std::vector<const char*> args;
    int rc;
  } cases[] = {
      {{}, 0},
      {{"--seconds", "5", "--fifo", "/fs/ram3/x.fifo"}, 0},
      {{"--probe", "--bogus"}, 0},
      {{"--seconds"}, 2},
      {{"--bogus"}, 2},
      {{"--seconds", "-1"}, 2},
      {{"--seconds", "x"}, 2},
      {{"--fifo", "/tmp/x"}, 2},
      {{"--fifo", "/fs/ram3/../etc/x"}, 2},
      {{"--trace", "--filter", "e5,15,20"}, 0},
      {{"--trace", "--filter", "1,2,3,4,5,6,7,8"}, 0},
      {{"--trace", "--filter", "1,2,3,4,5,6,7,8,9"}, 2},
      {{"--send", "2021,e5,1,c20,c,0,1,0,ffff,011d00010000"}, 0},
      {{"--send", "2021,e5,1,c20,c,0,1,0"}, 2},
      {{"--send", "2021,e5,1,c20,c,0,1,0,ffff,011"}, 2},
      {{"--send", "2021,e5,1,c20,c,0,1,0,ffff,0g"}, 2},
      {{"--send", "0x2021,0xe5,1,0xc20,c,0,1,0,0xffff"}, 0},
      {{"--send", "2021,e5,1,c20,c,0,1,0,ffffffff"}, 0},
      {{"--send", "2021,e5,1,c20,c,0,1,0,100000000"}, 2},
      {{"--send", "2021,e5,1,c20,c,0,1,0,-1"}, 2},  // not 0xFFFFFFFF
      {{"--send", "2021,e5,1,c20,c,0,1,+0,ffff"}, 2},
      {{"--send", "12021,e5,1,c20,c,0,1,0,ffff"}, 2},
      {{"--send", "2021,e5,1,c20,10,0,1,0,ffff"}, 2},
      {{"--send", "2021,e5,,c20,c,0,1,0,ffff"}, 2},
      {{"--trace", "--filter", "0xE5,0x15"}, 0},
      {{"--trace", "--filter", "100"}, 2},
      {{"--trace", "--filter", "e5,-1"}, 2},
      {{"--trace", "--filter", "e5, 15"}, 0},
      {{"--trace", "--filter", "e5, -1"}, 2},
      {{"--seconds", "5x"}, 2},
      {{"--seconds", "99999999999999999999"}, 2},
      {{"--seconds", "0"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("vyn_knob")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    // Fresh for each case, so sends or filters from an earlier command line cannot affect the
    // result.
    Options o;
    // Captured only to keep the messages for refused command lines out of the test output; the
    // text is not checked.
    testing::internal::CaptureStderr();
    int rc = parseOptions(static_cast<int>(argv.size()), argv.data(), &o);
    testing::internal::GetCapturedStderr();
    std::string joined;
    for (const char* a : c.args) joined += std::string(a) + " ";
    EXPECT_EQ(rc, c.rc) << joined;
  }
  Options o;
  const char* args[] = {"vyn_knob", "--send", "2021,e5,1,c20,c,0,1,0,ffff,011d00"};
  ASSERT_EQ(parseOptions(3, const_cast<char**>(args), &o), 0);
  ASSERT_EQ(o.sends.size(), 1u);
  EXPECT_EQ(o.sends[0].target, 0x2021);
  EXPECT_EQ(o.sends[0].fkt, 0xC20);
  EXPECT_EQ(o.sends[0].tag, 0xFFFFu);
  // Two hex digits make one byte, so 011d00 gives three; this is why an odd number of digits is
  // refused in the table above.
  EXPECT_EQ(o.sends[0].payload, (std::vector<uint8_t>{0x01, 0x1D, 0x00}));
  resetState();
}

// The decoder's settings from the environment: instances in hexadecimal with or without "0x",
// key codes in any base, and what a bad value leaves.
TEST(KnobSettings, TarnConfigFromTheEnvironment) {
  const char* const vars[] = {"VYN_KNOB_INST", "VYN_KNOB_TARN_INST", "VYN_KEY_MENU",
                              "VYN_KEY_BACK",  "VYN_KEY_OPTIONS",    "VYN_KEY_COM",
                              "VYN_KEY_MEDIA", "VYN_KEY_NAV",        "VYN_KEY_MAP"};
  struct Case {
    const char* var;  // null: nothing set
    const char* value;
    int inst, tarnInst;
    // The base follows the C prefixes: "82" and "0x52" are both 82, while "010" is octal and gives
    // 8. 4294967296 is 2^32, one more than 32 bits hold, so it leaves the key unmapped.
    uint32_t menu;
    const char* said;  // a line it must print, or null for none
  } cases[] = {
      {nullptr, nullptr, 3, 1, 0, nullptr},
      {"VYN_KNOB_INST", "5", 5, 1, 0, nullptr},
      {"VYN_KNOB_INST", "0x1A", 0x1A, 1, 0, nullptr},
      {"VYN_KNOB_INST", "ff", 0xFF, 1, 0, nullptr},
      {"VYN_KNOB_INST", "", 3, 1, 0, nullptr},
      {"VYN_KNOB_INST", "100", 3, 1, 0, "[Knob] VYN_KNOB_INST=100 is not an instance 00..FF"},
      {"VYN_KNOB_INST", "-1", 3, 1, 0, "[Knob] VYN_KNOB_INST=-1 is not an instance"},
      {"VYN_KNOB_INST", "3z", 3, 1, 0, "[Knob] VYN_KNOB_INST=3z is not an instance"},
      {"VYN_KNOB_TARN_INST", "0X02", 3, 2, 0, nullptr},
      {"VYN_KNOB_TARN_INST", "g", 3, 1, 0, "[Knob] VYN_KNOB_TARN_INST=g is not an instance"},
      {"VYN_KEY_MENU", "82", 3, 1, 82, nullptr},
      {"VYN_KEY_MENU", "0x52", 3, 1, 82, nullptr},
      {"VYN_KEY_MENU", "010", 3, 1, 8, nullptr},
      {"VYN_KEY_MENU", "-1", 3, 1, 0, "[Knob] VYN_KEY_MENU=-1 is not a key code: unmapped"},
      {"VYN_KEY_MENU", "12abc", 3, 1, 0, "[Knob] VYN_KEY_MENU=12abc is not a key code"},
      {"VYN_KEY_MENU", "4294967296", 3, 1, 0, "[Knob] VYN_KEY_MENU=4294967296 is not a key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.var ? c.var : "(nothing)") << "=" << (c.value ? c.value : ""));
    // Clears every variable, not just the last case's, so that settings inherited from the calling
    // shell cannot change the defaults either.
    for (const char* v : vars) unsetenv(v);
    if (c.var) setenv(c.var, c.value, 1);
    testing::internal::CaptureStdout();
    const vyn::car::TarnConfig cfg = tarnConfig();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cfg.inst, c.inst);
    EXPECT_EQ(cfg.tarnInst, c.tarnInst);
    // The slot counts as present even when its code is 0; has and code together tell an unmapped
    // key from a missing one.
    EXPECT_TRUE(cfg.has[0]);
    EXPECT_EQ(cfg.code[0], c.menu) << "MENU";
    EXPECT_TRUE(cfg.has[1]);
    EXPECT_EQ(cfg.code[1], 4u) << "BACK's default";
    for (int i = 2; i < vyn::car::kSlots; ++i) EXPECT_EQ(cfg.code[i], 0u) << i;
    if (c.said) {
      EXPECT_NE(out.find(c.said), std::string::npos) << out;
    } else {
      // Good values and empty ones must print nothing, so any stray line fails the case.
      EXPECT_EQ(out, "");
    }
  }
  // The environment belongs to the whole process, so the last case's value would otherwise reach
  // later tests.
  for (const char* v : vars) unsetenv(v);
}
