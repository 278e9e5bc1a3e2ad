/*
 * Makes a set of files impossible to open for a while by attaching a QNX resource manager over
 * their paths that answers opens with EACCES; the files beneath are not changed and show again
 * once the names are detached or the process ends. The arguments select either a lease on the
 * stock paths or a self-test on fixtures under /tmp. Both end in serve(), which attaches, reports
 * readiness, loops until a signal, the deadline or a change of parent, and then detaches. The
 * self-test runs serve() in a forked child and checks from the parent what other processes see.
 */
#include "aoa_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "resmgr.h"
#include "vyn_clock.h"
#include "vyn_log.h"
#include "vyn_signal.h"
#include "vyn_stock_paths.h"

namespace vyn::guard {

namespace {

// The handler only sets this flag; serve() clears it on entry and polls it in its loop.
volatile sig_atomic_t stopping = 0;

void stop_window(int) { stopping = 1; }

int refuse_open(resmgr_context_t*, io_open_t*, RESMGR_HANDLE_T*, void*) { return EACCES; }

// Seconds of the monotonic clock; a clock that fails ends the program.
double now_s() {
  struct timespec t;
  // Without a clock the deadline cannot be judged; ending the process also drops the attached
  // names.
  if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) _exit(8);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void set_handler(int sig, void (*fn)(int)) { vyn_set_signal(sig, fn); }

// Returns 2 when not root or already orphaned, 3 when a stock path is not a regular file,
// otherwise the result of serve().
int lease(unsigned seconds, bool owned) {
  vyn_log_line_buffered();
  if (geteuid() != 0) {
    std::fputs("Vehicle window requires root.\n", stderr);
    return 2;
  }
  // A parent that is already gone would end the lease at its first turn: refuse before leasing.
  if (owned && getppid() <= 1) return 2;
  // Checked before anything is attached, because afterwards the paths lead to the guard instead of
  // the files.
  for (const char* path : kVynStockPaths) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 3;
  }
  return serve(kVynStockPaths, 6, seconds, -1);
}

// ---- self-test ---------------------------------------------------------------------------

void require(bool ok, const char* step) {
  if (ok) return;
  std::fprintf(stderr, "FAIL %s errno=%d\n", step, errno);
  std::exit(1);
}

// After SIGKILL the release follows the end of the process by a moment (the framework's
// clean-up runs as the process goes): an open that is still refused is tried again for up to
// 100 ms.
void readable(const char* path, int settle_ms) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  // With settle_ms 100 this makes up to 20 retries, with 0 none; an error other than EACCES ends
  // it at once.
  for (int waited = 0; fd < 0 && errno == EACCES && waited < settle_ms; waited += 5) {
    vyn_sleep_ms(5, &vyn_any_signal);
    fd = open(path, O_RDONLY | O_CLOEXEC);
  }
  require(fd >= 0, "original readable");
  char buf[8];
  ssize_t n = read(fd, buf, sizeof buf);
  require(n == 8 && std::memcmp(buf, "original", 8) == 0, "original contents unchanged");
  require(close(fd) == 0, "close original");
}

// With sig 0 the child's lease runs out after 1 s; otherwise it gets 10 s, so the signal ends it
// first.
void round_trip(const char* const* files, int sig) {
  int p[2];
  require(pipe2(p, O_CLOEXEC) == 0, "ready pipe");
  pid_t child = fork();
  require(child >= 0, "lease child");
  if (child == 0) {
    close(p[0]);
    // _exit keeps the child from running the parent's exit handlers.
    _exit(serve(files, 6, sig ? 10 : 1, p[1]));
  }
  // With the parent's write end closed, a child that dies early gives end of file, so the wait
  // ends at once and the read fails the test.
  close(p[1]);
  struct pollfd w = {p[0], POLLIN, 0};
  int r;
  do {
    r = poll(&w, 1, 5000);
  } while (r < 0 && errno == EINTR);
  require(r == 1, "bounded ready wait");
  char c = 0;
  require(read(p[0], &c, 1) == 1 && c == 'R', "lease ready");
  close(p[0]);
  for (unsigned i = 0; i < 6; ++i) {
    int fd = open(files[i], O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    require(fd < 0 && errno == EACCES, "lease denies original path");
  }
  if (sig) require(kill(child, sig) == 0, "test child termination");
  int st = 0;
  pid_t got;
  do {
    got = waitpid(child, &st, 0);
  } while (got < 0 && errno == EINTR);
  require(got == child, "lease child reaped");
  // SIGKILL cannot be caught, so no detach code runs; SIGTERM goes through the handler and a
  // normal exit with 0.
  if (sig == SIGKILL) require(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL, "crash case");
  else require(WIFEXITED(st) && WEXITSTATUS(st) == 0, "normal lease exit");
  for (unsigned i = 0; i < 6; ++i) readable(files[i], sig == SIGKILL ? 100 : 0);
}

}  // namespace

