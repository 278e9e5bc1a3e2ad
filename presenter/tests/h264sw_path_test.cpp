// The software path on the system's own decoder, end to end: a phone-like writer, the presenter
// in the sandbox with "--sw --h264sw" (or the "sw.h264sw" switch), the pictures on the simulated
// screen compared with libavcodec's decoding of the whole macroblock-aligned picture.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "presenter_fixture.h"

using ptest::Bytes;
using vyn::test::Sandbox;

namespace {

using ptest::kDir;

class H264swPath : public ptest::PresenterFixture {
 protected:
  std::string stream(int w, int h, int frames, int keyint = 30) {
    std::string path = sim_ + "/in-" + std::to_string(w) + "x" + std::to_string(h) + "-" +
                       std::to_string(frames) + ".264";
    EXPECT_TRUE(ptest::makeStream(path, w, h, frames, keyint));
    return path;
  }
  // The reference: the coded (macroblock-aligned) pictures, cropping ignored.
  static std::vector<std::string> reference(const std::string& path) {
    return vyn::test::ffmpegFrameMd5s(path, "-flags2 +ignorecrop", "");
  }
  pid_t start(std::vector<std::string> extra) {
    return startPresenter(command(extra));
  }
  // One writer session: the given access units (each followed by a delimiter), then the writer
  // closes.
  void sendUnits(const std::vector<Bytes>& units, int pace_ms) {
    ASSERT_TRUE(ptest::waitForFile(ready_, 10000)) << log();
    int fd = ptest::openWriter(fifo_);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ptest::writeUnits(fd, units, pace_ms, [&](size_t i) {
      if (i % 30 == 0) running();
    }));
    close(fd);
  }
  void send(const std::string& path, int pace_ms) {
    sendUnits(ptest::accessUnits(vyn::test::readBytes(path)), pace_ms);
  }
  // "sw stop (input ended): ..." counters.
  struct Stop {
    unsigned long pictures = 0, shown = 0, skipped = 0, errors = 0;
  };
  Stop stopLine() {
    Stop s;
    const std::string l = log();
    const size_t at = l.find("sw stop (input ended): ");
    EXPECT_NE(at, std::string::npos) << l;
    if (at == std::string::npos) return s;
    EXPECT_EQ(std::sscanf(l.c_str() + at,
                          "sw stop (input ended): %lu pictures, %lu shown, %lu skipped, %lu errors",
                          &s.pictures, &s.shown, &s.skipped, &s.errors),
              4);
    return s;
  }

};

struct Selection {
  const char* name;
  std::vector<std::string> args;
  bool switchFile;  // "sw.h264sw" in the working directory
  int width, height;     // encoded
  int shownW, shownH;    // the whole macroblock-aligned picture
};

class H264swSelection : public H264swPath, public ::testing::WithParamInterface<Selection> {};

