// The video presenter's process-wide state and helpers, shared by its modules.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <atomic>

// The program's configuration: written by main before anything else runs, read-only afterwards
// (except raw width and height, which the display set-up overwrites with the size it opens, before
// the uploader thread exists).
struct PresenterOptions {
  const char* fifo_path = nullptr;
  const char* ready_path = nullptr;
  bool dry_run = false;
  bool software = false;
  bool h264sw = false;
  bool persist = false;
  int32_t crop_rows = 0;
  bool raw_mode = false;
  int32_t raw_width = 800;
  int32_t raw_height = 480;
  int32_t rows = 480;
  int32_t stream_id = -28;
  int32_t window_width = 1280;
  int32_t window_height = 480;
  int32_t stale_ms = 5000;
  bool camera_handling = true;
  int32_t boot_wait_ms = 90000;
  bool native1280 = false;
  bool fast_wait = false;
  FILE* flash_log = nullptr;
};

extern PresenterOptions g_opts;

// The run state shared by the session loop, the decoding paths and the uploader thread.
struct PresenterSession {
  std::atomic<int32_t> stop{0};
  std::atomic<int32_t> display_lost{0};
  int32_t restart_latch = 0;
  std::atomic<int32_t> gpu_call_in_flight{0};
  std::atomic<uint32_t> session_counter{0};
  std::atomic<int32_t> carplay{0};
  int32_t fifo_fd = -1;
  int32_t dump_fd = -1;
  uint32_t dump_left = 0;
  int32_t dry_sessions = 0;
  // Set with the stop flag by a fatal set-up failure (no decoder, no display): the program then
  // ends with kExitSetupFailed instead of 0.
  std::atomic<int32_t> setup_failed{0};
};

extern PresenterSession g_session;

// Exit statuses of the program.
enum : int {
  kExitOk = 0,
  kExitUsage = 2,        // usage, no input, no multimedia library, FIFO not opened
  kExitDisplayLost = 3,  // display lost, a fresh presenter is to be started
  kExitSetupFailed = 4,  // a decoding path could not be set up (no decoder, no display)
  kExitRenderBlocked = 9,
};

// Sets the stop flag after a fatal set-up failure.
void presenter_fatal_setup();

// --- process helpers (process.cpp) ---
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int64_t clock_ms();
int safe_peek(uintptr_t address, uint32_t* out);
extern "C" int nv_noop_callback();
void install_signal_handlers();
// Blocks SIGTERM and SIGINT in the calling thread (helper threads leave them to the loop).
void block_stop_signals();
// Creates the ready file (--ready) as an empty regular file, never through a link and never
// blocking; a name that cannot be used gives a line (the supervisor then waits in vain and says so).
void create_ready_file();
// Counters of the program's own usleep.
extern std::atomic<uint32_t> g_usleep_short;
extern std::atomic<uint32_t> g_usleep_long;
// What the program's usleep waits with (usleep.cpp): a timed sleep, and the yield that ends a
// spin. The program keeps the defaults (nanosleep, sched_yield); tests put counting ones in their
// place. Set only while no other thread sleeps.
struct UsleepOps {
  int (*sleep)(const struct timespec* ts);
  int (*yield)();
};
UsleepOps usleep_default_ops();
void usleep_set_ops(UsleepOps ops);

// --- the access unit being assembled (control/assembly.cpp; read by the decoding paths) ---
constexpr size_t kAuBufferSize = 1048576;
constexpr size_t kAuMax = 1048512;  // room for 64 bytes of decoder padding behind it
extern uint8_t au_buffer[kAuBufferSize];

