// Plane helpers of the display stand-in: an NV12 chroma row split into its Cb and Cr rows, eight
// pairs per step (plain C++, no instruction set extension assumed), the same bytes as the
// per-byte loop.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace simscreen {

inline void splitChromaRow(const uint8_t* uv, uint8_t* cb, uint8_t* cr, uint32_t pairs) {
  uint32_t c = 0;
  // Eight pairs per step: independent byte moves and one loop test (the fewest instructions on a
  // processor without vector registers; a compiler may widen the step where it has them).
  for (; c + 8 <= pairs; c += 8) {
    const uint8_t* __restrict p = uv + 2 * c;
    uint8_t* __restrict b = cb + c;
    uint8_t* __restrict r = cr + c;
    b[0] = p[0], r[0] = p[1], b[1] = p[2], r[1] = p[3];
    b[2] = p[4], r[2] = p[5], b[3] = p[6], r[3] = p[7];
    b[4] = p[8], r[4] = p[9], b[5] = p[10], r[5] = p[11];
    b[6] = p[12], r[6] = p[13], b[7] = p[14], r[7] = p[15];
  }
  for (; c < pairs; ++c) {
    cb[c] = uv[2 * c];
    cr[c] = uv[2 * c + 1];
  }
}

}  // namespace simscreen
