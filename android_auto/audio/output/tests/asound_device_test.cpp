// The output device against the stand-in audio client library: geometry settings, the open
// record, the package discipline, padding, time-outs, write failures and the WAV it plays.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "asound_device.h"
#include "stdout_capture.h"
#include "a2i_test_env.h"
#include "sandbox_runner.h"
#include "temp_dir.h"
#include "vyn_clock.h"
#include "shell_command.h"

namespace {

using vyn::AsoundDevice;
using vyn::test::StdoutCapture;
using vyn::test::TempDir;


// An empty prefix selects every line. getline strips the newline, so expected lines are written
// without one.
std::vector<std::string> lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  return out;
}

class AsoundDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the settings first, so values from the shell or an earlier test cannot change the
    // defaults under test. Tests that need real notification timing unset SIM_A2I_INSTANT
    // themselves.
    vyn::test::clearA2iEnv();
    setenv("SIM_DIR", dir_.path().c_str(), 1);
    setenv("VYN_A2I_LIB", VYN_A2I_LIB_PATH, 1);
    setenv("SIM_A2I_INSTANT", "1", 1);
    // The one-shot endpoint is global to the process; one left over from another test would go to
    // this test's first device.
    vyn::asoundSetNextEndpoint(nullptr);
  }
  void TearDown() override {
    vyn::test::clearA2iEnv();
    unsetenv("SIM_DIR");
  }
  // Reads the whole log on each call. It grows over all devices of one test, so tests with several
  // opens look at the last entry or at the difference in count.
  std::string log() const { return vyn::test::readFile(dir_.file("a2i.log")); }
  std::vector<std::string> opens() const { return lines(log(), "open "); }
  // The one WAV file written so far.
  std::string wav() const {
    // With several WAV files the last one listed would win, so use this only in tests that open
    // one endpoint successfully.
    std::string found;
    if (DIR* d = opendir(dir_.file("a2i").c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).find(".wav") != std::string::npos)
          found = dir_.file("a2i") + "/" + e->d_name;
      closedir(d);
    }
    EXPECT_FALSE(found.empty());
    return vyn::test::readFile(found);
  }
  // Interleaved samples that rise by 37, shifted by 101 per seed: seed 1 starts 101, 138, 175.
  // Blocks with different seeds differ, so lost or swapped data shows in a comparison.
  static std::vector<int16_t> pattern(uint32_t frames, int seed) {
    std::vector<int16_t> v(frames * 2);
    for (size_t i = 0; i < v.size(); ++i) v[i] = int16_t((i * 37 + size_t(seed) * 101) % 65536);
    return v;
  }

  TempDir dir_{"vyn-a2i"};
};

// The cases cover rounding down (5000 to 4096, 3000 to 2048), both ends of each range, values just
// outside them, trailing text and hexadecimal. A rejected value gives the default and is not
// clamped: 65537 becomes 4096, not 65536.
TEST_F(AsoundDeviceTest, PackageSettingsTable) {
  struct Case {
    const char* buf;
    const char* packages;
    uint32_t bytes;
    uint32_t count;
  } cases[] = {
      {nullptr, nullptr, 4096, 2}, {"5000", nullptr, 4096, 2}, {"3000", nullptr, 2048, 2},
      {"16", nullptr, 4096, 2},    {"4096x", nullptr, 4096, 2}, {"0x800", nullptr, 2048, 2},
      {"65536", nullptr, 65536, 2}, {"65537", nullptr, 4096, 2}, {"32", "1", 32, 1},
      {nullptr, "0", 4096, 2},     {nullptr, "300", 4096, 2},  {nullptr, "256", 4096, 256},
      {nullptr, "3y", 4096, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.buf ? c.buf : "-") + " / " + (c.packages ? c.packages : "-"));
    // Unsetting matters as much as setting, because the previous case's value would otherwise
    // still apply.
    if (c.buf) setenv("VYN_A2I_BUF", c.buf, 1); else unsetenv("VYN_A2I_BUF");
    if (c.packages) setenv("VYN_A2I_PACKAGES", c.packages, 1); else unsetenv("VYN_A2I_PACKAGES");
    AsoundDevice d;
    StdoutCapture out(dir_.file("out.txt"));
    ASSERT_TRUE(d.open());
    out.restore();
    EXPECT_EQ(d.packageBytes(), c.bytes);
    char expect[128];
    snprintf(expect, sizeof expect, "%u-byte packages x%u", c.bytes, c.count);
    EXPECT_TRUE(out.has(expect)) << out.text();
    std::string last = opens().back();
    char words[64];
    // Package count, package bytes and the two channels stand next to each other in the record;
    // "3000" gives ",0x2,0x800,0x2,". The outer commas stop a match inside a longer number.
    snprintf(words, sizeof words, ",0x%x,0x%x,0x2,", c.count, c.bytes);
    EXPECT_NE(last.find(words), std::string::npos) << last;
    d.close();
    d.unload();
  }
}

