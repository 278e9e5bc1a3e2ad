/*
 * Logging, text conversion and process launching that share no state, so each call stands alone.
 * Failures come back as false and nothing is retried except calls interrupted by a signal.
 */
#include "plugin_util.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vyn::hmi {

bool appendLog(const char* path, const char* line, size_t len) {
  struct stat st;
  // A missing file fails lstat and is simply created below. A size of exactly 65536 still appends;
  // 65537 truncates, so the log can pass the limit by one write.
  bool restart = ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kLogLimit;
  // O_NONBLOCK keeps a FIFO at the path from blocking the open; the fstat below then rejects
  // anything but a regular file.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (restart ? O_TRUNC : O_APPEND);
  int fd = ::open(path, flags, 0644);
  if (fd < 0) return false;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  size_t done = 0;
  while (ok && done < len) {
    ssize_t n = ::write(fd, line + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

size_t utf16ToAscii(const unsigned short* text, char* out, size_t max) {
  size_t n = 0;
  if (text)
    for (; n < max && text[n] != 0; ++n)
      out[n] = (text[n] >= 32 && text[n] <= 126) ? static_cast<char>(text[n]) : '?';
  // Also reached for null text, which gives an empty string, so out needs one byte even when max
  // is 0.
  out[n] = '\0';
  return n;
}

bool spawnDetached(const char* const* argv, const char* const* envp, int devnull) {
  // Read before the fork because sysconf is not on the async-signal-safe list.
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
  pid_t mid = ::fork();
  if (mid < 0) return false;
  if (mid == 0) {
    // Only async-signal-safe calls from here on (the HMI process has several threads).
    pid_t child = ::fork();
    if (child != 0) ::_exit(child > 0 ? 0 : 1);
    ::setpgid(0, 0);
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP refuse a new action; that error is harmless and ignored. Resetting
    // matters because ignored signals stay ignored across execve.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = 0; fd < 3; ++fd) {
      if (fd == devnull) ::fcntl(fd, F_SETFD, 0);  // dup2 onto itself keeps close-on-exec
      else if (::dup2(devnull, fd) < 0) ::_exit(127);
    }
    // Only the three standard descriptors reach the program, whatever else the HMI process holds.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
      for (long fd = 3; fd < maxFd; ++fd) ::close(static_cast<int>(fd));
    ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // Reports only whether the second fork worked; an exit with 127 in the grandchild is not seen
  // here.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vyn::hmi
