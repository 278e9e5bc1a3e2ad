// The backend fed as the session feeds it, in real time, with sox-made tones; the played WAV is
// measured with the least-squares sine fit (frequency, level, THD+N).
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "shell_command.h"
#include "browser_audio.h"
#include "feeder.h"
#include "stdout_capture.h"
#include "a2i_test_env.h"
#include "sandbox_runner.h"
#include "temp_dir.h"

namespace {

using vyn::BrowserAudio;
using vyn::test::Feeder;
using vyn::test::StdoutCapture;
using vyn::test::TempDir;


std::string q(const std::string& s) { return "'" + s + "'"; }

using vyn::test::runShell;

struct Fit {
  double freq = 0, levelDb = 0, thdnDb = 0;
};

// The played sound: 48 kHz stereo samples of the one WAV written.
struct Played {
  std::vector<int16_t> samples;
  size_t frames() const { return samples.size() / 2; }
  bool loud(size_t frame) const {
    int16_t l = samples[frame * 2], r = samples[frame * 2 + 1];
    return l > 64 || l < -64 || r > 64 || r < -64;
  }
  size_t firstSound() const {
    for (size_t i = 0; i < frames(); ++i)
      if (loud(i)) return i;
    return frames();
  }
  size_t lastSound() const {
    for (size_t i = frames(); i > 0; --i)
      if (loud(i - 1)) return i - 1;
    return 0;
  }
  size_t longestSilence(size_t from, size_t to) const {
    size_t longest = 0, run = 0;
    for (size_t i = from; i <= to && i < frames(); ++i) {
      run = loud(i) ? 0 : run + 1;
      longest = std::max(longest, run);
    }
    return longest;
  }
};

class FeederTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("sox --version > /dev/null 2>&1") != 0 || system("python3 -V > /dev/null 2>&1") != 0)
      GTEST_SKIP() << "sox or python3 missing";
    vyn::test::clearA2iEnv();
    setenv("SIM_DIR", dir_.path().c_str(), 1);
    setenv("VYN_A2I_LIB", VYN_A2I_LIB_PATH, 1);
    out_ = std::make_unique<StdoutCapture>(dir_.file("out.txt"));
  }
  void TearDown() override {
    if (out_) {
      out_->restore();
      if (HasFailure()) fprintf(stderr, "--- output of the test ---\n%s", out_->text().c_str());
    }
    vyn::test::clearA2iEnv();
    unsetenv("SIM_DIR");
  }

  // Raw 16-bit PCM of a sox tone.
  std::string tone(const std::string& name, uint32_t rate, uint32_t channels, double seconds,
                   double freq, double gainDb) {
    std::string path = dir_.file(name + ".raw");
    char gain[32];
    snprintf(gain, sizeof gain, "%.1f", gainDb);
    runShell("sox -D -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
        " -b 16 -e signed-integer -t raw " + q(path) + " synth " + std::to_string(seconds) +
        " sine " + std::to_string(freq) + " gain " + gain);
    return vyn::test::readFile(path);
  }

  Played played() const {
    Played p;
    std::string wav;
    if (DIR* d = opendir(dir_.file("a2i").c_str())) {
      while (dirent* e = readdir(d))
        if (strstr(e->d_name, ".wav") != nullptr) wav = dir_.file("a2i") + "/" + e->d_name;
      closedir(d);
    }
    std::string w = vyn::test::readFile(wav);
    EXPECT_GT(w.size(), 44u);
    if (w.size() > 44) {
      p.samples.resize((w.size() - 44) / 2);
      memcpy(p.samples.data(), w.data() + 44, p.samples.size() * 2);
    }
    return p;
  }

  // Fits one window (seconds from the start of the played sound) of the left channel.
  Fit fit(const Played& p, double fromS, double lengthS, double freq) {
    std::string raw = dir_.file("window.raw");
    std::ofstream o(raw, std::ios::binary);
    o.write(reinterpret_cast<const char*>(p.samples.data()), std::streamsize(p.samples.size() * 2));
    o.close();
    char args[128];
    snprintf(args, sizeof args, " 48000 2 --freq %.1f --skip %.4f --length %.4f", freq, fromS,
             lengthS);
    std::string out = runShell("python3 " + q(VYN_SINE_FIT) + " " + q(raw) + args);
    Fit f;
    int ch = -1;
    EXPECT_EQ(sscanf(out.c_str(), "channel=%d freq=%lf level_db=%lf thdn_db=%lf", &ch, &f.freq,
                     &f.levelDb, &f.thdnDb), 4) << out;
    return f;
  }

  // Waits until the backend has credited everything fed and played a little silence after it.
  void drain(BrowserAudio& b, Feeder& f) {
    for (int i = 0; i < 10000 && f.creditedTotal() != f.fed(9) + f.fed(8) + f.fed(16); ++i)
      Feeder::sleepMs(2);
    EXPECT_EQ(f.creditedTotal(), f.fed(9) + f.fed(8) + f.fed(16));
    uint64_t blocks = b.blocksWritten;
    for (int i = 0; i < 10000 && b.blocksWritten < blocks + 10; ++i) Feeder::sleepMs(2);
  }

  TempDir dir_{"vyn-feeder"};
  std::unique_ptr<StdoutCapture> out_;
};

