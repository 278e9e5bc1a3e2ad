#include "stream_rate.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vyn::PtsRateMeter;
using vyn::StreamRate;

// Feeds frames of `bytes` every `periodUs` from `startUs`; returns the frame (1-based) that first
// gave a non-zero rate, and that rate.
std::pair<int, uint32_t> measure(PtsRateMeter& m, uint64_t startUs, uint64_t periodUs,
                                 uint32_t bytes, uint32_t channels, int frames) {
  for (int i = 0; i < frames; ++i) {
    uint32_t r = m.add(startUs + i * periodUs, bytes, channels);
    if (r != 0) return {i + 1, r};
  }
  return {0, 0};
}

TEST(PtsRateMeter, EleventhFrameDecidesSixteenKilohertz) {
  PtsRateMeter m;
  EXPECT_EQ(measure(m, 5000000, 20000, 640, 1, 30), std::make_pair(11, 16000u));
  EXPECT_TRUE(m.done());
  // Done: the stored rate whatever comes next.
  EXPECT_EQ(m.add(1, 64000, 1), 16000u);
  m.reset();
  EXPECT_FALSE(m.done());
  EXPECT_EQ(m.add(100, 640, 1), 0u);
}

TEST(PtsRateMeter, StereoCountsFramesOfTwoSamples) {
  PtsRateMeter m;
  // 10 ms of 48 kHz stereo per message.
  EXPECT_EQ(measure(m, 1000, 10000, 1920, 2, 40), std::make_pair(21, 48000u));
  // Channels 0 count as one: 96000 Hz, far from every table rate, so no rate (for good).
  PtsRateMeter zero;
  EXPECT_EQ(measure(zero, 1000, 10000, 1920, 0, 40), std::make_pair(0, 0u));
  EXPECT_TRUE(zero.done());
}

TEST(PtsRateMeter, TimestampGoingBackRestartsTheMeasurement) {
  PtsRateMeter m;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(m.add(1000000 + i * 20000, 640, 1), 0u);
  // Back in time: the measurement starts again from this frame.
  EXPECT_EQ(measure(m, 500000, 20000, 640, 1, 30), std::make_pair(11, 16000u));
  PtsRateMeter same;
  EXPECT_EQ(same.add(700, 640, 1), 0u);
  EXPECT_EQ(same.add(700, 640, 1), 0u);  // not later than the first: restart
  EXPECT_EQ(measure(same, 700, 20000, 640, 1, 30), std::make_pair(11, 16000u));
}

TEST(PtsRateMeter, SecondFrameNeverDecidesEvenWhenLate) {
  PtsRateMeter m;
  EXPECT_EQ(m.add(1000, 640, 1), 0u);
  EXPECT_EQ(m.add(900000, 640, 1), 0u);  // only the first seen so far: counted, no decision
  // 1280 bytes = 640 samples over 1.0 s -> 640 Hz: nothing near enough.
  EXPECT_EQ(m.add(1001000, 640, 1), 0u);
  EXPECT_TRUE(m.done());
}

struct SnapCase {
  uint32_t measured;
  std::vector<uint32_t> candidates;  // empty: the standard table within 8 %
  uint32_t want;
};

TEST(PtsRateMeter, SnapToCandidatesOrTheTable) {
  const SnapCase cases[] = {
      {17500, {}, 0},          // 1500 from 16000, more than 8 %
      {17500, {16000}, 16000},  // within 25 %
      {20001, {16000}, 0},      // 4001 from 16000, more than 25 %
      {20000, {16000}, 16000},  // exactly 25 %
      {17280, {}, 16000},       // exactly 8 %
      {46100, {}, 48000},       // nearer 48000 than 44100
      {46050, {}, 44100},       // a tie goes to the first entry
      {8001, {}, 8000},
      {0, {}, 0},
      {47000, {48000, 16000}, 48000},
      {15000, {48000, 16000}, 16000},
  };
  for (const SnapCase& c : cases) {
    PtsRateMeter m;
    if (!c.candidates.empty())
      m.setCandidates(c.candidates.data(), static_cast<uint32_t>(c.candidates.size()));
    // measured Hz of mono: 11 frames of measured/50 samples each 20 ms apart.
    uint32_t bytes = c.measured / 50 * 2;
    uint32_t rate = 0;
    for (int i = 0; i < 11; ++i) rate = m.add(100000 + i * 20000, bytes, 1);
    uint32_t direct = c.candidates.empty()
                          ? PtsRateMeter::snap(c.measured)
                          : PtsRateMeter::snapTo(c.measured, c.candidates.data(),
                                                 static_cast<uint32_t>(c.candidates.size()), 25);
    EXPECT_EQ(direct, c.want) << c.measured;
    if (c.measured % 50 == 0) {
      EXPECT_EQ(rate, c.want) << c.measured;
    }
  }
  EXPECT_EQ(PtsRateMeter::snapTo(16000, nullptr, 0, 25), 0u);
}

