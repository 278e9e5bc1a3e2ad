#include "player_runner.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vyn_clock.h"
#include "vyn_files.h"
#include "vyn_log.h"
#include "vyn_signal.h"

namespace vyn::player {

namespace {

const char kPrefix[] = "player_runner: ";

// Counts SIGTERM and SIGINT; the loop compares it with the stops it has acted on, so a second
// signal that comes while the first is being handled is not lost.
volatile sig_atomic_t g_stops = 0;

void stopped(int) { g_stops = g_stops + 1; }

void setHandler(int sig, void (*handler)(int)) { vyn_set_signal(sig, handler); }

void endLine(int forced, int status) {
  std::printf("DECODE_CLIENT_END forced=%d status=%d\n", forced, status);
  std::fflush(stdout);
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kExitGroup;
}

pid_t reap(pid_t pid, int* status) {
  pid_t r;
  do {
    r = waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// A signal may cut it short: the loop looks again at once.
void sleepMs(int ms) { vyn_sleep_ms(ms, &vyn_any_signal); }

// The child between fork and exec: never returns.
[[noreturn]] void startPlayer(const char* path, char* const* argv) {
  struct rlimit none = {0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0 || setpgid(0, 0) != 0) _exit(kExitGroup);
  // The player starts with the signal dispositions and the mask of a fresh process: also those
  // the runner got from its own parent (SIGHUP and SIGQUIT ignored under nohup, say). Signals
  // that cannot be changed refuse quietly.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  execv(path, argv);
  _exit(kExitExec);
}

std::vector<std::string> screenArgs(const char* region, const char* width,
                                    const std::string& url) {
  std::vector<std::string> a = {"NmeCmdLine", "-a0", "-wd", "0", "-wi", "0", "-wm", "0",
                                "-vd", "NmeDeviceScreen", "-vi", kVideoQuery, "-vf"};
  if (region != nullptr) {
    a.push_back("-vr");
    a.push_back(region);
  }
  for (const char* s : {"-va", "3", "-x", width, "-y", "480", "-xx", "0", "-yy", "0", "-i", "-ic"})
    a.push_back(s);
  a.push_back(url);
  return a;
}

}  // namespace

bool parseLimit(const char* text, unsigned* seconds) {
  if (text == nullptr || *text == '\0') return false;
  unsigned value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > kMaxLimitSeconds) return false;
  }
  *seconds = value;
  return true;
}

std::vector<std::string> playerArgs(const std::string& sink, const std::string& url,
                                    bool raw_on_hw) {
  if (sink == "screen1280") return screenArgs("0,0,1000,667", "1280", url);
  if (sink == "screenfull") return screenArgs(nullptr, "1280", url);
  if (sink == "screen720") return screenArgs("0,0,1000,667", "800", url);
  if (sink == "screencenter") return screenArgs(nullptr, "800", url);
  if (sink == "screen") return screenArgs("0,0,1000,625", "800", url);
  // A file or FIFO that takes raw frames.
  return {"NmeCmdLine", "-n", "-a0", "-wd", raw_on_hw ? "1" : "0", "-wi", "0", "-wm", "0",
          "-i", "-ic", "-dv", sink, url};
}

int playerRunnerMain(int argc, char** argv) {
  vyn_log_line_buffered();
  unsigned limit = 0;
  if (argc != 5 || !parseLimit(argv[1], &limit)) {
    vyn_log(kPrefix, "usage: %s <seconds 0..3600> <player> <url> <sink>",
            argc > 0 ? argv[0] : "vyn_player_runner");
    return kExitUsage;
  }
  const char* path = argv[2];
  setHandler(SIGTERM, stopped);
  setHandler(SIGINT, stopped);
  setHandler(SIGPIPE, SIG_IGN);

  std::vector<std::string> args = playerArgs(argv[4], argv[3], vyn_switch_present("gpuraw.hw"));
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  // A stop that comes while the child is being made waits until the child can take SIGTERM with
  // its default action.
  sigset_t stops, old_mask;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, &old_mask);
  pid_t pid = fork();
  if (pid == 0) startPlayer(path, cargs.data());
  int fork_errno = errno;
  if (pid < 0) {
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    vyn_log(kPrefix, "fork failed: %s", strerror(fork_errno));
    return kExitUsage;
  }
  // The child makes its own group too; whichever comes first wins, the other is told EACCES (the
  // child has run exec) or ESRCH (it has already ended).
  if (setpgid(pid, pid) != 0 && errno != EACCES && errno != ESRCH) {
    int err = errno;
    kill(pid, SIGKILL);
    int status = 0;
    reap(pid, &status);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    vyn_log(kPrefix, "cannot give the player its own process group: %s", strerror(err));
    endLine(2, status);
    return kExitGroup;
  }
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  vyn_log(kPrefix, "player %d started: %s sink %s", static_cast<int>(pid), path, argv[4]);

  int64_t deadline = limit != 0 ? vyn_clock_ms() + static_cast<int64_t>(limit) * 1000 : 0;
  int forced = 0;
  sig_atomic_t handled = 0;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      vyn_log(kPrefix, "player ended: exit code %d", exitCodeOf(status));
      endLine(forced, status);
      return forced != 0 ? kExitForced : exitCodeOf(status);
    }
    if (r < 0 && errno != EINTR) {
      vyn_log(kPrefix, "waiting for the player failed: %s", strerror(errno));
      endLine(forced, -1);
      return kExitGroup;
    }
    bool stop = g_stops != handled;
    handled = g_stops;
    bool late = deadline != 0 && vyn_clock_ms() >= deadline;
    if (stop || late) {
      if (forced == 0) {
        vyn_log(kPrefix, "%s: SIGTERM to the player's group",
                stop ? "stop requested" : "time limit reached");
        kill(-pid, SIGTERM);
        deadline = vyn_clock_ms() + kGraceMs;
        forced = 1;
      } else {
        vyn_log(kPrefix, "%s: SIGKILL to the player's group",
                stop ? "second stop" : "player still running after the grace time");
        kill(-pid, SIGKILL);
        reap(pid, &status);
        endLine(2, status);
        return kExitForced;
      }
    }
    sleepMs(kPollMs);
  }
}

}  // namespace vyn::player
