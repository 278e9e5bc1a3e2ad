/*
 * Checks the mixer through its output samples and its visible state: gains, the ducking envelope,
 * summing, the media gain ramp and the fades. The ducking tests run consecutive blocks through one
 * mixer, so each expectation depends on the envelope and hold countdown left by the blocks before
 * it. The table tests start each case from a fresh mixer or buffer, so their rows are independent.
 */
#include "audio_mixer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vyn::AudioMixer;
using vyn::DuckConfig;

// The gain is 10^(dB / 20), so -6 dB gives about 0.5012. Inputs outside -60 to 12 dB take the gain
// of the nearer limit.
TEST(AudioMixer, DbToGain) {
  EXPECT_EQ(AudioMixer::dbToGain(0), 1.0f);
  EXPECT_NEAR(AudioMixer::dbToGain(-12), 0.2512f, 0.00005f);
  EXPECT_NEAR(AudioMixer::dbToGain(12), 3.981f, 0.0005f);
  EXPECT_NEAR(AudioMixer::dbToGain(-60), 0.001f, 0.0000005f);
  EXPECT_NEAR(AudioMixer::dbToGain(-6), 0.5012f, 0.00005f);
  EXPECT_NEAR(AudioMixer::dbToGain(1), 1.1220185f, 1e-7f);
  EXPECT_EQ(AudioMixer::dbToGain(-100), AudioMixer::dbToGain(-60));
  EXPECT_EQ(AudioMixer::dbToGain(20), AudioMixer::dbToGain(12));
  EXPECT_LT(AudioMixer::dbToGain(-59), AudioMixer::dbToGain(-58));
}

// Runs `blocks` blocks of `frames` frames of full-scale media (value 10000) with ducking `duck`
// and returns the envelope after each frame, read from the output.
struct Driver {
  AudioMixer mixer;
  std::vector<int16_t> media, out;
  explicit Driver(const DuckConfig& c = DuckConfig()) { mixer.configure(48000, 2, c); }
  void block(uint32_t frames, bool duck) {
    media.assign(frames * 2, 10000);
    out.assign(frames * 2, 0);
    mixer.mix(media.data(), nullptr, nullptr, frames, duck, out.data());
  }
  // Frames until the envelope reaches `level` with non-ducking single-frame blocks.
  uint32_t framesUntil(float level, uint32_t limit) {
    for (uint32_t n = 1; n <= limit; ++n) {
      block(1, false);
      // The exact comparison works only if the envelope lands on its end value instead of stopping
      // a rounding error away.
      if (mixer.envelope() == level) return n;
    }
    // 0 stands for a level that was not reached, which fails the caller's lower bound.
    return 0;
  }
};

TEST(AudioMixer, AttackHoldAndReleaseWithTheDefaults) {
  Driver d;
  d.block(480, true);
  EXPECT_NEAR(d.mixer.envelope(), 0.90625f, 1e-4f);  // 1 - 480 x 0.75 / 3840
  // Index 958 is the left sample of the last of 480 stereo frames: 10000 x 0.90625 = 9062.5.
  EXPECT_NEAR(d.out[958], 9062.5, 1.0);
  for (int i = 0; i < 6; ++i) d.block(480, true);
  // After seven blocks the envelope is about 1 - 3360 x 0.75 / 3840 = 0.344, still above the duck
  // gain.
  EXPECT_GT(d.mixer.envelope(), 0.25f);
  d.block(480, true);  // 3840 frames of ducking blocks
  EXPECT_NEAR(d.mixer.envelope(), 0.25f, 1e-4f);
  // Summed single-precision steps may leave the envelope slightly off after 3840 frames; one more
  // block must settle it on exactly 0.25.
  d.block(480, true);
  EXPECT_EQ(d.mixer.envelope(), 0.25f);
  EXPECT_EQ(d.out[0], 2500);
  // 600 ms held after the last ducking block, then 500 ms of release.
  EXPECT_EQ(d.mixer.holdCountdown(), 28800u);
  d.block(28800, false);
  EXPECT_EQ(d.mixer.envelope(), 0.25f);
  EXPECT_EQ(d.mixer.holdCountdown(), 0u);
  // 24000 frames of 0.75 / 24000, summed in single precision: a few frames more.
  uint32_t release = d.framesUntil(1.0f, 30000);
  EXPECT_GE(release, 23999u);
  EXPECT_LE(release, 24008u);
  EXPECT_EQ(d.out[0], 10000);
}

