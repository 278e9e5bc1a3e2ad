// The command line's limits and the follow loop's decisions on an injected clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hwvideo.h"

using namespace vyn::hwvideo;

namespace {

// The argv pointers borrow the bytes of `args`, a by-value copy that lives until parseArgs
// returns. The null entry closes argv as it would be for main and is not counted in argc.
int parse(std::vector<std::string> args, Settings* s, bool* usage) {
  args.insert(args.begin(), "vyn_hwvideo");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return parseArgs(static_cast<int>(args.size()), argv.data(), s, usage);
}

}  // namespace

// Status 2 covers two kinds of refusal. A well-formed number outside the limits leaves `usage`
// false; a missing value, a wrong field count, a sign, trailing characters or an unknown option
// sets it. The viewport rows test the far edges rather than the sizes alone: 240 + 800 = 1040
// fits, 600 + 800 = 1400 does not, and 1 + 480 = 481 is one row too many.
TEST(HwvideoArgs, LimitsAndUsage) {
  struct Row {
    std::vector<std::string> args;
    int status;
    bool usage;
  } rows[] = {
      {{}, 0, false},
      {{"--rows", "480"}, 0, false},
      {{"--rows", "120"}, 0, false},
      {{"--rows", "100"}, 2, false},
      {{"--rows", "481"}, 2, false},
      {{"--viewport", "240,0,800,480"}, 0, false},
      {{"--viewport", "600,0,800,480"}, 2, false},
      {{"--viewport", "0,0,1280,480"}, 0, false},
      {{"--viewport", "0,1,1280,480"}, 2, false},
      {{"--viewport", "0,0,159,480"}, 2, false},
      {{"--src", "0,0,1920,1080"}, 0, false},
      {{"--src", "0,0,1921,480"}, 2, false},
      {{"--src", "0,0,800,119"}, 2, false},
      {{"--window", "1280,480"}, 0, false},
      {{"--window", "1280,2161"}, 2, false},
      {{"--window", "159,480"}, 2, false},
      {{"--keep-hmi", "--registry"}, 0, false},
      {{"--rows"}, 2, true},
      {{"--viewport", "1,2,3"}, 2, true},
      {{"--viewport", "-1,0,800,480"}, 2, true},
      {{"--rows", "3x"}, 2, true},
      {{"--bogus"}, 2, true},
  };
  for (const Row& r : rows) {
    std::string name;
    for (auto& a : r.args) name += a + " ";
    Settings s;
    bool usage = false;
    EXPECT_EQ(parse(r.args, &s, &usage), r.status) << name;
    EXPECT_EQ(usage, r.usage) << name;
  }
}

// --rows sets the task height and --window the width. A viewport changes neither, but it turns on
// blanking unless --keep-hmi is given too.
TEST(HwvideoArgs, DerivedSizesAndBlankHmi) {
  struct Row {
    std::vector<std::string> args;
    int w, h;
    bool blank;
  } rows[] = {
      {{}, 800, 768, false},
      {{"--rows", "480"}, 800, 480, false},
      {{"--rows", "480", "--window", "1280,480"}, 1280, 480, false},
      {{"--viewport", "240,0,800,480"}, 800, 768, true},
      {{"--viewport", "0,0,800,480", "--keep-hmi"}, 800, 768, false},
  };
  for (const Row& r : rows) {
    Settings s;
    bool usage;
    ASSERT_EQ(parse(r.args, &s, &usage), 0);
    EXPECT_EQ(s.winW, r.w);
    EXPECT_EQ(s.taskHeight(), r.h);
    EXPECT_EQ(s.blankHmi(), r.blank);
  }
  EXPECT_EQ(baseHandle(0), 257);
  // 0x41 gives the handle of 1 (1 * 8 + 257 = 265), not 65 * 8 + 257 = 777, while 0x3F still
  // counts in full.
  EXPECT_EQ(baseHandle(0x41), 265);
  EXPECT_EQ(baseHandle(0x3F), 0x3F * 8 + 257);
}

