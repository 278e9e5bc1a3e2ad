// The multimedia library binding, the display stream and picture upload.
#pragma once

#include <stdint.h>

#include "display_state.h"
#include "nv_video.h"

// The shared instance (from open_nvvideo), and its replacement after a GPU fallback.
INvVideo* display_instance();
void display_set_instance(INvVideo* nv);
// Forgets the display stream and its buffers (no stream), so that the next picture of the software
// path opens new ones on the shared instance.
void display_forget();
// Opens the 64x64 dummy stream (id 7) on `nv` with the display's callback record: the result of
// its last step.
int32_t open_dummy_stream(INvVideo* nv);
// Pictures shown so far, and the time spent in VideoFrame (ms).
uint32_t display_shown();
int64_t display_upload_ms();

// Resolver of the library's instance maker, kept for a second instance.
typedef INvVideo* (*NvGetVideoFn)();
void* nv_library_open();  // "libnmsdk.so", else "/lib/libnmsdk.so"; null after logging

int open_nvvideo();
// Keeps an instance for the life of the process (the library has no release).
void nv_keep_instance(INvVideo* nv);
int open_display_stream(int32_t width, int32_t height);
// The stream configuration record: size, kind (0 none, 3 H.264 decoder), surfaces or buffers, id.
NvStreamConfig nv_stream_config(uint32_t w, uint32_t h, uint32_t kind, uint32_t count, int32_t id);
int32_t upload_frame(const uint8_t* luma, const uint8_t* chroma, uint32_t picture);
// The raw path's planar upload: one whole I420 frame of the display size (luma, Cb, Cr), timestamp
// picture x 33333 us, rendered and counted as shown unless VideoFrame fails. Take-over results are
// not treated specially; failure lines are limited like upload_frame's.
int32_t upload_frame_i420(const uint8_t* frame, uint32_t picture);
// Fills the callback table with nv_noop_callback.
void nv_fill_callbacks(NvCallback* table);
bool nv_taken_over(int32_t result);
