// Helpers for the end of a payload.
#pragma once

#include "h264sw_stream.h"

// more_rbsp_data(): false when no bits are left or the rest is exactly a one bit followed by
// zeros; true whenever more than 8 bits are left.
bool h264swMoreRbspData(const h264swBitReader* r);
// H264SW_OK when the rest of the current byte is rbsp_trailing_bits (a one, then zeros to the
// byte boundary; the byte 0x80 when aligned), else H264SW_NOK. Consumes those bits.
uint32_t h264swRbspTrailingBits(h264swBitReader* r);

#include "h264sw_mb_state.h"

// The next address after `addr` in the same slice group, 0 when there is none.
uint32_t h264swNextMbAddress(const uint32_t* sliceGroupMap, uint32_t picSizeInMbs, uint32_t addr);
// Points the current-macroblock pointers of `image` at macroblock `addr`.
void h264swSetCurrImageMbPointers(h264swImage* image, uint32_t addr);