TEST_F(FeederTest, MediaToneIsPlayedAtItsLevelWithoutGaps) {
  BrowserAudio b;
  ASSERT_TRUE(b.init(vyn::test::testConfig()));
  Feeder f(b);
  Feeder::Track media;
  media.pcm = tone("media", 48000, 2, 5.0, 1000, -6);
  media.stopAtEnd = false;
  f.play({media});
  drain(b, f);
  b.onSessionEnded();
  b.stop();

  Played p = played();
  size_t first = p.firstSound(), last = p.lastSound();
  ASSERT_LT(first, last);
  EXPECT_GE(last - first, size_t(48000 * 4.9));
  EXPECT_LE(p.longestSilence(first, last), 1024u);
  Fit fit1 = fit(p, first / 48000.0 + 1.0, 1.0, 1000);
  EXPECT_NEAR(fit1.freq, 1000.0, 0.05);
  EXPECT_NEAR(fit1.levelDb, -6.02, 0.1);
  EXPECT_LE(fit1.thdnDb, -75.0);
}

// With an output that never blocks, the mixer's own pacing keeps it at most 150 ms plus one block
// ahead of real time (the stand-in logs the time of every package).
TEST_F(FeederTest, InstantOutputIsPacedByTheMixer) {
  setenv("SIM_A2I_INSTANT", "1", 1);
  BrowserAudio b;
  ASSERT_TRUE(b.init(vyn::test::testConfig()));
  Feeder f(b);
  Feeder::Track media;
  media.pcm = tone("media", 48000, 2, 1.5, 1000, -6);
  media.stopAtEnd = false;
  f.play({media});
  drain(b, f);
  b.onSessionEnded();
  std::istringstream log(vyn::test::readFile(dir_.file("a2i.log")));
  std::string line;
  double openMs = -1;
  uint64_t packages = 0;
  double worst = -1e9;
  while (std::getline(log, line)) {
    size_t t = line.find("t_us=");
    if (t == std::string::npos) continue;
    double ms = atoll(line.c_str() + t + 5) / 1000.0;
    if (line.compare(0, 5, "open ") == 0) openMs = ms;
    if (line.compare(0, 6, "write ") == 0 && line.find("result=0") != std::string::npos) {
      ++packages;
      // Output time written so far minus the real time since the open.
      worst = std::max(worst, packages * 1024 * 1000.0 / 48000 - (ms - openMs));
    }
  }
  ASSERT_GE(openMs, 0);
  EXPECT_GT(packages, 60u);
  // The mixer paces in whole milliseconds: its output time and its elapsed time are each cut to
  // a whole millisecond, so each can be up to 1 ms short of the true value.
  EXPECT_LE(worst, 150.0 + 1024 * 1000.0 / 48000 + 2.0) << packages;
}

