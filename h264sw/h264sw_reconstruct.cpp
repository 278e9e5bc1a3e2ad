#include "h264sw_reconstruct.h"

#include <stddef.h>
#include <string.h>

#include "h264sw_image.h"

namespace {

// Largest reference window: a 16-wide partition plus the six-tap margins.
constexpr uint32_t kMaxWindow = 16 + 5;

inline uint8_t clip1(int32_t v) { return h264swClip.v[v + 512]; }

// Six-tap sums E - 5F + 20G + 20H - 5I + J of four neighbouring positions, p[0] being the E of
// the first: the nine samples p[0], p[step], ..., p[8 step] are read once for all four.
template <typename T>
inline void tap6x4(const T* p, ptrdiff_t step, int32_t* out) {
  const int32_t a = p[0], b = p[step], c = p[2 * step], d = p[3 * step], e = p[4 * step];
  const int32_t f = p[5 * step], g = p[6 * step], h = p[7 * step], i = p[8 * step];
  out[0] = (a + f) + 5 * (4 * (c + d) - (b + e));
  out[1] = (b + g) + 5 * (4 * (d + e) - (c + f));
  out[2] = (c + h) + 5 * (4 * (e + f) - (d + g));
  out[3] = (d + i) + 5 * (4 * (f + g) - (e + h));
}

inline uint8_t half(int32_t t) { return clip1((t + 16) >> 5); }
inline uint8_t centre(int32_t t) { return clip1((t + 512) >> 10); }
inline uint8_t avg(int32_t a, int32_t b) { return static_cast<uint8_t>((a + b + 1) >> 1); }

// The window of ww x wh samples at (x0, y0) of a width x height plane: the plane itself when the
// window lies inside it, otherwise a copy with extended edges in `scratch` (row stride ww).
const uint8_t* window(const uint8_t* ref, uint8_t* scratch, int32_t x0, int32_t y0,
                      uint32_t width, uint32_t height, uint32_t ww, uint32_t wh,
                      uint32_t* stride) {
  if (x0 < 0 || y0 < 0 || x0 + static_cast<int32_t>(ww) > static_cast<int32_t>(width) ||
      y0 + static_cast<int32_t>(wh) > static_cast<int32_t>(height)) {
    h264swFillBlock(ref, scratch, x0, y0, width, height, ww, wh, ww);
    *stride = ww;
    return scratch;
  }
  *stride = width;
  return ref + static_cast<uint32_t>(y0) * width + static_cast<uint32_t>(x0);
}

// One chroma block 2 wide with the weights a, b, c, d of its case, two samples of two rows a
// step.
template <int kKind>  // 0: horizontal only (c = d = 0), 1: vertical only (b = d = 0), 2: both
void chromaBlockOf(const uint8_t* src, uint32_t stride, uint8_t* dst, int32_t a, int32_t b,
                   int32_t c, int32_t d, uint32_t w, uint32_t h) {
  for (uint32_t y = 0; y < h; y += 2, src += 2 * stride, dst += 16) {
    const uint8_t* p0 = src;
    const uint8_t* p1 = src + stride;
    const uint8_t* p2 = kKind == 0 ? p1 : p1 + stride;  // a third row only with a vertical step
    for (uint32_t x = 0; x < w; x += 2) {
      int32_t v00, v01, v10, v11;
      if (kKind == 0) {
        v00 = a * p0[x] + b * p0[x + 1];
        v01 = a * p0[x + 1] + b * p0[x + 2];
        v10 = a * p1[x] + b * p1[x + 1];
        v11 = a * p1[x + 1] + b * p1[x + 2];
      } else if (kKind == 1) {
        v00 = a * p0[x] + c * p1[x];
        v01 = a * p0[x + 1] + c * p1[x + 1];
        v10 = a * p1[x] + c * p2[x];
        v11 = a * p1[x + 1] + c * p2[x + 1];
      } else {
        const int32_t s0 = p0[x], s1 = p0[x + 1], s2 = p0[x + 2];
        const int32_t t0 = p1[x], t1 = p1[x + 1], t2 = p1[x + 2];
        const int32_t u0 = p2[x], u1 = p2[x + 1], u2 = p2[x + 2];
        v00 = a * s0 + b * s1 + c * t0 + d * t1;
        v01 = a * s1 + b * s2 + c * t1 + d * t2;
        v10 = a * t0 + b * t1 + c * u0 + d * u1;
        v11 = a * t1 + b * t2 + c * u1 + d * u2;
      }
      dst[x] = static_cast<uint8_t>((v00 + 32) >> 6);
      dst[x + 1] = static_cast<uint8_t>((v01 + 32) >> 6);
      dst[8 + x] = static_cast<uint8_t>((v10 + 32) >> 6);
      dst[8 + x + 1] = static_cast<uint8_t>((v11 + 32) >> 6);
    }
  }
}

// Four samples of a row in two words, two samples in the 16-bit halves of each: the even
// samples s[0], s[2] and the odd ones s[1], s[3] (little-endian loads).
constexpr uint32_t kHalves = 0x00ff00ffu;
inline uint32_t load4(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void split4(const uint8_t* p, uint32_t* even, uint32_t* odd) {
  const uint32_t u = load4(p);
  *even = u & kHalves;
  *odd = (u >> 8) & kHalves;
}
// A row weighed across, (8 - xFrac) s[x] + xFrac s[x + 1], for x = 0, 2 (even) and 1, 3 (odd);
// reads s[0] .. s[4].
inline void across4(const uint8_t* p, uint32_t a, uint32_t b, uint32_t* even, uint32_t* odd) {
  const uint32_t u = load4(p);
  const uint32_t s0 = u & kHalves, s1 = (u >> 8) & kHalves;
  const uint32_t s2 = ((u >> 16) & 0xffu) | (static_cast<uint32_t>(p[4]) << 16);
  *even = a * s0 + b * s1;
  *odd = a * s1 + b * s2;
}
// The four results of an even and an odd word, each shifted down, as four bytes.
inline void store4(uint8_t* q, uint32_t even, uint32_t odd, uint32_t shift) {
  const uint32_t v = ((even >> shift) & kHalves) | (((odd >> shift) & kHalves) << 8);
  memcpy(q, &v, 4);
}

// One chroma block 4 or 8 wide, four columns a step. The four-weight sum
// (8-x)(8-y) A + x(8-y) B + (8-x)y C + xy D equals (8-y) R0 + y R1 with R = (8-x) A + x B of each
// row, so every row is weighed across once and then two rows down. Two samples ride in the
// halves of one 32-bit word: no weight is negative and no sum reaches 2^16 (at most 64 x 255 +
// 32), so the halves never carry into each other.
template <int kKind>  // 0: horizontal only, 1: vertical only, 2: both
void chromaBlockWide(const uint8_t* src, uint32_t stride, uint8_t* dst, uint32_t xFrac,
                     uint32_t yFrac, uint32_t w, uint32_t h) {
  const uint32_t a = 8 - xFrac, b = xFrac, c = 8 - yFrac, d = yFrac;
  constexpr uint32_t kShift = kKind == 2 ? 6 : 3;
  constexpr uint32_t kRound = (kKind == 2 ? 32u : 4u) * 0x00010001u;
  for (uint32_t x = 0; x < w; x += 4) {
    const uint8_t* p = src + x;
    uint8_t* q = dst + x;
    uint32_t e0, o0, e1, o1;
    if (kKind == 0) {
      for (uint32_t y = 0; y < h; ++y, p += stride, q += 8) {
        across4(p, a, b, &e0, &o0);
        store4(q, e0 + kRound, o0 + kRound, kShift);
      }
      continue;
    }
    if (kKind == 1) split4(p, &e0, &o0);
    else across4(p, a, b, &e0, &o0);
    for (uint32_t y = 0; y < h; ++y, q += 8) {
      p += stride;
      if (kKind == 1) split4(p, &e1, &o1);
      else across4(p, a, b, &e1, &o1);
      store4(q, c * e0 + d * e1 + kRound, c * o0 + d * o1 + kRound, kShift);
      e0 = e1;
      o0 = o1;
    }
  }
}

// The rounded-up mean of each byte of two words, (a + b + 1) >> 1 bytewise: a | b less half of
// the bits in which they differ (the low bit of each byte dropped so that none moves across).
inline uint32_t meanUp4(uint32_t a, uint32_t b) { return (a | b) - (((a ^ b) & 0xfefefefeu) >> 1); }

// A chroma block 4 or 8 wide at a half-sample position along one axis (fraction 4 of 8, none
// along the other): ((8 - 4) A + 4 B) << 3 + 32 >> 6 is (A + B + 1) >> 1, with B the next sample
// (`next` 1) or the one below (`next` the stride).
void chromaHalfWide(const uint8_t* src, uint32_t stride, uint32_t next, uint8_t* dst, uint32_t w,
                    uint32_t h) {
  for (uint32_t y = 0; y < h; ++y, src += stride, dst += 8) {
    for (uint32_t x = 0; x < w; x += 4) {
      const uint32_t v = meanUp4(load4(src + x), load4(src + x + next));
      memcpy(dst + x, &v, 4);
    }
  }
}

// Bilinear chroma interpolation of one component from a window that starts at A (chroma blocks
// are 2, 4 or 8 wide and high). Only the samples with a non-zero weight are read: the window is
// one sample wider (higher) only when the fraction is.
void chromaBlock(const uint8_t* src, uint32_t stride, uint8_t* dst, uint32_t xFrac,
                 uint32_t yFrac, uint32_t w, uint32_t h) {
  if (w >= 4) {
    if (yFrac == 0 && xFrac == 4) chromaHalfWide(src, stride, 1, dst, w, h);
    else if (xFrac == 0 && yFrac == 4) chromaHalfWide(src, stride, stride, dst, w, h);
    else if (yFrac == 0) chromaBlockWide<0>(src, stride, dst, xFrac, yFrac, w, h);
    else if (xFrac == 0) chromaBlockWide<1>(src, stride, dst, xFrac, yFrac, w, h);
    else chromaBlockWide<2>(src, stride, dst, xFrac, yFrac, w, h);
    return;
  }
  const int32_t a = static_cast<int32_t>((8 - xFrac) * (8 - yFrac));
  const int32_t b = static_cast<int32_t>(xFrac * (8 - yFrac));
  const int32_t c = static_cast<int32_t>((8 - xFrac) * yFrac);
  const int32_t d = static_cast<int32_t>(xFrac * yFrac);
  if (yFrac == 0) chromaBlockOf<0>(src, stride, dst, a, b, c, d, w, h);
  else if (xFrac == 0) chromaBlockOf<1>(src, stride, dst, a, b, c, d, w, h);
  else chromaBlockOf<2>(src, stride, dst, a, b, c, d, w, h);
}

// Both chroma components: Cb from the plane at ref, Cr from the plane after it.
void chroma(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0, uint32_t width,
            uint32_t height, uint32_t xFrac, uint32_t yFrac, uint32_t w, uint32_t h) {
  uint8_t scratch[(8 + 1) * (8 + 1)];
  const uint32_t ww = w + (xFrac ? 1 : 0);
  const uint32_t wh = h + (yFrac ? 1 : 0);
  for (uint32_t comp = 0; comp < 2; ++comp) {
    uint32_t stride;
    const uint8_t* src =
        window(ref + comp * width * height, scratch, x0, y0, width, height, ww, wh, &stride);
    chromaBlock(src, stride, pred + comp * 64, xFrac, yFrac, w, h);
  }
}

// A whole-sample block of w x h (w 2, 4, 8 or 16) at (x0, y0): straight row copies when it lies
// inside the plane, the edge-extending fill otherwise.
void copyBlock(const uint8_t* ref, uint8_t* dst, int32_t x0, int32_t y0, uint32_t width,
               uint32_t height, uint32_t w, uint32_t h, uint32_t dstStride) {
  if (x0 < 0 || y0 < 0 || x0 + static_cast<int32_t>(w) > static_cast<int32_t>(width) ||
      y0 + static_cast<int32_t>(h) > static_cast<int32_t>(height)) {
    h264swFillBlock(ref, dst, x0, y0, width, height, w, h, dstStride);
    return;
  }
  const uint8_t* src = ref + static_cast<uint32_t>(y0) * width + static_cast<uint32_t>(x0);
  switch (w) {
    case 16:
      for (uint32_t y = 0; y < h; ++y, src += width, dst += dstStride) memcpy(dst, src, 16);
      break;
    case 8:
      for (uint32_t y = 0; y < h; ++y, src += width, dst += dstStride) memcpy(dst, src, 8);
      break;
    case 4:
      for (uint32_t y = 0; y < h; ++y, src += width, dst += dstStride) memcpy(dst, src, 4);
      break;
    default:
      for (uint32_t y = 0; y < h; ++y, src += width, dst += dstStride) memcpy(dst, src, w);
      break;
  }
}

}  // namespace

void h264swFillRow7(const uint8_t* ref, uint8_t* fill, int32_t left, int32_t center,
                    int32_t right) {
  if (left > 0) memset(fill, ref[0], static_cast<size_t>(left));
  fill += left;
  if (center > 0) memcpy(fill, ref, static_cast<size_t>(center));
  fill += center;
  if (right > 0) memset(fill, ref[center - 1], static_cast<size_t>(right));
}

void h264swFillRow1(const uint8_t* ref, uint8_t* fill, int32_t left, int32_t center,
                    int32_t right) {
  (void)left;
  (void)right;
  memcpy(fill, ref, static_cast<size_t>(center));
}

void h264swFillBlock(const uint8_t* ref, uint8_t* fill, int32_t x0, int32_t y0, uint32_t width,
                     uint32_t height, uint32_t blockWidth, uint32_t blockHeight,
                     uint32_t fillScanLength) {
  const int32_t w = static_cast<int32_t>(width);
  const int32_t h = static_cast<int32_t>(height);
  const int32_t bw = static_cast<int32_t>(blockWidth);
  const int32_t bh = static_cast<int32_t>(blockHeight);
  // A block wholly outside moves next to the plane; the samples it gets stay the same.
  if (y0 + bh <= 0) y0 = -bh;
  else if (y0 >= h) y0 = h;
  if (x0 + bw <= 0) x0 = -bw;
  else if (x0 >= w) x0 = w;

  const int32_t left = x0 < 0 ? -x0 : 0;
  const int32_t right = x0 + bw > w ? x0 + bw - w : 0;
  const int32_t center = bw - left - right;
  const int32_t top = y0 < 0 ? -y0 : 0;
  const int32_t bottom = y0 + bh > h ? y0 + bh - h : 0;
  const int32_t inside = bh - top - bottom;
  const int32_t firstX = x0 > 0 ? x0 : 0;
  const int32_t firstY = y0 > 0 ? y0 : 0;
  // The first and the last picture row the block uses (one row when it lies wholly outside).
  const int32_t lastY = inside > 0 ? firstY + inside - 1 : (firstY < h ? firstY : h - 1);
  const int32_t topY = firstY < h ? firstY : h - 1;
  void (*row)(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t) =
      left || right ? h264swFillRow7 : h264swFillRow1;

  const uint8_t* src = ref + static_cast<uint32_t>(topY) * width + static_cast<uint32_t>(firstX);
  for (int32_t i = 0; i < top; ++i, fill += fillScanLength) row(src, fill, left, center, right);
  for (int32_t i = 0; i < inside; ++i, fill += fillScanLength) {
    row(src, fill, left, center, right);
    if (i + 1 < inside) src += width;
  }
  src = ref + static_cast<uint32_t>(lastY) * width + static_cast<uint32_t>(firstX);
  for (int32_t i = 0; i < bottom; ++i, fill += fillScanLength)
    row(src, fill, left, center, right);
}

void h264swInterpolateHorQuarter(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                                 uint32_t width, uint32_t height, uint32_t partWidth,
                                 uint32_t partHeight, uint32_t horOffset) {
  uint8_t scratch[kMaxWindow * kMaxWindow];
  uint32_t stride;
  const uint8_t* src =
      window(ref, scratch, x0, y0, width, height, partWidth + 5, partHeight, &stride);
  int32_t t[4];
  for (uint32_t y = 0; y < partHeight; ++y, src += stride, pred += 16) {
    const uint8_t* g = src + 2 + horOffset;  // G, or H for the right quarter
    for (uint32_t x = 0; x < partWidth; x += 4) {
      tap6x4(src + x, 1, t);
      for (uint32_t k = 0; k < 4; ++k) pred[x + k] = avg(half(t[k]), g[x + k]);
    }
  }
}

void h264swInterpolateHorHalf(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                              uint32_t width, uint32_t height, uint32_t partWidth,
                              uint32_t partHeight) {
  uint8_t scratch[kMaxWindow * kMaxWindow];
  uint32_t stride;
  const uint8_t* src =
      window(ref, scratch, x0, y0, width, height, partWidth + 5, partHeight, &stride);
  int32_t t[4];
  for (uint32_t y = 0; y < partHeight; ++y, src += stride, pred += 16) {
    for (uint32_t x = 0; x < partWidth; x += 4) {
      tap6x4(src + x, 1, t);
      for (uint32_t k = 0; k < 4; ++k) pred[x + k] = half(t[k]);
    }
  }
}

void h264swInterpolateVerQuarter(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                                 uint32_t width, uint32_t height, uint32_t partWidth,
                                 uint32_t partHeight, uint32_t verOffset) {
  uint8_t scratch[kMaxWindow * kMaxWindow];
  uint32_t stride;
  const uint8_t* src =
      window(ref, scratch, x0, y0, width, height, partWidth, partHeight + 5, &stride);
  const ptrdiff_t s = static_cast<ptrdiff_t>(stride);
  int32_t t[4];
  for (uint32_t x = 0; x < partWidth; ++x) {
    for (uint32_t y = 0; y < partHeight; y += 4) {
      const uint8_t* col = src + y * stride + x;
      tap6x4(col, s, t);
      const uint8_t* g = col + (2 + verOffset) * stride;  // G, or M for the lower quarter
      for (uint32_t k = 0; k < 4; ++k) pred[(y + k) * 16 + x] = avg(half(t[k]), g[k * stride]);
    }
  }
}

void h264swInterpolateVerHalf(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                              uint32_t width, uint32_t height, uint32_t partWidth,
                              uint32_t partHeight) {
  uint8_t scratch[kMaxWindow * kMaxWindow];
  uint32_t stride;
  const uint8_t* src =
      window(ref, scratch, x0, y0, width, height, partWidth, partHeight + 5, &stride);
  const ptrdiff_t s = static_cast<ptrdiff_t>(stride);
  int32_t t[4];
  for (uint32_t x = 0; x < partWidth; ++x) {
    for (uint32_t y = 0; y < partHeight; y += 4) {
      tap6x4(src + y * stride + x, s, t);
      for (uint32_t k = 0; k < 4; ++k) pred[(y + k) * 16 + x] = half(t[k]);
    }
  }
}

void h264swInterpolateHorVerQuarter(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                                    uint32_t width, uint32_t height, uint32_t partWidth,
                                    uint32_t partHeight, uint32_t horVerOffset) {
  uint8_t scratch[kMaxWindow * kMaxWindow];
  uint32_t stride;
  const uint8_t* src =
      window(ref, scratch, x0, y0, width, height, partWidth + 5, partHeight + 5, &stride);
  const ptrdiff_t s = static_cast<ptrdiff_t>(stride);
  int32_t t[4];
  // Vertical half samples from column 2 (h) or 3 (m) of the window into pred, four rows a step;
  // then the horizontal ones from row 2 (b) or 3 (s), four samples a step, averaged with them.
  const uint8_t* ver = src + 2 + (horVerOffset & 1);
  for (uint32_t x = 0; x < partWidth; ++x) {
    for (uint32_t y = 0; y < partHeight; y += 4) {
      tap6x4(ver + y * stride + x, s, t);
      for (uint32_t k = 0; k < 4; ++k) pred[(y + k) * 16 + x] = half(t[k]);
    }
  }
  const uint8_t* hor = src + (2 + (horVerOffset >> 1)) * stride;
  for (uint32_t y = 0; y < partHeight; ++y, hor += stride, pred += 16) {
    for (uint32_t x = 0; x < partWidth; x += 4) {
      tap6x4(hor + x, 1, t);
      for (uint32_t k = 0; k < 4; ++k) pred[x + k] = avg(half(t[k]), pred[x + k]);
    }
  }
}

namespace {

// Unrounded horizontal six-tap sums of rows 0 .. partHeight + 4 of a (w + 5) x (h + 5) window:
// tmp[row x partWidth + x].
void horizontalSums(const uint8_t* src, uint32_t stride, int32_t* tmp, uint32_t partWidth,
                    uint32_t partHeight) {
  for (uint32_t y = 0; y < partHeight + 5; ++y, src += stride, tmp += partWidth) {
    for (uint32_t x = 0; x < partWidth; x += 4) tap6x4(src + x, 1, tmp + x);
  }
}

// j from the horizontal sums, four rows a step; `b` (when not null) gets the rounded horizontal
// half sample of row `bRow` (2 for b, 3 for s) averaged in.
void centreFromRows(const int32_t* tmp, uint8_t* pred, uint32_t partWidth, uint32_t partHeight,
                    bool withB, uint32_t bRow) {
  const ptrdiff_t s = static_cast<ptrdiff_t>(partWidth);
  int32_t t[4];
  for (uint32_t x = 0; x < partWidth; ++x) {
    for (uint32_t y = 0; y < partHeight; y += 4) {
      const int32_t* col = tmp + y * partWidth + x;
      tap6x4(col, s, t);
      for (uint32_t k = 0; k < 4; ++k) {
        const uint8_t j = centre(t[k]);
        pred[(y + k) * 16 + x] = withB ? avg(j, half(col[(k + bRow) * partWidth])) : j;
      }
    }
  }
}

}  // namespace

void h264swInterpolateMidHalf(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                              uint32_t width, uint32_t height, uint32_t partWidth,
                              uint32_t partHeight) {
  uint8_t scratch[kMaxWindow * kMaxWindow];
  int32_t tmp[kMaxWindow * 16];
  uint32_t stride;
  const uint8_t* src =
      window(ref, scratch, x0, y0, width, height, partWidth + 5, partHeight + 5, &stride);
  horizontalSums(src, stride, tmp, partWidth, partHeight);
  centreFromRows(tmp, pred, partWidth, partHeight, false, 0);
}

void h264swInterpolateMidVerQuarter(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                                    uint32_t width, uint32_t height, uint32_t partWidth,
                                    uint32_t partHeight, uint32_t verOffset) {
  uint8_t scratch[kMaxWindow * kMaxWindow];
  int32_t tmp[kMaxWindow * 16];
  uint32_t stride;
  const uint8_t* src =
      window(ref, scratch, x0, y0, width, height, partWidth + 5, partHeight + 5, &stride);
  horizontalSums(src, stride, tmp, partWidth, partHeight);
  centreFromRows(tmp, pred, partWidth, partHeight, true, 2 + verOffset);
}

void h264swInterpolateMidHorQuarter(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                                    uint32_t width, uint32_t height, uint32_t partWidth,
                                    uint32_t partHeight, uint32_t horOffset) {
  uint8_t scratch[kMaxWindow * kMaxWindow];
  int32_t tmp[16 * kMaxWindow];
  uint32_t stride;
  const uint8_t* src =
      window(ref, scratch, x0, y0, width, height, partWidth + 5, partHeight + 5, &stride);
  // Unrounded vertical sums of columns 0 .. partWidth + 4, four rows a step:
  // tmp[row x (w + 5) + column].
  const uint32_t tw = partWidth + 5;
  const ptrdiff_t s = static_cast<ptrdiff_t>(stride);
  int32_t t[4];
  for (uint32_t x = 0; x < tw; ++x) {
    for (uint32_t y = 0; y < partHeight; y += 4) {
      tap6x4(src + y * stride + x, s, t);
      for (uint32_t k = 0; k < 4; ++k) tmp[(y + k) * tw + x] = t[k];
    }
  }
  // j across them, four samples a step, averaged with h (column 2) or m (column 3).
  for (uint32_t y = 0; y < partHeight; ++y, pred += 16) {
    const int32_t* row = tmp + y * tw;
    for (uint32_t x = 0; x < partWidth; x += 4) {
      tap6x4(row + x, 1, t);
      for (uint32_t k = 0; k < 4; ++k)
        pred[x + k] = avg(centre(t[k]), half(row[x + k + 2 + horOffset]));
    }
  }
}

void h264swInterpolateChromaHor(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                                uint32_t width, uint32_t height, uint32_t xFrac,
                                uint32_t partWidth, uint32_t partHeight) {
  chroma(ref, pred, x0, y0, width, height, xFrac, 0, partWidth, partHeight);
}

void h264swInterpolateChromaVer(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                                uint32_t width, uint32_t height, uint32_t yFrac,
                                uint32_t partWidth, uint32_t partHeight) {
  chroma(ref, pred, x0, y0, width, height, 0, yFrac, partWidth, partHeight);
}

void h264swInterpolateChromaHorVer(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                                   uint32_t width, uint32_t height, uint32_t xFrac,
                                   uint32_t yFrac, uint32_t partWidth, uint32_t partHeight) {
  chroma(ref, pred, x0, y0, width, height, xFrac, yFrac, partWidth, partHeight);
}

namespace {

// The chroma prediction of a partition whose top-left luma sample is (x, y) into `pred` (Cb at
// 256, Cr at 320, rows of 8) at the partition's place: eighth-sample vectors on the half-size
// planes.
void predictChroma(uint8_t* pred, const h264swMv* mv, const h264swImage* refImage, uint32_t x,
                   uint32_t y, uint32_t partX, uint32_t partY, uint32_t partWidth,
                   uint32_t partHeight) {
  const uint32_t width = refImage->width * 16;
  const uint32_t height = refImage->height * 16;
  const int32_t mvx = mv->hor;
  const int32_t mvy = mv->ver;
  const uint32_t cw = width / 2, ch = height / 2;
  const uint8_t* cb = refImage->data + width * height;
  const int32_t xC = static_cast<int32_t>(x >> 1) + (mvx >> 3);
  const int32_t yC = static_cast<int32_t>(y >> 1) + (mvy >> 3);
  const uint32_t xF = static_cast<uint32_t>(mvx) & 7;
  const uint32_t yF = static_cast<uint32_t>(mvy) & 7;
  uint8_t* cdst = pred + 256 + (partY / 2) * 8 + partX / 2;
  const uint32_t bw = partWidth / 2, bh = partHeight / 2;
  if (xF == 0 && yF == 0) {
    copyBlock(cb, cdst, xC, yC, cw, ch, bw, bh, 8);
    copyBlock(cb + cw * ch, cdst + 64, xC, yC, cw, ch, bw, bh, 8);
  } else if (yF == 0) {
    h264swInterpolateChromaHor(cb, cdst, xC, yC, cw, ch, xF, bw, bh);
  } else if (xF == 0) {
    h264swInterpolateChromaVer(cb, cdst, xC, yC, cw, ch, yF, bw, bh);
  } else {
    h264swInterpolateChromaHorVer(cb, cdst, xC, yC, cw, ch, xF, yF, bw, bh);
  }
}

}  // namespace

void h264swPredictSamples(uint8_t* pred, const h264swMv* mv, const h264swImage* refImage,
                          uint32_t xA, uint32_t yA, uint32_t partX, uint32_t partY,
                          uint32_t partWidth, uint32_t partHeight) {
  const uint32_t width = refImage->width * 16;
  const uint32_t height = refImage->height * 16;
  const uint8_t* luma = refImage->data;
  const int32_t mvx = mv->hor;
  const int32_t mvy = mv->ver;

  // Luma: integer position and quarter fractions (arithmetic shifts round down).
  const int32_t x = static_cast<int32_t>(xA + partX) + (mvx >> 2);
  const int32_t y = static_cast<int32_t>(yA + partY) + (mvy >> 2);
  const uint32_t xFrac = static_cast<uint32_t>(mvx) & 3;
  const uint32_t yFrac = static_cast<uint32_t>(mvy) & 3;
  uint8_t* dst = pred + partY * 16 + partX;
  const uint32_t w = partWidth, h = partHeight;
  switch (lumaFracPos[xFrac * 4 + yFrac]) {
    case 0:  // G
      copyBlock(luma, dst, x, y, width, height, w, h, 16);
      break;
    case 1:  // d
      h264swInterpolateVerQuarter(luma, dst, x, y - 2, width, height, w, h, 0);
      break;
    case 2:  // h
      h264swInterpolateVerHalf(luma, dst, x, y - 2, width, height, w, h);
      break;
    case 3:  // n
      h264swInterpolateVerQuarter(luma, dst, x, y - 2, width, height, w, h, 1);
      break;
    case 4:  // a
      h264swInterpolateHorQuarter(luma, dst, x - 2, y, width, height, w, h, 0);
      break;
    case 5:  // e
      h264swInterpolateHorVerQuarter(luma, dst, x - 2, y - 2, width, height, w, h, 0);
      break;
    case 6:  // i
      h264swInterpolateMidHorQuarter(luma, dst, x - 2, y - 2, width, height, w, h, 0);
      break;
    case 7:  // p
      h264swInterpolateHorVerQuarter(luma, dst, x - 2, y - 2, width, height, w, h, 2);
      break;
    case 8:  // b
      h264swInterpolateHorHalf(luma, dst, x - 2, y, width, height, w, h);
      break;
    case 9:  // f
      h264swInterpolateMidVerQuarter(luma, dst, x - 2, y - 2, width, height, w, h, 0);
      break;
    case 10:  // j
      h264swInterpolateMidHalf(luma, dst, x - 2, y - 2, width, height, w, h);
      break;
    case 11:  // q
      h264swInterpolateMidVerQuarter(luma, dst, x - 2, y - 2, width, height, w, h, 1);
      break;
    case 12:  // c
      h264swInterpolateHorQuarter(luma, dst, x - 2, y, width, height, w, h, 1);
      break;
    case 13:  // g
      h264swInterpolateHorVerQuarter(luma, dst, x - 2, y - 2, width, height, w, h, 1);
      break;
    case 14:  // k
      h264swInterpolateMidHorQuarter(luma, dst, x - 2, y - 2, width, height, w, h, 1);
      break;
    default:  // r
      h264swInterpolateHorVerQuarter(luma, dst, x - 2, y - 2, width, height, w, h, 3);
      break;
  }

  predictChroma(pred, mv, refImage, xA + partX, yA + partY, partX, partY, partWidth, partHeight);
}

bool h264swPredictSkipInPlace(h264swImage* image, const h264swMv* mv, const uint8_t* refData,
                              uint32_t xA, uint32_t yA, uint8_t* pred) {
  if ((mv->hor & 3) != 0 || (mv->ver & 3) != 0) return false;
  const uint32_t width = image->width * 16;
  const uint32_t height = image->height * 16;
  const uint32_t cw = width / 2, ch = height / 2;
  copyBlock(refData, image->luma, static_cast<int32_t>(xA) + (mv->hor >> 2),
            static_cast<int32_t>(yA) + (mv->ver >> 2), width, height, 16, 16, width);
  const uint8_t* cb = refData + width * height;
  if ((mv->hor & 7) == 0 && (mv->ver & 7) == 0) {
    const int32_t xC = static_cast<int32_t>(xA >> 1) + (mv->hor >> 3);
    const int32_t yC = static_cast<int32_t>(yA >> 1) + (mv->ver >> 3);
    copyBlock(cb, image->cb, xC, yC, cw, ch, 8, 8, cw);
    copyBlock(cb + cw * ch, image->cr, xC, yC, cw, ch, 8, 8, cw);
    return true;
  }
  const h264swImage ref = {const_cast<uint8_t*>(refData), image->width, image->height,
                           nullptr, nullptr, nullptr};
  predictChroma(pred, mv, &ref, xA, yA, 0, 0, 16, 16);
  for (uint32_t y = 0; y < 8; ++y) {
    memcpy(image->cb + y * cw, pred + 256 + 8 * y, 8);
    memcpy(image->cr + y * cw, pred + 320 + 8 * y, 8);
  }
  return true;
}
