// The raw frame path through the real program: whole I420 frames from a FIFO or from standard
// input, shown on the simulated screen, with and without the KD launcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "raw.h"
#include "presenter_fixture.h"
#include "sandbox_runner.h"
#include "sim_screen.h"
#include "stream_util.h"
#include "temp_dir.h"

using vyn::test::Sandbox;
using ptest::Bytes;

namespace {

using ptest::kDir;

// A frame of distinct bytes per seed (luma, Cb, Cr).
Bytes frame(int w, int h, int seed) {
  Bytes f(static_cast<size_t>(w) * h * 3 / 2);
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed) * 7919u;
  for (auto& b : f) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return f;
}

std::string md5(int w, int h, const Bytes& f) {
  const uint8_t* y = f.data();
  const uint8_t* u = y + static_cast<size_t>(w) * h;
  const uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
  return simscreen::md5I420(static_cast<uint32_t>(w), static_cast<uint32_t>(h), y, u, v);
}

class RawPath : public ptest::PresenterFixture {
 protected:
  RawPath() : PresenterFixture("raw.fifo") {}
  // The presenter in raw mode. `from_stdin`: "--fifo -" with the FIFO as standard input (as the
  // supervisor starts it), else "--fifo raw.fifo".
  pid_t start(int w, int h, bool from_stdin, bool dry, std::vector<std::string> env = {}) {
    std::string args = "--raw " + std::to_string(w) + " " + std::to_string(h) +
                       (from_stdin ? " --fifo -" : " --fifo raw.fifo") + " --ready http.ready" +
                       (dry ? " --dry" : "");
    std::vector<std::string> c = {"/bin/sh", "-c",
                                  from_stdin ? "exec \"$0\" " + args + " < raw.fifo"
                                             : "exec \"$0\" " + args,
                                  vyn::test::binDir() + "/vyn_gpu_video"};
    return startPresenter(c, env, kDir);
  }
  bool waitShown(size_t n, int timeout_ms = 10000) { return PresenterFixture::waitShown(n, timeout_ms); }
};

// Each frame is written once the one before it is on the screen, so none is dropped: every shown
// picture is the frame written, byte for byte, through NV12 and through the planar upload.
TEST_F(RawPath, FramesArePixelExactThroughBothUploadsWithAndWithoutTheLauncher) {
  struct Row {
    bool dry, i420, from_stdin;
  } rows[] = {{false, false, true}, {false, true, true}, {true, false, true},
              {true, true, false}, {false, false, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.dry ? "no launcher" : "launcher") + (r.i420 ? ", gpu.i420" : ", NV12") +
                 (r.from_stdin ? ", standard input" : ", --fifo"));
    unlink((sim_ + "/screen/frames.txt").c_str());
    unlink(ready_.c_str());
    std::string sw = sb_.host(std::string(kDir) + "/gpu.i420");
    if (r.i420)
      put(std::string(kDir) + "/gpu.i420", "");
    else
      unlink(sw.c_str());
    pid_t pid = start(800, 480, r.from_stdin, r.dry);
    int fd = ptest::openWriter(fifo_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ptest::waitForFile(ready_, 10000)) << log();
    std::vector<std::string> want;
    for (int i = 0; i < 4; ++i) {
      running();
      Bytes f = frame(800, 480, i);
      want.push_back(md5(800, 480, f));
      ASSERT_TRUE(ptest::writeAll(fd, f.data(), f.size()));
      ASSERT_TRUE(waitShown(want.size())) << log();
    }
    close(fd);
    EXPECT_EQ(sb_.wait(pid, 10000), 0) << log();
    auto shown = ptest::shownFrames(sim_);
    ASSERT_EQ(shown.size(), want.size()) << log();
    for (size_t i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(shown[i].md5, want[i]) << "picture " << i + 1;
      EXPECT_EQ(shown[i].width, 800);
      EXPECT_EQ(shown[i].height, 480);
      EXPECT_EQ(shown[i].stream_id, -28);
      EXPECT_EQ(shown[i].visible, 1);
    }
    std::string l = log();
    EXPECT_NE(l.find("raw: writer closed\n"), std::string::npos) << l;
    EXPECT_NE(l.find("raw: first frame shown after "), std::string::npos) << l;
    EXPECT_NE(l.find("raw stop (input ended): 4 read, 4 shown, 0 dropped\n"), std::string::npos) << l;
    EXPECT_EQ(l.find("ready, waiting for"), std::string::npos) << "the H.264 session loop ran";
    EXPECT_EQ(vyn::test::readFile(sim_ + "/nv-refused.txt"), "");
    // Upload times are frames read x 33333 us.
    EXPECT_EQ(vyn::test::readFile(sim_ + "/nv-times.txt"), "33333\n66666\n99999\n133332\n");
    unlink((sim_ + "/nv-times.txt").c_str());
  }
}

TEST_F(RawPath, HalfAFrameBeforeTheCloseIsNeverShown) {
  pid_t pid = start(800, 480, true, false);
  int fd = ptest::openWriter(fifo_);
  ASSERT_GE(fd, 0);
  Bytes a = frame(800, 480, 1), b = frame(800, 480, 2);
  ASSERT_TRUE(ptest::writeAll(fd, a.data(), a.size()));
  ASSERT_TRUE(waitShown(1)) << log();
  ASSERT_TRUE(ptest::writeAll(fd, b.data(), b.size() / 2));
  close(fd);
  EXPECT_EQ(sb_.wait(pid, 10000), 0) << log();
  auto shown = ptest::shownFrames(sim_);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].md5, md5(800, 480, a));
  std::string l = log();
  EXPECT_NE(l.find("raw: writer closed\n"), std::string::npos) << l;
  EXPECT_NE(l.find("raw stop (input ended): 1 read, 1 shown, 0 dropped\n"), std::string::npos) << l;
}