TEST_P(H264swSelection, EveryShownPictureEqualsFfmpegs) {
  const Selection& c = GetParam();
  if (c.switchFile) put(std::string(kDir) + "/sw.h264sw", "");
  const std::string in = stream(c.width, c.height, 40);
  const std::vector<std::string> ref = reference(in);
  ASSERT_EQ(ref.size(), 40u);
  pid_t pid = start(c.args);
  send(in, 33);
  EXPECT_EQ(sb_.wait(pid, 20000), 0) << log();
  const auto shown = ptest::shownFrames(sim_);
  ASSERT_FALSE(shown.empty()) << log();
  // Under load a picture waiting for upload may be replaced by the next one, the first too.
  const size_t n = expectExact(shown, ref, c.shownW, c.shownH);
  const Stop s = stopLine();
  EXPECT_EQ(s.pictures, 40u);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_GE(s.shown + s.skipped + 2, s.pictures);
  EXPECT_GE(n, s.shown);
  const std::string l = log();
  EXPECT_NE(l.find("sw: first picture " + std::to_string(c.shownW) + "x" +
                   std::to_string(c.shownH) + " decoded\n"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("sw: 30 pictures, "), std::string::npos) << l;
  EXPECT_EQ(l.find("h264swInit failed"), std::string::npos) << l;
  EXPECT_EQ(l.find("ff: "), std::string::npos) << "FFmpeg decoded instead\n" << l;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, H264swSelection,
    ::testing::Values(Selection{"option", {"--sw", "--h264sw"}, false, 800, 480, 800, 480},
                      Selection{"switch_file", {"--sw"}, true, 800, 480, 800, 480},
                      Selection{"cropped_rows_shown_whole", {"--sw", "--h264sw"}, false, 854, 478,
                                864, 480}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(H264swPath, PersistingSessionsOfTwoSizesAreBothExact) {
  const std::string first = stream(1280, 720, 20);
  const std::string second = stream(640, 368, 20);
  const std::vector<std::string> ref1 = reference(first), ref2 = reference(second);
  pid_t pid = start({"--sw", "--h264sw", "--persist"});
  // Waits (bounded) for the n-th occurrence of a log line.
  auto logged = [&](const char* what, size_t times) {
    for (int i = 0; i < 1000; ++i) {
      const std::string l = log();
      size_t n = 0;
      for (size_t p = l.find(what); p != std::string::npos; p = l.find(what, p + 1)) ++n;
      if (n >= times) return true;
      usleep(10000);
    }
    return false;
  };
  send(first, 33);
  ASSERT_TRUE(logged("writer closed the FIFO", 1)) << log();
  // Ready for the next writer once it says so again (the ready file is made just before).
  ASSERT_TRUE(logged("ready, waiting for annexb.fifo", 2)) << log();
  send(second, 33);
  ASSERT_TRUE(logged("writer closed the FIFO", 2)) << log();
  EXPECT_EQ(sb_.stop(pid), 2) << log();
  std::vector<ptest::Shown> a, b;
  for (const auto& s : ptest::shownFrames(sim_)) {
    if (s.width == 1280) {
      EXPECT_TRUE(b.empty()) << "a picture of the first session after the second began";
      a.push_back(s);
    } else {
      b.push_back(s);
    }
  }
  EXPECT_GE(expectExact(a, ref1, 1280, 720), 18u);
  EXPECT_GE(expectExact(b, ref2, 640, 368), 18u);
  const std::string l = log();
  EXPECT_NE(l.find("sw: first picture 640x368 of this session: display stream opened again"),
            std::string::npos)
      << l;
  EXPECT_EQ(l.find("picture size changed"), std::string::npos) << l;
}

TEST_F(H264swPath, PictureSizeChangeWithinASessionIsCountedAndDropped) {
  const std::string small = stream(320, 240, 10);
  const std::string tall = stream(320, 480, 10);
  Bytes joined = vyn::test::readBytes(small);
  const Bytes second = vyn::test::readBytes(tall);
  joined.insert(joined.end(), second.begin(), second.end());
  const std::vector<std::string> ref = reference(small);
  pid_t pid = start({"--sw", "--h264sw"});
  sendUnits(ptest::accessUnits(joined), 20);
  EXPECT_EQ(sb_.wait(pid, 20000), 0) << log();
  const std::string l = log();
  size_t count = 0;
  for (size_t at = l.find("sw: picture size changed"); at != std::string::npos;
       at = l.find("sw: picture size changed", at + 1))
    ++count;
  EXPECT_EQ(count, 3u) << l;
  const Stop s = stopLine();
  EXPECT_EQ(s.pictures, 20u);
  EXPECT_EQ(s.errors, 10u);
  EXPECT_GE(expectExact(ptest::shownFrames(sim_), ref, 320, 240), 1u);
}

// An access unit that yields two pictures: the first slice of a picture is lost, its second
// slice joins the access unit before it, and the next access unit first finishes the damaged
// picture by concealment and then decodes its own. Every picture is counted (the concealed one
// as an error); only the last of each access unit is shown, as it was when decoded.
TEST_F(H264swPath, AccessUnitOfTwoPicturesShowsOnlyTheLast) {
  const std::string in = sim_ + "/intra.264";
  vyn::test::X264Stream x;
  x.width = 320;
  x.height = 240;
  x.frames = 12;
  x.x264 = "--profile baseline --preset veryfast --keyint 1 --slices 2";
  ASSERT_TRUE(vyn::test::makeX264Stream(in, x));
  const std::vector<std::string> ref = reference(in);
  ASSERT_EQ(ref.size(), 12u);
  std::vector<Bytes> units = ptest::accessUnits(vyn::test::readBytes(in));
  ASSERT_EQ(units.size(), 12u);
  for (size_t k : {7u, 3u}) {
    // The picture's repeated parameter sets would start a new access unit: only its second
    // slice is kept.
    std::vector<Bytes> slices;
    for (const Bytes& n : vyn::test::splitNals(units[k]))
      if (vyn::test::nalType(n) == 5) slices.push_back(n);
    ASSERT_EQ(slices.size(), 2u);
    units[k - 1].insert(units[k - 1].end(), slices[1].begin(), slices[1].end());
    units.erase(units.begin() + static_cast<long>(k));
  }
  pid_t pid = start({"--sw", "--h264sw"});
  sendUnits(units, 50);
  EXPECT_EQ(sb_.wait(pid, 20000), 0) << log();
  const Stop s = stopLine();
  EXPECT_EQ(s.pictures, 12u);
  EXPECT_EQ(s.errors, 2u);
  const auto shown = ptest::shownFrames(sim_);
  ASSERT_FALSE(shown.empty()) << log();
  EXPECT_GE(expectExact(shown, ref, 320, 240), 1u);
}

// Damaged access units (random bytes after real start codes, truncated slices) are counted as
// errors; the session ends normally and the pictures after the next key frame are exact again.
TEST_F(H264swPath, DamagedUnitsAreCountedAndTheStreamRecovers) {
  const std::string in = stream(320, 240, 30, 10);
  const std::vector<std::string> ref = reference(in);
  std::vector<Bytes> units = ptest::accessUnits(vyn::test::readBytes(in));
  ASSERT_EQ(units.size(), 30u);
  std::mt19937 rng(7);
  for (size_t i = 3; i < 9; ++i) {
    Bytes& u = units[i];
    if (i % 2) {
      for (size_t k = 8; k < u.size(); ++k) u[k] = static_cast<uint8_t>(rng());
    } else {
      u.resize(u.size() / 3);
    }
  }
  units.insert(units.begin() + 5, Bytes{0, 0, 0, 1, 0x65, 0xff, 0xff, 0, 0, 0, 1, 0x67, 0});
  pid_t pid = start({"--sw", "--h264sw"});
  sendUnits(units, 20);
  EXPECT_EQ(sb_.wait(pid, 20000), 0) << log();
  const Stop s = stopLine();
  EXPECT_GT(s.errors, 0u);
  const auto shown = ptest::shownFrames(sim_);
  ASSERT_FALSE(shown.empty()) << log();
  // From the key frame at picture 10 on the pictures are exact.
  EXPECT_NE(std::find(ref.begin() + 10, ref.end(), shown.back().md5), ref.end()) << log();
}

}  // namespace
