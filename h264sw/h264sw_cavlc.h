// CAVLC decoding of one coded 4x4 residual block (coeff_token, trailing ones, levels,
// total_zeros and run_before). Codes are matched against a 32-bit look-ahead of the reader that
// is refilled only when fewer bits remain than the next element can use.
#pragma once

#include "h264sw_stream.h"

// Packed result of h264swDecodeResidualBlockCavlc.
constexpr uint32_t H264SW_CAVLC_FAIL = 1u;                  // bit 0
inline uint32_t h264swCavlcTotalCoeff(uint32_t packed) { return (packed >> 4) & 0xFF; }
inline uint32_t h264swCavlcCoeffMask(uint32_t packed) { return packed >> 16; }

// Decodes one block into `levels` in scan order. `maxNumCoeff` is 16 (entries 0..15), 15 (an
// AC-only block: entries 1..15 of a 16-entry row, entry 0 left alone) or 4 (chroma DC: entries
// 0..3; nC must be -1). Written are the non-zero entries, entry 0 of a 16-entry block and all
// four of a chroma DC block; the other entries of the block are zero and left as they were
// (readers go by the mask). Result: bit 0 failure, bits 4-11 TotalCoeff, bits 16-31 the mask of
// non-zero scan positions (AC positions count from 1). Fails on a code no table defines, TotalCoeff above the maximum, level_prefix of 16 or
// more, a run beyond the zeros left, TotalCoeff + total_zeros above the maximum, or a read past
// the payload.
uint32_t h264swDecodeResidualBlockCavlc(h264swBitReader* r, int32_t* levels, int32_t nC,
                                        uint32_t maxNumCoeff);
