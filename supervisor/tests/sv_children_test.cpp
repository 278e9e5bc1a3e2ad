// The supervisor's child slots with real processes: process groups, logs, input, statuses, the
// grace period of `end`, the per-child library path and the table of command lines.
#include "sv_children.h"

#include <gtest/gtest.h>

#include "sv_test_dirs.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each test runs in a fresh working directory, as the supervisor runs in its runtime directory.
// The test process adopts orphaned grandchildren, so it can see how they ended.
class SvChildren : public sv_test::WorkDirTest {
 protected:
  void SetUp() override {
    sv_test::WorkDirTest::SetUp();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    setenv("LD_LIBRARY_PATH", SV_BASE_LIB_PATH, 1);
  }

  void script(const std::string& name, const std::string& body) {
    std::ofstream(name) << "#!/bin/sh\n" << body;
    ASSERT_EQ(chmod(name.c_str(), 0755), 0);
  }

  // Polls until the file exists (the child got as far as writing it).
  static bool appears(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
      if (access(path.c_str(), F_OK) == 0) return true;
      usleep(10000);
    }
    return false;
  }

  // Polls `alive` until the slot is empty.
  static bool ends(ChildSlot* slot) {
    for (int i = 0; i < 1000; ++i) {
      if (!alive(slot)) return true;
      usleep(10000);
    }
    return false;
  }

  // Reaps an adopted grandchild (the scripts start it from a subshell that exits at once, so that
  // it is ours and the child's own waits cannot take it); one that is still there after 10 s is killed and counts as
  // not ended (status -1).
  static int reap(pid_t pid) {
    int st = 0;
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid, &st, WNOHANG) == pid) return st;
      usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
  }

  static int group_of(pid_t pid) {
    std::string stat = vyn::test::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0, pgrp = -1;
    rest >> state >> ppid >> pgrp;
    return pgrp;
  }

};

char* const* argv_of(std::vector<std::string>& v, std::vector<char*>& out) {
  out.clear();
  for (auto& s : v) out.push_back(&s[0]);
  out.push_back(nullptr);
  return out.data();
}