// 150 small frames in one write (all of them wait in the FIFO before the first is read): only
// every 60th frame read is shown while more waits, and the newest once the writer is caught up.
TEST_F(RawPath, AWriterFarAheadHasFramesDroppedButEverySixtiethShown) {
  constexpr int kW = 16, kH = 16, kFrames = 150;
  pid_t pid = start(kW, kH, false, false);
  int fd = ptest::openWriter(fifo_);
  ASSERT_GE(fd, 0);
  Bytes all;
  std::vector<std::string> sums;
  for (int i = 0; i < kFrames; ++i) {
    Bytes f = frame(kW, kH, i);
    sums.push_back(md5(kW, kH, f));
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_LT(all.size(), 65536u) << "must fit the FIFO at once";
  ASSERT_TRUE(ptest::writeAll(fd, all.data(), all.size()));
  ASSERT_TRUE(waitShown(3)) << log();
  close(fd);  // the writer stays until the newest frame is shown: it counts as caught up
  EXPECT_EQ(sb_.wait(pid, 10000), 0) << log();
  auto shown = ptest::shownFrames(sim_);
  ASSERT_EQ(shown.size(), 3u) << log();
  EXPECT_EQ(shown[0].md5, sums[59]);
  EXPECT_EQ(shown[1].md5, sums[119]);
  EXPECT_EQ(shown[2].md5, sums[149]);
  std::string l = log();
  EXPECT_NE(l.find("raw: 60 frames read, 1 shown, 59 dropped (old)\n"), std::string::npos) << l;
  EXPECT_NE(l.find("raw: 120 frames read, 2 shown, 118 dropped (old)\n"), std::string::npos) << l;
  EXPECT_NE(l.find("raw: 150 frames read, 3 shown, 147 dropped (old)\n"), std::string::npos) << l;
  EXPECT_NE(l.find("raw stop (input ended): 150 read, 3 shown, 147 dropped\n"), std::string::npos)
      << l;
}

TEST_F(RawPath, AHiddenWindowReadsAndCountsFramesButShowsNone) {
  put("/fs/ram3/vyn-aa-hidden", "");
  pid_t pid = start(800, 480, true, false);
  int fd = ptest::openWriter(fifo_);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) {
    Bytes f = frame(800, 480, i);
    ASSERT_TRUE(ptest::writeAll(fd, f.data(), f.size()));
  }
  close(fd);
  EXPECT_EQ(sb_.wait(pid, 10000), 0) << log();
  EXPECT_TRUE(ptest::shownFrames(sim_).empty());
  std::string l = log();
  unsigned long read = 0, shown = 1, dropped = 0;
  size_t at = l.find("raw stop (input ended): ");
  ASSERT_NE(at, std::string::npos) << l;
  ASSERT_EQ(std::sscanf(l.c_str() + at, "raw stop (input ended): %lu read, %lu shown, %lu dropped",
                        &read, &shown, &dropped),
            3);
  EXPECT_EQ(read, 3u);
  EXPECT_EQ(shown, 0u);
  EXPECT_EQ(vyn::test::readFile(sim_ + "/nv-times.txt"), "") << "nothing uploaded";
}

TEST_F(RawPath, StartFailuresEndWithTwoAndSigtermWithZero) {
  // A FIFO path that does not exist.
  Sandbox::Result r = sb_.run({vyn::test::binDir() + "/vyn_gpu_video", "--raw", "800", "480",
                               "--fifo", "/fs/ram3/none.fifo"},
                              {"SIM_DIR=" + sim_, "LD_LIBRARY_PATH=/opt/sys/lib"}, 10000);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("open /fs/ram3/none.fifo: No such file or directory"), std::string::npos)
      << r.out;
  // No multimedia library instance.
  r = sb_.run({vyn::test::binDir() + "/vyn_gpu_video", "--raw", "800", "480", "--dry"},
              {"SIM_DIR=" + sim_, "SIM_NV_INIT_FAIL=1", "LD_LIBRARY_PATH=/opt/sys/lib"}, 10000);
  EXPECT_EQ(r.status, 2) << r.out;
  // A stop while reading: status 0 and the supervisor named.
  pid_t pid = start(800, 480, false, false);
  int fd = ptest::openWriter(fifo_);
  ASSERT_GE(fd, 0);
  Bytes f = frame(800, 480, 3);
  ASSERT_TRUE(ptest::writeAll(fd, f.data(), f.size()));
  ASSERT_TRUE(waitShown(1)) << log();
  ASSERT_TRUE(sb_.signal(pid, SIGTERM));
  EXPECT_EQ(sb_.wait(pid, 5000), 0) << log();
  close(fd);
  EXPECT_NE(log().find("raw stop (SIGTERM from vyn_supervisor): 1 read, 1 shown, 0 dropped\n"),
            std::string::npos)
      << log();
}

TEST(RawDropRule, NewestFrameUnlessTheSixtieth) {
  struct Row {
    bool waiting;
    uint32_t read;
    bool dropped;
  } rows[] = {{false, 1, false}, {true, 1, true},    {true, 59, true},   {true, 60, false},
              {true, 61, true},  {true, 120, false}, {false, 61, false}, {true, 4294967280u, false}};
  for (const Row& r : rows)
    EXPECT_EQ(raw_drop_frame(r.waiting, r.read), r.dropped) << r.waiting << " " << r.read;
}

}  // namespace
