#include "h264sw_deblocking.h"

#include <stddef.h>

#include "h264sw_image.h"
#include "h264sw_transform.h"

namespace {

// alpha' by indexA, beta' by indexB, tC0' by indexA for bS 1, 2, 3.
constexpr uint8_t alphas[52] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   4,   4,
    5,  6,  7,  8,  9,  10, 12, 13, 15,  17,  20,  22,  25,  28,  32,  36,  40,  45,
    50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};

constexpr uint8_t betas[52] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,
    6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};

constexpr uint8_t tc0[52][3] = {
    {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},    {0, 0, 0},   {0, 0, 0},
    {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},    {0, 0, 0},   {0, 0, 0},
    {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 1},   {0, 0, 1},    {0, 0, 1},   {0, 0, 1},
    {0, 1, 1},   {0, 1, 1},   {1, 1, 1},   {1, 1, 1},   {1, 1, 1},    {1, 1, 1},   {1, 1, 2},
    {1, 1, 2},   {1, 1, 2},   {1, 1, 2},   {1, 2, 3},   {1, 2, 3},    {2, 2, 3},   {2, 2, 4},
    {2, 3, 4},   {2, 3, 4},   {3, 3, 5},   {3, 4, 6},   {3, 4, 6},    {4, 5, 7},   {4, 5, 8},
    {4, 6, 9},   {5, 7, 10},  {6, 8, 11},  {6, 8, 13},  {7, 10, 14},  {8, 11, 16}, {9, 12, 18},
    {10, 13, 20}, {11, 15, 23}, {13, 17, 25}};

// luma4x4BlkIdx of the block at raster position 4 x row + column.
constexpr uint8_t kBlk[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

inline bool isIntra(const h264swMbState* mb) { return mb->mbType >= 6; }

inline uint32_t absDiff(int32_t a, int32_t b) {
  return static_cast<uint32_t>(a > b ? a - b : b - a);
}

// Motion test between block p of macroblock mp and block q of macroblock mq.
inline uint32_t motionDiffers(const h264swMbState* mp, uint32_t p, const h264swMbState* mq,
                              uint32_t q) {
  if (mp->refPic[p >> 2] != mq->refPic[q >> 2]) return 1;
  if (absDiff(mp->mv[p].hor, mq->mv[q].hor) >= 4) return 1;
  if (absDiff(mp->mv[p].ver, mq->mv[q].ver) >= 4) return 1;
  return 0;
}

// Strength of an edge between two inter blocks (either macroblock edge or inner edge).
inline uint32_t interStrength(const h264swMbState* mp, uint32_t p, const h264swMbState* mq,
                              uint32_t q) {
  if (mp->totalCoeff[p] != 0 || mq->totalCoeff[q] != 0) return 2;
  return motionDiffers(mp, p, mq, q);
}

// Top macroblock edge: current blocks of raster row 0 against the bottom row of mbB.
void topEdgeStrengths(const h264swMbState* mb, h264swBoundaryStrength* bS) {
  const h264swMbState* n = mb->mbB;
  if (isIntra(mb) || isIntra(n)) {
    for (uint32_t c = 0; c < 4; ++c) bS[c].top = 4;
    return;
  }
  for (uint32_t c = 0; c < 4; ++c) bS[c].top = interStrength(n, kBlk[12 + c], mb, kBlk[c]);
}

// Left macroblock edge: current blocks of raster column 0 against the right column of mbA.
void leftEdgeStrengths(const h264swMbState* mb, h264swBoundaryStrength* bS) {
  const h264swMbState* n = mb->mbA;
  if (isIntra(mb) || isIntra(n)) {
    for (uint32_t r = 0; r < 4; ++r) bS[4 * r].left = 4;
    return;
  }
  for (uint32_t r = 0; r < 4; ++r)
    bS[4 * r].left = interStrength(n, kBlk[4 * r + 3], mb, kBlk[4 * r]);
}

// Inner edges of an inter macroblock with the motion test on every edge.
void innerStrengthsAll(const h264swMbState* mb, h264swBoundaryStrength* bS) {
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t r = i >> 2, c = i & 3;
    if (r > 0) bS[i].top = interStrength(mb, kBlk[i - 4], mb, kBlk[i]);
    if (c > 0) bS[i].left = interStrength(mb, kBlk[i - 1], mb, kBlk[i]);
  }
}