// Returns 0 when the lease ended as planned, 1 on failure, 2 for refused arguments. Zero seconds
// means the lease lasts as long as the parent. Once the arguments pass, ready_fd belongs to this
// function, which closes it.
int serve(const char* const* paths, unsigned count, unsigned seconds, int ready_fd) {
  if (paths == nullptr || count < 1 || count > 6 || seconds > 120) return 2;
  pid_t parent = getppid();
  stopping = 0;
  set_handler(SIGTERM, stop_window);
  set_handler(SIGINT, stop_window);
  signal(SIGALRM, SIG_DFL);
  // Backstop for a stuck loop: the default SIGALRM action kills the process, and the lease with
  // it, 5 s after the planned end (90 gives 95).
  if (seconds != 0) alarm(seconds + 5);

  int result = 1;
  int ids[6] = {-1, -1, -1, -1, -1, -1};
  dispatch_context_t* ctp = nullptr;
  resmgr_connect_funcs_t connect;
  resmgr_io_funcs_t io;
  iofunc_attr_t attr;
  resmgr_attr_t rattr;
  std::memset(&rattr, 0, sizeof rattr);
  rattr.nparts_max = 1;
  rattr.msg_max_size = 2048;
  int failure = 0;

  dispatch_t* dpp = dispatch_create();
  // failure must be non-zero to skip the later steps, hence the fallback when errno is 0.
  if (dpp == nullptr) failure = errno ? errno : EIO;
  if (!failure) {
    iofunc_func_init(_RESMGR_CONNECT_NFUNCS, &connect, _RESMGR_IO_NFUNCS, &io);
    connect.open = refuse_open;
    connect.unlink = nullptr;
    connect.rename = nullptr;
    connect.mknod = nullptr;
    connect.readlink = nullptr;
    connect.link = nullptr;
    connect.mount = nullptr;
    iofunc_attr_init(&attr, S_IFREG | 0555, nullptr, nullptr);
    for (unsigned i = 0; i < count && !failure; ++i) {
      // The library keeps pointers to connect, io and attr, so they must outlive the attachment.
      // The first failure stops the loop; names already attached are detached below.
      ids[i] = resmgr_attach(dpp, &rattr, paths[i], _FTYPE_ANY, 0, &connect, &io, &attr);
      if (ids[i] == -1) failure = errno ? errno : EIO;
    }
  }
  if (!failure) {
    ctp = dispatch_context_alloc(dpp);
    if (ctp == nullptr) failure = errno ? errno : ENOMEM;
  }
  double deadline = 0;
  if (!failure) {
    // 100 ms bounds how late the loop notices a stop, the deadline or a lost parent when nobody
    // opens a path.
    struct timespec t = {0, 100 * 1000000L};
    dispatch_timeout(dpp, &t);
    if (seconds != 0) deadline = now_s() + seconds;
    if (ready_fd >= 0) {
      ssize_t n;
      do {
        // Sent only after every path is attached, so the reader can test the refusal right away.
        n = write(ready_fd, "R", 1);
      } while (n < 0 && errno == EINTR);
      if (n != 1) failure = n < 0 ? errno : EIO;
      close(ready_fd);
      ready_fd = -1;
    }
  }
  if (!failure) {
    std::printf("VYN_AOA_GUARD_READY seconds=%u paths=%u pid=%ld\n", seconds, count,
                static_cast<long>(getpid()));
    for (;;) {
      if (stopping) break;
      if (seconds != 0 && now_s() >= deadline) break;
      // A parent that exits leaves this process with a new parent id, which ends an owned lease.
      if (seconds == 0 && (getppid() != parent || parent <= 1)) break;
      if (dispatch_block(ctp) == nullptr) {
        // A timeout or a signal is no failure; the loop goes round to test its end conditions
        // again.
        if (errno == ETIMEDOUT || errno == EINTR) continue;
        failure = errno;
        break;
      }
      dispatch_handler(ctp);
    }
    if (!failure) result = 0;
  }
  if (failure) std::fprintf(stderr, "VYN_AOA_GUARD_FAILED errno=%d\n", failure);
  if (ready_fd >= 0) close(ready_fd);
  for (unsigned i = 0; i < count; ++i)
    if (ids[i] != -1) resmgr_detach(dpp, ids[i], 0);
  if (ctp) dispatch_context_free(ctp);
  if (dpp) dispatch_destroy(dpp);
  alarm(0);
  // Printed after the detach, so whoever waits for this line finds the names already given back.
  std::printf("VYN_AOA_GUARD_RELEASED\n");
  std::fflush(stdout);
  return result;
}

int selftest() {
  vyn_log_line_buffered();
  // Limits the whole self-test; serve() runs only in the children, so its alarm(0) leaves this
  // timer running.
  alarm(20);
  char dir[64];
  std::snprintf(dir, sizeof dir, "/tmp/vyn-window-test-%ld", static_cast<long>(getpid()));
  require(mkdir(dir, 0700) == 0, "new private fixture directory");
  char names[6][96];
  const char* files[6];
  for (unsigned u = 0; u < 6; ++u) {
    std::snprintf(names[u], sizeof names[u], "%s/fixture%u", dir, u);
    files[u] = names[u];
    int fd = open(names[u], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, "original", 8) == 8;
    // close() comes first in the condition so that it runs even when the write failed.
    if (fd >= 0) ok = close(fd) == 0 && ok;
    require(ok, "create fixture");
    readable(names[u], 0);
  }
  round_trip(files, 0);
  round_trip(files, SIGTERM);
  round_trip(files, SIGKILL);
  for (unsigned u = 0; u < 6; ++u) require(unlink(names[u]) == 0, "remove owned fixture");
  require(rmdir(dir) == 0, "remove owned directory");
  std::printf("VYN_AOA_GUARD_SELFTEST_OK paths=6 expiry SIGTERM SIGKILL original-preserved\n");
  return 0;
}

int run(int argc, char** argv) {
  if (argc == 1) return selftest();
  if (argc == 2 && std::strcmp(argv[1], "--owned-window") == 0) return lease(0, true);
  if (argc == 2 && std::strcmp(argv[1], "--phone-window-90s") == 0) {
    signal(SIGALRM, SIG_DFL);
    // Covers the checks in lease() too; serve() then replaces this timer with its own.
    alarm(95);
    return lease(90, false);
  }
  std::fputs("Usage: vyn_aoa_guard [--phone-window-90s]\n", stderr);
  return 2;
}

}  // namespace vyn::guard
