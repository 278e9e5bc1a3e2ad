// The loop filter on hand-made macroblock states: boundary strengths of macroblock and inner
// edges, thresholds at the ends of the index range, and the driver's choice of edges (filter
// off, slice borders, the picture's first row and column).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "h264sw_deblocking.h"
#include "h264sw_macroblock_layer.h"

namespace {

uint8_t* const kRef0 = reinterpret_cast<uint8_t*>(0x1000);
uint8_t* const kRef1 = reinterpret_cast<uint8_t*>(0x2000);

h264swMbState interMb(uint32_t type = 1, int16_t hor = 0, int16_t ver = 0,
                      uint8_t* ref = kRef0) {
  h264swMbState m{};
  m.mbType = type;
  m.sliceId = 1;
  m.qpY = 30;
  for (auto& v : m.mv) v = {hor, ver};
  for (auto& r : m.refPic) r = ref;
  return m;
}

struct Neighbour {
  const char* name;
  h264swMbState current;
  h264swMbState other;
  uint32_t strength;  // on all four block pairs of the shared edge
};

// The same table for the top edge (other above) and the left edge (other to the left).
TEST(H264swDeblocking, MacroblockEdgeStrengths) {
  h264swMbState coeff = interMb();
  coeff.totalCoeff[0] = coeff.totalCoeff[1] = coeff.totalCoeff[2] = coeff.totalCoeff[4] =
      coeff.totalCoeff[5] = coeff.totalCoeff[8] = coeff.totalCoeff[10] = 1;
  h264swMbState intra = interMb(H264SW_I_NXN);
  h264swMbState pcm = interMb(H264SW_I_PCM);
  h264swMbState sameRefOtherIndex = interMb();
  sameRefOtherIndex.refIdx[0] = sameRefOtherIndex.refIdx[1] = sameRefOtherIndex.refIdx[2] =
      sameRefOtherIndex.refIdx[3] = 2;
  const Neighbour cases[] = {
      {"equal motion", interMb(), interMb(), 0},
      {"vectors (0, 0) and (3, 0)", interMb(1, 0, 0), interMb(1, 3, 0), 0},
      {"vectors (0, 0) and (4, 0)", interMb(1, 0, 0), interMb(1, 4, 0), 1},
      {"vectors (0, -3) and (0, 0)", interMb(1, 0, -3), interMb(1, 0, 0), 0},
      {"vectors (0, 4) and (0, 0)", interMb(1, 0, 4), interMb(1, 0, 0), 1},
      {"vectors (-2, 0) and (2, 0)", interMb(1, -2, 0), interMb(1, 2, 0), 1},
      {"two reference pictures, equal indices", interMb(1, 0, 0, kRef0),
       interMb(1, 0, 0, kRef1), 1},
      {"two indices of one picture", sameRefOtherIndex, interMb(), 0},
      {"coefficients on the current side", coeff, interMb(), 2},
      {"intra current", intra, interMb(), 4},
      {"intra neighbour", interMb(), intra, 4},
      {"I_PCM neighbour", interMb(0), pcm, 4},
  };
  for (const Neighbour& c : cases) {
    SCOPED_TRACE(c.name);
    h264swBoundaryStrength bS[16];
    h264swMbState cur = c.current, other = c.other;
    cur.mbB = &other;
    ASSERT_TRUE(h264swGetBoundaryStrengths(&cur, bS, true, false) || c.strength == 0);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(bS[k].top, c.strength) << "top " << k;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(bS[4 * k].left, 0u) << "left " << k;
    cur.mbB = nullptr;
    cur.mbA = &other;
    h264swGetBoundaryStrengths(&cur, bS, false, true);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(bS[4 * k].left, c.strength) << "left " << k;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(bS[k].top, 0u) << "top " << k;
  }
}

TEST(H264swDeblocking, MacroblockEdgePairsTheFacingBlocks) {
  // Coefficients only in the neighbour's bottom-right block (15) and right column: the top edge
  // takes block 15 for column 3, the left edge blocks 5, 7, 13, 15 for rows 0..3.
  h264swMbState cur = interMb(), above = interMb(), left = interMb();
  above.totalCoeff[15] = 3;
  left.totalCoeff[7] = 1;  // raster row 1
  cur.mbB = &above;
  cur.mbA = &left;
  h264swBoundaryStrength bS[16];
  ASSERT_TRUE(h264swGetBoundaryStrengths(&cur, bS, true, true));
  EXPECT_EQ(bS[0].top, 0u);
  EXPECT_EQ(bS[3].top, 2u);
  EXPECT_EQ(bS[0].left, 0u);
  EXPECT_EQ(bS[4].left, 2u);
  EXPECT_EQ(bS[8].left, 0u);
  // Vectors of the facing blocks only: the neighbour (8x8 partitions) moves its top row, not
  // its bottom row.
  above = interMb(H264SW_P_8X8);
  for (int b : {0, 1, 4, 5}) above.mv[b] = {16, 0};
  h264swGetBoundaryStrengths(&cur, bS, true, false);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(bS[k].top, 0u);
}

struct Inner {
  const char* name;
  h264swMbState mb;
  // Expected inner strengths: top of raster entries 4..15, then left of entries with column > 0.
  std::vector<uint32_t> top;   // 12 values, rows 1..3
  std::vector<uint32_t> left;  // 12 values, columns 1..3 of rows 0..3
};

TEST(H264swDeblocking, InnerEdgeStrengths) {
  const std::vector<uint32_t> zero(12, 0), three(12, 3);
  // 16x8: lower partition moved by 4: only the edge at y = 8 (row 2) sees it.
  h264swMbState p16x8 = interMb(2);
  for (int b = 8; b < 16; ++b) p16x8.mv[b] = {0, 4};
  // 8x16: right partition on another picture: only the edge at x = 8 (column 2).
  h264swMbState p8x16 = interMb(3);
  p8x16.refPic[1] = p8x16.refPic[3] = kRef1;
  // 16x16 with a vector that the motion test would see: ignored inside one partition.
  h264swMbState p16x16 = interMb(1);
  for (int b = 0; b < 4; ++b) p16x16.mv[b] = {8, 8};
  // Coefficients in block 3 (raster row 1, column 1) of a P_Skip-like macroblock.
  h264swMbState coeff = interMb(0);
  coeff.totalCoeff[3] = 2;
  // 8x8 with a 4x4 sub-block moved in quadrant 0 (block 1: raster row 0, column 1).
  h264swMbState p8x8 = interMb(4);
  p8x8.mv[1] = {-4, 0};
  const Inner cases[] = {
      {"intra", interMb(H264SW_I_NXN), three, three},
      {"16x8", p16x8, {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0}, zero},
      {"8x16", p8x16, zero, {0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0}},
      {"16x16 motion is not tested", p16x16, zero, zero},
      {"coefficients", coeff, {0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0}},
      {"8x8 sub-block", p8x8, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Inner& c : cases) {
    SCOPED_TRACE(c.name);
    h264swBoundaryStrength bS[16];
    h264swGetBoundaryStrengths(&c.mb, bS, false, false);
    std::vector<uint32_t> top, left;
    for (int i = 4; i < 16; ++i) top.push_back(bS[i].top);
    for (int r = 0; r < 4; ++r)
      for (int col = 1; col < 4; ++col) left.push_back(bS[4 * r + col].left);
    EXPECT_EQ(top, c.top);
    EXPECT_EQ(left, c.left);
  }
}

TEST(H264swDeblocking, ConcealedMacroblockIsIntraTowardEveryNeighbour) {
  h264swMbState concealed = interMb(H264SW_I_NXN), above = interMb(), left = interMb(0);
  concealed.qpY = 40;
  concealed.mbB = &above;
  concealed.mbA = &left;
  h264swBoundaryStrength bS[16];
  ASSERT_TRUE(h264swGetBoundaryStrengths(&concealed, bS, true, true));
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(bS[i].top, i < 4 ? 4u : 3u) << i;
    EXPECT_EQ(bS[i].left, i % 4 == 0 ? 4u : 3u) << i;
  }
}

TEST(H264swDeblocking, ThresholdsAtTheEndsOfTheIndexRange) {
  struct Case {
    uint32_t qpP, qpQ;
    int32_t offsetA, offsetB;
    bool chroma;
    uint32_t alpha, beta;
    uint8_t tc0[3];
  } cases[] = {
      {51, 51, 12, 12, false, 255, 18, {13, 17, 25}},
      {50, 51, 12, -12, false, 255, 12, {13, 17, 25}},  // qPav 51; indexB 39
      {0, 0, -12, -12, false, 0, 0, {0, 0, 0}},
      {0, 1, 0, 0, false, 0, 0, {0, 0, 0}},
      {16, 16, 0, 0, false, 4, 2, {0, 0, 0}},
      {40, 30, 0, 0, false, 45, 10, {2, 3, 4}},         // qPav 35
      {51, 51, 0, 0, true, 71, 12, {3, 4, 6}},          // QPc 39 on both sides
      {0, 51, 12, 0, true, 32, 3, {1, 2, 3}},           // QPc 0 and 39: (0 + 39 + 1) >> 1 = 20, + 12
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.qpP << "/" << c.qpQ << " " << c.offsetA << " "
                                    << c.chroma);
    h264swMbState mb = interMb();
    mb.filterOffsetA = c.offsetA;
    mb.filterOffsetB = c.offsetB;
    const h264swEdgeThreshold t = h264swEdgeThresholds(&mb, c.qpP, c.qpQ, c.chroma);
    EXPECT_EQ(t.alpha, c.alpha);
    EXPECT_EQ(t.beta, c.beta);
    EXPECT_EQ(t.tc0[0], c.tc0[0]);
    EXPECT_EQ(t.tc0[1], c.tc0[1]);
    EXPECT_EQ(t.tc0[2], c.tc0[2]);
  }
  // alpha 0 filters nothing, even a step of one.
  h264swMbState mb = interMb();
  mb.filterOffsetA = mb.filterOffsetB = -12;
  const h264swEdgeThreshold t = h264swEdgeThresholds(&mb, 0, 0, false);
  uint8_t rows[4][8];
  for (auto& row : rows)
    for (int x = 0; x < 8; ++x) row[x] = x < 4 ? 100 : 101;
  FilterVerLumaEdge(&rows[0][4], 4, &t, 8);
  for (auto& row : rows)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(row[x], x < 4 ? 100 : 101);
}

