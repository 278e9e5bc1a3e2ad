// Motion-vector prediction of P macroblocks on hand-set neighbourhoods: a 3 x 3 macroblock
// picture whose neighbour states a test sets, with a real decoded-picture buffer holding the
// reference pictures. Also the motion-vector difference limits of the macroblock syntax.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "h264_writer.h"
#include "h264sw_dpb.h"
#include "h264sw_inter_prediction.h"
#include "h264sw_macroblock_layer.h"
#include "h264sw_neighbour.h"
#include "h264sw_slice_header.h"
#include "h264sw_transform.h"
#include "h264sw_rbsp.h"

namespace {

// Drives h264swInterPrediction on one macroblock of a tiny picture and checks the vectors,
// references and samples it leaves behind. A test builds a Neighbourhood, fills in the surrounding
// macroblocks and the syntax in layer, calls run, and reads the results from mbs and current.
// Slice 1 is the slice under test, so a neighbour given another number counts as unavailable. Two
// further tests stand apart: one compares the sub-partition neighbour tables with hand-derived
// entries, the other feeds written bits to the macroblock layer parser.
constexpr uint32_t kW = 3, kH = 3, kMbs = kW * kH;

// A vector in quarter luma samples, so hor = 4 is one sample to the right. The comparison and the
// stream operator let the test macros compare vectors and print them on failure.
struct Mv {
  int hor, ver;
  bool operator==(const Mv& o) const { return hor == o.hor && ver == o.ver; }
};
std::ostream& operator<<(std::ostream& os, const Mv& m) {
  return os << "(" << m.hor << "," << m.ver << ")";
}

// A picture of 3 x 3 macroblocks whose `refs` reference pictures (random samples) fill the
// buffer's list 0; the current picture is the buffer's next entry.
class Neighbourhood {
 public:
  // The order matters: the neighbour links and the buffer come first, then the reference pictures,
  // then the current picture, and the reference list is built last from what has been marked. With
  // refs = 0 the list stays empty, which the empty-list case relies on.
  explicit Neighbourhood(uint32_t refs) {
    std::memset(mbs, 0, sizeof(mbs));
    h264swInitMbNeighbours(mbs, kW, kMbs);
    EXPECT_EQ(h264swInitDpb(&dpb, kMbs, refs, refs, 16, 1), H264SW_OK);
    // Seeding with refs makes the samples random but the same on every run.
    std::mt19937 rng(refs);
    for (uint32_t f = 0; f < refs; ++f) {
      // Frame numbers rise by one, from 0 to refs - 1 here and to refs for the current picture
      // below, so there is no gap to fill.
      if (f > 0) {
        EXPECT_EQ(h264swCheckGapsInFrameNum(&dpb, f, 1, 0), H264SW_OK);
      }
      uint8_t* pic = h264swAllocateDpbImage(&dpb);
      // 384 bytes are one macroblock in 4:2:0: 256 luma samples and two times 64 chroma samples.
      for (uint32_t i = 0; i < kMbs * 384; ++i) pic[i] = static_cast<uint8_t>(rng());
      h264swDecRefPicMarking mark{};
      h264swMarkDecRefPic(&dpb, &mark, pic, f, static_cast<int32_t>(2 * f), f == 0, f, 0);
      // The body is empty because the call itself does the work: it takes out the pictures waiting
      // for output until it returns null.
      while (h264swDpbOutputPicture(&dpb)) {
      }
    }
    if (refs > 0) {
      EXPECT_EQ(h264swCheckGapsInFrameNum(&dpb, refs, 1, 0), H264SW_OK);
    }
    current = h264swAllocateDpbImage(&dpb);
    // A constant fill makes any sample written by prediction stand out, and lets tests check that
    // the surroundings stay at 0x55.
    std::memset(current, 0x55, kMbs * 384);
    h264swInitRefPicList(&dpb);
    std::memset(&layer, 0, sizeof(layer));
    // Sixteen luma and eight chroma blocks are marked as having no residual, so the output is the
    // pure prediction unless a test overwrites a block.
    for (uint32_t b = 0; b < 24; ++b) layer.residual.level[b][0] = H264SW_NO_RESIDUAL;
  }
  // current was handed out by the buffer, so it is not freed separately.
  ~Neighbourhood() { h264swFreeDpb(&dpb); }