// Inner edges with coefficients only, then the motion test on the edges of one partition
// border: the horizontal edge at block row 2 (16x8) or the vertical edge at block column 2 (8x16).
void innerStrengthsTwoPartitions(const h264swMbState* mb, h264swBoundaryStrength* bS,
                                 bool horizontalBorder) {
  GetBoundaryStrengthsA(mb, bS);
  for (uint32_t k = 0; k < 4; ++k) {
    if (horizontalBorder) {
      h264swBoundaryStrength& e = bS[8 + k];
      if (e.top == 0) e.top = InnerBoundaryStrength2(mb, kBlk[4 + k], kBlk[8 + k]);
    } else {
      h264swBoundaryStrength& e = bS[4 * k + 2];
      if (e.left == 0) e.left = InnerBoundaryStrength2(mb, kBlk[4 * k + 1], kBlk[4 * k + 2]);
    }
  }
}

#define H264SW_ALWAYS_INLINE inline __attribute__((always_inline))

H264SW_ALWAYS_INLINE int32_t clip3(int32_t lo, int32_t hi, int32_t v) {
  return v < lo ? lo : v > hi ? hi : v;
}

// |a - b| < limit for limit >= 1, in one comparison.
H264SW_ALWAYS_INLINE bool below(int32_t a, int32_t b, int32_t limit) {
  return static_cast<uint32_t>(a - b + limit - 1) < static_cast<uint32_t>(2 * limit - 1);
}

inline const uint8_t* clipTable() { return h264swClip.v + 512; }

// The thresholds of one edge as plain numbers.
struct EdgeValues {
  int32_t alpha, beta, tc0;
  const uint8_t* clip;
};

// One line of luma samples across an edge with strength 1..3; q points at q0, kStep (or `step`
// when kStep is 0) is the distance between successive samples across the edge.
template <int kStep>
H264SW_ALWAYS_INLINE void lumaLineNormal(uint8_t* q, ptrdiff_t step, const EdgeValues& e) {
  const ptrdiff_t s = kStep ? kStep : step;
  const int32_t p0 = q[-s], q0 = q[0];
  if (!below(p0, q0, e.alpha)) return;
  const int32_t p1 = q[-2 * s], q1 = q[s];
  if (!below(p1, p0, e.beta) || !below(q1, q0, e.beta)) return;
  const int32_t p2 = q[-3 * s], q2 = q[2 * s];
  const int32_t tc0 = e.tc0;
  int32_t tc = tc0;
  const int32_t avg = (p0 + q0 + 1) >> 1;
  if (below(p2, p0, e.beta)) {
    q[-2 * s] = static_cast<uint8_t>(p1 + clip3(-tc0, tc0, (p2 + avg - 2 * p1) >> 1));
    ++tc;
  }
  if (below(q2, q0, e.beta)) {
    q[s] = static_cast<uint8_t>(q1 + clip3(-tc0, tc0, (q2 + avg - 2 * q1) >> 1));
    ++tc;
  }
  const int32_t delta = clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
  q[-s] = e.clip[p0 + delta];
  q[0] = e.clip[q0 - delta];
}

