// Software decoding with FFmpeg: the decoder, the checks of each picture and its hand-off to the
// frame exchange.
#include "software.h"

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
}

#include "display.h"
#include "frame_exchange.h"
#include "presenter.h"
#include "vyn_files.h"
#include "window.h"

PresenterStats g_stats;

namespace {

// --- FFmpeg ---

AVCodecContext* g_ff = nullptr;
AVFrame* g_frame = nullptr;
AVPacket* g_packet = nullptr;
bool g_ff_tried = false;
bool g_deblock_off = false;
bool g_shadow = false;
bool g_wait_idr = false;
// The first picture of a session checks the display stream's size (a later session may differ).
bool g_session_first = true;

bool ff_setup() {
  if (g_ff_tried) return g_ff != nullptr;
  g_ff_tried = true;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  g_frame = av_frame_alloc();
  g_packet = av_packet_alloc();
  if (!codec || !ctx || !g_frame || !g_packet) {
    log_line("ff: no h264 decoder");
    presenter_fatal_setup();
    return false;
  }
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->thread_count = 1;
  if (g_opts.crop_rows > 0 && !vyn_switch_present("sw.deblock")) {
    ctx->skip_loop_filter = AVDISCARD_ALL;
    g_deblock_off = true;
    log_line("ff: native1280: deblocking filter off (sw.deblock = keep it)");
  }
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    log_line("ff: avcodec_open2 failed");
    avcodec_free_context(&ctx);
    presenter_fatal_setup();
    return false;
  }
  g_ff = ctx;
  int flags = av_get_cpu_flags();
  log_line("ff: FFmpeg h264 decoder, cpu flags 0x%x (SSE2 %d, SSSE3 %d), upload fast wait %s",
           static_cast<unsigned>(flags), (flags & 0x10) ? 1 : 0, (flags & 0x80) ? 1 : 0,
           g_opts.fast_wait ? "ON" : "off");
  return true;
}

void hand_off_frame(const AVFrame* f) {
  if (!exchange_ensure_planes()) return;
  window_note_picture(clock_ms());
  const uint8_t* const planes[3] = {f->data[0], f->data[1], f->data[2]};
  const int strides[3] = {f->linesize[0], f->linesize[1], f->linesize[2]};
  exchange_put_i420(planes, strides, f->width, f->height, g_stats.pictures);
}

double avg(int64_t sum, uint32_t n) { return n ? static_cast<double>(sum) / n : 0.0; }

