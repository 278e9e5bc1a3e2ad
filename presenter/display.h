// The multimedia library binding, the display stream and picture upload.
#pragma once

#include <stdint.h>

#include "nv_video.h"

// The display stream as the other modules see it.
bool display_exists();
// The stream is being opened again: no stream until open_display_stream succeeds.
void display_mark_closed();
// Pictures shown so far, and the time spent in VideoFrame (ms).
uint32_t display_shown();
int64_t display_upload_ms();

// Resolver of the library's instance maker, kept for a second instance.
typedef INvVideo* (*NvGetVideoFn)();
void* nv_library_open();  // "libnmsdk.so", else "/lib/libnmsdk.so"; null after logging

int open_nvvideo();
int open_display_stream(int32_t width, int32_t height);
int32_t upload_frame(const uint8_t* luma, const uint8_t* chroma, uint32_t picture);
// Fills the callback table with nv_noop_callback.
void nv_fill_callbacks(NvCallback* table);
bool nv_taken_over(int32_t result);