TEST_F(FeederTest, GuidanceDucksTheMediaAndReleases) {
  BrowserAudio b;
  ASSERT_TRUE(b.init(vyn::test::testConfig()));
  Feeder f(b);
  Feeder::Track media, prompt;
  media.pcm = tone("media", 48000, 2, 4.5, 1000, -6);
  media.stopAtEnd = false;
  prompt.channel = 8;
  prompt.channels = 1;
  prompt.declaredRate = 48000;
  prompt.pcm = tone("prompt", 48000, 1, 1.0, 440, -6);
  prompt.startMs = 1000;
  f.play({media, prompt});
  drain(b, f);
  b.onSessionEnded();

  std::string t = out_->text();
  size_t ducked = t.find("[Browser] media ducked under a prompt / system sound\n");
  size_t back = t.find("[Browser] media back to full level\n");
  ASSERT_NE(ducked, std::string::npos);
  ASSERT_NE(back, std::string::npos);
  EXPECT_LT(ducked, back);
  Played p = played();
  double start = p.firstSound() / 48000.0;
  Fit before = fit(p, start + 0.3, 0.5, 1000);
  Fit during = fit(p, start + 1.35, 0.5, 1000);
  Fit promptFit = fit(p, start + 1.35, 0.5, 440);
  Fit after = fit(p, start + 2.0 + 1.25, 0.5, 1000);
  EXPECT_NEAR(before.levelDb, -6.02, 0.1);
  EXPECT_NEAR(during.levelDb - before.levelDb, -12.0, 0.5);
  EXPECT_NEAR(promptFit.freq, 440.0, 0.1);
  EXPECT_NEAR(promptFit.levelDb, -6.02, 0.2);
  EXPECT_NEAR(after.levelDb, before.levelDb, 0.1);
}

// The first 400 ms go out in real time, so the rate is measured (after 240 ms) while the stream
// plays at the assumed rate; the rest goes out at once, so that the fitted part cannot run dry
// however late this thread runs (a dry block in it would shift its phase and so the pitch).
TEST_F(FeederTest, GuidanceWithoutARateIsMeasuredFromItsTimestamps) {
  vyn::BrowserConfig c = vyn::test::testConfig();
  c.prerollMs = 100;
  BrowserAudio b;
  ASSERT_TRUE(b.init(c));
  Feeder f(b);
  Feeder::Track prompt;
  prompt.channel = 8;
  prompt.channels = 1;
  prompt.rate = 16000;
  prompt.declaredRate = 0;
  prompt.pcm = tone("prompt", 16000, 1, 2.0, 440, -6);
  prompt.aheadFromMs = 400;
  f.play({prompt});
  drain(b, f);
  b.onSessionEnded();
  EXPECT_TRUE(out_->has("[Browser] AA guidance stream started without a declared format: "
                        "measuring its rate from the timestamps\n"));
  EXPECT_TRUE(out_->has("[Browser] AA guidance stream is 16000 Hz (from its timestamps), not "
                        "48000 Hz: converting from 16000 Hz\n"));
  Played p = played();
  double end = p.lastSound() / 48000.0;
  EXPECT_LE(p.longestSilence(size_t((end - 1.0) * 48000), size_t((end - 0.4) * 48000)), 2u);
  Fit fit1 = fit(p, end - 1.0, 0.6, 440);
  EXPECT_NEAR(fit1.freq, 440.0, 0.1);
  EXPECT_NEAR(fit1.levelDb, -6.02, 0.2);
}

