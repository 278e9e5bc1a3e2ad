// vyn_gpu_video as the supervisor runs it: in the head unit's sandbox, with the stand-in libraries,
// a real FIFO and a writer process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox_runner.h"
#include "stream_util.h"
#include "temp_dir.h"
#include "wait_until.h"

using vyn::test::Sandbox;

namespace {

// Folder as the program sees it inside the sandbox; the tests reach it from outside through
// sb_.host().
constexpr char kDir[] = "/fs/ram3/vyn-aa-native";

// Gives each test its own sandbox, simulator folder and FIFO. fifo_ and ready_ are host paths of
// the same files that cmd() passes by relative name, so a name changed in one place must change in
// the other.
class Presenter : public ::testing::Test {
 protected:
  void SetUp() override {
    VYN_REQUIRE_SANDBOX();
    sim_ = sb_.root() + "/sim";
    ASSERT_EQ(mkdir(sim_.c_str(), 0755), 0);
    fifo_ = sb_.host(std::string(kDir) + "/annexb.fifo");
    ready_ = sb_.host(std::string(kDir) + "/http.ready");
    ASSERT_EQ(system(("mkdir -p '" + sb_.host(kDir) + "'").c_str()), 0);
    // The FIFO has to exist before the program starts, while the ready file is left absent: its
    // appearance is the signal the tests wait for.
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0644), 0);
  }
  std::vector<std::string> env() const {
    return {"SIM_DIR=" + sim_, "LD_LIBRARY_PATH=/opt/sys/lib"};
  }
  std::vector<std::string> cmd(std::vector<std::string> extra) const {
    std::vector<std::string> c = {vyn::test::binDir() + "/vyn_gpu_video", "--fifo", "annexb.fifo",
                                  "--ready", "http.ready"};
    c.insert(c.end(), extra.begin(), extra.end());
    return c;
  }
  // Sets log_ before starting, since log() reads whatever path is stored there. It passes only
  // env(); a test that needs more variables calls sb_ itself.
  pid_t start(std::vector<std::string> extra) {
    log_ = sim_ + "/presenter.log";
    return sb_.start(cmd(extra), env(), log_);
  }
  std::string log() const { return vyn::test::readFile(log_); }
  Sandbox sb_;
  std::string sim_, fifo_, ready_, log_;
};

// All rows end with status 2. A command line without --fifo ends silently, while a missing value,
// a bad value or an unknown option also prints the usage text.
TEST_F(Presenter, UsageStatuses) {
  struct Row {
    std::vector<std::string> args;
    bool usage_line;
  } rows[] = {
      {{}, false},
      {{"--ready", "http.ready"}, false},
      {{"--fifo"}, true},
      {{"--fifo", "annexb.fifo", "--raw", "800"}, true},
      {{"--fifo", "annexb.fifo", "--raw", "799", "480"}, true},
      {{"--fifo", "annexb.fifo", "--crop", "99999"}, true},
      {{"--fifo", "annexb.fifo", "--bogus"}, true},
  };
  for (const Row& r : rows) {
    std::vector<std::string> c = {vyn::test::binDir() + "/vyn_gpu_video"};
    c.insert(c.end(), r.args.begin(), r.args.end());
    Sandbox::Result res = sb_.run(c, env(), 10000);
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(res.out, "");
    // Adjacent literals are joined before ?: is evaluated, so both halves belong to the usage_line
    // branch.
    EXPECT_EQ(res.err, r.usage_line ? "usage: vyn_gpu_video --fifo FILE --ready FILE [--rows N] "
                                      "[--out WxH] [--id N]\n"
                                    : "");
  }
}

