// The graphics unit's decoding paths (GPU decoding with software fallback, direct GPU mode) as the
// session loop and the dispatcher see them.
#pragma once

#include <stdint.h>

#include "vyn_h264.h"

// The access-unit parser state of the session loop (reset with vyn_h264_init).
extern vyn_h264_state g_h264;

// Whether this build drives the graphics unit's decoder at all (the start line names the decoder).
bool gpu_path_built();
void gpu_session_reset();             // per-session counters of the GPU path
bool gpu_failed();                    // the GPU path has fallen back to FFmpeg for good
bool gpu_decoding_active();           // native1280 with a decoding stream, GPU not failed
bool gpu_wait_idle(int max_ms);       // true when the decoder has finished what was submitted
void gpu_still_screen_repeat();       // CarPlay still screen: render the last surface again
void gpu_decode_au(uint32_t length);  // native1280
void direct_gpu_au(uint32_t length);  // the direct GPU mode
// The GPU decoder of the native1280 mode: configured for a picture of the shown size width x
// height, coded as coded_width x coded_height (16 x its macroblocks; the decoder and its buffers
// take that size, the shown one is cut out of it at render) (0, or -1 after the line), and the
// switch to FFmpeg for the rest of the process.
int gpu_configure_decoder(int width, int height, int coded_width, int coded_height);
void gpu_fallback(const char* reason);
// The decoder timestamp of picture `count`: count x 33333 us, in 64 bits (32 bits would wrap
// after about 72 minutes of pictures).
int64_t gpu_timestamp_us(uint32_t count);
uint32_t gpu_submitted();
uint32_t gpu_shown();
uint32_t gpu_repeats();
// Counters of the direct GPU mode: pictures, rendered, decode errors.
void direct_gpu_counters(uint32_t* pictures, uint32_t* rendered, uint32_t* errors);