TEST(AudioMixer, DuckingDuringReleaseRestartsTheHold) {
  Driver d;
  // 4800 frames outlast the attack of 3840, so the release below starts from the full duck gain.
  d.block(4800, true);
  d.block(28800, false);
  d.block(12000, false);  // half released
  float half = d.mixer.envelope();
  EXPECT_NEAR(half, 0.625f, 1e-3f);
  // A single ducking frame refills the whole hold, and the envelope falls again from where it
  // stood.
  d.block(1, true);
  EXPECT_EQ(d.mixer.holdCountdown(), 28800u);
  EXPECT_LT(d.mixer.envelope(), half);
  d.block(1000, false);
  EXPECT_EQ(d.mixer.holdCountdown(), 27800u);
}

TEST(AudioMixer, ConfigureEdgeCases) {
  DuckConfig c;
  c.attackMs = 0;
  Driver jump(c);
  jump.block(1, true);
  EXPECT_EQ(jump.mixer.envelope(), 0.25f);  // in one frame
  c = DuckConfig();
  // A duck gain above 1 is clamped to 1, so ducking can't amplify the media and leaves it
  // unchanged here.
  c.duckGain = 1.5f;
  Driver none(c);
  EXPECT_EQ(none.mixer.config().duckGain, 1.0f);
  none.block(4800, true);
  EXPECT_EQ(none.mixer.envelope(), 1.0f);
  EXPECT_EQ(none.out[9598], 10000);
  c = DuckConfig();
  c.holdMs = 0;
  Driver noHold(c);
  noHold.block(4800, true);
  // Even without a hold time, a ducking block leaves a countdown of one frame, which the next
  // frame without ducking uses up.
  EXPECT_EQ(noHold.mixer.holdCountdown(), 1u);
  noHold.block(1, false);
  EXPECT_EQ(noHold.mixer.holdCountdown(), 0u);
  AudioMixer zero;
  zero.configure(0, 0, DuckConfig());
  EXPECT_EQ(zero.rate(), 48000u);
  EXPECT_EQ(zero.channels(), 2u);
}

struct SumCase {
  const char* name;
  float mediaGain;
  int16_t media, guidance, system;
  int16_t want;
};

TEST(AudioMixer, SumsSaturateAndRoundHalfAwayFromZero) {
  const SumCase cases[] = {
      {"clipHigh", 1.0f, 30000, 10000, 0, 32767},
      {"clipLow", 1.0f, -20000, -20000, 0, -32768},
      {"allThree", 1.0f, 100, 200, -50, 250},
      {"halfUp", 0.5f, 1, 0, 0, 1},
      {"halfDown", 0.5f, -1, 0, 0, -1},
      {"belowHalf", 0.25f, 1, 0, 0, 0},
      {"threeHalves", 0.5f, 3, 0, 0, 2},
      {"minusThreeHalves", 0.5f, -3, 0, 0, -2},
  };
  for (const SumCase& c : cases) {
    DuckConfig cfg;
    cfg.mediaGain = c.mediaGain;
    AudioMixer m;
    m.configure(48000, 2, cfg);
    const int16_t media[2] = {c.media, c.media};
    const int16_t guidance[2] = {c.guidance, c.guidance};
    const int16_t system[2] = {c.system, c.system};
    // No case expects 7, so an output sample left unwritten fails the comparison.
    int16_t out[2] = {7, 7};
    m.mix(media, guidance, system, 1, false, out);
    EXPECT_EQ(out[0], c.want) << c.name;
    EXPECT_EQ(out[1], c.want) << c.name;
  }
}