TEST_F(Presenter, SigtermWhileWaitingForAWriterEndsWithin1s) {
  // Runs once with the launcher and once with --dry, because both must react to the signal alike.
  for (bool with_kd : {true, false}) {
    pid_t pid = start(with_kd ? std::vector<std::string>{"--sw"}
                              : std::vector<std::string>{"--sw", "--dry"});
    ASSERT_TRUE(ptest::waitForFile(ready_, 10000));
    // The ready file appears before the program blocks in open(). The pause lets it get there, as
    // the log line expected below comes from an interrupted open().
    usleep(200000);
    int64_t t0 = vyn::test::monoMs();
    ASSERT_TRUE(sb_.signal(pid, SIGTERM));
    // Status 2, not 0: the signal makes open() fail before any session began. A stop while reading
    // ends with 0 instead.
    EXPECT_EQ(sb_.wait(pid, 1000), 2) << log();
    EXPECT_LT(vyn::test::monoMs() - t0, 1000);
    EXPECT_NE(log().find("open annexb.fifo: Interrupted system call"), std::string::npos) << log();
    // Otherwise the second pass would find the old ready file and send its signal too early.
    unlink(ready_.c_str());
  }
}

TEST_F(Presenter, SigtermWhileReadingEndsWithZero) {
  pid_t pid = start({"--sw"});
  ASSERT_TRUE(ptest::waitForFile(ready_, 10000));
  int fd = ptest::openWriter(fifo_);
  ASSERT_GE(fd, 0);
  // The six delimiter bytes carry no picture, so every count in the stop lines stays 0.
  const ptest::Bytes& d = ptest::delimiter();
  ASSERT_TRUE(ptest::writeAll(fd, d.data(), d.size()));
  // Leaves the program time to take the bytes and block in its next read.
  usleep(300000);
  ASSERT_TRUE(sb_.signal(pid, SIGTERM));
  EXPECT_EQ(sb_.wait(pid, 3000), 0) << log();
  // The writer stays open until the program has ended. Closing earlier would give end of input,
  // and the log could say "input ended" instead of SIGTERM.
  close(fd);
  std::string l = log();
  EXPECT_NE(l.find("vyn_gpu_video start (libKD 0x"), std::string::npos) << l;
  EXPECT_NE(l.find("sw stop (SIGTERM): 0 pictures, 0 shown, 0 skipped, 0 errors"),
            std::string::npos) << l;
  EXPECT_NE(l.find("stop: 0 pictures, 0 rendered, 0 decode errors"), std::string::npos) << l;
}

TEST_F(Presenter, DryPersistRunsTwoSessionsAndRecreatesTheReadyFile) {
  pid_t pid = start({"--sw", "--persist", "--dry"});
  for (int session = 0; session < 2; ++session) {
    ASSERT_TRUE(ptest::waitForFile(ready_, 10000)) << "session " << session << "\n" << log();
    // With the file gone, the wait in the next pass can only succeed if the program creates it
    // anew.
    ASSERT_EQ(unlink(ready_.c_str()), 0);  // the supervisor's part
    int fd = ptest::openWriter(fifo_);
    ASSERT_GE(fd, 0);
    const ptest::Bytes& d = ptest::delimiter();
    ASSERT_TRUE(ptest::writeAll(fd, d.data(), d.size()));
    // Closing the only writer gives the reader end of file, which ends this session.
    close(fd);
  }
  // No signal is sent: the program has to end by itself after the second session.
  EXPECT_EQ(sb_.wait(pid, 5000), 0) << log();
  std::string l = log();
  EXPECT_NE(l.find("session ended: window hidden, waiting for the next session"),
            std::string::npos) << l;
  size_t first = l.find("sw stop (input ended)");
  ASSERT_NE(first, std::string::npos) << l;
  // The search starts one past the first match, so it needs a second stop line, one for each
  // session.
  EXPECT_NE(l.find("sw stop (input ended)", first + 1), std::string::npos) << l;
  struct stat st;
  EXPECT_NE(stat(ready_.c_str(), &st), 0) << "no third session is announced";
}

