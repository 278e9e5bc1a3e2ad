#include "vyn_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_dir.h"

#include <cstdio>

namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<vyn::test::TempDir>("vyn-files");
    dir_ = tmp_->path();
  }
  void TearDown() override { tmp_.reset(); }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  static std::string read(const std::string& p) {
    char buf[4096];
    ssize_t n = vyn_read_small_file(p.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("<missing>") : std::string(buf, static_cast<size_t>(n));
  }
  std::unique_ptr<vyn::test::TempDir> tmp_;
  std::string dir_;
};

using AtomicReplace = TempDir;

// Runs `write` with a file-size limit of 4 bytes (writes beyond fail with EFBIG) and gives its result.
template <typename F>
bool cut_after_4_bytes(F write) {
  struct rlimit old_lim;
  if (getrlimit(RLIMIT_FSIZE, &old_lim) != 0) return true;
  struct rlimit lim = old_lim;
  lim.rlim_cur = 4;
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return true;
  signal(SIGXFSZ, SIG_IGN);
  bool ok = write();
  setrlimit(RLIMIT_FSIZE, &old_lim);
  return ok;
}

TEST_F(AtomicReplace, ReplacesWholeFileAndLeavesNoTemporary) {
  std::string p = path("state");
  ASSERT_TRUE(vyn_atomic_replace_text(p.c_str(), "state=old\n"));
  ASSERT_TRUE(vyn_atomic_replace_text(p.c_str(), "state=running\nphone=1\n"));
  EXPECT_EQ(read(p), "state=running\nphone=1\n");
  EXPECT_EQ(access((p + ".tmp").c_str(), F_OK), -1);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AtomicReplace, ModeIsKeptWhateverTheUmask) {
  std::string p = path("ready");
  mode_t old = umask(0077);
  ASSERT_TRUE(vyn_atomic_replace_text(p.c_str(), "ready\n", 0600));
  ASSERT_TRUE(vyn_atomic_replace_text(path("pub").c_str(), "x", 0644));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(path("pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AtomicReplace, SymlinkAtTemporaryNameIsNotFollowed) {
  std::string p = path("nav.state");
  std::string victim = path("victim");
  ASSERT_TRUE(vyn_atomic_replace_text(victim.c_str(), "precious\n"));
  ASSERT_TRUE(vyn_atomic_replace_text(p.c_str(), "seq=1\n"));
  ASSERT_EQ(symlink(victim.c_str(), (p + ".tmp").c_str()), 0);
  EXPECT_FALSE(vyn_atomic_replace_text(p.c_str(), "seq=2\n"));
  EXPECT_EQ(read(victim), "precious\n");
  EXPECT_EQ(read(p), "seq=1\n");
}

TEST_F(AtomicReplace, FailedWriteNeverReplacesTheOldFile) {
  std::string p = path("volume");
  ASSERT_TRUE(vyn_atomic_replace_text(p.c_str(), "1 10 30 0 1\n"));
  // A file size limit makes the write come up short; the old file must stay and the temporary go.
  EXPECT_FALSE(cut_after_4_bytes([&] { return vyn_atomic_replace_text(p.c_str(), "2 11 30 0 1\n"); }));
  EXPECT_EQ(read(p), "1 10 30 0 1\n");
  EXPECT_EQ(access((p + ".tmp").c_str(), F_OK), -1);
}

TEST_F(AtomicReplace, MissingFolderFails) {
  EXPECT_FALSE(vyn_atomic_replace_text(path("no/such/file").c_str(), "x"));
  EXPECT_EQ(errno, ENOENT);
}

// The synced form is the same writer: whole file or nothing, the mode from its creation, no link
// followed, the old file kept when the write is cut; and its folder is found for every path form.
TEST_F(AtomicReplace, SyncedFormKeepsTheSameContract) {
  std::string p = path("pair-record");
  mode_t old_mask = umask(0);
  ASSERT_TRUE(vyn_atomic_replace_synced(p.c_str(), "old", 3, 0600));
  ASSERT_TRUE(vyn_atomic_replace_synced(p.c_str(), "key bytes", 9, 0600));
  umask(old_mask);
  EXPECT_EQ(read(p), "key bytes");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(access((p + ".tmp").c_str(), F_OK), -1);

  ASSERT_EQ(symlink(path("elsewhere").c_str(), (p + ".tmp").c_str()), 0);
  EXPECT_FALSE(vyn_atomic_replace_synced(p.c_str(), "x", 1, 0600));
  EXPECT_EQ(read(path("elsewhere")), "<missing>");
  ASSERT_EQ(unlink((p + ".tmp").c_str()), 0);

  EXPECT_FALSE(cut_after_4_bytes([&] { return vyn_atomic_replace_synced(p.c_str(), "a longer key", 12, 0600); }));
  EXPECT_EQ(read(p), "key bytes");
  EXPECT_EQ(access((p + ".tmp").c_str(), F_OK), -1);

  EXPECT_FALSE(vyn_atomic_replace_synced(path("no/such/file").c_str(), "x", 1, 0600));
  EXPECT_EQ(errno, ENOENT);
  // A name without a folder is synced in the working folder.
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  bool ok = vyn_atomic_replace_synced("plain-name", "y", 1, 0644);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(read(path("plain-name")), "y");
}

using Markers = TempDir;

TEST_F(Markers, CreateTakeAndRemove) {
  std::string m = path("vyn-aa-request");
  EXPECT_FALSE(vyn_marker_exists(m.c_str()));
  mode_t old = umask(0077);
  ASSERT_TRUE(vyn_marker_create(m.c_str()));
  umask(old);
  ASSERT_TRUE(vyn_marker_create(m.c_str()));  // again: still fine
  struct stat st;
  ASSERT_EQ(stat(m.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(vyn_marker_take(m.c_str()));
  EXPECT_FALSE(vyn_marker_take(m.c_str()));
  EXPECT_TRUE(vyn_marker_remove(m.c_str()));  // a missing marker is removed already
}

TEST_F(Markers, MarkerIsNotCreatedThroughALink) {
  std::string m = path("vyn-aa-hidden");
  std::string target = path("elsewhere");
  ASSERT_EQ(symlink(target.c_str(), m.c_str()), 0);
  EXPECT_FALSE(vyn_marker_create(m.c_str()));
  EXPECT_EQ(access(target.c_str(), F_OK), -1);
}

using Switches = TempDir;

TEST_F(Switches, DecimalNumbers) {
  struct Case {
    const char* content;  // nullptr: no file
    long number;
  } cases[] = {
      {nullptr, -7},       {"", -7},          {"08\n", 8},   {"010", 10},
      {"0x10", 0},         {" \t-12ms", -12}, {"+5", 5},      {"abc", -7},
      {"99999999999999999999", -7},
  };
  for (const Case& c : cases) {
    std::string f = path("number");
    unlink(f.c_str());
    if (c.content) {
      ASSERT_TRUE(vyn_atomic_replace_text(f.c_str(), c.content));
    }
    SCOPED_TRACE(c.content ? c.content : "<none>");
    EXPECT_EQ(vyn_switch_decimal(f.c_str(), -7), c.number);
  }
}

TEST_F(Switches, PresenceNumberAndWord) {
  struct Case {
    const char* content;  // nullptr: no file
    long number;
    const char* word;     // nullptr: no word
  } cases[] = {
      {nullptr, -7, nullptr}, {"", -7, nullptr},         {"42\n", 42, "42"},
      {"  0x1f", 31, "0x1f"}, {"center800\n", -7, "center800"},
      {"60 fps", 60, "60"},   {"\n\n", -7, nullptr},     {"-3", -3, "-3"},
  };
  for (const Case& c : cases) {
    std::string f = path("mode");
    unlink(f.c_str());
    if (c.content) {
      ASSERT_TRUE(vyn_atomic_replace_text(f.c_str(), c.content));
    }
    SCOPED_TRACE(c.content ? c.content : "<none>");
    EXPECT_EQ(vyn_switch_present(f.c_str()), c.content != nullptr);
    EXPECT_EQ(vyn_switch_number(f.c_str(), -7), c.number);
    char w[32];
    bool has = vyn_switch_word(f.c_str(), w, sizeof w);
    EXPECT_EQ(has, c.word != nullptr);
    if (c.word) {
      EXPECT_STREQ(w, c.word);
    }
  }
}

TEST_F(Switches, WordIsCutToTheBuffer) {
  std::string f = path("layout");
  ASSERT_TRUE(vyn_atomic_replace_text(f.c_str(), "split800extra\n"));
  char w[6];
  ASSERT_TRUE(vyn_switch_word(f.c_str(), w, sizeof w));
  EXPECT_STREQ(w, "split");
}

}  // namespace

// Shared folders: an object other than a regular file planted at a name the programs open (a FIFO
// nobody reads or writes, a FIFO with a reader, a folder) is refused at once and left in place.
// Each call runs in a child with an alarm, so a blocking open fails the test instead of hanging it.
TEST_F(AtomicReplace, PlantedObjectsAreRefusedWithoutBlocking) {
  enum Plant { kFifo, kFifoWithReader, kFolder };
  enum Call { kReplace, kMarker, kRead, kNumber, kRewrite, kOpenWrite, kOpenRead, kFopen,
               kReadFile };
  struct Case {
    Plant plant;
    Call call;
  };
  const Case cases[] = {
      {kFifo, kReplace}, {kFifoWithReader, kReplace}, {kFolder, kReplace},
      {kFifo, kMarker},  {kFifoWithReader, kMarker},  {kFolder, kMarker},
      {kFifo, kRead},    {kFolder, kRead},            {kFifo, kNumber},
      {kFifo, kOpenWrite}, {kFifoWithReader, kOpenWrite}, {kFolder, kOpenWrite},
      {kFifo, kOpenRead},  {kFifoWithReader, kOpenRead},  {kFolder, kOpenRead},
      {kFifo, kFopen},     {kFolder, kFopen},             {kFifo, kReadFile},
      {kFifoWithReader, kReadFile}, {kFolder, kReadFile},
      {kFifo, kRewrite}, {kFifoWithReader, kRewrite}, {kFolder, kRewrite},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    std::string target = path(("t" + std::to_string(i++)).c_str());
    // The replace plants at the temporary name; the others at the name itself.
    std::string planted = c.call == kReplace ? target + ".tmp" : target;
    if (c.plant == kFolder) {
      ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
    } else {
      ASSERT_EQ(mkfifo(planted.c_str(), 0644), 0);
    }
    int reader = -1;
    if (c.plant == kFifoWithReader) reader = open(planted.c_str(), O_RDONLY | O_NONBLOCK);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);  // only a hang guard: a correct call returns at once
      bool refused = false;
      switch (c.call) {
        case kReplace: refused = !vyn_atomic_replace_text(target.c_str(), "x\n"); break;
        case kMarker: refused = !vyn_marker_create(target.c_str()); break;
        case kRead: {
          char buf[16];
          refused = vyn_read_small_file(target.c_str(), buf, sizeof buf) == -1;
          break;
        }
        case kNumber: refused = vyn_switch_number(target.c_str(), -7) == -7; break;
        case kOpenWrite:
          refused = vyn_open_shared(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC) == -1 &&
                    (errno == ENXIO || errno == EINVAL || errno == EISDIR);
          break;
        case kOpenRead:
          refused = vyn_open_shared(target.c_str(), O_RDONLY) == -1 && errno == EINVAL;
          break;
        case kFopen: refused = vyn_fopen_read(target.c_str()) == nullptr; break;
        case kReadFile: {
          std::string text = "old";
          refused = !vyn_read_file(target.c_str(), 100, &text) && text.empty();
          break;
        }
        case kRewrite: refused = !vyn_rewrite_file(target.c_str(), "x\n", 2); break;
      }
      _exit(refused ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    if (reader >= 0) close(reader);
    ASSERT_TRUE(WIFEXITED(st)) << "the call blocked (killed by signal " << WTERMSIG(st) << ")";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the planted object was taken";
    struct stat after;
    ASSERT_EQ(lstat(planted.c_str(), &after), 0);
    EXPECT_EQ(c.plant == kFolder ? S_ISDIR(after.st_mode) : S_ISFIFO(after.st_mode), true);
    if (c.call == kReplace) {
      EXPECT_NE(access(target.c_str(), F_OK), 0) << "nothing is renamed";
    }
  }
}

namespace {

using SharedOpen = TempDir;

// Writing never goes through a link at the name (whatever it points at stays as it was, and a
// dangling link makes nothing); reading follows one, as a reader may.
TEST_F(SharedOpen, WritesNeverFollowALinkReadsDo) {
  vyn::test::TempDir outside("vyn-files-outside");
  const std::string victim = outside.file("victim");
  const std::string nowhere = outside.file("nowhere");
  ASSERT_TRUE(vyn::test::writeFile(victim, "precious\n"));
  struct Case {
    const char* name;
    const std::string* target;
    int flags;
    int fd_wanted;  // 1: a descriptor, 0: ELOOP
  } cases[] = {
      {"truncate through a link", &victim, O_WRONLY | O_CREAT | O_TRUNC, 0},
      {"append through a link", &victim, O_WRONLY | O_CREAT | O_APPEND, 0},
      {"create through a dangling link", &nowhere, O_WRONLY | O_CREAT, 0},
      {"read through a link", &victim, O_RDONLY, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string link = path("capture-1.log");
    unlink(link.c_str());
    ASSERT_EQ(symlink(c.target->c_str(), link.c_str()), 0);
    errno = 0;
    int fd = vyn_open_shared(link.c_str(), c.flags, 0600);
    if (c.fd_wanted) {
      ASSERT_GE(fd, 0);
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "handed back blocking";
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, ELOOP);
    }
    EXPECT_EQ(read(victim), "precious\n");
    EXPECT_NE(access(nowhere.c_str(), F_OK), 0);
  }
  // A regular file is opened, created with the mode asked for, and truncated when asked.
  std::string log = path("switch.log");
  int fd = vyn_open_shared(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "AOA_PROTOCOL_OK\n", 16), 16);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  FILE* f = vyn_fopen_read(log.c_str());
  ASSERT_NE(f, nullptr);
  char line[32] = "";
  EXPECT_NE(fgets(line, sizeof line, f), nullptr);
  fclose(f);
  EXPECT_STREQ(line, "AOA_PROTOCOL_OK\n");
  fd = vyn_open_shared(log.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(read(log), "");
}

TEST_F(SharedOpen, WholeFilesUpToTheirLimit) {
  struct Case {
    size_t size;
    size_t limit;
    bool ok;
  } cases[] = {{0, 10, true}, {10, 10, true}, {11, 10, false}, {9000, 9000, true},
               {9000, 8999, false}, {3 << 20, 1 << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, limit " << c.limit);
    std::string f = path("cert.pem");
    std::string data(c.size, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(vyn::test::writeFile(f, data));
    std::string got = "old";
    errno = 0;
    EXPECT_EQ(vyn_read_file(f.c_str(), c.limit, &got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, data);
    } else {
      EXPECT_EQ(errno, EFBIG);
      EXPECT_TRUE(got.empty());
    }
  }
  std::string got = "old";
  errno = 0;
  EXPECT_FALSE(vyn_read_file(path("missing").c_str(), 10, &got));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(got.empty());
}

// A publication that fails is said once per streak, however often it is tried, and once more when
// it works again; every try is a real one, so the file is back as soon as the obstacle is gone.
TEST_F(SharedOpen, PublisherSaysAFailureOncePerStreak) {
  struct Step {
    const char* obstacle;  // at the temporary name before the try: "fifo", "dir", "link" or none
    bool ok;
    const char* line;      // the one line this try prints, or none
  } steps[] = {
      {nullptr, true, nullptr},
      {"fifo", false,
       "[t] P cannot be written (P.tmp: not a regular file); tried again each time\n"},
      {"fifo", false, nullptr},
      {"fifo", false, nullptr},
      {nullptr, true, "[t] P written again\n"},
      {nullptr, true, nullptr},
      {"link", false, "[t] P cannot be written (P.tmp: a symbolic link); tried again each time\n"},
      {"dir", false, nullptr},
      {nullptr, true, "[t] P written again\n"},
  };
  const std::string p = path("vyn-aa-state");
  const std::string tmp = p + ".tmp";
  VynPublisher pub;
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << n);
    unlink(tmp.c_str());
    rmdir(tmp.c_str());
    const std::string obstacle = s.obstacle ? s.obstacle : "";
    if (obstacle == "fifo") {
      ASSERT_EQ(mkfifo(tmp.c_str(), 0644), 0);
    } else if (obstacle == "dir") {
      ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    } else if (obstacle == "link") {
      ASSERT_EQ(symlink(path("elsewhere").c_str(), tmp.c_str()), 0);
    }
    std::string text = "state=running\nsession=" + std::to_string(n++) + "\n";
    testing::internal::CaptureStdout();
    bool ok = vyn_publish(&pub, "[t] ", p.c_str(), text.data(), text.size());
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, s.ok);
    std::string want = s.line ? s.line : "";
    size_t at = want.find("P.tmp");
    if (at != std::string::npos) want.replace(at, 5, tmp);
    for (size_t q; (q = want.find(" P ")) != std::string::npos;) want.replace(q + 1, 1, p);
    EXPECT_EQ(out, want);
    if (s.ok) {
      EXPECT_EQ(read(p), text);
    } else {
      EXPECT_NE(read(p), text);
    }
  }
  EXPECT_NE(access(path("elsewhere").c_str(), F_OK), 0);
}

}  // namespace
using Rewrite = TempDir;

// The file keeps its name and inode (a reader that holds it open sees the new text); a shorter
// text leaves nothing of the longer one behind.
TEST_F(Rewrite, RewritesTheSameFileInPlace) {
  std::string p = path("audio-route.built");
  ASSERT_TRUE(vyn_rewrite_file(p.c_str(), "0x00b8\n", 7));
  struct stat first;
  ASSERT_EQ(stat(p.c_str(), &first), 0);
  int held = open(p.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(vyn_rewrite_file(p.c_str(), "184\n", 4));
  EXPECT_EQ(read(p), "184\n");
  struct stat second;
  ASSERT_EQ(stat(p.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  char buf[16] = {};
  EXPECT_EQ(pread(held, buf, sizeof buf, 0), 4);
  EXPECT_STREQ(buf, "184\n");
  close(held);
  EXPECT_EQ(access((p + ".tmp").c_str(), F_OK), -1);
}

TEST_F(Rewrite, ALinkIsNotFollowed) {
  std::string outside = path("outside"), link = path("audio-route.failed");
  ASSERT_TRUE(vyn_atomic_replace_text(outside.c_str(), "keep\n"));
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  errno = 0;
  EXPECT_FALSE(vyn_rewrite_file(link.c_str(), "no answer within 3 s\n", 21));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(read(outside), "keep\n");
}
