// Process-wide helpers of the presenter: log, clock, signals, guarded reads.
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "presenter.h"
#include "vyn_clock.h"
#include "vyn_files.h"
#include "vyn_signal.h"

PresenterOptions g_opts;
PresenterSession g_session;
uint8_t au_buffer[kAuBufferSize];
std::atomic<uint32_t> g_usleep_short{0};
std::atomic<uint32_t> g_usleep_long{0};

void presenter_fatal_setup() {
  g_session.setup_failed = 1;
  g_session.stop = 1;
}

int64_t clock_ms() { return vyn_clock_ms(); }

namespace {

void format_line(char* line, size_t cap, size_t* used, const char* fmt, va_list ap) {
  int head = std::snprintf(line, cap, "[%lld] ", static_cast<long long>(clock_ms() % 100000000));
  size_t n = head > 0 ? static_cast<size_t>(head) : 0;
  int body = std::vsnprintf(line + n, cap - n - 1, fmt, ap);
  if (body > 0) n += static_cast<size_t>(body) < cap - n - 1 ? static_cast<size_t>(body) : cap - n - 2;
  line[n++] = '\n';
  *used = n;
}

}  // namespace

void log_line(const char* fmt, ...) {
  char line[1024];
  size_t n = 0;
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  format_line(line, sizeof line, &n, fmt, ap);
  va_end(ap);
  std::fwrite(line, 1, n, stdout);
  std::fflush(stdout);
  if (g_opts.flash_log) {
    format_line(line, sizeof line, &n, fmt, again);  // the stamp is read again
    std::fwrite(line, 1, n, g_opts.flash_log);
    std::fflush(g_opts.flash_log);
    fsync(fileno(g_opts.flash_log));
  }
  va_end(again);
}

void create_ready_file() {
  if (!g_opts.ready_path) return;
  int fd = vyn_open_shared(g_opts.ready_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    log_line("the ready file %s cannot be made (%s)", g_opts.ready_path,
             vyn_shared_file_error(errno));
    return;
  }
  close(fd);
}

extern "C" int nv_noop_callback() { return 0; }

// --- signals ---

namespace {

void on_stop_signal(int) { g_session.stop = 1; }

void on_render_blocked(int) {
  static const char kLine[] = "render blocked > 4 s: exiting\n";
  ssize_t r = write(1, kLine, sizeof kLine - 1);
  if (g_opts.flash_log) r = write(fileno(g_opts.flash_log), kLine, sizeof kLine - 1);
  (void)r;
  _exit(kExitRenderBlocked);
}

void set_handler(int sig, void (*handler)(int)) { vyn_set_signal(sig, handler); }

}  // namespace

void install_signal_handlers() {
  set_handler(SIGTERM, on_stop_signal);
  set_handler(SIGINT, on_stop_signal);
  set_handler(SIGPIPE, SIG_IGN);
  set_handler(SIGALRM, on_render_blocked);
}

void block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// --- guarded reads ---

namespace {

// Per thread: a fault is only ever taken back into the read of the thread that faulted.
thread_local volatile sig_atomic_t t_peek_armed = 0;
thread_local sigjmp_buf t_peek_jump;

void on_peek_fault(int sig) {
  if (t_peek_armed) siglongjmp(t_peek_jump, 1);
  // A real fault elsewhere: end the process the usual way.
  signal(sig, SIG_DFL);
  raise(sig);
}

__attribute__((no_sanitize("address"), noinline)) uint32_t read_word(uintptr_t address) {
  return *reinterpret_cast<volatile uint32_t*>(address);
}

}  // namespace

int safe_peek(uintptr_t address, uint32_t* out) {
  if (address <= 4095) return -1;
  // The fault handlers are the process's: two threads peeking at once would put back each other's
  // handlers and leave a read unguarded, so one guarded read at a time.
  static std::mutex peek_mutex;
  std::lock_guard<std::mutex> lock(peek_mutex);
  struct sigaction sa, old_segv, old_bus;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_peek_fault;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGSEGV, &sa, &old_segv);
  sigaction(SIGBUS, &sa, &old_bus);
  int result = -1;
  t_peek_armed = 1;
  if (sigsetjmp(t_peek_jump, 1) == 0) {
    uint32_t v = read_word(address);
    t_peek_armed = 0;
    *out = v;
    result = 0;
  } else {
    t_peek_armed = 0;
  }
  sigaction(SIGSEGV, &old_segv, nullptr);
  sigaction(SIGBUS, &old_bus, nullptr);
  return result;
}
