// The raw frame path.
#include "raw.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "display.h"
#include "presenter.h"
#include "volume.h"
#include "vyn_files.h"
#include "window.h"

namespace {

// Whether `fd` is readable within `wait_us` (0: now).
bool readable(int fd, long wait_us) {
  // A timeout and a failing select both give false, an interrupting signal included, so the caller
  // goes round its loop and looks at the stop flag again.
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  struct timeval tv = {0, wait_us};
  return select(fd + 1, &rd, nullptr, nullptr, &tv) > 0;
}

// Cb and Cr of an I420 frame interleaved into NV12 chroma.
void interleave(const uint8_t* frame, int32_t w, int32_t h, uint8_t* uv) {
  // I420 keeps the planes back to back: for 4 x 4, luma is bytes 0 to 15, Cb starts at 16 and Cr
  // at 20, and `uv` receives 8 bytes. Width and height must be even, or the halves round down and
  // the offsets no longer fit.
  const size_t n = static_cast<size_t>(w / 2) * (h / 2);
  const uint8_t* cb = frame + static_cast<size_t>(w) * h;
  const uint8_t* cr = cb + n;
  for (size_t i = 0; i < n; ++i) {
    uv[2 * i] = cb[i];
    uv[2 * i + 1] = cr[i];
  }
}

}  // namespace

int raw_frame_path() {
  std::fflush(stdout);
  const int32_t w = g_opts.raw_width, h = g_opts.raw_height;
  const size_t frame_size = static_cast<size_t>(w) * h * 3 / 2;
  uint8_t* frame = static_cast<uint8_t*>(std::malloc(frame_size));
  if (!frame) return kExitUsage;
  if (open_nvvideo() != 0) return kExitUsage;
  if (open_wal() != 0) log_line("WAL not available: picture cannot be shown");
  vp_set_log(log_line);
  window_set_id(static_cast<unsigned long>(g_opts.stream_id + 1052));
  if (open_display_stream(w, h) != 0) return kExitUsage;

  const char* path = g_opts.fifo_path;
  int fd = 0;
  if (path && std::strcmp(path, "-") != 0) {
    // Opening a FIFO for reading blocks until a writer opens it. A signal ends that wait with
    // EINTR, and the open is tried again unless the stop flag is set.
    do {
      fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR && !g_session.stop);
    if (fd < 0) {
      log_line("open %s: %s", path, std::strerror(errno));
      return kExitUsage;
    }
  }
  create_ready_file();
  const int64_t start = clock_ms();

  uint8_t* chroma = nullptr;  // NV12, at the first frame converted
  bool chroma_failed = false;
  size_t got = 0;
  uint32_t frames_read = 0, dropped = 0;
  bool first_logged = false;
  while (!g_session.stop) {
    apply_window_policy();
    // The wait is limited to 100 ms so that the stop flag and the window policy are still looked
    // at while the writer is silent.
    if (!readable(fd, 100000)) continue;
    // A pipe may deliver a frame in many pieces. Asking only for the missing bytes keeps a read
    // from running into the next frame.
    ssize_t n = read(fd, frame + got, frame_size - got);
    if (n == 0) {
      log_line("raw: writer closed");
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
    if (got < frame_size) continue;
    got = 0;
    ++frames_read;
    if (raw_drop_frame(readable(fd, 0), frames_read)) {
      ++dropped;
      continue;
    }
    apply_window_policy();
    // A frame for a hidden window is still read in full, which keeps the pipe moving, but it is
    // not counted as dropped.
    if (window_visibility() != 1) continue;
    const bool i420 = vyn_switch_present("gpu.i420");
    // The allocation is tried once. After a failure the remaining frames take the I420 upload,
    // which needs no second buffer.
    if (!i420 && !chroma && !chroma_failed) {
      chroma = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w / 2) * (h / 2) * 2));
      chroma_failed = chroma == nullptr;
    }
    if (i420 || !chroma) {
      upload_frame_i420(frame, frames_read);
    } else {
      interleave(frame, w, h, chroma);
      upload_frame(frame, chroma, frames_read);
    }
    if (!first_logged && display_shown() > 0) {
      first_logged = true;
      log_line("raw: first frame shown after %lld ms", static_cast<long long>(clock_ms() - start));
    }
    // Dropped and hidden frames never get here, so a multiple of 30 can pass without its line.
    if (frames_read % 30 == 0)
      log_line("raw: %lu frames read, %lu shown, %lu dropped (old)",
               static_cast<unsigned long>(frames_read), static_cast<unsigned long>(display_shown()),
               static_cast<unsigned long>(dropped));
  }
  log_line("raw stop (%s): %lu read, %lu shown, %lu dropped",
           g_session.stop ? "SIGTERM from vyn_supervisor" : "input ended",
           static_cast<unsigned long>(frames_read), static_cast<unsigned long>(display_shown()),
           static_cast<unsigned long>(dropped));
  window_hide();
  usleep(200000);
  std::free(chroma);
  std::free(frame);
  return kExitOk;
}
