// The controller decoder fed bus messages as views with set receive times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn_input.h"

using vyn::car::TarnConfig;
using vyn::car::TarnEvent;
using vyn::car::TarnInput;
using vyn::most::View;

namespace {

// Copy of a TarnEvent that owns its name, so names compare by text and not by pointer.
struct Ev {
  int kind;
  uint32_t code;
  int down;
  int delta;
  std::string name;
  int linkLost;
  bool operator==(const Ev& o) const {
    return kind == o.kind && code == o.code && down == o.down && delta == o.delta &&
           name == o.name && linkLost == o.linkLost;
  }
};
// Lets the test framework print the fields of an event when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.kind << "," << e.code << "," << e.down << "," << e.delta << "," << e.name
            << "," << e.linkLost << "}";
}

// Builds the expected key event: kind 1 with no delta. Set lost to 1 for releases caused by a link
// loss.
Ev key(uint32_t code, int down, const char* name, int lost = 0) {
  return {1, code, down, 0, name, lost};
}
// The delta is the one the callback should see, after any inversion.
Ev rot(int delta) { return {2, 0x10000, 0, delta, "ROTARY", 0}; }

// Drives a TarnInput without a bus client by calling configure instead of attach. Its own address
// is the callback's user pointer, so a Rig must not be copied or moved once built.
struct Rig {
  explicit Rig(TarnConfig cfg = TarnConfig()) { in.configure(cfg, &Rig::onEvent, this); }
  static void onEvent(const TarnEvent& e, void* user) {
    static_cast<Rig*>(user)->got.push_back(
        {e.kind, e.code, e.down, e.delta, e.name, e.linkLost});
  }
  // Delivers one message and returns just the events it caused, because got is emptied first. The
  // bytes are taken by value and stay alive for the whole call, which the view needs as it only
  // points at them.
  std::vector<Ev> feed(uint16_t fkt, uint8_t inst, std::vector<uint8_t> data, uint8_t op = 0xC,
                       uint32_t rxMs = 0) {
    got.clear();
    View v;
    v.fblock = 0xE5;
    v.inst = inst;
    v.fkt = fkt;
    v.op = op;
    v.source = 0x0110;
    v.target = 0x2021;
    v.data = data.data();
    v.len = static_cast<uint32_t>(data.size());
    v.rxMs = rxMs;
    // The handlers are called directly, so the route filters given in attach play no part here.
    if (fkt == 0x512) {
      v.fblock = 0x15;
      in.onPtt(v);
    } else {
      in.onController(v);
    }
    return got;
  }
  std::vector<Ev> link(vyn::most::LinkState s) {
    got.clear();
    in.onLink(s);
    return got;
  }
  TarnInput in;
  std::vector<Ev> got;
};

// The counter goes in high byte first: 0x1234 becomes 0x12, 0x34 in bytes 1 and 2. The tilt is a
// clock position, not a key code.
std::vector<uint8_t> c46(uint16_t cnt, uint8_t push = 0, uint8_t tilt = 0) {
  return {0, static_cast<uint8_t>(cnt >> 8), static_cast<uint8_t>(cnt), push, tilt};
}
// Older rotation at instance 1 (L = 7): byte 5 0x1E, byte 6 the "not yet" flag.
std::vector<uint8_t> c10(uint16_t cnt, uint8_t flag = 0, uint8_t b2 = 0, uint8_t marker = 0x1E) {
  return {0x01, 0x1D, b2, static_cast<uint8_t>(cnt >> 8), static_cast<uint8_t>(cnt), marker, flag};
}
// sel is byte 5, which chooses between push (0x1E), tilt (0x1D) and key (0x00); b4 carries the
// tilt direction and b6 the push selector or the slot bit. Byte 2 is fixed at 0x10 because 0xFF
// there would make the message invalid.
std::vector<uint8_t> c20(uint8_t state, uint8_t b4, uint8_t sel, uint8_t b6) {
  return {0x01, 0x1D, 0x10, state, b4, sel, b6};
}

}  // namespace

