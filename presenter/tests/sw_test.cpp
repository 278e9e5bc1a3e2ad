// The software path end to end: a phone-like writer, the presenter in the sandbox, the pictures on
// the simulated screen compared with libavcodec's own decoding by the ffmpeg command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "file_wait.h"
#include "presenter_fixture.h"

using vyn::test::Sandbox;
using ptest::Bytes;

namespace {

using ptest::kDir;

class SoftwarePath : public ptest::PresenterFixture {
 protected:
  std::string stream(int w, int h, int frames, int keyint = 30) {
    std::string path = sim_ + "/in-" + std::to_string(w) + "x" + std::to_string(h) + ".264";
    EXPECT_TRUE(ptest::makeStream(path, w, h, frames, keyint));
    return path;
  }
  pid_t start(std::vector<std::string> extra, std::vector<std::string> env = {}) {
    return startPresenter(command(extra), env);
  }
  // One writer session: the units of `path`, paced or not, then the writer closes.
  void send(const std::string& path, int pace_ms, std::function<void(size_t)> before = nullptr,
            bool reader_stays = true) {
    ASSERT_TRUE(ptest::waitForFile(ready_, 10000)) << log();
    int fd = ptest::openWriter(fifo_);
    ASSERT_GE(fd, 0);
    std::vector<Bytes> units = ptest::accessUnits(vyn::test::readBytes(path));
    ASSERT_GT(units.size(), 2u);
    bool all = ptest::writeUnits(fd, units, pace_ms, [&](size_t i) {
      if (i % 30 == 0) running();
      if (before) before(i);
    });
    if (reader_stays) {
      EXPECT_TRUE(all);
    }
    close(fd);
  }
  std::string walLog() const { return vyn::test::readFile(sim_ + "/wal.log"); }


};

TEST_F(SoftwarePath, PacedPicturesAreExactAndNoneIsLost) {
  std::string in = stream(1280, 720, 60);
  std::vector<std::string> ref = vyn::test::ffmpegFrameMd5s(in, "", "");
  ASSERT_EQ(ref.size(), 60u);
  pid_t pid = start({"--sw"});
  send(in, 33);
  EXPECT_EQ(sb_.wait(pid, 10000), 0) << log();
  auto shown = ptest::shownFrames(sim_);
  ASSERT_FALSE(shown.empty()) << log();
  size_t n = expectExact(shown, ref, 1280, 720);
  // How many are shown depends on the machine's load (a slow upload lets the next picture replace
  // a waiting one); none is lost: each is shown, replaced before upload, or still in the exchange
  // (one waiting, one being uploaded) when the stop comes.
  std::string l = log();
  StopCounts c;
  ASSERT_TRUE(stopCounts(l, &c)) << l;
  EXPECT_EQ(c.pictures, 60u);
  EXPECT_EQ(c.errors, 0u);
  EXPECT_GE(c.shown + c.skipped + 2, c.pictures) << l;
  EXPECT_GE(n, c.shown);
  // Shown in the window; only an upload that was under way when the stop hid it comes after.
  for (size_t i = 0; i + 2 < shown.size(); ++i) EXPECT_EQ(shown[i].visible, 1) << shown[i].n;
  EXPECT_EQ(shown.front().md5, ref.front());
  EXPECT_NE(l.find("ff: first picture 1280x720 decoded\n"), std::string::npos) << l;
  EXPECT_NE(l.find("sw stop (input ended): 60 pictures, "), std::string::npos) << l;
  EXPECT_NE(l.find("sw(ff): 30 pictures, "), std::string::npos) << l;
  struct stat st;
  EXPECT_EQ(stat((sim_ + "/screen/last.png").c_str(), &st), 0);
}

TEST_F(SoftwarePath, CroppedPicturesMatchTheReferenceWithAndWithoutDeblocking) {
  // FFmpeg's own cropping mode: the GPU decoder of native1280 is switched off.
  put(std::string(kDir) + "/gpu.swdec", "");
  std::string in = stream(1280, 720, 30);
  for (bool deblock : {false, true}) {
    SCOPED_TRACE(deblock ? "sw.deblock" : "deblocking off");
    unlink((sim_ + "/screen/frames.txt").c_str());
    if (deblock) put(std::string(kDir) + "/sw.deblock", "");
    std::vector<std::string> ref =
        vyn::test::ffmpegFrameMd5s(in, deblock ? "" : "-skip_loop_filter all", "crop=1280:480:0:0");
    ASSERT_EQ(ref.size(), 30u);
    pid_t pid = start({"--sw", "--crop", "480"});
    send(in, 33);
    EXPECT_EQ(sb_.wait(pid, 10000), 0) << log();
    size_t n = expectExact(ptest::shownFrames(sim_), ref, 1280, 480);
    std::string l = log();
    // Under load a waiting picture may be replaced before upload: every decoded picture is
    // accounted for, and each one the presenter counts as shown is in the record.
    StopCounts c;
    ASSERT_TRUE(stopCounts(l, &c)) << l;
    EXPECT_EQ(c.pictures, 30u);
    EXPECT_EQ(c.errors, 0u);
    EXPECT_GE(n, c.shown);
    EXPECT_GE(n, 1u);
    EXPECT_NE(l.find("ff: first picture 1280x720 decoded (top rows only)"), std::string::npos) << l;
    EXPECT_EQ(l.find("deblocking filter off (sw.deblock = keep it)") != std::string::npos, !deblock)
        << l;
  }
}

TEST_F(SoftwarePath, UnpacedInputReplacesPicturesButShowsOnlyWholeOnes) {
  std::string in = stream(1280, 720, 90);
  std::vector<std::string> ref = vyn::test::ffmpegFrameMd5s(in, "", "");
  pid_t pid = start({"--sw"}, {"SIM_NV_SLOW=VideoFrame:5:300,VideoFrame:20:300"});
  send(in, 0);
  EXPECT_EQ(sb_.wait(pid, 20000), 0) << log();
  size_t n = expectExact(ptest::shownFrames(sim_), ref, 1280, 720);
  std::string l = log();
  unsigned long pictures = 0, shown = 0, skipped = 0, errors = 0;
  size_t at = l.find("sw stop (input ended): ");
  ASSERT_NE(at, std::string::npos) << l;
  ASSERT_EQ(std::sscanf(l.c_str() + at, "sw stop (input ended): %lu pictures, %lu shown, %lu skipped, %lu errors",
                        &pictures, &shown, &skipped, &errors), 4);
  EXPECT_EQ(pictures, 90u);
  EXPECT_EQ(errors, 0u);
  EXPECT_GT(skipped, 0u) << "two slow uploads must have let newer pictures replace waiting ones";
  EXPECT_LE(shown + skipped, pictures);
  // The counter is read while the uploader may still be inside one upload with one more picture
  // waiting for it in the exchange: up to two pictures can follow the count.
  EXPECT_TRUE(n >= shown && n <= shown + 2) << n << " lines, " << shown << " shown";
  // The stand-in holds the fifth upload for 300 ms at least. A busy machine may make other uploads
  // slow too (over 200 ms, each logged), and may make decoding so slow that the input ends before
  // the fifth upload returns (the process exits then without waiting for it): the held one is the
  // longest, and is logged once a fifth picture was shown.
  long long slow_ms = 0;
  for (size_t at = l.find("VideoFrame slow: "); at != std::string::npos;
       at = l.find("VideoFrame slow: ", at + 1)) {
    long long ms = 0;
    ASSERT_EQ(std::sscanf(l.c_str() + at, "VideoFrame slow: %lld ms", &ms), 1) << l;
    slow_ms = std::max(slow_ms, ms);
  }
  if (n >= 5) {
    EXPECT_GE(slow_ms, 300) << l;
  }
}

TEST_F(SoftwarePath, PersistingSessionsWithAnotherSizeAreBothShown) {
  std::string first = stream(1280, 720, 20);
  std::string second = stream(640, 360, 20);
  std::vector<std::string> ref1 = vyn::test::ffmpegFrameMd5s(first, "", "");
  std::vector<std::string> ref2 = vyn::test::ffmpegFrameMd5s(second, "", "");
  pid_t pid = start({"--sw", "--persist"});
  // The ready file is made again after each session's end: the sessions' ends are waited for in
  // the log, so the file of the session before is never mistaken for the next one's.
  auto ended = [&](size_t sessions) {
    for (int i = 0; i < 1000; ++i) {
      std::string l = log();
      size_t n = 0;
      for (size_t p = l.find("writer closed the FIFO"); p != std::string::npos;
           p = l.find("writer closed the FIFO", p + 1))
        ++n;
      if (n >= sessions) return true;
      usleep(10000);
    }
    return false;
  };
  send(first, 33);
  ASSERT_TRUE(ended(1)) << log();
  // The file is taken away while the second session runs, so the one found afterwards is new.
  send(second, 33, [&](size_t i) {
    if (i == 0) {
      EXPECT_EQ(unlink(ready_.c_str()), 0);
    }
  });
  ASSERT_TRUE(ended(2)) << log();
  ASSERT_TRUE(ptest::waitForFile(ready_, 10000)) << "the ready file is created again" << log();
  EXPECT_EQ(sb_.stop(pid), 2) << "stopped while waiting for a writer\n" << log();
  // The sessions' pictures, told apart by their size (an upload may still end after the ready file).
  std::vector<ptest::Shown> first_shown, second_shown;
  for (const auto& s : ptest::shownFrames(sim_)) {
    if (s.width == 1280) {
      EXPECT_TRUE(second_shown.empty()) << "a picture of the first session after the second began";
      first_shown.push_back(s);
    } else {
      second_shown.push_back(s);
    }
  }
  // Every shown picture is exact and in order; how many are shown depends on the machine's load
  // (a slow upload lets the next picture replace a waiting one: the paced test above accounts for
  // each picture), so only "some of each session" is required here.
  EXPECT_GE(expectExact(first_shown, ref1, 1280, 720), 1u);
  EXPECT_GE(expectExact(second_shown, ref2, 640, 360), 1u);
  ASSERT_FALSE(second_shown.empty());
  // Exact from the new session's key frame on: under load the exchange may replace a waiting
  // picture before upload, so the first one shown need not be the key frame itself.
  EXPECT_NE(std::find(ref2.begin(), ref2.end(), second_shown.front().md5), ref2.end());
  std::string l = log();
  EXPECT_NE(l.find("session ended: window hidden, waiting for the next session"), std::string::npos);
  EXPECT_EQ(l.find("picture size changed"), std::string::npos) << l;
}

struct SetupCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  const char* logged;
};

