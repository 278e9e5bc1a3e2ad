#include "session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "assembly.h"
#include "display.h"
#include "gpu.h"
#include "presenter.h"
#include "software.h"
#include "volume.h"
#include "vyn_files.h"
#include "window.h"

namespace {

// The latest wall-clock second an entry may name (the end of year 9999): anything outside 0 to
// this cannot be a time, and keeping the difference to `now` small keeps it from overflowing.
constexpr long long kLatestTime = 253402300799LL;

// Up to three decimal numbers, one after the other as "%lld" reads them; the reading ends at the
// first text that is no number. An entry that cannot be a time is read but not kept (it is stale).
int read_ledger(const char* path, long long e[3]) {
  char text[256];
  ssize_t n = vyn_read_small_file(path, text, sizeof text);
  if (n < 0 && errno != ENOENT)
    log_line("restart ledger %s cannot be read (%s): earlier restarts are not counted", path,
             vyn_shared_file_error(errno));
  if (n <= 0) return 0;
  int count = 0;
  const char* p = text;
  for (int read = 0; read < 3; ++read) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(p, &end, 10);
    if (end == p) break;
    p = end;
    if (errno == ERANGE || v < 0 || v > kLatestTime) continue;
    e[count++] = v;
  }
  return count;
}

}  // namespace

bool restart_ledger_allow(const char* path, int64_t now) {
  long long e[3];
  int count = read_ledger(path, e);
  int first = 0;
  if (count > 0 && now - e[0] >= 600) {
    // Old entries leave from the front (one in the future counts as recent).
    while (first < count && now - e[first] >= 600) ++first;
  } else if (count == 3) {
    return false;
  }
  int kept = count - first;
  if (kept > 2) first = count - 2;
  std::string text;
  char line[32];
  for (int i = first; i < count; ++i) {
    std::snprintf(line, sizeof line, "%lld\n", e[i]);
    text += line;
  }
  std::snprintf(line, sizeof line, "%lld\n", static_cast<long long>(now));
  text += line;
  // A failure does not stop the restart, but the next one cannot count this one.
  if (!vyn_atomic_replace_text(path, text.c_str()))
    log_line("restart ledger %s cannot be written (%s)", path, vyn_shared_file_error(errno));
  return true;
}