  // Macroblock `addr` as an inter macroblock of `slice` with one reference index per quadrant
  // and the vector of each block from `mv(block)`.
  void inter(uint32_t addr, uint32_t slice, std::array<uint32_t, 4> refIdx,
             const std::function<Mv(uint32_t)>& mv) {
    h264swMbState& m = mbs[addr];
    // Type 1 is set even when the quadrants have different indices. The cases depend on the stored
    // refIdx and mv values of a neighbour, not on its partition shape.
    m.mbType = 1;
    m.sliceId = slice;
    m.decoded = 1;
    for (uint32_t q = 0; q < 4; ++q) m.refIdx[q] = refIdx[q];
    // Blocks are numbered in decoding order, four to a quadrant, so block b belongs to quadrant b
    // / 4. Block 11, for example, is the lower right block of quadrant 2 and uses refIdx[2].
    for (uint32_t b = 0; b < 16; ++b) {
      const Mv v = mv(b);
      m.mv[b].hor = static_cast<int16_t>(v.hor);
      m.mv[b].ver = static_cast<int16_t>(v.ver);
    }
  }
  void inter(uint32_t addr, uint32_t slice, uint32_t refIdx, Mv mv) {
    inter(addr, slice, {refIdx, refIdx, refIdx, refIdx}, [mv](uint32_t) { return mv; });
  }
  // An intra macroblock of `slice` whose stale motion data must not be used.
  void intra(uint32_t addr, uint32_t slice) {
    // The motion data is written first and the type changed afterwards. If prediction read the
    // leftover (40, 40) instead of treating the neighbour as having no reference, the median would
    // move.
    inter(addr, slice, 0, {40, 40});
    mbs[addr].mbType = H264SW_I_NXN;
  }

  // Predicts macroblock addr from layer and returns the result code. The default decoded = 1
  // stands for a first decode, and 2 for a repeated one, which must not write the picture.
  // Neighbours that a case leaves alone keep slice 0 from the constructor's memset, so they are
  // unavailable to this macroblock of slice 1.
  uint32_t run(uint32_t addr, uint32_t decoded = 1) {
    h264swMbState& m = mbs[addr];
    m.mbType = layer.mbType;
    m.sliceId = 1;
    m.decoded = decoded;
    h264swImage image{};
    image.data = current;
    // Width and height are in macroblocks, not samples.
    image.width = kW;
    image.height = kH;
    // Scratch space for one predicted macroblock, aligned to 16 bytes.
    alignas(16) uint8_t pred[384];
    return h264swInterPrediction(&m, &layer, &dpb, addr, &image, pred);
  }
  Mv mv(uint32_t addr, uint32_t block) const {
    return {mbs[addr].mv[block].hor, mbs[addr].mv[block].ver};
  }

