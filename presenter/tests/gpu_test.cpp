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

#include "presenter_fixture.h"
#include "sandbox_runner.h"
#include "stream_util.h"
#include "temp_dir.h"

using vyn::test::Sandbox;
using ptest::Bytes;
using ptest::kDir;

namespace {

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
// Coded 1280 x 720, shown 1280 x 480: the stream crops its bottom 240 rows (15 macroblock rows).
const StreamKind kCropped = {"cropped_bottom_240",
                             "--profile baseline --preset veryfast --keyint 15 --min-keyint 15 "
                             "--ref 3 --crop-rect 0,0,0,240 --bitrate 1500",
                             30};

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

class GpuPath : public ptest::PresenterFixture {
 protected:
  std::string file(const std::string& name) const {
    return sb_.host(std::string(kDir) + "/" + name);
  }
  bool exists(const std::string& name) const {
    struct stat st;
    return stat(file(name).c_str(), &st) == 0;
  }
  pid_t start(const std::vector<std::string>& extra, std::vector<std::string> env = {}) {
    return startPresenter(command(extra), env, kDir);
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
  std::string sim(const std::string& name) const { return vyn::test::readFile(sim_ + "/" + name); }

  // The fixture's check with this file's usual size: the top 480 rows of a 1280-wide stream.
  size_t expectExact(const std::vector<ptest::Shown>& shown, const std::vector<std::string>& ref,
                     int width = 1280, int height = 480) {
    return PresenterFixture::expectExact(shown, ref, width, height);
  }
  // The index of the reference picture a shown one is, or -1.
  static long refIndex(const std::vector<std::string>& ref, const std::string& md5) {
    auto it = std::find(ref.begin(), ref.end(), md5);
    return it == ref.end() ? -1 : static_cast<long>(it - ref.begin());
  }

  // Waits (bounded) until the log holds `what` `n` times.
  bool waitLog(const std::string& what, size_t n = 1, int timeout_ms = 15000) {
    int64_t end = ptest::monoMs() + timeout_ms;
    while (count(log(), what) < n) {
      if (ptest::monoMs() >= end) return false;
      ptest::sleepMs(10);
    }
    return true;
  }
  bool waitSim(const std::string& name, const std::string& what, size_t n, int timeout_ms = 15000) {
    int64_t end = ptest::monoMs() + timeout_ms;
    while (count(sim(name), what) < n) {
      if (ptest::monoMs() >= end) return false;
      ptest::sleepMs(10);
    }
    return true;
  }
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
  // How many are rendered depends on the machine (a render waits while newer input is there);
  // the first one always is.
  auto shown = ptest::shownFrames(sim_);
  EXPECT_GE(expectExact(shown, m.ref), 3u) << l;
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().md5, m.ref.front());
  EXPECT_EQ(sim("nv-mismatch.txt"), "");
  EXPECT_EQ(sim("nv-refused.txt"), "");
  EXPECT_EQ(count(sim("nv-decode.txt"), "\n"), m.ref.size()) << "every picture went to the GPU";
}

INSTANTIATE_TEST_SUITE_P(Streams, Native1280,
                         ::testing::Values(kBaselineSlicesRef16, kBaselineWrap, kHigh),
                         [](const auto& info) { return std::string(info.param.name); });

// B pictures: the stand-in's decoder gives them out late, so they are checked by the references
// the presenter names and by its lines, not by pixels.
TEST_F(GpuPath, BPicturesAreDecodedWithTheirReferencesRight) {
  StreamKind b = {"bframes", "--profile main --preset veryfast --keyint 30 --bframes 2 --ref 3 "
                             "--bitrate 1500",
                  30};
  const Made& m = made(b, 640, 480);
  pid_t pid = native();
  send(m.path, 33);
  EXPECT_EQ(sb_.wait(pid, 20000), 0) << log();
  std::string l = log();
  EXPECT_EQ(count(l, "hw: B pictures in this stream (shown in decode order)"), 1u) << l;
  EXPECT_EQ(l.find("GPU decode FAILED"), std::string::npos) << l;
  EXPECT_EQ(count(sim("nv-decode.txt"), "\n"), m.ref.size());
  EXPECT_EQ(sim("nv-mismatch.txt"), "");
  EXPECT_EQ(sim("nv-refused.txt"), "");
}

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

// A stream that crops 16 rows or more: the graphics unit's decoder is configured for the coded
// size (16 x its macroblocks) and the shown part is cut out by the source rectangle, in both GPU
// modes. Asked for more rows than the stream shows, the source stays at the shown height.
struct CropCase {
  const char* name;
  bool native;
};
class CroppedStream : public GpuPath, public ::testing::WithParamInterface<CropCase> {};

TEST_P(CroppedStream, DecodedAtTheCodedSizeAndShownAsCropped) {
  const Made& m = made(kCropped);
  ASSERT_EQ(vyn::test::ffmpegFrameMd5s(m.path).size(), m.ref.size());
  const bool native = GetParam().native;
  pid_t pid = native ? start({"--sw", "--crop", "720"}) : start({"--rows", "720"});
  send(m.path, 33);
  EXPECT_EQ(sb_.wait(pid, 20000), 0) << log();
  std::string l = log();
  const std::string hw = native ? "hw: " : "";
  EXPECT_NE(l.find(hw + "VideoConfigure(H.264 1280x720, 16 surfaces, id -28) = 0x00000000"),
            std::string::npos) << l;
  EXPECT_NE(l.find(hw + "SetVideoSource(0,0,1280,480) = 0x00000000"), std::string::npos) << l;
  EXPECT_NE(l.find(hw + "SetVideoDestination(0,0,1280,720) = 0x00000000"), std::string::npos) << l;
  auto shown = ptest::shownFrames(sim_);
  ASSERT_FALSE(shown.empty()) << l;
  EXPECT_EQ(shown.front().md5, m.ref.front());
  if (native) {
    EXPECT_NE(l.find("hw: GPU decode WORKS: first picture finished in "), std::string::npos) << l;
    EXPECT_EQ(l.find("GPU decode FAILED"), std::string::npos) << l;
    EXPECT_EQ(vyn::test::readFile(file("video.decoder")), "gpu (nVidia, 1280x480)\n");
    EXPECT_GE(expectExact(shown, m.ref), 3u) << l;
  } else {
    std::string total = std::to_string(m.ref.size());
    EXPECT_NE(l.find("stop: " + total + " pictures, " + total + " rendered, 0 decode errors"),
              std::string::npos) << l;
    EXPECT_EQ(expectExact(shown, m.ref), m.ref.size()) << l;
  }
  EXPECT_EQ(count(sim("nv-decode.txt"), "\n"), m.ref.size()) << "every picture went to the GPU";
  EXPECT_EQ(sim("nv-mismatch.txt"), "");
  EXPECT_EQ(sim("nv-refused.txt"), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, CroppedStream,
                         ::testing::Values(CropCase{"native1280", true}, CropCase{"direct", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SwitchCase {
  const char* name;
  std::vector<std::string> files;
  const char* mode;  // the "bitstream mode" line
  // The start code a slice reaches the decoder with, from the one it has in the stream.
  int (*cut)(int received);
};

class BitstreamSwitch : public GpuPath, public ::testing::WithParamInterface<SwitchCase> {};

// The switch files cut the slices' start codes before the decoder call; the pictures stay exact.
TEST_P(BitstreamSwitch, SlicesAreCutAsTheSwitchesSay) {
  const SwitchCase& k = GetParam();
  const Made& m = made(kBaselineSlicesRef16);
  for (const std::string& f : k.files) put(std::string(kDir) + "/" + f, "");
  pid_t pid = start({});
  send(m.path, 33);
  EXPECT_EQ(sb_.wait(pid, 20000), 0) << log();
  std::string l = log();
  EXPECT_EQ(count(l, "bitstream mode: "), 1u) << l;
  EXPECT_NE(l.find(std::string("bitstream mode: ") + k.mode + "\n"), std::string::npos) << l;
  // Per picture, the start codes of its slices as the stream has them, cut as the switch says.
  std::vector<std::string> want;
  for (const Bytes& au : ptest::accessUnits(vyn::test::readBytes(m.path))) {
    std::string sc;
    for (const Bytes& n : vyn::test::splitNals(au)) {
      int type = vyn::test::nalType(n);
      if (type != 1 && type != 5) continue;
      int received = (n.size() > 4 && n[2] == 0) ? 4 : 3;
      sc += (sc.empty() ? "" : ",") + std::to_string(k.cut(received));
    }
    if (!sc.empty()) want.push_back(sc);
  }
  std::vector<std::string> got;
  std::istringstream decoded(sim("nv-decode.txt"));
  for (std::string line; std::getline(decoded, line);) {
    size_t at = line.find(" sc ");
    if (at != std::string::npos) got.push_back(line.substr(at + 4, line.find(' ', at + 4) - at - 4));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(expectExact(ptest::shownFrames(sim_), m.ref), m.ref.size()) << l;
}

INSTANTIATE_TEST_SUITE_P(
    Files, BitstreamSwitch,
    ::testing::Values(SwitchCase{"none", {}, "as received", [](int r) { return r; }},
                      SwitchCase{"nosc", {"gpu.nosc"}, "no start code", [](int) { return 0; }},
                      SwitchCase{"sc3", {"gpu.sc3"}, "3-byte start code", [](int) { return 3; }},
                      SwitchCase{"both", {"gpu.nosc", "gpu.sc3"}, "no start code",
                                 [](int) { return 0; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Removing the switch while pictures come: the next picture goes with its start codes, and the
// change is logged once.
TEST_F(GpuPath, RemovingTheSwitchSendsTheStartCodesAgain) {
  const Made& m = made(kShort);
  put(std::string(kDir) + "/gpu.nosc", "");
  pid_t pid = start({});
  // The switch goes once the first 15 pictures were decoded without start codes: a busy
  // presenter may lag behind the writer, and the file is read at each picture.
  send(m.path, 33, [&](size_t i) {
    if (i == 15) {
      EXPECT_TRUE(waitSim("nv-decode.txt", " sc 0 ", 15)) << sim("nv-decode.txt");
      unlink(file("gpu.nosc").c_str());
    }
  });
  EXPECT_EQ(sb_.wait(pid, 20000), 0) << log();
  std::string l = log();
  size_t nosc = l.find("bitstream mode: no start code\n");
  size_t again = l.find("bitstream mode: as received\n");
  ASSERT_NE(nosc, std::string::npos) << l;
  ASSERT_NE(again, std::string::npos) << l;
  EXPECT_LT(nosc, again);
  EXPECT_EQ(count(l, "bitstream mode: "), 2u) << l;
  std::string decoded = sim("nv-decode.txt");
  EXPECT_GE(count(decoded, " sc 0 "), 10u) << decoded;
  EXPECT_GE(count(decoded, " sc 4 ") + count(decoded, " sc 3 "), 10u) << decoded;
  EXPECT_EQ(expectExact(ptest::shownFrames(sim_), m.ref), m.ref.size()) << l;
}

// The direct mode's per-picture failure lines: the first 20, then every 300th with its count.
TEST_F(GpuPath, DirectModeFailureLinesAreLimited) {
  StreamKind many = {"tiny", "--profile baseline --preset veryfast --keyint 30 --bitrate 100", 330};
  const Made& m = made(many, 64, 64);
  pid_t pid = start({}, {"SIM_NV_FAIL=VideoDecode:1:0x80000001"});
  send(m.path, 0);
  EXPECT_EQ(sb_.wait(pid, 30000), 0) << log();
  std::string l = log();
  EXPECT_EQ(count(l, "-> VideoDecode 0x80000001"), 21u) << l;
  EXPECT_NE(l.find("pic 319  frame_num "), std::string::npos) << l;
  EXPECT_NE(l.find(" [320 failures so far]"), std::string::npos) << l;
  EXPECT_NE(l.find("stop: 330 pictures, 0 rendered, 330 decode errors"), std::string::npos) << l;
}

// A stream that starts without an IDR picture: each access unit is skipped with the parser's
// reason until the first picture, then the direct mode is silent about it.
TEST_F(GpuPath, DirectModeSkipsUntilTheFirstIdrPicture) {
  const Made& m = made(kShort);
  std::vector<Bytes> units = ptest::accessUnits(vyn::test::readBytes(m.path));
  // Parameter sets of the first unit kept, its IDR picture and the next four pictures dropped.
  std::vector<Bytes> cut;
  Bytes sets;
  for (const Bytes& n : vyn::test::splitNals(units[0]))
    if (vyn::test::nalType(n) == 7 || vyn::test::nalType(n) == 8) sets.insert(sets.end(), n.begin(), n.end());
  Bytes first = sets;
  first.insert(first.end(), units[5].begin(), units[5].end());
  cut.push_back(first);
  cut.insert(cut.end(), units.begin() + 6, units.end());
  pid_t pid = start({});
  send(cut, 33);
  EXPECT_EQ(sb_.wait(pid, 20000), 0) << log();
  std::string l = log();
  EXPECT_EQ(count(l, "AU skipped (-2): waiting for IDR"), 5u) << l;  // pictures 5 to 9
  EXPECT_NE(l.find("stop: 20 pictures, 20 rendered, 0 decode errors"), std::string::npos) << l;
}

struct FaultCase {
  const char* name;
  std::vector<std::string> env;
  const StreamKind* stream;
  std::vector<std::string> lines;  // each must be in the log
  bool gpu_failed;                 // "gpu.failed" made
  bool keyframe_req;               // "keyframe.req" made
  int status;
  // Reference pictures that must not be shown (FFmpeg waits for the next IDR picture instead of
  // showing pictures against stale references): [hole_from, hole_to).
  long hole_from = 0, hole_to = 0;
};

class Fault : public GpuPath, public ::testing::WithParamInterface<FaultCase> {};

// Each failure of the graphics path: its lines, the marks it leaves for the supervisor and the
// phone, the exit status, and the pictures that follow (each one exact, from FFmpeg).
TEST_P(Fault, LinesMarksStatusAndPictures) {
  const FaultCase& k = GetParam();
  const Made& m = made(*k.stream);
  put(std::string(kDir) + "/sw.deblock", "");  // FFmpeg's pictures then equal the GPU's
  pid_t pid = native(k.env);
  send(m.path, 33);
  EXPECT_EQ(sb_.wait(pid, 20000), k.status) << log();
  std::string l = log();
  for (const std::string& line : k.lines) EXPECT_NE(l.find(line), std::string::npos) << line << "\n" << l;
  EXPECT_EQ(exists("gpu.failed"), k.gpu_failed) << l;
  EXPECT_EQ(exists("keyframe.req"), k.keyframe_req) << l;
  if (k.gpu_failed) {
    std::string decoder = vyn::test::readFile(file("video.decoder"));
    EXPECT_EQ(decoder.rfind("ffmpeg (GPU failed: ", 0), 0u) << decoder;
  }
  auto shown = ptest::shownFrames(sim_);
  expectExact(shown, m.ref);
  if (k.status == 0) {
    ASSERT_FALSE(shown.empty()) << l;
    EXPECT_GE(refIndex(m.ref, shown.back().md5), static_cast<long>(m.ref.size()) - 10)
        << "the picture goes on into the last key-frame interval";
  }
  for (const auto& s : shown) {
    long i = refIndex(m.ref, s.md5);
    EXPECT_FALSE(i >= k.hole_from && i < k.hole_to) << "picture " << i << " shown\n" << l;
  }
  EXPECT_EQ(sim("nv-mismatch.txt"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Fault,
    ::testing::Values(
        FaultCase{"decode_error_before_verification",
                  {"SIM_NV_FAIL=VideoDecode:1:0x80000001"}, &kShort,
                  {"GPU decode FAILED (VideoDecode error) after 0 pictures: switching to the "
                   "software decoder (FFmpeg)",
                   "GPU decode state (VideoDecode error): submitted 0, VLD sem 0, PDEC sem 0, ctx ",
                   "  ctx+530: 5e000530 5e000534", "software fallback: new libnmsdk instance 0x",
                   "FFmpeg already has the stream: the picture continues at once"},
                  true, false, 0},
        FaultCase{"decode_error_after_verification",
                  {"SIM_NV_FAIL=VideoDecode:6:0x80000001"}, &kShort,
                  {"hw: GPU decode WORKS", "GPU decode FAILED (VideoDecode error) after 5 pictures"},
                  true, true, 0, 5, 10},
        FaultCase{"pdec_stuck", {"SIM_NV_PDEC_STOP=1"}, &kShort,
                  {"GPU decode FAILED (picture not finished by the GPU) after 1 pictures",
                   "submitted 1, VLD sem 1, PDEC sem 0"},
                  true, false, 0},
        FaultCase{"no_surface", {"SIM_NV_NO_SURFACE=1"}, &kShort,
                  {"GPU decode FAILED (VideoDecode error) after 0 pictures"}, true, false, 0},
        FaultCase{"no_decoder_internals", {"SIM_NV_NO_INTERNALS=1"}, &kShort,
                  {"hw: decoder internals not found (ctx ",
                   "GPU decode FAILED (decoder set-up) after 0 pictures"},
                  true, true, 0},
        FaultCase{"second_instance_refused",
                  {"SIM_NV_FAIL=VideoDecode:1:0x80000001", "SIM_NV_REFUSE_INSTANCE=2"}, &kShort,
                  {"software fallback: new libnmsdk instance (nil) Init 0xffffffff",
                   "software fallback impossible: no picture until the next restart"},
                  true, false, 4},
        FaultCase{"take_over_without_camera", {"SIM_NV_FAIL=VideoDecode:5:0x80110053"}, &kShort,
                  {"GPU decode FAILED (VideoDecode timed out) after 4 pictures"}, true, true, 0,
                  4, 10},
        FaultCase{"custom_scaling_matrices", {}, &kCqm,
                  {"hw: AU not usable for the GPU (-3): ",
                   "GPU decode FAILED (stream not supported by the GPU path) after 0 pictures"},
                  true, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A persisting presenter: the next writer's stream of another size starts with an IDR picture, so
// the decoder is configured again for it and verified again; no fallback.
TEST_F(GpuPath, NextSessionOfAnotherSizeIsConfiguredAndVerifiedAgain) {
  const Made& first = made(kShort);
  const Made& second = made(kShort, 640, 480);
  pid_t pid = native({}, {"--persist"});
  send(first.path, 33);
  ASSERT_TRUE(waitLog("session ended: window hidden, waiting for the next session")) << log();
  size_t shown_first = ptest::shownFrames(sim_).size();
  send(second.path, 33);
  ASSERT_TRUE(waitLog("session ended: window hidden, waiting for the next session", 2)) << log();
  EXPECT_EQ(sb_.stop(pid), 2) << log();  // stopped while waiting for a writer
  std::string l = log();
  EXPECT_NE(l.find("hw: session ended after 30 GPU pictures"), std::string::npos) << l;
  EXPECT_NE(l.find("hw: picture size 640x480, decoder 1280x720: the decoder is configured again "
                   "(same window and stream)"),
            std::string::npos) << l;
  EXPECT_NE(l.find("hw: SetVideoSource(0,0,640,480) = 0x00000000, SetVideoDestination(0,0,1280,720) "
                   "= 0x00000000"),
            std::string::npos) << l;
  EXPECT_EQ(count(l, "hw: decoder ready ("), 2u) << l;
  EXPECT_EQ(count(l, "hw: GPU decode WORKS"), 2u) << l;
  EXPECT_EQ(l.find("GPU decode FAILED"), std::string::npos) << l;
  EXPECT_EQ(vyn::test::readFile(file("video.decoder")), "gpu (nVidia, 640x480)\n");
  auto shown = ptest::shownFrames(sim_);
  ASSERT_GT(shown.size(), shown_first);
  std::vector<ptest::Shown> a(shown.begin(), shown.begin() + static_cast<long>(shown_first));
  std::vector<ptest::Shown> b(shown.begin() + static_cast<long>(shown_first), shown.end());
  EXPECT_GE(expectExact(a, first.ref), 3u);
  EXPECT_GE(expectExact(b, second.ref, 640, 480), 3u);
  long first_of_second = refIndex(second.ref, b.front().md5);
  EXPECT_TRUE(first_of_second >= 0 && first_of_second < 10) << "shown from its first key frame on";
  EXPECT_EQ(sim("nv-mismatch.txt"), "");
}

// Within one session a new size cannot be taken by the decoder: FFmpeg goes on with it.
TEST_F(GpuPath, SizeChangeWithinASessionFallsBack) {
  const Made& first = made(kShort);
  const Made& second = made(kShort, 640, 480);
  std::vector<Bytes> units = ptest::accessUnits(vyn::test::readBytes(first.path));
  std::vector<Bytes> more = ptest::accessUnits(vyn::test::readBytes(second.path));
  const size_t idr = units.size();  // the second stream's first access unit
  units.insert(units.end(), more.begin(), more.end());
  put(std::string(kDir) + "/sw.deblock", "");
  pid_t pid = native();
  // The uploader shows the newest picture it finds, so on a busy machine a later picture can take
  // the place of the first one after the fallback (the uploader thread is only started by it):
  // the next access unit waits until that first picture is on the screen.
  auto small_shown = [&] {
    running();
    for (const auto& s : ptest::shownFrames(sim_))
      if (s.width == 640) return true;
    return false;
  };
  send(units, 33, [&](size_t i) {
    if (i == idr + 1) {
      EXPECT_TRUE(vyn::test::waitUntil(small_shown, 20000, 20)) << log();
    }
  });
  EXPECT_EQ(sb_.wait(pid, 20000), 0) << log();
  std::string l = log();
  EXPECT_NE(l.find("hw: picture size 640x480, decoder 1280x720\n"), std::string::npos) << l;
  EXPECT_NE(l.find("GPU decode FAILED (picture size changed) after 30 pictures"),
            std::string::npos) << l;
  EXPECT_TRUE(exists("gpu.failed"));
  std::vector<ptest::Shown> small;
  for (const auto& s : ptest::shownFrames(sim_))
    if (s.width == 640) small.push_back(s);
  ASSERT_FALSE(small.empty()) << l;
  EXPECT_EQ(expectExact(small, second.ref, 640, 480), small.size());
  EXPECT_EQ(small.front().md5, second.ref.front()) << "FFmpeg goes on from the IDR picture";
}

// A CarPlay still screen: the last GPU picture is rendered again while the window is visible, and
// not while it is hidden.
TEST_F(GpuPath, CarPlayStillScreenRepeatsTheLastGpuPictureWhileVisible) {
  const Made& m = made(kShort);
  put(std::string(kDir) + "/carplay.session", "");
  pid_t pid = native({}, {"--persist"});
  ASSERT_TRUE(ptest::waitForFile(ready_, 10000)) << log();
  int fd = ptest::openWriter(fifo_);
  ASSERT_GE(fd, 0);
  std::vector<Bytes> units = ptest::accessUnits(vyn::test::readBytes(m.path));
  ptest::writeUnits(fd, units, 33, [&](size_t i) {
    if (i % 30 == 0) running();
  });
  // The writer stays, silent: repeats of the last picture follow.
  auto last_is_repeated = [&](size_t times) {
    int64_t end = ptest::monoMs() + 15000;
    for (;;) {
      auto shown = ptest::shownFrames(sim_);
      size_t same = 0;
      for (auto it = shown.rbegin(); it != shown.rend() && it->md5 == m.ref.back(); ++it) ++same;
      if (same >= times + 1) return true;
      if (ptest::monoMs() >= end) return false;
      running();
      ptest::sleepMs(20);
    }
  };
  ASSERT_TRUE(last_is_repeated(3)) << log();
  std::string hidden = sb_.host("/fs/ram3/vyn-aa-hidden");
  ASSERT_TRUE(ptest::touchAged(hidden, 0));
  ASSERT_TRUE(waitLog("hide (Kivo page)")) << log();
  // Hidden for at least one more round of the window policy (it applies itself every 2 s).
  size_t hides = count(sim("wal.log"), "setVisible 1024 0");
  for (int i = 0; i < 300 && count(sim("wal.log"), "setVisible 1024 0") <= hides; ++i) {
    running();
    ptest::sleepMs(20);
  }
  size_t while_hidden = ptest::shownFrames(sim_).size();
  unlink(hidden.c_str());
  ASSERT_TRUE(waitLog("show (Android Auto page)", 2)) << log();
  size_t before = ptest::shownFrames(sim_).size();
  int64_t end = ptest::monoMs() + 15000;
  while (ptest::shownFrames(sim_).size() < before + 2 && ptest::monoMs() < end) {
    running();
    ptest::sleepMs(20);
  }
  close(fd);
  ASSERT_TRUE(waitLog("CarPlay session ended: ")) << log();
  EXPECT_EQ(sb_.stop(pid), 2);
  auto shown = ptest::shownFrames(sim_);
  EXPECT_GE(shown.size(), before + 2) << "repeats again once shown";
  for (const auto& s : shown) EXPECT_EQ(s.visible, 1) << "picture " << s.n << " while hidden";
  EXPECT_LE(while_hidden, before);
  std::string l = log();
  unsigned long sw_repeats = 99, gpu_repeats = 0;
  size_t at = l.find("CarPlay session ended: ");
  ASSERT_EQ(std::sscanf(l.c_str() + at, "CarPlay session ended: %lu still-screen repeats (GPU %lu)",
                        &sw_repeats, &gpu_repeats),
            2) << l;
  EXPECT_EQ(sw_repeats, 0u);
  size_t rendered = 0;
  for (const auto& s : shown) rendered += s.md5 == m.ref.back() ? 1 : 0;
  EXPECT_EQ(gpu_repeats + 1, rendered) << l;
}

// Input that never pauses: a picture is not rendered while a newer one waits and the last render
// is recent, yet the window never freezes on one picture: a picture that comes 100 ms or more
// after the last render is rendered although input waits (the 40th is held up 150 ms in the
// decoder, so that this is so on any machine).
TEST_F(GpuPath, UnpacedInputSkipsRendersButThePictureMovesOn) {
  StreamKind many = {"many", "--profile baseline --preset veryfast --keyint 30 --bitrate 800", 160};
  const Made& m = made(many, 320, 240);
  pid_t pid = native({"SIM_NV_SLOW=VideoDecode:40:150"});
  send(m.path, 0);
  EXPECT_EQ(sb_.wait(pid, 30000), 0) << log();
  std::string l = log();
  unsigned long submitted = 0, shown = 0, skipped = 0;
  size_t at = l.find("hw: 150 pictures on the GPU, ");
  ASSERT_NE(at, std::string::npos) << l;
  ASSERT_EQ(std::sscanf(l.c_str() + at, "hw: %lu pictures on the GPU, %lu shown, %lu skipped",
                        &submitted, &shown, &skipped),
            3) << l;
  EXPECT_GT(skipped, 0u) << l;
  EXPECT_EQ(shown + skipped, 150u) << l;
  auto frames = ptest::shownFrames(sim_);
  EXPECT_EQ(expectExact(frames, m.ref, 320, 240), frames.size());
  std::vector<long> indexes;
  for (const auto& f : frames) indexes.push_back(refIndex(m.ref, f.md5));
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), 0), indexes.end()) << l;
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), 39), indexes.end())
      << "the picture after a 150 ms decode is rendered\n" << l;
}

// A take-over result while the parking camera was on a moment ago: the display is lost, not the
// GPU; once the camera is off the presenter ends with 3 for a fresh start and notes the restart.
TEST_F(GpuPath, TakeOverAfterTheCameraLosesTheDisplay) {
  const Made& m = made(kShort);
  std::string pdc = sb_.host("/fs/ram3/vyn-aa-pdc");
  ASSERT_TRUE(ptest::touchAged(pdc, 0));
  pid_t pid = native({"SIM_NV_FAIL=VideoDecode:5:0x80110053"});
  send(m.path, 33, [&](size_t) {
    if (log().find("display LOST: ") != std::string::npos) unlink(pdc.c_str());
  });
  EXPECT_EQ(sb_.wait(pid, 20000), 3) << log();
  std::string l = log();
  EXPECT_NE(l.find("display LOST: VideoDecode (after PDC / camera) = 0x80110053"),
            std::string::npos) << l;
  EXPECT_NE(l.find("display lost: exit, vyn_supervisor starts a fresh vyn_gpu_video"),
            std::string::npos) << l;
  EXPECT_EQ(l.find("GPU decode FAILED"), std::string::npos) << l;
  EXPECT_FALSE(exists("gpu.failed"));
  std::istringstream ledger(vyn::test::readFile(file("gpu.restarts")));
  long entry = 0;
  EXPECT_TRUE(static_cast<bool>(ledger >> entry)) << l;
}

// The next session's new size is refused by the decoder: the line names the new size and the one
// the decoder had, and FFmpeg takes the stream.
TEST_F(GpuPath, RefusedReconfigurationNamesTheOldSize) {
  const Made& first = made(kShort);
  const Made& second = made(kShort, 640, 480);
  put(std::string(kDir) + "/sw.deblock", "");
  // VideoConfigure calls: the decoding stream, the dummy stream at the display set-up, then the
  // decoding stream again for the new size.
  pid_t pid = native({"SIM_NV_FAIL_ONCE=VideoConfigure:3:80000001"}, {"--persist"});
  send(first.path, 33);
  ASSERT_TRUE(waitLog("session ended: window hidden, waiting for the next session")) << log();
  send(second.path, 33);
  ASSERT_TRUE(waitLog("session ended: window hidden, waiting for the next session", 2)) << log();
  EXPECT_EQ(sb_.stop(pid), 2) << log();
  std::string l = log();
  EXPECT_NE(l.find("hw: picture size 640x480, decoder 1280x720: the decoder is configured again"),
            std::string::npos) << l;
  EXPECT_NE(l.find("hw: VideoConfigure(H.264 640x480, 16 surfaces, id -28) = 0x80000001"),
            std::string::npos) << l;
  EXPECT_NE(l.find("hw: picture size 640x480, decoder 1280x720\n"), std::string::npos) << l;
  EXPECT_EQ(l.find("decoder 640x480"), std::string::npos) << l;
  EXPECT_NE(l.find("GPU decode FAILED (decoder could not be configured again) after 30 pictures"),
            std::string::npos) << l;
  std::vector<ptest::Shown> small;
  for (const auto& s : ptest::shownFrames(sim_))
    if (s.width == 640) small.push_back(s);
  ASSERT_FALSE(small.empty()) << l;
  EXPECT_EQ(expectExact(small, second.ref, 640, 480), small.size());
}

// The next session's new size finds the decoder still busy (its finished-picture counter set back
// by a reset of the graphics unit): the decoder is not configured again and FFmpeg takes the
// stream from its IDR picture.
TEST_F(GpuPath, BusyDecoderAtANewSizeIsNotConfiguredAgain) {
  const Made& first = made(kShort);
  const Made& second = made(kShort, 640, 480);
  put(std::string(kDir) + "/sw.deblock", "");
  pid_t pid = native({"SIM_NV_PDEC_RESET=1"}, {"--persist"});
  send(first.path, 33);
  ASSERT_TRUE(waitLog("session ended: window hidden, waiting for the next session")) << log();
  vyn::test::writeFile(sim_ + "/nv-pdec-reset", "");
  ASSERT_TRUE(ptest::waitForFile(sim_ + "/nv-pdec-reset.done", 10000));
  send(second.path, 33);
  ASSERT_TRUE(waitLog("session ended: window hidden, waiting for the next session", 2)) << log();
  EXPECT_EQ(sb_.stop(pid), 2) << log();
  std::string l = log();
  size_t busy = l.find("hw: the GPU is still busy: decoder not changed\n");
  ASSERT_NE(busy, std::string::npos) << l;
  size_t size = l.find("hw: picture size 640x480, decoder 1280x720\n");
  ASSERT_NE(size, std::string::npos) << l;
  EXPECT_LT(busy, size) << l;
  EXPECT_NE(l.find("GPU decode FAILED (decoder could not be configured again) after 30 pictures"),
            std::string::npos) << l;
  EXPECT_EQ(l.find("the decoder is configured again"), std::string::npos) << l;
  EXPECT_EQ(count(l, "hw: decoder ready ("), 1u) << l;
  EXPECT_TRUE(exists("gpu.failed"));
  EXPECT_TRUE(exists("keyframe.req")) << "FFmpeg lacks the stream after a verified GPU path";
  std::string decoder = vyn::test::readFile(file("video.decoder"));
  EXPECT_EQ(decoder, "ffmpeg (GPU failed: decoder could not be configured again, after 30 pictures)\n");
  std::vector<ptest::Shown> small;
  for (const auto& s : ptest::shownFrames(sim_))
    if (s.width == 640) small.push_back(s);
  ASSERT_FALSE(small.empty()) << l;
  EXPECT_EQ(expectExact(small, second.ref, 640, 480), small.size());
  // The backlog of the busy wait may replace pictures before the uploader takes them.
  long first_small = refIndex(second.ref, small.front().md5);
  EXPECT_TRUE(first_small >= 0 && first_small < 10) << "shown from its first key frame on";
  EXPECT_EQ(sim("nv-mismatch.txt"), "");
}

// A failing VideoDecode is a take-over of the display when it has a take-over code or took over
// 2500 ms, and only while the parking camera was seen on a moment ago; any other failure falls
// back to FFmpeg.
struct TakeOverCase {
  const char* name;
  std::vector<std::string> env;
  bool camera;
  int status;
  std::string line;
};

class TakeOver : public GpuPath, public ::testing::WithParamInterface<TakeOverCase> {};

TEST_P(TakeOver, DisplayLostOrFallback) {
  const TakeOverCase& k = GetParam();
  const Made& m = made(kShort);
  std::string pdc = sb_.host("/fs/ram3/vyn-aa-pdc");
  if (k.camera) {
    ASSERT_TRUE(ptest::touchAged(pdc, 0));
  }
  pid_t pid = native(k.env);
  send(m.path, 33, [&](size_t) {
    if (k.camera && log().find("display LOST: ") != std::string::npos) unlink(pdc.c_str());
  });
  unlink(pdc.c_str());
  EXPECT_EQ(sb_.wait(pid, 20000), k.status) << log();
  std::string l = log();
  EXPECT_NE(l.find(k.line), std::string::npos) << k.line << "\n" << l;
  bool lost = k.status == 3;
  EXPECT_EQ(l.find("GPU decode FAILED") == std::string::npos, lost) << l;
  EXPECT_EQ(exists("gpu.failed"), !lost) << l;
  EXPECT_EQ(l.find("display lost: exit, vyn_supervisor starts a fresh vyn_gpu_video") !=
                std::string::npos,
            lost) << l;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TakeOver,
    ::testing::Values(
        TakeOverCase{"slow_error_after_camera",
                     {"SIM_NV_FAIL=VideoDecode:5:0x80000001", "SIM_NV_SLOW=VideoDecode:5:2600"},
                     true, 3, "display LOST: VideoDecode (after PDC / camera) = 0x80000001"},
        TakeOverCase{"slow_error_without_camera",
                     {"SIM_NV_FAIL=VideoDecode:5:0x80000001", "SIM_NV_SLOW=VideoDecode:5:2600"},
                     false, 0, "GPU decode FAILED (VideoDecode error) after 4 pictures"},
        TakeOverCase{"quick_error_after_camera", {"SIM_NV_FAIL=VideoDecode:5:0x80000001"}, true, 0,
                     "GPU decode FAILED (VideoDecode error) after 4 pictures"},
        TakeOverCase{"other_take_over_code_after_camera", {"SIM_NV_FAIL=VideoDecode:5:0x800F0053"},
                     true, 3, "display LOST: VideoDecode (after PDC / camera) = 0x800f0053"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
