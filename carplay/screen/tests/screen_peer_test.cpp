// The screen stream against its peers: x264 streams made at test time, sent by the Python iPhone
// (sim/iphone/airplay/screen.py: avcC, length-prefixed pictures sealed with the stream key),
// received by cp_screen into a FIFO, checked with ffprobe and ffmpeg, and shown by the presenter
// in the sandbox as the supervisor starts it for CarPlay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "cp_screen.h"
#include "cp_util.h"
#include "h264_streams.h"
#include "presenter_fixture.h"
#include "sandbox_runner.h"
#include "screen_fixture.h"
#include "file_wait.h"
#include "shell_command.h"
#include "temp_dir.h"

using stest::Bytes;

namespace {

// The Python iPhone's screen sender: standard output is the stream connection, a line on its
// standard input a forceKeyFrame, standard error its log.
class PythonSender {
 public:
  ~PythonSender() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
  }
  bool start(int sock, const std::string& stream, const uint8_t key[32], unsigned nal_len, int fps,
             const std::string& log) {
    log_ = log;
    char hex[65];
    tohex(hex, key, 32);
    const std::string script = vyn::test::sourceDir() + "/sim/iphone/airplay/screen.py";
    const std::string nl = std::to_string(nal_len), f = std::to_string(fps);
    const char* argv[] = {"/usr/bin/python3", script.c_str(), stream.c_str(), "--key", hex,
                          "--nal-len", nl.c_str(), "--fps", f.c_str(), nullptr};
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[0], 0);
      dup2(sock, 1);
      if (err >= 0) dup2(err, 2);
      execv(argv[0], const_cast<char**>(argv));
      _exit(127);
    }
    close(p[0]);
    if (err >= 0) close(err);
    in_ = p[1];
    return pid_ > 0;
  }
  void askKeyFrame() {
    if (in_ >= 0 && write(in_, "k\n", 2) != 2) ADD_FAILURE() << "key-frame line";
  }
  // Exit status after it ended (it ends by itself after the last picture).
  int wait() {
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // The indices of the pictures it sent ("screen: sent N pictures: i j k ...").
  std::vector<int> sent() const {
    const std::string l = vyn::test::readFile(log_);
    std::vector<int> out;
    const size_t at = l.find("pictures:");
    if (at == std::string::npos) return out;
    std::istringstream in(l.substr(at + 9));
    int i;
    while (in >> i) out.push_back(i);
    return out;
  }
  std::string log() const { return vyn::test::readFile(log_); }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::string log_;
};

// Index of the unit types in an Annex-B byte stream.
std::vector<Bytes> units(const Bytes& b) { return vyn::test::splitNals(b); }

bool firstSlice(const Bytes& unit) {
  // After the start code and the header: first_mb_in_slice is 0 when its first bit is 1.
  const int t = vyn::test::nalType(unit);
  size_t sc = unit.size() > 3 && unit[2] == 1 ? 3 : 4;
  return (t == 1 || t == 5) && unit.size() > sc + 1 && (unit[sc + 1] & 0x80);
}

int ffprobeFrames(const std::string& path) {
  const std::string out = vyn::test::runShell(
      "(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
      "-of csv=p=0 '" + path + "' 2>/dev/null)");
  return std::atoi(out.c_str());
}

class ScreenPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo_ = dir_.file("annexb.fifo");
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    saved_ = g_opt;
    g_opt.video_fifo = fifo_;
    g_opt.dump.clear();
    stest::installSeams(dir_.file("keyframe.req"));
    for (int i = 0; i < 32; ++i) key_[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  void TearDown() override {
    stest::onKeyRequest(nullptr);
    screen_close();
    g_opt = saved_;
  }
  std::string stream(int frames, const std::string& extra = "") {
    vyn::test::X264Stream s;
    s.width = 1280;
    s.height = 480;
    s.frames = frames;
    s.rate = 30;
    s.x264 = "--profile baseline --preset veryfast --keyint 30 --min-keyint 30" + extra;
    const std::string path = dir_.file("in-" + std::to_string(frames) + ".264");
    std::string why;
    EXPECT_TRUE(vyn::test::makeX264Stream(path, s, &why)) << why;
    return path;
  }
  // screen_open and the Python iPhone connected to it.
  void start(PythonSender* py, const std::string& in, unsigned nal_len, int fps) {
    uint16_t port = 0;
    ASSERT_EQ(screen_open(key_, &phoneAddr_, &port), 0);
    const int sock = stest::connectStream(stest::iphoneAddr());
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(py->start(sock, in, key_, nal_len, fps, dir_.file("sender.log")));
    close(sock);
  }

  vyn::test::TempDir dir_{"vyn-screen-peer"};
  std::string fifo_;
  cp_options saved_;
  uint8_t key_[32];
  const net_addr phoneAddr_ = stest::iphoneAddr();
};

TEST_F(ScreenPeer, EveryPictureArrivesDecodableWithEachLengthSize) {
  // Slices of at most 200 bytes, so that 1-byte lengths can carry them.
  const std::string in = stream(60, " --slice-max-size 200");
  const std::vector<std::string> ref = vyn::test::ffmpegFrameMd5s(in);
  ASSERT_EQ(ref.size(), 60u);
  for (unsigned nal_len : {4u, 2u, 1u}) {
    SCOPED_TRACE(std::to_string(nal_len) + "-byte lengths");
    const screen_counters c0 = screen_count();
    stest::FifoReader reader(fifo_);
    reader.start();
    PythonSender py;
    start(&py, in, nal_len, 0);
    ASSERT_EQ(py.wait(), 0) << py.log();
    ASSERT_TRUE(stest::waitFor([&] { return screen_count().streams_ended > c0.streams_ended; }));
    screen_close();
    ASSERT_TRUE(reader.waitEnded());
    const Bytes got = reader.bytes();
    const std::string out = dir_.file("out-" + std::to_string(nal_len) + ".264");
    ASSERT_TRUE(vyn::test::writeFile(out, std::string(got.begin(), got.end())));
    EXPECT_EQ(screen_count().frames - c0.frames, 60u);
    EXPECT_EQ(ffprobeFrames(out), 60);
    // Each access unit (one picture, its slices) ends with the delimiter.
    size_t pictures = 0, since_aud = 0;
    for (const Bytes& u : units(got)) {
      if (vyn::test::nalType(u) == 9) {
        EXPECT_EQ(Bytes(u.begin(), u.end()), stest::kAudBytes);
        EXPECT_EQ(since_aud, 1u) << "one picture per access unit";
        since_aud = 0;
      } else if (firstSlice(u)) {
        ++pictures;
        ++since_aud;
      }
    }
    EXPECT_EQ(pictures, 60u);
    EXPECT_EQ(since_aud, 0u);
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(Bytes(got.end() - 6, got.end()), stest::kAudBytes);
    EXPECT_EQ(vyn::test::ffmpegFrameMd5s(out), ref);
  }
}

