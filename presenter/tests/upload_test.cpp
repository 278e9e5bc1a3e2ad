// Picture upload through the display stand-in: what reaches the simulated screen.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "display.h"
#include "presenter.h"
#include "sandbox_runner.h"
#include "sim_screen.h"
#include "temp_dir.h"

namespace {

// The presenter loads the library by name; the loader finds it through LD_LIBRARY_PATH, as on the
// head unit. Without it the binary starts itself again with it set.
struct LibraryPath {
  // Runs while globals are initialised, before main, because the loader reads LD_LIBRARY_PATH only
  // at process start: setting it here helps only a newly started image. The early return is what
  // ends the restart, since the second run finds the path already set.
  LibraryPath() {
    const char* have = getenv("LD_LIBRARY_PATH");
    if (have && std::string(have).find(VYN_TEST_PLATFORM_LIB) != std::string::npos) return;
    setenv("LD_LIBRARY_PATH", VYN_TEST_PLATFORM_LIB, 1);
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    // The arguments in cmdline are separated by NUL bytes: "a\0b\0" is cut at 1 and 3, and pos
    // reaches 4, the size, so no empty argument is added. An empty argument in the middle is kept.
    for (size_t pos = 0; pos < all.size();) {
      size_t end = all.find('\0', pos);
      if (end == std::string::npos) end = all.size();
      args.push_back(all.substr(pos, end - pos));
      pos = end + 1;
    }
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change between here and execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Returns only on failure; the constructor then ends and the tests run in the present process.
    execv("/proc/self/exe", argv.data());
  }
} g_library_path;

std::vector<std::string> lines(const std::string& p) {
  std::vector<std::string> out;
  std::istringstream in(vyn::test::readFile(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Width times height must be divisible by 4 for the chroma sizes to come out whole: 64x48 gives
// 3072 luma bytes, 1536 in uv and 768 each in u and v.
struct Picture {
  int w, h;
  std::vector<uint8_t> y, uv;  // NV12
  std::vector<uint8_t> u, v;   // the same chroma, planar
  Picture(int width, int height, int seed) : w(width), h(height) {
    y.resize(w * h);
    uv.resize(w * h / 2);
    u.resize(w * h / 4);
    v.resize(w * h / 4);
    // The casts wrap modulo 256. The seed shifts all three planes, so pictures of different seeds
    // differ, and u and v run in opposite directions, so swapped chroma changes the hash.
    for (int i = 0; i < w * h; ++i) y[i] = static_cast<uint8_t>(i * 7 + seed);
    for (int i = 0; i < w * h / 4; ++i) {
      u[i] = static_cast<uint8_t>(i * 3 + seed * 5);
      v[i] = static_cast<uint8_t>(255 - i - seed);
      uv[2 * i] = u[i];
      uv[2 * i + 1] = v[i];
    }
  }
  // Hashes the planar copy, while upload_frame is given the interleaved one, so a mistake in
  // splitting uv shows up as a different hash.
  std::string md5() const { return simscreen::md5I420(w, h, y.data(), u.data(), v.data()); }
};

class Upload : public ::testing::Test {
 protected:
  // SIM_DIR is set before isolated() forks, so the child inherits it.
  void SetUp() override {
    tmp_ = std::make_unique<vyn::test::TempDir>("vyn-upload");
    sim_ = tmp_->path();
    setenv("SIM_DIR", sim_.c_str(), 1);
  }
  void TearDown() override { tmp_.reset(); }
  // Call it inside isolated(), since it changes process-wide state. A failed ASSERT leaves only
  // this helper; the calling body carries on.
  void open(int w, int h) {
    ASSERT_EQ(open_nvvideo(), 0);
    ASSERT_EQ(open_display_stream(w, h), 0);
    ASSERT_TRUE(display_exists());
    ASSERT_EQ(g_opts.raw_width, w);
    ASSERT_EQ(g_opts.raw_height, h);
  }
  std::string frames() { return sim_ + "/screen/frames.txt"; }
  // Runs `body` in a child process of its own. The library and the presenter keep their state for
  // the process (the stand-in counts its calls from the process start, the display stays lost),
  // so every test loads them afresh, whichever ran before it.
  static void isolated(const std::function<void()>& body) {
    // Output still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      body();
      // _exit does not flush stdio, so the child's failure messages would be lost without this. It
      // also skips destructors, leaving tmp_ for the parent to release.
      std::fflush(stdout);
      // Failures recorded in the child don't reach the parent's gtest; the exit status carries
      // them over.
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // A child killed by a signal has no exit status, so a crash fails the test too.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the test's process failed (see above)";
  }
  std::unique_ptr<vyn::test::TempDir> tmp_;
  std::string sim_;
};

TEST_F(Upload, PixelsArriveExactlyAndEveryShownPictureIsRecorded) {
  isolated([&] {
    open(64, 48);
    std::vector<std::string> want;
    for (int i = 0; i < 4; ++i) {
      Picture p(64, 48, i);
      EXPECT_EQ(upload_frame(p.y.data(), p.uv.data(), i + 1), 0);
      want.push_back(std::to_string(i + 1) + " -28 64 48 0 " + p.md5());
    }
    EXPECT_EQ(lines(frames()), want);
    EXPECT_EQ(display_shown(), 4u);
    // Each time is the frame number times 33333, so frame 4 gives 133332.
    EXPECT_EQ(lines(sim_ + "/nv-times.txt"),
              (std::vector<std::string>{"33333", "66666", "99999", "133332"}));
    // The library took every record of the dummy and display streams and of the uploads.
    EXPECT_EQ(vyn::test::readFile(sim_ + "/nv-refused.txt"), "");
  });
}

TEST_F(Upload, CarPlayTimestampsNeverGoBack) {
  isolated([&] {
    open(32, 32);
    g_session.carplay = 1;
    Picture p(32, 32, 1);
    EXPECT_EQ(upload_frame(p.y.data(), p.uv.data(), 5), 0);
    EXPECT_EQ(upload_frame(p.y.data(), p.uv.data(), 5), 0);
    EXPECT_EQ(upload_frame(p.y.data(), p.uv.data(), 3), 0);
    // Frame 5 gives 5 x 33333 = 166665. Repeating it would stand still and frame 3 would go back
    // to 99999, so each is placed 16667 after the time before: 183332, then 199999.
    EXPECT_EQ(lines(sim_ + "/nv-times.txt"),
              (std::vector<std::string>{"166665", "183332", "199999"}));
  });
}

struct Fault {
  const char* setting;
  const char* value;
  // Matched as a substring: "after 26" accepts 2600 as well as 2650, leaving room for timing
  // jitter in the slow cases.
  const char* logged;
  size_t frames;  // pictures the screen saw (a slow render still shows its picture)
};

class UploadFault : public Upload, public ::testing::WithParamInterface<Fault> {};

TEST_P(UploadFault, DisplayIsLostAndNothingMoreIsRendered) {
  isolated([&] {
    open(32, 32);
    Picture p(32, 32, 2);
    EXPECT_EQ(upload_frame(p.y.data(), p.uv.data(), 1), 0);
    // Set only after one good upload, so the 2 in each value falls on the second picture's call.
    setenv(GetParam().setting, GetParam().value, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(upload_frame(p.y.data(), p.uv.data(), 2), -1);
    // Still -1, now because the display is already lost; this call must add neither a picture nor
    // a log line.
    EXPECT_EQ(upload_frame(p.y.data(), p.uv.data(), 3), -1);
    std::string out = testing::internal::GetCapturedStdout();
    unsetenv(GetParam().setting);
    EXPECT_TRUE(g_session.display_lost);
    EXPECT_EQ(g_session.gpu_call_in_flight, 0);
    // Stays at 1 even where the slow render put a second picture on the screen: a picture whose
    // call lost the display isn't counted.
    EXPECT_EQ(display_shown(), 1u);
    EXPECT_EQ(lines(frames()).size(), GetParam().frames);
    EXPECT_NE(out.find(GetParam().logged), std::string::npos) << out;
    // Lost once: one line.
    EXPECT_EQ(out.find("display LOST"), out.rfind("display LOST")) << out;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UploadFault,
    ::testing::Values(
        Fault{"SIM_NV_FAIL", "VideoFrame:2:0x80110053",
              "display LOST: VideoFrame = 0x80110053 after ", 1},
        Fault{"SIM_NV_FAIL", "VideoFrame:2:0x800F0053",
              "display LOST: VideoFrame = 0x800f0053 after ", 1},
        Fault{"SIM_NV_FAIL", "VideoRenderFrame:2:0x80110053",
              "display LOST: VideoRenderFrame = 0x80110053 after ", 1},
        Fault{"SIM_NV_SLOW", "VideoFrame:2:2600", "display LOST: VideoFrame = 0x00000000 after 26", 1},
        Fault{"SIM_NV_SLOW", "VideoRenderFrame:2:2600",
              "display LOST: VideoRenderFrame = 0x00000000 after 26", 2}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(Upload, OtherFailuresDropThePictureOnly) {
  isolated([&] {
    open(32, 32);
    Picture p(32, 32, 3);
    setenv("SIM_NV_FAIL", "VideoFrame:1:0x80000009", 1);
    testing::internal::CaptureStdout();
    // The library's code comes back unchanged as a signed value, here -2147483639, which sets it
    // apart from the -1 of a lost display.
    EXPECT_EQ(upload_frame(p.y.data(), p.uv.data(), 7), static_cast<int32_t>(0x80000009u));
    std::string out = testing::internal::GetCapturedStdout();
    unsetenv("SIM_NV_FAIL");
    EXPECT_NE(out.find("VideoFrame = 0x80000009 (frame 7)"), std::string::npos) << out;
    EXPECT_FALSE(g_session.display_lost);
    EXPECT_EQ(upload_frame(p.y.data(), p.uv.data(), 8), 0);
    // Only picture 8 got through; picture 7 left no record.
    EXPECT_EQ(lines(frames()).size(), 1u);
  });
}

TEST_F(Upload, BindingFailures) {
  isolated([&] {
    struct Row {
      const char* setting;
      const char* logged;
    } rows[] = {{"SIM_NV_INIT_FAIL", "Init = 0x80000005"},
                {"SIM_NV_NO_INSTANCE", "GetNvVideo failed"}};
    // Both rows share one process, so a failed open_nvvideo must leave things so that the next
    // call asks for the instance again.
    for (const Row& r : rows) {
      setenv(r.setting, "1", 1);
      testing::internal::CaptureStdout();
      EXPECT_EQ(open_nvvideo(), -1) << r.setting;
      std::string out = testing::internal::GetCapturedStdout();
      unsetenv(r.setting);
      EXPECT_NE(out.find(r.logged), std::string::npos) << out;
    }
  });
}

}  // namespace

namespace {

// The raw path's planar upload: exact pixels, timestamps of frames read x 33333 us in 64 bits
// (beyond 2^32 us after 72 minutes), failure lines limited like the NV12 upload's, a take-over
// result not treated as a lost display, and a picture that VideoFrame refused not counted.
TEST_F(Upload, PlanarUploadIsExactDoesNotWrapAndLimitsItsLines) {
  isolated([&] {
    open(64, 48);
    Picture p(64, 48, 9);
    // One contiguous buffer in I420 order, Y then U then V: 3072 + 768 + 768 = 4608 bytes.
    std::vector<uint8_t> frame(p.y);
    frame.insert(frame.end(), p.u.begin(), p.u.end());
    frame.insert(frame.end(), p.v.begin(), p.v.end());
    EXPECT_EQ(upload_frame_i420(frame.data(), 1), 0);
    // 130000 x 33333 = 4333290000, above 2^32; a 32-bit product would wrap to 38322704.
    EXPECT_EQ(upload_frame_i420(frame.data(), 130000), 0);
    // The first field counts pictures shown, not the frame number passed in: frame 130000 is
    // recorded as 2.
    EXPECT_EQ(lines(frames()), (std::vector<std::string>{"1 -28 64 48 0 " + p.md5(),
                                                         "2 -28 64 48 0 " + p.md5()}));
    EXPECT_EQ(lines(sim_ + "/nv-times.txt"), (std::vector<std::string>{"33333", "4333290000"}));
    EXPECT_EQ(display_shown(), 2u);

    // The first two calls were used up above. The fault holds from the third call onwards, so all
    // twelve uploads below fail.
    setenv("SIM_NV_FAIL", "VideoFrame:3:0x80110053", 1);
    testing::internal::CaptureStdout();
    for (uint32_t i = 0; i < 12; ++i)
      EXPECT_EQ(upload_frame_i420(frame.data(), 10 + i), static_cast<int32_t>(0x80110053u));
    std::string out = testing::internal::GetCapturedStdout();
    unsetenv("SIM_NV_FAIL");
    size_t count = 0;
    for (size_t at = out.find("VideoFrame = 0x80110053"); at != std::string::npos;
         at = out.find("VideoFrame = 0x80110053", at + 1))
      ++count;
    EXPECT_EQ(count, 5u) << out;
    EXPECT_NE(out.find("VideoFrame = 0x80110053 (frame 10)"), std::string::npos) << out;
    // The same code makes upload_frame lose the display; here it is only handed back to the
    // caller.
    EXPECT_FALSE(g_session.display_lost);
    EXPECT_EQ(display_shown(), 2u) << "nothing rendered, nothing counted";
    EXPECT_EQ(vyn::test::readFile(sim_ + "/nv-refused.txt"), "");
  });
}

}  // namespace