namespace {

void wait_while_in_flight(int max_ms) {
  for (int waited = 0; g_session.gpu_call_in_flight && waited < max_ms; waited += 20) usleep(20000);
}

bool wait_decoder_idle(int max_ms) {
  for (int waited = 0;; waited += 20) {
    if (gpu_wait_idle(0)) return true;
    if (waited >= max_ms) return false;
    usleep(20000);
  }
}

// Display lost, the camera off and no latch: restart through the supervisor, or latch.
void display_lost_restart() {
  int64_t now = static_cast<int64_t>(time(nullptr));
  if (!restart_ledger_allow(kRestartLedger, now)) {
    g_session.restart_latch = 1;
    log_line("display lost again, but already 3 restarts in 10 minutes: no restart (window stays "
             "hidden)");
    return;
  }
  window_hide();
  g_session.stop = 1;
  sw_wake_uploader();
  wait_while_in_flight(5000);
  const char* decoder = "not used";
  if (g_opts.native1280 && gpu_decoding_active() && !gpu_failed())
    decoder = wait_decoder_idle(3000) ? "idle" : "STILL BUSY";
  log_line("display lost: exit, vyn_supervisor starts a fresh vyn_gpu_video (GPU call %s, decoder "
           "%s)",
           g_session.gpu_call_in_flight ? "STILL RUNNING" : "done", decoder);
  usleep(200000);
  std::fflush(stdout);
  _exit(kExitDisplayLost);
}

// Opens the FIFO and waits for its writer. The wait is a poll in steps of 100 ms, so that a stop
// signal ends it whichever thread the signal lands on. -1 after the "open" line.
int open_fifo_for_writer() {
  const char* path = g_opts.fifo_path;
  int fd;
  for (;;) {
    fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) break;
    if (errno == EINTR && !g_session.stop) continue;
    log_line("open %s: %s", path, std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    for (;;) {
      if (g_session.stop) {
        log_line("open %s: %s", path, std::strerror(EINTR));
        close(fd);
        return -1;
      }
      struct pollfd p = {fd, POLLIN, 0};
      int r = poll(&p, 1, 100);
      if (r > 0) break;  // data, or a writer that came and went
      if (r < 0 && errno != EINTR) {
        log_line("open %s: %s", path, std::strerror(errno));
        close(fd);
        return -1;
      }
    }
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The dump holds the decrypted phone screen: only the owner may read it. /fs/ram3 is shared with
// the car's HMI, so the name is opened without blocking and only a regular file (or a new one)
// takes the dump; anything planted there is refused with the start line and left alone.
void start_dump() {
  g_session.dump_left = 0;
  const char* dir = std::getenv("VYN_DUMP_DIR");
  if (!dir || !*dir) dir = "/fs/ram3";
  char marker[256], path[256];
  int m = std::snprintf(marker, sizeof marker, "%s/vyn-aa-dump", dir);
  int p = std::snprintf(path, sizeof path, "%s/aa-dump.h264", dir);
  if (m < 0 || p < 0 || static_cast<size_t>(m) >= sizeof marker ||
      static_cast<size_t>(p) >= sizeof path) {
    log_line("no input dump: the dump folder's name is too long");
    return;
  }
  if (!vyn_switch_present(marker)) return;
  const char* why = "ok";
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st;
  if (fd < 0) {
    why = errno == ENXIO ? "not a regular file" : std::strerror(errno);
  } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (fchmod(fd, 0600) != 0) {  // a file left by an earlier run may be open to others
    why = std::strerror(errno);
  } else {
    g_session.dump_fd = fd;
    g_session.dump_left = 12582912;
  }
  if (g_session.dump_fd < 0 && fd >= 0) close(fd);
  log_line("dumping the input to %s (%s)", path, why);
}

void feed_dump(const uint8_t* data, size_t n) {
  if (g_session.dump_fd < 0) return;
  size_t k = n < g_session.dump_left ? n : g_session.dump_left;
  ssize_t w = write(g_session.dump_fd, data, k);
  if (w == static_cast<ssize_t>(k)) g_session.dump_left -= static_cast<uint32_t>(k);
  if (w != static_cast<ssize_t>(k) || g_session.dump_left == 0) {
    close(g_session.dump_fd);
    g_session.dump_fd = -1;
    log_line("dump finished");
  }
}

// One turn without input: the still-screen repeat of the GPU path.
void idle_turn() {
  if (g_session.carplay && g_opts.native1280 && !gpu_failed() && !g_session.display_lost &&
      window_visibility() == 1)
    gpu_still_screen_repeat();
}

void final_stop_wait() {
  if (g_opts.native1280 && gpu_decoding_active() && !gpu_failed())
    log_line("hw: exit with the GPU decoder %s", wait_decoder_idle(3000) ? "idle" : "STILL BUSY");
}

}  // namespace

int session_loop() {
  if (!g_opts.dry_run) {
    if (open_nvvideo() != 0) return kExitUsage;
    if (open_wal() != 0) log_line("WAL not available: picture cannot be shown");
  }
  vp_set_log(log_line);
  window_set_id(static_cast<unsigned long>(g_opts.stream_id + 1052));
  vyn_h264_init(&g_h264);
  AuAssembly* a = au_assembly();

  for (;;) {
    create_ready_file();
    log_line("ready, waiting for %s (window %lu, rows %d, out %dx%d)", g_opts.fifo_path,
             window_id(), g_opts.rows, g_opts.window_width, g_opts.window_height);
    int fd = open_fifo_for_writer();
    if (fd < 0) return kExitUsage;
    g_session.fifo_fd = fd;
    if (g_session.dump_fd >= 0) {
      close(g_session.dump_fd);
      g_session.dump_fd = -1;
    }
    start_dump();
    gpu_session_reset();
    // A refused restart holds for the session it happened in: the next writer asks the ledger
    // again (the display stays lost, so the first turn runs the restart policy once more).
    g_session.restart_latch = 0;
    ++g_session.session_counter;
    g_session.carplay = access("carplay.session", F_OK) == 0 ? 1 : 0;
    if (g_session.carplay) log_line("session: CarPlay (last picture repeated on still screens)");
    au_reset(a);

    for (;;) {
      if (g_session.stop) break;
      apply_window_policy();
      if (!g_opts.dry_run) vp_policy(window_visibility() == 1 && !g_session.display_lost);
      if (g_session.display_lost && !pdc_active() && !g_session.restart_latch)
        display_lost_restart();
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(fd, &rd);
      struct timeval tv = {0, 100000};
      if (select(fd + 1, &rd, nullptr, nullptr, &tv) <= 0) {
        idle_turn();
        continue;
      }
      size_t room = au_prepare_read(a);
      ssize_t n = read(fd, a->read_buf + a->filled, room);
      if (n == 0) {
        log_line("writer closed the FIFO");
        au_writer_closed(a);
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      feed_dump(a->read_buf + a->filled, static_cast<size_t>(n));
      au_feed(a, static_cast<size_t>(n));
    }

    bool stopped = g_session.stop != 0;
    if (g_opts.software)
      log_line("sw stop (%s): %lu pictures, %lu shown, %lu skipped, %lu errors",
               stopped ? "SIGTERM" : "input ended", static_cast<unsigned long>(g_stats.pictures),
               static_cast<unsigned long>(display_shown()),
               static_cast<unsigned long>(g_stats.replaced),
               static_cast<unsigned long>(g_stats.errors));
    bool again = g_opts.persist && g_opts.software && !stopped;
    if (again && g_opts.dry_run && ++g_session.dry_sessions > 1) again = false;
    if (!again) break;

    close(fd);
    g_session.fifo_fd = -1;
    window_hide();
    window_clear_picture_time();
    sw_end_session();
    if (g_opts.native1280 && !gpu_failed()) {
      vyn_h264_init(&g_h264);
      log_line("hw: session ended after %lu GPU pictures (%lu shown)",
               static_cast<unsigned long>(gpu_submitted()), static_cast<unsigned long>(gpu_shown()));
    }
    if (g_session.carplay)
      log_line("CarPlay session ended: %lu still-screen repeats (GPU %lu)",
               static_cast<unsigned long>(g_stats.repeats),
               static_cast<unsigned long>(gpu_repeats()));
    g_session.carplay = 0;
    log_line("session ended: window hidden, waiting for the next session");
  }

  uint32_t pictures, rendered, errors;
  direct_gpu_counters(&pictures, &rendered, &errors);
  log_line("stop: %lu pictures, %lu rendered, %lu decode errors",
           static_cast<unsigned long>(pictures), static_cast<unsigned long>(rendered),
           static_cast<unsigned long>(errors));
  window_hide();
  usleep(200000);
  final_stop_wait();
  return g_session.setup_failed ? kExitSetupFailed : kExitOk;
}
