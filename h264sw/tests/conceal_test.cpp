// Concealment on hand-made pictures: the fill from one to four neighbours, the co-located copy
// from a reference, the order over a picture, and pictures of which nothing was decoded.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "h264sw_conceal.h"
#include "h264sw_dpb.h"
#include "h264sw_neighbour.h"

namespace {

constexpr uint32_t kI = 2, kP = 0;

// A picture of W x H macroblocks with its states (none decoded) inside a storage of its own.
struct Picture {
  uint32_t w, h;
  std::vector<uint8_t> samples;
  std::vector<h264swMbState> mbs;
  h264swImage image{};
  h264swStorage* s;

  Picture(uint32_t width, uint32_t height)
      : w(width), h(height), samples(384 * width * height, 0), mbs(width * height),
        s(new h264swStorage) {
    h264swInitMbNeighbours(mbs.data(), w, w * h);
    image.data = samples.data();
    image.width = w;
    image.height = h;
    h264swInitStorage(s);
    s->mb = mbs.data();
    s->picSizeInMbs = w * h;
  }
  ~Picture() {
    h264swFreeDpb(&s->dpb);
    delete s;
  }
  uint8_t& luma(uint32_t x, uint32_t y) { return samples[y * 16 * w + x]; }
  uint8_t& cb(uint32_t x, uint32_t y) { return samples[256 * w * h + y * 8 * w + x]; }
  uint8_t& cr(uint32_t x, uint32_t y) { return samples[320 * w * h + y * 8 * w + x]; }
  // Marks macroblock (row, col) decoded with luma f(x, y) and chroma g(x, y) in its own
  // coordinates (both chroma planes alike).
  void decode(uint32_t row, uint32_t col, std::function<uint8_t(uint32_t, uint32_t)> f,
              std::function<uint8_t(uint32_t, uint32_t)> g) {
    mbs[row * w + col].decoded = 1;
    for (uint32_t y = 0; y < 16; ++y)
      for (uint32_t x = 0; x < 16; ++x) luma(16 * col + x, 16 * row + y) = f(x, y);
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x)
        cb(8 * col + x, 8 * row + y) = cr(8 * col + x, 8 * row + y) = g(x, y);
  }
  void uniform(uint32_t row, uint32_t col, uint8_t v) {
    decode(row, col, [v](uint32_t, uint32_t) { return v; }, [v](uint32_t, uint32_t) { return v; });
  }
  // A reference picture in list entry 0.
  std::vector<uint8_t> addReference() {
    EXPECT_EQ(h264swInitDpb(&s->dpb, w * h, 1, 1, 16, 1), H264SW_OK);
    h264swDpbImage& e = s->dpb.buffer[0];
    for (uint32_t i = 0; i < 384 * w * h; ++i) e.data[i] = static_cast<uint8_t>(i * 7 + i / 97);
    e.status = H264SW_SHORT_TERM;
    s->dpb.numRefFrames = 1;
    h264swInitRefPicList(&s->dpb);
    return std::vector<uint8_t>(e.data, e.data + 384 * w * h);
  }
};

struct FillCase {
  const char* name;
  std::function<void(Picture&)> neighbours;  // of the centre macroblock (1, 1) of 3 x 3
  uint8_t lumaRows[4][4];                    // expected value per 4x4 block
  uint8_t chromaRows[4][4];                  // expected value per 2x2 block
};

