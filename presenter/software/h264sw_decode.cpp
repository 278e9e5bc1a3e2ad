// Software decoding with the system's own decoder (h264sw): one decoder per session, the decode
// loop over an access unit, the checks of the picture to show and its hand-off to the frame
// exchange. The decoder shows the whole macroblock-aligned picture (crop rows do not apply).
#include <cstdlib>
#include <cstring>

#include "display.h"
#include "frame_exchange.h"
#include "h264sw_decoder.h"
#include "presenter.h"
#include "software.h"
#include "window.h"

namespace {

h264swStorage* g_dec = nullptr;
// The first picture of a session checks the display stream's size (a later session may differ).
bool g_session_first = true;

// The picture to show, copied out of the decoder at once: a later picture may reuse the
// decoder's buffer before this access unit is done.
struct Picture {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  uint32_t width = 0, height = 0;  // luma samples
};
Picture g_pic;

double avg(int64_t sum, uint32_t n) { return n ? static_cast<double>(sum) / n : 0.0; }

bool decoder_setup() {
  if (g_dec) return true;
  g_dec = h264swAlloc();
  if (!g_dec || h264swInit(g_dec, 1) != 0) {
    if (g_dec) {
      h264swShutdown(g_dec);
      h264swFree(g_dec);
      g_dec = nullptr;
    }
    log_line("sw: h264swInit failed");
    presenter_fatal_setup();
    return false;
  }
  return true;
}

// Takes every picture the decoder has ready; the last one is kept as the picture to show.
// False when it cannot be kept (out of memory, stop flag set).
bool take_pictures(bool* have) {
  uint32_t id, idr, err;
  while (uint8_t* pic = h264swNextOutputPicture(g_dec, &id, &idr, &err)) {
    ++g_stats.pictures;
    if (err) ++g_stats.errors;
    const uint32_t w = 16 * h264swPicWidth(g_dec), h = 16 * h264swPicHeight(g_dec);
    const size_t bytes = static_cast<size_t>(w) * h * 3 / 2;
    if (bytes > g_pic.capacity) {
      uint8_t* grown = static_cast<uint8_t*>(std::malloc(bytes));
      if (!grown) {
        log_line("sw: out of memory");
        presenter_fatal_setup();
        return false;
      }
      std::free(g_pic.data);
      g_pic.data = grown;
      g_pic.capacity = bytes;
    }
    std::memcpy(g_pic.data, pic, bytes);
    g_pic.width = w;
    g_pic.height = h;
    *have = true;
  }
  return true;
}

// Shows the kept picture: display stream, size check, window policy, exchange.
void show_picture(uint32_t before) {
  const uint32_t pictures = g_stats.pictures;
  const int32_t w = static_cast<int32_t>(g_pic.width), h = static_cast<int32_t>(g_pic.height);
  if (g_opts.dry_run) {
    for (uint32_t n = before + 1; n <= pictures; ++n) {
      if (n % 10 == 1)
        log_line("sw dry: %lu pictures (%ux%u), %lu errors", static_cast<unsigned long>(n),
                 g_pic.width, g_pic.height, static_cast<unsigned long>(g_stats.errors));
    }
    return;
  }
  if (g_session_first && display_exists() && (w != g_opts.raw_width || h != g_opts.raw_height)) {
    // A new session with another picture size gets a display stream of its size.
    log_line("sw: first picture %dx%d of this session: display stream opened again", w, h);
    if (!exchange_reopen_display(w, h)) return;
  }
  if (!display_exists()) {
    if (!boot_wait_over()) return;
    log_line("sw: first picture %dx%d decoded", w, h);
    if (open_display_stream(w, h) != 0) {
      log_line("sw: GPU setup failed");
      presenter_fatal_setup();
      return;
    }
  }
  g_session_first = false;
  if (w != g_opts.raw_width || h != g_opts.raw_height) {
    // Within a session the planes keep the display stream's size: another size is dropped.
    if (g_stats.errors < 3) log_line("sw: picture size changed");
    ++g_stats.errors;
    return;
  }
  apply_window_policy();
  if (!exchange_ensure_planes()) return;
  window_note_picture(clock_ms());
  const uint8_t* const planes[3] = {g_pic.data, g_pic.data + static_cast<size_t>(w) * h,
                                    g_pic.data + static_cast<size_t>(w) * h * 5 / 4};
  const int strides[3] = {w, w / 2, w / 2};
  exchange_put_i420(planes, strides, w, h, pictures);
  if (pictures / 30 != before / 30) {
    const uint32_t shown = display_shown();
    log_line("sw: %lu pictures, %lu shown, %lu replaced before upload, %lu errors, avg decode "
             "%.1f ms, avg upload %.1f ms",
             static_cast<unsigned long>(pictures), static_cast<unsigned long>(shown),
             static_cast<unsigned long>(g_stats.replaced),
             static_cast<unsigned long>(g_stats.errors), avg(g_stats.decode_ms, pictures),
             avg(g_stats.upload_ms, shown));
  }
}

}  // namespace

void h264sw_decode_au(const uint8_t* au, uint32_t length) {
  if (!decoder_setup()) return;
  // The decoder removes emulation-prevention bytes in place: au_buffer is ours to change.
  uint8_t* p = const_cast<uint8_t*>(au);
  uint32_t left = length;
  const uint32_t before = g_stats.pictures;
  bool have = false;
  // Calls without progress: the repeat after H264SW_HEADERS_READY or H264SW_PICTURE_READY
  // moves on; the same result again without progress, or a third call without it, ends the
  // access unit with an error (a corrupt stream never spins this thread).
  uint32_t stalled = 0;
  h264swResult last_stall = H264SW_NAL_CONSUMED;
  const int64_t t0 = clock_ms();
  while (left > 0 && !g_session.stop) {
    uint32_t read = 0;
    const h264swResult rc = h264swDecode(g_dec, p, left, 0, &read);
    if (rc == H264SW_PICTURE_READY) {
      if (!take_pictures(&have)) return;
    } else if (rc >= H264SW_STREAM_ERROR) {
      ++g_stats.errors;
    }
    if (read == 0) {
      if (rc != H264SW_PICTURE_READY && rc != H264SW_HEADERS_READY) break;
      if (++stalled > 2 || (stalled == 2 && rc == last_stall)) {
        ++g_stats.errors;
        break;
      }
      last_stall = rc;
      continue;
    }
    stalled = 0;
    if (read > left) read = left;
    p += read;
    left -= read;
  }
  g_stats.decode_ms += clock_ms() - t0;
  if (have) show_picture(before);
}

void h264sw_end_session() {
  if (g_dec) {
    h264swShutdown(g_dec);
    h264swFree(g_dec);
    g_dec = nullptr;
  }
  g_session_first = true;
}
