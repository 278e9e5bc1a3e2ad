#include "plane_copy.h"

#include <cstring>

namespace vyn::planes {

namespace {

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// The two low bytes of `x` moved to bytes 0 and 2.
inline uint32_t spread16(uint32_t x) { return (x | (x << 8)) & 0x00FF00FFu; }

}  // namespace

void copyRows(uint8_t* dst, size_t dst_stride, const uint8_t* src, ptrdiff_t src_stride, int rows,
              int cols) {
  if (rows <= 0 || cols <= 0) return;
  const size_t n = static_cast<size_t>(cols);
  if (dst_stride == n && src_stride == static_cast<ptrdiff_t>(n)) {
    std::memcpy(dst, src, n * static_cast<size_t>(rows));
    return;
  }
  for (int r = 0; r < rows; ++r)
    std::memcpy(dst + static_cast<size_t>(r) * dst_stride, src + static_cast<ptrdiff_t>(r) * src_stride,
                n);
}

void interleaveRowBytes(uint8_t* out, const uint8_t* cb, const uint8_t* cr, int pairs) {
  for (int c = 0; c < pairs; ++c) {
    out[2 * c] = cb[c];
    out[2 * c + 1] = cr[c];
  }
}

void interleaveRow(uint8_t* out, const uint8_t* cb, const uint8_t* cr, int pairs) {
  int c = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Four pairs per step: bytes b0..b3 and r0..r3 become b0 r0 b1 r1 and b2 r2 b3 r3.
  for (; c + 4 <= pairs; c += 4) {
    const uint32_t b = load32(cb + c), r = load32(cr + c);
    store32(out + 2 * c, spread16(b & 0xFFFFu) | (spread16(r & 0xFFFFu) << 8));
    store32(out + 2 * c + 4, spread16(b >> 16) | (spread16(r >> 16) << 8));
  }
#endif
  interleaveRowBytes(out + 2 * c, cb + c, cr + c, pairs - c);
}

}  // namespace vyn::planes
