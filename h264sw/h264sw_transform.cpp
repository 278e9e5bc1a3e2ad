#include "h264sw_transform.h"

#include "h264sw_common.h"

const int32_t h264swLevelScale[6][3] = {{10, 13, 16}, {11, 14, 18}, {13, 16, 20},
                                        {14, 18, 23}, {16, 20, 25}, {18, 23, 29}};
const uint8_t h264swQpC[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
    18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
    34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
const uint8_t h264swZigZag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

namespace {

// Scan positions that lie in the first raster row (0, 1, 2, 3).
constexpr uint32_t kFirstRowMask = (1u << 0) | (1u << 1) | (1u << 5) | (1u << 6);

// v-class of each raster position: 0 both even, 2 both odd, 1 mixed.
constexpr uint8_t kScaleClass[16] = {0, 1, 0, 1, 1, 2, 1, 2, 0, 1, 0, 1, 1, 2, 1, 2};

inline bool inRange(int32_t v) { return v >= -512 && v <= 511; }

inline void transform4(int32_t& a, int32_t& b, int32_t& c, int32_t& d) {
  int32_t e = a + c;
  int32_t f = a - c;
  int32_t g = (b >> 1) - d;
  int32_t h = b + (d >> 1);
  a = e + h;
  b = f + g;
  c = f - g;
  d = e - h;
}

}  // namespace

uint32_t h264swProcessBlock(int32_t* data, uint32_t qp, uint32_t dcScaled, uint32_t coeffMask) {
  const uint32_t qpDiv = qp / 6;
  const int32_t* v = h264swLevelScale[qp % 6];
  if ((coeffMask & ~1u) == 0) {
    // DC only: every sample is the scaled DC, rounded.
    const int32_t dc = dcScaled ? data[0]
                                : static_cast<int32_t>(static_cast<uint32_t>(data[0] * v[0])
                                                       << qpDiv);
    const int32_t s = (dc + 32) >> 6;
    if (!inRange(s)) return H264SW_NOK;
    for (uint32_t i = 0; i < 16; ++i) data[i] = s;
    return H264SW_OK;
  }
  int32_t c[16] = {};
  // Only the coded coefficients (and a DC that was set apart from the map) are scaled.
  uint32_t left = coeffMask | (data[0] != 0 ? 1u : 0u);
  if (dcScaled && (left & 1u)) {
    c[0] = data[0];
    left &= ~1u;
  }
  for (; left != 0; left &= left - 1) {
    const uint32_t k = static_cast<uint32_t>(__builtin_ctz(left));
    const uint32_t pos = h264swZigZag4x4[k];
    c[pos] = static_cast<int32_t>(static_cast<uint32_t>(data[k] * v[kScaleClass[pos]]) << qpDiv);
  }
  if ((coeffMask & ~kFirstRowMask) == 0) {
    // Only the first row: one 1-D transform, the same down every column.
    transform4(c[0], c[1], c[2], c[3]);
    for (uint32_t x = 0; x < 4; ++x) {
      int32_t s = (c[x] + 32) >> 6;
      if (!inRange(s)) return H264SW_NOK;
      data[x] = data[4 + x] = data[8 + x] = data[12 + x] = s;
    }
    return H264SW_OK;
  }
  for (uint32_t y = 0; y < 4; ++y) transform4(c[4 * y], c[4 * y + 1], c[4 * y + 2], c[4 * y + 3]);
  // The rounding of every output, added once to the first row: each column transform passes its
  // first entry with a plus sign into all four outputs.
  for (uint32_t x = 0; x < 4; ++x) c[x] += 32;
  for (uint32_t x = 0; x < 4; ++x) transform4(c[x], c[4 + x], c[8 + x], c[12 + x]);
  // Out of range when any s + 512 leaves 0..1023 (a negative one wraps far above).
  uint32_t range = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    const int32_t s = c[i] >> 6;
    range |= static_cast<uint32_t>(s + 512);
    data[i] = s;
  }
  return range < 1024 ? H264SW_OK : H264SW_NOK;
}

void h264swProcessLumaDc(int32_t* data, uint32_t qp) {
  int32_t c[16];
  for (uint32_t k = 0; k < 16; ++k) c[h264swZigZag4x4[k]] = data[k];
  for (uint32_t y = 0; y < 4; ++y) {
    int32_t* row = &c[4 * y];
    int32_t a = row[0] + row[1], b = row[0] - row[1], e = row[2] + row[3], f = row[2] - row[3];
    row[0] = a + e;
    row[1] = a - e;
    row[2] = b - f;
    row[3] = b + f;
  }
  for (uint32_t x = 0; x < 4; ++x) {
    int32_t a = c[x] + c[4 + x], b = c[x] - c[4 + x], e = c[8 + x] + c[12 + x],
            f = c[8 + x] - c[12 + x];
    c[x] = a + e;
    c[4 + x] = a - e;
    c[8 + x] = b - f;
    c[12 + x] = b + f;
  }
  const int32_t v = h264swLevelScale[qp % 6][0];
  const uint32_t qpDiv = qp / 6;
  for (uint32_t i = 0; i < 16; ++i) {
    if (qp >= 12) {
      data[i] = static_cast<int32_t>(static_cast<uint32_t>(c[i] * v) << (qpDiv - 2));
    } else {
      data[i] = (c[i] * v + (1 << (1 - qpDiv))) >> (2 - qpDiv);
    }
  }
}

void h264swProcessChromaDc(int32_t* data, uint32_t qpc) {
  const int32_t v = h264swLevelScale[qpc % 6][0];
  const uint32_t qpDiv = qpc / 6;
  for (uint32_t p = 0; p < 2; ++p) {
    int32_t* d = data + 4 * p;
    int32_t f[4] = {d[0] + d[1] + d[2] + d[3], d[0] - d[1] + d[2] - d[3],
                    d[0] + d[1] - d[2] - d[3], d[0] - d[1] - d[2] + d[3]};
    for (uint32_t i = 0; i < 4; ++i) {
      d[i] = qpc >= 6 ? static_cast<int32_t>(static_cast<uint32_t>(f[i] * v) << (qpDiv - 1))
                      : (f[i] * v) >> 1;
    }
  }
}