  h264swMbState mbs[kMbs];
  h264swDpb dpb;
  h264swMbLayer layer;
  // Points into a picture of dpb, and is valid until the destructor frees that buffer.
  uint8_t* current = nullptr;
};

// Macroblock 4 is the centre (A 3, B 1, C 2, D 0); macroblock 5 the right column (A 4, B 2,
// D 1, no C).
constexpr uint32_t kCentre = 4, kRight = 5;

// One row of the rule table. setUp runs on a fresh Neighbourhood, and want lists just the blocks
// worth checking; it is left empty where rc is a failure.
struct MvCase {
  const char* name;
  uint32_t refs;  // reference pictures in the list
  uint32_t addr;
  std::function<void(Neighbourhood&)> setUp;  // neighbours and the macroblock's syntax
  uint32_t rc;
  std::vector<std::pair<uint32_t, Mv>> want;  // block, vector (checked on success)
};

// Sets the syntax element; run copies it into the macroblock's state.
void type(Neighbourhood& n, uint32_t t) { n.layer.mbType = t; }
// Sets the difference of a 16x16, 16x8 or 8x16 partition. The 8x8 types keep theirs in subMbPred,
// which their cases fill directly.
void mvd(Neighbourhood& n, uint32_t part, int h, int v) {
  n.layer.mbPred.mvdL0[part] = {static_cast<int16_t>(h), static_cast<int16_t>(v)};
}
std::vector<std::pair<uint32_t, Mv>> all(Mv v) {
  std::vector<std::pair<uint32_t, Mv>> out;
  for (uint32_t b = 0; b < 16; ++b) out.emplace_back(b, v);
  return out;
}

// The predictor is normally the component-wise median of the neighbours A, B and C, where a
// missing or intra neighbour counts as zero and D replaces a missing C. The cases cover the
// exceptions to it. Their numbers are chosen so that the median, or a wrongly used neighbour,
// would give a different result from the expected one.
TEST(H264swInterPrediction, MotionVectorRules) {
  const MvCase cases[] = {
      {"P_Skip with A in another slice takes the zero vector", 1, kCentre,
       [](Neighbourhood& n) {
         // Counting A as a plain zero would still give the median (8, 4). The expected (0, 0)
         // therefore shows that a missing A forces the zero vector for P_Skip.
         n.inter(3, 2, 0, {8, 4});
         n.inter(1, 1, 0, {8, 4});
         n.inter(2, 1, 0, {8, 4});
         type(n, H264SW_P_SKIP);
       },
       H264SW_OK, all({0, 0})},
      {"P_Skip with B in another slice takes the zero vector", 1, kCentre,
       [](Neighbourhood& n) {
         n.inter(3, 1, 0, {8, 4});
         n.inter(1, 0, 0, {8, 4});
         n.inter(2, 1, 0, {8, 4});
         type(n, H264SW_P_SKIP);
       },
       H264SW_OK, all({0, 0})},
      {"P_Skip whose A has index 0 and (0, 0) takes the zero vector against the median", 1,
       kCentre,
       [](Neighbourhood& n) {
         // The median of (0, 0), (8, 4) and (8, 4) would be (8, 4), so the zero result comes from
         // the special rule and not from the median.
         n.inter(3, 1, 0, {0, 0});
         n.inter(1, 1, 0, {8, 4});
         n.inter(2, 1, 0, {8, 4});
         type(n, H264SW_P_SKIP);
       },
       H264SW_OK, all({0, 0})},
      {"P_Skip whose B has index 0 and (0, 0) takes the zero vector", 1, kCentre,
       [](Neighbourhood& n) {
         n.inter(3, 1, 0, {8, 4});
         n.inter(1, 1, 0, {0, 0});
         n.inter(2, 1, 0, {8, 4});
         type(n, H264SW_P_SKIP);
       },
       H264SW_OK, all({0, 0})},
      {"P_Skip with an intra left neighbour takes the median", 1, kCentre,
       [](Neighbourhood& n) {
         // An intra A is available, so the zero-vector rule does not apply, but it counts as (0,
         // 0) in the median: 0, 8, 12 gives 8 and 0, 4, -4 gives 0. Using the stale (40, 40) would
         // give (12, 4).
         n.intra(3, 1);
         n.inter(1, 1, 0, {8, 4});
         n.inter(2, 1, 0, {12, -4});
         type(n, H264SW_P_SKIP);
       },
       H264SW_OK, all({8, 0})},
      {"P_Skip with one neighbour of index 0 takes its vector", 2, kCentre,
       [](Neighbourhood& n) {
         // P_Skip refers to index 0, and C is the sole neighbour with that index, so its vector is
         // taken whole. The median would have been (8, 4).
         n.inter(3, 1, 1, {8, 4});
         n.inter(1, 1, 1, {-8, 4});
         n.inter(2, 1, 0, {12, -4});
         type(n, H264SW_P_SKIP);
       },
       H264SW_OK, all({12, -4})},
      {"first row of a slice: 16x16 takes mvA whatever its index", 2, kCentre,
       [](Neighbourhood& n) {
         // B, C and D are in slice 2, so A alone is left and stands in for them although its index
         // is 1 and not 0: (5, -3) + (1, 1) = (6, -2).
         n.inter(3, 1, 1, {5, -3});
         n.inter(0, 2, 0, {9, 9});
         n.inter(1, 2, 0, {9, 9});
         n.inter(2, 2, 0, {9, 9});
         type(n, 1);
         mvd(n, 0, 1, 1);
       },
       H264SW_OK, all({6, -2})},
      {"16x16 with C missing uses D", 2, kRight,
       [](Neighbourhood& n) {
         // Macroblock 5 has no C, so D, macroblock 1, takes its place. It is the one neighbour
         // with index 0, so its vector wins outright; a median would give (2, 2).
         n.inter(4, 1, 1, {1, 1});
         n.inter(2, 1, 1, {2, 2});
         n.inter(1, 1, 0, {30, 20});
         type(n, 1);
       },
       H264SW_OK, all({30, 20})},
      {"8x16 right partition uses block 11 above when C is outside the picture", 2, kRight,
       [](Neighbourhood& n) {
         n.inter(4, 1, 1, {3, 3});
         // The right partition starts at column 8, so its D is the sample above column 7, in block
         // 11. That block's quadrant is the one with index 0, which matches, giving (-20, 6) + (1,
         // 0) = (-19, 6). The left partition has index 1 and takes A's (3, 3).
         n.inter(2, 1, {1, 1, 0, 1}, [](uint32_t b) { return b == 11 ? Mv{-20, 6} : Mv{7, 7}; });
         n.inter(1, 1, 1, {2, 2});
         type(n, 3);
         n.layer.mbPred.refIdxL0[0] = 1;
         n.layer.mbPred.refIdxL0[1] = 0;
         mvd(n, 1, 1, 0);
       },
       H264SW_OK, {{4, {-19, 6}}, {7, {-19, 6}}, {12, {-19, 6}}, {15, {-19, 6}}, {0, {3, 3}}, {10, {3, 3}}}},
      {"16x8 lower partition takes mvA when its index matches, also with the upper one's", 1,
       kCentre,
       [](Neighbourhood& n) {
         // Blocks 5 and 13 lie left of the upper and the lower partition, and block 7 is D of the
         // lower one. Taking A directly gives the lower partition (20, 8), while the median of
         // (20, 8), the upper partition's (4, 4) and D's (-4, -4) would give (4, 4).
         n.inter(3, 1, {0, 0, 0, 0}, [](uint32_t b) {
           return b == 5 ? Mv{4, 4} : b == 13 ? Mv{20, 8} : b == 7 ? Mv{-4, -4} : Mv{0, 0};
         });
         n.inter(1, 1, 1, {-8, 0});
         n.inter(2, 1, 1, {0, 12});
         type(n, 2);
       },
       H264SW_OK, {{0, {4, 4}}, {7, {4, 4}}, {8, {20, 8}}, {15, {20, 8}}}},
      {"16x8 upper partition takes mvB when its index matches", 2, kCentre,
       [](Neighbourhood& n) {
         // B and C both have index 1, so a median would give (0, 4); the direct rule for the upper
         // partition takes B's (-8, 2).
         n.inter(3, 1, 0, {4, 4});
         n.inter(1, 1, 1, {-8, 2});
         n.inter(2, 1, 1, {0, 12});
         type(n, 2);
         n.layer.mbPred.refIdxL0[0] = 1;
         n.layer.mbPred.refIdxL0[1] = 1;
       },
       // The lower one: A (index 0) no match; the upper partition (index 1) is the only one.
       H264SW_OK, {{0, {-8, 2}}, {5, {-8, 2}}, {8, {-8, 2}}}},
      {"8x8 sub-macroblocks chain through the current macroblock", 1, kCentre,
       [](Neighbourhood& n) {
         // Every neighbour outside is in another slice. A (50, 50) reaching the result would mean
         // the slice boundary was ignored.
         n.inter(3, 2, 0, {50, 50});
         n.inter(0, 2, 0, {50, 50});
         n.inter(1, 2, 0, {50, 50});
         n.inter(2, 2, 0, {50, 50});
         type(n, H264SW_P_8X8);
         // One difference per quadrant, chosen so that an error in one quadrant carries into those
         // predicted from it.
         const int d[4][2] = {{4, 0}, {0, 4}, {-4, 0}, {1, 1}};
         for (int q = 0; q < 4; ++q)
           n.layer.subMbPred.mvdL0[q][0] = {static_cast<int16_t>(d[q][0]), static_cast<int16_t>(d[q][1])};
       },
       // q0 (4, 0); q1 mvA (4, 0) + (0, 4); q2 median of -, (4, 0), (4, 4) + (-4, 0);
       // q3 median of (0, 0), (4, 4), D (4, 0) + (1, 1).
       H264SW_OK, {{0, {4, 0}}, {3, {4, 0}}, {4, {4, 4}}, {8, {0, 0}}, {12, {5, 1}}, {15, {5, 1}}}},
      {"4x4 sub-partitions take their neighbours inside the quadrant", 1, kCentre,
       [](Neighbourhood& n) {
         n.inter(3, 1, 0, {-4, 0});
         n.inter(1, 1, 0, {0, -4});
         n.inter(0, 1, 0, {8, 8});
         n.inter(2, 1, 0, {0, 0});
         type(n, H264SW_P_8X8REF0);
         // Type 3 splits quadrant 0 into four 4x4 blocks, each with its own difference; type 0
         // below keeps the other quadrants as single 8x8 blocks.
         n.layer.subMbPred.subMbType[0] = 3;
         for (int q = 1; q < 4; ++q) n.layer.subMbPred.subMbType[q] = 0;
         n.layer.subMbPred.mvdL0[0][0] = {2, 0};
       },
       // k0: median(A (-4, 0), B (0, -4), C above block 11 (0, -4)) + (2, 0) = (2, -4);
       // k1: median(k0 (2, -4), B (0, -4), C above block 14 (0, -4)) = (0, -4);
       // k2: median(A (-4, 0), k0 (2, -4), C k1 (0, -4)) = (0, -4);
       // k3: C is later: D k0 (2, -4): median(k2 (0, -4), k1 (0, -4), (2, -4)) = (0, -4).
       H264SW_OK, {{0, {2, -4}}, {1, {0, -4}}, {2, {0, -4}}, {3, {0, -4}}}},
      {"horizontal 8191 is accepted", 1, kCentre,
       [](Neighbourhood& n) { type(n, 1); mvd(n, 0, 8191, 0); }, H264SW_OK, all({8191, 0})},
      {"horizontal 8192 fails", 1, kCentre,
       [](Neighbourhood& n) { type(n, 1); mvd(n, 0, 8192, 0); }, H264SW_NOK, {}},
      {"horizontal -8192 is accepted", 1, kCentre,
       [](Neighbourhood& n) { type(n, 1); mvd(n, 0, -8192, 0); }, H264SW_OK, all({-8192, 0})},
      {"horizontal -8193 fails", 1, kCentre,
       [](Neighbourhood& n) { type(n, 1); mvd(n, 0, -8193, 0); }, H264SW_NOK, {}},
      {"vertical -2048 is accepted", 1, kCentre,
       [](Neighbourhood& n) { type(n, 1); mvd(n, 0, 0, -2048); }, H264SW_OK, all({0, -2048})},
      {"vertical -2049 fails", 1, kCentre,
       [](Neighbourhood& n) { type(n, 1); mvd(n, 0, 0, -2049); }, H264SW_NOK, {}},
      {"vertical 2047 is accepted", 1, kCentre,
       [](Neighbourhood& n) { type(n, 1); mvd(n, 0, 0, 2047); }, H264SW_OK, all({0, 2047})},
      {"vertical 2048 fails", 1, kCentre,
       [](Neighbourhood& n) { type(n, 1); mvd(n, 0, 0, 2048); }, H264SW_NOK, {}},
      {"predictor plus difference beyond the limit fails", 1, kCentre,
       [](Neighbourhood& n) {
         // In the limit cases above no neighbour is set, so the predictor is zero and the vector
         // equals the difference. Here both parts are within range and the sum is not: 8000 + 192
         // = 8192, one past 8191.
         n.inter(3, 1, 0, {8000, 0});
         n.inter(1, 1, 0, {8000, 0});
         n.inter(2, 1, 0, {8000, 0});
         type(n, 1);
         mvd(n, 0, 192, 0);
       },
       H264SW_NOK, {}},
      {"a P_Skip median out of range fails (only the zero vector is not checked)", 1, kCentre,
       [](Neighbourhood& n) {
         // 8192 fits the 16-bit field but not the allowed vector range. P_Skip has no difference,
         // so the predictor itself must be checked.
         n.inter(3, 1, 0, {8192, 4});
         n.inter(1, 1, 0, {8192, 4});
         n.inter(2, 1, 0, {8192, 4});
         type(n, H264SW_P_SKIP);
       },
       H264SW_NOK, {}},
      {"a sub-partition vector out of range fails", 1, kCentre,
       [](Neighbourhood& n) {
         type(n, H264SW_P_8X8);
         n.layer.subMbPred.subMbType[3] = 3;
         // The bad vector is in the third 4x4 block of the last quadrant, after the others have
         // been derived. The picture must still be left unwritten.
         n.layer.subMbPred.mvdL0[3][2] = {0, 2048};
       },
       H264SW_NOK, {}},
      {"reference index beyond the filled list fails", 2, kCentre,
       [](Neighbourhood& n) { type(n, 1); n.layer.mbPred.refIdxL0[0] = 2; }, H264SW_NOK, {}},
      {"last filled reference index is accepted", 2, kCentre,
       [](Neighbourhood& n) { type(n, 1); n.layer.mbPred.refIdxL0[0] = 1; }, H264SW_OK, all({0, 0})},
      {"P_Skip with an empty list fails", 0, kCentre,
       [](Neighbourhood& n) { type(n, H264SW_P_SKIP); }, H264SW_NOK, {}},
      {"lower 16x8 partition beyond the list fails", 1, kCentre,
       [](Neighbourhood& n) { type(n, 2); n.layer.mbPred.refIdxL0[1] = 1; }, H264SW_NOK, {}},
      {"a quadrant beyond the list fails", 2, kCentre,
       [](Neighbourhood& n) { type(n, H264SW_P_8X8); n.layer.subMbPred.refIdxL0[2] = 5; },
       H264SW_NOK, {}},
  };
  for (const MvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps vectors and syntax from leaking into the next one.
    Neighbourhood n(c.refs);
    c.setUp(n);
    const std::vector<uint8_t> before(n.current, n.current + kMbs * 384);
    // A wrong result code ends the whole test, as the vectors would mean nothing.
    ASSERT_EQ(n.run(c.addr), c.rc);
    if (c.rc != H264SW_OK) {
      // Nothing is written to the picture.
      EXPECT_TRUE(std::equal(before.begin(), before.end(), n.current));
      continue;
    }
    for (const auto& [block, want] : c.want) EXPECT_EQ(n.mv(c.addr, block), want) << "block " << block;
  }
}

TEST(H264swInterPrediction, StoresReferencesPerQuadrant) {
  Neighbourhood n(3);
  type(n, H264SW_P_8X8);
  // The indices are out of order and one repeats, so storing the quadrant number or a single
  // shared index would fail.
  const uint32_t refs[4] = {2, 0, 1, 2};
  for (uint32_t q = 0; q < 4; ++q) n.layer.subMbPred.refIdxL0[q] = refs[q];
  ASSERT_EQ(n.run(kCentre), H264SW_OK);
  for (uint32_t q = 0; q < 4; ++q) {
    EXPECT_EQ(n.mbs[kCentre].refIdx[q], refs[q]);
    EXPECT_EQ(n.mbs[kCentre].refPic[q], h264swGetRefPicData(&n.dpb, refs[q]));
  }
  // These two checks guard the loop above: it would also pass if the lookup gave the same pointer
  // for every index.
  EXPECT_NE(n.mbs[kCentre].refPic[1], n.mbs[kCentre].refPic[0]);
  EXPECT_EQ(n.mbs[kCentre].refPic[3], n.mbs[kCentre].refPic[0]);
}

// Luma sample (x, y) of a picture of the neighbourhood's size.
uint8_t lumaAt(const uint8_t* pic, uint32_t x, uint32_t y) { return pic[y * kW * 16 + x]; }

TEST(H264swInterPrediction, WritesThePredictionOnceAndNotOnARedundantDecode) {
  // Neither type has an available neighbour, so the predictor is zero: P_Skip copies the
  // co-located samples, and 16x16 moves by its difference alone.
  for (uint32_t t : {H264SW_P_SKIP, 1u}) {
    SCOPED_TRACE(t);
    Neighbourhood n(1);
    type(n, t);
    if (t == 1) {
      mvd(n, 0, 4, 0);  // one sample to the right
      n.layer.residual.level[0][0] = 0;
      // At this stage level holds sample differences, not transform coefficients: sixteen values
      // of 3 add 3 to each sample of the block.
      for (int i = 0; i < 16; ++i) n.layer.residual.level[0][i] = 3;  // block 0 gets +3
    }
    // A second decode (redundant slice) leaves the picture as it is.
    const std::vector<uint8_t> before(n.current, n.current + kMbs * 384);
    // The redundant decode comes first, while the picture still holds its fill, so anything it
    // wrote would show in the comparison.
    ASSERT_EQ(n.run(kCentre, 2), H264SW_OK);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), n.current));
    // The first one writes the macroblock: the reference moved by the vector, plus the residual.
    ASSERT_EQ(n.run(kCentre, 1), H264SW_OK);
    const uint8_t* ref = h264swGetRefPicData(&n.dpb, 0);
    const uint32_t dx = t == 1 ? 1 : 0;
    for (uint32_t y = 0; y < 16; ++y) {
      for (uint32_t x = 0; x < 16; ++x) {
        // The macroblock starts at (16, 16). With dx = 1 the last column reads reference column
        // 32, which belongs to the next macroblock but is still inside the 48-sample width.
        int want = lumaAt(ref, 16 + x + dx, 16 + y);
        // Sums are clipped at 255; the residual is positive, so the lower bound does not come into
        // play.
        if (t == 1 && x < 4 && y < 4) want = std::min(255, want + 3);
        ASSERT_EQ(lumaAt(n.current, 16 + x, 16 + y), want) << x << "," << y;
      }
    }
    // The macroblocks around it stay untouched.
    EXPECT_EQ(lumaAt(n.current, 15, 16), 0x55);
    EXPECT_EQ(lumaAt(n.current, 32, 31), 0x55);
    EXPECT_EQ(lumaAt(n.current, 16, 32), 0x55);
  }
}

