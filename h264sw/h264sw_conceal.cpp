/*
 * Fills in the macroblocks whose `decoded` flag is 0, working outward from the first decoded one.
 * h264swConceal picks the reference and the order, and ConcealMb builds one 384-byte block and
 * writes it into the image. Where no reference is used, readEdges reduces the bordering lines to
 * sums and slopes, and fillPlane turns them into a mean plus a gradient for each colour plane.
 * Each macroblock done this way is then flagged decoded, so its samples can feed the next fill.
 */
#include "h264sw_conceal.h"

#include <string.h>

#include "h264sw_image.h"
#include "h264sw_reconstruct.h"
#include "h264sw_util.h"

namespace {

inline bool isISliceType(uint32_t sliceType) { return sliceType == 2 || sliceType == 7; }
inline bool isPSliceType(uint32_t sliceType) { return sliceType == 0 || sliceType == 5; }

inline uint8_t clip1(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The four edge lines of one plane around a block of n x n samples (n 16 or 8) at `block`
// (row stride `stride`); a line is read only when that neighbour is usable.
struct Edges {
  int32_t sum[4];     // above, below, left, right
  int32_t slope[4];   // (g0 + g1) - (g2 + g3) of each line
};

void readEdges(const uint8_t* block, uint32_t stride, uint32_t n, const bool usable[4],
               Edges* e) {
  const uint32_t g = n / 4;  // samples per group
  for (uint32_t k = 0; k < 4; ++k) {
    // Unusable lines stay zero, so fillPlane can add up the entries without testing them.
    e->sum[k] = e->slope[k] = 0;
    if (!usable[k]) continue;
    const uint8_t* p;
    uint32_t step;
    switch (k) {
      case 0: p = block - stride; step = 1; break;
      case 1: p = block + n * stride; step = 1; break;
      case 2: p = block - 1; step = stride; break;
      default: p = block + n; step = stride; break;
    }
    int32_t groups[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < n; ++i) groups[i / g] += p[i * step];
    e->sum[k] = groups[0] + groups[1] + groups[2] + groups[3];
    e->slope[k] = (groups[0] + groups[1]) - (groups[2] + groups[3]);
  }
}

// Fills an n x n block (n 16 luma, 8 chroma) of `out` (row stride n) from the edges.
void fillPlane(const Edges& e, const bool usable[4], uint32_t n, uint8_t* out) {
  const bool chroma = n == 8;
  const int32_t nV = (usable[0] ? 1 : 0) + (usable[1] ? 1 : 0);
  const int32_t nH = (usable[2] ? 1 : 0) + (usable[3] ? 1 : 0);
  const int32_t count = nV + nH;
  int32_t dc = 0, h = 0, v = 0;
  for (uint32_t k = 0; k < 4; ++k) dc += e.sum[k];
  h = e.slope[0] + e.slope[1];
  v = e.slope[2] + e.slope[3];
  // Makes h half the difference between the left and right half means, for one line or two. Luma
  // with only the line above, eight samples of 120 then eight of 104: slope 128, h = 128 >> 4 = 8,
  // dc = 1792 >> 4 = 112, columns 120, 116, 108, 104.
  const int32_t base = chroma ? 2 : 3;     // slope shift beyond the line count
  const int32_t cross = chroma ? 4 : 5;    // shift of a difference of two opposite lines
  if (nV > 0) h >>= nV + base;
  else if (usable[2] && usable[3]) h = (e.sum[2] - e.sum[3]) >> cross;
  else h = 0;
  if (nH > 0) v >>= nH + base;
  else if (usable[0] && usable[1]) v = (e.sum[0] - e.sum[1]) >> cross;
  else v = 0;
  const int32_t dcShift = chroma ? 3 : 4;  // for one line
  switch (count) {
    case 1: dc >>= dcShift; break;
    case 2: dc >>= dcShift + 1; break;
    // Approximates division by 48 samples (24 for chroma), slightly low: three luma lines of 128
    // sum to 6144 and give 126.
    case 3: dc = (dc * 21) >> (chroma ? 9 : 10); break;
    // Four lines, or none: then dc is 0 and the block comes out all zero.
    default: dc >>= dcShift + 2; break;
  }
  const int32_t hc[4] = {h, h >> 1, -(h >> 1), -h};
  const int32_t vr[4] = {v, v >> 1, -(v >> 1), -v};
  const uint32_t shift = chroma ? 1 : 2;
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) out[y * n + x] = clip1(dc + hc[x >> shift] + vr[y >> shift]);
}

}  // namespace

