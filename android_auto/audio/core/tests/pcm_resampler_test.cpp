/*
 * Checks the resampler's linear and speexdsp engines by exact samples, frame counts, the
 * fixed-point step and the ratio speexdsp reports. A test picks the engine, configures rates and
 * channels, may set a trim, and then processes input. The speexdsp state appears only when a block
 * that needs conversion is processed, so tests that look at it or at its ratio run input first.
 * Expected samples are either written out or taken from a second resampler with the same settings.
 */
#include "pcm_resampler.h"

#include <gtest/gtest.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using vyn::PcmResampler;

// Call it after configure(), because the frame count comes from the configured input channels. It
// converts the whole input in one call, and the resampler keeps its position for the next.
std::vector<int16_t> run(PcmResampler& r, const std::vector<int16_t>& in) {
  std::vector<int16_t> out;
  r.process(in.data(), static_cast<uint32_t>(in.size() / r.inChannels()), out);
  return out;
}

// Each channel is shifted by one radian from the one before, so mixed-up channels change the
// samples. The amplitude must stay within 32767 to fit the cast.
std::vector<int16_t> tone(uint32_t frames, uint32_t channels, double hz, uint32_t rate,
                          double amplitude) {
  std::vector<int16_t> v(static_cast<size_t>(frames) * channels);
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < channels; ++c)
      v[f * channels + c] =
          static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * f / rate + c)));
  return v;
}

// Gives input over output in the form speexdsp holds it, such as 147 / 160 for 44100 to 48000. It
// needs an existing speexdsp state.
std::pair<uint32_t, uint32_t> ratio(const PcmResampler& r) {
  spx_uint32_t num = 0, den = 0;
  speex_resampler_get_ratio(r.speexState(), &num, &den);
  return {num, den};
}

TEST(PcmResampler, LinearMono16kToStereo48k) {
  PcmResampler r;
  r.configure(16000, 1, 48000, 2);
  EXPECT_FALSE(r.passthrough());
  // The step is the input advance per output frame with 32 fraction bits, here a third of a frame
  // rounded down.
  EXPECT_EQ(r.step(), ((uint64_t(1) << 32) / 3));
  // One input frame per call: the first yields four output frames, every later one three.
  const int16_t in[] = {0, 300, 600, -300, 32767, -32768};
  std::vector<int16_t> out;
  std::vector<size_t> counts;
  for (int16_t s : in) {
    size_t before = out.size();
    r.process(&s, 1, out);
    counts.push_back((out.size() - before) / 2);
  }
  EXPECT_EQ(counts, (std::vector<size_t>{4, 3, 3, 3, 3, 3}));
  for (size_t i = 0; i < out.size(); i += 2) EXPECT_EQ(out[i], out[i + 1]) << "frame " << i / 2;
  // The first frame repeated, then thirds between neighbours; the shift rounds toward -inf.
  std::vector<int16_t> left;
  for (size_t i = 0; i < out.size(); i += 2) left.push_back(out[i]);
  // Because the step is just under a third, 300 x fraction falls just short of 100 and becomes 99,
  // while -900 x fraction lies just above -300 and is shifted down to it, giving 600 - 300 = 300.
  EXPECT_EQ(left, (std::vector<int16_t>{0, 0, 0, 0, 99, 199, 299, 399, 499, 599, 300, 0, -300,
                                        10722, 21744, 32766, 10922, -10923, -32768}));
  EXPECT_EQ(r.inputFrames(), 6u);
  EXPECT_EQ(r.outputFrames(), 19u);
}

struct MappingCase {
  const char* name;
  uint32_t inChannels, outChannels;
  std::vector<int16_t> in;   // one frame
  std::vector<int16_t> out;  // its output frame
};

class ChannelMapping : public ::testing::TestWithParam<MappingCase> {};

