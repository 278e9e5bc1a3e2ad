// The microphone conversion: frame counts, the channel average, gain and saturation, and the
// interpolation across buffer boundaries.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <vector>

#include "mic_convert.h"

namespace {

using aa_audio::MicConverter;

// Passed to convert() as a plain function plus an untyped argument, since sink is static and
// reaches its object through arg. A failed ASSERT here leaves sink, not the calling test.
struct Collected {
  std::vector<int16_t> samples;
  static void sink(const uint8_t* chunk, uint32_t bytes, void* arg) {
    ASSERT_EQ(bytes, 512u);
    auto* c = static_cast<Collected*>(arg);
    // Joins two bytes, low byte first, so the result doesn't depend on the host's byte order.
    for (uint32_t i = 0; i < bytes; i += 2)
      c->samples.push_back(int16_t(uint16_t(chunk[i] | chunk[i + 1] << 8)));
  }
};

// Frames of four channels: channel 0 and 1 as given per frame, 2 and 3 loud (never used).
std::vector<uint8_t> frames(const std::vector<std::pair<int16_t, int16_t>>& v) {
  std::vector<uint8_t> out(v.size() * 8);
  for (size_t i = 0; i < v.size(); ++i) {
    // If the loud channels were averaged in, a frame of 100, 100 would give (100 + 100 - 1) / 4 =
    // 49 instead of 100.
    int16_t f[4] = {v[i].first, v[i].second, 32767, -32768};
    memcpy(&out[i * 8], f, 8);
  }
  return out;
}

std::vector<uint8_t> constant(size_t n, int16_t c0, int16_t c1) {
  return frames(std::vector<std::pair<int16_t, int16_t>>(n, {c0, c1}));
}

TEST(MicConvert, FourHundredFortyOneFramesGiveThreeHundredTwentySamples) {
  MicConverter m;
  m.reset();
  Collected c;
  std::vector<uint8_t> buf = constant(441, 100, 100);
  // The step is 441/320 = 1.378125 frames per sample, so 441 frames end exactly on sample 320: one
  // chunk of 256 and 64 left pending.
  m.convert(buf.data(), uint32_t(buf.size()), 1, &Collected::sink, &c);
  EXPECT_EQ(m.framesIn(), 441u);
  EXPECT_EQ(m.chunksOut(), 1u) << "the 256th sample makes the first chunk";
  EXPECT_EQ(m.pending(), 320u - 256u);
  EXPECT_EQ(c.samples.size(), 256u);
  // A trailing partial frame is not a frame.
  MicConverter p;
  p.reset();
  p.convert(buf.data(), 8 * 10 + 7, 1, nullptr, nullptr);
  EXPECT_EQ(p.framesIn(), 10u);
}

// The average is cut toward zero before the gain: -5 and -6 give -11 / 2 = -5, then -20, where
// scaling first would give -22. Saturation comes last: -2049 * 16 = -32784 becomes -32768.
TEST(MicConvert, AverageGainAndSaturation) {
  struct Case {
    int16_t c0, c1;
    int32_t gain;
    int16_t out;
  } cases[] = {
      {1000, 3000, 1, 2000},     {-3, 0, 1, -1},           {3, 0, 1, 1},
      {-5, -6, 4, -20},          {1000, 1000, 4, 4000},    {8000, 8000, 4, 32000},
      {20000, 20000, 2, 32767},  {-20000, -20000, 2, -32768}, {30000, 32767, 16, 32767},
      {-32768, -32768, 16, -32768}, {2047, 2048, 16, 32752}, {-2049, -2049, 16, -32768},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.c0 << "," << k.c1 << " x" << k.gain);
    MicConverter m;
    m.reset();
    Collected c;
    // 400 frames make about 290 samples, enough for one chunk but not two. Constant input keeps
    // interpolation out of the expected value.
    std::vector<uint8_t> buf = constant(400, k.c0, k.c1);
    m.convert(buf.data(), uint32_t(buf.size()), k.gain, &Collected::sink, &c);
    ASSERT_EQ(c.samples.size(), 256u);
    for (int16_t s : c.samples) ASSERT_EQ(s, k.out);
  }
}

// A ramp split into buffers of any size gives the samples of the ramp at every 1.378125 frames:
// the step between buffers uses the last frame of the previous one.
TEST(MicConvert, InterpolationCarriesAcrossBuffers) {
  const size_t kFrames = 4410;
  std::vector<std::pair<int16_t, int16_t>> ramp;
  for (size_t i = 0; i < kFrames; ++i) ramp.push_back({int16_t(4 * i % 30000), int16_t(4 * i % 30000)});
  std::vector<uint8_t> all = frames(ramp);
  // Size 1 makes each step between frames cross a buffer edge. At 441 the edges fall on whole
  // multiples of the step, at 7 and 256 mostly between samples, and kFrames is the undivided case.
  for (size_t split : {size_t(1), size_t(7), size_t(256), size_t(441), kFrames}) {
    SCOPED_TRACE(split);
    MicConverter m;
    m.reset();
    Collected c;
    for (size_t at = 0; at < kFrames; at += split) {
      size_t n = std::min(split, kFrames - at);
      m.convert(all.data() + at * 8, uint32_t(n * 8), 1, &Collected::sink, &c);
    }
    EXPECT_EQ(m.framesIn(), kFrames);
    // 4410 frames make 3200 samples, which is twelve full chunks (3072) with 128 still pending.
    ASSERT_EQ(c.samples.size(), 3u * 1024u);
    for (size_t k = 0; k < c.samples.size(); ++k) {
      double pos = double(k) * 22050.0 / 16000.0;
      size_t i = size_t(pos);
      if ((4 * (i + 1)) % 30000 < 4 * i % 30000) continue;  // the ramp wraps here
      double want = 4.0 * pos;
      // Samples are whole numbers: sample 1 lies at 1.378125, where the ramp is 5.5125. The
      // tolerance covers the lost fraction.
      ASSERT_NEAR(c.samples[k], want, 1.01) << "sample " << k;
    }
  }
}

TEST(MicConvert, ResetStartsAFreshCapture) {
  MicConverter m;
  m.reset();
  // 300 frames make about 218 samples, too few for a chunk, so samples of 5000 are waiting when
  // reset() is called. Left in place, they would lead the next chunk.
  std::vector<uint8_t> buf = constant(300, 5000, 5000);
  m.convert(buf.data(), uint32_t(buf.size()), 1, nullptr, nullptr);
  EXPECT_EQ(m.chunksOut(), 0u);
  EXPECT_GT(m.pending(), 0u);
  m.reset();
  EXPECT_EQ(m.pending(), 0u);
  EXPECT_EQ(m.framesIn(), 0u);
  Collected c;
  std::vector<uint8_t> z = constant(441, 0, 0);
  m.convert(z.data(), uint32_t(z.size()), 1, &Collected::sink, &c);
  ASSERT_EQ(c.samples.size(), 256u);
  EXPECT_EQ(c.samples[0], 0) << "no carry from the capture before";
}

}  // namespace
