#include "sv_children.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vyn_clock.h"
#include "vyn_files.h"

const char* const SV_BASE_LIB_PATH = "/opt/mm/lib/cinemo:/opt/mm/lib:/lib:/usr/lib";
const char* const SV_STREAM_URL = "http://127.0.0.1:18765/live.h264";

namespace {

const char* const kSysLibPath = "/opt/sys/lib:/lib:/usr/lib";
const char* const kGpuLibPath = "/proc/boot:/lib:/usr/lib:/opt/sys/lib";
const char* const kMmSysLibPath = "/opt/mm/lib/cinemo:/opt/mm/lib:/lib:/usr/lib:/opt/sys/lib";

const int kEndGraceMs = 5000;
const int kEndPollMs = 20;

// Closes every descriptor above 2 in the child (only async-signal-safe calls).
void close_above_stderr() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  struct rlimit rl;
  long top = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    top = static_cast<long>(rl.rlim_cur);
  if (top > 65536) top = 65536;
  for (long fd = 3; fd < top; ++fd) close(static_cast<int>(fd));
}

// Appends `text` to the line in `buf` (only async-signal-safe work: the child runs it after fork).
void add(char* buf, size_t cap, size_t* len, const char* text) {
  while (*text != '\0' && *len + 1 < cap) buf[(*len)++] = *text++;
  buf[*len] = '\0';
}

// Says on the supervisor's own output why a child's log could not be opened, before the child
// gives up with 126: a log that is a link, a FIFO or a folder is refused and left alone.
void report_log_refused(const char* log, const char* program, int err) {
  char line[512];
  size_t len = 0;
  const char* why = nullptr;
  char number[24];
  switch (err) {
    case ELOOP: why = "it is a symbolic link"; break;
    case ENXIO:
    case EINVAL: why = "it is not a regular file"; break;
    case EISDIR: why = "it is a folder"; break;
    case ENOENT: why = "its folder is missing"; break;
    case EACCES:
    case EPERM: why = "permission denied"; break;
    default: {
      char digits[12];
      int n = 0;
      unsigned v = static_cast<unsigned>(err);
      do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v != 0 && n < 11);
      size_t k = 0;
      const char prefix[] = "error ";
      for (size_t i = 0; prefix[i] != '\0'; ++i) number[k++] = prefix[i];
      while (n > 0) number[k++] = digits[--n];
      number[k] = '\0';
      why = number;
    }
  }
  add(line, sizeof line, &len, "spawn: the log ");
  add(line, sizeof line, &len, log);
  add(line, sizeof line, &len, " cannot be used (");
  add(line, sizeof line, &len, why);
  add(line, sizeof line, &len, "): ");
  add(line, sizeof line, &len, program);
  add(line, sizeof line, &len, " is not started\n");
  ssize_t w = write(1, line, len);
  (void)w;
}

// Runs in the child with SIGINT and SIGTERM blocked since before the fork (`mask` is the
// parent's own mask): until they are put back to their default, a stop would otherwise run the
// supervisor's handler in the child and be lost, and until the log is judged it would end the
// child without the line that says why its log was refused.
[[noreturn]] void child_side(char* const argv[], char* const envp[], const char* input,
                             const char* log, bool append, bool own_group, const sigset_t* mask) {
  if (own_group && setpgid(0, 0) != 0) _exit(125);

  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);

  // The log is in a folder other programs write into as well, and the child still runs as root:
  // never through a link, never onto a FIFO (which would hold the child here before its program
  // runs) or anything else that is not a regular file. It is judged before the input, whose open
  // waits for the FIFO's writer.
  int out = log ? vyn_open_shared(log, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600)
                : open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out < 0) {
    if (log) report_log_refused(log, argv[0], errno);
    _exit(126);
  }
  // A stop that came meanwhile ends the child here; from now on one ends it at once (also while
  // the input's open waits for the FIFO's writer), and the program starts with the parent's mask.
  sigprocmask(SIG_SETMASK, mask, nullptr);
  int in = open(input ? input : "/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) _exit(126);
  // Both above 2, so that no dup2 below overwrites the other (a supervisor started with 0, 1 or 2
  // closed hands out those numbers first).
  if (out <= 2 && (out = fcntl(out, F_DUPFD_CLOEXEC, 3)) < 0) _exit(126);
  if (in <= 2 && (in = fcntl(in, F_DUPFD_CLOEXEC, 3)) < 0) _exit(126);
  // dup2 clears close-on-exec on the copies, but not where a descriptor already is 0, 1 or 2
  // (a supervisor started with one of them closed): those are cleared here. The originals go
  // with the rest.
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
  for (int fd = 0; fd <= 2; ++fd) fcntl(fd, F_SETFD, 0);
  close_above_stderr();

  if (envp)
    execve(argv[0], argv, envp);
  else
    execv(argv[0], argv);
  _exit(127);
}

