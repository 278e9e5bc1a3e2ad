// The GPU paths end to end: the presenter in the sandbox with the multimedia-library stand-in,
// whose decoder decodes what the presenter's parser hands it; the pictures on the simulated
// screen are compared with the ffmpeg program's own decoding of the same x264 stream.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox_runner.h"
#include "stream_util.h"
#include "temp_dir.h"

using vyn::test::Sandbox;
using ptest::Bytes;

namespace {

struct IgnorePipe {
  IgnorePipe() { signal(SIGPIPE, SIG_IGN); }
} g_ignore_pipe;

constexpr char kDir[] = "/fs/ram3/vyn-aa-native";

// x264 streams as a phone sends them, made once per test program.
struct StreamKind {
  const char* name;
  const char* x264;
  int frames;
};

const StreamKind kBaselineSlicesRef16 = {
    "baseline_slices_ref16",
    "--profile baseline --preset veryfast --keyint 30 --min-keyint 30 --slices 4 --ref 16 "
    "--level 5.1 --bitrate 1500",
    36};
const StreamKind kBaselineWrap = {
    "baseline_wrap", "--profile baseline --preset veryfast --keyint infinite --ref 3 --bitrate 1500",
    40};
const StreamKind kHigh = {"high_8x8dct_weightp",
                          "--profile high --preset veryfast --keyint 30 --min-keyint 30 --bframes 0 "
                          "--8x8dct --weightp 2 --ref 3 --bitrate 1500",
                          36};
const StreamKind kShort = {"short", "--profile baseline --preset veryfast --keyint 10 --min-keyint 10 "
                                    "--bitrate 1500",
                           30};
const StreamKind kCqm = {"cqm", "--profile high --preset veryfast --cqm jvt --bframes 0", 20};

struct Made {
  std::string path;
  std::vector<std::string> ref;  // ffmpeg's pictures, cut to the top 480 rows
};

vyn::test::TempDir& streamDir() {
  static vyn::test::TempDir d("vyn-gpu-streams");
  return d;
}

const Made& made(const StreamKind& k, int w = 1280, int h = 720) {
  static std::map<std::string, Made> cache;
  std::string key = std::string(k.name) + "-" + std::to_string(w) + "x" + std::to_string(h);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  Made m;
  m.path = streamDir().file(key + ".264");
  vyn::test::X264Stream s;
  s.width = w;
  s.height = h;
  s.frames = k.frames;
  s.x264 = k.x264;
  std::string why;
  EXPECT_TRUE(vyn::test::makeX264Stream(m.path, s, &why)) << why;
  int rows = h < 480 ? h : 480;
  m.ref = vyn::test::ffmpegFrameMd5s(m.path, "",
                                     "crop=" + std::to_string(w) + ":" + std::to_string(rows) + ":0:0");
  EXPECT_EQ(m.ref.size(), static_cast<size_t>(k.frames));
  return cache[key] = m;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class GpuPath : public ::testing::Test {
 protected:
  void SetUp() override {
    VYN_REQUIRE_SANDBOX();
    sim_ = sb_.root() + "/sim";
    ASSERT_EQ(mkdir(sim_.c_str(), 0755), 0);
    ASSERT_EQ(system(("mkdir -p '" + sb_.host(kDir) + "'").c_str()), 0);
    fifo_ = sb_.host(std::string(kDir) + "/annexb.fifo");
    ready_ = sb_.host(std::string(kDir) + "/http.ready");
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0644), 0);
    put(std::string(kDir) + "/gpu.bootwait", "0\n");
    running();
  }
  void put(const std::string& inside, const std::string& text) {
    FILE* f = std::fopen(sb_.host(inside).c_str(), "w");
    ASSERT_NE(f, nullptr) << inside;
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  std::string file(const std::string& name) const {
    return sb_.host(std::string(kDir) + "/" + name);
  }
  bool exists(const std::string& name) const {
    struct stat st;
    return stat(file(name).c_str(), &st) == 0;
  }
  void running() { put("/fs/ram3/vyn-aa-state", "state=running\nphone=1\nsession=1\n"); }
  pid_t start(std::vector<std::string> extra, std::vector<std::string> env = {}) {
    std::vector<std::string> c = {vyn::test::binDir() + "/vyn_gpu_video", "--fifo", "annexb.fifo",
                                  "--ready", "http.ready"};
    c.insert(c.end(), extra.begin(), extra.end());
    env.push_back("SIM_DIR=" + sim_);
    env.push_back("LD_LIBRARY_PATH=/opt/sys/lib");
    log_ = sim_ + "/presenter.log";
    return sb_.start(c, env, log_, kDir);
  }
  pid_t native(std::vector<std::string> env = {}, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--sw", "--crop", "480"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start(args, env);
  }
  // One writer session: the access units, each followed by a delimiter, then the writer closes.
  void send(const std::vector<Bytes>& units, int pace_ms,
            std::function<void(size_t)> before = nullptr) {
    ASSERT_TRUE(ptest::waitForFile(ready_, 10000)) << log();
    int fd = ptest::openWriter(fifo_);
    ASSERT_GE(fd, 0);
    ptest::writeUnits(fd, units, pace_ms, [&](size_t i) {
      if (i % 30 == 0) running();
      if (before) before(i);
    });
    close(fd);
  }
  void send(const std::string& path, int pace_ms, std::function<void(size_t)> before = nullptr) {
    send(ptest::accessUnits(vyn::test::readBytes(path)), pace_ms, before);
  }
  std::string log() const { return vyn::test::readFile(log_); }
  std::string sim(const std::string& name) const { return vyn::test::readFile(sim_ + "/" + name); }

  // Every shown picture is one of the reference pictures, in order; returns how many were shown.
  size_t expectExact(const std::vector<ptest::Shown>& shown, const std::vector<std::string>& ref,
                     size_t from = 0) {
    size_t next = from;
    for (const auto& s : shown) {
      EXPECT_EQ(s.width, 1280);
      EXPECT_EQ(s.height, 480);
      auto it = std::find(ref.begin() + static_cast<long>(next), ref.end(), s.md5);
      EXPECT_NE(it, ref.end()) << "picture " << s.n << " is not a reference picture (or out of order)";
      if (it == ref.end()) break;
      next = static_cast<size_t>(it - ref.begin()) + 1;
    }
    return shown.size();
  }
  // The index of the reference picture a shown one is, or -1.
  static long refIndex(const std::vector<std::string>& ref, const std::string& md5) {
    auto it = std::find(ref.begin(), ref.end(), md5);
    return it == ref.end() ? -1 : static_cast<long>(it - ref.begin());
  }

  Sandbox sb_;
  std::string sim_, fifo_, ready_, log_;
};

class Native1280 : public GpuPath, public ::testing::WithParamInterface<StreamKind> {};

// The verified GPU path: FFmpeg decodes only the first picture (in shadow), every shown picture
// is the graphics unit's and equals ffmpeg's, cut to 480 rows.
TEST_P(Native1280, EveryShownPictureIsTheGpusAndExact) {
  const Made& m = made(GetParam());
  pid_t pid = native();
  send(m.path, 33);
  EXPECT_EQ(sb_.wait(pid, 20000), 0) << log();
  std::string l = log();
  EXPECT_NE(l.find(", native1280: GPU H.264 decoder (FFmpeg fallback)"), std::string::npos) << l;
  EXPECT_NE(l.find("hw: VideoConfigure(H.264 1280x720, 16 surfaces, id -28) = 0x00000000"),
            std::string::npos) << l;
  EXPECT_NE(l.find("hw: decoder ready (ctx "), std::string::npos) << l;
  EXPECT_NE(l.find("hw: GPU decode WORKS: first picture finished in "), std::string::npos) << l;
  EXPECT_NE(l.find("hw: SetVideoSource(0,0,1280,480) = 0x00000000"), std::string::npos) << l;
  EXPECT_NE(l.find("hw: SetVideoDestination(0,0,1280,720) = 0x00000000"), std::string::npos) << l;
  EXPECT_NE(l.find("sw stop (input ended): 1 pictures, 0 shown"), std::string::npos) << l;
  EXPECT_EQ(l.find("GPU decode FAILED"), std::string::npos) << l;
  EXPECT_EQ(vyn::test::readFile(file("video.decoder")), "gpu (nVidia, 1280x720)\n");
  EXPECT_FALSE(exists("gpu.failed"));
  EXPECT_FALSE(exists("keyframe.req"));
  auto shown = ptest::shownFrames(sim_);
  EXPECT_GE(expectExact(shown, m.ref), m.ref.size() / 2) << l;
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().md5, m.ref.front());
  EXPECT_EQ(sim("nv-mismatch.txt"), "");
  EXPECT_EQ(sim("nv-refused.txt"), "");
  EXPECT_EQ(count(sim("nv-decode.txt"), "\n"), m.ref.size()) << "every picture went to the GPU";
}

