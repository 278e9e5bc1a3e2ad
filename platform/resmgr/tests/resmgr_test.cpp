// The resource-manager stand-in: covering and releasing paths, the open handlers it can serve, the
// watcher's end, and its refusal outside a sandbox. The covering cases run inside the sandbox (the
// outer test starts this binary there).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "resmgr.h"
#include "sandbox_rerun.h"

namespace {

// Attaches files under /tmp and judges the outcome by the errno of real opens before, during and
// after the attachment. The sandbox cases share the helpers here: one makes the file, one supplies
// tables whose open handler refuses, one probes the path. The last case instead needs the initial
// PID namespace and expects creation to fail.
int refuse(resmgr_context_t*, io_open_t*, RESMGR_HANDLE_T*, void*) { return EACCES; }
int allow(resmgr_context_t*, io_open_t*, RESMGR_HANDLE_T*, void*) { return 0; }

std::string fixture(const char* name) {
  std::string path = std::string("/tmp/") + name;
  std::ofstream(path) << "original";
  return path;
}

int openErrno(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  return errno;
}

struct Tables {
  resmgr_connect_funcs_t connect;
  resmgr_io_funcs_t io;
  iofunc_attr_t attr;
  resmgr_attr_t rattr{};
  Tables() {
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &connect, _RESMGR_IO_NFUNCS, &io);
    // The default open handler answers ENOENT, which resmgr_attach turns down with ENOTSUP; only
    // EACCES gets a path covered.
    connect.open = refuse;
    iofunc_attr_init(&attr, S_IFREG | 0555, nullptr, nullptr);
  }
};

// Finds a process whose parent is this one, or -1. The last match wins, so the caller must have
// just one child.
pid_t onlyChild() {
  pid_t found = -1;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(f, line);
    // The command name may itself hold spaces or parentheses, so parsing starts after the last
    // one: in "12 (a) b) S 7", close + 2 lands on S and the parent is 7.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == getpid())
      found = pid;
  }
  closedir(d);
  return found;
}

TEST(ResmgrInSandbox, CoversUntilDetachedAndServesOnlyRefusingHandlers) {
  VYN_IN_SANDBOX();
  std::string path = fixture("covered");
  Tables t;
  dispatch_t* d = dispatch_create();
  ASSERT_NE(d, nullptr) << errno;
  t.connect.open = allow;
  EXPECT_EQ(resmgr_attach(d, &t.rattr, path.c_str(), _FTYPE_ANY, 0, &t.connect, &t.io, &t.attr), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(openErrno(path, O_RDONLY), 0);
  t.connect.open = refuse;
  int id = resmgr_attach(d, &t.rattr, path.c_str(), _FTYPE_ANY, 0, &t.connect, &t.io, &t.attr);
  ASSERT_GE(id, 0) << errno;
  EXPECT_EQ(openErrno(path, O_RDONLY), EACCES);  // root included
  EXPECT_EQ(openErrno(path, O_WRONLY), EROFS);   // nothing reaches the covering node
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(resmgr_detach(d, id, 0), 0);
  // The first detach emptied the slot of this id, so the second fails without asking the watcher.
  EXPECT_EQ(resmgr_detach(d, id, 0), -1);
  EXPECT_EQ(openErrno(path, O_RDONLY), 0);
  EXPECT_EQ(dispatch_destroy(d), 0);
  EXPECT_EQ(vyn::test::readFile(path), "original");
}

TEST(ResmgrInSandbox, DestroyReleasesAndAWatcherKilledOnItsOwnIsAFailure) {
  VYN_IN_SANDBOX();
  std::string a = fixture("a"), b = fixture("b");
  Tables t;
  // Destroyed with a path still attached: released when destroy returns.
  dispatch_t* d = dispatch_create();
  ASSERT_NE(d, nullptr);
  ASSERT_GE(resmgr_attach(d, &t.rattr, a.c_str(), _FTYPE_ANY, 0, &t.connect, &t.io, &t.attr), 0);
  EXPECT_EQ(openErrno(a, O_RDONLY), EACCES);
  dispatch_destroy(d);
  EXPECT_EQ(openErrno(a, O_RDONLY), 0);

  // Destroying the first dispatch reaped its watcher, so onlyChild below can only find the new
  // one.
  d = dispatch_create();
  ASSERT_NE(d, nullptr);
  int id = resmgr_attach(d, &t.rattr, b.c_str(), _FTYPE_ANY, 0, &t.connect, &t.io, &t.attr);
  ASSERT_GE(id, 0);
  dispatch_context_t* ctp = dispatch_context_alloc(d);
  struct timespec ms10 = {0, 10 * 1000000L};
  // 10,000,000 ns become a 10 ms poll time-out.
  dispatch_timeout(d, &ms10);
  EXPECT_EQ(dispatch_block(ctp), nullptr);
  EXPECT_EQ(errno, ETIMEDOUT);
  pid_t w = onlyChild();
  ASSERT_GT(w, 0);
  ASSERT_EQ(kill(w, SIGKILL), 0);
  // Once the watcher is reaped its pipe ends are closed, so the next dispatch_block sees the
  // hang-up instead of timing out. The waitpid in dispatch_destroy then fails with ECHILD, which
  // ends its loop.
  waitpid(w, nullptr, 0);
  EXPECT_EQ(dispatch_block(ctp), nullptr);
  EXPECT_NE(errno, ETIMEDOUT);
  EXPECT_NE(errno, EINTR);
  // The program releases the path itself, without dying of SIGPIPE.
  EXPECT_EQ(resmgr_detach(d, id, 0), 0);
  EXPECT_EQ(openErrno(b, O_RDONLY), 0);
  dispatch_context_free(ctp);
  dispatch_destroy(d);
}

TEST(Resmgr, RefusesOutsideAPrivateSandbox) {
  struct stat st;
  if (stat("/proc/self/ns/pid", &st) != 0 || st.st_ino != 0xEFFFFFFCul)
    GTEST_SKIP() << "this test runs in a PID namespace of its own already";
  errno = 0;
  EXPECT_EQ(dispatch_create(), nullptr);
  EXPECT_EQ(errno, EPERM);
}

}  // namespace
