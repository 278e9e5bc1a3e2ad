// The resampler against real peers: sox makes the tones and converts them with its own
// high-quality resampler; a least-squares sine fit in python3 measures frequency, level and
// THD+N of every result.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell_command.h"
#include "temp_dir.h"

namespace {

// One channel's measurement; frequency in Hz, the other two in dB.
struct Fit {
  double freq = 0, levelDb = 0, thdnDb = 0;
};

using vyn::test::runShell;

// The shell's exit status is 0 only if sox was found and ran, so a missing sox skips the tests
// instead of failing them.
bool haveSox() { return system("sox --version > /dev/null 2>&1") == 0; }

// Single quotes keep the shell from splitting or expanding a path; the path itself must not
// contain one.
std::string q(const std::string& s) { return "'" + s + "'"; }

// A 1 kHz tone at -6 dBFS, undithered.
void makeTone(const std::string& path, uint32_t rate, uint32_t channels, double seconds) {
  runShell("sox -D -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
      " -b 16 -e signed-integer -t raw " + q(path) + " synth " + std::to_string(seconds) +
      " sine 1000 gain -6");
}

// Returns one Fit per channel in the order the script prints them; the parsed channel number is
// not used for placing them.
std::vector<Fit> fit(const std::string& path, uint32_t rate, uint32_t channels, double freq = 1000) {
  std::string out = runShell("python3 " + q(VYN_SINE_FIT) + " " + q(path) + " " + std::to_string(rate) +
                        " " + std::to_string(channels) + " --freq " + std::to_string(freq));
  std::vector<Fit> fits;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    Fit f;
    int ch = -1;
    if (sscanf(line.c_str(), "channel=%d freq=%lf level_db=%lf thdn_db=%lf", &ch, &f.freq,
               &f.levelDb, &f.thdnDb) == 4)
      fits.push_back(f);
  }
  // This does not stop the test, so callers may still get a short or empty vector and must not
  // index it blindly.
  EXPECT_EQ(fits.size(), channels) << out;
  return fits;
}