INSTANTIATE_TEST_SUITE_P(Streams, Native1280,
                         ::testing::Values(kBaselineSlicesRef16, kBaselineWrap, kHigh),
                         [](const auto& info) { return std::string(info.param.name); });

class Direct : public GpuPath, public ::testing::WithParamInterface<StreamKind> {};

// Without --sw every picture goes to the graphics unit and is rendered at once.
TEST_P(Direct, EveryPictureIsDecodedAndRenderedExactly) {
  const Made& m = made(GetParam());
  pid_t pid = start({});
  send(m.path, 33);
  EXPECT_EQ(sb_.wait(pid, 20000), 0) << log();
  std::string l = log();
  EXPECT_NE(l.find("VideoConfigure(H.264 1280x720, 16 surfaces, id -28) = 0x00000000"),
            std::string::npos) << l;
  EXPECT_NE(l.find("SetVideoSource(0,0,1280,480) = 0x00000000"), std::string::npos) << l;
  EXPECT_NE(l.find("SetVideoDestination(0,0,1280,720) = 0x00000000"), std::string::npos) << l;
  EXPECT_EQ(count(l, "bitstream mode: as received"), 1u) << l;
  std::string total = std::to_string(m.ref.size());
  EXPECT_NE(l.find("stop: " + total + " pictures, " + total + " rendered, 0 decode errors"),
            std::string::npos) << l;
  auto shown = ptest::shownFrames(sim_);
  EXPECT_EQ(expectExact(shown, m.ref), m.ref.size()) << l;
  EXPECT_EQ(sim("nv-mismatch.txt"), "");
  EXPECT_EQ(sim("nv-refused.txt"), "");
}

INSTANTIATE_TEST_SUITE_P(Streams, Direct,
                         ::testing::Values(kBaselineSlicesRef16, kBaselineWrap, kHigh),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
