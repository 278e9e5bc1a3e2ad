// The three-slot frame exchange of the software path.
#include "frame_exchange.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "display.h"
#include "plane_copy.h"
#include "presenter.h"
#include "software.h"
#include "window.h"

// Passes decoded pictures to the uploader thread by swapping slot indices under one mutex, so the
// plane bytes themselves are copied with the lock released. A picture is written into the write
// slot, which then trades places with the pending one; a picture the uploader has not taken yet is
// replaced, not queued. exchange_ensure_planes has to succeed before the first put, and a
// reopening parks the uploader while the stream and the planes change.
FrameExchange g_exchange;

namespace {

pthread_once_t g_cv_once = PTHREAD_ONCE_INIT;

void init_cv() {
  // Timed waits count on the monotonic clock: a wall-clock step never stalls or rushes them.
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&g_exchange.cv, &a);
  pthread_condattr_destroy(&a);
}

void free_planes() {
  for (ExchangeSlot& s : g_exchange.slots) {
    std::free(s.luma);
    std::free(s.chroma);
    s.luma = s.chroma = nullptr;
  }
  g_exchange.width = g_exchange.height = 0;
}

// Puts the filled write slot into the exchange and wakes the uploader (started the first time).
void exchange_written() {
  exchange_lock();
  // With write 0 and pending 1 this gives write 1 and pending 0. If the uploader takes nothing,
  // the next put swaps them back and slot 0 is the one overwritten after that.
  std::swap(g_exchange.write, g_exchange.pending);
  if (g_exchange.new_frame) ++g_stats.replaced;
  g_exchange.new_frame = true;
  pthread_cond_broadcast(&g_exchange.cv);
  exchange_unlock();
  // A thread created only now misses the broadcast, but finds new_frame already set and does not
  // wait.
  uploader_start();
}

}  // namespace

void exchange_lock() {
  // The condition variable has no static initializer, so it is set up here, before the first lock
  // can lead to a wait or a broadcast.
  pthread_once(&g_cv_once, init_cv);
  pthread_mutex_lock(&g_exchange.mu);
}

void exchange_unlock() { pthread_mutex_unlock(&g_exchange.mu); }

bool exchange_ensure_planes() {
  FrameExchange& x = g_exchange;
  int32_t w = g_opts.raw_width, h = g_opts.raw_height;
  if (x.slots[0].luma && x.width == w && x.height == h) return true;
  free_planes();
  // 1280 x 720 gives 921600 luma bytes and 640 * 360 * 2 = 460800 chroma bytes.
  size_t luma = static_cast<size_t>(w) * h, chroma = static_cast<size_t>(w / 2) * (h / 2) * 2;
  for (ExchangeSlot& s : x.slots) {
    s.luma = static_cast<uint8_t*>(std::calloc(1, luma));
    s.chroma = static_cast<uint8_t*>(std::malloc(chroma));
    if (!s.luma || !s.chroma) {
      free_planes();
      log_line("sw: out of memory");
      presenter_fatal_setup();
      return false;
    }
    // 128 is neutral chroma: with zeroed luma, an area that a smaller picture leaves uncovered
    // stays dark and without a tint.
    std::memset(s.chroma, 128, chroma);
  }
  x.width = w;
  x.height = h;
  return true;
}

void exchange_put_i420(const uint8_t* const planes[3], const int strides[3], int width, int height,
                       uint32_t picture) {
  FrameExchange& x = g_exchange;
  // Read without the lock: the uploader swaps only pending and shown, never write.
  ExchangeSlot& s = x.slots[x.write];
  const int32_t dw = x.width, dh = x.height;
  int rows = height < dh ? height : dh;
  int cols = width < dw ? width : dw;
  vyn::planes::copyRows(s.luma, static_cast<size_t>(dw), planes[0], strides[0], rows, cols);
  for (int r = 0; r < rows / 2; ++r)
    vyn::planes::interleaveRow(s.chroma + static_cast<size_t>(r) * dw,
                               planes[1] + static_cast<ptrdiff_t>(r) * strides[1],
                               planes[2] + static_cast<ptrdiff_t>(r) * strides[2], cols / 2);
  s.picture = picture;
  exchange_written();
}

bool exchange_reopen_display(int32_t width, int32_t height) {
  FrameExchange& x = g_exchange;
  exchange_lock();
  // Set before the wait for busy, or the uploader could begin another upload as soon as the
  // current one ends.
  x.paused = true;
  while (x.busy) pthread_cond_wait(&x.cv, &x.mu);
  // A picture still pending has the old size and must not reach the new stream.
  x.new_frame = false;
  exchange_unlock();
  display_mark_closed();
  int r = open_display_stream(width, height);
  bool ok = r == 0 && exchange_ensure_planes();
  window_forget();
  exchange_lock();
  x.paused = false;
  pthread_cond_broadcast(&x.cv);
  exchange_unlock();
  if (r != 0) {
    log_line("sw: GPU setup failed");
    presenter_fatal_setup();
  }
  return ok;
}