// Crosses the 16-bit wrap in both directions, with and without inversion, and checks that an
// unchanged count gives no event.
TEST(TarnRotary, NewerCounterWrapsAndInvertSwapsTheSign) {
  struct Case {
    bool invert;
    uint16_t from, to;
    int delta;
  } cases[] = {
      {false, 0xFFFF, 0x0002, 3}, {false, 0x0002, 0xFFFF, -3},
      {true, 0xFFFF, 0x0002, -3}, {true, 0x0002, 0xFFFF, 3},
      {false, 0x1234, 0x1234, 0},
  };
  for (const Case& c : cases) {
    TarnConfig cfg;
    cfg.invert = c.invert;
    // A new Rig for each case starts with no stored count, so the first message cannot produce a
    // step.
    Rig r(cfg);
    EXPECT_TRUE(r.feed(0xC46, 3, c46(c.from)).empty()) << "first message only stores";
    std::vector<Ev> want;
    if (c.delta) want.push_back(rot(c.delta));
    EXPECT_EQ(r.feed(0xC46, 3, c46(c.to)), want) << c.from << "->" << c.to << " inv " << c.invert;
  }
}

TEST(TarnRotary, FirstAfterLinkLossOnlyStoresAndOtherInstancesAndOpsAreIgnored) {
  Rig r;
  r.feed(0xC46, 3, c46(10));
  EXPECT_EQ(r.feed(0xC46, 3, c46(11)), std::vector<Ev>{rot(1)});
  r.link(vyn::most::kCommNotOk);
  EXPECT_TRUE(r.feed(0xC46, 3, c46(20)).empty());
  // 22 - 20 = 2. Had the count 11 from before the loss survived, the message before this one would
  // have reported 9.
  EXPECT_EQ(r.feed(0xC46, 3, c46(22)), std::vector<Ev>{rot(2)});
  EXPECT_TRUE(r.feed(0xC46, 2, c46(30)).empty()) << "wrong instance";
  EXPECT_TRUE(r.feed(0xC46, 3, c46(30), 0x2).empty()) << "not a status";
  EXPECT_TRUE(r.feed(0xC46, 3, {0, 0, 30, 0}).empty()) << "short";
  // The last count accepted was 22, so 23 gives 1. If one of the ignored messages had stored its
  // 30, this would be -7.
  EXPECT_EQ(r.feed(0xC46, 3, c46(23)), std::vector<Ev>{rot(1)}) << "ignored ones kept nothing";
}

// Follows one stored count through a chain of messages, so each expectation depends on the lines
// before it.
TEST(TarnRotary, OlderCounterFlagStoresAndInvalidResets) {
  Rig r;
  EXPECT_TRUE(r.feed(0xC10, 1, c10(100)).empty()) << "unset counter: store";
  EXPECT_TRUE(r.feed(0xC10, 1, c10(105, 1)).empty()) << "byte L-1 set: store only";
  // 103 - 105 = -2 shows that the flagged message stored its 105 although it reported nothing;
  // measured from 100 the step would be 3.
  EXPECT_EQ(r.feed(0xC10, 1, c10(103)), std::vector<Ev>{rot(-2)});
  EXPECT_TRUE(r.feed(0xC10, 1, c10(110, 0, 0xFF)).empty()) << "byte 2 0xFF resets";
  EXPECT_TRUE(r.feed(0xC10, 1, c10(111)).empty()) << "after the reset only stores";
  // Measured from 111, the count stored after the reset.
  EXPECT_EQ(r.feed(0xC10, 1, c10(0)), std::vector<Ev>{rot(-111)});
  EXPECT_TRUE(r.feed(0xC10, 1, c10(5, 0, 0, 0x1F)).empty()) << "no 0x1E marker resets";
  EXPECT_TRUE(r.feed(0xC10, 1, c10(6)).empty());
  EXPECT_TRUE(r.feed(0xC10, 1, {1, 0x1D, 0, 0, 7, 0x1E}).empty()) << "shorter than 7";
  // The short message with count 7 left the stored 6 alone: 0xFFFF - 6 is 0xFFF9 in 16 bits, which
  // is -7.
  EXPECT_EQ(r.feed(0xC10, 1, c10(0xFFFF)), std::vector<Ev>{rot(-7)});
  EXPECT_EQ(r.feed(0xC10, 1, c10(1)), std::vector<Ev>{rot(2)}) << "wraps";
}