TEST_F(SvChildren, ChildLeadsItsGroupWithInputLogAndNoInheritedDescriptors) {
  script("./probe",
         "set -- $(cat /proc/$$/stat)\n"
         "echo \"pid=$1 pgid=$5\"\n"
         "read line; echo \"in=$line\"\n"
         "echo oops >&2\n"
         "[ -e /proc/$$/fd/50 ] && echo leaked || echo closed\n");
  std::ofstream("in.txt") << "hello\n";
  int stray = open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_EQ(dup2(stray, 50), 50);
  close(stray);

  std::vector<std::string> args = {"./probe"};
  std::vector<char*> argv;
  ChildSlot slot = {-1, -1};
  spawn(&slot, argv_of(args, argv), "in.txt", "probe.log");
  close(50);
  ASSERT_GT(slot.pid, 0);
  EXPECT_EQ(slot.status, 0);
  pid_t pid_of_child = slot.pid;
  ASSERT_TRUE(ends(&slot));
  EXPECT_TRUE(WIFEXITED(slot.status) && WEXITSTATUS(slot.status) == 0);

  std::string pid = std::to_string(static_cast<int>(pid_of_child));
  EXPECT_EQ(vyn::test::readFile("probe.log"),
            "pid=" + pid + " pgid=" + pid + "\nin=hello\noops\nclosed\n");
  struct stat st;
  ASSERT_EQ(stat("probe.log", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A supervisor whose own standard input and output are closed: the child's input and log take
// those numbers and must still reach the program.
TEST_F(SvChildren, InputAndLogReachTheChildWhenTheParentHasNoStandardDescriptors) {
  script("./probe", "read line; echo \"in=$line\"\n");
  std::ofstream("in.txt") << "hello\n";
  pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    close(0);
    close(1);
    std::vector<std::string> args = {"./probe"};
    std::vector<char*> argv;
    ChildSlot slot;
    spawn(&slot, argv_of(args, argv), "in.txt", "probe.log");
    _exit(ends(&slot) && WIFEXITED(slot.status) && WEXITSTATUS(slot.status) == 0 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(helper, &st, 0), helper);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(vyn::test::readFile("probe.log"), "in=hello\n");
}

TEST_F(SvChildren, ChildGroupIsSetBeforeSpawnReturns) {
  script("./sleeper", "exec sleep 1000\n");
  std::vector<std::string> args = {"./sleeper"};
  std::vector<char*> argv;
  ChildSlot slot;
  spawn(&slot, argv_of(args, argv), nullptr, nullptr);
  ASSERT_GT(slot.pid, 0);
  // The parent's own setpgid makes the group exist at once: a signal to it cannot miss.
  EXPECT_EQ(getpgid(slot.pid), slot.pid);
  end(&slot);
  EXPECT_EQ(slot.pid, 0);
  EXPECT_TRUE(WIFSIGNALED(slot.status) && WTERMSIG(slot.status) == SIGTERM);
}

TEST_F(SvChildren, SetUpFailuresEmptyTheSlotWithTheirStatus) {
  script("./prog", "echo ran > ran.txt\n");
  mkdir("dir.log", 0755);
  struct Case {
    const char* name;
    const char* program;
    const char* input;
    const char* log;
    int status;
  } cases[] = {
      {"missing program", "./missing", nullptr, "m.log", 127},
      {"program not executable", "./in.txt", nullptr, "n.log", 127},
      {"log in a missing folder", "./prog", nullptr, "nowhere/x.log", 126},
      {"log is a folder", "./prog", nullptr, "dir.log", 126},
      {"input missing", "./prog", "raw.fifo", "i.log", 126},
  };
  std::ofstream("in.txt") << "not a program\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {c.program};
    std::vector<char*> argv;
    ChildSlot slot;
    spawn(&slot, argv_of(args, argv), c.input, c.log);
    ASSERT_GT(slot.pid, 0);
    ASSERT_TRUE(ends(&slot));
    EXPECT_EQ(slot.pid, 0);
    EXPECT_TRUE(WIFEXITED(slot.status)) << slot.status;
    EXPECT_EQ(WEXITSTATUS(slot.status), c.status);
    EXPECT_NE(access("ran.txt", F_OK), 0) << "the program ran";
  }
}

// The logs lie in a folder other programs write into, and the supervisor runs as root: a link at a
// log's name must not make it truncate or create a file elsewhere, and a FIFO there must not hold
// the child before its program runs while the supervisor counts it as started. Such a log is
// refused with a line; the child exits 126 without running, and the object stays where it is.
TEST_F(SvChildren, LogsThatAreNoRegularFilesAreRefusedWithALine) {
  vyn::test::TempDir outside("vyn-sv-outside");
  const std::string victim = outside.file("victim");
  const std::string nowhere = outside.file("made-through-a-link");
  for (const char* prog : {"./vyn_aa_native", "./vyn_gpu_video", "./vyn_knob", "./sndlink",
                           "./vyn_aoa_guard"})
    script(prog, "echo ran >> ran.txt\n");
  struct Row {
    const char* log;
    ChildCommand cmd;
  } rows[] = {
      {"switch.log", sv_cmd_switch(1, 5)},
      {"capture-3.log", sv_cmd_capture(3, 1, 6)},
      {"gpuvideo-3.log", sv_cmd_presenter(3, false, false)},
      {"knob.log", sv_cmd_knob()},
      {"audiokeep.log", sv_cmd_keeper(0xb8, false)},
      {"window.log", sv_cmd_guard()},
  };
  enum Plant { kFifo, kFifoWithReader, kLinkToFile, kDanglingLink };
  const char* reasons[] = {"it is not a regular file", "it is not a regular file",
                           "it is a symbolic link", "it is a symbolic link"};
  for (const Row& r : rows) {
    ASSERT_EQ(r.cmd.log, r.log);
    for (Plant p : {kFifo, kFifoWithReader, kLinkToFile, kDanglingLink}) {
      SCOPED_TRACE(std::string(r.log) + " plant " + std::to_string(p));
      ASSERT_TRUE(vyn::test::writeFile(victim, "precious\n"));
      unlink(nowhere.c_str());
      unlink(r.log);
      if (p == kFifo || p == kFifoWithReader) {
        ASSERT_EQ(mkfifo(r.log, 0644), 0);
      } else {
        ASSERT_EQ(symlink(p == kLinkToFile ? victim.c_str() : nowhere.c_str(), r.log), 0);
      }
      int reader = p == kFifoWithReader ? open(r.log, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      testing::internal::CaptureStdout();
      ChildSlot slot = {0, 0};
      sv_spawn_child(&slot, r.cmd);
      bool ended = slot.pid > 0 && ends(&slot);
      std::string out = testing::internal::GetCapturedStdout();
      if (reader >= 0) close(reader);
      if (!ended && slot.pid > 0) end(&slot);
      ASSERT_TRUE(ended) << "the child hangs before its program";
      EXPECT_TRUE(WIFEXITED(slot.status) && WEXITSTATUS(slot.status) == 126) << slot.status;
      EXPECT_NE(out.find(std::string("spawn: the log ") + r.log + " cannot be used (" +
                         reasons[p] + "): " + r.cmd.args[0] + " is not started\n"),
                std::string::npos)
          << out;
      EXPECT_NE(access("ran.txt", F_OK), 0) << "the program ran";
      EXPECT_EQ(vyn::test::readFile(victim), "precious\n");
      EXPECT_NE(access(nowhere.c_str(), F_OK), 0) << "a file was made through the link";
      struct stat st;
      ASSERT_EQ(lstat(r.log, &st), 0);
      EXPECT_TRUE(p <= kFifoWithReader ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
    }
    unlink(r.log);
  }
}

// The supervisor may end a session while a child it has only just started still judges its log:
// a stop at once after the start never loses the line that says why the log was refused (the
// child still ends with 126 and the program never runs), and a program that does start takes
// SIGINT and SIGTERM (neither is left blocked) and ends on the stop.
TEST_F(SvChildren, AStopRightAfterTheStartKeepsTheRefusalLineAndTheProgramTakesStops) {
  script("./vyn_gpu_video",
         "grep '^SigBlk:' /proc/$$/status > mask.tmp && mv mask.tmp mask.txt\nexec sleep 30\n");
  const ChildCommand cmd = sv_cmd_presenter(3, false, false);
  ASSERT_EQ(cmd.log, std::string("gpuvideo-3.log"));
  ASSERT_EQ(mkfifo("gpuvideo-3.log", 0644), 0);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::internal::CaptureStdout();
    ChildSlot slot = {0, 0};
    sv_spawn_child(&slot, cmd);
    ASSERT_GT(slot.pid, 0);
    kill(slot.pid, SIGTERM);
    bool ended = ends(&slot);
    std::string out = testing::internal::GetCapturedStdout();
    if (!ended) end(&slot);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(slot.status) && WEXITSTATUS(slot.status) == 126) << slot.status;
    EXPECT_NE(out.find("spawn: the log gpuvideo-3.log cannot be used (it is not a regular file): "
                       "./vyn_gpu_video is not started\n"),
              std::string::npos)
        << out;
    EXPECT_NE(access("mask.txt", F_OK), 0) << "the program ran";
  }
  ASSERT_EQ(unlink("gpuvideo-3.log"), 0);

  ChildSlot slot = {0, 0};
  sv_spawn_child(&slot, cmd);
  ASSERT_GT(slot.pid, 0);
  ASSERT_TRUE(appears("mask.txt"));
  unsigned long long blocked = ~0ULL;
  ASSERT_EQ(sscanf(vyn::test::readFile("mask.txt").c_str(), "SigBlk: %llx", &blocked), 1);
  EXPECT_EQ(blocked & ((1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1))), 0u) << blocked;
  kill(slot.pid, SIGTERM);
  ASSERT_TRUE(ends(&slot));
  EXPECT_TRUE(WIFSIGNALED(slot.status) && WTERMSIG(slot.status) == SIGTERM) << slot.status;
}

TEST_F(SvChildren, AliveReapsOnceAndNeverTouchesAnotherProcess) {
  script("./quick", "exit 3\n");
  std::vector<std::string> args = {"./quick"};
  std::vector<char*> argv;
  ChildSlot slot;
  spawn(&slot, argv_of(args, argv), nullptr, nullptr);
  ASSERT_TRUE(ends(&slot));
  EXPECT_EQ(slot.pid, 0);
  EXPECT_TRUE(WIFEXITED(slot.status) && WEXITSTATUS(slot.status) == 3);
  // An empty slot: not alive, and `end` does nothing.
  EXPECT_FALSE(alive(&slot));
  end(&slot);
  EXPECT_EQ(slot.pid, 0);
  EXPECT_EQ(WEXITSTATUS(slot.status), 3);

  // A pid that is not our child: the wait fails, the slot stays, and `end` sends nothing.
  script("./other", "exec sleep 1000\n");
  pid_t other = fork();
  if (other == 0) {
    setpgid(0, 0);
    execl("./other", "./other", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(other, 0);
  pid_t stranger = fork();  // a grandchild of ours in that other process' group
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    ChildSlot foreign = {other, 77};
    bool a = alive(&foreign);
    end(&foreign);
    _exit(!a && foreign.pid == other && foreign.status == 77 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(stranger, &st, 0), stranger);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(waitpid(other, &st, WNOHANG), 0) << "the other process was signalled";
  kill(other, SIGKILL);
  waitpid(other, &st, 0);
}

// `end` signals the child's whole group: a child that lets SIGTERM end it goes at once with its
// grandchild; one that traps SIGTERM (its grandchild inherits that) is killed with its group when
// the 5000 ms are over.
TEST_F(SvChildren, EndReachesTheWholeGroup) {
  struct Case {
    const char* name;
    const char* trap;
    int signal;
  } cases[] = {{"SIGTERM ends it", "", SIGTERM}, {"SIGTERM trapped", "trap '' TERM\n", SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink("grandchild.pid");
    script("./parent",
           std::string(c.trap) +
               "(sleep 1000 & echo $! > grandchild.pid.tmp; mv grandchild.pid.tmp grandchild.pid)\n"
               "while :; do sleep 1; done\n");
    std::vector<std::string> args = {"./parent"};
    std::vector<char*> argv;
    ChildSlot slot;
    spawn(&slot, argv_of(args, argv), nullptr, "parent.log");
    ASSERT_TRUE(appears("grandchild.pid"));
    pid_t grandchild = std::atoi(vyn::test::readFile("grandchild.pid").c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(group_of(grandchild), slot.pid);

    uint64_t t0 = ms();
    end(&slot);
    uint64_t waited = ms() - t0;
    if (c.signal == SIGKILL) {
      EXPECT_GE(waited, 5000u) << "SIGKILL before the grace period was over";
    }
    EXPECT_EQ(slot.pid, 0);
    EXPECT_TRUE(WIFSIGNALED(slot.status) && WTERMSIG(slot.status) == c.signal) << slot.status;
    int st = reap(grandchild);
    EXPECT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == c.signal) << st;
  }
}

// A child that ends by itself and leaves a program it started behind in its group (one that lets
// SIGTERM end it, one that ignores it, one blocked opening a FIFO nobody writes while it ignores
// SIGTERM): the slot is empty at once, and `end` takes what was left with the usual grace.
TEST_F(SvChildren, EndTakesWhatAnEndedChildLeftInItsGroup) {
  struct Case {
    const char* name;
    const char* left;  // the program left behind, started in the background
    int signal;
  } cases[] = {
      {"SIGTERM ends it", "(: > left.ready; exec sleep 1000)", SIGTERM},
      {"SIGTERM ignored", "(trap '' TERM; : > left.ready; exec sleep 1000)", SIGKILL},
      {"blocked on a FIFO", "(trap '' TERM; : > left.ready; read x < blocked.fifo)", SIGKILL},
  };
  ASSERT_EQ(mkfifo("blocked.fifo", 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink("left.pid");
    unlink("left.ready");
    script("./session", std::string("(") + c.left +
                            " & echo $! > left.pid.tmp; mv left.pid.tmp left.pid)\nexit 0\n");
    std::vector<std::string> args = {"./session"};
    std::vector<char*> argv;
    ChildSlot slot;
    spawn(&slot, argv_of(args, argv), nullptr, "session.log");
    const pid_t leader = slot.pid;
    ASSERT_TRUE(appears("left.pid"));
    ASSERT_TRUE(appears("left.ready")) << "the left program ignores SIGTERM from here on";
    pid_t left = std::atoi(vyn::test::readFile("left.pid").c_str());
    ASSERT_GT(left, 0);
    EXPECT_EQ(group_of(left), leader);
    ASSERT_TRUE(ends(&slot));
    EXPECT_EQ(slot.pid, 0);
    EXPECT_TRUE(WIFEXITED(slot.status) && WEXITSTATUS(slot.status) == 0);
    EXPECT_EQ(slot.group, leader) << "the group is kept while something is left in it";

    uint64_t t0 = ms();
    end(&slot);
    uint64_t waited = ms() - t0;
    if (c.signal == SIGKILL) {
      EXPECT_GE(waited, 5000u) << "SIGKILL before the grace period was over";
    }
    EXPECT_EQ(slot.group, 0);
    int st = reap(left);
    EXPECT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == c.signal) << st;
  }
}

TEST_F(SvChildren, RowLibraryPathReachesOnlyThatChild) {
  const std::string body = "echo \"$0 $LD_LIBRARY_PATH\"\n";
  script("./vyn_knob", body);
  script("./vyn_aoa_guard", body);
  script("./vyn_aa_native", body);
  ChildSlot knob, guard, capture;
  sv_spawn_child(&knob, sv_cmd_knob());
  EXPECT_STREQ(getenv("LD_LIBRARY_PATH"), SV_BASE_LIB_PATH);
  sv_spawn_child(&guard, sv_cmd_guard());
  sv_spawn_child(&capture, sv_cmd_capture(4, 1, 7));
  EXPECT_STREQ(getenv("LD_LIBRARY_PATH"), SV_BASE_LIB_PATH);
  ASSERT_TRUE(ends(&knob));
  ASSERT_TRUE(ends(&guard));
  ASSERT_TRUE(ends(&capture));
  EXPECT_EQ(vyn::test::readFile("knob.log"), "./vyn_knob /opt/sys/lib:/lib:/usr/lib\n");
  EXPECT_EQ(vyn::test::readFile("window.log"),
            "./vyn_aoa_guard /opt/mm/lib/cinemo:/opt/mm/lib:/lib:/usr/lib\n");
  EXPECT_EQ(vyn::test::readFile("capture-4.log"),
            "./vyn_aa_native /opt/mm/lib/cinemo:/opt/mm/lib:/lib:/usr/lib:/opt/sys/lib\n");
}

TEST_F(SvChildren, FixedLogsAreTruncatedAndSessionLogsKept) {
  script("./vyn_aa_native", "echo \"$*\"\n");
  ChildSlot slot;
  sv_spawn_child(&slot, sv_cmd_switch(1, 5));
  ASSERT_TRUE(ends(&slot));
  sv_spawn_child(&slot, sv_cmd_switch(2, 9));
  ASSERT_TRUE(ends(&slot));
  EXPECT_EQ(vyn::test::readFile("switch.log"), "--switch-aa 2 9\n");

  sv_spawn_child(&slot, sv_cmd_capture(1, 1, 6));
  ASSERT_TRUE(ends(&slot));
  sv_spawn_child(&slot, sv_cmd_capture(2, 1, 8));
  ASSERT_TRUE(ends(&slot));
  EXPECT_EQ(vyn::test::readFile("capture-1.log"), "--capture-video 1 6\n");
  EXPECT_EQ(vyn::test::readFile("capture-2.log"), "--capture-video 1 8\n");
}

TEST(SvChildTable, EveryRow) {
  using V = std::vector<std::string>;
  const char* base = nullptr;
  const std::string sys = "/opt/sys/lib:/lib:/usr/lib";
  const std::string gpu = "/proc/boot:/lib:/usr/lib:/opt/sys/lib";
  const std::string mm = "/opt/mm/lib/cinemo:/opt/mm/lib:/lib:/usr/lib:/opt/sys/lib";
  struct Row {
    const char* name;
    ChildCommand cmd;
    V args;
    const char* input;
    const char* log;
    const char* lib;
  } rows[] = {
      {"guard", sv_cmd_guard(), {"./vyn_aoa_guard", "--owned-window"}, "", "window.log", base},
      {"knob", sv_cmd_knob(), {"./vyn_knob"}, "", "knob.log", sys.c_str()},
      {"live file", sv_cmd_live_file("/fs/usb0/live.h264"),
       {"./vyn_live_file", "--path", "/fs/usb0/live.h264", "--fifo", "annexb.fifo", "--ready",
        "http.ready", "--seconds", "0"},
       "", "live_file.log", base},
      {"pipe server", sv_cmd_pipe_server(), {"./vyn_pipe_server", "annexb.fifo", "http.ready"}, "",
       "", base},
      {"runner hw", sv_cmd_player_runner(3, "screen1280"),
       {"./vyn_player_runner", "0", "/fs/ram3/vyn-aa-native/NmeCmdLine",
        "http://127.0.0.1:18765/live.h264", "screen1280"},
       "", "decoder-3.log", base},
      {"runner raw", sv_cmd_player_runner(12, "/fs/ram3/vyn-aa-native/raw.fifo"),
       {"./vyn_player_runner", "0", "/fs/ram3/vyn-aa-native/NmeCmdLine",
        "http://127.0.0.1:18765/live.h264", "/fs/ram3/vyn-aa-native/raw.fifo"},
       "", "decoder-12.log", base},
      {"gpuraw", sv_cmd_gpuraw(2), {"./vyn_gpu_video", "--raw", "800", "480"}, "raw.fifo",
       "gpuraw-2.log", gpu.c_str()},
      {"wal present", sv_cmd_wal_present({"-a", "b"}), {"./vyn_wal_present", "-a", "b"},
       "raw.fifo", "present.log", base},
      {"wal present, empty args", sv_cmd_wal_present({}), {"./vyn_wal_present"}, "raw.fifo",
       "present.log", base},
      {"frame tool", sv_cmd_frame_tool(), {"./vyn_frame_tool", "--seconds", "0", "--fps", "3"},
       "raw.fifo", "frames.log", base},
      {"presenter gpu", sv_cmd_presenter(1, false, false),
       {"./vyn_gpu_video", "--fifo", "annexb.fifo", "--ready", "http.ready"}, "",
       "gpuvideo-1.log", gpu.c_str()},
      {"presenter gpusw", sv_cmd_presenter(2, true, false),
       {"./vyn_gpu_video", "--fifo", "annexb.fifo", "--ready", "http.ready", "--sw", "--persist"},
       "", "gpuvideo-2.log", gpu.c_str()},
      {"presenter gpusw crop", sv_cmd_presenter(3, true, true),
       {"./vyn_gpu_video", "--fifo", "annexb.fifo", "--ready", "http.ready", "--sw", "--persist",
        "--crop", "480"},
       "", "gpuvideo-3.log", gpu.c_str()},
      {"hwvideo native1280", sv_cmd_hwvideo(5, HwLayout::native1280),
       {"./vyn_hwvideo", "--rows", "480", "--viewport", "0,0,1280,480", "--src", "0,0,1280,480",
        "--window", "1280,480"},
       "", "hwvideo-5.log", sys.c_str()},
      {"hwvideo center800", sv_cmd_hwvideo(5, HwLayout::center800),
       {"./vyn_hwvideo", "--rows", "480", "--viewport", "240,0,800,480"}, "", "hwvideo-5.log",
       sys.c_str()},
      {"hwvideo split800", sv_cmd_hwvideo(5, HwLayout::split800),
       {"./vyn_hwvideo", "--rows", "480", "--viewport", "0,0,800,480", "--keep-hmi"}, "",
       "hwvideo-5.log", sys.c_str()},
      {"hwvideo anamorph", sv_cmd_hwvideo(6, HwLayout::anamorph),
       {"./vyn_hwvideo", "--rows", "480"}, "", "hwvideo-6.log", sys.c_str()},
      {"hwvideo res720", sv_cmd_hwvideo(6, HwLayout::res720), {"./vyn_hwvideo", "--rows", "480"},
       "", "hwvideo-6.log", sys.c_str()},
      {"hwvideo no layout", sv_cmd_hwvideo(6, HwLayout::none), {"./vyn_hwvideo", "--rows", "480"},
       "", "hwvideo-6.log", sys.c_str()},
      {"switch", sv_cmd_switch(1, 12), {"./vyn_aa_native", "--switch-aa", "1", "12"}, "",
       "switch.log", base},
      {"capture", sv_cmd_capture(7, 2, 3), {"./vyn_aa_native", "--capture-video", "2", "3"}, "",
       "capture-7.log", mm.c_str()},
      {"keeper", sv_cmd_keeper(0xb8, false), {"./sndlink", "-k", "0xb8", "5"}, "",
       "audiokeep.log", mm.c_str()},
      {"keeper visible", sv_cmd_keeper(0xf9, true), {"./sndlink", "-k", "0xf9", "5", "visible"},
       "", "audiokeep.log", mm.c_str()},
      {"carplay", sv_cmd_carplay(4294967295u, "60"), {"./vyn_carplay", "--fps", "60"}, "",
       "carplay-4294967295.log", sys.c_str()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.cmd.args, r.args);
    EXPECT_EQ(r.cmd.input, r.input);
    EXPECT_EQ(r.cmd.log, r.log);
    if (r.lib)
      EXPECT_STREQ(r.cmd.lib_path, r.lib);
    else
      EXPECT_EQ(r.cmd.lib_path, nullptr);
  }
}

TEST(SvDrain, EmptiesFifoAndPipe) {
  vyn::test::TempDir tmp("vyn-sv-drain");
  std::string fifo = tmp.file("raw.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  int wr = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(wr, 0);
  std::vector<char> data(60000, 'x');
  ASSERT_EQ(write(wr, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  drain(rd);  // the writer stays: returns when the FIFO is empty
  char c;
  EXPECT_EQ(read(rd, &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(wr);
  close(rd);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], data.data(), 1000), 1000);
  close(p[1]);
  drain(p[0]);  // returns at the end of the stream
  EXPECT_EQ(read(p[0], &c, 1), 0);
  close(p[0]);
}

}  // namespace
