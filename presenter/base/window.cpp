/*
 * Decides whether the presenter's window is on screen and carries that out through a window
 * library bound at run time. Each call of apply_window_policy weighs marker files, the session
 * state file, the age of the last picture, the camera and a lost display, then calls the library
 * only when the decision changed or a refresh is due. Clocks and paths come from one replaceable
 * set of inputs, and the state sits in a single object. open_wal has to succeed before calls reach
 * the library; until then decisions are only recorded.
 */
#include "window.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "display_state.h"
#include "presenter.h"
#include "vyn_files.h"
#include "wal_hmi.h"

namespace {

time_t wall_now() { return time(nullptr); }

WindowInputs g_in = window_default_inputs();

typedef wal::WalHmiInterface* (*CreateFn)();
typedef int (*PositionFn)(wal::WalHmiInterface*, unsigned long, unsigned long, unsigned long,
                          unsigned long, unsigned long);
typedef int (*VisibleFn)(wal::WalHmiInterface*, unsigned long, bool);
typedef int (*ZOrderFn)(wal::WalHmiInterface*, const wal::WalHmiInterface::OrderTypeDef*,
                        unsigned long);

struct PresenterWindow {
  wal::WalHmiInterface* wal = nullptr;
  PositionFn set_position = nullptr;
  VisibleFn set_visible = nullptr;
  ZOrderFn set_zorder = nullptr;
  unsigned long id = 1024;
  // -1 equals neither decision, so the next policy turn that finds a display applies its choice
  // whatever it is.
  std::atomic<int> visibility{-1};
  int64_t next_reapply = 0;
  int64_t hide_request = 0;
  // 0 means no picture yet, which the policy does not treat as stale.
  std::atomic<int64_t> picture_time{0};
  std::atomic<int> stale_mark{0};
  // session state
  int running = 1;
  int64_t last_check = 0;
  bool checked = false;
  int64_t not_running_since = 0;
  bool state_refused = false;  // the state file's name holds something else than a file
  // parking camera (guarded by camera_mu: the uploader may ask through mark_display_lost)
  std::mutex camera_mu;
  int pdc = 0;
  bool pdc_polled = false;
  int64_t pdc_last_poll = 0;
  int64_t pdc_since = 0;
  // Starts far in the past, so that a clock near 0 does not look like a camera seen a moment ago.
  std::atomic<int64_t> pdc_last_on{-100000};
  int boot_wait_state = 0;
};

PresenterWindow g_win;
std::mutex g_wal_mu;  // window library calls come from the decoding thread and the restart path

// Position and z-order are set before the window becomes visible, and are set again on each
// repeated show. Hiding changes the visibility alone.
void wal_apply(bool show) {
  std::lock_guard<std::mutex> lock(g_wal_mu);
  if (!g_win.wal) return;
  if (show) {
    g_win.set_position(g_win.wal, g_win.id, 0, 0, static_cast<unsigned long>(g_opts.window_width),
                       static_cast<unsigned long>(g_opts.window_height));
    wal::WalHmiInterface::OrderTypeDef order{static_cast<uint32_t>(g_win.id), 0, 0};
    g_win.set_zorder(g_win.wal, &order, 1);
  }
  g_win.set_visible(g_win.wal, g_win.id, show);
}

// Age in whole seconds of wall time, negative for a file dated in the future. On failure age_s is
// left unset, so test the result first.
bool file_age(const char* path, time_t* age_s) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  *age_s = g_in.wall_s() - st.st_mtime;
  return true;
}

}  // namespace

WindowInputs window_default_inputs() {
  return {vyn_clock{},
          wall_now,
          display_exists,
          "/fs/ram3/vyn-aa-hidden",
          "/fs/ram3/vyn-aa-state",
          "/fs/ram3/vyn-aa-pdc",
          "/fs/ram3/vyn-aa-videowait"};
}

// The library binding and the window id survive the reset; only the inputs and the observed state
// are replaced.
void window_reset(const WindowInputs& in) {
  std::lock_guard<std::mutex> lock(g_wal_mu);
  g_in = in;
  PresenterWindow& w = g_win;
  w.visibility = -1;
  w.next_reapply = w.hide_request = 0;
  w.picture_time = 0;
  w.stale_mark = 0;
  w.running = 1;
  w.last_check = 0;
  w.checked = false;
  w.not_running_since = 0;
  w.state_refused = false;
  w.pdc = 0;
  w.pdc_polled = false;
  w.pdc_last_poll = w.pdc_since = 0;
  w.pdc_last_on = -100000;
  w.boot_wait_state = 0;
}