// A picture of W x H intra macroblocks, quantiser 40, whose columns alternate between 100 and
// 110 every four samples: every vertical 4x4 edge is a small step the filter smooths.
struct Picture {
  uint32_t w, h;
  std::vector<uint8_t> samples;
  std::vector<h264swMbState> mbs;
  h264swImage image{};
  Picture(uint32_t width, uint32_t height)
      : w(width), h(height), samples(384 * width * height), mbs(width * height) {
    for (uint32_t y = 0; y < 16 * h; ++y)
      for (uint32_t x = 0; x < 16 * w; ++x) luma(x, y) = (x / 4) % 2 ? 110 : 100;
    std::memset(samples.data() + 256 * w * h, 128, 128 * w * h);
    for (uint32_t i = 0; i < w * h; ++i) {
      h264swMbState& m = mbs[i];
      m = interMb(H264SW_I_NXN);
      m.qpY = 40;
      m.mbA = i % w ? &mbs[i - 1] : nullptr;
      m.mbB = i >= w ? &mbs[i - w] : nullptr;
    }
    image.data = samples.data();
    image.width = w;
    image.height = h;
  }
  uint8_t& luma(uint32_t x, uint32_t y) { return samples[y * 16 * w + x]; }
  bool columnUnchanged(uint32_t x) {
    for (uint32_t y = 0; y < 16 * h; ++y)
      if (luma(x, y) != ((x / 4) % 2 ? 110 : 100)) return false;
    return true;
  }
  void filter() { h264swFilterPicture(&image, mbs.data()); }
};

