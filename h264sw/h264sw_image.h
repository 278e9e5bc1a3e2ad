// Write-out of finished macroblocks into the picture.
#pragma once

#include <stdint.h>

#include "h264sw_mb_state.h"

// Entry i = i - 512 clipped to 0..255; a sample plus a residual (-512..511) is clipped by
// looking up entry sum + 512.
struct h264swClipTable {
  uint8_t v[1280];
};
extern const h264swClipTable h264swClip;
const uint8_t* get_h264swClip();

// Copies a 384-byte macroblock (16x16 Y, 8x8 Cb, 8x8 Cr) to the current macroblock of `image`.
void h264swWriteMacroblock(h264swImage* image, const uint8_t* pred);
// Writes prediction plus residual (rows of 16 raster samples per block 0..23; entry 0 equal to
// H264SW_NO_RESIDUAL for none), clipped, to macroblock `addr` of `image`.
void h264swWriteOutputBlocks(h264swImage* image, uint32_t addr, const uint8_t* pred,
                             const int32_t (*residual)[16]);
