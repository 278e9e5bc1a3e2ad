// Sample prediction of one partition against a naive reference interpolator: the standard's
// formulas written out directly, every reference sample fetched through Clip3 of its
// coordinates. Random pictures, every partition size, all 64 chroma fractions (which include all
// 16 luma cases) at windows inside the picture, touching and crossing each edge, and far outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "h264sw_image.h"
#include "h264sw_reconstruct.h"
#include "h264sw_util.h"

namespace {

int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }
int clip1(int v) { return clip3(0, 255, v); }

// A planar 4:2:0 picture in a heap block of exactly its size.
struct Picture {
  uint32_t wMb, hMb;
  std::vector<uint8_t> data;
  Picture(uint32_t w, uint32_t h) : wMb(w), hMb(h), data(size_t{w} * h * 384) {}
  int lw() const { return static_cast<int>(wMb * 16); }
  int lh() const { return static_cast<int>(hMb * 16); }
  int luma(int x, int y) const {
    return data[static_cast<size_t>(clip3(0, lh() - 1, y) * lw() + clip3(0, lw() - 1, x))];
  }
  // plane 0 Cb, 1 Cr
  int chroma(int plane, int x, int y) const {
    const int cw = lw() / 2, ch = lh() / 2;
    return data[static_cast<size_t>(lw() * lh() + plane * cw * ch + clip3(0, ch - 1, y) * cw +
                                    clip3(0, cw - 1, x))];
  }
  uint8_t& lumaRef(int x, int y) { return data[static_cast<size_t>(y * lw() + x)]; }
  uint8_t& chromaRef(int plane, int x, int y) {
    const int cw = lw() / 2, ch = lh() / 2;
    return data[static_cast<size_t>(lw() * lh() + plane * cw * ch + y * cw + x)];
  }
  h264swImage image() {
    h264swImage im{};
    im.data = data.data();
    im.width = wMb;
    im.height = hMb;
    return im;
  }
};

// Luma sample at integer position (xi, yi) plus (xFrac, yFrac) quarter samples.
int naiveLuma(const Picture& p, int xi, int yi, int xFrac, int yFrac) {
  auto g = [&](int dx, int dy) { return p.luma(xi + dx, yi + dy); };
  // Unrounded horizontal half sample between (0, dy) and (1, dy); vertical between (dx, 0), (dx, 1).
  auto b1 = [&](int dy) {
    return g(-2, dy) - 5 * g(-1, dy) + 20 * g(0, dy) + 20 * g(1, dy) - 5 * g(2, dy) + g(3, dy);
  };
  auto h1 = [&](int dx) {
    return g(dx, -2) - 5 * g(dx, -1) + 20 * g(dx, 0) + 20 * g(dx, 1) - 5 * g(dx, 2) + g(dx, 3);
  };
  const int G = g(0, 0), H = g(1, 0), M = g(0, 1);
  const int b = clip1((b1(0) + 16) >> 5);
  const int h = clip1((h1(0) + 16) >> 5);
  const int s = clip1((b1(1) + 16) >> 5);
  const int m = clip1((h1(1) + 16) >> 5);
  const int j1 = h1(-2) - 5 * h1(-1) + 20 * h1(0) + 20 * h1(1) - 5 * h1(2) + h1(3);
  const int j = clip1((j1 + 512) >> 10);
  auto avg = [](int a, int c) { return (a + c + 1) >> 1; };
  switch (xFrac * 4 + yFrac) {
    case 0: return G;
    case 1: return avg(G, h);   // d
    case 2: return h;
    case 3: return avg(M, h);   // n
    case 4: return avg(G, b);   // a
    case 5: return avg(b, h);   // e
    case 6: return avg(h, j);   // i
    case 7: return avg(h, s);   // p
    case 8: return b;
    case 9: return avg(b, j);   // f
    case 10: return j;
    case 11: return avg(j, s);  // q
    case 12: return avg(H, b);  // c
    case 13: return avg(b, m);  // g
    case 14: return avg(j, m);  // k
    default: return avg(m, s);  // r
  }
}

