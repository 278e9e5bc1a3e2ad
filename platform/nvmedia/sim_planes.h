// Plane helpers of the display stand-in: an NV12 chroma row split into its Cb and Cr rows, two
// 32-bit words at a time (plain C++, no instruction set extension assumed), the same bytes as the
// per-byte loop.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cstring>

namespace simscreen {

inline void splitChromaRow(const uint8_t* uv, uint8_t* cb, uint8_t* cr, uint32_t pairs) {
  uint32_t c = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // b0 r0 b1 r1 | b2 r2 b3 r3  ->  b0 b1 b2 b3 and r0 r1 r2 r3.
  for (; c + 4 <= pairs; c += 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, uv + 2 * c, 4);
    std::memcpy(&hi, uv + 2 * c + 4, 4);
    auto pack = [](uint32_t x) {  // bytes 0 and 2 of x into its low half
      x &= 0x00FF00FFu;
      return (x | (x >> 8)) & 0xFFFFu;
    };
    const uint32_t b = pack(lo) | (pack(hi) << 16);
    const uint32_t r = pack(lo >> 8) | (pack(hi >> 8) << 16);
    std::memcpy(cb + c, &b, 4);
    std::memcpy(cr + c, &r, 4);
  }
#endif
  for (; c < pairs; ++c) {
    cb[c] = uv[2 * c];
    cr[c] = uv[2 * c + 1];
  }
}

}  // namespace simscreen