// The same with strength 4.
template <int kStep>
H264SW_ALWAYS_INLINE void lumaLineStrong(uint8_t* q, ptrdiff_t step, const EdgeValues& e) {
  const ptrdiff_t s = kStep ? kStep : step;
  const int32_t p0 = q[-s], q0 = q[0];
  if (!below(p0, q0, e.alpha)) return;
  const int32_t p1 = q[-2 * s], q1 = q[s];
  if (!below(p1, p0, e.beta) || !below(q1, q0, e.beta)) return;
  const int32_t p2 = q[-3 * s], q2 = q[2 * s];
  const bool small = below(p0, q0, (e.alpha >> 2) + 2);
  if (small && below(p2, p0, e.beta)) {
    const int32_t p3 = q[-4 * s];
    q[-s] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
    q[-2 * s] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
    q[-3 * s] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
  } else {
    q[-s] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
  }
  if (small && below(q2, q0, e.beta)) {
    const int32_t q3 = q[3 * s];
    q[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
    q[s] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
    q[2 * s] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
  } else {
    q[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
  }
}

template <int kStep>
H264SW_ALWAYS_INLINE void chromaLine(uint8_t* q, ptrdiff_t step, bool strong,
                                     const EdgeValues& e) {
  const ptrdiff_t s = kStep ? kStep : step;
  const int32_t p0 = q[-s], q0 = q[0];
  if (!below(p0, q0, e.alpha)) return;
  const int32_t p1 = q[-2 * s], q1 = q[s];
  if (!below(p1, p0, e.beta) || !below(q1, q0, e.beta)) return;
  if (!strong) {
    const int32_t tc = e.tc0 + 1;
    const int32_t delta = clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
    q[-s] = e.clip[p0 + delta];
    q[0] = e.clip[q0 - delta];
  } else {
    q[-s] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    q[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
  }
}

// The values of an edge of strength bS; false when nothing on it can change (alpha or beta 0).
H264SW_ALWAYS_INLINE bool edgeValues(uint32_t bS, const h264swEdgeThreshold* t, EdgeValues* e) {
  if (t->alpha == 0 || t->beta == 0) return false;
  e->alpha = static_cast<int32_t>(t->alpha);
  e->beta = static_cast<int32_t>(t->beta);
  e->tc0 = bS < 4 ? t->tc0[bS - 1] : 0;
  e->clip = clipTable();
  return true;
}

// `lines` luma lines across an edge: vertical edges (kStep 1, lines `stride` apart) or
// horizontal ones (kStep 0, samples `stride` apart, lines side by side).
template <int kStep>
H264SW_ALWAYS_INLINE void lumaLines(uint8_t* q, uint32_t bS, const h264swEdgeThreshold* t,
                                    ptrdiff_t stride, uint32_t lines) {
  EdgeValues e;
  if (!edgeValues(bS, t, &e)) return;
  const ptrdiff_t next = kStep ? stride : 1;
  if (bS < 4) {
    for (uint32_t i = 0; i < lines; ++i, q += next) lumaLineNormal<kStep>(q, stride, e);
  } else {
    for (uint32_t i = 0; i < lines; ++i, q += next) lumaLineStrong<kStep>(q, stride, e);
  }
}

template <int kStep>
H264SW_ALWAYS_INLINE void chromaLines(uint8_t* q, uint32_t bS, const h264swEdgeThreshold* t,
                                      ptrdiff_t stride, uint32_t lines) {
  EdgeValues e;
  if (!edgeValues(bS, t, &e)) return;
  const ptrdiff_t next = kStep ? stride : 1;
  const bool strong = bS == 4;
  for (uint32_t i = 0; i < lines; ++i, q += next) chromaLine<kStep>(q, stride, strong, e);
}

// Horizontal luma edge over 16 columns: one run when the four strengths are equal, else four
// segments of four columns.
void filterHorLumaEdge(uint8_t* data, const h264swBoundaryStrength* bS,
                       const h264swEdgeThreshold* t, uint32_t stride) {
  const ptrdiff_t s = static_cast<ptrdiff_t>(stride);
  if (bS[0].top == bS[1].top && bS[0].top == bS[2].top && bS[0].top == bS[3].top) {
    if (bS[0].top != 0) lumaLines<0>(data, bS[0].top, t, s, 16);
    return;
  }
  for (uint32_t c = 0; c < 4; ++c)
    if (bS[c].top != 0) lumaLines<0>(data + 4 * c, bS[c].top, t, s, 4);
}

// Horizontal chroma edge, columns 2c and 2c + 1 with the top strength of luma entry c.
void filterHorChromaEdge(uint8_t* data, const h264swBoundaryStrength* bS,
                         const h264swEdgeThreshold* t, uint32_t stride) {
  if (bS[0].top == bS[1].top && bS[0].top == bS[2].top && bS[0].top == bS[3].top) {
    if (bS[0].top != 0) FilterHorChroma(data, bS[0].top, t, stride);
    return;
  }
  const ptrdiff_t s = static_cast<ptrdiff_t>(stride);
  for (uint32_t c = 0; c < 4; ++c)
    if (bS[c].top != 0) chromaLines<0>(data + 2 * c, bS[c].top, t, s, 2);
}

inline uint32_t chromaQp(uint32_t qpY, int32_t offset) {
  return h264swQpC[clip3(0, 51, static_cast<int32_t>(qpY) + offset)];
}

struct MbThresholds {
  h264swEdgeThreshold top, left, inner;
};

// The three threshold records of one colour kind; the edge records reuse the inner one when
// the neighbour's quantiser equals the current one.
void deriveThresholds(const h264swMbState* mb, bool chroma, bool top, bool left,
                      MbThresholds* t) {
  const int32_t off = mb->chromaQpIndexOffset;
  const uint32_t qp = chroma ? chromaQp(mb->qpY, off) : mb->qpY;
  t->inner = h264swEdgeThresholds(mb, mb->qpY, mb->qpY, chroma);
  t->top = t->left = t->inner;
  if (top) {
    const uint32_t qb = chroma ? chromaQp(mb->mbB->qpY, off) : mb->mbB->qpY;
    t->top = qb == qp ? t->inner : h264swEdgeThresholds(mb, mb->mbB->qpY, mb->qpY, chroma);
  }
  if (left) {
    const uint32_t qa = chroma ? chromaQp(mb->mbA->qpY, off) : mb->mbA->qpY;
    t->left = qa == qp ? t->inner : h264swEdgeThresholds(mb, mb->mbA->qpY, mb->qpY, chroma);
  }
}

void filterMacroblock(const h264swMbState* mb, const h264swBoundaryStrength* bS, uint8_t* luma,
                      uint8_t* cb, uint8_t* cr, uint32_t width, bool top, bool left) {
  MbThresholds t;
  deriveThresholds(mb, false, top, left, &t);
  const uint32_t ls = 16 * width;
  for (uint32_t r = 0; r < 4; ++r) {
    uint8_t* row = luma + 4 * r * ls;
    for (uint32_t c = 0; c < 4; ++c) {
      const uint32_t s = bS[4 * r + c].left;
      if (s != 0) lumaLines<1>(row + 4 * c, s, c == 0 ? &t.left : &t.inner, ls, 4);
    }
    filterHorLumaEdge(row, &bS[4 * r], r == 0 ? &t.top : &t.inner, ls);
  }

  deriveThresholds(mb, true, top, left, &t);
  const uint32_t cs = 8 * width;
  for (uint32_t r = 0; r < 2; ++r) {
    for (uint32_t c = 0; c < 2; ++c) {
      const h264swEdgeThreshold* th = c == 0 ? &t.left : &t.inner;
      const uint32_t s0 = bS[4 * (2 * r) + 2 * c].left;
      const uint32_t s1 = bS[4 * (2 * r + 1) + 2 * c].left;
      const uint32_t x = 4 * c;
      if (s0 != 0) {
        chromaLines<1>(cb + 4 * r * cs + x, s0, th, cs, 2);
        chromaLines<1>(cr + 4 * r * cs + x, s0, th, cs, 2);
      }
      if (s1 != 0) {
        chromaLines<1>(cb + (4 * r + 2) * cs + x, s1, th, cs, 2);
        chromaLines<1>(cr + (4 * r + 2) * cs + x, s1, th, cs, 2);
      }
    }
    const h264swEdgeThreshold* th = r == 0 ? &t.top : &t.inner;
    filterHorChromaEdge(cb + 4 * r * cs, &bS[8 * r], th, cs);
    filterHorChromaEdge(cr + 4 * r * cs, &bS[8 * r], th, cs);
  }
}

}  // namespace

void GetBoundaryStrengthsA(const h264swMbState* mb, h264swBoundaryStrength* bS) {
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t r = i >> 2, c = i & 3;
    if (r > 0) bS[i].top = (mb->totalCoeff[kBlk[i - 4]] | mb->totalCoeff[kBlk[i]]) != 0 ? 2 : 0;
    if (c > 0) bS[i].left = (mb->totalCoeff[kBlk[i - 1]] | mb->totalCoeff[kBlk[i]]) != 0 ? 2 : 0;
  }
}

uint32_t InnerBoundaryStrength2(const h264swMbState* mb, uint32_t blockP, uint32_t blockQ) {
  return motionDiffers(mb, blockP, mb, blockQ);
}

namespace {

// True when none of the 16 luma blocks of `mb` has coefficients.
inline bool noLumaCoefficients(const h264swMbState* mb) {
  int32_t any = 0;
  for (uint32_t b = 0; b < 16; ++b) any |= mb->totalCoeff[b];
  return any == 0;
}

// One partition without coefficients (P_Skip or P_L0_16x16 with no luma residual).
inline bool plainInter(const h264swMbState* mb) { return mb->mbType <= 1 && noLumaCoefficients(mb); }

}  // namespace

bool h264swGetBoundaryStrengths(const h264swMbState* mb, h264swBoundaryStrength* bS,
                                bool filterTop, bool filterLeft) {
  if (plainInter(mb)) {
    // Common in still or slowly moving content: no inner edge, and toward a neighbour of the
    // same kind one motion test for the whole edge.
    uint32_t any = 0;
    for (uint32_t i = 0; i < 16; ++i) bS[i].top = bS[i].left = 0;
    if (filterTop) {
      if (plainInter(mb->mbB)) {
        const uint32_t s = motionDiffers(mb->mbB, 0, mb, 0);
        for (uint32_t k = 0; k < 4; ++k) bS[k].top = s;
      } else {
        topEdgeStrengths(mb, bS);
      }
      for (uint32_t k = 0; k < 4; ++k) any |= bS[k].top;
    }
    if (filterLeft) {
      if (plainInter(mb->mbA)) {
        const uint32_t s = motionDiffers(mb->mbA, 0, mb, 0);
        for (uint32_t k = 0; k < 4; ++k) bS[4 * k].left = s;
      } else {
        leftEdgeStrengths(mb, bS);
      }
      for (uint32_t k = 0; k < 4; ++k) any |= bS[4 * k].left;
    }
    return any != 0;
  }
  if (filterTop) {
    topEdgeStrengths(mb, bS);
  } else {
    for (uint32_t c = 0; c < 4; ++c) bS[c].top = 0;
  }
  if (filterLeft) {
    leftEdgeStrengths(mb, bS);
  } else {
    for (uint32_t r = 0; r < 4; ++r) bS[4 * r].left = 0;
  }
  if (isIntra(mb)) {
    for (uint32_t i = 0; i < 16; ++i) {
      if (i >= 4) bS[i].top = 3;
      if (i & 3) bS[i].left = 3;
    }
    return true;
  }
  switch (mb->mbType) {
    case 0:  // P_Skip
    case 1:  // P_L0_16x16
      GetBoundaryStrengthsA(mb, bS);
      break;
    case 2:  // P_L0_L0_16x8
      innerStrengthsTwoPartitions(mb, bS, true);
      break;
    case 3:  // P_L0_L0_8x16
      innerStrengthsTwoPartitions(mb, bS, false);
      break;
    default:  // P_8x8, P_8x8ref0
      innerStrengthsAll(mb, bS);
      break;
  }
  uint32_t any = 0;
  for (uint32_t i = 0; i < 16; ++i) any |= bS[i].top | bS[i].left;
  return any != 0;
}

h264swEdgeThreshold h264swEdgeThresholds(const h264swMbState* mb, uint32_t qpP, uint32_t qpQ,
                                         bool chroma) {
  uint32_t p = qpP, q = qpQ;
  if (chroma) {
    p = chromaQp(qpP, mb->chromaQpIndexOffset);
    q = chromaQp(qpQ, mb->chromaQpIndexOffset);
  }
  const int32_t qpAv = static_cast<int32_t>((p + q + 1) >> 1);
  const int32_t indexA = clip3(0, 51, qpAv + mb->filterOffsetA);
  const int32_t indexB = clip3(0, 51, qpAv + mb->filterOffsetB);
  return h264swEdgeThreshold{tc0[indexA], alphas[indexA], betas[indexB]};
}

void FilterVerLumaEdge(uint8_t* data, uint32_t bS, const h264swEdgeThreshold* thresholds,
                       uint32_t imageWidth) {
  lumaLines<1>(data, bS, thresholds, static_cast<ptrdiff_t>(imageWidth), 4);
}

void FilterVerChromaEdge(uint8_t* data, uint32_t bS, const h264swEdgeThreshold* thresholds,
                         uint32_t width) {
  chromaLines<1>(data, bS, thresholds, static_cast<ptrdiff_t>(width), 2);
}

void FilterHorChroma(uint8_t* data, uint32_t bS, const h264swEdgeThreshold* thresholds,
                     uint32_t width) {
  chromaLines<0>(data, bS, thresholds, static_cast<ptrdiff_t>(width), 8);
}

void h264swFilterPicture(h264swImage* image, h264swMbState* mb) {
  if (!image || !mb || !image->data || image->width == 0 || image->height == 0) return;
  const uint32_t w = image->width, h = image->height;
  uint8_t* const lumaPlane = image->data;
  uint8_t* const cbPlane = lumaPlane + 256 * w * h;
  uint8_t* const crPlane = cbPlane + 64 * w * h;
  h264swBoundaryStrength bS[16];
  for (uint32_t row = 0; row < h; ++row) {
    for (uint32_t col = 0; col < w; ++col) {
      const h264swMbState* m = &mb[row * w + col];
      const uint32_t idc = m->disableDeblockingFilterIdc;
      if (idc == 1) continue;
      const bool top = m->mbB && !(idc == 2 && m->mbB->sliceId != m->sliceId);
      const bool left = m->mbA && !(idc == 2 && m->mbA->sliceId != m->sliceId);
      if (!h264swGetBoundaryStrengths(m, bS, top, left)) continue;
      filterMacroblock(m, bS, lumaPlane + row * 256 * w + col * 16,
                       cbPlane + row * 64 * w + col * 8, crPlane + row * 64 * w + col * 8, w, top,
                       left);
    }
  }
}