TEST(H264swConceal, FillFromTheUsableNeighbours) {
  auto halves = [](uint8_t top, uint8_t bottom, uint32_t n) {
    return [=](uint32_t, uint32_t y) { return y < n / 2 ? top : bottom; };
  };
  auto sides = [](uint8_t left, uint8_t right, uint32_t n) {
    return [=](uint32_t x, uint32_t) { return x < n / 2 ? left : right; };
  };
  const FillCase cases[] = {
      // Only the right neighbour: DC = sum >> 4, no horizontal slope, the vertical slope from
      // the column's upper half minus its lower half >> 4 (chroma >> 3).
      {"right only",
       [&](Picture& p) { p.decode(1, 2, halves(200, 40, 16), halves(100, 20, 8)); },
       {{200, 200, 200, 200}, {160, 160, 160, 160}, {80, 80, 80, 80}, {40, 40, 40, 40}},
       {{100, 100, 100, 100}, {80, 80, 80, 80}, {40, 40, 40, 40}, {20, 20, 20, 20}}},
      // Only the one above, with a left/right step in its last row.
      {"above only",
       [&](Picture& p) { p.decode(0, 1, sides(140, 60, 16), sides(140, 60, 8)); },
       {{140, 120, 80, 60}, {140, 120, 80, 60}, {140, 120, 80, 60}, {140, 120, 80, 60}},
       {{140, 120, 80, 60}, {140, 120, 80, 60}, {140, 120, 80, 60}, {140, 120, 80, 60}}},
      // Left and right only: the horizontal slope from the two sums (>> 5, chroma >> 4).
      {"left and right",
       [&](Picture& p) {
         p.uniform(1, 0, 120);
         p.uniform(1, 2, 40);
       },
       {{120, 100, 60, 40}, {120, 100, 60, 40}, {120, 100, 60, 40}, {120, 100, 60, 40}},
       {{120, 100, 60, 40}, {120, 100, 60, 40}, {120, 100, 60, 40}, {120, 100, 60, 40}}},
      // Three neighbours of 90: DC = (48 x 90 x 21) >> 10 = 88 (chroma (24 x 90 x 21) >> 9).
      {"three neighbours",
       [&](Picture& p) {
         p.uniform(1, 0, 90);
         p.uniform(1, 2, 90);
         p.uniform(2, 1, 90);
       },
       {{88, 88, 88, 88}, {88, 88, 88, 88}, {88, 88, 88, 88}, {88, 88, 88, 88}},
       {{88, 88, 88, 88}, {88, 88, 88, 88}, {88, 88, 88, 88}, {88, 88, 88, 88}}},
      {"four neighbours",
       [&](Picture& p) {
         p.uniform(0, 1, 100);
         p.uniform(2, 1, 60);
         p.uniform(1, 0, 100);
         p.uniform(1, 2, 60);
       },
       {{80, 80, 80, 80}, {80, 80, 80, 80}, {80, 80, 80, 80}, {80, 80, 80, 80}},
       {{80, 80, 80, 80}, {80, 80, 80, 80}, {80, 80, 80, 80}, {80, 80, 80, 80}}},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p(3, 3);
    c.neighbours(p);
    h264swMbState& mb = p.mbs[4];
    mb.mbType = 1;
    mb.qpY = 12;
    mb.disableDeblockingFilterIdc = 2;
    mb.filterOffsetA = mb.filterOffsetB = -4;
    mb.chromaQpIndexOffset = 3;
    // A reference does not matter in an I picture.
    const std::vector<uint8_t> ref(384 * 9, 7);
    ASSERT_EQ(ConcealMb(&mb, &p.image, 1, 1, kI, ref.data()), H264SW_OK);
    for (uint32_t y = 0; y < 16; ++y)
      for (uint32_t x = 0; x < 16; ++x)
        ASSERT_EQ(p.luma(16 + x, 16 + y), c.lumaRows[y / 4][x / 4]) << x << "," << y;
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) {
        ASSERT_EQ(p.cb(8 + x, 8 + y), c.chromaRows[y / 2][x / 2]) << x << "," << y;
        ASSERT_EQ(p.cr(8 + x, 8 + y), c.chromaRows[y / 2][x / 2]) << x << "," << y;
      }
    // Deblocked as an intra macroblock of quantiser 40 with the filter on and no offsets.
    EXPECT_EQ(mb.mbType, 6u);
    EXPECT_EQ(mb.qpY, 40u);
    EXPECT_EQ(mb.disableDeblockingFilterIdc, 0u);
    EXPECT_EQ(mb.filterOffsetA, 0);
    EXPECT_EQ(mb.filterOffsetB, 0);
    EXPECT_EQ(mb.chromaQpIndexOffset, 0);
  }
}

TEST(H264swConceal, PMacroblockIsTheCoLocatedAreaOfTheReference) {
  Picture p(3, 2);
  const std::vector<uint8_t> ref = p.addReference();
  p.uniform(0, 0, 10);
  ASSERT_EQ(ConcealMb(&p.mbs[4], &p.image, 1, 1, kP, h264swGetRefPicData(&p.s->dpb, 0)),
            H264SW_OK);
  for (uint32_t y = 16; y < 32; ++y)
    for (uint32_t x = 16; x < 32; ++x) ASSERT_EQ(p.luma(x, y), ref[y * 48 + x]) << x << "," << y;
  for (uint32_t y = 8; y < 16; ++y)
    for (uint32_t x = 8; x < 16; ++x) {
      ASSERT_EQ(p.cb(x, y), ref[256 * 6 + y * 24 + x]);
      ASSERT_EQ(p.cr(x, y), ref[320 * 6 + y * 24 + x]);
    }
  // Nothing outside the macroblock changed.
  EXPECT_EQ(p.luma(15, 16), 0);
  EXPECT_EQ(p.luma(32, 16), 0);
  EXPECT_EQ(p.mbs[4].qpY, 40u);
}

