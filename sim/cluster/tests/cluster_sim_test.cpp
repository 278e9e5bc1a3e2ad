// The cluster's test equipment: RLE32 decoding of hand-made bytes, the polyline decoding and
// drawing state, the rasteriser's two styles, and PNG files that ffmpeg reads back exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster_raster.h"
#include "png_check.h"
#include "png_writer.h"
#include "rle32_decode.h"

namespace {

using vyn::sim::XY;
using Bytes = std::vector<uint8_t>;

// Each refused case breaks one of the decoder's checks; the accepted ones fix the byte order and
// the switch between literal and run packets.
TEST(SimRle32Decode, Table) {
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
    std::vector<uint32_t> pixels;
  };
  const Case cases[] = {
      {"empty picture", Bytes(8, 0), true, {}},
      {"run of 3, A B G R", {0x83, 0xAA, 0xBB, 0x66, 0x11, 0, 0, 0}, true,
       {0xAA1166BB, 0xAA1166BB, 0xAA1166BB}},
      {"literal 2 then run 2",
       {0x02, 1, 2, 3, 4, 5, 6, 7, 8, 0x82, 9, 10, 11, 12, 0, 0},
       true,
       {0x01040302, 0x05080706, 0x090C0B0A, 0x090C0B0A}},
      {"run of 1 is no packet", {0x81, 1, 2, 3, 4, 0, 0, 0}, false, {}},
      {"run of 0 is no packet", {0x80, 1, 2, 3, 4, 0, 0, 0}, false, {}},
      {"no padding", {0x01, 1, 2, 3, 4, 0x01, 1, 2, 3, 4, 0x01, 1, 2, 3, 4, 0x01}, false, {}},
      {"literal cut at the end", {0x03, 1, 2, 3, 4, 5, 6, 7}, false, {}},
      {"padding not zero", {0x83, 1, 2, 3, 4, 0, 9, 0}, false, {}},
      {"nine padding bytes", {0x83, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, {}},
      {"length not a multiple of 8", {0x83, 1, 2, 3, 4, 0, 0}, false, {}},
      {"nothing at all", {}, false, {}},
  };
  for (const Case& c : cases) {
    // The stale pixel shows that the decoder empties its output first; the empty picture would
    // fail otherwise.
    std::vector<uint32_t> px{0xDEAD};
    std::string why;
    EXPECT_EQ(c.ok, vyn::sim::rle32Decode(c.data.data(), c.data.size(), &px, &why)) << c.name;
    if (c.ok) {
      EXPECT_EQ(c.pixels, px) << c.name;
    } else {
      // The pixels of a refused input are not compared, just that a reason was given.
      EXPECT_FALSE(why.empty()) << c.name;
    }
  }
}

TEST(SimPolyline, DecodesSignedPointsAndRefusesWrongCounts) {
  vyn::sim::PolylineCall call;
  std::string why;
  // A count of 2 asks for 6 + 2 * 4 = 14 bytes. The x value FF E8 is 65512 unsigned and -24 as a
  // signed 16-bit number.
  const Bytes ok{0x00, 0x1F, 0x00, 0x80, 3, 2, 0x00, 0x74, 0x00, 0x8C, 0xFF, 0xE8, 0x00, 0x0E};
  ASSERT_TRUE(vyn::sim::decodePolyline(ok, &call, &why)) << why;
  EXPECT_EQ(0x1F, call.instance);
  EXPECT_EQ(128, call.item);
  EXPECT_EQ(3, call.style);
  EXPECT_EQ((std::vector<XY>{{116, 140}, {-24, 14}}), call.points);

  Bytes shortOne = ok;
  shortOne.pop_back();
  EXPECT_FALSE(vyn::sim::decodePolyline(shortOne, &call, &why));
  Bytes longOne = ok;
  longOne.push_back(0);
  EXPECT_FALSE(vyn::sim::decodePolyline(longOne, &call, &why));
  // Shorter than the six bytes that come before the points.
  EXPECT_FALSE(vyn::sim::decodePolyline(Bytes{0, 1, 0}, &call, &why));
}

TEST(SimDrawing, ItemsTakeTheInstanceStateAndClearResetsIt) {
  vyn::sim::ClusterDrawing d;
  ASSERT_TRUE(d.apply(0x21B, {0x00, 0x23, 2}));
  ASSERT_TRUE(d.apply(0x219, {0x00, 0x23, 3}));
  ASSERT_TRUE(d.apply(0x21D, {0x00, 0x23, 0x00, 0x80, 2, 2, 0, 1, 0, 2, 0, 3, 0, 4}));
  // The width changes after the first polyline, which must keep its 3; the colour set once holds
  // for both items.
  ASSERT_TRUE(d.apply(0x219, {0x00, 0x23, 6}));
  ASSERT_TRUE(d.apply(0x21D, {0x00, 0x23, 0x00, 0x81, 3, 1, 0, 5, 0, 6}));
  ASSERT_TRUE(d.apply(0x204, {0x00, 0x23, 1}));  // not a drawing call: left alone
  ASSERT_EQ(2u, d.items(0x23).size());
  EXPECT_EQ(3, d.items(0x23)[0].width);
  EXPECT_EQ(6, d.items(0x23)[1].width);
  EXPECT_EQ(2, d.items(0x23)[1].colour);
  EXPECT_TRUE(d.items(0x1F).empty());
  std::string why;
  // A width call without its width byte is malformed.
  EXPECT_FALSE(d.apply(0x219, {0x00, 0x23}, &why));
  ASSERT_TRUE(d.apply(0x220, {0x00, 0x23}));
  EXPECT_TRUE(d.items(0x23).empty());
  // operator[] makes a default instance when there is none, so this holds whether the clear resets
  // the entry or removes it.
  EXPECT_EQ(1, d.instances[0x23].width);
}

TEST(SimRaster, EvenOddFillLeavesTheCentreOfAPentagramEmpty) {
  // A five-pointed star in one stroke: its inner pentagon lies inside two windings.
  vyn::sim::ClusterItem star;
  star.style = 3;
  star.colour = 2;
  // The closing edge from the last point to the first is left to the rasteriser. At the height of
  // row 55 the edges cross at about x = 24.7, 33.7, 66.3 and 75.3. Pixel 30 has three crossings to
  // its right and is filled, pixel 70 has one and is filled, and pixel 50 has two and stays empty.
  star.points = {{50, 5}, {79, 95}, {2, 39}, {98, 39}, {21, 95}};
  const vyn::sim::Raster r = vyn::sim::rasterise({star}, 100, 100);
  const uint32_t white = 0xFFFFFFFF, black = 0xFF000000;
  EXPECT_EQ(white, r.at(30, 55));  // an arm
  EXPECT_EQ(white, r.at(70, 55));
  EXPECT_EQ(white, r.at(50, 20));  // the top point
  EXPECT_EQ(black, r.at(50, 55));  // the centre: even-odd leaves it out
  EXPECT_EQ(black, r.at(2, 2));
  EXPECT_EQ(black, r.at(50, 97));
}

TEST(SimRaster, LinesHaveTheItemsWidthAndRoundEnds) {
  vyn::sim::ClusterItem line;
  line.style = 2;
  line.width = 6;
  line.points = {{10, 10}, {30, 10}};
  const vyn::sim::Raster r = vyn::sim::rasterise({line}, 40, 20);
  // Pixel centres lie half a pixel in: rows 7 and 12 are 2.5 from the line at y = 10 and within
  // the radius of 3, rows 6 and 13 are 3.5 away.
  for (int y = 0; y < 20; ++y)
    EXPECT_EQ(y >= 7 && y <= 12, r.at(20, y) == 0xFFFFFFFF) << "row " << y;
  // The centre of pixel 8 is about 1.6 from the end point, that of pixel 6 about 3.5.
  EXPECT_EQ(0xFFFFFFFFu, r.at(8, 10));   // inside the round end
  EXPECT_EQ(0xFF000000u, r.at(6, 10));   // beyond it
  EXPECT_EQ(0xFF000000u, r.at(34, 10));
  // A colour number other than 2 shows as magenta; width 0 still draws one pixel wide.
  line.colour = 5;
  line.width = 0;
  const vyn::sim::Raster m = vyn::sim::rasterise({line}, 40, 20);
  EXPECT_EQ(0xFFFF00FFu, m.at(20, 10));
  EXPECT_EQ(0xFF000000u, m.at(20, 11));
}

TEST(SimPng, FfmpegReadsBackEveryPixelWithItsAlpha) {
  // Unequal sides let a swap of width and height show.
  const int w = 7, h = 5;
  // Each channel changes at its own pace: pixel 10 has red 50, green 30, blue 10 and alpha 70 ^
  // 114 = 52.
  std::vector<uint32_t> px;
  for (int i = 0; i < w * h; ++i)
    px.push_back(static_cast<uint32_t>(i * 0x07050301u) ^ (static_cast<uint32_t>(i * 37 % 256) << 24));
  px[0] = 0;  // fully transparent
  px[1] = 0xFFFFFFFF;
  EXPECT_EQ("", vyn::sim::writeCheckedPng("sim_png_roundtrip.png", w, h, px));
}

TEST(SimPng, RefusesASizeThatDoesNotFitThePixels) {
  EXPECT_TRUE(vyn::sim::encodePng(3, 3, std::vector<uint32_t>(8, 0)).empty());
  // Here the pixel count does match 0 * 3, so the refusal comes from the zero width.
  EXPECT_TRUE(vyn::sim::encodePng(0, 3, std::vector<uint32_t>()).empty());
  const std::string png = vyn::sim::encodePng(1, 1, {0x80FF0000});
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(0, png.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)));
}

}  // namespace