uint32_t ConcealMb(h264swMbState* mb, h264swImage* image, uint32_t row, uint32_t col,
                   uint32_t sliceType, const uint8_t* refPicture) {
  const uint32_t w = image->width, ht = image->height;
  h264swSetCurrImageMbPointers(image, row * w + col);
  // The loop filter takes types from 6 up as intra, so it ignores this macroblock's coefficients
  // and vectors, which are not reset here.
  mb->mbType = 6;  // I_NxN
  mb->qpY = 40;
  mb->disableDeblockingFilterIdc = 0;
  mb->filterOffsetA = 0;
  mb->filterOffsetB = 0;
  mb->chromaQpIndexOffset = 0;

  alignas(16) uint8_t block[H264SW_MB_BYTES];
  if (!isISliceType(sliceType) && refPicture) {
    // The co-located area of the reference: vector (0, 0), one 16x16 partition, through the
    // full-sample path of the sample prediction.
    h264swImage ref = *image;
    ref.data = const_cast<uint8_t*>(refPicture);
    const h264swMv zero = {0, 0};
    h264swPredictSamples(block, &zero, &ref, 16 * col, 16 * row, 0, 0, 16, 16);
  } else {
    // The position tests come first because `mb` is indexed as part of the picture's raster array,
    // and a neighbour beyond the border must not be read.
    const bool usable[4] = {row > 0 && (mb - w)->decoded != 0,
                            row + 1 < ht && (mb + w)->decoded != 0,
                            col > 0 && (mb - 1)->decoded != 0,
                            col + 1 < w && (mb + 1)->decoded != 0};
    Edges e;
    readEdges(image->luma, 16 * w, 16, usable, &e);
    fillPlane(e, usable, 16, block);
    readEdges(image->cb, 8 * w, 8, usable, &e);
    fillPlane(e, usable, 8, block + 256);
    readEdges(image->cr, 8 * w, 8, usable, &e);
    fillPlane(e, usable, 8, block + 320);
  }
  h264swWriteMacroblock(image, block);
  return H264SW_OK;
}

uint32_t h264swConceal(h264swStorage* s, h264swImage* image, uint32_t sliceType) {
  h264swMbState* mbs = s->mb;
  const uint32_t w = image->width, h = image->height;
  const uint32_t size = s->picSizeInMbs;
  if (!mbs || !image->data || w == 0 || h == 0 || size != w * h) return H264SW_OK;

  const uint8_t* ref = nullptr;
  // For other slice types `ref` stays null, which leads ConcealMb to the edge fill.
  if (isPSliceType(sliceType)) {
    for (uint32_t i = 0; i < 16 && !ref; ++i) ref = h264swGetRefPicData(&s->dpb, i);
  }

  uint32_t first = 0;
  while (first < size && mbs[first].decoded == 0) ++first;
  if (first == size) {
    if (ref && ref != image->data) memcpy(image->data, ref, size_t{size} * H264SW_MB_BYTES);
    else if (!ref) memset(image->data, 128, size_t{size} * H264SW_MB_BYTES);
    for (uint32_t i = 0; i < size; ++i) mbs[i].disableDeblockingFilterIdc = 1;
    // Sets the count outright and leaves `decoded` at 0, whereas the lambda below adds to the
    // existing count.
    s->numConcealedMbs = size;
    return H264SW_OK;
  }

  const uint32_t k = first / w, j = first % w;
  auto conceal = [&](uint32_t row, uint32_t col) {
    h264swMbState* mb = &mbs[row * w + col];
    ConcealMb(mb, image, row, col, sliceType, ref);
    mb->decoded = 1;
    s->numConcealedMbs++;
  };
  // Needs no `decoded` test, since everything before `first` is missing. With w = 4 and first = 6
  // the order is 5, 4, then 7 if missing, then 0 to 3, then the rows below.
  for (uint32_t col = j; col-- > 0;) conceal(k, col);
  for (uint32_t col = j + 1; col < w; ++col)
    if (mbs[k * w + col].decoded == 0) conceal(k, col);
  // Row k is complete by now, so going upward gives each macroblock a finished neighbour below.
  for (uint32_t col = 0; col < w; ++col)
    for (uint32_t row = k; row-- > 0;) conceal(row, col);
  for (uint32_t row = k + 1; row < h; ++row)
    for (uint32_t col = 0; col < w; ++col)
      if (mbs[row * w + col].decoded == 0) conceal(row, col);
  return H264SW_OK;
}
