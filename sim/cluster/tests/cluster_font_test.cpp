// The simulated cluster's built-in font: one distinct glyph per character it knows, the box for
// the rest, UTF-8 read as the cluster stores its texts, and drawing with scale and clipping.
#include "cluster_font.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace vyn::sim;

// The row bytes as a string, built from a range so that zero rows are kept; this makes glyphs
// comparable and usable as map keys.
std::string key(const Glyph& g) { return std::string(g.rows, g.rows + kGlyphH); }

// The canvas as rows of '#' (colour 1) and '.' (anything else).
std::string art(const std::vector<uint32_t>& px, int w, int h) {
  std::string s;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) s += px[static_cast<size_t>(y) * w + x] == 1 ? '#' : '.';
    s += '\n';
  }
  return s;
}

TEST(SimFont, EveryKnownCharacterHasItsOwnGlyph) {
  std::vector<uint32_t> known;
  for (uint32_t c = 0x20; c < 0x7F; ++c) known.push_back(c);
  for (uint32_t c : {0xC4u, 0xD6u, 0xDCu, 0xDFu, 0xE4u, 0xF6u, 0xFCu}) known.push_back(c);
  std::map<std::string, uint32_t> seen;
  // U+20AC is a character the font lacks, so its glyph is the box. The last loop confirms both.
  const std::string box = key(glyphOf(0x20AC));
  for (uint32_t c : known) {
    ASSERT_TRUE(fontHas(c)) << std::hex << c;
    const Glyph g = glyphOf(c);
    // A glyph is five pixels wide, so the upper three bits of each row must be clear.
    for (uint8_t r : g.rows) EXPECT_EQ(0, r & ~0x1F) << std::hex << c;
    EXPECT_NE(box, key(g)) << std::hex << c;
    // The space is the one known character that may be blank.
    if (c != ' ') {
      EXPECT_NE(std::string(kGlyphH, '\0'), key(g)) << std::hex << c;
    }
    // emplace refuses a key that is already there, and `it` then points to the earlier character
    // with the same picture.
    auto [it, fresh] = seen.emplace(key(g), c);
    EXPECT_TRUE(fresh) << std::hex << c << " looks like " << it->second;
  }
  for (uint32_t c : {0x7Fu, 0x80u, 0x20ACu, 0x1F600u, 0xFFFDu}) {
    EXPECT_FALSE(fontHas(c)) << std::hex << c;
    EXPECT_EQ(box, key(glyphOf(c))) << std::hex << c;
  }
}

TEST(SimFont, Utf8CodePoints) {
  // A broken sequence yields U+FFFD for its first byte and reading resumes at the next one, so E2
  // 28 A1 gives U+FFFD, '(' and U+FFFD.
  const struct {
    std::string text;
    std::vector<uint32_t> cps;
  } cases[] = {
      {"", {}},
      {"A 66", {'A', ' ', '6', '6'}},
      {"Stra\xC3\x9F" "e", {'S', 't', 'r', 'a', 0xDF, 'e'}},
      {"12\xE2\x82\xAC", {'1', '2', 0x20AC}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"a\xC3", {'a', 0xFFFD}},                   // cut sequence
      {"\x80z", {0xFFFD, 'z'}},                   // stray continuation byte
      {"\xE2\x28\xA1", {0xFFFD, '(', 0xFFFD}},   // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(c.cps, utf8CodePoints(c.text)) << c.text;
  EXPECT_EQ(0, textWidth("", 2));
  EXPECT_EQ(5, textWidth("m", 1));
  // Three characters of 6 columns at scale 2 make 36, less the gap of one scaled column after the
  // last: 34.
  EXPECT_EQ(2 * 6 * 3 - 2, textWidth("800", 2));
  EXPECT_EQ(textWidth("abcdef", 1), textWidth("Straße", 1));
}

TEST(SimFont, DrawsAtTheScaleWithinTheClip) {
  const int w = 14, h = 8;
  std::vector<uint32_t> px(w * h, 0);
  drawText(px, w, h, 1, 0, "1-", 1, 1, {0, 0, w, h});
  EXPECT_EQ("...#..........\n"
            "..##..........\n"
            "...#..........\n"
            "...#...#####..\n"
            "...#..........\n"
            "...#..........\n"
            "..###.........\n"
            "..............\n",
            art(px, w, h));

  std::vector<uint32_t> big(12 * 14, 0);
  // One cell at scale 2. The dot is 2 x 2 font pixels, so it covers 4 x 4 on the canvas.
  drawText(big, 12, 14, 0, 0, ".", 2, 1, {0, 0, 12, 14});
  EXPECT_EQ("............\n............\n............\n............\n............\n"
            "............\n............\n............\n............\n............\n"
            "..####......\n..####......\n..####......\n..####......\n",
            art(big, 12, 14));

  // Clipped to the box and to the canvas: a text running off both never writes outside.
  std::vector<uint32_t> clip(w * h, 0);
  // The box is x, y, width, height: columns 2 to 7 and rows 1 to 4 may change.
  drawText(clip, w, h, -3, -2, "HHHHHH", 2, 1, {2, 1, 6, 4});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (x < 2 || x >= 8 || y < 1 || y >= 5) {
        EXPECT_EQ(0u, clip[y * w + x]) << x << "," << y;
      }
  // Without this the test would also pass if nothing were drawn.
  EXPECT_NE(std::string::npos, art(clip, w, h).find('#'));
}

}  // namespace