TEST(H264swDeblocking, DriverChoosesTheEdgesBySliceAndSetting) {
  struct Case {
    const char* name;
    uint32_t sliceId[2];
    uint32_t idc[2];
    bool borderFiltered;  // the shared edge at x = 16 (columns 13..18)
    bool innerLeft;       // edges inside the left macroblock (column 3/4)
    bool innerRight;      // edges inside the right macroblock (column 19/20)
  } cases[] = {
      {"one slice", {1, 1}, {0, 0}, true, true, true},
      {"filter off in both", {1, 1}, {1, 1}, false, false, false},
      {"idc 2 at a slice border", {1, 2}, {2, 2}, false, true, true},
      {"idc 2 inside one slice", {1, 1}, {2, 2}, true, true, true},
      {"idc 0 next to a slice with idc 1", {1, 2}, {1, 0}, true, false, true},
      {"idc 0 next to a slice with idc 2", {1, 2}, {2, 0}, true, true, true},
      {"idc 1 on the right", {1, 2}, {0, 1}, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p(2, 1);
    for (int i = 0; i < 2; ++i) {
      p.mbs[i].sliceId = c.sliceId[i];
      p.mbs[i].disableDeblockingFilterIdc = c.idc[i];
    }
    p.filter();
    EXPECT_EQ(!p.columnUnchanged(15) || !p.columnUnchanged(16), c.borderFiltered);
    EXPECT_EQ(!p.columnUnchanged(3) || !p.columnUnchanged(4), c.innerLeft);
    EXPECT_EQ(!p.columnUnchanged(19) || !p.columnUnchanged(20), c.innerRight);
    // The outer picture edges are never filtered.
    EXPECT_TRUE(p.columnUnchanged(0));
    EXPECT_TRUE(p.columnUnchanged(31));
  }
}

TEST(H264swDeblocking, FirstRowHasNoTopEdgeAndEmptyPicturesAreLeftAlone) {
  // Horizontal stripes of four rows: only horizontal edges see a step.
  Picture p(1, 2);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 16; ++x) p.luma(x, y) = (y / 4) % 2 ? 110 : 100;
  const std::vector<uint8_t> before = p.samples;
  p.filter();
  // Rows 0 and 1 lie above every filtered edge's reach (the first edge is at y = 4).
  for (uint32_t x = 0; x < 32; ++x) EXPECT_EQ(p.samples[x], before[x]) << x;
  // The macroblock edge at y = 16 (strength 4) changes rows 13..18.
  for (uint32_t y : {13u, 14u, 16u, 17u}) EXPECT_NE(p.luma(5, y), before[y * 16 + 5]) << y;

  Picture empty(1, 1);
  const std::vector<uint8_t> untouched = empty.samples;
  empty.image.height = 0;
  empty.filter();
  EXPECT_EQ(empty.samples, untouched);
}

}  // namespace
