#include "playout_gates.h"

#include <gtest/gtest.h>

namespace {

using vyn::PrerollGate;
using vyn::StreamWatch;
using vyn::UnderrunGuard;

TEST(StreamWatch, CountsShortAndEmptyPullsOfActiveStreams) {
  StreamWatch w;
  w.onPull(false, 0, 0, 960);  // not active: nothing
  EXPECT_EQ(w.pulls, 0u);
  w.onPull(true, 5000, 960, 960);
  w.onPull(true, 800, 400, 960);
  w.onPull(true, 0, 0, 960);
  w.onPull(true, 3000, 960, 960);
  EXPECT_EQ(w.pulls, 4u);
  EXPECT_EQ(w.shortPulls, 1u);
  EXPECT_EQ(w.emptyPulls, 1u);
  EXPECT_EQ(w.lowestFill, 0u);
  EXPECT_EQ(w.gapsInSession, 2u);
  w.resetInterval();
  w.onPull(true, 7000, 960, 960);  // the interval's first pull sets the lowest fill
  EXPECT_EQ(w.lowestFill, 7000u);
  EXPECT_EQ(w.gapsInSession, 2u);
  w.resetAll();
  EXPECT_EQ(w.gapsInSession, 0u);
  EXPECT_EQ(w.pulls, 0u);
}

TEST(UnderrunGuard, WaitsUpToTheMaximumOncePerShortfall) {
  UnderrunGuard g(30);
  for (uint32_t waited = 0; waited < 30; waited += 2)
    EXPECT_TRUE(g.shouldWait(true, 100, 480, waited, true)) << waited;
  EXPECT_FALSE(g.shouldWait(true, 100, 480, 30, true));
  EXPECT_EQ(g.timeouts(), 1u);
  EXPECT_TRUE(g.timedOut());
  // Given up for this shortfall: no more waits, however short, until a pull is complete.
  EXPECT_FALSE(g.shouldWait(true, 100, 480, 0, true));
  EXPECT_FALSE(g.shouldWait(true, 200, 480, 2, true));
  EXPECT_EQ(g.timeouts(), 1u);
  g.onPulled(true, 300, 480);
  EXPECT_FALSE(g.shouldWait(true, 100, 480, 0, true));
  g.onPulled(false, 480, 480);  // an inactive pull does not end it
  EXPECT_FALSE(g.shouldWait(true, 100, 480, 0, true));
  g.onPulled(true, 480, 480);
  EXPECT_TRUE(g.shouldWait(true, 100, 480, 0, true));
  // Enough queued also ends a time-out.
  EXPECT_FALSE(g.shouldWait(true, 100, 480, 31, true));
  EXPECT_FALSE(g.shouldWait(true, 480, 480, 0, true));
  EXPECT_TRUE(g.shouldWait(true, 100, 480, 0, true));
  EXPECT_EQ(g.timeouts(), 2u);
  g.reset();
  EXPECT_EQ(g.timeouts(), 0u);
  EXPECT_FALSE(g.timedOut());
}

TEST(UnderrunGuard, NeverWaitsWhenOffInactiveOrUnsafe) {
  UnderrunGuard off(0);
  EXPECT_FALSE(off.shouldWait(true, 0, 480, 0, true));
  UnderrunGuard g(30);
  EXPECT_FALSE(g.shouldWait(false, 0, 480, 0, true));
  EXPECT_FALSE(g.shouldWait(true, 0, 480, 0, false));
  EXPECT_FALSE(g.shouldWait(true, 0, 480, 40, false));  // unsafe: no time-out counted either
  EXPECT_EQ(g.timeouts(), 0u);
}

TEST(PrerollGate, OpensAtTheThresholdOrAfterTheMaximumHold) {
  PrerollGate g;
  g.configure(2880, 60);
  EXPECT_FALSE(g.open());
  // Enough queued: opens at once.
  EXPECT_TRUE(g.ready(true, 2880, 1000));
  EXPECT_EQ(g.holds(), 1u);
  EXPECT_TRUE(g.ready(true, 0, 1001));  // open stays open
  // Re-armed by a dry pull, then held up to 60 ms with too little queued.
  g.onPulled(true, 0);
  EXPECT_FALSE(g.open());
  EXPECT_FALSE(g.ready(true, 100, 2000));
  EXPECT_FALSE(g.ready(true, 2879, 2059));
  EXPECT_TRUE(g.ready(true, 100, 2060));
  EXPECT_EQ(g.holds(), 2u);
  EXPECT_EQ(g.holdsInSession(), 2u);
  g.resetIntervalHolds();
  EXPECT_EQ(g.holds(), 0u);
  EXPECT_EQ(g.holdsInSession(), 2u);
}

TEST(PrerollGate, NothingQueuedNeverOpensAndRestartsTheHold) {
  PrerollGate g;
  g.configure(2880, 60);
  for (uint64_t t = 0; t < 1000; t += 10) EXPECT_FALSE(g.ready(true, 0, t));
  EXPECT_FALSE(g.ready(true, 10, 1000));  // the hold starts here, not at the first call
  EXPECT_FALSE(g.ready(true, 0, 1050));
  EXPECT_FALSE(g.ready(true, 10, 1070));  // and restarts after an empty check
  EXPECT_TRUE(g.ready(true, 10, 1130));
  // A hold that starts at time 0 is told apart from no hold.
  g.restart();
  EXPECT_FALSE(g.ready(true, 10, 0));
  EXPECT_FALSE(g.ready(true, 10, 59));
  EXPECT_TRUE(g.ready(true, 10, 61));
}

TEST(PrerollGate, InactiveStreamsAndNoThreshold) {
  PrerollGate g;
  g.configure(2880, 60);
  EXPECT_TRUE(g.ready(false, 0, 5));  // an inactive stream is always ready
  EXPECT_FALSE(g.open());             // and re-armed for its start
  g.onPulled(false, 0);
  PrerollGate none;
  none.configure(0, 60);
  EXPECT_TRUE(none.open());
  none.onPulled(true, 0);  // no threshold: never re-armed
  EXPECT_TRUE(none.ready(true, 0, 5));
  g.ready(true, 3000, 10);
  g.reset();
  EXPECT_FALSE(g.open());
  EXPECT_EQ(g.holds(), 0u);
  EXPECT_EQ(g.holdsInSession(), 0u);
}

TEST(PlayoutHelpers, WaitIsSafe) {
  EXPECT_FALSE(vyn::waitIsSafe(false, 59, 30, 10));
  EXPECT_TRUE(vyn::waitIsSafe(false, 60, 30, 10));
  EXPECT_TRUE(vyn::waitIsSafe(true, -500, 30, 10));
  EXPECT_FALSE(vyn::waitIsSafe(false, -1, 0, 0));
  EXPECT_TRUE(vyn::waitIsSafe(false, 8589934612ll, 4294967295u, 0));
}

TEST(PlayoutHelpers, EstimateOutFrames) {
  // 3200 bytes of 16 kHz mono = 1600 frames = 4800 at 48 kHz, plus 960 stereo samples.
  EXPECT_EQ(vyn::estimateOutFrames(3200, 960, 16000, 1, 48000, 2), 4800u + 480u);
  EXPECT_EQ(vyn::estimateOutFrames(3203, 0, 44100, 2, 48000, 2), 870u);  // 800 x 48000 / 44100
  EXPECT_EQ(vyn::estimateOutFrames(3200, 960, 0, 1, 48000, 2), 480u);
  EXPECT_EQ(vyn::estimateOutFrames(3200, 960, 16000, 0, 48000, 2), 480u);
  EXPECT_EQ(vyn::estimateOutFrames(3200, 960, 16000, 1, 48000, 0), 4800u);
  EXPECT_EQ(vyn::estimateOutFrames(4000000000u, 0, 8000, 1, 4000000000u, 2), UINT32_MAX);
}

TEST(PlayoutHelpers, PcmChunkBytes) {
  struct Case {
    uint32_t rate, channels, ms, maxBytes, want;
  };
  const Case cases[] = {
      {48000, 2, 10, 1920, 1920}, {16000, 1, 10, 1920, 320}, {48000, 2, 10, 3, 0},
      {44100, 2, 10, 1920, 1764}, {48000, 2, 20, 1920, 1920}, {48000, 2, 10, 1923, 1920},
      {100, 1, 1, 1920, 2},       {16000, 0, 10, 1920, 320},  {48000, 8, 10, 1920, 1920},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vyn::pcmChunkBytes(c.rate, c.channels, c.ms, c.maxBytes), c.want)
        << c.rate << "/" << c.channels << "/" << c.maxBytes;
}

}  // namespace