// Any instance other than 1 uses the longer layout, with the counter still in bytes 3 and 4.
TEST(TarnRotary, OlderAtAnotherInstanceUsesEightBytes) {
  TarnConfig cfg;
  cfg.tarnInst = 2;
  Rig r(cfg);
  // L = 8: marker at byte 6, flag at byte 7.
  EXPECT_TRUE(r.feed(0xC10, 2, {1, 0x1D, 0, 0, 1, 0, 0x1E, 0}).empty());
  EXPECT_EQ(r.feed(0xC10, 2, {1, 0x1D, 0, 0, 4, 0, 0x1E, 0}), std::vector<Ev>{rot(3)});
  // c10 builds the instance 1 form, which the length check refuses at instance 2.
  EXPECT_TRUE(r.feed(0xC10, 2, c10(9)).empty()) << "7 bytes are too short here";
}

// The steps run in order on one Rig, and each relies on what the earlier ones left held, so
// inserting or moving a step changes the expectations after it. They cover a change of direction,
// clock positions that share a direction, a position outside the clock, a key pressed by 0xC47 and
// released by 0xC4F, and older messages with an unknown state, two slot bits or a foreign
// instance.
TEST(TarnKeys, TiltPushAndKeysOfBothGenerations) {
  struct Step {
    uint16_t fkt;
    uint8_t inst;
    std::vector<uint8_t> data;
    std::vector<Ev> want;
  } steps[] = {
      {0xC46, 3, c46(1, 0, 12), {key(19, 1, "TILT_UP")}},
      {0xC46, 3, c46(1, 0, 3), {key(19, 0, "TILT_UP"), key(22, 1, "TILT_RIGHT")}},
      {0xC46, 3, c46(1, 0, 4), {}},
      {0xC46, 3, c46(1, 1, 0), {key(22, 0, "TILT_RIGHT"), key(23, 1, "PUSH")}},
      {0xC46, 3, c46(1, 0, 13), {key(23, 0, "PUSH")}},
      {0xC47, 3, {0, 1, 0, 0, 0, 1, 0}, {key(4, 1, "BACK"), key(0x10002, 1, "NAV")}},
      {0xC4F, 3, {0, 0, 0, 0, 0, 1, 0}, {key(4, 0, "BACK")}},
      {0xC47, 3, {0, 0, 0, 0, 0, 0, 0}, {key(0x10002, 0, "NAV")}},
      // Older generation.
      {0xC20, 1, c20(1, 1, 0x1D, 0), {key(19, 1, "TILT_UP")}},
      {0xC20, 1, c20(1, 2, 0x1D, 0), {key(19, 0, "TILT_UP"), key(22, 1, "TILT_RIGHT")}},
      {0xC20, 1, c20(1, 3, 0x1D, 0), {key(22, 0, "TILT_RIGHT")}},
      {0xC20, 1, c20(1, 8, 0x1D, 0), {key(21, 1, "TILT_LEFT")}},
      {0xC20, 1, c20(0, 8, 0x1D, 0), {key(21, 0, "TILT_LEFT")}},
      {0xC20, 1, c20(2, 0, 0x1E, 1), {key(23, 1, "PUSH")}},
      {0xC20, 1, c20(0, 0, 0x1E, 2), {}},
      {0xC20, 1, c20(0, 0, 0x1E, 1), {key(23, 0, "PUSH")}},
      {0xC20, 1, c20(1, 0, 0x00, 0x03), {}},
      {0xC20, 1, c20(1, 0, 0x00, 0x01), {key(3, 1, "MENU")}},
      {0xC20, 1, c20(3, 0, 0x00, 0x01), {}},
      {0xC20, 1, {0x01, 0x1D, 0xFF, 0, 0, 0, 0x01}, {}},
      {0xC20, 1, c20(0, 0, 0x00, 0x01), {key(3, 0, "MENU")}},
      {0xC20, 1, c20(1, 0, 0x00, 0x04), {key(0, 1, "OPTIONS")}},
      {0xC20, 3, c20(1, 0, 0x00, 0x02), {}},
  };
  Rig r;
  int i = 0;
  // The printed index counts from 0 in the table above.
  for (const Step& s : steps) EXPECT_EQ(r.feed(s.fkt, s.inst, s.data), s.want) << "step " << i++;
}