TEST(H264swConceal, OrderFromTheLastMacroblockAndCount) {
  // Only the last macroblock arrived: the last row is filled right to left, then the columns
  // bottom to top, each from a neighbour already filled; all become its value.
  for (uint32_t slice : {kI, kP}) {
    SCOPED_TRACE(slice);
    Picture p(4, 3);
    p.uniform(2, 3, 200);
    ASSERT_EQ(h264swConceal(p.s, &p.image, slice), H264SW_OK);
    EXPECT_EQ(p.s->numConcealedMbs, 11u);
    for (const h264swMbState& m : p.mbs) EXPECT_EQ(m.decoded, 1u);
    for (uint32_t i = 0; i < 384 * 12; ++i) ASSERT_EQ(p.samples[i], 200) << i;
  }
  // A macroblock in the middle of the second row: its row both ways, the rows above bottom to
  // top, the rows below left to right, decoded ones kept.
  Picture p(3, 3);
  p.uniform(1, 1, 50);
  p.uniform(2, 2, 150);
  ASSERT_EQ(h264swConceal(p.s, &p.image, kI), H264SW_OK);
  EXPECT_EQ(p.s->numConcealedMbs, 7u);
  EXPECT_EQ(p.luma(40, 40), 150);  // kept
  EXPECT_EQ(p.luma(0, 20), 50);    // (1, 0) from its right
  EXPECT_EQ(p.luma(40, 20), 100);  // (1, 2) from its left (50) and the one below (150)
  EXPECT_EQ(p.luma(0, 0), 50);     // (0, 0) from below, before (0, 1)
  EXPECT_EQ(p.luma(40, 0), 75);    // (0, 2) from its left (50) and (1, 2) below (100)
  EXPECT_EQ(p.luma(20, 40), 82);   // (2, 1) from (2, 0), (1, 1) and (2, 2): (4000 x 21) >> 10
}

TEST(H264swConceal, PictureOfWhichNothingWasDecoded) {
  {
    SCOPED_TRACE("P with a reference: an exact copy, not to be deblocked");
    Picture p(3, 2);
    const std::vector<uint8_t> ref = p.addReference();
    ASSERT_EQ(h264swConceal(p.s, &p.image, 5), H264SW_OK);
    EXPECT_EQ(p.samples, ref);
    EXPECT_EQ(p.s->numConcealedMbs, 6u);
    for (const h264swMbState& m : p.mbs) EXPECT_EQ(m.disableDeblockingFilterIdc, 1u);
  }
  for (uint32_t slice : {kI, 7u, kP}) {
    SCOPED_TRACE(testing::Message() << "grey, slice type " << slice << " without a reference");
    Picture p(2, 2);
    for (h264swMbState& m : p.mbs) m.qpY = 33;
    ASSERT_EQ(h264swConceal(p.s, &p.image, slice), H264SW_OK);
    for (uint8_t v : p.samples) ASSERT_EQ(v, 128);
    EXPECT_EQ(p.s->numConcealedMbs, 4u);
    for (const h264swMbState& m : p.mbs) {
      EXPECT_EQ(m.disableDeblockingFilterIdc, 1u);
      EXPECT_EQ(m.qpY, 33u);  // nothing else is set
    }
  }
  {
    SCOPED_TRACE("I picture with a reference: grey all the same");
    Picture p(2, 2);
    p.addReference();
    ASSERT_EQ(h264swConceal(p.s, &p.image, kI), H264SW_OK);
    for (uint8_t v : p.samples) ASSERT_EQ(v, 128);
  }
}

TEST(H264swConceal, PPictureWithAnEmptyListIsFilledFromNeighbours) {
  Picture p(2, 1);
  EXPECT_EQ(h264swInitDpb(&p.s->dpb, 2, 1, 1, 16, 1), H264SW_OK);
  h264swInitRefPicList(&p.s->dpb);  // no references yet
  p.uniform(0, 1, 77);
  ASSERT_EQ(h264swConceal(p.s, &p.image, kP), H264SW_OK);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(p.luma(x, y), 77);
}

}  // namespace
