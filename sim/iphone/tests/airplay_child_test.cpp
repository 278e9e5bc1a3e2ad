// vyn_sim_iphone's child process: what the child inherits (no blocked or ignored signals, its own
// process group, no descriptor but 0, 1 and 2), its output in the log, a program that does not
// start, stop() ending the whole group (by SIGTERM, or by SIGKILL when the group ignores it), and
// the child's end when its parent is killed.
#include "iphone_airplay_child.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "file_wait.h"
#include "sandbox_runner.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using vyn::test::readFile;

// Whether the process is gone: no such process, or only its zombie left.
bool gone(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(AirplayChild, InheritsNoSignalStateOrDescriptorsAndRunsInItsOwnGroup) {
  vyn::test::TempDir dir("vyn-airplay-child");
  const std::string log = dir.path() + "/client.log";
  // What vyn_sim_iphone's main thread has when it starts the client: signals blocked for
  // sigtimedwait, SIGPIPE ignored, descriptors open without close-on-exec.
  sigset_t sigs, old;
  sigemptyset(&sigs);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&sigs, sig);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &sigs, &old), 0);
  struct sigaction ign {}, was {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &was);
  const int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  sim::AirplayChild c;
  std::string why;
  ASSERT_TRUE(c.start({"/bin/sh", "-c",
                       "echo pid $$ pgrp $(cut -d' ' -f5 /proc/$$/stat); "
                       "grep -E '^Sig(Blk|Ign)' /proc/self/status; "
                       "echo fds $(ls /proc/self/fd); read line || echo stdin empty"},
                      log, &why))
      << why;
  close(stray);
  sigaction(SIGPIPE, &was, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  const pid_t pid = c.pid();
  ASSERT_TRUE(vyn::test::waitUntil([&] { return c.reap(); }, 30000));
  EXPECT_FALSE(c.running());
  EXPECT_EQ(sim::waitStatusText(c.lastStatus()), "exit 0");
  const std::string p = std::to_string(pid);
  // ls's own descriptor for the folder it lists is the 3.
  EXPECT_EQ(readFile(log), "pid " + p + " pgrp " + p +
                               "\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"
                               "fds 0 1 2 3\nstdin empty\n");
}

TEST(AirplayChild, AProgramThatDoesNotStartOrALogThatCannotBeOpened) {
  vyn::test::TempDir dir("vyn-airplay-child");
  const std::string log = dir.path() + "/client.log";
  sim::AirplayChild c;
  std::string why;
  ASSERT_TRUE(c.start({dir.path() + "/no-such-program"}, log, &why)) << why;
  ASSERT_TRUE(vyn::test::waitUntil([&] { return c.reap(); }, 30000));
  EXPECT_EQ(sim::waitStatusText(c.lastStatus()), "exit 127");
  EXPECT_EQ(readFile(log), "vyn_sim_iphone: the AirPlay client does not start\n");
  // The log is opened before anything runs: a folder that is not there, or a link, is refused.
  EXPECT_FALSE(c.start({"/bin/true"}, dir.path() + "/none/client.log", &why));
  EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
  ASSERT_EQ(symlink(log.c_str(), (dir.path() + "/link.log").c_str()), 0);
  EXPECT_FALSE(c.start({"/bin/true"}, dir.path() + "/link.log", &why));
  EXPECT_FALSE(c.running());
  EXPECT_FALSE(c.stop()) << "nothing to stop";
}

// stop() ends the whole process group, a grandchild included: SIGTERM where it is taken, SIGKILL
// after the grace time where the group ignores it.
TEST(AirplayChild, StopEndsTheWholeGroup) {
  struct Row {
    const char* what;
    const char* script;
    bool killed;
    const char* status;
  } rows[] = {
      {"SIGTERM taken", "sleep 1000 & echo $! > grandchild; echo ready; wait", false, "signal 15"},
      {"SIGTERM ignored", "trap '' TERM; sleep 1000 & echo $! > grandchild; echo ready; wait",
       true, "signal 9"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vyn::test::TempDir dir("vyn-airplay-child");
    const std::string log = dir.path() + "/client.log";
    sim::AirplayChild c;
    std::string why;
    const std::string script = "cd '" + dir.path() + "' || exit 1; " + r.script;
    ASSERT_TRUE(c.start({"/bin/sh", "-c", script}, log, &why)) << why;
    ASSERT_TRUE(vyn::test::waitForText(log, "ready", 30000)) << readFile(log);
    const pid_t grandchild = std::atoi(readFile(dir.path() + "/grandchild").c_str());
    ASSERT_GT(grandchild, 0);
    const pid_t pid = c.pid();
    EXPECT_EQ(c.stop(r.killed ? 200 : 30000), r.killed);
    EXPECT_FALSE(c.running());
    EXPECT_EQ(sim::waitStatusText(c.lastStatus()), r.status);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped";
    EXPECT_TRUE(vyn::test::waitUntil([&] { return gone(grandchild); }, 30000));
  }
}

// A vyn_sim_iphone killed outright leaves no client behind: the child gets SIGTERM when its
// parent ends.
TEST(AirplayChild, EndsWithItsParent) {
  vyn::test::TempDir dir("vyn-airplay-child");
  const std::string log = dir.path() + "/client.log";
  const std::string script = "echo $$ > '" + dir.path() + "/pid'; echo ready; exec sleep 1000";
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    sim::AirplayChild c;
    std::string why;
    if (!c.start({"/bin/sh", "-c", script}, log, &why)) _exit(1);
    for (;;) pause();
  }
  ASSERT_TRUE(vyn::test::waitForText(log, "ready", 30000)) << readFile(log);
  const pid_t child = std::atoi(readFile(dir.path() + "/pid").c_str());
  ASSERT_GT(child, 0);
  EXPECT_FALSE(gone(child));
  kill(parent, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(parent, &st, 0), parent);
  EXPECT_TRUE(vyn::test::waitUntil([&] { return gone(child); }, 30000));
}

}  // namespace