// The binding is stored only once every symbol and the instance are there, so a non-null wal
// implies usable function pointers.
int open_wal() {
  static const char* const kPaths[] = {"/opt/sys/lib/libwal_nvidia.so", "libwal_nvidia.so",
                                       "/proc/boot/libwal_nvidia.so"};
  void* h = nullptr;
  for (const char* p : kPaths)
    if ((h = dlopen(p, RTLD_NOW | RTLD_GLOBAL)) != nullptr) break;
  if (!h) {
    log_line("WAL: dlopen failed: %s", dlerror());
    return -1;
  }
  auto create = reinterpret_cast<CreateFn>(dlsym(h, WAL_CREATE_PTR_SYMBOL));
  auto position = reinterpret_cast<PositionFn>(dlsym(h, WAL_SET_POSITION_SYMBOL));
  auto visible = reinterpret_cast<VisibleFn>(dlsym(h, WAL_SET_VISIBLE_SYMBOL));
  auto zorder = reinterpret_cast<ZOrderFn>(dlsym(h, WAL_SET_ZORDER_SYMBOL));
  if (!create || !position || !visible || !zorder) {
    log_line("WAL: symbols missing");
    return -1;
  }
  wal::WalHmiInterface* inst = create();
  if (!inst) return -1;
  std::lock_guard<std::mutex> lock(g_wal_mu);
  g_win.wal = inst;
  g_win.set_position = position;
  g_win.set_visible = visible;
  g_win.set_zorder = zorder;
  return 0;
}

void window_set_id(unsigned long id) { g_win.id = id; }
unsigned long window_id() { return g_win.id; }
int window_visibility() { return g_win.visibility; }

void window_hide() {
  {
    std::lock_guard<std::mutex> lock(g_wal_mu);
    if (g_win.wal) g_win.set_visible(g_win.wal, g_win.id, false);
  }
  g_win.visibility = 0;
}

void window_forget() { g_win.visibility = -1; }

void window_note_picture(int64_t now) {
  int64_t last = g_win.picture_time;
  // Without an earlier picture there is no gap to report, which is why the time is cleared between
  // sessions.
  if (last != 0 && now - last >= 1000)
    log_line("picture gap %lld ms%s", static_cast<long long>(now - last),
             g_win.stale_mark ? " (window shown again)" : "");
  g_win.picture_time = now;
  g_win.stale_mark = 0;
}

void window_clear_picture_time() {
  g_win.picture_time = 0;
  g_win.stale_mark = 0;
}

// Answers from a cached state that is refreshed at most every 500 ms. Going to running takes one
// good check; going to not running takes failures spanning 1500 ms, so a briefly missing or
// half-written file does not hide the window.
int session_running(int64_t now) {
  PresenterWindow& w = g_win;
  if (!w.checked || now - w.last_check >= 500) {
    w.checked = true;
    w.last_check = now;
    bool running = false;
    struct stat st;
    bool have = stat(g_in.state_file, &st) == 0;
    // A missing file is no refusal, just a session that is not running; the log line is kept for a
    // name that holds something else.
    bool regular = !have || S_ISREG(st.st_mode);
    if (!regular && !w.state_refused)
      log_line("%s is not a regular file: it is not read (no running session)", g_in.state_file);
    w.state_refused = !regular;
    if (have && regular) {
      time_t wall = g_in.wall_s();
      // The file must be kept fresh: at wall time 100 a file dated 95 counts, while 94 is too old
      // and 101 lies in the future.
      if (st.st_mtime <= wall && wall - st.st_mtime <= 5) {
        char text[200];
        if (vyn_read_small_file(g_in.state_file, text, sizeof text) > 0)
          running = std::strstr(text, "state=running") != nullptr;
      }
    }
    if (running) {
      w.not_running_since = 0;
      if (!w.running) {
        log_line("Android Auto session running");
        w.running = 1;
      }
    } else {
      if (w.not_running_since == 0) w.not_running_since = now;
      // If checks first fail at 10000 ms, the state flips at the first failing check from 11500 ms
      // on; one good check in between restarts the count.
      if (w.running && now - w.not_running_since >= 1500) {
        log_line("Android Auto session not running: window hidden");
        w.running = 0;
      }
    }
  }
  if (w.running) return 1;
  return (w.not_running_since != 0 && now - w.not_running_since < 1500) ? 1 : 0;
}