// key=value fields of the tool's last line.
std::map<std::string, std::string> fields(const std::string& out) {
  std::map<std::string, std::string> m;
  // Starts at the last "in=", which skips any report lines before the summary. Output without it
  // makes substr throw, which fails the test.
  std::istringstream words(out.substr(out.rfind("in=")));
  std::string w;
  while (words >> w) {
    size_t eq = w.find('=');
    if (eq != std::string::npos) m[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return m;
}

// extra goes in unquoted so that it can carry an option together with its value, as in
// "--report-every 48000".
std::string tool(const std::string& engine, uint32_t inRate, uint32_t inCh, uint32_t outRate,
                 uint32_t outCh, int trim, const std::string& in, const std::string& out,
                 const std::string& extra = "") {
  return runShell(std::string(q(VYN_PCM_TOOL)) + " resample --engine " + engine + " --quality 5" +
             " --in-rate " + std::to_string(inRate) + " --in-channels " + std::to_string(inCh) +
             " --out-rate " + std::to_string(outRate) + " --out-channels " +
             std::to_string(outCh) + " --trim " + std::to_string(trim) + " " + extra + " " +
             q(in) + " " + q(out));
}

struct ToneCase {
  const char* name;
  uint32_t inRate, inChannels;
};

class ToneConversion : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ToneConversion, SpeexNearSoxAndLinearWithinItsLimits) {
  if (!haveSox()) GTEST_SKIP() << "sox is not installed";
  const ToneCase& c = GetParam();
  vyn::test::TempDir dir("vyn-audio-peer");
  const std::string in = dir.file("in.raw"), ref = dir.file("sox.raw");
  makeTone(in, c.inRate, c.inChannels, 2.0);
  // The level measured on the input, not the nominal one, is the reference for both engines, so an
  // offset in the tone or the fit cancels out. at() throws if the fit gave nothing.
  const double inputLevel = fit(in, c.inRate, c.inChannels).at(0).levelDb;
  EXPECT_NEAR(inputLevel, -6.02, 0.05);
  runShell("sox -D -t raw -r " + std::to_string(c.inRate) + " -e signed-integer -b 16 -c " +
      std::to_string(c.inChannels) + " " + q(in) + " -t raw -e signed-integer -b 16 " + q(ref) +
      " rate -v 48000 channels 2");
  const std::vector<Fit> sox = fit(ref, 48000, 2);
  // Fatal because sox[ch] is indexed below.
  ASSERT_EQ(sox.size(), 2u);

  // Two seconds of tone: 32000 frames at 16 kHz, which should become 96000 at 48 kHz.
  const uint64_t inFrames = 2 * c.inRate;
  for (const char* engine : {"speex", "linear"}) {
    SCOPED_TRACE(engine);
    const std::string out = dir.file(std::string(engine) + ".raw");
    auto f = fields(tool(engine, c.inRate, c.inChannels, 48000, 2, 0, in, out));
    EXPECT_EQ(f["engine"], engine);
    EXPECT_EQ(std::stoull(f["in"]), inFrames);
    // Output frames = input x ratio, less what the resampler still holds (its latency).
    const double expected = inFrames * 48000.0 / c.inRate;
    // The latency is the tool's own figure in output frames. For linear from 16 kHz it is (48000 +
    // 16000 - 1) / 16000 = 3, so 95996 to 96004 frames pass; the extra 1 covers rounding.
    EXPECT_LE(std::abs(std::stod(f["out"]) - expected), std::stod(f["latency"]) + 1)
        << f["out"] << " of " << expected;
    const std::vector<Fit> fits = fit(out, 48000, 2);
    for (size_t ch = 0; ch < fits.size(); ++ch) {
      SCOPED_TRACE("channel " + std::to_string(ch));
      EXPECT_NEAR(fits[ch].freq, 1000.0, 0.001);
      // The conversion to std::string makes this compare text; two const char* would compare
      // addresses.
      if (std::string(engine) == "speex") {
        // Both this fixed limit and the one relative to sox must hold, so the stricter decides:
        // with sox at -90 dB the result must reach -78 dB.
        EXPECT_LE(fits[ch].thdnDb, -75.0);
        // speexdsp's fixed-point form stays some 8..11 dB behind sox's at quality 5.
        EXPECT_LE(fits[ch].thdnDb, sox[ch].thdnDb + 12.0) << "sox " << sox[ch].thdnDb;
        EXPECT_NEAR(fits[ch].levelDb, inputLevel, 0.1);
      } else {
        // Straight lines between samples distort a sine far more than a filter does, hence the
        // looser limits for level and THD+N.
        EXPECT_LE(fits[ch].thdnDb, -35.0);
        EXPECT_NEAR(fits[ch].levelDb, inputLevel, 0.2);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sox, ToneConversion,
                         ::testing::Values(ToneCase{"mono16kToStereo48k", 16000, 1},
                                           ToneCase{"stereo44kToStereo48k", 44100, 2}),
                         [](const ::testing::TestParamInfo<ToneCase>& i) {
                           // The name becomes part of the test's name, where gtest accepts only
                           // letters, digits and underscores.
                           return std::string(i.param.name);
                         });

// With +100 ppm the resampler takes 48004.8 frames per 48000 it gives: every second of input
// yields 48000 / 1.0001 frames, and the tone comes out 100 ppm higher.
TEST(ToneConversion, TrimOf100PpmGivesTheTrimmedFrameRate) {
  if (!haveSox()) GTEST_SKIP() << "sox is not installed";
  vyn::test::TempDir dir("vyn-audio-peer");
  const std::string in = dir.file("in.raw");
  // Eight seconds at 48 kHz with a report every 48000 input frames give the eight totals required
  // below.
  makeTone(in, 48000, 2, 8.0);
  for (const char* engine : {"speex", "linear"}) {
    SCOPED_TRACE(engine);
    const std::string out = dir.file(std::string(engine) + ".raw");
    std::string report = tool(engine, 48000, 2, 48000, 2, 100, in, out, "--report-every 48000");
    // Only the "after ..." lines match the pattern, so the closing summary adds no total.
    std::vector<unsigned long long> totals;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
      unsigned long long at = 0, total = 0;
      if (sscanf(line.c_str(), "after %llu input frames: %llu output frames", &at, &total) == 2)
        totals.push_back(total);
    }
    ASSERT_EQ(totals.size(), 8u) << report;
    // Differences between neighbouring totals leave out the first second, whose output is short by
    // the start-up latency. Each should be about 47995.2, so a whole count of 47995 or 47996
    // passes, while an untrimmed 48000 fails.
    for (size_t s = 1; s < totals.size(); ++s)
      EXPECT_NEAR(double(totals[s] - totals[s - 1]), 48000 / 1.0001, 1.0) << "second " << s + 1;
    // 1000 Hz x 1.0001 = 1000.1 Hz. The tolerance is a fiftieth of that 0.1 Hz shift, so a tone
    // left at 1000 Hz fails.
    for (const Fit& f : fit(out, 48000, 2, 1000.1)) EXPECT_NEAR(f.freq, 1000.1, 0.002);
  }
}

}  // namespace
