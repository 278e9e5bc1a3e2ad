// Software decoding with FFmpeg, the three-slot frame exchange and the uploader thread.
#include "software.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
}

#include "display.h"
#include "presenter.h"
#include "vyn_files.h"
#include "window.h"

// Decodes H.264 access units with FFmpeg and passes the pictures, converted to NV12, to a detached
// uploader thread. ff_decode_au sends each unit to the decoder; ff_picture checks what comes out,
// opens the display stream when needed and has the write slot filled. The decoding side swaps that
// slot with the pending one, and the uploader swaps pending with shown, so a slow upload costs
// replaced pictures instead of holding up decoding. The mutex in g_ex guards the indices and
// flags, while plane bytes are copied outside it. sw_wake_uploader must follow the setting of the
// stop flag, and sw_end_session belongs between sessions.
PresenterStats g_stats;

namespace {

// --- FFmpeg ---

AVCodecContext* g_ff = nullptr;
AVFrame* g_frame = nullptr;
AVPacket* g_packet = nullptr;
bool g_ff_tried = false;
bool g_deblock_off = false;
// The first picture of a session checks the display stream's size (a later session may differ).
bool g_session_first = true;

// Setup is tried once, and a failure is remembered. g_ff is set only after avcodec_open2
// succeeded, so a non-null g_ff means an open decoder.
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
  // With frame threading FFmpeg would hold pictures back while other threads fill; one thread and
  // the low delay flag keep the latency down.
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

// --- frame exchange ---

struct Slot {
  uint8_t* luma = nullptr;
  uint8_t* chroma = nullptr;
  uint32_t picture = 0;
};

// `write`, `pending` and `shown` are at all times a permutation of 0, 1 and 2, because they change
// only by swaps. The decoding side fills `write` and the uploader reads `shown`, which is why
// neither needs the mutex while it touches plane bytes.
struct FrameExchange {
  Slot slots[3];
  int32_t width = 0, height = 0;  // the size the planes were allocated for
  // From 0, 1, 2 a first picture gives write 1, pending 0; the uploader then makes it pending 2,
  // shown 0. If a second picture comes before the uploader, write and pending swap back and the
  // first one is overwritten later without being shown.
  int write = 0, pending = 1, shown = 2;
  bool new_frame = false;
  bool paused = false;  // the display stream is being opened again
  bool busy = false;    // the uploader is inside an upload
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv;
  bool started = false;
  pthread_t thread;
};

FrameExchange g_ex;
pthread_once_t g_cv_once = PTHREAD_ONCE_INIT;

void init_cv() {
  // Timed waits count on the monotonic clock: a wall-clock step never stalls or rushes them.
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&g_ex.cv, &a);
  pthread_condattr_destroy(&a);
}

// Going through pthread_once here ensures that the condition variable exists before a holder of
// the mutex waits on it or signals it.
void lock() {
  pthread_once(&g_cv_once, init_cv);
  pthread_mutex_lock(&g_ex.mu);
}
void unlock() { pthread_mutex_unlock(&g_ex.mu); }

// Must not run during an upload, which reads these planes; reopen_display waits for that first.
// The zeroed size makes ensure_planes allocate again.
void free_planes() {
  for (Slot& s : g_ex.slots) {
    std::free(s.luma);
    std::free(s.chroma);
    s.luma = s.chroma = nullptr;
  }
  g_ex.width = g_ex.height = 0;
}

// Planes of the display stream's size; false after "sw: out of memory" and the stop flag.
bool ensure_planes() {
  int32_t w = g_opts.raw_width, h = g_opts.raw_height;
  if (g_ex.slots[0].luma && g_ex.width == w && g_ex.height == h) return true;
  free_planes();
  size_t luma = static_cast<size_t>(w) * h, chroma = static_cast<size_t>(w / 2) * (h / 2) * 2;
  for (Slot& s : g_ex.slots) {
    s.luma = static_cast<uint8_t*>(std::calloc(1, luma));
    s.chroma = static_cast<uint8_t*>(std::malloc(chroma));
    if (!s.luma || !s.chroma) {
      free_planes();
      log_line("sw: out of memory");
      presenter_fatal_setup();
      return false;
    }
    // Chroma 128 is neutral, so with the zeroed luma an area no picture has covered is black; zero
    // chroma would tint it green.
    std::memset(s.chroma, 128, chroma);
  }
  g_ex.width = w;
  g_ex.height = h;
  return true;
}

void upload_slot(int slot) {
  int64_t t0 = clock_ms();
  upload_frame(g_ex.slots[slot].luma, g_ex.slots[slot].chroma, g_ex.slots[slot].picture);
  g_stats.upload_ms += clock_ms() - t0;
}