// Turns every 100 ms from t = 0: what each turn applied.
TEST(HwvideoFollow, ShowsAtOnceThenReappliesEveryTwoSecondsForTwelveSeconds) {
  Follow f;
  f.begin(0);
  std::vector<int64_t> applies;
  for (int64_t t = 0; t <= 20000; t += 100) {
    Follow::Turn turn = f.step(t, false, 0x16);
    if (turn.apply >= 0) {
      EXPECT_EQ(turn.apply, Follow::kShown) << t;
      // Only the first showing is logged; the repeats are silent.
      EXPECT_EQ(turn.logApply, t == 0) << t;
      applies.push_back(t);
    }
    EXPECT_FALSE(turn.rebuild) << t;
    // The source is first queried at 8000 ms and then every 5000 ms, also after the reapplying has
    // ended.
    EXPECT_EQ(turn.query, t == 8000 || t == 13000 || t == 18000) << t;
  }
  // The turn at 12000 is already outside the reapply window, so 10000 is the last one.
  EXPECT_EQ(applies, (std::vector<int64_t>{0, 2000, 4000, 6000, 8000, 10000}));
}

TEST(HwvideoFollow, AMarkerUnder400MsHidesNothing) {
  Follow f;
  f.begin(0);
  EXPECT_EQ(f.step(0, false, -1).apply, Follow::kShown);
  // Present for 300 ms, then gone: never hidden.
  for (int64_t t = 100; t <= 300; t += 100) EXPECT_NE(f.step(t, true, -1).apply, Follow::kHidden);
  // This one turn without the marker must restart the count. If it did not, the marker first seen
  // at 100 would hide the picture at 500.
  EXPECT_NE(f.step(400, false, -1).apply, Follow::kHidden);
  // Present again: hidden once it has been there 400 ms.
  int64_t hiddenAt = -1;
  for (int64_t t = 500; t <= 1500 && hiddenAt < 0; t += 100) {
    Follow::Turn turn = f.step(t, true, -1);
    if (turn.apply == Follow::kHidden) {
      EXPECT_TRUE(turn.logApply);
      hiddenAt = t;
    }
  }
  // First seen again at 500, plus 400 ms of presence.
  EXPECT_EQ(hiddenAt, 900);
  // Gone: shown again at once.
  Follow::Turn back = f.step(1000, false, -1);
  EXPECT_EQ(back.apply, Follow::kShown);
  EXPECT_TRUE(back.logApply);
}

TEST(HwvideoFollow, AMarkerAtTheStartHidesAtOnce) {
  Follow f;
  // The clock starts at 5000 to show that "at the start" is measured from begin, not from zero.
  f.begin(5000);
  Follow::Turn t = f.step(5000, true, -1);
  EXPECT_EQ(t.apply, Follow::kHidden);
  EXPECT_TRUE(t.logApply);
}

TEST(HwvideoFollow, AnotherSourceAtACheckRebuildsOnceAndShowsAfresh) {
  Follow f;
  f.begin(0);
  f.step(0, false, -1);
  int rebuilds = 0;
  int source = 0x05;
  // The differing source is reported from 100 ms on, yet it may act only at the 8000 ms check.
  for (int64_t t = 100; t <= 14000; t += 100) {
    Follow::Turn turn = f.step(t, false, source);
    if (turn.rebuild) {
      ++rebuilds;
      EXPECT_EQ(t, 8000);
      EXPECT_TRUE(turn.query);
      EXPECT_EQ(turn.apply, Follow::kShown);
      EXPECT_TRUE(turn.logApply);
      source = -1;  // the caller forgets the reported source
    }
  }
  EXPECT_EQ(rebuilds, 1);
  // No check while the picture is hidden.
  Follow h;
  h.begin(0);
  // The marker is there from the first turn, so the picture is hidden throughout, and the loop
  // runs past 8000, where a shown picture would be queried.
  for (int64_t t = 0; t <= 9000; t += 100) EXPECT_FALSE(h.step(t, true, 0x05).query) << t;
}

TEST(HwvideoDisplayManager, CommandText) {
  EXPECT_EQ(dmCommand("s,800,768"), "CinemoVideo1_TaskA,s,800,768;");
  // The prefix and 100 characters would be longer than this, so the size shows that the command is
  // cut at 79.
  EXPECT_EQ(dmCommand(std::string(100, 'x').c_str()).size(), 79u);
}