TEST_F(AsoundDeviceTest, OpenRecordWordsAndLines) {
  AsoundDevice d;
  StdoutCapture out(dir_.file("out.txt"));
  ASSERT_TRUE(d.open());
  d.close();
  out.restore();
  std::vector<std::string> o = opens();
  ASSERT_EQ(o.size(), 1u);
  // The comparison stops before the handle, whose value is not part of the check. 0x1000 is the
  // 4096-byte package and 0xbb80 is 48000 Hz.
  EXPECT_EQ(o[0].substr(0, o[0].find(" handle=")),
            "open words=0x2000000,0x0,0x1,0x2,0x1000,0x2,0x2,0xbb80,0x0,*,0x1,0x0,0x0,0x5555555,"
            "0x7d0,0x0,0x0,0x0,0x0 endpoint=input_stereo_3 result=0");
  std::string t = out.text();
  EXPECT_NE(t.find("[Browser] A2I output: " VYN_A2I_LIB_PATH " loaded, endpoint input_stereo_3\n"),
            std::string::npos) << t;
  EXPECT_NE(t.find("[Browser] A2I output open: input_stereo_3, 48000 Hz x2, 4096-byte packages x2 "
                   "(42 ms)\n"), std::string::npos) << t;
  EXPECT_NE(t.find("[Browser] A2I output closed (0 packages written)\n"), std::string::npos);
  // The configured rate defaults to 48000 Hz, the same as the open rate, so no note is due.
  EXPECT_EQ(t.find("note:"), std::string::npos);
}

TEST_F(AsoundDeviceTest, ForcedRateOpensThereWithANote) {
  AsoundDevice d;
  // Only the two rates matter here; the other arguments are ignored by configure().
  d.configure("ignored", 48000, 44100, "pcm", 0, 0);
  StdoutCapture out(dir_.file("out.txt"));
  ASSERT_TRUE(d.open());
  out.restore();
  EXPECT_EQ(d.openRate(), 44100u);
  // 0xac44 is 44100. The buffer time below follows the open rate: 2048 frames at 44100 Hz are 46
  // ms, against 42 ms at 48000 Hz.
  EXPECT_NE(opens()[0].find(",0xac44,"), std::string::npos);
  EXPECT_TRUE(out.has("[Browser] note: configured rate 48000 Hz, A2I runs at 44100 Hz (the mixer "
                      "resamples)\n"));
  EXPECT_TRUE(out.has("4096-byte packages x2 (46 ms)"));
  d.close();
}

TEST_F(AsoundDeviceTest, RefusedGeometryFallsBackToTheCarProvenSetup) {
  // Refuses just the default geometry, so the first attempt fails and the 1024-byte one (0x400)
  // succeeds.
  setenv("SIM_A2I_REFUSE", "4096x2", 1);
  AsoundDevice d;
  StdoutCapture out(dir_.file("out.txt"));
  ASSERT_TRUE(d.open());
  out.restore();
  EXPECT_EQ(d.packageBytes(), 1024u);
  std::vector<std::string> o = opens();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_NE(o[0].find("result=16"), std::string::npos);
  EXPECT_NE(o[1].find(",0x2,0x400,0x2,"), std::string::npos) << o[1];
  EXPECT_NE(o[1].find("result=0"), std::string::npos);
  std::string t = out.text();
  size_t failed = t.find("[Browser] A2I_Client_Open('input_stereo_3', 48000 Hz, 4096 bytes x2) "
                         "failed: 16 endpoint refused the setup\n");
  size_t retry = t.find("[Browser] trying the car-proven A2I setup: 1024-byte packages x2\n");
  ASSERT_NE(failed, std::string::npos) << t;
  ASSERT_NE(retry, std::string::npos) << t;
  // The refusal has to be logged before the retry is announced, so that the log reads in the order
  // of events.
  EXPECT_LT(failed, retry);
  d.close();
}