// The expected macroblock sample block for one partition; samples outside it keep `fill`.
std::vector<uint8_t> naivePredict(const Picture& p, int mvx, int mvy, int xA, int yA, int partX,
                                  int partY, int pw, int ph, uint8_t fill) {
  std::vector<uint8_t> out(384, fill);
  const int xi = xA + partX + (mvx >> 2), yi = yA + partY + (mvy >> 2);
  for (int y = 0; y < ph; ++y)
    for (int x = 0; x < pw; ++x)
      out[static_cast<size_t>((partY + y) * 16 + partX + x)] =
          static_cast<uint8_t>(naiveLuma(p, xi + x, yi + y, mvx & 3, mvy & 3));
  const int xc = (xA + partX) / 2 + (mvx >> 3), yc = (yA + partY) / 2 + (mvy >> 3);
  const int xf = mvx & 7, yf = mvy & 7;
  for (int plane = 0; plane < 2; ++plane) {
    for (int y = 0; y < ph / 2; ++y) {
      for (int x = 0; x < pw / 2; ++x) {
        const int A = p.chroma(plane, xc + x, yc + y), B = p.chroma(plane, xc + x + 1, yc + y);
        const int C = p.chroma(plane, xc + x, yc + y + 1);
        const int D = p.chroma(plane, xc + x + 1, yc + y + 1);
        const int v = ((8 - xf) * (8 - yf) * A + xf * (8 - yf) * B + (8 - xf) * yf * C +
                       xf * yf * D + 32) >> 6;
        out[static_cast<size_t>(256 + plane * 64 + (partY / 2 + y) * 8 + partX / 2 + x)] =
            static_cast<uint8_t>(v);
      }
    }
  }
  return out;
}

std::vector<uint8_t> predict(Picture& p, int mvx, int mvy, int xA, int yA, int partX, int partY,
                             int pw, int ph, uint8_t fill) {
  std::vector<uint8_t> out(384, fill);
  h264swImage ref = p.image();
  const h264swMv mv{static_cast<int16_t>(mvx), static_cast<int16_t>(mvy)};
  h264swPredictSamples(out.data(), &mv, &ref, static_cast<uint32_t>(xA), static_cast<uint32_t>(yA),
                       static_cast<uint32_t>(partX), static_cast<uint32_t>(partY),
                       static_cast<uint32_t>(pw), static_cast<uint32_t>(ph));
  return out;
}

Picture randomPicture(uint32_t w, uint32_t h, uint32_t seed) {
  Picture p(w, h);
  std::mt19937 rng(seed);
  for (uint8_t& v : p.data) v = static_cast<uint8_t>(rng());
  return p;
}

// Integer target positions along one axis of length len for a partition of length part: far
// outside before, a sweep across the first edge, the middle, a sweep across the last edge (the
// six-tap window touching it exactly and going one sample beyond included), far outside after.
std::vector<int> targets(int len, int part) {
  std::vector<int> t = {-2048 - part, len / 2 - part / 2, len + 2047};
  for (int d = -part - 6; d <= 6; ++d) t.push_back(d);
  for (int d = len - part - 6; d <= len - part + 6; ++d) t.push_back(d);
  return t;
}

struct Size {
  int w, h;
};
const Size kSizes[] = {{4, 4}, {4, 8}, {4, 16}, {8, 4}, {8, 8}, {8, 16}, {16, 4}, {16, 8}, {16, 16}};

