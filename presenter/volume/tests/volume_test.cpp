// The volume pop-up end to end: the presenter in the sandbox on a paced phone stream, the volume
// file written as the controller bridge writes it, and the multimedia library's stand-in recording
// every sub-picture call and the pictures it composited.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostile_files.h"
#include "presenter_fixture.h"
#include "text_count.h"
#include "volume_draw.h"
#include "volume_model.h"
#include "vyn_files.h"

using vyn::test::Sandbox;
using ptest::Bytes;

namespace {

using ptest::kDir;

// A line of subpicture.txt.
struct Call {
  int64_t ms;
  std::string op;
  std::string rest;
};

struct Path {
  const char* name;
  std::vector<std::string> args;
  int width, height;  // of the stream (and of the stream's buffers)
};

const Path kFfmpeg = {"FFmpeg path", {"--sw"}, 1280, 480};
const Path kGpu = {"GPU path", {"--sw", "--crop", "480"}, 1280, 720};

class VolumePopup : public ptest::PresenterFixture {
 protected:
  void TearDown() override {
    stop_writer_ = true;
    if (writer_.joinable()) writer_.join();
  }
  // The controller bridge's line, replacing the volume file whole.
  void volume(unsigned long counter, int level, int maximum, int muted, int type) {
    char line[64];
    std::snprintf(line, sizeof line, "%lu %u %u %d %u\n", counter, level, maximum, muted, type);
    ASSERT_TRUE(vyn_atomic_replace_text(sb_.host("/fs/ram3/vyn-aa-volume").c_str(), line));
  }
  // Starts the presenter and a writer thread that sends `seconds` of a paced stream.
  void start(const Path& p, int seconds, std::vector<std::string> env = {}) {
    std::string in = sim_ + "/in.264";
    ASSERT_TRUE(ptest::makeStream(in, p.width, p.height, seconds * 30));
    pid_ = startPresenter(command(p.args), env, kDir);
    ASSERT_TRUE(ptest::waitForFile(ready_, 10000)) << log();
    int fd = ptest::openWriter(fifo_);
    ASSERT_GE(fd, 0);
    std::vector<Bytes> units = ptest::accessUnits(vyn::test::readBytes(in));
    writer_ = std::thread([this, fd, units] {
      ptest::writeUnits(fd, units, 33, [&](size_t i) {
        if (i % 15 == 0) running();
        if (stop_writer_) return;
      });
      close(fd);
      writer_done_ = true;
    });
  }
  int finish() {
    if (writer_.joinable()) writer_.join();
    return sb_.wait(pid_, 15000);
  }
  bool waitLog(const std::string& text, int timeout_ms = 20000) {
    for (int64_t end = ptest::monoMs() + timeout_ms; ptest::monoMs() < end; ptest::sleepMs(10))
      if (log().find(text) != std::string::npos) return true;
    return false;
  }
  bool waitShown(size_t n, int timeout_ms = 20000) { return PresenterFixture::waitShown(n, timeout_ms); }
  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::istringstream in(vyn::test::readFile(sim_ + "/subpicture.txt"));
    for (std::string line; std::getline(in, line);) {
      Call c;
      std::istringstream f(line);
      f >> c.ms >> c.op;
      std::getline(f, c.rest);
      if (!c.rest.empty() && c.rest[0] == ' ') c.rest.erase(0, 1);
      out.push_back(c);
    }
    return out;
  }
  std::vector<Call> frameCalls() const {
    std::vector<Call> out;
    for (const Call& c : calls())
      if (c.op == "frame" || c.op == "abort") out.push_back(c);
    return out;
  }
  // Waits until the sub-picture record holds `n` frame or abort calls.
  bool waitCalls(size_t n, int timeout_ms = 20000) {
    for (int64_t end = ptest::monoMs() + timeout_ms; ptest::monoMs() < end; ptest::sleepMs(5))
      if (frameCalls().size() >= n) return true;
    return false;
  }
  // The presenter has read the volume file since its sub-picture was set up: a picture decoded in
  // a later turn of its loop than the one that opened the stream has been shown.
  void waitPopupReady() {
    ASSERT_TRUE(waitLog("volume: subpicture ")) << log();
    ASSERT_TRUE(waitShown(3)) << log();
  }
  // Waits until the record holds an abort after call `from`.
  bool waitAbort(size_t from, int timeout_ms = 10000) {
    for (int64_t end = ptest::monoMs() + timeout_ms; ptest::monoMs() < end; ptest::sleepMs(5)) {
      std::vector<Call> f = frameCalls();
      for (size_t i = from; i < f.size(); ++i)
        if (f[i].op == "abort") return true;
    }
    return false;
  }
  // From call `from` on: fade steps, each one of alpha 12, 10, 7, 5, 2 and in this order, then
  // the abort, none before `not_before`. Returns the index of the abort. How many of the steps
  // are shown follows the presenter's clock and its loop turns (a loaded machine skips some), so
  // only their order and content are checked here; their timing is FadeStepsFollowThePopupsClock's.
  static size_t expectFadeThenAbort(const std::vector<Call>& f, size_t from, int64_t not_before) {
    static const int kSteps[5] = {12, 10, 7, 5, 2};
    size_t i = from;
    int step = 0;
    for (; i < f.size() && f[i].op == "frame"; ++i) {
      int a = alphaOf(f[i]);
      while (step < 5 && kSteps[step] != a) ++step;
      EXPECT_LT(step, 5) << "fade frame " << i << " with alpha " << a << " out of order";
      ++step;
      EXPECT_GE(f[i].ms, not_before) << f[i].rest;
    }
    EXPECT_LT(i, f.size());
    if (i < f.size()) {
      EXPECT_EQ(f[i].op, "abort");
      EXPECT_GE(f[i].ms, not_before);
    }
    return i;
  }
  static int alphaOf(const Call& c) {
    int frame = 0, alpha = -1;
    std::sscanf(c.rest.c_str(), "%d alpha %d", &frame, &alpha);
    return alpha;
  }