TEST_F(ScreenPeer, NewReaderStartsWithTheSetsAndAKeyFrameFollows) {
  const std::string in = stream(150);
  const std::vector<std::string> ref = vyn::test::ffmpegFrameMd5s(in);
  ASSERT_EQ(ref.size(), 150u);
  PythonSender py;
  stest::onKeyRequest([&py] { py.askKeyFrame(); });
  const screen_counters c0 = screen_count();
  start(&py, in, 4, 30);
  // No reader: pictures are dropped, the open was tried once (the clock stands still).
  ASSERT_TRUE(stest::waitFor([&] { return screen_count().messages - c0.messages >= 12; }));
  EXPECT_EQ(screen_count().opens - c0.opens, 1u);
  EXPECT_EQ(screen_count().writes - c0.writes, 0u);
  stest::FifoReader reader(fifo_);
  reader.start();
  stest::advance(1000);
  ASSERT_EQ(py.wait(), 0) << py.log();
  ASSERT_TRUE(stest::waitFor([&] { return screen_count().streams_ended > c0.streams_ended; }));
  screen_close();
  ASSERT_TRUE(reader.waitEnded());
  EXPECT_EQ(screen_count().opens - c0.opens, 2u);
  EXPECT_EQ(stest::keyRequests(), 1u);
  const Bytes got = reader.bytes();
  const std::vector<Bytes> u = units(got);
  ASSERT_GE(u.size(), 3u);
  EXPECT_EQ(vyn::test::nalType(u[0]), 7) << "the sets first";
  EXPECT_EQ(vyn::test::nalType(u[1]), 8);
  size_t idr = 2;
  while (idr < u.size() && vyn::test::nalType(u[idr]) != 5) ++idr;
  ASSERT_LT(idr, u.size()) << "a key frame follows";
  // The iPhone jumped to its next IDR picture after the request.
  const std::vector<int> sent = py.sent();
  ASSERT_FALSE(sent.empty()) << py.log();
  size_t jump = 1;
  while (jump < sent.size() && sent[jump] == sent[jump - 1] + 1) ++jump;
  ASSERT_LT(jump, sent.size()) << "no jump after forceKeyFrame: " << py.log();
  EXPECT_EQ(sent[jump] % 30, 0) << "to an IDR picture";
  // The reader's first key frame is the first IDR picture sent after the first one (which was
  // dropped): from there on the pictures decode as the original's.
  size_t k = 1;
  while (k < sent.size() && sent[k] % 30 != 0) ++k;
  ASSERT_LT(k, sent.size());
  const size_t at = stest::find(got, u[idr]);
  ASSERT_NE(at, std::string::npos);
  Bytes decodable = u[0];
  decodable.insert(decodable.end(), u[1].begin(), u[1].end());
  decodable.insert(decodable.end(), got.begin() + static_cast<long>(at), got.end());
  const std::string out = dir_.file("out.264");
  ASSERT_TRUE(vyn::test::writeFile(out, std::string(decodable.begin(), decodable.end())));
  const std::vector<std::string> md5s = vyn::test::ffmpegFrameMd5s(out);
  std::vector<std::string> want;
  for (size_t i = k; i < sent.size(); ++i) want.push_back(ref[static_cast<size_t>(sent[i])]);
  EXPECT_EQ(md5s, want);
}

TEST_F(ScreenPeer, ReaderThatStopsReadingDoesNotHoldTeardownAndTheNextGetsACleanStream) {
  const std::string in = stream(60);
  const std::vector<std::string> ref = vyn::test::ffmpegFrameMd5s(in);
  ASSERT_EQ(ref.size(), 60u);
  {
    // A reader that has the FIFO open and reads nothing: the pipe fills up and the receiver
    // waits for room.
    stest::FifoReader stuck(fifo_);
    stuck.start();
    stuck.pause(true);
    const uint64_t stalls = screen_count().stalls;
    PythonSender py;
    start(&py, in, 4, 0);
    ASSERT_TRUE(stest::waitFor([stalls] { return screen_count().stalls > stalls; }));
    screen_close();  // TEARDOWN ends although the reader takes nothing
    EXPECT_FALSE(screen_running());
    stuck.stop();
  }
  stest::FifoReader next(fifo_);
  next.start();
  const screen_counters c0 = screen_count();
  PythonSender py;
  start(&py, in, 4, 0);
  ASSERT_EQ(py.wait(), 0) << py.log();
  ASSERT_TRUE(stest::waitFor([&] { return screen_count().streams_ended > c0.streams_ended; }));
  screen_close();
  ASSERT_TRUE(next.waitEnded());
  const Bytes got = next.bytes();
  const std::string out = dir_.file("next.264");
  ASSERT_TRUE(vyn::test::writeFile(out, std::string(got.begin(), got.end())));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(vyn::test::nalType(units(got).front()), 7) << "the parameter sets first";
  EXPECT_EQ(ffprobeFrames(out), 60);
  EXPECT_EQ(vyn::test::ffmpegFrameMd5s(out), ref);
}