TEST(H264swReconstruct, EveryFractionAndSizeEqualsTheNaiveReferenceAtEveryEdge) {
  Picture pic = randomPicture(3, 2, 7);
  std::mt19937 rng(11);
  int failures = 0;
  for (const Size& sz : kSizes) {
    const std::vector<int> tx = targets(pic.lw(), sz.w), ty = targets(pic.lh(), sz.h);
    std::vector<std::pair<int, int>> spots;
    for (int x : tx) spots.emplace_back(x, pic.lh() / 2 - sz.h / 2);
    for (int y : ty) spots.emplace_back(pic.lw() / 2 - sz.w / 2, y);
    for (int x : {tx[0], tx[2]})
      for (int y : {ty[0], ty[2]}) spots.emplace_back(x, y);
    for (const auto& [x, y] : spots) {
      // A random macroblock and partition place; the vector reaches the target from there.
      const int xA = 16 * static_cast<int>(rng() % pic.wMb), yA = 16 * static_cast<int>(rng() % pic.hMb);
      const int partX = (16 - sz.w) ? static_cast<int>(rng() % (16 / sz.w)) * sz.w : 0;
      const int partY = (16 - sz.h) ? static_cast<int>(rng() % (16 / sz.h)) * sz.h : 0;
      for (int fy = 0; fy < 8; ++fy) {
        for (int fx = 0; fx < 8; ++fx) {
          const int mvx = 4 * (x - xA - partX) + fx, mvy = 4 * (y - yA - partY) + fy;
          const uint8_t fill = static_cast<uint8_t>(rng());
          const std::vector<uint8_t> want =
              naivePredict(pic, mvx, mvy, xA, yA, partX, partY, sz.w, sz.h, fill);
          const std::vector<uint8_t> got =
              predict(pic, mvx, mvy, xA, yA, partX, partY, sz.w, sz.h, fill);
          if (got != want && ++failures <= 10) {
            ADD_FAILURE() << "size " << sz.w << "x" << sz.h << " mb (" << xA << "," << yA
                          << ") part (" << partX << "," << partY << ") mv (" << mvx << ","
                          << mvy << ")";
          }
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(H264swReconstruct, RandomVectorsOverTheWholeRangeEqualTheNaiveReference) {
  Picture pic = randomPicture(4, 3, 21);
  std::mt19937 rng(5);
  int failures = 0;
  for (int n = 0; n < 4000; ++n) {
    const Size sz = kSizes[rng() % 9];
    const int xA = 16 * static_cast<int>(rng() % pic.wMb), yA = 16 * static_cast<int>(rng() % pic.hMb);
    const int partX = static_cast<int>(rng() % (16 / sz.w)) * sz.w;
    const int partY = static_cast<int>(rng() % (16 / sz.h)) * sz.h;
    // Most vectors near the picture, some anywhere in the admitted range.
    const bool near = n % 4 != 0;
    const int mvx = near ? static_cast<int>(rng() % 512) - 256 : static_cast<int>(rng() % 16384) - 8192;
    const int mvy = near ? static_cast<int>(rng() % 384) - 192 : static_cast<int>(rng() % 4096) - 2048;
    const std::vector<uint8_t> want = naivePredict(pic, mvx, mvy, xA, yA, partX, partY, sz.w, sz.h, 0);
    const std::vector<uint8_t> got = predict(pic, mvx, mvy, xA, yA, partX, partY, sz.w, sz.h, 0);
    if (got != want && ++failures <= 10)
      ADD_FAILURE() << "size " << sz.w << "x" << sz.h << " mv (" << mvx << "," << mvy << ")";
  }
  EXPECT_EQ(failures, 0);
}

TEST(H264swReconstruct, LumaFractionsSelectTheirOwnCase) {
  for (int i = 0; i < 16; ++i) EXPECT_EQ(lumaFracPos[i], i);
  // (-1, -1) is one quarter left and above an integer position: fractions (3, 3).
  EXPECT_EQ(lumaFracPos[((-1) & 3) * 4 + ((-1) & 3)], 15);
}

// Hand-computed samples on a black picture with one marked sample: the case of each vector, its
// rounding, and the reach of its window.
TEST(H264swReconstruct, HandComputedSamples) {
  struct Case {
    const char* name;
    int mvx, mvy;
    int markX, markY;  // relative to the macroblock's top-left sample (32, 16)
    int value;
    int want;  // luma prediction of the partition's first sample
  };
  const Case cases[] = {
      // (2, 0) is b: a lone 1 at G gives T = 20, (20 + 16) >> 5 = 1 (0 without the rounding).
      {"b rounds up", 2, 0, 0, 0, 1, 1},
      {"b of a negative tap is clipped", 2, 0, 2, 0, 255, 0},
      // (2, 2) is j: a lone v at G gives T' = 400 v; (800 + 512) >> 10 = 1, (400 + 512) >> 10 = 0.
      {"j rounds up", 2, 2, 0, 0, 2, 1},
      {"j rounds down", 2, 2, 0, 0, 1, 0},
      // (-1, -1) is r from the window three samples left of and above the block: s takes the
      // sample at (-3, 0) with weight 1 and m the one at (0, -3).
      {"r reaches three samples left", -1, -1, -3, 0, 32, 1},
      {"r reaches three samples up", -1, -1, 0, -3, 32, 1},
      {"r reads nothing four samples left", -1, -1, -4, 0, 255, 0},
      // (4, 0) is a full-sample copy one sample to the right.
      {"full-sample copy shifted by one", 4, 0, 1, 0, 77, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture pic(4, 3);
    const int xA = 32, yA = 16;
    pic.lumaRef(xA + c.markX, yA + c.markY) = static_cast<uint8_t>(c.value);
    const std::vector<uint8_t> got = predict(pic, c.mvx, c.mvy, xA, yA, 0, 0, 4, 4, 9);
    EXPECT_EQ(got[0], c.want);
  }
}

TEST(H264swReconstruct, FullSampleVectorIsAShiftedCopy) {
  Picture pic = randomPicture(3, 3, 3);
  const std::vector<uint8_t> got = predict(pic, 4, 0, 16, 16, 0, 0, 16, 16, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(got[static_cast<size_t>(y * 16 + x)], pic.lumaRef(17 + x, 16 + y));
}

TEST(H264swReconstruct, ChromaMinusOneIsTheSampleToTheLeftWithFractionSeven) {
  Picture pic(3, 3);
  // Chroma of the macroblock at (16, 16) starts at (8, 8); the sample left of it is 0.
  for (int y = 0; y < 24; ++y)
    for (int x = 8; x < 24; ++x) pic.chromaRef(0, x, y) = 64;
  const std::vector<uint8_t> got = predict(pic, -1, 0, 16, 16, 0, 0, 8, 8, 0);
  // ((1 x 0 + 7 x 64) x 8 + 32) >> 6
  EXPECT_EQ(got[256], 56);
  EXPECT_EQ(got[256 + 1], 64);
  // Vertically the same: the row above is 0.
  Picture pic2(3, 3);
  for (int y = 8; y < 24; ++y)
    for (int x = 0; x < 24; ++x) pic2.chromaRef(1, x, y) = 64;
  const std::vector<uint8_t> got2 = predict(pic2, 0, -1, 16, 16, 0, 0, 8, 8, 0);
  EXPECT_EQ(got2[320], 56);
  EXPECT_EQ(got2[320 + 8], 64);
}

TEST(H264swReconstruct, FarOutsideVectorsRepeatTheEdge) {
  Picture pic = randomPicture(3, 2, 9);
  // 100 samples left of the picture: every row is the picture's first column.
  const std::vector<uint8_t> left = predict(pic, -4 * (100 + 16), 0, 16, 0, 0, 0, 16, 16, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(left[static_cast<size_t>(y * 16 + x)], pic.luma(0, y));
  for (int plane = 0; plane < 2; ++plane)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        ASSERT_EQ(left[static_cast<size_t>(256 + plane * 64 + y * 8 + x)], pic.chroma(plane, 0, y));
  // Far below and right of the bottom-right corner, with fractions: the corner sample everywhere.
  const std::vector<uint8_t> corner = predict(pic, 8191, 2047, 16, 0, 0, 0, 16, 16, 0);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(corner[static_cast<size_t>(i)], pic.luma(47, 31)) << i;
  for (int plane = 0; plane < 2; ++plane)
    for (int i = 0; i < 64; ++i)
      ASSERT_EQ(corner[static_cast<size_t>(256 + plane * 64 + i)], pic.chroma(plane, 23, 15)) << i;
}

// A skipped macroblock predicted straight into the picture gets the bytes of the prediction
// written out, at every place of the picture and with vectors far outside; a fractional luma
// vector leaves the picture alone.
TEST(H264swReconstruct, SkipInPlaceEqualsThePredictionWrittenOut) {
  Picture ref = randomPicture(4, 3, 31);
  const Picture start = randomPicture(4, 3, 32);
  const int vectors[][2] = {{0, 0},     {4, 0},    {0, -4},    {8, 8},    {-12, 20}, {4, 4},
                            {-8, 4},    {-4 * 70, 0}, {0, 4 * 60}, {4 * 90, -4 * 90},
                            {-4 * 9, 4 * 5}, {1, 0}, {0, 2}, {-3, -4}, {6, 5}};
  for (uint32_t addr = 0; addr < 12; ++addr) {
    for (const auto& v : vectors) {
      SCOPED_TRACE(::testing::Message() << "mb " << addr << " mv (" << v[0] << "," << v[1] << ")");
      const h264swMv mv{static_cast<int16_t>(v[0]), static_cast<int16_t>(v[1])};
      const uint32_t xA = 16 * (addr % 4), yA = 16 * (addr / 4);
      Picture direct = start, written = start;
      h264swImage im = direct.image();
      h264swSetCurrImageMbPointers(&im, addr);
      std::vector<uint8_t> pred(384, 0);
      const bool done = h264swPredictSkipInPlace(&im, &mv, ref.data.data(), xA, yA, pred.data());
      EXPECT_EQ(done, (v[0] & 3) == 0 && (v[1] & 3) == 0);
      if (done) {
        const h264swImage refImage = ref.image();
        std::vector<uint8_t> whole(384, 0);
        h264swPredictSamples(whole.data(), &mv, &refImage, xA, yA, 0, 0, 16, 16);
        h264swImage out = written.image();
        h264swSetCurrImageMbPointers(&out, addr);
        h264swWriteMacroblock(&out, whole.data());
      }
      EXPECT_TRUE(direct.data == written.data);
    }
  }
}

TEST(H264swReconstruct, FillBlockExtendsEveryEdge) {
  // A 6 x 5 plane with distinct samples; blocks at and across each edge and wholly outside.
  std::vector<uint8_t> plane(30);
  for (int i = 0; i < 30; ++i) plane[static_cast<size_t>(i)] = static_cast<uint8_t>(10 + i);
  auto at = [&](int x, int y) { return plane[static_cast<size_t>(clip3(0, 4, y) * 6 + clip3(0, 5, x))]; };
  const int spots[][2] = {{0, 0}, {2, 1}, {-1, -1}, {-3, 2}, {4, 3}, {5, 4}, {6, 0},
                          {-4, 0}, {0, -4}, {0, 5}, {-20, 30}, {40, -9}, {3, -2}, {-2, 4}};
  for (const auto& s : spots) {
    std::vector<uint8_t> got(4 * 10, 0);
    h264swFillBlock(plane.data(), got.data(), s[0], s[1], 6, 5, 4, 4, 10);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x)
        EXPECT_EQ(got[static_cast<size_t>(y * 10 + x)], at(s[0] + x, s[1] + y))
            << "block at (" << s[0] << "," << s[1] << ") sample (" << x << "," << y << ")";
      for (int x = 4; x < 10; ++x) EXPECT_EQ(got[static_cast<size_t>(y * 10 + x)], 0);
    }
  }
}

}  // namespace