  pid_t pid_ = -1;
  std::thread writer_;
  std::atomic<bool> stop_writer_{false}, writer_done_{false};
};

class VolumePopupPath : public VolumePopup, public ::testing::WithParamInterface<Path> {};

// A change shows the whole plate at window position (338, 278) in the palette's colours, keeps it
// for 3000 ms, fades it in five steps and takes it out.
TEST_P(VolumePopupPath, ANewCounterShowsThePlateThenFadesAndAborts) {
  const Path& p = GetParam();
  volume(7, 3, 30, 0, 1);  // the first counter after the stream opened: nothing is shown for it
  start(p, 7);
  waitPopupReady();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(frameCalls().empty()) << "the first counter only sets the counter";
  int64_t changed = ptest::monoMs();
  volume(8, 15, 30, 0, 1);
  ASSERT_TRUE(waitAbort(0)) << log();
  std::vector<Call> f = frameCalls();
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(alphaOf(f[0]), 15) << f[0].rest;
  size_t abort_at = expectFadeThenAbort(f, 1, changed + 3000);
  EXPECT_EQ(abort_at + 1, f.size());
  for (size_t i = 1; i < f.size(); ++i) EXPECT_GE(f[i].ms, f[i - 1].ms);
  // The whole plate: its rows spread over the buffer rows that map to window rows 278 to 361.
  const int first_row = 278 * p.height / 480, last_row = (362 * p.height + 479) / 480 - 1;
  EXPECT_EQ(f[0].rest.substr(f[0].rest.find("rows")),
            "rows " + std::to_string(first_row) + "-" + std::to_string(last_row) + " cols 338-941");

  // The picture shown with the plate: where the plate is opaque, the palette's colour; elsewhere
  // the picture blended by alpha / 15; outside it the picture itself. The plate and the palette
  // are the tests' own (only the caption's glyph coverage is the module's artwork).
  std::string shown = vyn::test::readFile(sim_ + "/screen/popup-1.yuv");
  std::string under = vyn::test::readFile(sim_ + "/screen/popup-1-under.yuv");
  const int W = 1280, H = 480;
  ASSERT_EQ(shown.size(), static_cast<size_t>(W * H * 3 / 2));
  ASSERT_EQ(under.size(), shown.size());
  vol_caption(1);
  std::vector<uint8_t> caption(kVolPixels);
  vol_copy_caption(caption.data());
  const std::vector<uint8_t> plate = volmodel::withBar(volmodel::base(false, caption.data()), 221);
  int opaque = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      size_t i = static_cast<size_t>(y) * W + x;
      uint8_t u = static_cast<uint8_t>(under[i]), s = static_cast<uint8_t>(shown[i]);
      bool in = x >= 338 && x < 338 + kVolW && y >= 278 && y < 278 + kVolH;
      uint8_t px = in ? plate[(y - 278) * kVolW + (x - 338)] : 0;
      int a = px >> 4;
      uint8_t want =
          a ? static_cast<uint8_t>((u * (15 - a) + volmodel::kPalette[px & 15][0] * a + 7) / 15) : u;
      ASSERT_EQ(s, want) << x << "," << y;
      opaque += a == 15;
    }
  EXPECT_GT(opaque, 442 * 18);
  // The palette went to the library; the stream's mixer was replaced by one with a layer.
  std::string l = log();
  EXPECT_NE(l.find("volume: the stream's mixer 0x"), std::string::npos) << l;
  EXPECT_NE(l.find(" (1 layer, 1280x" + std::to_string(p.height) + ")"), std::string::npos) << l;
  EXPECT_NE(l.find("volume: subpicture 1280x" + std::to_string(p.height) +
                   " for a 1280x480 window (configure 0x00000000, palette 0x00000000, surface 0x"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("volume: 15 of 30\n"), std::string::npos) << l;
  if (p.height == 720) {
    EXPECT_NE(l.find("hw: VideoStreamCreate 1280x720"), std::string::npos) << l;
  }
  EXPECT_NE(l.find("volume: popup in the picture (subpicture flag 1)"), std::string::npos) << l;
  EXPECT_NE(l.find("volume: popup out of the picture (SubPictureAbort 0x00000000)"),
            std::string::npos)
      << l;
  EXPECT_EQ(finish(), 0) << log();
  struct stat st;
  EXPECT_EQ(stat((sim_ + "/screen/last.png").c_str(), &st), 0);
}