TEST(AudioMixer, OnlyTheMediaIsDuckedAndInputsMayBeAbsent) {
  DuckConfig c;
  c.attackMs = 0;
  c.guidanceGain = 0.5f;
  c.systemGain = 2.0f;
  AudioMixer m;
  m.configure(48000, 1, c);
  const int16_t media[3] = {4000, 4000, 4000};
  const int16_t prompt[3] = {1000, 1000, 1000};
  int16_t out[3];
  m.mix(media, prompt, prompt, 3, true, out);
  // The media gets the duck gain at once, 4000 x 0.25 = 1000; the prompt counts as guidance at 0.5
  // and as system sound at 2.0.
  EXPECT_EQ(out[2], 1000 + 500 + 2000);
  m.mix(nullptr, nullptr, prompt, 3, true, out);
  EXPECT_EQ(out[0], 2000);
  m.mix(nullptr, nullptr, nullptr, 3, false, out);
  EXPECT_EQ(out[0], 0);
  m.mix(media, nullptr, nullptr, 3, false, nullptr);  // no output: nothing happens
}

TEST(AudioMixer, MediaGainRampsOverFiftyMilliseconds) {
  AudioMixer m;
  m.configure(48000, 1, DuckConfig());
  // The negative gain is clamped to 0. The ramp takes 2400 frames at 48000 Hz, so the gain is
  // about 0.5 after 1200 of them.
  m.setMediaGain(-1.0f);
  std::vector<int16_t> media(2400, 10000), out(2400);
  m.mix(media.data(), nullptr, nullptr, 1200, false, out.data());
  EXPECT_NEAR(out[1199], 5000, 2);
  m.mix(media.data(), nullptr, nullptr, 1200, false, out.data());
  EXPECT_LE(out[1199], 1);
  EXPECT_EQ(m.mediaGain(), 0.0f);
  m.setMediaGain(7.0f);  // clamped to 1
  m.mix(media.data(), nullptr, nullptr, 2400, false, out.data());
  EXPECT_EQ(out[2399], 10000);
}

struct FadeCase {
  const char* name;
  bool out;  // fadeOutTail, else fadeInHead
  uint32_t frames, channels, fade;
  std::vector<int16_t> in, want;
};

TEST(Fades, Table) {
  // With a fade of n frames, fading out multiplies by (n - 1) / n down to 0, and fading in by 1 /
  // (n + 1) up to n / (n + 1). A fade longer than the block is shortened to the block: 2 frames
  // give 1/2 and 0, or 1/3 and 2/3. Products are cut toward zero, so -1000 x 2/3 becomes -666.
  const FadeCase cases[] = {
      {"outFour", true, 4, 1, 4, {1000, 1000, 1000, 1000}, {750, 500, 250, 0}},
      {"inFour", false, 4, 1, 4, {1000, 1000, 1000, 1000}, {200, 400, 600, 800}},
      {"outStereoTail", true, 3, 2, 2, {9, -9, 1000, -1000, 1000, -1000},
       {9, -9, 500, -500, 0, 0}},
      {"inStereoHead", false, 3, 2, 2, {1000, -1000, 1000, -1000, 9, -9},
       {333, -333, 666, -666, 9, -9}},
      {"outFadeLongerThanBlock", true, 2, 1, 32, {1000, 1000}, {500, 0}},
      {"inFadeLongerThanBlock", false, 2, 1, 32, {999, 999}, {333, 666}},
      {"outNoFade", true, 2, 1, 0, {5, 5}, {5, 5}},
      {"inFullScale", false, 1, 1, 1, {-32768}, {-16384}},
  };
  for (const FadeCase& c : cases) {
    std::vector<int16_t> v = c.in;
    if (c.out) vyn::fadeOutTail(v.data(), c.frames, c.channels, c.fade);
    else vyn::fadeInHead(v.data(), c.frames, c.channels, c.fade);
    EXPECT_EQ(v, c.want) << c.name;
  }
  std::vector<int16_t> v = {100, 100};
  // Zero channels, zero frames and a null buffer must each return without touching a sample.
  vyn::fadeOutTail(v.data(), 2, 0, 2);
  vyn::fadeInHead(v.data(), 0, 1, 2);
  vyn::fadeOutTail(nullptr, 2, 1, 2);
  EXPECT_EQ(v, (std::vector<int16_t>{100, 100}));
}

}  // namespace