// The tables are indexed by quadrant, sub-macroblock type (0 8x8, 1 8x4, 2 4x8, 3 4x4) and
// sub-partition. An entry names the macroblock holding the neighbour and the block inside it. For
// N_C_SUB_PART[1][2][0], the left 4x8 half of quadrant 1 covers column 2, so its C is column 3 of
// the row above: block 15 of macroblock B.
TEST(H264swInterPrediction, SubPartitionNeighbourTables) {
  struct Case {
    const char* name;
    h264swNeighbour got, want;
  };
  // Stands for a neighbour that is decoded later or lies in the macroblock to the right, and for
  // table slots whose sub-partition does not exist.
  const h264swNeighbour na = {H264SW_MB_NA, H264SW_MB_NA};
  const Case cases[] = {
      {"8x8 q0 C is block 14 above", N_C_SUB_PART[0][0][0], {H264SW_MB_B, 14}},
      {"8x8 q1 C is block 10 above right", N_C_SUB_PART[1][0][0], {H264SW_MB_C, 10}},
      {"8x8 q2 C is block 6 of q1", N_C_SUB_PART[2][0][0], {H264SW_MB_CURR, 6}},
      {"8x8 q3 C is later", N_C_SUB_PART[3][0][0], na},
      {"8x8 q3 D is block 3", N_D_SUB_PART[3][0][0], {H264SW_MB_CURR, 3}},
      {"8x8 q1 D is block 11 above", N_D_SUB_PART[1][0][0], {H264SW_MB_B, 11}},
      {"8x8 q0 D is block 15 above left", N_D_SUB_PART[0][0][0], {H264SW_MB_D, 15}},
      {"8x8 q2 A is block 13 left", N_A_SUB_PART[2][0][0], {H264SW_MB_A, 13}},
      {"8x8 q1 A is block 1", N_A_SUB_PART[1][0][0], {H264SW_MB_CURR, 1}},
      {"8x8 q2 B is block 2", N_B_SUB_PART[2][0][0], {H264SW_MB_CURR, 2}},
      {"8x4 q0 second C is in q1, later", N_C_SUB_PART[0][1][1], na},
      {"8x4 q2 first C is block 6", N_C_SUB_PART[2][1][0], {H264SW_MB_CURR, 6}},
      {"8x4 q0 second A is block 7 left", N_A_SUB_PART[0][1][1], {H264SW_MB_A, 7}},
      {"4x8 q0 second C is block 14 above", N_C_SUB_PART[0][2][1], {H264SW_MB_B, 14}},
      {"4x8 q1 second C is block 10 above right", N_C_SUB_PART[1][2][1], {H264SW_MB_C, 10}},
      {"8x4 q1 second C is the right macroblock", N_C_SUB_PART[1][1][1], na},
      {"4x8 q1 first C is above right", N_C_SUB_PART[1][2][0], {H264SW_MB_B, 15}},
      {"4x4 q0 third C is block 1", N_C_SUB_PART[0][3][2], {H264SW_MB_CURR, 1}},
      {"4x4 q0 fourth C is later", N_C_SUB_PART[0][3][3], na},
      {"4x4 q3 fourth D is block 12", N_D_SUB_PART[3][3][3], {H264SW_MB_CURR, 12}},
      {"4x4 q1 second C is above right", N_C_SUB_PART[1][3][1], {H264SW_MB_C, 10}},
      {"8x8 has one sub-partition", N_A_SUB_PART[0][0][1], na},
      {"8x4 has two", N_B_SUB_PART[3][1][2], na},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.mb, c.want.mb);
    EXPECT_EQ(c.got.index, c.want.index);
  }
}