// A second change 1 s later restarts the whole plate: it stays until 3000 ms after that change.
TEST_P(VolumePopupPath, ASecondChangeRestartsTheWholePlate) {
  volume(1, 3, 30, 0, 2);
  start(GetParam(), 8);
  waitPopupReady();
  if (HasFatalFailure()) return;
  volume(2, 10, 30, 0, 2);
  ASSERT_TRUE(waitCalls(1)) << log();
  ptest::sleepMs(1000);
  int64_t second = ptest::monoMs();
  volume(3, 20, 30, 1, 2);
  ASSERT_TRUE(waitAbort(0)) << log();
  std::vector<Call> f = frameCalls();
  ASSERT_GE(f.size(), 3u);
  EXPECT_EQ(alphaOf(f[0]), 15);
  // The second change brings the whole plate again: at once, or after fade steps of the first
  // one when the presenter saw the change late; never after an abort.
  size_t again = 1;
  while (again < f.size() && f[again].op == "frame" && alphaOf(f[again]) < 15) ++again;
  ASSERT_LT(again, f.size());
  EXPECT_EQ(f[again].op, "frame") << "the plate was taken out before the second change";
  EXPECT_EQ(alphaOf(f[again]), 15) << "the second change at full alpha";
  expectFadeThenAbort(f, again + 1, second + 3000);
  std::string l = log();
  EXPECT_NE(l.find("volume: 10 of 30\n"), std::string::npos) << l;
  EXPECT_NE(l.find("volume: 20 of 30, muted\n"), std::string::npos) << l;
  EXPECT_EQ(finish(), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(Paths, VolumePopupPath, ::testing::Values(kFfmpeg, kGpu),
                         [](const ::testing::TestParamInfo<Path>& i) {
                           return std::string(i.param.height == 480 ? "Ffmpeg1280x480"
                                                                    : "Gpu1280x720Crop480");
                         });

// A change during the fade brings the plate back at full alpha with the new level, and the same
// level again (a new counter) also restarts a fade.
TEST_F(VolumePopup, AChangeDuringTheFadeComesBackAtFullAlpha) {
  volume(1, 3, 30, 0, 1);
  start(kFfmpeg, 9);
  waitPopupReady();
  if (HasFatalFailure()) return;
  volume(2, 10, 30, 0, 1);
  ASSERT_TRUE(waitCalls(2, 10000)) << log();  // the plate, then its first fade step
  int64_t again = ptest::monoMs();
  volume(3, 10, 30, 0, 1);
  // The plate and its fade steps down to 2 (at most), then the new plate at full alpha: at once when
  // the change came during the fade (no abort between), else after the abort.
  size_t next = 0;
  std::vector<Call> f;
  for (int64_t end = ptest::monoMs() + 10000; next == 0 && ptest::monoMs() < end; ptest::sleepMs(5)) {
    f = frameCalls();
    for (size_t i = 2; i < f.size() && next == 0; ++i)
      if (f[i].op == "frame" && alphaOf(f[i]) == 15) next = i;
  }
  ASSERT_GT(next, 0u) << log();
  EXPECT_EQ(alphaOf(f[0]), 15);
  EXPECT_LT(alphaOf(f[1]), 15) << "a fade step";
  for (size_t i = 2; i < next; ++i) {
    EXPECT_TRUE(f[i].op == "abort" ? i + 1 == next : alphaOf(f[i]) < alphaOf(f[1])) << i << " " << f[i].op;
  }
  ASSERT_TRUE(waitAbort(next)) << log();
  f = frameCalls();
  expectFadeThenAbort(f, next + 1, again + 3000);
  EXPECT_EQ(finish(), 0) << log();
}

// An unchanged counter, however often rewritten, and a change while the window is hidden show
// nothing, not even later.
TEST_F(VolumePopup, AnUnchangedCounterAndAChangeWhileHiddenShowNothing) {
  volume(5, 3, 30, 0, 1);
  start(kFfmpeg, 5);
  waitPopupReady();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 5; ++i) {
    volume(5, 4 + i, 30, 0, 1);
    ptest::sleepMs(60);
  }
  put("/fs/ram3/vyn-aa-hidden", "");
  ASSERT_TRUE(waitLog("hide (Kivo page)")) << log();
  volume(6, 25, 30, 0, 1);
  // Decoding goes on while hidden: 30 more pictures are many turns of the loop and polls.
  size_t at = log().rfind("sw(ff): ");
  std::string before = at == std::string::npos ? "" : log().substr(at);
  for (int64_t end = ptest::monoMs() + 10000; ptest::monoMs() < end; ptest::sleepMs(20)) {
    size_t a = log().rfind("sw(ff): ");
    if (a != std::string::npos && log().substr(a) != before) break;
  }
  unlink(sb_.host("/fs/ram3/vyn-aa-hidden").c_str());
  size_t now_shown = ptest::shownFrames(sim_).size();
  ASSERT_TRUE(waitShown(now_shown + 10)) << log();
  EXPECT_EQ(finish(), 0) << log();
  EXPECT_TRUE(frameCalls().empty()) << vyn::test::readFile(sim_ + "/subpicture.txt");
  EXPECT_EQ(log().find("volume: 25 of 30"), std::string::npos) << log();
}

// The pop-up's timing on a clock the test drives (the module on the library's stand-in, in the
// sandbox): the plate 3000 ms after the last change, a fade step every 50 ms from then on
// (alpha 12, 10, 7, 5, 2), gone 300 ms after the hold ends; a change during the plate or the
// fade brings it back whole, and a hidden picture takes it out at once.
TEST_F(VolumePopup, FadeStepsFollowThePopupsClock) {
  // The file is read at most every 50 ms: each change below comes at least 50 ms after the
  // step before it.
  const std::vector<std::string> steps = {
      "v:1,3,30,0,1", "0",  // the first counter after opening only sets the counter
      "v:2,15,30,0,1", "20", "60",  // read at 60 (20 is within 50 ms of the last read)
      "3059", "3060", "3109", "3110", "3160", "3210", "3260", "3300", "3359", "3360", "3400",
      "v:3,20,30,1,1", "4000", "5500",  // muted: a new plate
      "v:4,22,30,1,1", "5550", "7000", "8549", "8550", "8600",  // during the plate: held anew
      "v:5,21,30,1,1", "8650", "11649", "11650",                // during the fade: whole again
      "h11660", "11700"};                                        // hidden: out at once
  std::vector<std::string> argv = {vyn::test::buildDir() + "/tests/vyn_volume_clock"};
  argv.insert(argv.end(), steps.begin(), steps.end());
  pid_t pid = startPresenter(argv, {}, kDir);
  ASSERT_EQ(sb_.wait(pid, 30000), 0) << log();
  // What reached the library, by the step's time: plates (alpha 15), fade steps and aborts.
  std::vector<std::string> got;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);) {
    int64_t at = 0;
    char op[16] = "";
    int frame = 0, alpha = -1;
    if (std::sscanf(line.c_str(), "@%lld %15s %d alpha %d", reinterpret_cast<long long*>(&at), op,
                    &frame, &alpha) < 2)
      continue;
    if (std::string(op) == "frame") got.push_back(std::to_string(at) + " " + std::to_string(alpha));
    if (std::string(op) == "abort") got.push_back(std::to_string(at) + " abort");
  }
  const std::vector<std::string> want = {
      "60 15",   "3060 12", "3110 10", "3160 7",   "3210 5",    "3260 2",     "3360 abort",
      "4000 15", "5550 15", "8550 12", "8600 10",  "8650 15",   "11650 12",   "11660 abort"};
  EXPECT_EQ(got, want) << log();
  EXPECT_NE(log().find("volume: 15 of 30\n"), std::string::npos) << log();
  EXPECT_NE(log().find("volume: 20 of 30, muted\n"), std::string::npos) << log();
  EXPECT_NE(log().find("volume: 21 of 30, muted\n"), std::string::npos) << log();
}

