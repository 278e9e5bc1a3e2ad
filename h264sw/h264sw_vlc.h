// Exp-Golomb codes (ue, se, me, te) over the bit reader. Each returns H264SW_OK or H264SW_NOK.
#pragma once

#include "h264sw_stream.h"

// ue(v). The 32-zero codes: 32 zeros, a one and 32 zeros give 0xFFFFFFFF with success; 32 zeros,
// a one, 31 zeros and a one give 0xFFFFFFFF with failure (se(v) takes that one for -2^31);
// anything else after 32 zeros fails.
uint32_t h264swDecodeExpGolombUnsigned(h264swBitReader* r, uint32_t* value);
uint32_t h264swDecodeExpGolombSigned(h264swBitReader* r, int32_t* value);
// me(v): coded_block_pattern of a 4:2:0 macroblock, the Intra_4x4 column when `isIntra`.
uint32_t h264swDecodeExpGolombMapped(h264swBitReader* r, uint32_t* value, bool isIntra);
// te(v): ue(v) when the range is above one, else one inverted bit.
uint32_t h264swDecodeExpGolombTruncated(h264swBitReader* r, uint32_t* value, bool greaterThanOne);
// Zero bits above the first one, counting down from bit length-1; `length` when none is set.
inline uint32_t h264swCountLeadingZeros(uint32_t value, uint32_t length) {
  if (length == 0) return 0;
  const uint32_t v = length >= 32 ? value : value & ((1u << length) - 1);
  if (v == 0) return length;
  return static_cast<uint32_t>(__builtin_clz(v)) - (32 - length);
}

// Readers of one syntax element for the header parsers: true when it was read whole.
namespace h264sw_syntax {
inline bool bits(h264swBitReader* r, uint32_t n, uint32_t* out) {
  uint32_t v = h264swGetBits(r, n);
  if (v == H264SW_END_OF_STREAM) return false;
  *out = v;
  return true;
}
inline bool ue(h264swBitReader* r, uint32_t* out) {
  return h264swDecodeExpGolombUnsigned(r, out) == H264SW_OK;
}
inline bool se(h264swBitReader* r, int32_t* out) {
  return h264swDecodeExpGolombSigned(r, out) == H264SW_OK;
}
}  // namespace h264sw_syntax
