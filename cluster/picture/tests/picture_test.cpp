// The top-line picture, probed pixel by pixel, the road number and street name tables, the stroke
// digits, the size-checked pixel write, the measurement pictures, and PNG artefacts of the top
// lines that ffmpeg reads back.
#include "cluster_picture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cluster_encode.h"
#include "png_check.h"
#include "rle32_decode.h"

namespace {

using namespace vyn::cluster;

constexpr uint32_t kTransparent = 0, kWhite = 0xFFFFFFFF, kBlack = 0xFF000000;
constexpr uint32_t kBlue = 0xFF00579C, kAmber = 0xFFFFC000, kRed = 0xFFE01010;

class Street : public ::testing::Test {
 protected:
  void SetUp() override { g_streetMax = 15; }
  void TearDown() override { g_streetMax = 15; }
};

TEST(RoadShield, Table) {
  struct Case {
    const char* road;
    const char* shield;
  };
  const Case cases[] = {
      {"B 40 Fulda", "B40"}, {"A 66 Frankfurt", "A66"}, {"Richtung A7", "A7"}, {"AB 12", ""},
      {"A1234", ""},         {"XA 5", ""},              {"A66", "A66"},        {"A 66 - Hanau", "A66"},
      {"A66-Hanau", "A66"},  {"(A8)", "A8"},            {"A3,B4", "A3"},       {"x A999 y", "A999"},
      {"A  5", ""},          {"A", ""},                 {"", ""},              {"Ausfahrt A3", "A3"},
      {"A12B 4", ""},        {"a 5", ""},               {"C 5", ""},           {"A 5a", ""},
      // Bytes of multi-byte characters count as letters on either side.
      {"\xC3\x9C" "A 5", ""}, {"A5\xC3\xBC", ""}, {"\xC3\x9C A 5", "A5"}, {"B 1\xE2\x80\x93", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.shield, roadShield(c.road)) << c.road;
}

TEST_F(Street, Table) {
  struct Case {
    int budget;
    std::string road;
    std::string street;
  };
  const Case cases[] = {
      {15, "Hauptstra\xC3\x9F" "e", "Hauptstr."},
      {15, "Richtung Frankfurter Allee", "Frankfurter"},
      {15, "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMN"},
      {15, "Hauptstrasse", "Hauptstr."},
      {15, "Strasse der Einheit", "Str. der"},
      {15, "Hauptstra\xC3\x9F" "e Stra\xC3\x9F" "e", "Hauptstr. Str."},        // the first of each form
      {30, "Stra\xC3\x9F" "e Stra\xC3\x9F" "e Stra\xC3\x9F" "e", "Str. Stra\xC3\x9F" "e Stra\xC3\x9F" "e"},
      {15, "Am Kurzweg und Langweg", "Am Kurzweg und"},
      {15, "Am Kurfuerstendammweg", "Am Kurfuersten"},   // the only blank at index 2: cut hard
      {15, "Abcdefghijklm-Nopqrs", "Abcdefghijklm"},     // a hyphen before the cut goes
      {15, "Abcdefgh - Nopqrstuv", "Abcdefgh"},          // blanks and hyphens before the cut go
      {15, "richtung Frankfurter Allee", "richtung"},    // only the exact word is dropped
      {15, "Richtung Abcdefghij", "Abcdefghij"},
      {15, "Kurz", "Kurz"},
      {15, "", ""},
      {15, "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},        // exactly the budget
      {15, "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMN"},
      {30, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh", "ABCDEFGHIJKLMNOPQRSTUVWXYZabc"},
      {5, "Richtung \x80", "\x80"},                      // nothing left to decode: the shortened text
      {15, std::string(20, '\x80'), std::string(20, '\x80')},  // nothing decodes
  };
  for (const Case& c : cases) {
    g_streetMax = c.budget;
    EXPECT_EQ(c.street, fitStreet(c.road)) << c.road << " (budget " << c.budget << ")";
  }
}

TEST_F(Street, CutsOnCodePointsNeverInsideOne) {
  // 17 two-byte letters, 3-byte dashes and 4-byte signs around the cut.
  const std::string ae = "\xC3\xA4", dash = "\xE2\x80\x93", sign = "\xF0\x9F\x9A\x97";
  std::string two;
  for (int i = 0; i < 17; ++i) two += ae;
  std::string want;
  for (int i = 0; i < 14; ++i) want += ae;
  EXPECT_EQ(want, fitStreet(two));

  std::string mixed = "Ab";
  for (int i = 0; i < 6; ++i) mixed += dash + sign;  // 14 code points
  mixed += "xyz";
  const std::string got = fitStreet(mixed);
  EXPECT_EQ(14u, toCps(got).size());
  EXPECT_EQ(0, mixed.compare(0, got.size(), got));  // a prefix of whole characters
  EXPECT_EQ(got, fromCps(toCps(got).data(), toCps(got).size()));

  // A blank after multi-byte characters: the cut is counted in code points, not bytes.
  const std::string name = ae + ae + ae + ae + ae + ae + ae + " " + ae + ae + ae + ae + ae + ae + ae + ae;
  EXPECT_EQ(ae + ae + ae + ae + ae + ae + ae, fitStreet(name));
}

TEST(Distances, SegmentAndRoundedRectangle) {
  EXPECT_DOUBLE_EQ(5, segDist(0, 0, 3, 4, 3, 4));  // a segment of length 0 is its point
  EXPECT_DOUBLE_EQ(3, segDist(2, 3, 0, 0, 4, 0));
  EXPECT_DOUBLE_EQ(std::sqrt(2.0), segDist(5, 1, 0, 0, 4, 0));
  EXPECT_DOUBLE_EQ(std::sqrt(2.0), segDist(-1, -1, 0, 0, 4, 0));
  EXPECT_DOUBLE_EQ(-5, roundRectDist(5, 5, 0, 0, 10, 10, 2));
  EXPECT_DOUBLE_EQ(2, roundRectDist(5, 12, 0, 0, 10, 10, 2));
  EXPECT_NEAR(std::sqrt(32.0) - 2, roundRectDist(12, 12, 0, 0, 10, 10, 2), 1e-12);
  EXPECT_DOUBLE_EQ(-1, roundRectDist(1, 5, 0, 0, 10, 10, 2));
}

TEST(BlendPx, Table) {
  struct Case {
    const char* name;
    uint32_t old;
    uint32_t colour;
    double alpha;
    uint32_t result;
  };
  const Case cases[] = {
      {"alpha 0 leaves it", 0xFF123456, kWhite, 0, 0xFF123456},
      {"negative alpha leaves it", 0, kWhite, -0.5, 0},
      {"full alpha takes the colour with its alpha byte", 0xFF123456, 0x80FF0000, 1, 0x80FF0000},
      {"more than 1 is full", 0, kAmber, 3.7, kAmber},
      {"over transparency: blended from black", 0, kWhite, 0.5, 0xFF808080},
      {"over a half-transparent pixel: its colour counts", 0x40FFFFFF, kBlack, 0.5, 0xFF808080},
      {"per byte, rounded, opaque", 0xFF0000FF, 0xFFFF0000, 0.25, 0xFF4000BF},
  };
  for (const Case& c : cases) {
    Picture pic(305, 44);
    pic.px[3 * 305 + 7] = c.old;
    blendPx(pic, 7, 3, c.colour, c.alpha);
    EXPECT_EQ(c.result, pic.at(7, 3)) << c.name;
  }
}

TEST(BlendPx, WritesOnlyInsideThePicturesOwnSize) {
  // A picture smaller than the top line: x 10 or y 5 would lie inside 305 x 44 but not inside it.
  Picture small(10, 5);
  for (auto [x, y] : std::vector<std::pair<int, int>>{{10, 0}, {0, 5}, {-1, 0}, {0, -1}, {304, 43}, {9, 4}})
    blendPx(small, x, y, kWhite, 1);
  ASSERT_EQ(50u, small.px.size());
  for (int i = 0; i < 49; ++i) EXPECT_EQ(kTransparent, small.px[i]) << i;
  EXPECT_EQ(kWhite, small.px[49]);
  // Digits far bigger than the picture stay inside it (the sanitizer watches the writes).
  drawNumber(small, "8888", 5, 2, 40, 3, kWhite);
  EXPECT_EQ(50u, small.px.size());
  Picture empty(0, 0);
  drawNumber(empty, "12", 0, 0, 19, 3, kWhite);
  blendPx(empty, 0, 0, kWhite, 1);
  EXPECT_TRUE(empty.px.empty());
}

TEST(DrawNumber, OtherCharactersKeepTheirCellsEmpty) {
  // "1-2" at (100, 22), height 16: unit 2, cells 8 wide and 11.2 apart, so 1 sits at 100 - 11.2
  // and 2 at 100 + 11.2, the middle cell empty.
  Picture dashed(305, 44), apart(305, 44), blank(305, 44);
  drawNumber(dashed, "1-2", 100, 22, 16, 2, kWhite);
  drawNumber(blank, "1 2", 100, 22, 16, 2, kWhite);
  drawNumber(apart, "1", 100 - 11.2, 22, 16, 2, kWhite);
  drawNumber(apart, "2", 100 + 11.2, 22, 16, 2, kWhite);
  EXPECT_EQ(apart.px, dashed.px);
  EXPECT_EQ(blank.px, dashed.px);
  for (int y = 0; y < 44; ++y)
    for (int x = 98; x <= 102; ++x) EXPECT_EQ(kTransparent, dashed.at(x, y)) << x << "," << y;
  Picture none(305, 44);
  drawNumber(none, "", 100, 22, 16, 2, kWhite);
  drawNumber(none, "-/", 100, 22, 16, 2, kWhite);
  EXPECT_EQ(Picture(305, 44).px, none.px);
}

// Rows of pixels in the given columns for which `mark` holds: first and last, -1 when none.
template <typename F>
std::pair<int, int> rowsWhere(const Picture& p, int x0, int x1, int y0, int y1, F mark) {
  int first = -1, last = -1;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x)
      if (mark(p.at(x, y))) {
        if (first < 0) first = y;
        last = y;
      }
  return {first, last};
}

bool grey(uint32_t p) {
  const uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return (p >> 24) == 0xFF && r == g && g == b && r < 255;
}

TEST(TopLine, AmberShieldOnly) {
  const Picture p = topLine("B40", 0);
  ASSERT_EQ(305, p.width);
  ASSERT_EQ(44, p.height);
  EXPECT_EQ(kAmber, p.at(8, 22));    // face
  EXPECT_EQ(kBlack, p.at(2, 22));    // border
  EXPECT_EQ(kBlack, p.at(1, 22));    // edge, half covered, blended from black
  EXPECT_EQ(kBlack, p.at(23, 20));   // the 4's upright
  EXPECT_EQ(kTransparent, p.at(0, 0));
  EXPECT_EQ(kTransparent, p.at(55, 22));
  EXPECT_EQ(kTransparent, p.at(80, 22));  // no sign
  EXPECT_EQ(kTransparent, p.at(304, 43));
}

TEST(TopLine, BlueShieldAndSignWithSmallerNumerals) {
  const Picture p = topLine("A66", 120);
  EXPECT_EQ(kBlue, p.at(8, 22));
  EXPECT_EQ(kWhite, p.at(2, 22));
  EXPECT_EQ(0xFF808080u, p.at(1, 22));  // white half over transparency: from black
  // The sign at x 80: the red ring, the white disc, transparency beside it.
  EXPECT_EQ(kRed, p.at(60, 22));
  EXPECT_EQ(kRed, p.at(99, 22));
  EXPECT_EQ(kRed, p.at(80, 2));
  EXPECT_EQ(kWhite, p.at(80, 8));
  EXPECT_EQ(kTransparent, p.at(56, 22));
  EXPECT_EQ(kTransparent, p.at(103, 22));
  EXPECT_EQ(kTransparent, p.at(80, 43));
  // Three digits: height 13, so the numerals span rows 14..29 (two digits: 13..30).
  EXPECT_EQ((std::pair<int, int>{14, 29}), rowsWhere(p, 60, 100, 0, 43, grey));
}

TEST(TopLine, SignAloneAtX23) {
  const Picture p = topLine("", 50);
  EXPECT_EQ(kRed, p.at(3, 22));
  EXPECT_EQ(kRed, p.at(42, 22));
  EXPECT_EQ(kWhite, p.at(23, 8));
  EXPECT_EQ(kTransparent, p.at(0, 22));
  EXPECT_EQ(kTransparent, p.at(46, 22));
  EXPECT_EQ(kTransparent, p.at(80, 22));
  EXPECT_EQ((std::pair<int, int>{13, 30}), rowsWhere(p, 1, 45, 0, 43, grey));
  // Neither shield nor sign: all transparent.
  EXPECT_EQ(std::vector<uint32_t>(305 * 44, 0), topLine("", 0).px);
  EXPECT_EQ(std::vector<uint32_t>(305 * 44, 0), topLine("", -4).px);
}

TEST(Shield, LongerNumbersAreSmaller) {
  auto notAmber = [](uint32_t px) { return px != kAmber; };
  EXPECT_EQ(11, rowsWhere(shield(false, "40"), 8, 47, 9, 35, notAmber).first);
  EXPECT_EQ(12, rowsWhere(shield(false, "123"), 8, 47, 9, 35, notAmber).first);
  EXPECT_EQ(-1, rowsWhere(shield(false, ""), 8, 47, 9, 35, notAmber).first);
  // The shield is the top line's left part.
  EXPECT_EQ(shield(true, "66").px, topLine("A66", 0).px);
  EXPECT_EQ(shield(false, "66").px, topLine("X66", 0).px);
}

TEST(TestPictures, BarsAndMap) {
  const Picture bars = barsPicture(44, 305, 32);
  ASSERT_EQ(305, bars.width);
  ASSERT_EQ(44, bars.height);
  EXPECT_EQ(kTransparent, bars.at(0, 0));
  EXPECT_EQ(kTransparent, bars.at(31, 20));
  EXPECT_EQ(kBlue, bars.at(32, 0));
  EXPECT_EQ(kBlue, bars.at(63, 7));
  EXPECT_EQ(kAmber, bars.at(32, 8));
  EXPECT_EQ(kBlue, bars.at(40, 16));
  EXPECT_EQ(kTransparent, bars.at(64, 0));
  EXPECT_EQ(kBlue, barsPicture(3, 4, 0).at(1, 0));  // a period of 0 counts as 1

  const Picture map = mapPicture(158, 221, 2, 0);
  ASSERT_EQ(221, map.width);
  ASSERT_EQ(158, map.height);
  EXPECT_EQ(0xFF2E6B3Au, map.at(40, 50));   // green area
  EXPECT_EQ(0xFF1E4F8Fu, map.at(200, 150)); // water
  EXPECT_EQ(0xFFB0B0B0u, map.at(0, 30));    // a road
  EXPECT_EQ(0xFF2A7FFFu, map.at(110, 120)); // the route
  EXPECT_EQ(kWhite, map.at(110, 144));      // the position
  EXPECT_EQ(kTransparent, map.at(5, 5));
  const Picture routeOnly = mapPicture(158, 221, 0, 0);
  EXPECT_EQ(kTransparent, routeOnly.at(40, 50));
  EXPECT_EQ(kTransparent, routeOnly.at(0, 30));
  EXPECT_EQ(0xFF2A7FFFu, routeOnly.at(110, 120));
  EXPECT_EQ(kTransparent, mapPicture(158, 221, 1, 0).at(40, 50));
  EXPECT_EQ(0xFF2A7FFFu, mapPicture(158, 221, 1, 6).at(116, 120));
  EXPECT_TRUE(mapPicture(0, 0, 2, 0).px.empty());
}

TEST(TopLine, PngArtefactsAndTheirBitmaps) {
  struct Case {
    const char* file;
    std::string shield;
    int sign;
  };
  const Case cases[] = {
      {"topline_B40.png", "B40", 0},         {"topline_A66.png", "A66", 0},
      {"topline_sign50.png", "", 50},        {"topline_A66_sign120.png", "A66", 120},
      {"topline_A7_sign5.png", "A7", 5},     {"topline_B123.png", "B123", 0},
  };
  std::vector<vyn::sim::PngArtefact> files;
  for (const Case& c : cases) {
    const Picture p = topLine(c.shield, c.sign);
    files.push_back({c.file, p.width, p.height, p.px});
    // The bitmap that goes to the cluster decodes back to the picture.
    const Bytes rle = rle32(p.px);
    std::vector<uint32_t> back;
    std::string why;
    ASSERT_TRUE(vyn::sim::rle32Decode(rle.data(), rle.size(), &back, &why)) << why;
    EXPECT_EQ(p.px, back) << c.file;
  }
  const Picture bars = barsPicture(44, 305, 12);
  files.push_back({"bars_12.png", bars.width, bars.height, bars.px});
  const Picture map = mapPicture(158, 221, 2, 0);
  files.push_back({"map_detail2.png", map.width, map.height, map.px});
  EXPECT_EQ("", vyn::sim::writeCheckedPngs(files));
}

}  // namespace
