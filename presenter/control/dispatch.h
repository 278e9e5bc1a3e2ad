// The access-unit dispatcher: the session loop's assembly hands it every access unit in
// au_buffer, and it passes the unit to the decoding path chosen at start (GPU decoding with its
// FFmpeg fallback, FFmpeg, h264sw or the direct GPU mode). Decoding thread only.
#pragma once

#include <stdint.h>

void dispatch_au(uint32_t length);