class SetupFailure : public SoftwarePath, public ::testing::WithParamInterface<SetupCase> {};

// A decoding path that cannot be set up ends the program with its own status, not with success.
TEST_P(SetupFailure, EndsWithStatusFour) {
  std::string in = stream(64, 64, 5);
  pid_t pid = start(GetParam().args, GetParam().env);
  send(in, 10, nullptr, false);
  EXPECT_EQ(sb_.wait(pid, 10000), 4) << log();
  EXPECT_NE(log().find(GetParam().logged), std::string::npos) << log();
  EXPECT_TRUE(ptest::shownFrames(sim_).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SetupFailure,
    ::testing::Values(
        SetupCase{"display_stream", {"--sw"}, {"SIM_NV_FAIL=VideoConfigure:2:0x80000001"},
                  "raw: VideoConfigure(64x64, no decoder, id -28) = 0x80000001"},
        SetupCase{"display_buffers", {"--sw"}, {"SIM_NV_FAIL=VideoBufferCreate:2:0x80000001"},
                  "VideoBufferCreate failed"},
        SetupCase{"h264sw_display_stream", {"--sw", "--h264sw"},
                  {"SIM_NV_FAIL=VideoConfigure:2:0x80000001"}, "sw: GPU setup failed"},
        SetupCase{"direct_gpu", {}, {"SIM_NV_FAIL=VideoConfigure:1:0x80000001"},
                  "GPU configure failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SoftwarePath, PictureSizeChangeWithinASessionIsCountedAndLoggedThreeTimes) {
  std::string small = stream(320, 240, 10);
  std::string tall = sim_ + "/tall.264";
  ASSERT_TRUE(ptest::makeStream(tall, 320, 480, 10));
  std::string both = sim_ + "/both.264";
  Bytes joined = vyn::test::readBytes(small);
  Bytes second = vyn::test::readBytes(tall);
  joined.insert(joined.end(), second.begin(), second.end());
  ASSERT_TRUE(vyn::test::writeFile(both, std::string(joined.begin(), joined.end())));
  pid_t pid = start({"--sw"});
  send(both, 20);
  EXPECT_EQ(sb_.wait(pid, 10000), 0) << log();
  std::string l = log();
  size_t count = 0;
  for (size_t at = l.find("ff: picture size changed"); at != std::string::npos;
       at = l.find("ff: picture size changed", at + 1))
    ++count;
  EXPECT_EQ(count, 3u) << l;
  EXPECT_NE(l.find("sw stop (input ended): 20 pictures, "), std::string::npos) << l;
  EXPECT_NE(l.find(" skipped, 10 errors"), std::string::npos) << l;
  for (const auto& s : ptest::shownFrames(sim_)) EXPECT_EQ(s.height, 240);
}

// Within one session the picture shrinks, grows beyond the display stream (counted as errors, not
// shown) and shrinks again: every picture shown is whole, of its own size, never a smaller one
// pasted over what is left of a larger one.
TEST_F(SoftwarePath, PicturesThatShrinkWithinASessionAreShownWhole) {
  struct Part {
    int w, h;
    std::string path;
    std::vector<std::string> ref;
  } parts[] = {{640, 360, "", {}}, {320, 240, "", {}}, {640, 480, "", {}}, {160, 96, "", {}}};
  std::string all = sim_ + "/sizes.264", cat = "cat";
  for (Part& p : parts) {
    p.path = stream(p.w, p.h, 10);
    p.ref = vyn::test::ffmpegFrameMd5s(p.path);
    ASSERT_EQ(p.ref.size(), 10u);
    cat += " '" + p.path + "'";
  }
  ASSERT_EQ(std::system((cat + " > '" + all + "'").c_str()), 0);
  pid_t pid = start({"--sw"});
  send(all, 33);
  EXPECT_EQ(sb_.wait(pid, 15000), 0) << log();
  std::vector<ptest::Shown> by_size[4];
  int last_part = -1;
  for (const auto& s : ptest::shownFrames(sim_)) {
    int k = -1;
    for (int i = 0; i < 4; ++i)
      if (s.width == parts[i].w && s.height == parts[i].h) k = i;
    ASSERT_TRUE(k == 0 || k == 1 || k == 3) << "picture " << s.n << " shown at " << s.width << "x"
                                            << s.height << "\n" << log();
    EXPECT_GE(k, last_part) << "picture " << s.n << " out of order";
    last_part = k;
    by_size[k].push_back(s);
  }
  for (int k : {0, 1, 3}) {
    SCOPED_TRACE(std::to_string(parts[k].w) + "x" + std::to_string(parts[k].h));
    EXPECT_GE(expectExact(by_size[k], parts[k].ref, parts[k].w, parts[k].h), 5u) << log();
  }
  std::string l = log();
  EXPECT_NE(l.find("sw stop (input ended): 40 pictures, "), std::string::npos) << l;
  EXPECT_NE(l.find(" skipped, 10 errors"), std::string::npos) << "the larger pictures\n" << l;
  EXPECT_NE(l.find("ff: picture 320x240 within the session: display stream opened again"),
            std::string::npos) << l;
}

TEST_F(SoftwarePath, CarPlayStillScreenRepeatsTheLastPicture) {
  put(std::string(kDir) + "/carplay.session", "");
  std::string in = stream(320, 240, 10);
  std::vector<std::string> ref = vyn::test::ffmpegFrameMd5s(in, "", "");
  std::string hidden = sb_.host("/fs/ram3/vyn-aa-hidden");
  pid_t pid = start({"--sw"});
  ASSERT_TRUE(ptest::waitForFile(ready_, 10000));
  int fd = ptest::openWriter(fifo_);
  std::vector<Bytes> units = ptest::accessUnits(vyn::test::readBytes(in));
  int64_t last_written = 0;  // before the last picture went in: no repeat can have begun
  ASSERT_TRUE(ptest::writeUnits(fd, units, 33, [&](size_t i) {
    if (i + 1 == units.size()) last_written = ptest::monoMs();
  }));
  // A still screen: nothing new comes. The repeats come, one after each 100 ms without a
  // picture: six of them take 600 ms at least, however busy the machine is.
  ASSERT_TRUE(waitShown(10 + 6, 20000)) << log();
  EXPECT_GE(ptest::monoMs() - last_written, 600) << "repeats faster than one per 100 ms";
  size_t before_hidden = ptest::shownFrames(sim_).size();
  // Hidden: once the window is hidden no repeat goes in (one already under way may land).
  const size_t hides = vyn::test::countOf(walLog(), " setVisible 1024 0\n");
  ptest::touchAged(hidden, 0);
  for (int64_t end = ptest::monoMs() + 20000;
       vyn::test::countOf(walLog(), " setVisible 1024 0\n") == hides && ptest::monoMs() < end;)
    ptest::sleepMs(5);
  ASSERT_GT(vyn::test::countOf(walLog(), " setVisible 1024 0\n"), hides) << walLog();
  size_t hidden_start = ptest::shownFrames(sim_).size();
  ptest::sleepMs(1000);
  size_t at_end = ptest::shownFrames(sim_).size();
  close(fd);
  EXPECT_EQ(sb_.wait(pid, 5000), 0) << log();
  auto shown = ptest::shownFrames(sim_);
  ASSERT_GE(shown.size(), before_hidden);
  for (size_t i = 10; i < shown.size(); ++i) EXPECT_EQ(shown[i].md5, ref.back()) << i;
  EXPECT_LE(at_end, hidden_start + 1) << "no repeats while the window is hidden";
  EXPECT_NE(log().find("session: CarPlay (last picture repeated on still screens)"),
            std::string::npos);
  // Every repeat went in with a later timestamp.
  std::istringstream times(vyn::test::readFile(sim_ + "/nv-times.txt"));
  long long prev = -1;
  for (long long t; times >> t; prev = t) EXPECT_GT(t, prev);
}

// --- the window policy ---

struct WalLine {
  int64_t ms;
  std::string call;
  std::vector<long> args;
};

std::vector<WalLine> parseWal(const std::string& text) {
  std::vector<WalLine> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    WalLine w;
    f >> w.ms >> w.call;
    for (long v; f >> v;) w.args.push_back(v);
    out.push_back(w);
  }
  return out;
}

// Times of setVisible(1024, shown) at or after `from`.
std::vector<int64_t> visibleAt(const std::vector<WalLine>& wal, int shown, int64_t from = 0) {
  std::vector<int64_t> t;
  for (const auto& w : wal)
    if (w.call == "setVisible" && w.args.size() == 2 && w.args[0] == 1024 && w.args[1] == shown &&
        w.ms >= from)
      t.push_back(w.ms);
  return t;
}

TEST_F(SoftwarePath, ShowSequenceIsAppliedAgainAboutEveryTwoSeconds) {
  std::string in = stream(320, 240, 150);
  pid_t pid = start({"--sw"});
  send(in, 33);
  EXPECT_EQ(sb_.wait(pid, 15000), 0) << log();
  auto wal = parseWal(walLog());
  // createPtr, then each apply: position, stacking, visibility.
  ASSERT_GE(wal.size(), 4u) << walLog();
  EXPECT_EQ(wal[0].call, "createPtr");
  std::vector<int64_t> shows;
  for (size_t i = 0; i + 2 < wal.size(); ++i) {
    if (wal[i].call != "setWindowPositionAndSize") continue;
    EXPECT_EQ(wal[i].args, (std::vector<long>{1024, 0, 0, 1280, 480}));
    EXPECT_EQ(wal[i + 1].call, "setZOrder");
    EXPECT_EQ(wal[i + 1].args, (std::vector<long>{1024, 0, 0, 1}));
    EXPECT_EQ(wal[i + 2].call, "setVisible");
    EXPECT_EQ(wal[i + 2].args, (std::vector<long>{1024, 1}));
    shows.push_back(wal[i].ms);
  }
  // The re-apply times themselves are checked on the policy's own clock (window_test.cpp).
  ASSERT_GE(shows.size(), 2u) << walLog();
  for (size_t i = 1; i < shows.size(); ++i) EXPECT_GT(shows[i], shows[i - 1]) << walLog();
  EXPECT_NE(log().find("show (Android Auto page)"), std::string::npos);
}

// In real time only the order is checked; the 400 ms and the marker too short to blink are
// checked on the policy's own clock (window_test.cpp).
TEST_F(SoftwarePath, HiddenMarkerHidesTheWindowUntilItIsGone) {
  std::string in = stream(320, 240, 100);
  std::string marker = sb_.host("/fs/ram3/vyn-aa-hidden");
  int64_t hidden_at = 0, shown_again = 0;
  pid_t pid = start({"--sw"});
  send(in, 33, [&](size_t i) {
    if (i == 20) {
      ptest::touchAged(marker, 0);
      hidden_at = ptest::monoMs();
    } else if (i == 60) {
      unlink(marker.c_str());
      shown_again = ptest::monoMs();
    }
  });
  EXPECT_EQ(sb_.wait(pid, 15000), 0) << log();
  auto wal = parseWal(walLog());
  auto hides = visibleAt(wal, 0, hidden_at);
  ASSERT_FALSE(hides.empty()) << walLog();
  EXPECT_GE(hides[0] - hidden_at, 400) << "never before the hide delay\n" << walLog();
  EXPECT_LT(hides[0], shown_again);
  auto shows = visibleAt(wal, 1, shown_again);
  ASSERT_FALSE(shows.empty());
  auto later = visibleAt(wal, 0, shows[0]);
  ASSERT_EQ(later.size(), 1u) << "after the marker only the final stop hides\n" << walLog();
  EXPECT_NE(log().find("hide (Kivo page)"), std::string::npos);
}

TEST_F(SoftwarePath, ParkingCameraHidesAtOnceAndAnOldMarkerIsIgnored) {
  std::string in = stream(320, 240, 120);
  std::string pdc = sb_.host("/fs/ram3/vyn-aa-pdc");
  ASSERT_TRUE(ptest::touchAged(pdc, 700));
  int64_t on_at = 0, off_at = 0;
  pid_t pid = start({"--sw"});
  send(in, 33, [&](size_t i) {
    if (i == 30) {
      ptest::touchAged(pdc, 0);
      on_at = ptest::monoMs();
    } else if (i == 70) {
      unlink(pdc.c_str());
      off_at = ptest::monoMs();
    }
  });
  EXPECT_EQ(sb_.wait(pid, 15000), 0) << log();
  auto wal = parseWal(walLog());
  auto early_shows = visibleAt(wal, 1);
  ASSERT_FALSE(early_shows.empty());
  EXPECT_LT(early_shows[0], on_at) << "the 700 s old marker is ignored";
  // Order only: hidden while the marker is fresh, shown again after it went (the times are
  // checked on the policy's own clock, window_test.cpp).
  auto hides = visibleAt(wal, 0, on_at);
  ASSERT_FALSE(hides.empty());
  EXPECT_LT(hides[0], off_at) << walLog();
  auto shows = visibleAt(wal, 1, off_at);
  ASSERT_FALSE(shows.empty());
  std::string l = log();
  EXPECT_NE(l.find("PDC / camera on: GPU display paused (window hidden, nothing rendered)"),
            std::string::npos) << l;
  EXPECT_NE(l.find("PDC / camera off after "), std::string::npos) << l;
}

struct StateCase {
  const char* name;
  long age_s;     // modification time this many seconds ago
  bool present;
};

class SessionState : public SoftwarePath, public ::testing::WithParamInterface<StateCase> {};

TEST_P(SessionState, HidesAfterTheGrace) {
  std::string state = sb_.host("/fs/ram3/vyn-aa-state");
  unlink(state.c_str());
  std::string in = stream(320, 240, 100);
  int64_t t0 = ptest::monoMs();
  pid_t pid = start({"--sw"});
  ASSERT_TRUE(ptest::waitForFile(ready_, 10000));
  int fd = ptest::openWriter(fifo_);
  std::vector<Bytes> units = ptest::accessUnits(vyn::test::readBytes(in));
  EXPECT_TRUE(ptest::writeUnits(fd, units, 33, [&](size_t) {
    if (GetParam().present) {
      put("/fs/ram3/vyn-aa-state", "state=running\n");
      ptest::touchAged(state, GetParam().age_s);
    }
  }));
  close(fd);
  EXPECT_EQ(sb_.wait(pid, 15000), 0) << log();
  auto wal = parseWal(walLog());
  auto hides = visibleAt(wal, 0);
  ASSERT_FALSE(hides.empty()) << walLog();
  EXPECT_GE(hides[0] - t0, 1500) << "never within the grace\n" << walLog();
  EXPECT_NE(log().find("Android Auto session not running: window hidden"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(States, SessionState,
                         ::testing::Values(StateCase{"missing", 0, false},
                                           StateCase{"stale", 6, true},
                                           StateCase{"future", -60, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SoftwarePath, StalePictureHidesAndTheNextPictureBringsTheWindowBack) {
  put(std::string(kDir) + "/gpu.stale", "600\n");
  std::string in = stream(320, 240, 60);
  int64_t paused_at = 0, resumed_at = 0;
  pid_t pid = start({"--sw"});
  send(in, 33, [&](size_t i) {
    if (i == 30) {
      paused_at = ptest::monoMs();
      ptest::sleepMs(1500);
      running();
      resumed_at = ptest::monoMs();
    }
  });
  EXPECT_EQ(sb_.wait(pid, 15000), 0) << log();
  auto wal = parseWal(walLog());
  auto hides = visibleAt(wal, 0, paused_at);
  ASSERT_FALSE(hides.empty()) << walLog();
  EXPECT_LT(hides[0], resumed_at);
  auto shows = visibleAt(wal, 1, resumed_at);
  ASSERT_FALSE(shows.empty()) << walLog();
  std::string l = log();
  EXPECT_NE(l.find("no new picture for "), std::string::npos) << l;
  EXPECT_NE(l.find(" (window shown again)"), std::string::npos) << l;
}

TEST_F(SoftwarePath, BootWaitWritesThenRemovesTheVideoWaitFile) {
  std::string in = stream(320, 240, 120);
  // The monotonic clock counts from boot: the wait ends 2 s from now.
  long wait_ms = static_cast<long>(ptest::monoMs()) + 2000;
  put(std::string(kDir) + "/gpu.bootwait", std::to_string(wait_ms) + "\n");
  std::string videowait = sb_.host("/fs/ram3/vyn-aa-videowait");
  std::string seen;
  pid_t pid = start({"--sw"});
  send(in, 33, [&](size_t i) {
    if (i == 5) seen = vyn::test::readFile(videowait);
  });
  EXPECT_EQ(sb_.wait(pid, 15000), 0) << log();
  EXPECT_EQ(seen, std::to_string((wait_ms + 999) / 1000) + "\n");
  struct stat st;
  EXPECT_NE(stat(videowait.c_str(), &st), 0) << "removed once the wait is over";
  EXPECT_NE(log().find("GPU window waits until " + std::to_string(wait_ms / 1000) + " s after boot"),
            std::string::npos) << log();
  auto shows = visibleAt(parseWal(walLog()), 1);
  ASSERT_FALSE(shows.empty());
  EXPECT_GE(shows[0], wait_ms) << "no window during the wait";
  EXPECT_FALSE(ptest::shownFrames(sim_).empty());
}

// --- display loss and the restart ledger ---

struct LossCase {
  const char* name;
  std::string ledger;  // seconds ago, one per line ("" none)
  int status;
  size_t ledger_lines;
};

class DisplayLoss : public SoftwarePath, public ::testing::WithParamInterface<LossCase> {};

TEST_P(DisplayLoss, RestartsOrLatches) {
  std::string ledger = sb_.host(std::string(kDir) + "/gpu.restarts");
  long now = static_cast<long>(time(nullptr));
  if (!GetParam().ledger.empty()) {
    std::istringstream in(GetParam().ledger);
    std::string text;
    for (long ago; in >> ago;) text += std::to_string(now - ago) + "\n";
    put(std::string(kDir) + "/gpu.restarts", text);
  }
  std::string in = stream(320, 240, 45);
  pid_t pid = start({"--sw"}, {"SIM_NV_FAIL=VideoFrame:10:0x80110053"});
  send(in, 20, nullptr, false);
  int st = sb_.wait(pid, 10000);
  EXPECT_EQ(st, GetParam().status) << log();
  std::string l = log();
  EXPECT_NE(l.find("display LOST: VideoFrame = 0x80110053 after "), std::string::npos) << l;
  std::istringstream saved(vyn::test::readFile(ledger));
  std::vector<long> entries;
  for (long v; saved >> v;) entries.push_back(v);
  EXPECT_EQ(entries.size(), GetParam().ledger_lines);
  if (GetParam().status == 3) {
    EXPECT_NE(l.find("display lost: exit, vyn_supervisor starts a fresh vyn_gpu_video (GPU call "
                     "done, decoder not used)"),
              std::string::npos) << l;
    ASSERT_FALSE(entries.empty());
    EXPECT_LE(std::abs(entries.back() - now), 15);
  } else {
    EXPECT_NE(l.find("already 3 restarts in 10 minutes"), std::string::npos) << l;
  }
  EXPECT_LE(ptest::shownFrames(sim_).size(), 9u) << "nothing is shown after the loss";
}

// The camera takes the display while a render hangs: no restart until the camera is off again.
TEST_F(SoftwarePath, DisplayLostDuringTheParkingCameraWaitsForItsEnd) {
  std::string pdc = sb_.host("/fs/ram3/vyn-aa-pdc");
  std::string in = stream(320, 240, 40);
  pid_t pid = start({"--sw"}, {"SIM_NV_SLOW=VideoRenderFrame:10:2600"});
  int64_t removed_at = 0;
  ASSERT_TRUE(ptest::waitForFile(ready_, 10000));
  int fd = ptest::openWriter(fifo_);  // the writer stays: the session goes on
  ASSERT_GE(fd, 0);
  ptest::writeUnits(fd, ptest::accessUnits(vyn::test::readBytes(in)), 33, [&](size_t i) {
    if (i == 12) ptest::touchAged(pdc, 0);
  });
  // The slow render ends 2.6 s after picture 10 at the earliest and is taken as the display
  // lost; the camera is still on then, so the presenter waits.
  const char kLost[] = "display LOST: VideoRenderFrame = 0x00000000 after ";
  ASSERT_TRUE(vyn::test::waitForText(log_, kLost, 30000)) << log();
  EXPECT_EQ(sb_.wait(pid, 500), -1) << "no restart while the camera is on\n" << log();
  std::string l = log();
  EXPECT_GE(atol(l.c_str() + l.find(kLost) + strlen(kLost)), 2600) << l;
  EXPECT_NE(l.find(", PDC on"), std::string::npos) << l;
  unlink(pdc.c_str());
  removed_at = ptest::monoMs();
  EXPECT_EQ(sb_.wait(pid, 3000), 3) << log();
  EXPECT_LT(ptest::monoMs() - removed_at, 1500);
  EXPECT_NE(log().find("PDC / camera off after "), std::string::npos);
  close(fd);
}

// A refused restart holds for its own session only: the next writer asks the ledger again, and
// a restart that is allowed by then ends the presenter with 3.
TEST_F(SoftwarePath, RefusedRestartIsAskedAgainAtTheNextWriter) {
  std::string ledger = sb_.host(std::string(kDir) + "/gpu.restarts");
  long now = static_cast<long>(time(nullptr));
  put(std::string(kDir) + "/gpu.restarts", std::to_string(now - 300) + "\n" +
                                               std::to_string(now - 200) + "\n" +
                                               std::to_string(now - 100) + "\n");
  std::string in = stream(320, 240, 30);
  pid_t pid = start({"--sw", "--persist"}, {"SIM_NV_FAIL=VideoFrame:10:0x80110053"});
  send(in, 10, [&](size_t i) {
    if (i == 0) unlink(ready_.c_str());  // the next one found is the next session's
  });
  ASSERT_TRUE(ptest::waitForFile(ready_, 10000)) << log();
  std::string l = log();
  EXPECT_NE(l.find("already 3 restarts in 10 minutes"), std::string::npos) << l;
  EXPECT_EQ(sb_.wait(pid, 0), -1) << "latched, the presenter waits for the next writer\n" << l;
  // Ten minutes later (as the ledger sees it) the next phone session comes.
  put(std::string(kDir) + "/gpu.restarts", std::to_string(now - 900) + "\n" +
                                               std::to_string(now - 800) + "\n" +
                                               std::to_string(now - 700) + "\n");
  int fd = ptest::openWriter(fifo_);
  ASSERT_GE(fd, 0);
  std::vector<Bytes> units = ptest::accessUnits(vyn::test::readBytes(in));
  ptest::writeUnits(fd, units, 0, [](size_t) {});  // the presenter may end before it took all
  EXPECT_EQ(sb_.wait(pid, 10000), 3) << log();
  close(fd);
  EXPECT_NE(log().find("display lost: exit, vyn_supervisor starts a fresh vyn_gpu_video"),
            std::string::npos) << log();
  std::istringstream saved(vyn::test::readFile(ledger));
  std::vector<long> entries;
  for (long v; saved >> v;) entries.push_back(v);
  ASSERT_EQ(entries.size(), 1u) << vyn::test::readFile(ledger);
}

// In native1280 mode pictures that FFmpeg decodes because the GPU decoder failed count as a failed
// GPU for the supervisor ("gpu.failed"), whose next session asks the phone for 30 pictures a
// second instead of 60; the start line names the GPU decoder with its fallback.
TEST_F(SoftwarePath, NativeModeDecodedInSoftwareMarksTheGpuFailed) {
  std::string failed = sb_.host(std::string(kDir) + "/gpu.failed");
  std::string in = stream(1280, 720, 10);
  pid_t pid = start({"--sw", "--crop", "480"}, {"SIM_NV_FAIL=VideoDecode:1:0x80000001"});
  send(in, 10);
  EXPECT_EQ(sb_.wait(pid, 10000), 0) << log();
  std::string l = log();
  EXPECT_NE(l.find("vyn_gpu_video start (libKD "), std::string::npos) << l;
  EXPECT_NE(l.find(", native1280: GPU H.264 decoder (FFmpeg fallback)"), std::string::npos) << l;
  EXPECT_NE(l.find("GPU decode FAILED (VideoDecode error) after 0 pictures"), std::string::npos)
      << l;
  struct stat st;
  ASSERT_EQ(stat(failed.c_str(), &st), 0) << l;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_FALSE(ptest::shownFrames(sim_).empty());
}

// Without native1280 FFmpeg is the chosen decoder, not a fallback: nothing is marked.
TEST_F(SoftwarePath, SoftwareModeWithoutNative1280MarksNothing) {
  std::string in = stream(320, 240, 5);
  pid_t pid = start({"--sw"});
  send(in, 10);
  EXPECT_EQ(sb_.wait(pid, 10000), 0) << log();
  struct stat st;
  EXPECT_NE(stat(sb_.host(std::string(kDir) + "/gpu.failed").c_str(), &st), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Ledgers, DisplayLoss,
    ::testing::Values(LossCase{"empty", "", 3, 1}, LossCase{"old_and_recent", "700 100", 3, 2},
                      LossCase{"three_recent", "300 200 100", 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
