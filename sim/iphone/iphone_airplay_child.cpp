/*
 * Runs one client program as a child in its own process group. start() prepares descriptors and
 * arguments, forks and executes; reap() polls for the end without blocking, and stop() ends the
 * group and waits. All three share `pid_`, which is positive only while a child is still to be
 * reaped.
 */
#include "iphone_airplay_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

void pauseMs(unsigned ms) {
  // nanosleep writes the time left back into `t`, so an interrupted pause continues instead of
  // starting over.
  struct timespec t = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

bool AirplayChild::start(const std::vector<std::string>& argv, const std::string& log,
                         std::string* why) {
  stop();
  if (argv.empty()) {
    *why = "no program";
    return false;
  }
  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  // The pointers lead into `argv`, which must stay unchanged until execv.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int out = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW |
                                        O_NONBLOCK, 0600);
  if (out < 0) {
    *why = log + ": " + std::strerror(errno);
    return false;
  }
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) {
    *why = std::string("/dev/null: ") + std::strerror(errno);
    close(out);
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl took effect, no death signal would come; a changed parent
    // id shows this.
    if (getppid() != parent) _exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE, SIGHUP})
      sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // dup2 copies lack the close-on-exec flag, so these three survive execv.
    if (dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    close_range(3, ~0U, 0);
    execv(args[0], args.data());
    static const char kFailed[] = "vyn_sim_iphone: the AirPlay client does not start\n";
    ssize_t ignored = write(2, kFailed, sizeof kFailed - 1);
    (void)ignored;
    _exit(127);
  }
  // Saved first, because close() may change errno.
  const int err = errno;
  close(out);
  close(null);
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(err);
    return false;
  }
  setpgid(pid, pid);  // also here: a stop right after the start must reach the group
  pid_ = pid;
  return true;
}

bool AirplayChild::reap() {
  if (pid_ <= 0) return status_ != -1;
  int st = 0;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    // ECHILD means the status is no longer to be had; 0 stands in for it.
    status_ = r == pid_ ? st : 0;
    // What the client may have left in its group goes with it.
    kill(-pid_, SIGKILL);
    pid_ = -1;
    return true;
  }
  return false;
}

bool AirplayChild::stop(unsigned graceMs) {
  if (pid_ <= 0) return false;
  kill(-pid_, SIGTERM);
  // Polls every 10 ms, so 5000 gives up to 500 tries before SIGKILL.
  for (unsigned waited = 0; waited < graceMs; waited += 10) {
    if (reap()) return false;
    pauseMs(10);
  }
  const pid_t pid = pid_;
  kill(-pid, SIGKILL);
  int st = 0;
  // SIGKILL cannot be caught, so this wait may block.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  pid_ = -1;
  return true;
}

}  // namespace sim