// mvd_l0 is kept in 16 bits: values outside -32768..32767 are a syntax error, not truncated.
TEST(H264swMacroblockLayer, MotionVectorDifferencesOutside16BitsAreRefused) {
  struct Case {
    const char* name;
    uint32_t mbType;  // coded: 0 P_L0_16x16, 3 P_8x8
    // 64 bits wide, so that values beyond the 16-bit limits reach the writer unchanged.
    int64_t hor, ver;
    uint32_t rc;
  };
  // Both limits are tried from each side. 65536 has sixteen zero low bits, so a parser that
  // truncated before checking would accept it as a difference of 0.
  const Case cases[] = {
      {"16x16 32767", 0, 32767, 0, H264SW_OK},
      {"16x16 -32768", 0, -32768, -32768, H264SW_OK},
      {"16x16 horizontal 32768", 0, 32768, 0, H264SW_NOK},
      {"16x16 vertical -32769", 0, 0, -32769, H264SW_NOK},
      {"16x16 horizontal 65536 (0 after truncation)", 0, 65536, 0, H264SW_NOK},
      {"8x8 32767", 3, 32767, -32768, H264SW_OK},
      {"8x8 vertical 32768", 3, 0, 32768, H264SW_NOK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vyn::test::BitWriter w;
    w.ue(c.mbType);
    if (c.mbType == 3) {
      for (int i = 0; i < 4; ++i) w.ue(0);  // 8x8 sub-macroblocks, one reference: no index
      // Three zero pairs fill quadrants 0 to 2, so the tested pair belongs to quadrant 3 and is
      // read back from mvdL0[3][0].
      for (int i = 0; i < 3; ++i) {
        w.se(0);
        w.se(0);
      }
    }
    w.se(c.hor);
    w.se(c.ver);
    // With no coded blocks, no residual data has to follow.
    w.ue(0);  // coded_block_pattern 0
    w.trailingBits();
    h264sw_test::Payload p(w.data());
    h264swMbState mb{};
    auto layer = std::make_unique<h264swMbLayer>();
    ASSERT_EQ(h264swDecodeMacroblockLayer(&p.reader, layer.get(), &mb, H264SW_P_SLICE, 1), c.rc);
    // After a refusal the contents of layer are not compared.
    if (c.rc != H264SW_OK) continue;
    const h264swMvd got = c.mbType == 3 ? layer->subMbPred.mvdL0[3][0] : layer->mbPred.mvdL0[0];
    EXPECT_EQ(got.hor, c.hor);
    EXPECT_EQ(got.ver, c.ver);
  }
}

}  // namespace