TEST_F(AsoundDeviceTest, EveryOpenRefused) {
  struct Case {
    const char* buf;
    // The default geometry is followed by the fall-back, two attempts. 1024 bytes x2 already is
    // the fall-back, so it is tried once.
    size_t attempts;
  } cases[] = {{nullptr, 2}, {"1024", 1}};
  setenv("SIM_A2I_REFUSE", "all", 1);
  for (const Case& c : cases) {
    if (c.buf) setenv("VYN_A2I_BUF", c.buf, 1);
    size_t before = opens().size();
    AsoundDevice d;
    StdoutCapture out(dir_.file("out.txt"));
    EXPECT_FALSE(d.open());
    EXPECT_FALSE(d.isOpen());
    // Without a handle, write() fails at once and does not try to open the device.
    EXPECT_FALSE(d.write(pattern(4, 0).data(), 4));
    out.restore();
    EXPECT_EQ(opens().size() - before, c.attempts);
    EXPECT_EQ(out.count("failed: 16"), c.attempts);
    d.unload();
  }
}

TEST_F(AsoundDeviceTest, LoadFailures) {
  {
    setenv("VYN_A2I_LIB", (dir_.path() + "/missing.so").c_str(), 1);
    AsoundDevice d;
    StdoutCapture out(dir_.file("out.txt"));
    EXPECT_FALSE(d.load());
    EXPECT_FALSE(d.open());
    out.restore();
    // The failed load leaves the device unloaded, so open() tries the library again and prints the
    // message a second time.
    EXPECT_EQ(out.count("[Browser] could not load " + dir_.path() + "/missing.so: "), 2u);
  }
  {
    setenv("VYN_A2I_LIB", VYN_A2I_NO_WRITE_PATH, 1);
    AsoundDevice d;
    StdoutCapture out(dir_.file("out.txt"));
    EXPECT_FALSE(d.load());
    // The library itself could be opened, but one required function is missing; the device must
    // let go of it and report itself as not loaded.
    EXPECT_FALSE(d.loaded());
    out.restore();
    EXPECT_TRUE(out.has("[Browser] " VYN_A2I_NO_WRITE_PATH " has no A2I_Client_Out_Write\n"));
  }
  {
    // Without descriptions the library still loads; results print with empty text.
    setenv("VYN_A2I_LIB", VYN_A2I_NO_DESC_PATH, 1);
    // Makes open() fail after a successful load, to reach the log line that prints the
    // description.
    setenv("SIM_A2I_REFUSE", "all", 1);
    AsoundDevice d;
    StdoutCapture out(dir_.file("out.txt"));
    EXPECT_TRUE(d.load());
    EXPECT_FALSE(d.open());
    out.restore();
    // The space before the newline is where the description would stand. The 1024 bytes show that
    // this is the second attempt.
    EXPECT_TRUE(out.has("1024 bytes x2) failed: 16 \n")) << out.text();
    d.unload();
  }
}

TEST_F(AsoundDeviceTest, OneShotEndpoint) {
  setenv("VYN_A2I_ENDPOINT", "other_out", 1);
  vyn::asoundSetNextEndpoint("input_stereo_3");
  AsoundDevice first;
  // The first device used up the one-shot name, so this one falls through to the environment, and
  // after the unsetenv below to the built-in default.
  AsoundDevice second;
  EXPECT_STREQ(first.endpoint(), "input_stereo_3");
  EXPECT_STREQ(second.endpoint(), "other_out");
  unsetenv("VYN_A2I_ENDPOINT");
  EXPECT_STREQ(second.endpoint(), "input_stereo_3");
  std::string longName(60, 'e');
  vyn::asoundSetNextEndpoint(longName.c_str());
  AsoundDevice third;
  // The 48-byte buffer keeps 47 of the 60 characters and the terminator.
  EXPECT_EQ(std::string(third.endpoint()), std::string(47, 'e'));
}