TEST_F(Presenter, AlarmEndsAtOnceWithNine) {
  for (bool with_kd : {true, false}) {
    pid_t pid = start(with_kd ? std::vector<std::string>{"--sw"}
                              : std::vector<std::string>{"--sw", "--dry"});
    ASSERT_TRUE(ptest::waitForFile(ready_, 10000));
    ASSERT_TRUE(sb_.signal(pid, SIGALRM));
    EXPECT_EQ(sb_.wait(pid, 2000), 9);
    std::string l = log();
    // The message is 30 characters long with its newline and must be the very last output. The
    // size check keeps a shorter log from wrapping the unsigned subtraction, which would make
    // substr throw.
    EXPECT_EQ(l.substr(l.size() >= 30 ? l.size() - 30 : 0), "render blocked > 4 s: exiting\n") << l;
    unlink(ready_.c_str());
  }
}

// No writer ever opens the FIFO, so the program must give up before waiting for one. Status 2 also
// stands for other failures, hence the check for the Init line.
TEST_F(Presenter, WithoutTheMultimediaLibraryEndsWithTwo) {
  Sandbox::Result r = sb_.run(cmd({"--sw"}), {"SIM_DIR=" + sim_, "SIM_NV_INIT_FAIL=1",
                                             "LD_LIBRARY_PATH=/opt/sys/lib"}, 10000);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("Init = 0x80000005"), std::string::npos) << r.out;
}

TEST_F(Presenter, FlashLogCopiesEveryLineAndAStaleWaitFileIsRemoved) {
  // Prepares the log folder, the gpulog.flash switch and a leftover wait file holding 90, all
  // before the start.
  ASSERT_EQ(system(("mkdir -p '" + sb_.host("/var/opt/hmi/data/rw/CorvaneRT/logs") + "' && touch '" +
                    sb_.host(std::string(kDir) + "/gpulog.flash") + "' && echo 90 > '" +
                    sb_.host("/fs/ram3/vyn-aa-videowait") + "'")
                       .c_str()),
            0);
  pid_t pid = start({"--sw", "--dry"});
  ASSERT_TRUE(ptest::waitForFile(ready_, 10000));
  struct stat st;
  EXPECT_NE(stat(sb_.host("/fs/ram3/vyn-aa-videowait").c_str(), &st), 0) << "left by a crash";
  // Opening and closing without a byte is a complete session: the reader gets end of file at once
  // and stops with 0 pictures.
  int fd = ptest::openWriter(fifo_);
  close(fd);
  EXPECT_EQ(sb_.wait(pid, 5000), 0) << log();
  std::string flash = vyn::test::readFile(sb_.host("/var/opt/hmi/data/rw/CorvaneRT/logs/gpuraw-last.log"));
  // These lines span the run from start to stop, and each must be in both logs.
  for (const char* line : {"vyn_gpu_video start (libKD ", "ready, waiting for annexb.fifo",
                           "writer closed the FIFO", "stop: 0 pictures"}) {
    EXPECT_NE(flash.find(line), std::string::npos) << line << "\n" << flash;
    EXPECT_NE(log().find(line), std::string::npos) << line;
  }
}

