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
// Shadow decoding for the GPU path: pictures are decoded and counted, not shown.
void ff_set_shadow(bool on);
// Whether FFmpeg has been set up (it then holds the stream's state from the shadow decoding).
bool ff_ready();
// FFmpeg's references are stale (the GPU decoded the pictures since): flush it and drop access
// units until the next IDR picture.
void ff_restart_at_idr();
void h264sw_decode_au(const uint8_t* au, uint32_t length);
// Wakes the uploader (after the stop flag was set).
void sw_wake_uploader();
// Between persisting sessions: flush FFmpeg, drop the h264sw decoder.
void sw_end_session();
// Shuts down and frees the session's h264sw decoder (h264sw_decode.cpp).
void h264sw_end_session();
