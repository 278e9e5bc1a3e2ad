// The macroblock loop of one slice (skip runs, macroblock layer and decoding) and the hand-over
// of a failed slice's macroblocks to concealment.
#pragma once

#include "h264sw_slice_header.h"
#include "h264sw_storage.h"

// Decodes the slice data that follow the slice header in `r`. H264SW_OK or H264SW_NOK.
uint32_t h264swDecodeSliceData(h264swBitReader* r, h264swStorage* s, h264swImage* image,
                               const h264swSliceHeader* sh);
// After a failed slice: marks its last macroblocks (all of them for P slices) as not decoded.
void h264swMarkSliceCorrupted(h264swStorage* s, uint32_t firstMbInSlice);