// The dump holds the decrypted phone screen: a private regular file, or nothing. /fs/ram3 is
// shared with the HMI: whatever else is planted at the dump's name is refused at once and the
// session goes on.
TEST_F(Presenter, InputDumpTakesOnlyAPrivateRegularFile) {
  struct Row {
    const char* name;
    std::string dump_dir;  // VYN_DUMP_DIR inside; "" leaves it unset
    int plant;             // 0 nothing, 1 a FIFO, 2 a file of mode 0644
    const char* logged;
    bool written;
  } rows[] = {
      {"fresh file", "", 0, "dumping the input to /fs/ram3/aa-dump.h264 (ok)", true},
      {"old file open to others", "", 2, "dumping the input to /fs/ram3/aa-dump.h264 (ok)", true},
      {"FIFO", "", 1, "dumping the input to /fs/ram3/aa-dump.h264 (not a regular file)", false},
      {"folder name too long", "/fs/ram3/" + std::string(240, 'd'), 0,
       "no input dump: the dump folder's name is too long", false},
  };
  // A slice without parameter sets, then a delimiter: 13 bytes with no decodable picture. That is
  // enough, since the dump is compared with the input and not with decoded output.
  ptest::Bytes data = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x09, 0xf0};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The long folder name is 240 characters, short enough for mkdir as a single name, but the
    // full dump path grows to 9 + 240 + 13 = 262 characters.
    std::string dir = r.dump_dir.empty() ? "/fs/ram3" : r.dump_dir;
    std::string dump = sb_.host(dir + "/aa-dump.h264");
    // Creates the vyn-aa-dump switch in the row's folder and clears the dump's name, so that only
    // what is planted below can be there.
    ASSERT_EQ(system(("mkdir -p '" + sb_.host(dir) + "' && touch '" + sb_.host(dir) +
                      "/vyn-aa-dump' && rm -f '" + dump + "'")
                         .c_str()),
              0);
    // The rows share one sandbox, so the ready file of the row before must go.
    unlink(ready_.c_str());
    if (r.plant == 1) {
      ASSERT_EQ(mkfifo(dump.c_str(), 0644), 0);
    }
    if (r.plant == 2) {
      ASSERT_TRUE(vyn::test::writeFile(dump, "an older dump"));
      // Set explicitly because the umask may have narrowed the mode at creation; the row needs a
      // file that others can read.
      ASSERT_EQ(chmod(dump.c_str(), 0644), 0);
    }
    std::vector<std::string> e = env();
    if (!r.dump_dir.empty()) e.push_back("VYN_DUMP_DIR=" + r.dump_dir);
    log_ = sim_ + "/presenter.log";
    // Started directly instead of through start(), which could not pass VYN_DUMP_DIR.
    pid_t pid = sb_.start(cmd({"--sw", "--dry"}), e, log_);
    ASSERT_TRUE(ptest::waitForFile(ready_, 10000));
    int fd = ptest::openWriter(fifo_);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ptest::writeAll(fd, data.data(), data.size()));
    close(fd);
    // Status 0 is required in every row: a refused dump must not end the session.
    EXPECT_EQ(sb_.wait(pid, 10000), 0) << log();
    EXPECT_NE(log().find(r.logged), std::string::npos) << log();
    struct stat st;
    if (r.written) {
      // Equality also shows that nothing of the older dump is left.
      EXPECT_EQ(vyn::test::readBytes(dump), data);
      ASSERT_EQ(stat(dump.c_str(), &st), 0);
      // Holds for the planted 0644 file too: it must end up as 0600, not keep its old mode.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else if (r.plant == 1) {
      // Only the file type is looked at, because opening a FIFO for reading without a writer would
      // block the test.
      ASSERT_EQ(lstat(dump.c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left where it is";
    } else {
      EXPECT_NE(lstat(dump.c_str(), &st), 0);
    }
    unlink(dump.c_str());
  }
}

// The plain case: the switch file alone, with the default folder and nothing planted.
TEST_F(Presenter, InputDump) {
  ASSERT_EQ(system(("touch '" + sb_.host("/fs/ram3/vyn-aa-dump") + "'").c_str()), 0);
  pid_t pid = start({"--sw", "--dry"});
  ASSERT_TRUE(ptest::waitForFile(ready_, 10000));
  int fd = ptest::openWriter(fifo_);
  ptest::Bytes data = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x09, 0xf0};
  ASSERT_TRUE(ptest::writeAll(fd, data.data(), data.size()));
  close(fd);
  EXPECT_EQ(sb_.wait(pid, 5000), 0) << log();
  EXPECT_EQ(vyn::test::readBytes(sb_.host("/fs/ram3/aa-dump.h264")), data);
  EXPECT_NE(log().find("dumping the input to /fs/ram3/aa-dump.h264 (ok)"), std::string::npos);
}

}  // namespace
