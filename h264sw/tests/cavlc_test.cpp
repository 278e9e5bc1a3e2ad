// Residual blocks: CAVLC decoding on hand-built bit strings, nC by the neighbours, and the
// dequantisation and inverse transforms.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "h264sw_cavlc.h"
#include "h264sw_macroblock_layer.h"
#include "h264sw_neighbour.h"
#include "h264sw_transform.h"
#include "h264sw_rbsp.h"

namespace {

using h264sw_test::Payload;
using vyn::test::BitWriter;

std::string zeros(int n) { return std::string(static_cast<size_t>(n), '0'); }

struct CavlcCase {
  const char* name;
  std::string bits;
  int32_t nC;
  uint32_t maxCoeff;
  bool fails;
  std::vector<int32_t> levels;  // the block's entries (from entry 1 for AC-only blocks)
  uint32_t totalCoeff;
  uint32_t mask;
  uint32_t consumed;
};

TEST(H264swCavlc, BlocksByTable) {
  const std::vector<int32_t> none;
  const CavlcCase cases[] = {
      // coeff_token of each nC class and chroma DC, trailing ones with their signs.
      {"nc0 one trailing -1", "01" "1" "1", 0, 16, false, {-1}, 1, 0x1, 4},
      {"nc0 empty", "1", 0, 16, false, {}, 0, 0, 1},
      {"nc2 empty", "11", 2, 16, false, {}, 0, 0, 2},
      {"nc2 three trailing ones", "0101" "000" "0101", 3, 16, false, {1, 1, 1}, 3, 0x7, 11},
      {"nc4 one trailing -1", "1110" "1" "1", 5, 16, false, {-1}, 1, 0x1, 6},
      {"nc8 fixed code", "000001" "0" "1", 8, 16, false, {1}, 1, 0x1, 8},
      {"nc8 empty", "000011", 9, 16, false, {}, 0, 0, 6},
      {"chroma dc four coefficients", "0000000" "000" "1", -1, 4, false, {1, 1, 1, 1}, 4, 0xF,
       11},
      // Levels: the first level gets +2 after fewer than three trailing ones; suffixLength grows.
      {"two levels", "00000111" "1" "0001" "1" "111", 0, 16, false, {-4, 2}, 2, 0x3, 17},
      // level_prefix 14 with suffixLength 0: a 4-bit suffix (14 + 3 + 2 = 19 gives -10).
      {"prefix 14 escape", "000101" + zeros(14) + "1" "0011" "1", 0, 16, false, {-10}, 1, 0x1,
       26},
      // level_prefix 15 with suffixLength 0: a 12-bit suffix, +15 (15 + 1 + 15 + 2 = 33: -17).
      {"prefix 15 escape", "000101" + zeros(15) + "1" "000000000001" "1", 0, 16, false, {-17}, 1,
       0x1, 35},
      // run_before with more than 6 zeros left: 10 zeros, a run of 8, the last run 2.
      {"run beyond six", "001" "00" "00010" "00001", 0, 16, false,
       {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2, (1u << 2) | (1u << 11), 15},
      // 15 zeros before one coefficient: fine in a 16-coefficient block (position 15)...
      {"last position", "01" "0" "000000001", 0, 16, false,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1, 0x8000, 12},
      // ...refused in an AC-only block, which has only 15 positions.
      {"ac block too many zeros", "01" "0" "000000001", 0, 15, true, none, 0, 0, 0},
      {"ac block last position", "01" "0" "000000010", 0, 15, false,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1, 1u << 14, 12},
      // Refusals.
      {"undefined coeff_token", zeros(16) + "1", 0, 16, true, none, 0, 0, 0},
      {"totalcoeff above max", "0000000000000100" + zeros(32), 0, 15, true, none, 0, 0, 0},
      {"nc8 trailing ones above totalcoeff", "000010", 8, 16, true, none, 0, 0, 0},
      {"level_prefix 16", "000101" + zeros(16) + "1" + zeros(16), 0, 16, true, none, 0, 0, 0},
      {"run beyond zeros left", "001" "00" "0011" "00000001", 0, 16, true, none, 0, 0, 0},
      {"undefined run code", "001" "00" "0011" + zeros(11) + "1", 0, 16, true, none, 0, 0, 0},
      {"undefined total_zeros", "01" "0" + zeros(9) + "1", 0, 16, true, none, 0, 0, 0},
  };
  for (const CavlcCase& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    w.bits(c.bits);
    Payload p(w.data());
    int32_t levels[16];
    for (int32_t& l : levels) l = 777;
    uint32_t rc = h264swDecodeResidualBlockCavlc(&p.reader, levels, c.nC, c.maxCoeff);
    if (c.fails) {
      EXPECT_EQ(rc & H264SW_CAVLC_FAIL, 1u);
      continue;
    }
    ASSERT_EQ(rc & H264SW_CAVLC_FAIL, 0u);
    EXPECT_EQ(h264swCavlcTotalCoeff(rc), c.totalCoeff);
    const uint32_t first = c.maxCoeff == 15 ? 1 : 0;
    const uint32_t span = c.maxCoeff == 4 ? 4 : 16;
    EXPECT_EQ(h264swCavlcCoeffMask(rc), c.maxCoeff == 15 ? c.mask << 1 : c.mask);
    for (uint32_t i = first; i < span; ++i) {
      size_t k = i - first;
      const int32_t want = k < c.levels.size() ? c.levels[k] : 0;
      // A zero entry is written only where readers take it without the mask: entry 0 of a
      // whole block and the entries of a chroma DC block; the others stay as they were.
      const bool written = want != 0 || c.maxCoeff == 4 || (c.maxCoeff == 16 && i == 0);
      EXPECT_EQ(levels[i], written ? want : 777) << "entry " << i;
      if (c.maxCoeff != 4) {
        EXPECT_EQ(want != 0, ((h264swCavlcCoeffMask(rc) >> i) & 1u) != 0) << "mask at entry " << i;
      }
    }
    if (c.maxCoeff == 15) {
      EXPECT_EQ(levels[0], 777) << "the DC entry is left alone";
    }
    if (c.maxCoeff == 4) {
      EXPECT_EQ(levels[4], 777) << "a chroma DC block writes four entries";
    }
    EXPECT_EQ(p.reader.strmBuffReadBits, c.consumed);
  }
}

TEST(H264swCavlc, ReadPastThePayloadFails) {
  // Chroma DC: one trailing one, its sign, then total_zeros "000" (3) whose last two bits lie
  // past the single byte.
  BitWriter w;
  w.bits("00000100");
  Payload p(w.data());
  ASSERT_EQ(h264swFlushBits(&p.reader, 5), H264SW_OK);
  int32_t levels[4];
  EXPECT_EQ(h264swDecodeResidualBlockCavlc(&p.reader, levels, -1, 4) & H264SW_CAVLC_FAIL, 1u);
}

// The per-macroblock nC source gives h264swDetermineNc's nC for every block, with the left and
// upper neighbours present or not and of the same slice or another.
TEST(H264swCavlc, NcSourceEqualsTheNeighbourLookupOfEveryBlock) {
  std::mt19937 rng(52);
  for (uint32_t at : {0u, 1u, 3u, 4u}) {  // a 3 x 2 picture: none, left only, above only, both
    for (uint32_t slices = 0; slices < 4; ++slices) {
      std::vector<h264swMbState> mbs(6);
      for (h264swMbState& m : mbs) {
        m = h264swMbState{};
        m.sliceId = 1;
        for (int16_t& t : m.totalCoeff) t = static_cast<int16_t>(rng() % 17);
      }
      h264swInitMbNeighbours(mbs.data(), 3, 6);
      h264swMbState* mb = &mbs[at];
      if (mb->mbA && (slices & 1)) mb->mbA->sliceId = 2;  // left one of another slice
      if (mb->mbB && (slices & 2)) mb->mbB->sliceId = 2;
      int16_t own[27];
      for (int16_t& t : own) t = static_cast<int16_t>(rng() % 17);
      const h264swNcSource ncOf(mb, own);
      for (uint32_t b = 0; b < 24; ++b) {
        SCOPED_TRACE(::testing::Message() << "mb " << at << " slices " << slices << " block " << b);
        EXPECT_EQ(ncOf(b), h264swDetermineNc(mb, b, own));
      }
    }
  }
}

TEST(H264swTransform, DcOnlyAndFirstRowPathsEqualTheFullTransform) {
  std::mt19937 rng(33);
  std::uniform_int_distribution<int> level(-20, 20);
  std::uniform_int_distribution<int> qpDist(0, 51);
  const uint32_t firstRowScan = (1u << 0) | (1u << 1) | (1u << 5) | (1u << 6);
  for (int round = 0; round < 2000; ++round) {
    const bool rowOnly = round % 2 == 1;
    const uint32_t qp = static_cast<uint32_t>(qpDist(rng));
    const uint32_t dcScaled = (round / 2) % 2;
    int32_t a[16] = {};
    uint32_t mask = 0;
    for (uint32_t k = 0; k < 16; ++k) {
      if (!((rowOnly ? firstRowScan : 1u) & (1u << k))) continue;
      a[k] = level(rng);
      if (a[k] != 0) mask |= 1u << k;
    }
    if (dcScaled) a[0] *= 64;
    int32_t b[16];
    std::copy(a, a + 16, b);
    // The same levels with bit 15 set (its level 0) take the full path.
    uint32_t rcFast = h264swProcessBlock(a, qp, dcScaled, mask);
    uint32_t rcFull = h264swProcessBlock(b, qp, dcScaled, mask | 0x8000);
    ASSERT_EQ(rcFast, rcFull) << "round " << round;
    if (rcFast != H264SW_OK) continue;
    for (int i = 0; i < 16; ++i) ASSERT_EQ(a[i], b[i]) << "round " << round << " sample " << i;
  }
}

// The scaling and the two-pass transform written out plainly, each output rounded and checked.
uint32_t plainProcessBlock(int32_t* data, uint32_t qp, uint32_t dcScaled) {
  static const int kZigZag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
  static const int kScale[6][3] = {{10, 13, 16}, {11, 14, 18}, {13, 16, 20},
                                   {14, 18, 23}, {16, 20, 25}, {18, 23, 29}};
  int64_t d[4][4] = {};
  for (int k = 0; k < 16; ++k) {
    const int pos = kZigZag[k], x = pos % 4, y = pos / 4;
    const int cls = (x % 2 == 0 && y % 2 == 0) ? 0 : (x % 2 == 1 && y % 2 == 1) ? 2 : 1;
    d[y][x] = (k == 0 && dcScaled) ? data[0]
                                   : int64_t{data[k]} * kScale[qp % 6][cls] * (int64_t{1} << (qp / 6));
  }
  int64_t f[4][4], h[4][4];
  for (int i = 0; i < 4; ++i) {
    const int64_t e0 = d[i][0] + d[i][2], e1 = d[i][0] - d[i][2];
    const int64_t e2 = (d[i][1] >> 1) - d[i][3], e3 = d[i][1] + (d[i][3] >> 1);
    f[i][0] = e0 + e3, f[i][1] = e1 + e2, f[i][2] = e1 - e2, f[i][3] = e0 - e3;
  }
  for (int j = 0; j < 4; ++j) {
    const int64_t g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j];
    const int64_t g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
    h[0][j] = g0 + g3, h[1][j] = g1 + g2, h[2][j] = g1 - g2, h[3][j] = g0 - g3;
  }
  uint32_t rc = H264SW_OK;
  for (int i = 0; i < 16; ++i) {
    const int64_t r = (h[i / 4][i % 4] + 32) >> 6;
    if (r < -512 || r > 511) rc = H264SW_NOK;
    data[i] = static_cast<int32_t>(r);
  }
  return rc;
}

TEST(H264swTransform, FullPathEqualsThePlainTransform) {
  std::mt19937 rng(61);
  std::uniform_int_distribution<int> qpDist(0, 51);
  for (int round = 0; round < 20000; ++round) {
    const uint32_t qp = static_cast<uint32_t>(qpDist(rng));
    const uint32_t dcScaled = round % 2;
    // Small levels mostly, large ones sometimes so that the range check is met both ways.
    const int span = round % 5 == 0 ? 3000 : 24;
    std::uniform_int_distribution<int> level(-span, span);
    int32_t a[16] = {};
    uint32_t mask = 0x8000;  // a zero level at scan 15 keeps the full path
    for (uint32_t k = 0; k < 15; ++k) {
      if (rng() % 3 == 0) continue;
      a[k] = level(rng);
      if (a[k] != 0) mask |= 1u << k;
    }
    if (dcScaled) mask &= ~1u;  // a scaled DC is not in the map
    int32_t b[16];
    std::copy(a, a + 16, b);
    const uint32_t want = plainProcessBlock(b, qp, dcScaled);
    ASSERT_EQ(h264swProcessBlock(a, qp, dcScaled, mask), want) << "round " << round;
    if (want != H264SW_OK) continue;
    for (int i = 0; i < 16; ++i) ASSERT_EQ(a[i], b[i]) << "round " << round << " sample " << i;
  }
}

TEST(H264swTransform, DcAndRangeLimits) {
  // DC 64 at QP 28: 64 x 16 << 4 = 16384, every sample (16384 + 32) >> 6 = 256.
  int32_t block[16] = {64};
  ASSERT_EQ(h264swProcessBlock(block, 28, 0, 1), H264SW_OK);
  for (int32_t s : block) EXPECT_EQ(s, 256);
  // A scaled DC that gives 512 fails, 511 passes; -512 passes, -513 fails.
  struct Case {
    int32_t dc;
    uint32_t rc;
  } cases[] = {{511 * 64, H264SW_OK}, {512 * 64, H264SW_NOK}, {-512 * 64, H264SW_OK},
               {-513 * 64, H264SW_NOK}};
  for (const Case& c : cases) {
    int32_t b[16] = {c.dc};
    EXPECT_EQ(h264swProcessBlock(b, 0, 1, 1), c.rc) << c.dc;
  }
  // The same limit on the full path: one large AC level.
  int32_t ac[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2000};
  EXPECT_EQ(h264swProcessBlock(ac, 51, 0, 0x8000), H264SW_NOK);
}

TEST(H264swTransform, LumaDcAndChromaDc) {
  // A single DC level spreads equally over the 16 blocks; the scaling follows QP / 6.
  struct Case {
    uint32_t qp;
    int32_t expect;
  } cases[] = {{0, (1 * 10 + 2) >> 2}, {11, (1 * 18 + 1) >> 1}, {12, 10}, {28, 16 << 2},
               {51, 14 << 6}};
  for (const Case& c : cases) {
    int32_t dc[16] = {1};
    h264swProcessLumaDc(dc, c.qp);
    for (int32_t v : dc) EXPECT_EQ(v, c.expect) << "qp " << c.qp;
  }
  // The second scan position (raster 1) alternates in sign across columns: +,+,-,-.
  int32_t dc[16] = {0, 1};
  h264swProcessLumaDc(dc, 12);
  const int32_t signs[4] = {1, 1, -1, -1};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(dc[4 * y + x], 10 * signs[x]);
  // Chroma: Cb (1, 0, 0, 0) gives 1 everywhere, Cr (0, 1, 0, 0) gives +, -, +, -.
  int32_t c[8] = {1, 0, 0, 0, 0, 1, 0, 0};
  h264swProcessChromaDc(c, 6);  // v = 10, << 0
  const int32_t expect[8] = {10, 10, 10, 10, 10, -10, 10, -10};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c[i], expect[i]) << i;
  int32_t low[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  h264swProcessChromaDc(low, 0);
  EXPECT_EQ(low[0], 5);
}

}  // namespace