// At equal rates the first output frame is the first input frame, so only the channel mapping
// shows. Downmixing to mono averages and cuts toward zero, -3 / 2 = -1; otherwise surplus channels
// are dropped and missing ones are filled with 0.
TEST_P(ChannelMapping, FirstFrameMapsAsTheTableSays) {
  const MappingCase& c = GetParam();
  PcmResampler r;
  r.configure(48000, c.inChannels, 48000, c.outChannels);
  EXPECT_EQ(run(r, c.in), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChannelMapping,
    ::testing::Values(MappingCase{"monoToStereo", 1, 2, {7}, {7, 7}},
                      MappingCase{"stereoToMono", 2, 1, {-3, 0}, {-1}},
                      MappingCase{"stereoToMonoFullScale", 2, 1, {-32768, -32767}, {-32767}},
                      MappingCase{"threeToMonoTruncates", 3, 1, {1, 1, -5}, {-1}},
                      MappingCase{"stereoToFour", 2, 4, {1, 2}, {1, 2, 0, 0}},
                      MappingCase{"fourToStereo", 4, 2, {1, 2, 3, 4}, {1, 2}},
                      MappingCase{"eightToSix", 8, 6, {1, 2, 3, 4, 5, 6, 7, 8},
                                  {1, 2, 3, 4, 5, 6}}),
    [](const ::testing::TestParamInfo<MappingCase>& i) { return std::string(i.param.name); });

TEST(PcmResampler, ConfigureClampsRatesAndChannels) {
  PcmResampler r;
  // A rate of 0 becomes 48000, and channel counts are limited to 1 to 8.
  r.configure(0, 0, 0, 9);
  EXPECT_EQ(r.inRate(), 48000u);
  EXPECT_EQ(r.outRate(), 48000u);
  EXPECT_EQ(r.inChannels(), 1u);
  EXPECT_EQ(r.outChannels(), 8u);
  EXPECT_EQ(r.step(), uint64_t(1) << 32);
}

TEST(PcmResampler, PassthroughIsIdenticalForBothEngines) {
  const std::vector<int16_t> in = tone(5000, 2, 997, 48000, 30000);
  for (PcmResampler::Engine engine : {PcmResampler::kLinear, PcmResampler::kSpeex}) {
    PcmResampler r;
    r.setEngine(engine, 5);
    r.configure(48000, 2, 48000, 2);
    EXPECT_TRUE(r.passthrough());
    EXPECT_EQ(run(r, in), in);
    // With equal rates, equal channels and no trim, the input is passed on unfiltered, so the
    // speexdsp engine creates no state.
    EXPECT_EQ(r.speexState(), nullptr);
    EXPECT_EQ(r.outputFrames(), 5000u);
  }
}

TEST(PcmResampler, TrimEndsPassthroughAndConsumesFaster) {
  const std::vector<int16_t> in = tone(1000000, 1, 440, 48000, 20000);
  for (PcmResampler::Engine engine : {PcmResampler::kLinear, PcmResampler::kSpeex}) {
    PcmResampler r;
    r.setEngine(engine, 5);
    r.configure(48000, 1, 48000, 1);
    r.setTrimPpm(100);
    EXPECT_FALSE(r.passthrough());
    EXPECT_EQ(r.step(), 4295396792ull);  // floor(2^32 x 1.0001)
    std::vector<int16_t> out;
    // Blocks of 500 frames make the position carry over many calls; an error at each block edge
    // would add up and break the bounds below.
    for (size_t at = 0; at < in.size(); at += 500) r.process(&in[at], 500, out);
    // 1000000 / 1.0001 = 999900.01; speexdsp holds back up to its latency.
    int latency = r.speexState() ? speex_resampler_get_output_latency(r.speexState()) : 1;
    EXPECT_LE(out.size(), 999901u) << engine;
    EXPECT_GE(out.size(), 999900u - latency - 1) << engine;
    r.setTrimPpm(0);
    EXPECT_EQ(r.passthrough(), engine == PcmResampler::kLinear);  // speexdsp state keeps it off
  }
}

TEST(PcmResampler, TrimIsClamped) {
  PcmResampler r;
  // The limit of 20000 ppm is 2 percent either way, and it applies even before configure().
  r.setTrimPpm(50000);
  EXPECT_EQ(r.trimPpm(), 20000);
  r.setTrimPpm(-50000);
  EXPECT_EQ(r.trimPpm(), -20000);
  r.setTrimPpm(-19999);
  EXPECT_EQ(r.trimPpm(), -19999);
}

TEST(PcmResampler, StepOfExtremeRatesIsExactOrSaturates) {
  PcmResampler r;
  r.configure(4000000000u, 1, 48000, 1);
  EXPECT_EQ(r.step(), 357913941333333ull);
  // base x 1020000 does not fit in 64 bits; a wrapped product would give 14584082759518.
  r.setTrimPpm(20000);
  // The trim applies to the base step that was already rounded down: 357913941333333 x 1.02,
  // rounded down again.
  EXPECT_EQ(r.step(), 365072220159999ull);
  // The trim of 20000 survives configure(). The untrimmed step, 4294967295 x 2^32, would still fit
  // in 64 bits; the extra 2 percent pushes it past the end, so it saturates.
  r.configure(4294967295u, 1, 1, 1);
  EXPECT_EQ(r.step(), UINT64_MAX);
  const std::vector<int16_t> in(10, 5);
  // The first output frame comes from the first input frame, and the huge step then skips the
  // other nine.
  EXPECT_EQ(run(r, in).size(), 1u);
}

struct RatioCase {
  uint32_t inRate, outRate;
  int trim;
  uint32_t num, den;
};

class SpeexRatio : public ::testing::TestWithParam<RatioCase> {};

// The trim multiplies the rate ratio: 16000 / 48000 x 1.00025 = 4001 / 12000, which is exact. For
// -123 ppm the exact 999877 / 1000000 has too large a denominator, so the close 8129 / 8130 is
// used.
TEST_P(SpeexRatio, ReducedOrApproximatedFraction) {
  const RatioCase& c = GetParam();
  PcmResampler r;
  r.setEngine(PcmResampler::kSpeex, 5);
  r.configure(c.inRate, 1, c.outRate, 1);
  r.setTrimPpm(c.trim);
  const std::vector<int16_t> in(480, 1000);
  // The state and its ratio exist only once a block has been processed.
  run(r, in);
  ASSERT_NE(r.speexState(), nullptr);
  EXPECT_EQ(r.engine(), PcmResampler::kSpeex);
  EXPECT_EQ(ratio(r), std::make_pair(c.num, c.den));
}

INSTANTIATE_TEST_SUITE_P(Table, SpeexRatio,
                         ::testing::Values(RatioCase{48000, 48000, 100, 10001, 10000},
                                           RatioCase{48000, 48000, -123, 8129, 8130},
                                           RatioCase{44100, 48000, 0, 147, 160},
                                           RatioCase{16000, 48000, 0, 1, 3},
                                           RatioCase{16000, 48000, 250, 4001, 12000},
                                           RatioCase{44100, 48000, 37, 12331, 13421},
                                           RatioCase{44100, 48000, -20000, 7203, 8000}));

struct ApproxCase {
  uint64_t num, den, wantNum, wantDen;
};

TEST(PcmResampler, ContinuedFractionApproximation) {
  // Convergents and semiconvergents (pi's 102928/32763 is a semiconvergent below 103993/33102).
  const ApproxCase cases[] = {
      {3141592653589ull, 1000000000000ull, 102928, 32763},
      {999877, 1000000, 8129, 8130},
      {147005439, 160000000, 12331, 13421},
      {1, 1000000, 0, 1},
      {7, 3, 7, 3},
      {5000000000ull, 1, 5000000000ull, 1},
  };
  for (const ApproxCase& c : cases) {
    uint64_t n = 0, d = 0;
    vyn::approximateRatio(c.num, c.den, 32767, &n, &d);
    EXPECT_EQ(n, c.wantNum) << c.num << "/" << c.den;
    EXPECT_EQ(d, c.wantDen) << c.num << "/" << c.den;
  }
}

TEST(PcmResampler, SpeexTakesATrimChangeOncePerSecondOfOutput) {
  PcmResampler r;
  r.setEngine(PcmResampler::kSpeex, 3);
  r.configure(48000, 1, 48000, 1);
  r.setTrimPpm(100);
  const std::vector<int16_t> in(4800, 100);
  std::vector<int16_t> out;
  r.process(in.data(), 4800, out);
  ASSERT_EQ(ratio(r), std::make_pair(10001u, 10000u));
  // The first block set the ratio, so its output already counts toward the second that must pass
  // before the next change.
  uint64_t sinceRatio = r.outputFrames();
  r.setTrimPpm(-123);
  int changes = 0;
  for (int block = 0; block < 40; ++block) {
    // Taken before process(), since a change depends on the output produced up to this block.
    bool due = sinceRatio >= 48000;
    // Every block changes the trim back and forth: still at most one new ratio per second.
    if (block > 12) r.setTrimPpm(block % 2 ? 100 : -123);
    auto before = ratio(r);
    uint64_t outBefore = r.outputFrames();
    r.process(in.data(), 4800, out);
    bool changed = ratio(r) != before;
    // A numerator of 10001 means the 100 ppm ratio is in use. When a change is due but the block's
    // trim equals the one in use, nothing changes and it stays due for the next block.
    EXPECT_EQ(changed, due && r.trimPpm() != (before.first == 10001u ? 100 : -123))
        << "block " << block;
    if (changed) {
      ++changes;
      // The block that brings the new ratio counts toward the next second, so its output is added
      // just below.
      sinceRatio = 0;
    }
    sinceRatio += r.outputFrames() - outBefore;
  }
  // 41 blocks of 4800 frames are about 4.1 seconds of output, which leaves room for three or four
  // changes.
  EXPECT_GE(changes, 3);
  EXPECT_LE(changes, 4);
}

// Has the signature of speexdsp's init function and reports failure both ways, by the error code
// and by a null state.
SpeexResamplerState_* failingInit(uint32_t, uint32_t, uint32_t, int, int* error) {
  *error = RESAMPLER_ERR_ALLOC_FAILED;
  return nullptr;
}

TEST(PcmResampler, FailedSpeexInitConvertsLinearlyAndStaysLinear) {
  const std::vector<int16_t> in = tone(1600, 1, 1000, 16000, 16000);
  PcmResampler linear;
  linear.configure(16000, 1, 48000, 2);
  const std::vector<int16_t> want = run(linear, in);

  PcmResampler r;
  r.setSpeexInit(failingInit);
  r.setEngine(PcmResampler::kSpeex, 5);
  r.configure(16000, 1, 48000, 2);
  // configure() does not try the init yet, so the engine still reads as speexdsp; the fallback
  // happens in the first process(), which must lose no input.
  EXPECT_EQ(r.engine(), PcmResampler::kSpeex);
  EXPECT_EQ(run(r, in), want);
  EXPECT_EQ(r.engine(), PcmResampler::kLinear);
  EXPECT_EQ(r.speexState(), nullptr);
  EXPECT_EQ(r.outputFrames(), want.size() / 2);

  // Until the next setEngine: then speexdsp is tried again.
  r.setSpeexInit(nullptr);
  run(r, in);
  EXPECT_EQ(r.speexState(), nullptr);
  r.setEngine(PcmResampler::kSpeex, 5);
  run(r, in);
  EXPECT_NE(r.speexState(), nullptr);
  EXPECT_EQ(r.engine(), PcmResampler::kSpeex);
}

TEST(PcmResampler, SetEngineWithTheSameValuesKeepsTheState) {
  PcmResampler r;
  // Quality is limited to 10, so the later call with 10 asks for the same setting and must keep
  // the same state.
  r.setEngine(PcmResampler::kSpeex, 12);
  EXPECT_EQ(r.quality(), 10);
  r.configure(16000, 1, 48000, 2);
  run(r, std::vector<int16_t>(320, 5));
  SpeexResamplerState_* st = r.speexState();
  ASSERT_NE(st, nullptr);
  r.setEngine(PcmResampler::kSpeex, 10);
  EXPECT_EQ(r.speexState(), st);
  r.setEngine(PcmResampler::kSpeex, 4);
  EXPECT_EQ(r.speexState(), nullptr);
  // configure() alone does not recreate the dropped state.
  r.configure(16000, 1, 48000, 2);
  EXPECT_EQ(r.speexState(), nullptr);
}

// After loud input on both channels a reset must leave no history in any channel.
TEST(PcmResampler, ResetLeavesNoHistoryOnAnyChannel) {
  struct Case {
    PcmResampler::Engine engine;
    uint32_t inRate, outRate;
    int trim;
  };
  const Case cases[] = {{PcmResampler::kSpeex, 44100, 48000, 0},
                        {PcmResampler::kSpeex, 48000, 48000, 100},
                        {PcmResampler::kSpeex, 16000, 48000, 0},
                        {PcmResampler::kLinear, 44100, 48000, 0}};
  // The fixed seed gives the same noise on every run.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> loud(-32768, 32767);
  for (const Case& c : cases) {
    PcmResampler r;
    r.setEngine(c.engine, 5);
    r.configure(c.inRate, 2, c.outRate, 2);
    r.setTrimPpm(c.trim);
    std::vector<int16_t> noise(2 * 4410);
    for (int16_t& s : noise) s = static_cast<int16_t>(loud(random));
    run(r, noise);
    auto before = c.engine == PcmResampler::kSpeex ? ratio(r) : std::make_pair(0u, 0u);
    r.reset();
    EXPECT_EQ(r.engine(), c.engine);
    if (c.engine == PcmResampler::kSpeex) {
      // reset() clears the samples held in the filter but must keep the state and its ratio.
      ASSERT_NE(r.speexState(), nullptr);
      EXPECT_EQ(ratio(r), before);
    }
    // Silence goes in after the reset, so a nonzero output sample can only be left over from the
    // noise.
    const std::vector<int16_t> out = run(r, std::vector<int16_t>(2 * 4410, 0));
    // Keeps the zero counts below from passing merely because little or nothing came out.
    ASSERT_GT(out.size(), 8000u);
    size_t loudLeft = 0, loudRight = 0;
    for (size_t i = 0; i < out.size(); i += 2) {
      loudLeft += out[i] != 0;
      loudRight += out[i + 1] != 0;
    }
    EXPECT_EQ(loudLeft, 0u) << c.inRate << " engine " << c.engine;
    EXPECT_EQ(loudRight, 0u) << c.inRate << " engine " << c.engine;
  }
}

TEST(PcmResampler, ProcessBytesTakesWholeFramesFromAnyAlignment) {
  const std::vector<int16_t> samples = tone(441, 2, 1000, 44100, 12000);
  std::vector<uint8_t> raw(1 + samples.size() * 2 + 3);
  memcpy(raw.data() + 1, samples.data(), samples.size() * 2);  // odd address, 3 trailing bytes
  for (PcmResampler::Engine engine : {PcmResampler::kLinear, PcmResampler::kSpeex}) {
    PcmResampler a, b;
    for (PcmResampler* r : {&a, &b}) {
      r->setEngine(engine, 5);
      r->configure(44100, 2, 48000, 2);
    }
    // Both resamplers are set up alike, so the byte interface must produce exactly what the sample
    // interface does.
    const std::vector<int16_t> want = run(a, samples);
    // The byte already in the vector shows that output is appended, and it puts the new samples at
    // an odd offset.
    std::vector<uint8_t> out = {0xAA};
    b.processBytes(raw.data() + 1, static_cast<uint32_t>(raw.size() - 1), out);
    ASSERT_EQ(out.size(), 1 + want.size() * 2);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(memcmp(out.data() + 1, want.data(), want.size() * 2), 0);
    EXPECT_EQ(b.inputFrames(), 441u);
    size_t n = out.size();
    // A stereo frame takes 4 bytes, so 3 bytes yield nothing; a null pointer is ignored whatever
    // the length.
    b.processBytes(raw.data(), 3, out);  // less than one frame
    b.processBytes(nullptr, 400, out);
    EXPECT_EQ(out.size(), n);
  }
}

}  // namespace
