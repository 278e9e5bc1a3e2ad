// The multimedia library binding, the display stream and picture upload.
#pragma once

#include <stdint.h>

#include <atomic>

#include "nv_video.h"

struct DisplayStream {
  INvVideo* nv = nullptr;  // the shared instance
  NvCallback table[32] = {};
  NvCallbackRecord callbacks{table};
  NvStream* dummy = nullptr;
  uint8_t dummy_ctx[32] = {};
  NvBuffer* dummy_buffer = nullptr;
  NvStream* stream = nullptr;
  uint8_t ctx[32] = {};
  NvBuffer* buffers[3] = {};
  int32_t pitch[3] = {};
  std::atomic<int32_t> exists{0};
  std::atomic<uint32_t> shown{0};
  int64_t last_timestamp = -1;
  std::atomic<int64_t> upload_ms{0};  // time spent in VideoFrame
};

extern DisplayStream g_display;

// Resolver of the library's instance maker, kept for a second instance.
typedef INvVideo* (*NvGetVideoFn)();
void* nv_library_open();  // "libnmsdk.so", else "/lib/libnmsdk.so"; null after logging

int open_nvvideo();
int open_display_stream(int32_t width, int32_t height);
int32_t upload_frame(const uint8_t* luma, const uint8_t* chroma, uint32_t picture);
// Fills the callback table with nv_noop_callback.
void nv_fill_callbacks(NvCallback* table);
bool nv_taken_over(int32_t result);