void ff_picture(const AVFrame* f) {
  uint32_t pictures = ++g_stats.pictures;
  if (g_shadow) return;
  if (g_opts.dry_run) {
    if (pictures % 10 == 1)
      log_line("ff dry: %lu pictures (%dx%d), %lu errors", static_cast<unsigned long>(pictures),
               f->width, f->height, static_cast<unsigned long>(g_stats.errors));
    return;
  }
  if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
    if (g_stats.errors < 3) log_line("ff: unexpected pixel format %d", f->format);
    ++g_stats.errors;
    return;
  }
  int rows = (g_opts.crop_rows > 0 && g_opts.crop_rows < f->height) ? g_opts.crop_rows : f->height;
  int32_t want_w = f->width & ~1, want_h = rows & ~1;
  if (g_session_first && display_exists() &&
      (want_w != g_opts.raw_width || want_h != g_opts.raw_height)) {
    // A new session with another picture size gets a display stream of its size.
    log_line("ff: first picture %dx%d of this session: display stream opened again", f->width,
             f->height);
    if (!exchange_reopen_display(want_w, want_h)) return;
  }
  if (!display_exists()) {
    if (!boot_wait_over()) return;
    log_line("ff: first picture %dx%d decoded%s", f->width, f->height,
             rows != f->height ? " (top rows only)" : "");
    if (open_display_stream(want_w, want_h) != 0) {
      log_line("sw: GPU setup failed");
      presenter_fatal_setup();
      return;
    }
  }
  g_session_first = false;
  if (f->width > g_opts.raw_width || (g_opts.crop_rows <= 0 && f->height > g_opts.raw_height)) {
    if (g_stats.errors < 3) log_line("ff: picture size changed");
    ++g_stats.errors;
    return;
  }
  if (want_w != g_opts.raw_width || want_h != g_opts.raw_height) {
    // A smaller picture (or, when rows are cut, one of other rows) within the session: pasted
    // into the planes of the old size it would show beside what is left of the older pictures.
    // The display stream is opened for its size, on cleared planes.
    log_line("ff: picture %dx%d within the session: display stream opened again for %dx%d",
             f->width, f->height, want_w, want_h);
    if (!exchange_reopen_display(want_w, want_h)) return;
  }
  if (g_opts.crop_rows > 0 && !g_deblock_off && pictures >= 60 &&
      avg(g_stats.decode_ms, pictures) > 30.0) {
    g_ff->skip_loop_filter = AVDISCARD_ALL;
    g_deblock_off = true;
    log_line("ff: avg decode %.1f ms > 30 ms: deblocking filter off from now on",
             avg(g_stats.decode_ms, pictures));
  }
  apply_window_policy();
  hand_off_frame(f);
  if (pictures % 30 == 0) {
    uint32_t shown = display_shown();
    log_line("sw(ff): %lu pictures, %lu shown, %lu replaced before upload, %lu errors, avg decode "
             "%.1f ms, avg upload %.1f ms, of it VideoFrame %.1f ms, usleep short %lu long %lu",
             static_cast<unsigned long>(pictures), static_cast<unsigned long>(shown),
             static_cast<unsigned long>(g_stats.replaced),
             static_cast<unsigned long>(g_stats.errors), avg(g_stats.decode_ms, pictures),
             avg(g_stats.upload_ms, shown), avg(display_upload_ms(), shown),
             static_cast<unsigned long>(g_usleep_short),
             static_cast<unsigned long>(g_usleep_long));
  }
}

// Whether the access unit holds a slice (a unit of parameter sets or a lone delimiter gives no
// picture, and the decoder's refusal of it is no decoding error).
bool has_nal(const uint8_t* au, uint32_t length, bool idr_only) {
  for (uint32_t p = 0; p + 3 < length; ++p)
    if (au[p] == 0 && au[p + 1] == 0 && au[p + 2] == 1) {
      int type = au[p + 3] & 0x1f;
      if (type == 5 || (type == 1 && !idr_only)) return true;
      p += 2;
    }
  return false;
}

bool has_slice(const uint8_t* au, uint32_t length) { return has_nal(au, length, false); }

}  // namespace

void ff_set_shadow(bool on) { g_shadow = on; }
bool ff_ready() { return g_ff != nullptr; }
void ff_restart_at_idr() {
  if (g_ff) avcodec_flush_buffers(g_ff);
  g_wait_idr = true;
}

void ff_decode_au(const uint8_t* au, uint32_t length) {
  if (g_wait_idr) {
    // Parameter sets alone still go in; a picture only from an IDR picture on.
    if (has_nal(au, length, true)) {
      g_wait_idr = false;
    } else if (has_slice(au, length)) {
      return;
    }
  }
  if (!ff_setup()) return;
  // The decoder reads ahead: 64 zero bytes behind the access unit (au_buffer has room for them).
  std::memset(const_cast<uint8_t*>(au) + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  g_packet->data = const_cast<uint8_t*>(au);
  g_packet->size = static_cast<int>(length);
  int64_t t0 = clock_ms();
  int r = avcodec_send_packet(g_ff, g_packet);
  bool got = false;
  if (r >= 0) {
    while (avcodec_receive_frame(g_ff, g_frame) == 0) {
      if (!got) g_stats.decode_ms += clock_ms() - t0;
      got = true;
      ff_picture(g_frame);
      av_frame_unref(g_frame);
    }
  }
  if (!got) g_stats.decode_ms += clock_ms() - t0;
  if (r < 0 && r != AVERROR(EAGAIN) && has_slice(au, length)) ++g_stats.errors;
}

void sw_end_session() {
  if (g_ff) avcodec_flush_buffers(g_ff);
  g_session_first = true;
  h264sw_end_session();
}
