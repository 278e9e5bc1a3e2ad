// The software path's uploader thread: shows each new picture of the frame exchange on the
// display stream, and repeats the shown one while the CarPlay still screen lasts.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <utility>

#include "display.h"
#include "frame_exchange.h"
#include "presenter.h"
#include "software.h"
#include "window.h"

namespace {

// Set before the thread is created and never cleared, so a failed start is not tried again.
bool g_started = false;
pthread_t g_thread;

void upload_slot(int slot) {
  int64_t t0 = clock_ms();
  // Read without the lock: only the uploader thread changes which slot is shown, and a reopening
  // waits for busy to clear before it replaces planes.
  const ExchangeSlot& s = g_exchange.slots[slot];
  upload_frame(s.luma, s.chroma, s.picture);
  g_stats.upload_ms += clock_ms() - t0;
}

void* uploader_thread(void*) {
  FrameExchange& x = g_exchange;
  block_stop_signals();
  // -1 means that no picture may be repeated.
  int shown_slot = -1;
  uint32_t last_session = 0;
  exchange_lock();
  for (;;) {
    bool timed_out = false;
    while (!g_session.stop && (x.paused || !x.new_frame)) {
      // The session counter must match that of the last fresh upload, so a new session never
      // repeats the previous session's picture.
      bool repeat = !x.paused && shown_slot >= 0 && g_session.carplay &&
                    g_session.session_counter == last_session && window_visibility() == 1;
      if (!repeat) {
        pthread_cond_wait(&x.cv, &x.mu);
        continue;
      }
      struct timespec until;
      clock_gettime(CLOCK_MONOTONIC, &until);
      until.tv_nsec += 100000000;
      // Carries into the seconds, as a timed wait rejects tv_nsec of a full second or more: 950 ms
      // plus 100 ms becomes one second more and 50 ms.
      if (until.tv_nsec >= 1000000000) {
        until.tv_nsec -= 1000000000;
        ++until.tv_sec;
      }
      // A picture or a pause can arrive just as the wait times out; the flags are tested again so
      // that either one wins over a repeat.
      if (pthread_cond_timedwait(&x.cv, &x.mu, &until) == ETIMEDOUT && !x.new_frame &&
          !x.paused) {
        timed_out = true;
        break;
      }
    }
    if (g_session.stop) break;
    int slot = x.shown;
    bool fresh = false;
    if (!timed_out) {
      x.new_frame = false;
      // The slot shown until now becomes pending, and the decoder gets it as its write slot at its
      // next swap.
      std::swap(x.pending, x.shown);
      slot = x.shown;
      fresh = true;
    }
    // Raised before the lock is dropped, so a reopening cannot slip in between the choice of a
    // slot and its upload.
    x.busy = true;
    exchange_unlock();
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
    exchange_lock();
    x.busy = false;
    // Wakes exchange_reopen_display, which may be waiting for busy to clear.
    pthread_cond_broadcast(&x.cv);
  }
  exchange_unlock();
  return nullptr;
}

}  // namespace

void uploader_start() {
  if (g_started) return;
  g_started = true;
  if (pthread_create(&g_thread, nullptr, uploader_thread, nullptr) != 0) {
    log_line("sw: uploader thread failed");
    presenter_fatal_setup();
  } else {
    pthread_detach(g_thread);
  }
}

void sw_wake_uploader() {
  // The uploader tests the stop flag and starts to wait under this lock; taking it here keeps the
  // broadcast from falling between the two and being lost.
  exchange_lock();
  pthread_cond_broadcast(&g_exchange.cv);
  exchange_unlock();
}