std::string per_session(const char* pattern, uint32_t session) {
  char name[64];
  snprintf(name, sizeof name, pattern, static_cast<unsigned>(session));
  return name;
}

std::string decimal(int32_t v) { return std::to_string(v); }

}  // namespace

pid_t sv_fork_exec(char* const argv[], char* const envp[], const char* input, const char* log,
                   bool append, bool own_group) {
  sigset_t stops, mask;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, &mask);
  pid_t pid = fork();
  if (pid == 0) child_side(argv, envp, input, log, append, own_group, &mask);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  if (pid < 0) return 0;
  // Both sides set the group, so that it exists before anyone signals it. The child may already
  // have executed its program (EACCES) or be gone (ESRCH): its own call has then done it.
  if (own_group) setpgid(pid, pid);
  return pid;
}

void spawn(ChildSlot* slot, char* const argv[], const char* input, const char* log) {
  slot->pid = sv_fork_exec(argv, nullptr, input, log, false);
  slot->status = 0;
  slot->group = slot->pid;
}

namespace {

// True while a process is left in the group of a reaped leader. The group's number cannot be
// given to a new process while a member still carries it, so signalling it reaches only what the
// leader left behind.
bool group_left(int32_t group) { return group > 0 && kill(-group, 0) == 0; }

// The slot's child alive, or something it started still in its group; forgets an empty group.
bool anything_left(ChildSlot* slot) {
  if (alive(slot)) return true;
  if (group_left(slot->group)) return true;
  slot->group = 0;
  return false;
}

}  // namespace

bool alive(ChildSlot* slot) {
  if (slot->pid == 0) return false;
  int st = 0;
  pid_t r = waitpid(slot->pid, &st, WNOHANG);
  if (r == 0) return true;
  if (r == slot->pid) {
    slot->pid = 0;
    slot->status = st;
    if (!group_left(slot->group)) slot->group = 0;
  }
  return false;
}

void end_children(ChildSlot* const* slots, int n, void (*between)(void* context), void* context) {
  bool any = false;
  for (int i = 0; i < n; ++i) {
    ChildSlot* s = slots[i];
    if (alive(s)) {
      kill(-s->pid, SIGTERM);
      any = true;
    } else if (group_left(s->group)) {
      kill(-s->group, SIGTERM);
      any = true;
    } else {
      s->group = 0;
    }
  }
  if (!any) return;
  uint64_t start = ms();
  for (;;) {
    bool running = false;
    for (int i = 0; i < n; ++i) running = anything_left(slots[i]) || running;
    if (!running) return;
    if (ms() - start >= static_cast<uint64_t>(kEndGraceMs)) break;
    if (between) between(context);
    // A signal may cut the nap short; the grace is measured on the clock.
    vyn_sleep_ms(kEndPollMs, &vyn_any_signal);
  }
  for (int i = 0; i < n; ++i) {
    ChildSlot* s = slots[i];
    if (!alive(s)) {
      if (group_left(s->group)) kill(-s->group, SIGKILL);
      s->group = 0;
      continue;
    }
    pid_t pid = s->pid;
    kill(-pid, SIGKILL);
    int st = 0;
    for (;;) {
      pid_t r = waitpid(pid, &st, 0);
      if (r == pid) {
        s->status = st;
        break;
      }
      if (r < 0 && errno != EINTR) break;
    }
    s->pid = 0;
    s->group = 0;
  }
}

void end(ChildSlot* slot) { end_children(&slot, 1, nullptr, nullptr); }

void drain(int fd) {
  static char block[65536];
  for (;;) {
    ssize_t n = read(fd, block, sizeof block);
    if (n <= 0) return;
  }
}

uint64_t ms() { return static_cast<uint64_t>(vyn_clock_ms()); }

// ---- The table of children ----

ChildCommand sv_cmd_guard() { return {{"./vyn_aoa_guard", "--owned-window"}, "", "window.log", nullptr}; }

ChildCommand sv_cmd_knob() { return {{"./vyn_knob"}, "", "knob.log", kSysLibPath}; }

