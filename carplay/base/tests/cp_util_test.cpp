// The CarPlay program's helpers: log lines, byte access, hexadecimal and UUID text, random numbers,
// the step time, the sleep, and the flag, plain and state files with their failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cp_util.h"
#include "temp_dir.h"

#include <mbedtls/ssl.h>

namespace {

using vyn::test::TempDir;

std::string slurp(const std::string& path) {
  char buf[65536];
  int n = file_read(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The mark for a missing file, 0xFFFF, has bits outside 07777. It can equal no real mode, so a
// comparison with 0600 or 0644 fails instead of reading an unset st.
unsigned mode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

// The lines of `out` without their time stamps ("%5ld.%03ld "); a line without one stays whole
// behind a "!" so that a comparison shows it.
std::vector<std::string> untimed(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    std::string l = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    // The length test comes first because the indexes reach l[9]. For "   12.345 usb: up 7" the
    // dot is at 5, the blank at 9, and the text from index 10 on is kept.
    bool stamped = l.size() >= 10 && l[5] == '.' && l[9] == ' ' && isdigit(l[4]) &&
                   isdigit(l[6]) && isdigit(l[7]) && isdigit(l[8]);
    for (int i = 0; i < 4 && stamped; ++i) stamped = l[i] == ' ' || isdigit(l[i]);
    lines.push_back(stamped ? l.substr(10) : "!" + l);
  }
  return lines;
}

using Lines = std::vector<std::string>;

// Runs `body` in a child process and returns its wait status.
template <typename F>
int in_child(F body) {
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    // Reached when the body returns without ending the child itself. It stops the copy here, so
    // the child does not go on with the remaining tests.
    _exit(0);
  }
  // The status is passed on raw: callers take it apart with WIFEXITED or WIFSIGNALED. A gtest
  // failure noted inside the child would be lost with that process, so bodies report through their
  // exit code.
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Points g_opt at another state directory for one test.
struct StateDir {
  // The destructor puts the old directory back, also when a failed ASSERT leaves the test early.
  // Tests declare this after their TempDir, so g_opt stops naming the temporary directory before
  // that object is destroyed.
  explicit StateDir(const std::string& dir) : saved(g_opt.state_dir) { g_opt.state_dir = dir; }
  ~StateDir() { g_opt.state_dir = saved; }
  std::string saved;
};

// --- log -----------------------------------------------------------------------------------------

TEST(CpLog, HexdumpOf33BytesIsTwoRows) {
  uint8_t b[33];
  // The cast wraps the values: i = 13 gives 0xfb and i = 14 gives 0x02, so digits with a leading
  // zero are covered too.
  for (unsigned i = 0; i < sizeof b; ++i) b[i] = static_cast<uint8_t>(i * 7 + 0xA0);
  testing::internal::CaptureStdout();
  hexdump("frame", b, sizeof b);
  std::string out = testing::internal::GetCapturedStdout();
  std::string want = "      frame (33 bytes):\n        ";
  char hex[4];
  // A row holds 32 bytes with single blanks between them and none at its end; byte 33 must open a
  // second row with the same indent.
  for (unsigned i = 0; i < 32; ++i) {
    snprintf(hex, sizeof hex, "%02x", b[i]);
    want += (i ? " " : "") + std::string(hex);
  }
  snprintf(hex, sizeof hex, "%02x", b[32]);
  want += "\n        " + std::string(hex) + "\n";
  EXPECT_EQ(out, want);
}

TEST(CpLog, HexdumpOfNothingIsTheHeadOnly) {
  testing::internal::CaptureStdout();
  hexdump("empty", nullptr, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "      empty (0 bytes):\n");
}

TEST(CpLog, SayAndTlsErrorLines) {
  testing::internal::CaptureStdout();
  say("usb: %s %d", "up", 7);
  tls_error("handshake", MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
  std::string out = testing::internal::GetCapturedStdout();
  Lines lines = untimed(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(lines[0], "usb: up 7");
  // Only the code and the start of the text are fixed here, since the rest of the wording belongs
  // to mbedtls. The later check limits that text to 160 characters.
  const std::string head = "tls: handshake: -0x7100 SSL - ";
  EXPECT_EQ(lines[1].substr(0, head.size()), head);
  EXPECT_LE(lines[1].size(), std::string("tls: handshake: -0x7100 ").size() + 160);
}

// --- bytes and text ------------------------------------------------------------------------------

TEST(CpBytes, Table) {
  struct Case {
    const char* name;
    int width;  // 16, 32 or 64
    bool le;
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"be16", 16, false, 0xA1B2, {0xA1, 0xB2}},
      {"be32", 32, false, 0xA1B2C3D4, {0xA1, 0xB2, 0xC3, 0xD4}},
      {"le16", 16, true, 0xA1B2, {0xB2, 0xA1}},
      {"le32", 32, true, 0xA1B2C3D4, {0xD4, 0xC3, 0xB2, 0xA1}},
      {"le64", 64, true, 0x0102030405060708ull, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"le32 top bit", 32, true, 0x80000001u, {1, 0, 0, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One guard byte before p and at least two after the widest value: p[8] is buf[9]. The zeros
    // around the value show that a writer touched no byte beyond its width.
    uint8_t buf[11] = {};
    uint8_t* p = buf + 1;  // no alignment
    if (c.width == 16) (c.le ? put16le : put16)(p, static_cast<uint16_t>(c.value));
    if (c.width == 32) (c.le ? put32le : put32)(p, static_cast<uint32_t>(c.value));
    if (c.width == 64) put64le(p, c.value);
    EXPECT_EQ(std::vector<uint8_t>(p, p + c.bytes.size()), c.bytes);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(p[c.bytes.size()], 0);
    // The readers take the expected bytes, not the writer's output, so equal mistakes in a writer
    // and its reader cannot cancel out. The 64-bit width is checked for writing only.
    if (c.width == 16) {
      EXPECT_EQ((c.le ? get16le : get16)(c.bytes.data()), c.value);
    } else if (c.width == 32) {
      EXPECT_EQ((c.le ? get32le : get32)(c.bytes.data()), c.value);
    }
  }
}

TEST(CpBytes, Tohex) {
  const uint8_t b[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  char out[2 * sizeof b + 2];
  // The filler makes the terminator visible: it has to come from tohex, after ten digits in the
  // first call and at out[0] in the call with no bytes.
  memset(out, 'x', sizeof out);
  tohex(out, b, sizeof b);
  EXPECT_STREQ(out, "000fa0ff5c");
  tohex(out, b, 0);
  EXPECT_STREQ(out, "");
}

// --- random numbers ------------------------------------------------------------------------------

TEST(CpRandom, UuidIsVersionFour) {
  ASSERT_EQ(cp_random_init(), 0);
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 400; ++i) {
    char u[37];
    memset(u, 'x', sizeof u);
    uuid(u);
    // This check has to precede the character checks: strchr also finds the terminator of its own
    // string, so a zero byte inside u would pass as a hexadecimal digit.
    ASSERT_EQ(strlen(u), 36u);
    for (int k = 0; k < 36; ++k) {
      bool dash = k == 8 || k == 13 || k == 18 || k == 23;
      ASSERT_TRUE(dash ? u[k] == '-' : strchr("0123456789ABCDEF", u[k]) != nullptr) << u;
    }
    // Index 14 is the version digit. Index 19 carries the variant in its top two bits (binary 10),
    // which leaves 8, 9, A and B.
    ASSERT_EQ(u[14], '4') << u;
    ASSERT_TRUE(strchr("89AB", u[19]) != nullptr) << u;
    variants.insert(u[19]);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 400u);
  EXPECT_EQ(variants.size(), 4u);  // all of 8, 9, A and B turn up in 400 draws
}

TEST(CpRandom, RequestsLongerThanOnePiece) {
  // 5000 bytes take five pieces; every piece must be filled, and two requests differ.
  std::vector<uint8_t> a(5000, 0), b(5000, 0);
  ASSERT_EQ(cp_rng(nullptr, a.data(), a.size()), 0);
  cp_random(b.data(), b.size());
  EXPECT_NE(a, b);
  // The step must match the piece size of the generator. 5000 bytes are four pieces of 1024 and
  // one of 904.
  for (size_t piece = 0; piece < a.size(); piece += 1024) {
    size_t end = std::min(a.size(), piece + 1024);
    size_t zeros = 0;
    for (size_t i = piece; i < end; ++i) zeros += a[i] == 0;
    // Random bytes hold about 4 zeros in 1024, and the limit is 64 (56 for the last piece). A
    // piece left unfilled would have nothing but zeros.
    EXPECT_LT(zeros, (end - piece) / 16) << "piece at " << piece;
  }
  std::set<uint32_t> words;
  // 100 draws make 4950 pairs, so two equal 32-bit words turn up by chance in about one run in a
  // million.
  for (int i = 0; i < 100; ++i) words.insert(cp_rand32());
  EXPECT_EQ(words.size(), 100u);
}

// --- step time and sleep -------------------------------------------------------------------------

TEST(CpReached, SecondCallKeepsItsTime) {
  // The checks below are EXPECT, not ASSERT, so the lines that restore the global state are
  // reached even after a failure.
  int saved = g_opt.stop_after;
  g_opt.stop_after = CP_STEP_NET;
  g_reached_at = 0;
  testing::internal::CaptureStdout();
  cp_reached(CP_STEP_IAP2);  // not the step
  EXPECT_EQ(g_reached_at.load(), 0u);
  cp_reached(CP_STEP_NET);
  uint64_t first = g_reached_at.load();
  EXPECT_NE(first, 0u);
  // Waits until the millisecond clock has moved on. Within the same millisecond a second store
  // would write the same number and go unnoticed.
  while (ms_now() <= first) {
  }
  cp_reached(CP_STEP_NET);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_reached_at.load(), first);
  // Comparing the whole list also proves that neither the call for another step nor the repeated
  // call logged a line.
  EXPECT_EQ(untimed(out), Lines{"vyn_carplay: step reached; ending in 15 s (--stop-after)"});
  g_reached_at = 0;
  g_opt.stop_after = saved;
}

TEST(CpReached, NothingWithoutAStep) {
  g_reached_at = 0;
  int saved = g_opt.stop_after;
  g_opt.stop_after = CP_STEP_NONE;
  // The argument equals stop_after here, so a bare equality test would take it for the awaited
  // step. CP_STEP_NONE has to be excluded on its own.
  cp_reached(CP_STEP_NONE);
  cp_reached(CP_STEP_USB);
  EXPECT_EQ(g_reached_at.load(), 0u);
  g_opt.stop_after = saved;
}

std::atomic<int> g_signals{0};
// The handler does no more than raise an atomic counter, since it may interrupt the thread
// anywhere, even inside a library call.
void count_signal(int) { g_signals.fetch_add(1); }

TEST(CpTime, SleepGoesOnAfterASignal) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = count_signal;  // no SA_RESTART: the sleep is woken
  sigaction(SIGUSR1, &sa, &old);
  std::atomic<bool> done{false};
  // pthread_kill aims at this thread. A signal sent to the process could be taken by the sender
  // thread and leave the sleep undisturbed.
  pthread_t sleeper = pthread_self();
  std::thread sender([&] {
    while (!done) {
      pthread_kill(sleeper, SIGUSR1);
      // Paced: a storm of signals would keep any relative sleep from ever finishing.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  bool interrupted = false;
  // A signal is due about every 3 ms, so one 40 ms sleep normally meets several. The repeats cover
  // a sender that is scheduled late.
  for (int attempt = 0; attempt < 50 && !interrupted; ++attempt) {
    int before = g_signals.load();
    uint64_t start = ms_now();
    sleep_ms(40);
    uint64_t took = ms_now() - start;
    // Checked on each attempt: an interrupted sleep must still last its full time.
    EXPECT_GE(took, 40u);
    interrupted = g_signals.load() > before;
  }
  done = true;
  // The join has to come before the old action is restored. By default SIGUSR1 ends the process,
  // so a late signal would kill the test run.
  sender.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(interrupted);
}

// --- plain files ---------------------------------------------------------------------------------

TEST(CpFiles, WriteReadAndFlags) {
  TempDir dir("cp-base");
  std::string f = dir.file("value");
  // The zero byte in the middle shows that the length argument counts, not the terminator, hence
  // also the explicit length in the comparison.
  ASSERT_EQ(file_write(f.c_str(), "abc\0def", 7), 0);
  EXPECT_EQ(slurp(f), std::string("abc\0def", 7));
  EXPECT_EQ(mode_of(f), 0644u);
  char small[3];
  // A buffer smaller than the file is filled and its size returned, with no room for a terminator.
  // Callers have to use the count.
  EXPECT_EQ(file_read(f.c_str(), small, sizeof small), 3);
  EXPECT_EQ(std::string(small, 3), "abc");
  EXPECT_EQ(file_read(dir.file("missing").c_str(), small, sizeof small), -1);
  EXPECT_FALSE(exists(f + ".tmp"));

  std::string flag = dir.file("flag");
  ASSERT_EQ(flag_set(flag.c_str(), "60\n"), 0);
  EXPECT_EQ(slurp(flag), "60\n");
  EXPECT_EQ(mode_of(flag), 0644u);
  // The shorter value must leave nothing of "60\n" behind.
  ASSERT_EQ(flag_set(flag.c_str(), "5"), 0);
  EXPECT_EQ(slurp(flag), "5");
  ASSERT_EQ(flag_clear(flag.c_str()), 0);
  EXPECT_FALSE(exists(flag));
  EXPECT_EQ(flag_clear(flag.c_str()), 0);  // absence is no error
  ASSERT_EQ(flag_set(flag.c_str(), nullptr), 0);
  EXPECT_EQ(slurp(flag), "");
  EXPECT_EQ(mode_of(flag), 0644u);
}

TEST(CpFiles, CutWriteKeepsTheOldFile) {
  TempDir dir("cp-base");
  std::string f = dir.file("record");
  ASSERT_EQ(file_write(f.c_str(), "old", 3), 0);
  // The file-size limit cuts the write after 100 of 5000 bytes.
  int status = in_child([&] {
    // With the signal ignored, writing past the limit returns an error instead of killing the
    // child, so file_write gets to run its own failure path.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {100, 100};
    // Set in the child only: an unprivileged process cannot raise a lowered hard limit again.
    setrlimit(RLIMIT_FSIZE, &rl);
    std::string big(5000, 'n');
    _exit(file_write(f.c_str(), big.data(), 5000) == -1 ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(slurp(f), "old");
  EXPECT_FALSE(exists(f + ".tmp"));
}

TEST(CpFiles, FailedRenameLeavesNoTemporaryFile) {
  TempDir dir("cp-base");
  // A non-empty folder at the path: the rename over it fails.
  std::string f = dir.file("taken");
  ASSERT_EQ(mkdir(f.c_str(), 0755), 0);
  ASSERT_EQ(file_write((f + "/inner").c_str(), "x", 1), 0);
  EXPECT_EQ(file_write(f.c_str(), "new", 3), -1);
  EXPECT_FALSE(exists(f + ".tmp"));
  EXPECT_EQ(slurp(f + "/inner"), "x");
}

// Paths are checked against their room (CP_PATH_MAX with the terminator), never cut.
TEST(CpFiles, PathLongerThanItsRoomIsRefused) {
  TempDir dir("cp-base");
  // The path is split into a directory of 120 letters and a file name, because a single component
  // of nearly 300 characters would exceed the usual 255 of the file system.
  std::string sub = dir.file(std::string(120, 'd'));
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  // Gives a path of exactly `total` characters: the directory, one slash and the rest in letters.
  auto name_of = [&](size_t total) { return sub + "/" + std::string(total - sub.size() - 1, 'n'); };
  struct Case {
    size_t length;  // of the path; its ".tmp" name is 4 longer
    int rc;
  };
  // The message's 299 means CP_PATH_MAX is 300. A path of 295 makes a temporary name of 299, which
  // fits with its terminator; 296 makes 300 and is refused, although the path itself would fit.
  for (Case c : {Case{CP_PATH_MAX - 5, 0}, Case{CP_PATH_MAX - 4, -1}, Case{CP_PATH_MAX + 20, -1}}) {
    SCOPED_TRACE(c.length);
    std::string path = name_of(c.length);
    testing::internal::CaptureStdout();
    EXPECT_EQ(file_write(path.c_str(), "v", 1), c.rc);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(exists(path), c.rc == 0);
    EXPECT_FALSE(exists(path + ".tmp"));
    // The first 299 characters are the name that a cut copy of the path would have used; no file
    // may appear there.
    EXPECT_FALSE(exists(path.substr(0, CP_PATH_MAX - 1)) && c.rc != 0);
    if (c.rc != 0) {
      EXPECT_EQ(untimed(out),
                Lines{"file: the name " + path + ".tmp is longer than 299 characters"});
    }
  }
  // The same for state files: directory, "/", name and ".tmp".
  StateDir state(sub);
  for (Case c : {Case{CP_PATH_MAX - 5, 0}, Case{CP_PATH_MAX - 4, -1}}) {
    SCOPED_TRACE(c.length);
    std::string path = name_of(c.length);
    // The state functions take the name alone and add the directory and slash, so the joined path
    // has the same length as above.
    std::string name = path.substr(sub.size() + 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(state_write(name.c_str(), "k", 1), c.rc);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(exists(path), c.rc == 0);
    if (c.rc != 0) {
      EXPECT_EQ(untimed(out), Lines{"state: the name " + path + ".tmp is longer than 299 characters"});
    }
    char buf[4];
    EXPECT_EQ(state_read(name.c_str(), buf, sizeof buf), c.rc == 0 ? 1 : -1);
  }
}

// --- state files ---------------------------------------------------------------------------------

TEST(CpState, WriteAndReadBack) {
  TempDir dir("cp-base");
  // The directory does not exist yet; the first state_write has to create it.
  StateDir state(dir.file("carplay"));
  ASSERT_EQ(state_write("airplay-identity", "seed-bytes", 10), 0);
  char buf[64];
  ASSERT_EQ(state_read("airplay-identity", buf, sizeof buf), 10);
  EXPECT_EQ(std::string(buf, 10), "seed-bytes");
  ASSERT_EQ(state_write("airplay-identity", "x", 1), 0);
  // The count is 1, not 10: the second write replaces the record and does not overwrite its
  // beginning only.
  EXPECT_EQ(state_read("airplay-identity", buf, sizeof buf), 1);
  EXPECT_EQ(state_read("airplay-pairings", buf, sizeof buf), -1);
}

// With umask 0 nothing in the state directory is ever wider than 0600 (files) or 0700 (the
// directory): a process killed at its first write (a power cut, as far as the files go) leaves a
// temporary file that is already 0600, also where an older one with a wide mode stood.
TEST(CpState, PrivateFromCreation) {
  TempDir dir("cp-base");
  std::string sd = dir.file("carplay");
  std::string key = sd + "/pair-record";
  StateDir state(sd);
  struct Step {
    const char* name;
    const char* stale_tmp;  // a left-over "<name>.tmp" with mode 0666, or null
    bool killed;            // SIGXFSZ ends the child at its first write
  };
  const Step steps[] = {
      {"killed at the first write into a new directory", nullptr, true},
      {"a whole write", nullptr, false},
      {"killed with a wide left-over temporary file", "stale secret", true},
      {"a whole write over a wide left-over temporary file", "stale secret", false},
  };
  // The steps share one directory and build on each other. The first creates it, which the third
  // needs to place its left-over file, and the record from the second is what the third must
  // preserve.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.stale_tmp) {
      ASSERT_EQ(file_write((key + ".tmp").c_str(), s.stale_tmp, strlen(s.stale_tmp)), 0);
      // file_write leaves 0644, so the wide mode is set by hand; chmod is not narrowed by the
      // umask.
      ASSERT_EQ(chmod((key + ".tmp").c_str(), 0666), 0);
    }
    std::string before = slurp(key);
    int status = in_child([&] {
      umask(0);
      if (s.killed) {
        // SIGXFSZ dumps core by default; a limit of 0 avoids that file.
        struct rlimit core = {0, 0};
        setrlimit(RLIMIT_CORE, &core);
        struct rlimit rl = {0, 0};
        setrlimit(RLIMIT_FSIZE, &rl);
      }
      _exit(state_write("pair-record", "private key bytes", 17) == 0 ? 0 : 1);
    });
    if (s.killed) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
      EXPECT_EQ(slurp(key), before);  // the old record, or none
      ASSERT_TRUE(exists(key + ".tmp"));
      EXPECT_EQ(mode_of(key + ".tmp"), 0600u);
      // Empty means the child died after opening the file and before any data reached it. The
      // stale text must be gone as well.
      EXPECT_EQ(slurp(key + ".tmp"), "");
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(slurp(key), "private key bytes");
      EXPECT_EQ(mode_of(key), 0600u);
      EXPECT_FALSE(exists(key + ".tmp"));
    }
    EXPECT_EQ(mode_of(sd), 0700u);
  }
}

TEST(CpState, AWideDirectoryOfOursIsNarrowed) {
  TempDir dir("cp-base");
  std::string sd = dir.file("carplay");
  ASSERT_EQ(mkdir(sd.c_str(), 0700), 0);
  // A separate chmod, since the mode given to mkdir is reduced by the umask.
  ASSERT_EQ(chmod(sd.c_str(), 0755), 0);
  ASSERT_EQ(file_write((sd + "/airplay-pairings").c_str(), "old", 3), 0);  // 0644 from before
  StateDir state(sd);
  ASSERT_EQ(state_write("airplay-pairings", "new", 3), 0);
  EXPECT_EQ(mode_of(sd), 0700u);
  EXPECT_EQ(mode_of(sd + "/airplay-pairings"), 0600u);
}

TEST(CpState, ALinkInPlaceOfTheDirectoryIsRefused) {
  TempDir dir("cp-base");
  std::string elsewhere = dir.file("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  std::string sd = dir.file("carplay");
  ASSERT_EQ(symlink(elsewhere.c_str(), sd.c_str()), 0);
  StateDir state(sd);
  testing::internal::CaptureStdout();
  EXPECT_EQ(state_write("airplay-identity", "k", 1), -1);
  std::string out = testing::internal::GetCapturedStdout();
  // Nothing may have been written through the link into the directory it points to.
  EXPECT_FALSE(exists(elsewhere + "/airplay-identity"));
  // Searched for, not compared whole, so other log lines may surround this one.
  EXPECT_NE(out.find("state: " + sd + "/airplay-identity could not be written\n"),
            std::string::npos)
      << out;
}

}  // namespace
