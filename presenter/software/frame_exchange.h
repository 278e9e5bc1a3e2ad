// The software path's three-slot frame exchange between the decoding thread and the uploader
// thread: the decoder fills the write slot and swaps it with the pending one; the uploader takes
// the pending slot as the shown one. One mutex and one condition variable (monotonic clock) guard
// the indices and flags; the planes of a slot belong to whichever side holds its index.
#pragma once

#include <pthread.h>
#include <stdint.h>

struct ExchangeSlot {
  uint8_t* luma = nullptr;
  uint8_t* chroma = nullptr;  // NV12: Cb and Cr interleaved
  uint32_t picture = 0;
};

struct FrameExchange {
  ExchangeSlot slots[3];
  int32_t width = 0, height = 0;  // the size the planes were allocated for
  int write = 0, pending = 1, shown = 2;
  bool new_frame = false;
  bool paused = false;  // the display stream is being opened again
  bool busy = false;    // the uploader is inside an upload
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv;
};

extern FrameExchange g_exchange;

void exchange_lock();
void exchange_unlock();
// Planes of the display stream's size; false after "sw: out of memory" and the stop flag.
bool exchange_ensure_planes();
// Copies one I420 picture (clipped to the planes) into the write slot as NV12 and hands it to the
// uploader (started the first time). The planes must exist (exchange_ensure_planes).
void exchange_put_i420(const uint8_t* const planes[3], const int strides[3], int width, int height,
                       uint32_t picture);
// Opens the display stream again for another size, with the uploader held outside its uploads.
bool exchange_reopen_display(int32_t width, int32_t height);

// The uploader thread (uploader.cpp): started once, shows the pending slot of each new picture
// and repeats the shown one for the CarPlay still screen.
void uploader_start();