TEST(PtsRateMeter, ResetKeepsTheCandidates) {
  PtsRateMeter m;
  const uint32_t c[] = {16000};
  m.setCandidates(c, 1);
  m.reset();
  EXPECT_EQ(measure(m, 1000, 20000, 700, 1, 30).second, 16000u);  // 17500 Hz
}

TEST(StreamRate, UnannouncedStreamTakesTheMeasuredRateOnce) {
  StreamRate s;
  const uint32_t candidates[] = {48000, 16000};
  s.configure(48000, candidates, 2, 1);
  s.start(0);
  EXPECT_EQ(s.rate(), 48000u);
  uint32_t mismatch = 99;
  int changes = 0;
  for (int i = 0; i < 40; ++i) {
    bool changed = s.frame(1000 + i * 20000ull, 640, &mismatch);
    EXPECT_EQ(mismatch, 0u);
    if (changed) {
      ++changes;
      EXPECT_EQ(i, 10);
    }
  }
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(s.rate(), 16000u);
  // A new start without an announcement keeps the measured rate; reset goes back to nominal.
  s.start(0);
  EXPECT_EQ(s.rate(), 16000u);
  s.reset();
  EXPECT_EQ(s.rate(), 48000u);
}

TEST(StreamRate, AnnouncedRateContradictedIsReportedOnceAndKept) {
  StreamRate s;
  s.configure(48000, nullptr, 0, 1);
  s.start(48000);
  EXPECT_TRUE(s.announced());
  std::vector<uint32_t> reports;
  for (int i = 0; i < 40; ++i) {
    uint32_t mismatch = 7;
    EXPECT_FALSE(s.frame(1000 + i * 20000ull, 640, &mismatch));
    if (mismatch != 0) reports.push_back(mismatch);
  }
  EXPECT_EQ(reports, std::vector<uint32_t>{16000});
  EXPECT_EQ(s.rate(), 48000u);
  // Each start reports again; an announced rate that the timestamps confirm reports nothing.
  s.start(48000);
  uint32_t seen = 0;
  for (int i = 0; i < 40; ++i) {
    uint32_t mismatch = 0;
    s.frame(1000 + i * 20000ull, 640, &mismatch);
    seen += mismatch != 0;
  }
  EXPECT_EQ(seen, 1u);
  s.start(16000);
  EXPECT_EQ(s.rate(), 16000u);
  for (int i = 0; i < 40; ++i) {
    uint32_t mismatch = 0;
    EXPECT_FALSE(s.frame(1000 + i * 20000ull, 640, &mismatch));
    EXPECT_EQ(mismatch, 0u);
  }
}

TEST(StreamRate, TimestampZeroIsNeverCounted) {
  StreamRate s;
  s.configure(16000, nullptr, 0, 0);
  EXPECT_EQ(s.channels(), 1u);
  s.start(0);
  // Zero timestamps in between change nothing: still the eleventh real frame decides.
  int decidedAt = -1;
  int real = 0;
  for (int i = 0; i < 60 && decidedAt < 0; ++i) {
    if (i % 3 == 1) {
      EXPECT_FALSE(s.frame(0, 64000, nullptr));
      continue;
    }
    ++real;
    if (s.frame(2000000 + real * 20000ull, 1280, nullptr)) decidedAt = real;  // 32000 Hz
  }
  EXPECT_EQ(decidedAt, 11);
  EXPECT_EQ(s.rate(), 32000u);
}

}  // namespace
