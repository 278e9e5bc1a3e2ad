// The supervisor's main loop: polls the USB bus, runs one phone session at a time (an accessory
// switch, an Android Auto session or a CarPlay session), tears each session down, counts failed
// attempts and publishes the session state in "/fs/ram3/vyn-aa-state" and "status.txt".
//
// Everything runs in the runtime directory "/fs/ram3/vyn-aa-native" on the supervisor's single
// thread; the only asynchronous code is the stop signal handler, which sets `stopping`.
#pragma once

#include <signal.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "sv_children.h"
#include "vyn_clock.h"

// ---- Mode settings, fixed at start ----

enum class VideoMode { live_file, gpusw, gpu, gpuraw, hw, standard };

struct SvModes {
  VideoMode mode = VideoMode::standard;
  bool persistent = false;  // the presenter survives sessions (gpusw mode)
  bool crop = false;        // the presenter gets "--crop" "480"
  bool carplay = false;     // also g_carplay
  bool gate = false;        // wait for "/fs/ram3/vyn-aa-request" before each turn
  std::string live_path;    // live-file mode
  bool wal = false;         // the frame consumer is vyn_wal_present with `wal_args`
  std::vector<std::string> wal_args;
  bool hw_active = false;
  std::string screen_sink = "screen";
  HwLayout layout = HwLayout::none;
  bool hmi_restore = false;  // center800 and split800: make the HMI window visible after a session
  int raw_fd = -1;           // read end of "raw.fifo" (non-blocking, close-on-exec)
};

// ---- State of the loop, kept for the process's lifetime ----

extern SupervisorSlots g_slots;
extern SvModes g_modes;
extern volatile sig_atomic_t stopping;
extern uint32_t g_session;      // sessions started so far

// ---- Clocks ----

// The clock that measures how long a session ran (the 60-second rules). Every poll and time-out
// uses the monotonic `ms()` of the children's module instead. A default vyn_clock restores the
// monotonic clock; set it before the loop runs (the loop reads it on its own thread only).
void sv_set_session_clock(vyn_clock clock);
// The clock of the state refresh: the time of each report and the 2000 ms after which
// `keep_reported` reports again. A default vyn_clock restores the monotonic clock; set it before
// the loop runs.
void sv_set_report_clock(vyn_clock clock);
// The time of the last report on the report clock; 0 before the first report.
uint64_t sv_last_report_ms();

// ---- State files ----

constexpr const char* SV_STATE_FILE = "/fs/ram3/vyn-aa-state";

// Writes "status.txt" and then the session state file (each skipped when it cannot be written),
// keeps the state in g_last_state (cut to 31 characters) and the time in g_last_report (on the
// report clock).
void report(const char* state, uint32_t session);
// Reports g_last_state again when 2000 ms or more have passed on the report clock since the last
// report.
void keep_reported(uint32_t session);

// ---- Waits and ends that keep the state file fresh ----

// Sleeps `n` ms in steps of at most 100 ms, keeping the state reported; returns early when
// `stopping` is set.
void sv_wait(int n);
// `end` with the state kept reported while the child is given its 5000 ms.
void sv_end(ChildSlot* slot);
// Ends several children at once: SIGTERM to every group in the order given, one shared grace of
// 5000 ms, then SIGKILL to every group still there; each is reaped.
void sv_end_all(ChildSlot* const* slots, int n);
// `audio_route_cleanup` in a child of its own, with the state kept reported while it runs; when
// `stopping` is set it gets at most 3000 ms more, then its group is killed (the sndlink it runs is
// in that group and goes with it), so that no clean-up outlives the cut or runs beside the next.
void sv_audio_cleanup();
// Runs a shell command and waits for it (status ignored), with the state kept reported; what it
// left running in its process group is ended after it.
void sv_shell(const char* command);

// The video path's ready file "http.ready", made by the presenter (or the stream server) once it
// reads the video FIFO. Only a regular file there counts as ready: anything else is no sign of a
// ready child. sv_clear_ready removes whatever stands there before a child is started and says,
// once until it succeeds again, when it cannot (a folder), so that no wait is taken as ready in
// vain; sv_mark_ready makes it for a presenter that is kept across sessions, with the same line.
bool sv_ready();
void sv_clear_ready();
void sv_mark_ready();

// ---- The loop ----

// Runs turns until `stopping` is set or the accessory guard has exited.
void main_loop();

// The token the switch program prints when the phone answered the accessory protocol; true when
// the log file names it on any line (also when it is split across the 255-character line limit).
bool sv_switch_log_ok(const char* path);