void* uploader_thread(void*) {
  block_stop_signals();
  int shown_slot = -1;
  uint32_t last_session = 0;
  lock();
  for (;;) {
    bool timed_out = false;
    while (!g_session.stop && (g_ex.paused || !g_ex.new_frame)) {
      // A picture is repeated after 100 ms without a new one, but only if it was really shown, in
      // this same session, and the window is still visible. Otherwise the thread sleeps without a
      // deadline until a broadcast.
      bool repeat = !g_ex.paused && shown_slot >= 0 && g_session.carplay &&
                    g_session.session_counter == last_session && window_visibility() == 1;
      if (!repeat) {
        pthread_cond_wait(&g_ex.cv, &g_ex.mu);
        continue;
      }
      struct timespec until;
      clock_gettime(CLOCK_MONOTONIC, &until);
      until.tv_nsec += 100000000;
      // The nanoseconds must stay below one second or the timed wait is refused: 950,000,000 +
      // 100,000,000 becomes 50,000,000 and one second more.
      if (until.tv_nsec >= 1000000000) {
        until.tv_nsec -= 1000000000;
        ++until.tv_sec;
      }
      // A picture can arrive just as the wait times out. It then wins over the repeat, and the
      // loop ends through its own condition.
      if (pthread_cond_timedwait(&g_ex.cv, &g_ex.mu, &until) == ETIMEDOUT &&
          !g_ex.new_frame && !g_ex.paused) {
        timed_out = true;
        break;
      }
    }
    if (g_session.stop) break;
    int slot = g_ex.shown;
    bool fresh = false;
    if (!timed_out) {
      g_ex.new_frame = false;
      std::swap(g_ex.pending, g_ex.shown);
      slot = g_ex.shown;
      fresh = true;
    }
    // Set before the mutex is released, so that reopen_display cannot miss an upload about to
    // start. The upload itself runs unlocked, leaving the decoding side free to swap its two
    // slots.
    g_ex.busy = true;
    unlock();
    if (fresh) {
      if (window_visibility() == 1) {
        upload_slot(slot);
        shown_slot = slot;
        last_session = g_session.session_counter;
      } else {
        shown_slot = -1;  // no repeats of a picture that was not shown
      }
    } else if (shown_slot == slot && g_session.session_counter == last_session &&
               window_visibility() == 1) {
      upload_slot(slot);
      ++g_stats.repeats;
    }
    lock();
    g_ex.busy = false;
    pthread_cond_broadcast(&g_ex.cv);
  }
  unlock();
  return nullptr;
}

// Puts the filled write slot into the exchange and wakes the uploader (started the first time).
void exchange_written() {
  lock();
  std::swap(g_ex.write, g_ex.pending);
  // The flag still being set means that the uploader never took the previous picture, which has
  // just gone back to the write slot.
  if (g_ex.new_frame) ++g_stats.replaced;
  g_ex.new_frame = true;
  pthread_cond_broadcast(&g_ex.cv);
  unlock();
  // The thread starts after its first picture is in place, so it finds new_frame set and has no
  // wake-up to miss. `started` is used by the decoding side alone and needs no lock.
  if (!g_ex.started) {
    g_ex.started = true;
    if (pthread_create(&g_ex.thread, nullptr, uploader_thread, nullptr) != 0) {
      log_line("sw: uploader thread failed");
      presenter_fatal_setup();
    } else {
      pthread_detach(g_ex.thread);
    }
  }
}

// Opens the display stream again for another size, with the uploader held outside its uploads.
bool reopen_display(int32_t width, int32_t height) {
  lock();
  // Pausing comes before the wait for `busy`: it keeps the uploader from beginning another upload
  // once the current one ends. A picture still pending has the old size and is discarded.
  g_ex.paused = true;
  while (g_ex.busy) pthread_cond_wait(&g_ex.cv, &g_ex.mu);
  g_ex.new_frame = false;
  unlock();
  g_display.exists = 0;
  int r = open_display_stream(width, height);
  bool ok = r == 0 && ensure_planes();
  window_forget();
  lock();
  // Cleared after a failure too, since a paused uploader would go on waiting.
  g_ex.paused = false;
  pthread_cond_broadcast(&g_ex.cv);
  unlock();
  if (r != 0) {
    log_line("sw: GPU setup failed");
    presenter_fatal_setup();
  }
  return ok;
}