// Switches and failures: each leaves a presenter without a pop-up, with one line that says why.
struct SwitchRow {
  const char* name;
  const char* switch_file;  // inside the sandbox, or none
  std::vector<std::string> env;
  int width;
  std::vector<std::string> logged;
};

class VolumeSwitch : public VolumePopup, public ::testing::WithParamInterface<SwitchRow> {};

TEST_P(VolumeSwitch, LeavesNoPopup) {
  const SwitchRow& r = GetParam();
  if (r.switch_file) {
    ASSERT_EQ(system(("mkdir -p \"$(dirname '" + sb_.host(r.switch_file) + "')\"").c_str()), 0);
    put(r.switch_file, "");
  }
  volume(1, 3, 30, 0, 1);
  Path p = kFfmpeg;
  p.width = r.width;
  start(p, 2, r.env);
  ASSERT_TRUE(waitShown(3)) << log();
  volume(2, 9, 30, 0, 1);
  EXPECT_EQ(finish(), 0) << log();
  std::string l = log();
  for (const std::string& want : r.logged) EXPECT_NE(l.find(want + "\n"), std::string::npos) << l;
  EXPECT_EQ(l.find("replaced by"), std::string::npos) << l;
  EXPECT_EQ(l.find("volume: 9 of 30"), std::string::npos) << l;
  EXPECT_EQ(vyn::test::readFile(sim_ + "/subpicture.txt"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, VolumeSwitch,
    ::testing::Values(
        SwitchRow{"GpuNovolume", "/fs/ram3/vyn-aa-native/gpu.novolume", {}, 1280,
                  {"volume: popup off (gpu.novolume)"}},
        SwitchRow{"FlashGpuNovolume", "/var/opt/hmi/data/rw/CorvaneRT/gpu.novolume", {}, 1280,
                  {"volume: popup off (gpu.novolume)"}},
        SwitchRow{"DecoderNovolume", "/var/opt/hmi/data/rw/CorvaneRT/decoder.novolume", {}, 1280,
                  {"volume: popup off (gpu.novolume)"}},
        SwitchRow{"MixerRefused", nullptr, {"SIM_NV_MIXER_FAIL=1"}, 1280,
                  {"volume: NVVAVideoMixerCreate with 1 layer failed, no popup",
                   "volume: the stream has no mixer with a layer, no popup"}},
        SwitchRow{"Stream800Wide", nullptr, {}, 800,
                  {"volume: the stream has no mixer with a layer, no popup"}}),
    [](const ::testing::TestParamInfo<SwitchRow>& i) { return std::string(i.param.name); });

// A render that fails while the pop-up is in the picture takes it out for good (until the stream
// is opened again).
TEST_F(VolumePopup, ARenderFailingWithThePopupInThePictureTurnsItOff) {
  volume(1, 3, 30, 0, 1);
  start(kFfmpeg, 5, {"SIM_NV_SUBPICTURE_RENDER_FAIL=80000001"});
  waitPopupReady();
  if (HasFatalFailure()) return;
  volume(2, 12, 30, 0, 1);
  ASSERT_TRUE(waitLog("volume: VideoRenderFrame failed with the popup in the picture, popup off"))
      << log();
  ASSERT_TRUE(waitCalls(2)) << log();
  size_t shown = ptest::shownFrames(sim_).size();
  volume(3, 20, 30, 0, 1);
  ASSERT_TRUE(waitShown(shown + 10)) << log();
  EXPECT_EQ(finish(), 0) << log();
  std::vector<Call> f = frameCalls();
  ASSERT_EQ(f.size(), 2u) << vyn::test::readFile(sim_ + "/subpicture.txt");
  EXPECT_EQ(f[0].op, "frame");
  EXPECT_EQ(f[1].op, "abort");
  EXPECT_NE(log().find("VideoRenderFrame = 0x80000001"), std::string::npos) << log();
}

// Something planted at the volume file's name (a FIFO, a link to a file outside, a 1 GiB file, a
// folder) holds nothing up and shows nothing; what cannot be read is said once, however often it
// is polled, and once a good file is back the next change shows the plate.
class VolumePopupHostile : public VolumePopup,
                           public ::testing::WithParamInterface<vyn::test::Hostile> {};

TEST_P(VolumePopupHostile, IsSaidOnceAndTheFileServesAgainOnceItIsBack) {
  using vyn::test::Hostile;
  const Hostile kind = GetParam();
  const std::string at = sb_.host("/fs/ram3/vyn-aa-volume");
  const std::string victim = sim_ + "/victim.txt";
  ASSERT_TRUE(vyn::test::writeFile(victim, "1 5 30 0 1\n"));
  ASSERT_TRUE(vyn::test::plantHostile(kind, at, victim));
  start(kFfmpeg, 6);
  waitPopupReady();
  if (HasFatalFailure()) return;
  // Many polls with the object there.
  ASSERT_TRUE(waitShown(ptest::shownFrames(sim_).size() + 10)) << log();
  EXPECT_TRUE(frameCalls().empty()) << vyn::test::readFile(sim_ + "/subpicture.txt");
  EXPECT_TRUE(vyn::test::hostileStillThere(kind, at));
  ASSERT_EQ(system(("rm -rf '" + at + "'").c_str()), 0);
  volume(2, 8, 30, 0, 1);  // the first counter read only sets the counter
  ASSERT_TRUE(waitShown(ptest::shownFrames(sim_).size() + 10)) << log();
  volume(3, 12, 30, 0, 1);
  ASSERT_TRUE(waitCalls(1)) << log();
  EXPECT_EQ(finish(), 0) << log();
  const std::string l = log();
  const bool unusable = kind != Hostile::sparse;  // a link is not followed to a file elsewhere
  EXPECT_EQ(vyn::test::countOf(l, "/fs/ram3/vyn-aa-volume cannot be read"), unusable ? 1u : 0u)
      << l;
  EXPECT_NE(l.find("volume: 12 of 30\n"), std::string::npos) << l;
  EXPECT_EQ(vyn::test::readFile(victim), "1 5 30 0 1\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, VolumePopupHostile, ::testing::ValuesIn(vyn::test::kHostileKinds),
                         [](const ::testing::TestParamInfo<vyn::test::Hostile>& i) {
                           return std::string(vyn::test::hostileName(i.param));
                         });

}  // namespace