// The presenter as the supervisor starts it for CarPlay, reading the FIFO cp_screen writes.
class ScreenPresenter : public ptest::PresenterFixture {
 protected:
  void SetUp() override {
    ptest::PresenterFixture::SetUp();
    if (IsSkipped()) return;
    saved_ = g_opt;
    g_opt.video_fifo = fifo_;
    g_opt.dump.clear();
    // The presenter's own marker, in its runtime folder.
    stest::installSeams(sb_.host(std::string(ptest::kDir) + "/keyframe.req"));
    for (int i = 0; i < 32; ++i) key_[i] = static_cast<uint8_t>(0x30 + i);
  }
  void TearDown() override {
    stest::onKeyRequest(nullptr);
    screen_close();
    g_opt = saved_;
  }
  cp_options saved_;
  uint8_t key_[32];
  const net_addr phoneAddr_ = stest::iphoneAddr();
};

TEST_F(ScreenPresenter, EveryPictureSentIsShownOrAccountedFor) {
  vyn::test::X264Stream s;
  s.width = 1280;
  s.height = 480;
  s.frames = 60;
  const std::string in = sim_ + "/in.264";
  std::string why;
  ASSERT_TRUE(vyn::test::makeX264Stream(in, s, &why)) << why;
  pid_t pid = startPresenter(command({"--sw", "--persist", "--crop", "480"}));
  ASSERT_TRUE(ptest::waitForFile(ready_, 10000)) << log();
  uint16_t port = 0;
  ASSERT_EQ(screen_open(key_, &phoneAddr_, &port), 0);
  const int sock = stest::connectStream(stest::iphoneAddr());
  PythonSender py;
  stest::onKeyRequest([&py] { py.askKeyFrame(); });
  ASSERT_TRUE(py.start(sock, in, key_, 4, 30, sim_ + "/sender.log"));
  close(sock);
  ASSERT_EQ(py.wait(), 0) << py.log();
  const std::vector<int> sent = py.sent();
  ASSERT_EQ(sent.size(), 60u) << py.log();
  screen_close();  // TEARDOWN: the FIFO closes and the presenter's stream ends
  ASSERT_TRUE(vyn::test::waitForText(log_, "session ended: window hidden", 20000)) << log();
  const std::string l = log();
  // The graphics unit's decoder (native1280 at 1280 columns) shows deblocked pictures; the
  // software path, which takes over where it does not work, shows them without deblocking.
  const bool gpu = l.find("hw: GPU decode WORKS") != std::string::npos;
  const std::vector<std::string> ref =
      vyn::test::ffmpegFrameMd5s(in, gpu ? "" : "-skip_loop_filter all", "crop=1280:480:0:0");
  ASSERT_EQ(ref.size(), 60u);
  const size_t n = expectExact(ptest::shownFrames(sim_), ref, 1280, 480);
  EXPECT_GE(n, 1u) << l;
  if (gpu) {
    unsigned long pictures = 0, shown = 0;
    const size_t at = l.find("hw: session ended after ");
    ASSERT_NE(at, std::string::npos) << l;
    ASSERT_EQ(std::sscanf(l.c_str() + at, "hw: session ended after %lu GPU pictures (%lu shown)",
                          &pictures, &shown), 2) << l;
    EXPECT_EQ(pictures, sent.size()) << l;
    EXPECT_GE(n, shown);
  } else {
    StopCounts c;
    ASSERT_TRUE(stopCounts(l, &c)) << l;
    EXPECT_EQ(c.pictures, sent.size()) << l;
    EXPECT_EQ(c.errors, 0u) << l;
    EXPECT_GE(n, c.shown);
    EXPECT_GE(c.shown + c.skipped + 2, c.pictures) << l;
  }
  EXPECT_EQ(sb_.stop(pid), 2) << "persisting, it waited for the next writer\n" << log();
}

}  // namespace
