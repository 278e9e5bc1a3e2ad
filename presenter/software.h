// Software decoding (FFmpeg, h264sw) and the uploader thread.
#pragma once

#include <stdint.h>

#include <atomic>

struct PresenterStats {
  std::atomic<uint32_t> pictures{0};
  std::atomic<uint32_t> replaced{0};
  std::atomic<uint32_t> errors{0};
  std::atomic<int64_t> decode_ms{0};
  std::atomic<int64_t> upload_ms{0};
  std::atomic<uint32_t> repeats{0};
};

extern PresenterStats g_stats;

void ff_decode_au(const uint8_t* au, uint32_t length);
void h264sw_decode_au(const uint8_t* au, uint32_t length);
// Wakes the uploader (after the stop flag was set).
void sw_wake_uploader();
// Between persisting sessions: flush FFmpeg, drop the h264sw decoder.
void sw_end_session();
// Shuts down and frees the session's h264sw decoder (h264sw_decode.cpp).
void h264sw_end_session();