void hand_off_frame(const AVFrame* f) {
  if (!ensure_planes()) return;
  window_note_picture(clock_ms());
  Slot& s = g_ex.slots[g_ex.write];
  const int32_t dw = g_ex.width, dh = g_ex.height;
  int rows = f->height < dh ? f->height : dh;
  int cols = f->width < dw ? f->width : dw;
  // Rows are copied one by one because linesize may include padding and differ from the display
  // width. Rows and columns beyond the planes are cut off, which is how a cropped picture keeps
  // only its top.
  for (int r = 0; r < rows; ++r)
    std::memcpy(s.luma + static_cast<size_t>(r) * dw, f->data[0] + static_cast<ptrdiff_t>(r) * f->linesize[0],
                static_cast<size_t>(cols));
  for (int r = 0; r < rows / 2; ++r) {
    const uint8_t* cb = f->data[1] + static_cast<ptrdiff_t>(r) * f->linesize[1];
    const uint8_t* cr = f->data[2] + static_cast<ptrdiff_t>(r) * f->linesize[2];
    uint8_t* out = s.chroma + static_cast<size_t>(r) * dw;
    for (int c = 0; c < cols / 2; ++c) {
      out[2 * c] = cb[c];
      out[2 * c + 1] = cr[c];
    }
  }
  s.picture = g_stats.pictures;
  exchange_written();
}

double avg(int64_t sum, uint32_t n) { return n ? static_cast<double>(sum) / n : 0.0; }

// Counts each decoded picture, including those rejected below. A return before g_session_first is
// cleared leaves the size check to be done by the next picture.
void ff_picture(const AVFrame* f) {
  uint32_t pictures = ++g_stats.pictures;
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
  // Sizes are rounded down to even, 721 to 720 for example, because chroma has half the rows and
  // columns.
  int32_t want_w = f->width & ~1, want_h = rows & ~1;
  if (g_session_first && g_display.exists &&
      (want_w != g_opts.raw_width || want_h != g_opts.raw_height)) {
    // A new session with another picture size gets a display stream of its size.
    log_line("ff: first picture %dx%d of this session: display stream opened again", f->width,
             f->height);
    if (!reopen_display(want_w, want_h)) return;
  }
  if (!g_display.exists) {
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
  // Sixty pictures give the average time to settle: 1,860 ms over 60 is 31.0 ms and turns the
  // filter off, while 1,800 ms is exactly 30.0 and does not.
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
    uint32_t shown = g_display.shown;
    log_line("sw(ff): %lu pictures, %lu shown, %lu replaced before upload, %lu errors, avg decode "
             "%.1f ms, avg upload %.1f ms, of it VideoFrame %.1f ms, usleep short %lu long %lu",
             static_cast<unsigned long>(pictures), static_cast<unsigned long>(shown),
             static_cast<unsigned long>(g_stats.replaced),
             static_cast<unsigned long>(g_stats.errors), avg(g_stats.decode_ms, pictures),
             avg(g_stats.upload_ms, shown), avg(g_display.upload_ms, shown),
             static_cast<unsigned long>(g_usleep_short),
             static_cast<unsigned long>(g_usleep_long));
  }
}

// Whether the access unit holds a slice (a unit of parameter sets or a lone delimiter gives no
// picture, and the decoder's refusal of it is no decoding error).
bool has_slice(const uint8_t* au, uint32_t length) {
  // Units shorter than four bytes have no room for a start code and header and give false. The
  // type is the low five bits of the header: 0x65 gives 5, an IDR slice, and 0x67 gives 7, a
  // parameter set. A four-byte start code matches from its second byte.
  for (uint32_t p = 0; p + 3 < length; ++p)
    if (au[p] == 0 && au[p + 1] == 0 && au[p + 2] == 1) {
      int type = au[p + 3] & 0x1f;
      if (type == 1 || type == 5) return true;
      p += 2;
    }
  return false;
}

}  // namespace

void ff_decode_au(const uint8_t* au, uint32_t length) {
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
      // Booked at the first picture only and before ff_picture, so that copying and display setup
      // do not count as decoding time. A unit that gives no picture is booked after the loop.
      if (!got) g_stats.decode_ms += clock_ms() - t0;
      got = true;
      ff_picture(g_frame);
      av_frame_unref(g_frame);
    }
  }
  if (!got) g_stats.decode_ms += clock_ms() - t0;
  // EAGAIN only says that output must be taken first, so it does not count as a damaged unit.
  if (r < 0 && r != AVERROR(EAGAIN) && has_slice(au, length)) ++g_stats.errors;
}

void h264sw_decode_au(const uint8_t*, uint32_t) {
  // The h264sw decoder is not part of this build: its allocation counts as failed.
  if (g_session.stop) return;
  log_line("sw: h264swInit failed");
  presenter_fatal_setup();
}

// Taking the mutex keeps the broadcast from falling between the uploader's check of the stop flag
// and its wait, where it would be lost and the thread would sleep on.
void sw_wake_uploader() {
  lock();
  pthread_cond_broadcast(&g_ex.cv);
  unlock();
}

// The decoder stays open for the next session; flushing drops its reference pictures and buffered
// output, so nothing of the old stream reaches the new one.
void sw_end_session() {
  if (g_ff) avcodec_flush_buffers(g_ff);
  g_session_first = true;
}