// The has flag decides, not the value: slot 1 takes the configured 0, slot 5 takes 7, and slot 0
// keeps its default 3.
TEST(TarnKeys, ConfiguredCodesReplaceDefaultsOnlyInSetSlots) {
  TarnConfig cfg;
  cfg.has[1] = true;
  cfg.code[1] = 0;  // BACK unmapped
  cfg.has[5] = true;
  cfg.code[5] = 7;
  Rig r(cfg);
  EXPECT_EQ(r.feed(0xC47, 3, {1, 1, 0, 0, 0, 1, 0}),
            (std::vector<Ev>{key(3, 1, "MENU"), key(0, 1, "BACK"), key(7, 1, "NAV")}));
}

// A status message whose data is shorter or longer than its layout is refused whole with a line:
// nothing is pressed or let go, and what was held stays held.
TEST(TarnKeys, MessagesNotAsLongAsTheirLayoutAreRefused) {
  // Carries a push and a tilt in the bytes a decoder would read first, so taking only the start of
  // the message would show up as events.
  std::vector<uint8_t> huge46(4000, 0);
  huge46[3] = 1;  // push
  huge46[4] = 3;  // tilt right
  struct Case {
    uint16_t fkt;
    uint8_t inst;
    std::vector<uint8_t> data;
    const char* line;
  } cases[] = {
      {0xC47, 3, {1}, "[Knob] E5/03 fkt=C47 len=1 refused: this message has 7 data bytes\n"},
      {0xC47, 3, std::vector<uint8_t>(4000, 1), "fkt=C47 len=4000 refused"},
      {0xC4F, 3, {1, 0, 0, 0, 0, 0, 0, 0}, "fkt=C4F len=8 refused"},
      {0xC46, 3, huge46, "fkt=C46 len=4000 refused: this message has 5 to 7 data bytes"},
      {0xC46, 3, {0, 0, 9, 1}, "fkt=C46 len=4 refused"},
      {0xC20, 1, {0x01, 0x1D, 0x10, 1, 0, 0x00, 0x01, 0}, "fkt=C20 len=8 refused"},
      {0xC10, 1, {1, 0x1D, 0, 0, 9, 0x1E, 0, 0}, "E5/01 fkt=C10 len=8 refused: this message has 7"},
      {0xC10, 2, {1, 0x1D, 0, 0, 9, 0x1E, 0}, "E5/02 fkt=C10 len=7 refused: this message has 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TarnConfig cfg;
    // Older cases listen on the instance they are sent from; otherwise the message would be
    // dropped as foreign before its length is looked at.
    cfg.tarnInst = c.fkt == 0xC10 || c.fkt == 0xC20 ? c.inst : 1;
    Rig r(cfg);
    // Held before: BACK (newer), the older MENU, and the newer counter at 1.
    ASSERT_EQ(r.feed(0xC47, 3, {0, 1, 0, 0, 0, 0, 0}), std::vector<Ev>{key(4, 1, "BACK")});
    // The key message is 7 bytes long at every instance, so this setup also works for the case at
    // instance 2.
    ASSERT_EQ(r.feed(0xC20, cfg.tarnInst, c20(1, 0, 0x00, 0x01)),
              std::vector<Ev>{key(3, 1, "MENU")});
    ASSERT_TRUE(r.feed(0xC46, 3, c46(1)).empty());
    testing::internal::CaptureStdout();
    std::vector<Ev> got = r.feed(c.fkt, c.inst, c.data);
    // Pushes buffered printf output out before the captured text is read.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(got.empty()) << got.size() << " events, first " << (got.empty() ? Ev{} : got[0]);
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // The first and the last match being at the same place means the refusal was printed no more
    // than once.
    EXPECT_EQ(out.find(" refused: "), out.rfind(" refused: ")) << "one line: " << out;
    // Nothing changed: the next whole messages let go of exactly what was held before.
    EXPECT_EQ(r.feed(0xC47, 3, {0, 0, 0, 0, 0, 0, 0}), std::vector<Ev>{key(4, 0, "BACK")});
    EXPECT_EQ(r.feed(0xC20, cfg.tarnInst, c20(0, 0, 0x00, 0x01)),
              std::vector<Ev>{key(3, 0, "MENU")});
    // 2 - 1 = 1 holds only if the refused rotation stored nothing: the 4-byte case carries count
    // 9, which would give -7 here.
    EXPECT_EQ(r.feed(0xC46, 3, c46(2)), std::vector<Ev>{rot(1)});
  }
  // The long form of the newer rotation is taken.
  Rig r;
  // Seven bytes is the upper end of the accepted range. The first message stores 5 and the second
  // gives 7 - 5 = 2 plus the push.
  ASSERT_TRUE(r.feed(0xC46, 3, {0, 0, 5, 0, 0, 0, 0}).empty());
  EXPECT_EQ(r.feed(0xC46, 3, {0, 0, 7, 1, 0, 0, 0}), (std::vector<Ev>{rot(2), key(23, 1, "PUSH")}));
}

TEST(TarnKeys, AtMostSixteenEventsPerMessage) {
  // No single message of either generation can give more than 16 events, so the cap is checked on
  // the event table itself.
  TarnEvent ev[vyn::car::kMaxEvents];
  int n = 0;
  // The first 16 additions get codes 0 to 15 and the last four are dropped, so n stops at 16 and
  // the final entry has code 15.
  for (int i = 0; i < 20; ++i)
    vyn::car::TarnDecoder::add(ev, vyn::car::kMaxEvents, n, 1, static_cast<uint32_t>(i), 1, 0, "K");
  EXPECT_EQ(n, 16);
  EXPECT_EQ(ev[15].code, 15u);
}

// Only the set receive times matter, so the limit can be tested to the millisecond without
// waiting: 749 is short and 750 is long.
TEST(TarnVoice, ShortAndLongByReceiveTime) {
  struct Case {
    bool assistant;
    uint32_t heldMs;
    std::vector<Ev> want;
  } cases[] = {
      {true, 749, {}},
      {true, 750, {key(84, 1, "PTT"), key(84, 0, "PTT")}},
      {false, 750, {}},
      {true, 5000, {key(84, 1, "PTT"), key(84, 0, "PTT")}},
  };
  for (const Case& c : cases) {
    TarnConfig cfg;
    cfg.pttAssistant = c.assistant;
    Rig r(cfg);
    EXPECT_TRUE(r.feed(0x512, 1, {1}, 0xC, 1000).empty());
    EXPECT_EQ(r.feed(0x512, 1, {0}, 0xC, 1000 + c.heldMs), c.want)
        << c.heldMs << " assistant " << c.assistant;
  }
  Rig r([] {
    TarnConfig cfg;
    cfg.pttAssistant = true;
    return cfg;
  }());
  // The hold time counts only after a press was seen, however late the release arrives.
  EXPECT_TRUE(r.feed(0x512, 1, {0}, 0xC, 9000).empty()) << "release without a press";
  // A press at time 0 is still a press, as a separate flag remembers it. The release at 2000 would
  // be a long press if the cancel had not cleared that flag.
  r.feed(0x512, 1, {1}, 0xC, 0);
  r.feed(0x512, 1, {3}, 0xC, 10);
  EXPECT_TRUE(r.feed(0x512, 1, {0}, 0xC, 2000).empty()) << "cancelled";
  r.feed(0x512, 1, {1}, 0xC, 0);
  r.link(vyn::most::kCommNotOk);
  EXPECT_TRUE(r.feed(0x512, 1, {0}, 0xC, 2000).empty()) << "forgotten on a link loss";
}

TEST(TarnLink, LossReleasesWhatIsHeldOnceAndOnlyMappedReachTheCallback) {
  Rig r;
  // Clock position 6 is tilt down, code 20.
  r.feed(0xC46, 3, c46(1, 1, 6));                 // push and tilt down held (newer)
  r.feed(0xC47, 3, {0, 1, 1, 0, 0, 1, 0});        // BACK, OPTIONS (code 0), NAV
  r.feed(0xC20, 1, c20(1, 0, 0x00, 0x02));        // BACK (older)
  EXPECT_TRUE(r.link(vyn::most::kUp).empty()) << "up changes nothing";
  // The expected order is the newer tilt and push, then slot by slot with the newer generation
  // first. BACK appears twice because both generations held it, and OPTIONS is absent because its
  // code is 0.
  std::vector<Ev> want = {key(20, 0, "TILT_DOWN", 1), key(23, 0, "PUSH", 1),
                          key(4, 0, "BACK", 1),       key(4, 0, "BACK", 1),
                          key(0x10002, 0, "NAV", 1)};
  EXPECT_EQ(r.link(vyn::most::kCommNotOk), want);
  EXPECT_TRUE(r.link(vyn::most::kDetached).empty()) << "nothing held any more";
  // The loss already cleared the held keys, so a message showing them up is no change.
  EXPECT_TRUE(r.feed(0xC47, 3, {0, 0, 0, 0, 0, 0, 0}).empty()) << "a late release finds nothing";
}

// Slot 5 is unmapped by configuration here, so just the push release reaches the callback.
TEST(TarnLink, UnmappedNavReleaseIsLoggedButNotPassed) {
  TarnConfig cfg;
  cfg.has[5] = true;
  cfg.code[5] = 0;
  Rig r(cfg);
  r.feed(0xC46, 3, c46(1, 1, 0));
  r.feed(0xC47, 3, {0, 0, 0, 0, 0, 1, 0});
  EXPECT_EQ(r.link(vyn::most::kCommNotOk), std::vector<Ev>{key(23, 0, "PUSH", 1)});
}

namespace {
bool swallowAll(const View&) { return true; }
}  // namespace

TEST(TarnHook, SwallowedMessagesAreNotDecoded) {
  Rig r;
  r.feed(0xC46, 3, c46(1));
  // The hook is global, so it is put back to null below; left in place, it would swallow the
  // messages of later tests too.
  vyn::car::g_tarnRawHook = swallowAll;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(r.feed(0xC46, 3, c46(5)).empty());
  std::string out = testing::internal::GetCapturedStdout();
  vyn::car::g_tarnRawHook = nullptr;
  // This would be the second newer message and so still within the first three that are logged
  // raw; empty output shows that the hook comes before the log.
  EXPECT_EQ(out, "");
  // 2 - 1 = 1, measured from the message before the hook was set. A stored 5 would give -3.
  EXPECT_EQ(r.feed(0xC46, 3, c46(2)), std::vector<Ev>{rot(1)});
}