// Notifications are awaited only once two packages went out: the log of a real-time endpoint
// shows no notification before packages 1 and 2 and exactly one before each later package.
TEST_F(AsoundDeviceTest, PrimingThenOneNotificationPerPackage) {
  unsetenv("SIM_A2I_INSTANT");
  setenv("VYN_A2I_BUF", "1024", 1);
  AsoundDevice d;
  StdoutCapture out(dir_.file("out.txt"));
  ASSERT_TRUE(d.open());
  // 256 frames of 4 bytes fill one 1024-byte package exactly, so each write() sends one package
  // and close() has nothing to pad.
  std::vector<int16_t> block = pattern(256, 1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(d.write(block.data(), 256));
  d.close();
  out.restore();
  EXPECT_EQ(out.count("[Browser] A2I stream started (2 packages queued)\n"), 1u);
  std::vector<std::string> seq;
  for (const std::string& l : lines(log(), "")) {
    if (l.compare(0, 7, "notify ") == 0) seq.push_back("n");
    if (l.compare(0, 6, "write ") == 0) seq.push_back("w");
  }
  EXPECT_EQ(seq, (std::vector<std::string>{"w", "w", "n", "w", "n", "w", "n", "w"}));
  EXPECT_EQ(d.packageTimeouts(), 0u);
}

TEST_F(AsoundDeviceTest, PartialPackagesAndCloseZeroFillsTheRest) {
  AsoundDevice d;
  StdoutCapture out(dir_.file("out.txt"));
  ASSERT_TRUE(d.open());
  std::vector<int16_t> a = pattern(1000, 2), b = pattern(24, 3), c = pattern(25, 4);
  ASSERT_TRUE(d.write(a.data(), 1000));
  EXPECT_EQ(d.packagesWritten(), 0u);
  // 1000 frames are 4000 bytes, 96 short of a package; the 24 frames of b are exactly those 96.
  EXPECT_EQ(d.filled(), 4000u);
  ASSERT_TRUE(d.write(b.data(), 24));  // completes the package: handed over at once
  EXPECT_EQ(d.packagesWritten(), 1u);
  EXPECT_EQ(d.filled(), 0u);
  ASSERT_TRUE(d.write(c.data(), 25));  // 100 bytes of the second package
  EXPECT_EQ(d.filled(), 100u);
  // An empty block on an open device succeeds and leaves the package in progress alone.
  EXPECT_TRUE(d.write(c.data(), 0));
  d.close();
  out.restore();
  EXPECT_TRUE(out.has("[Browser] A2I output closed (2 packages written)\n"));
  std::string w = wav();
  // A 44-byte header and two packages: the second holds the 100 bytes of c and 3996 zero bytes
  // added by close().
  ASSERT_EQ(w.size(), 44u + 8192u);
  std::string expect(reinterpret_cast<const char*>(a.data()), 4000);
  expect.append(reinterpret_cast<const char*>(b.data()), 96);
  expect.append(reinterpret_cast<const char*>(c.data()), 100);
  expect.append(4096 - 100, '\0');
  EXPECT_TRUE(w.compare(44, std::string::npos, expect) == 0);
  EXPECT_FALSE(d.write(a.data(), 10));  // closed
}

// The WAV holds exactly the frames written, and its header is valid for sox.
TEST_F(AsoundDeviceTest, WavHoldsExactlyTheFramesWritten) {
  AsoundDevice d;
  StdoutCapture out(dir_.file("out.txt"));
  ASSERT_TRUE(d.open());
  std::vector<int16_t> all;
  for (int i = 0; i < 7; ++i) {
    std::vector<int16_t> p = pattern(700 + uint32_t(i) * 3, i);
    all.insert(all.end(), p.begin(), p.end());
    ASSERT_TRUE(d.write(p.data(), uint32_t(p.size() / 2)));
  }
  out.restore();
  uint32_t bytes = uint32_t(all.size() * 2);
  // The seven blocks hold 700 to 718 frames, 4963 in all or 19852 bytes. That makes four whole
  // packages, 16384 bytes; the remaining 3468 bytes are still in the package in progress.
  uint32_t full = bytes / 4096 * 4096;
  // Before the close: only whole packages, header matching.
  std::string w = wav();
  ASSERT_EQ(w.size(), 44u + full);
  uint32_t dataSize = 0, riffSize = 0;
  // In this 44-byte header the data size stands at offset 40 and the RIFF size at offset 4. The
  // RIFF size leaves out its own first 8 bytes, hence data plus 36.
  memcpy(&dataSize, w.data() + 40, 4);
  memcpy(&riffSize, w.data() + 4, 4);
  EXPECT_EQ(dataSize, full);
  EXPECT_EQ(riffSize, full + 36);
  EXPECT_TRUE(w.compare(44, full, reinterpret_cast<const char*>(all.data()), full) == 0);
  std::string path = dir_.file("a2i") + "/input_stereo_3-";
  // Error output is merged in, so that a failing soxi shows its message in the test result. The
  // sample count is per channel, so it equals the frames: 16384 / 4 = 4096.
  std::string soxi = "soxi -s " + dir_.file("a2i") + "/*.wav 2>&1";
  const vyn::test::CommandResult samples = vyn::test::runCommand(soxi);
  ASSERT_FALSE(samples.out.empty()) << soxi;
  EXPECT_EQ(strtoul(samples.out.c_str(), nullptr, 10), full / 4) << samples.out;
  // Closed only now, because the padded last package would change the sizes checked above.
  d.close();
}

TEST_F(AsoundDeviceTest, StalledNotificationsTimeOutAfterOneSecond) {
  unsetenv("SIM_A2I_INSTANT");
  // No notification arrives at all. The first two writes still pass because they do not wait for
  // one; the third polls until its deadline.
  setenv("SIM_A2I_STALL_AFTER", "0", 1);
  setenv("VYN_A2I_BUF", "1024", 1);
  AsoundDevice d;
  StdoutCapture out(dir_.file("out.txt"));
  ASSERT_TRUE(d.open());
  std::vector<int16_t> block = pattern(256, 5);
  ASSERT_TRUE(d.write(block.data(), 256));
  ASSERT_TRUE(d.write(block.data(), 256));
  int64_t before = vyn_clock_ms();
  EXPECT_FALSE(d.write(block.data(), 256));
  EXPECT_GE(vyn_clock_ms() - before, 1000);  // the device's own deadline, not a test margin
  EXPECT_EQ(d.packageTimeouts(), 1u);
  // The block that timed out is not counted, so the total stays at the two packages sent before
  // the stall.
  EXPECT_EQ(d.packagesWritten(), 2u);
  d.close();
  out.restore();
}

TEST_F(AsoundDeviceTest, BusyLibraryIsWaitedOut) {
  setenv("SIM_A2I_BUSY", "5", 1);
  AsoundDevice d;
  StdoutCapture out(dir_.file("out.txt"));
  ASSERT_TRUE(d.open());
  // 1024 frames are exactly one default package. Busy replies make nextPackage() sleep and ask
  // again within its deadline, so the write succeeds and no time-out is counted.
  std::vector<int16_t> block = pattern(1024, 6);
  EXPECT_TRUE(d.write(block.data(), 1024));
  EXPECT_EQ(d.packagesWritten(), 1u);
  EXPECT_EQ(d.packageTimeouts(), 0u);
  d.close();
  out.restore();
}

TEST_F(AsoundDeviceTest, FailedWritesLoggedFirstFiveThenEvery500th) {
  setenv("SIM_A2I_WRITE_FAIL", "all", 1);
  setenv("VYN_A2I_BUF", "32", 1);
  AsoundDevice d;
  StdoutCapture out(dir_.file("out.txt"));
  ASSERT_TRUE(d.open());
  // 8 frames fill a 32-byte package, so every write() reaches the failing library call. No package
  // ever counts as written, so none of the 1200 calls waits for a notification.
  std::vector<int16_t> block = pattern(8, 7);
  for (int i = 0; i < 1200; ++i) ASSERT_FALSE(d.write(block.data(), 8));
  d.close();
  out.restore();
  // Exactly 1200: a failed package is given up at once, so close() finds none in progress and adds
  // no further error.
  EXPECT_EQ(d.writeErrors(), 1200u);
  std::vector<std::string> failed = lines(out.text(), "[Browser] A2I Out_Write failed: ");
  std::vector<std::string> expect;
  for (unsigned n : {1u, 2u, 3u, 4u, 5u, 500u, 1000u})
    expect.push_back("[Browser] A2I Out_Write failed: 5 output error (" + std::to_string(n) +
                     " so far)");
  EXPECT_EQ(failed, expect);
}

}  // namespace