int pdc_active() {
  if (!g_opts.camera_handling) return 0;
  std::lock_guard<std::mutex> lock(g_win.camera_mu);
  PresenterWindow& w = g_win;
  int64_t now = g_in.mono.now();
  // Callers within 100 ms share one file check. The flag is needed because a last poll time of 0
  // could be a real reading.
  if (w.pdc_polled && now - w.pdc_last_poll < 100) return w.pdc;
  w.pdc_polled = true;
  w.pdc_last_poll = now;
  time_t age;
  bool on = file_age(g_in.pdc_marker, &age) && age <= 599;
  if (on) {
    w.pdc_last_on = now;
    if (!w.pdc) {
      w.pdc_since = now;
      log_line("PDC / camera on: GPU display paused (window hidden, nothing rendered)");
    }
    w.pdc = 1;
  } else {
    if (w.pdc) {
      log_line("PDC / camera off after %lld ms", static_cast<long long>(now - w.pdc_since));
      w.pdc_since = 0;
    }
    w.pdc = 0;
  }
  return w.pdc;
}

int64_t pdc_last_seen_on() { return g_win.pdc_last_on; }

void mark_display_lost(const char* operation, int32_t result, int64_t elapsed_ms) {
  if (!g_opts.camera_handling) return;
  int32_t expected = 0;
  // Only the caller that changes 0 to 1 goes on to log, even when two threads report the loss
  // together.
  if (!g_session.display_lost.compare_exchange_strong(expected, 1)) return;  // once
  int camera = pdc_active();
  log_line("display LOST: %s = 0x%08x after %lld ms (stream taken over, e.g. by the reversing "
           "camera)%s",
           operation, static_cast<unsigned>(result), static_cast<long long>(elapsed_ms),
           camera ? ", PDC on" : "");
}

int boot_wait_over() {
  PresenterWindow& w = g_win;
  if (g_opts.boot_wait_ms == 0) return 1;
  int64_t up = g_in.mono.now();  // the monotonic clock counts from boot
  if (up < g_opts.boot_wait_ms) {
    if (w.boot_wait_state == 0) {
      char text[32];
      // Rounded up to whole seconds, so 2500 ms is written as 3 and the file never names too short
      // a wait.
      std::snprintf(text, sizeof text, "%ld\n", (static_cast<long>(g_opts.boot_wait_ms) + 999) / 1000);
      vyn_atomic_replace_text(g_in.video_wait, text);
      w.boot_wait_state = 1;
      log_line("VYN up only %lld s: GPU window waits until %ld s after boot (stock video set-up "
               "first)",
               static_cast<long long>(up / 1000), static_cast<long>(g_opts.boot_wait_ms / 1000));
    }
    return 0;
  }
  // Removes the file only if this process wrote it during the wait; state 2 keeps later calls from
  // unlinking again.
  if (w.boot_wait_state == 1) {
    unlink(g_in.video_wait);
    w.boot_wait_state = 2;
  }
  return 1;
}

void apply_window_policy() {
  PresenterWindow& w = g_win;
  int64_t now = g_in.mono.now();
  bool want;
  // The hidden marker outranks everything that could show the window, a dry run included.
  if (vyn_marker_exists(g_in.hidden_marker)) {
    want = false;
  } else if (g_opts.dry_run) {
    want = true;
  } else if (!session_running(now)) {
    want = false;
  } else {
    int64_t pic = w.picture_time;
    if (pic != 0 && g_opts.stale_ms != 0 && now - pic >= g_opts.stale_ms) {
      want = false;
      if (!w.stale_mark) {
        log_line("no new picture for %ld ms: window hidden", static_cast<long>(now - pic));
        w.stale_mark = 1;
      }
    } else {
      want = true;
    }
  }
  bool decision;
  // Camera and lost display skip the 400 ms grace below and hide at once. pdc_active stands first,
  // so the camera is still polled after the display is lost.
  if (pdc_active() || g_session.display_lost) {
    w.hide_request = now;
    decision = false;
  } else if (want) {
    w.hide_request = 0;
    decision = true;
  } else {
    if (w.hide_request == 0) w.hide_request = now;
    // A window on screen stays for 400 ms after the first wish to hide: asked at 1000, it is kept
    // at 1399 and hidden at 1400. A wish to show in between cancels the request.
    decision = w.visibility == 1 && now - w.hide_request < 400;
  }
  // Leaves before visibility is updated, so the decision is still pending when a display appears.
  if (!g_in.display_exists()) return;
  int vis = w.visibility;
  if (vis != (decision ? 1 : 0)) {
    log_line(decision ? "show (Android Auto page)" : "hide (Kivo page)");
  } else if (now < w.next_reapply) {
    return;
  }
  wal_apply(decision);
  w.visibility = decision ? 1 : 0;
  // An unchanged decision is sent again after 2 s, which restores the window if its state was
  // altered elsewhere.
  w.next_reapply = now + 2000;
}