ChildCommand sv_cmd_live_file(const std::string& live_path) {
  return {{"./vyn_live_file", "--path", live_path, "--fifo", "annexb.fifo", "--ready", "http.ready",
           "--seconds", "0"},
          "",
          "live_file.log",
          nullptr};
}

ChildCommand sv_cmd_pipe_server() {
  return {{"./vyn_pipe_server", "annexb.fifo", "http.ready"}, "", "", nullptr};
}

ChildCommand sv_cmd_player_runner(uint32_t session, const std::string& sink) {
  return {{"./vyn_player_runner", "0", "/fs/ram3/vyn-aa-native/NmeCmdLine", SV_STREAM_URL, sink},
          "",
          per_session("decoder-%u.log", session),
          nullptr};
}

ChildCommand sv_cmd_gpuraw(uint32_t session) {
  return {{"./vyn_gpu_video", "--raw", "800", "480"}, "raw.fifo",
          per_session("gpuraw-%u.log", session), kGpuLibPath};
}

ChildCommand sv_cmd_wal_present(const std::vector<std::string>& wal_args) {
  ChildCommand c{{"./vyn_wal_present"}, "raw.fifo", "present.log", nullptr};
  c.args.insert(c.args.end(), wal_args.begin(), wal_args.end());
  return c;
}

ChildCommand sv_cmd_frame_tool() {
  return {{"./vyn_frame_tool", "--seconds", "0", "--fps", "3"}, "raw.fifo", "frames.log", nullptr};
}

ChildCommand sv_cmd_presenter(uint32_t session, bool sw_persist, bool crop) {
  ChildCommand c{{"./vyn_gpu_video", "--fifo", "annexb.fifo", "--ready", "http.ready"}, "",
                 per_session("gpuvideo-%u.log", session), kGpuLibPath};
  if (sw_persist) {
    c.args.push_back("--sw");
    c.args.push_back("--persist");
  }
  if (crop) {
    c.args.push_back("--crop");
    c.args.push_back("480");
  }
  return c;
}

ChildCommand sv_cmd_hwvideo(uint32_t session, HwLayout layout) {
  ChildCommand c{{"./vyn_hwvideo", "--rows", "480"}, "", per_session("hwvideo-%u.log", session),
                 kSysLibPath};
  switch (layout) {
    case HwLayout::native1280:
      c.args.insert(c.args.end(), {"--viewport", "0,0,1280,480", "--src", "0,0,1280,480",
                                   "--window", "1280,480"});
      break;
    case HwLayout::center800:
      c.args.insert(c.args.end(), {"--viewport", "240,0,800,480"});
      break;
    case HwLayout::split800:
      c.args.insert(c.args.end(), {"--viewport", "0,0,800,480", "--keep-hmi"});
      break;
    case HwLayout::none:
    case HwLayout::anamorph:
    case HwLayout::res720:
      break;
  }
  return c;
}

ChildCommand sv_cmd_switch(int32_t bus, int32_t device) {
  return {{"./vyn_aa_native", "--switch-aa", decimal(bus), decimal(device)}, "", "switch.log",
          nullptr};
}

ChildCommand sv_cmd_capture(uint32_t session, int32_t bus, int32_t device) {
  return {{"./vyn_aa_native", "--capture-video", decimal(bus), decimal(device)}, "",
          per_session("capture-%u.log", session), kMmSysLibPath};
}

ChildCommand sv_cmd_keeper(uint32_t connection, bool visible) {
  char conn[16];
  snprintf(conn, sizeof conn, "0x%lx", static_cast<unsigned long>(connection));
  ChildCommand c{{"./sndlink", "-k", conn, "5"}, "", "audiokeep.log", kMmSysLibPath};
  if (visible) c.args.push_back("visible");
  return c;
}

ChildCommand sv_cmd_carplay(uint32_t session, const char* fps) {
  return {{"./vyn_carplay", "--fps", fps}, "", per_session("carplay-%u.log", session), kSysLibPath};
}

void sv_spawn_child(ChildSlot* slot, const ChildCommand& cmd) {
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 1);
  for (const std::string& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (cmd.lib_path) setenv("LD_LIBRARY_PATH", cmd.lib_path, 1);
  spawn(slot, argv.data(), cmd.input.empty() ? nullptr : cmd.input.c_str(),
        cmd.log.empty() ? nullptr : cmd.log.c_str());
  if (cmd.lib_path) setenv("LD_LIBRARY_PATH", SV_BASE_LIB_PATH, 1);
}