// A pause in a started stream is one dry spell: one hook, one line; a stream started without
// ever sending reports nothing.
TEST_F(FeederTest, PauseInAStartedStreamIsOneUnderflow) {
  vyn::BrowserConfig c = vyn::test::testConfig();
  c.prerollMs = 100;  // room for the feeder's own jitter on a loaded machine
  BrowserAudio b;
  ASSERT_TRUE(b.init(c));
  Feeder f(b);
  b.onStreamState(16, true, 16000, 1);  // silent since its start
  Feeder::Track media;
  media.pcm = tone("media", 48000, 2, 1.5, 1000, -6);
  media.pauseAtMs = 800;
  media.pauseMs = 300;
  f.play({media});
  drain(b, f);
  b.onSessionEnded();
  EXPECT_EQ(f.underflows(9), 1u);
  EXPECT_EQ(f.underflows(16), 0u);
  EXPECT_EQ(out_->count(" ran dry: a block got "), 1u);
  EXPECT_TRUE(out_->has("[Browser] media ran dry: a block got "));
}

// A phone message that ends inside a frame (3 bytes, say): the partial frame is dropped and
// credited at once, and what follows plays at its place in every sample.
struct Stray {
  const char* name;
  uint8_t channel;
  uint32_t channels;
  uint32_t strayBytes;
};

class StrayBytesTest : public FeederTest, public ::testing::WithParamInterface<Stray> {};

TEST_P(StrayBytesTest, APartialFrameShiftsNothingAfterIt) {
  const Stray& r = GetParam();
  BrowserAudio b;
  ASSERT_TRUE(b.init(vyn::test::testConfig()));
  Feeder f(b);
  const uint32_t frameBytes = 2 * r.channels;
  // Stereo: 1 kHz left and 1.5 kHz right, so that swapped channels show too.
  std::string pcm;
  if (r.channels == 2) {
    std::string path = dir_.file("tone.raw");
    runShell("sox -D -n -r 48000 -c 2 -b 16 -e signed-integer -t raw " + q(path) +
             " synth 1.0 sine 1000 sine 1500 gain -6");
    pcm = vyn::test::readFile(path);
  } else {
    pcm = tone("tone", 48000, 1, 1.0, 1000, -6);
  }
  ASSERT_EQ(pcm.size(), size_t(48000) * frameBytes);
  const uint32_t msg = 48000 / 50 * frameBytes;  // 20 ms
  b.onStreamState(r.channel, true, 48000, r.channels);
  uint64_t pts = 0;
  auto send = [&](const char* data, uint32_t n) {
    f.send(r.channel, reinterpret_cast<const uint8_t*>(data), n, pts);
    pts += uint64_t(n / frameBytes) * 1000000 / 48000;
  };
  // 0.4 s, the stray message, then the rest of the tone (all of it fits into the ring).
  size_t at = 0;
  for (; at < 48000 * 4 / 10 * frameBytes; at += msg) send(pcm.data() + at, msg);
  std::string stray(r.strayBytes, '\x7f');
  uint64_t before = f.credited(r.channel);
  send(stray.data(), r.strayBytes);
  EXPECT_EQ(b.streams[Feeder::slot(r.channel)].ring->size() % frameBytes, 0u);
  EXPECT_GE(f.credited(r.channel), before + r.strayBytes % frameBytes) << "credited on arrival";
  for (; at < pcm.size(); at += msg) send(pcm.data() + at, uint32_t(std::min<size_t>(msg, pcm.size() - at)));
  drain(b, f);
  b.onSessionEnded();

  Played p = played();
  double start = p.firstSound() / 48000.0;
  Fit after = fit(p, start + 0.5, 0.4, 1000);
  EXPECT_NEAR(after.freq, 1000.0, 0.1);
  EXPECT_NEAR(after.levelDb, -6.02, 0.2);
  EXPECT_LE(after.thdnDb, -70.0);
  EXPECT_LE(p.longestSilence(p.firstSound(), p.lastSound()), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, StrayBytesTest,
    ::testing::Values(Stray{"MediaThreeBytes", 9, 2, 3}, Stray{"MediaHalfAFrame", 9, 2, 2},
                      Stray{"MediaOneByte", 9, 2, 1}, Stray{"GuidanceOneByte", 8, 1, 1},
                      Stray{"GuidanceAFrameAndAByte", 8, 1, 3}),
    [](const ::testing::TestParamInfo<Stray>& i) { return std::string(i.param.name); });

}  // namespace
