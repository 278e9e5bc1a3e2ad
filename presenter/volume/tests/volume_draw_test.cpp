// The volume pop-up's pixels against values worked out by hand from the drawing rules: palette,
// font layout, base image, bar, fade and the copy into the sub-picture buffer.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox_runner.h"
#include "volume_draw.h"
#include "volume_model.h"
#include "shell_command.h"

namespace {

// Images are one byte per pixel, row after row, kVolW bytes to a row. There is no bounds check.
uint8_t at(const uint8_t* img, int x, int y) { return img[y * kVolW + x]; }
uint8_t at(const std::vector<uint8_t>& img, int x, int y) { return img[y * kVolW + x]; }

// What the drawing last made of the caption and of the base image.
std::vector<uint8_t> captionImage() {
  // A copy of its own, so an image taken earlier survives the next drawing call and two drawings
  // can be compared.
  std::vector<uint8_t> v(kVolPixels);
  vol_copy_caption(v.data());
  return v;
}
std::vector<uint8_t> baseImage() {
  std::vector<uint8_t> v(kVolPixels);
  vol_copy_base(v.data());
  return v;
}

TEST(VolumePalette, NearestEntriesOfTheSixColoursAndBlack) {
  struct Row {
    double r, g, b;
    uint8_t y, cr, cb;
  } rows[] = {
      {0, 0, 0, 16, 128, 128},        {26, 29, 31, 41, 127, 129},    {83, 86, 87, 89, 127, 129},
      {180, 190, 192, 178, 123, 130}, {4, 8, 12, 23, 126, 130},      {250, 246, 196, 224, 133, 106},
      {252, 253, 246, 233, 128, 125},
  };
  for (const Row& r : rows) {
    uint8_t out[3];
    sub_ycrcb(out, r.r, r.g, r.b);
    EXPECT_EQ(out[0], r.y) << r.r << "," << r.g << "," << r.b;
    EXPECT_EQ(out[1], r.cr) << r.r << "," << r.g << "," << r.b;
    EXPECT_EQ(out[2], r.cb) << r.r << "," << r.g << "," << r.b;
  }
  uint8_t pal[48];
  vol_palette(pal);
  // Sixteen entries of three bytes in the order Y, Cr, Cb. Entries 0 to 9 are black; the colours
  // start at 10: plate, rim, bar frame, inside of the frame, then the two bar tones 14 and 15. The
  // low four bits of a pixel pick the entry, so changing this order recolours every image.
  const uint8_t want[48] = {16, 128, 128, 16, 128, 128, 16, 128, 128, 16, 128, 128, 16, 128, 128,
                            16, 128, 128, 16, 128, 128, 16, 128, 128, 16, 128, 128, 16, 128, 128,
                            41, 127, 129, 89, 127, 129, 178, 123, 130, 23, 126, 130, 224, 133, 106,
                            233, 128, 125};
  EXPECT_EQ(std::memcmp(pal, want, 48), 0);
}

// (83, 86, 87): three candidates share the smallest error; the first in search order wins.
TEST(VolumePalette, TheFirstOfEqualCandidatesWins) {
  // Converts a candidate back to RGB and cuts each channel to a whole number before comparing,
  // which is what makes ties possible. For (89, 127, 129) the channels are 83.4, 85.4 and 86.99,
  // cut to 83, 85 and 86, so the error is 0 + 1 + 1 = 2.
  auto err = [](int y, int cr, int cb) {
    double r = 1.164 * (y - 16) + 1.596 * (cr - 128);
    double g = 1.164 * (y - 16) - 0.813 * (cr - 128) - 0.391 * (cb - 128);
    double b = 1.164 * (y - 16) + 2.018 * (cb - 128);
    double er = static_cast<int>(r) - 83.0, eg = static_cast<int>(g) - 86.0,
           eb = static_cast<int>(b) - 87.0;
    return er * er + eg * eg + eb * eb;
  };
  double best = 1e30;
  int ties = 0;
  // Two steps either way around the expected answer, with y outermost and cb innermost. (90, 127,
  // 128) and (90, 127, 129) also reach an error of 2 but come later, so the order of the loops
  // decides the winner.
  for (int y = 87; y <= 91; ++y)
    for (int cr = 125; cr <= 129; ++cr)
      for (int cb = 127; cb <= 131; ++cb) {
        double e = err(y, cr, cb);
        // A new best restarts the count of ties. Comparing doubles with == is exact here, as the
        // errors are sums of squares of whole numbers.
        if (e < best) {
          best = e;
          ties = 1;
        } else if (e == best) {
          ++ties;
        }
      }
  EXPECT_EQ(ties, 3);
  EXPECT_EQ(err(89, 127, 129), best);
  uint8_t out[3];
  sub_ycrcb(out, 83, 86, 87);
  EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{89, 127, 129}));
}

TEST(VolumeFont, LayoutOfTheTables) {
  panel_font_init();
  uint32_t expect_off = 0;
  int width_sum = 0;
  for (int i = 0; i < kGlyphCount; ++i) {
    // One record of 8 bytes per glyph: advance, signed x offset, bitmap width, a zero, then the
    // bitmap's offset in panel_bits, low byte first.
    const uint8_t* r = panel_glyphs + 8 * i;
    uint32_t off = r[4] | r[5] << 8 | r[6] << 16 | static_cast<uint32_t>(r[7]) << 24;
    int xoff = static_cast<int8_t>(r[1]);
    // The bitmaps follow each other in glyph order without gaps, one coverage byte per pixel, so
    // each offset is the sum of the sizes before it.
    EXPECT_EQ(off, expect_off) << "glyph " << i;
    EXPECT_EQ(r[3], 0) << "glyph " << i;
    EXPECT_GE(xoff, -2) << "glyph " << i;
    EXPECT_LE(xoff, 0) << "glyph " << i;
    EXPECT_GT(r[0], 0) << "glyph " << i;
    if (i >= 96) {
      EXPECT_EQ(r[2], 22) << "symbol " << i;
      EXPECT_EQ(r[0], 28) << "symbol " << i;
    }
    expect_off += r[2] * kGlyphRows;
    width_sum += r[2];
  }
  EXPECT_EQ(width_sum, 1531);
  // The end of the last bitmap must be the end of the table, with no bytes left over.
  EXPECT_EQ(expect_off, kPanelBitsSize);
  // Codes 32 to 126 map to code - 32, so 'A' (65) is 33. 0xB0 is 95, and codes 1 to 12 are the
  // symbols 96 to 107. Codes without a glyph fall back to 31, the place of the question mark (63 -
  // 32).
  struct Map {
    int code, glyph;
  } maps[] = {{32, 0}, {'A', 33}, {126, 94}, {0xB0, 95}, {1, 96}, {12, 107},
              {0, 31}, {13, 31}, {127, 31}, {0xAF, 31}, {0xFF, 31}};
  for (const Map& m : maps) EXPECT_EQ(panel_glyph_of(static_cast<unsigned char>(m.code)), m.glyph) << m.code;
  // Every glyph but the space has ink, and its edges are anti-aliased (coverage between 0 and 255).
  for (int i = 1; i < kGlyphCount; ++i) {
    const uint8_t* r = panel_glyphs + 8 * i;
    uint32_t off = r[4] | r[5] << 8 | r[6] << 16 | static_cast<uint32_t>(r[7]) << 24;
    int full = 0, partial = 0;
    for (int k = 0; k < r[2] * kGlyphRows; ++k) {
      uint8_t c = panel_bits[off + k];
      full += c == 255;
      partial += c > 0 && c < 255;
    }
    EXPECT_GT(full, 0) << "glyph " << i;
    EXPECT_GT(partial, 0) << "glyph " << i;
  }
}

// The caption's first glyph lies at pen 108 + its x offset in rows 40 to 66, drawn twice (one
// pixel apart, the larger coverage kept); nothing lies outside those rows.
TEST(VolumeCaption, EntertainmentForTypeOneVolumeForTheRest) {
  // The drawing code holds one caption at a time, so each is copied out before the next call
  // replaces it.
  auto caption = [](int type) {
    vol_caption(type);
    return captionImage();
  };
  std::vector<uint8_t> ent = caption(1), vol0 = caption(0), vol2 = caption(2);
  EXPECT_EQ(vol0, vol2);
  EXPECT_NE(ent, vol0);
  struct Case {
    const std::vector<uint8_t>* text;
    char first;
    const char* word;
  } cases[] = {{&ent, 'E', "Entertainment"}, {&vol0, 'V', "Volume"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const uint8_t* rec = panel_glyphs + 8 * panel_glyph_of(static_cast<unsigned char>(c.first));
    // The offset byte is signed: read as unsigned, -2 would move the glyph 254 pixels to the
    // right.
    int left = 108 + static_cast<int8_t>(rec[1]), w = rec[2];
    uint32_t off = rec[4] | rec[5] << 8 | rec[6] << 16 | static_cast<uint32_t>(rec[7]) << 24;
    for (int r = 0; r < kGlyphRows; ++r)
      for (int x = 0; x < w; ++x) {
        uint8_t g = panel_bits[off + r * w + x];
        // The second drawing is one pixel to the right, so a pixel takes the larger of its own
        // coverage and its left neighbour's: 0, 200, 90 becomes 0, 200, 200. The first column has
        // no left neighbour within the glyph.
        uint8_t left_of = x > 0 ? panel_bits[off + r * w + x - 1] : 0;
        EXPECT_EQ((*c.text)[(40 + r) * kVolW + left + x], std::max(g, left_of)) << x << "," << r;
      }
    int width = 0;
    for (const char* p = c.word; *p; ++p)
      width += panel_glyphs[8 * panel_glyph_of(static_cast<unsigned char>(*p))];
    for (int y = 0; y < kVolH; ++y)
      for (int x = 0; x < kVolW; ++x)
        if ((*c.text)[y * kVolW + x]) {
          EXPECT_GE(y, 40);
          EXPECT_LE(y, 66);
          // 106 is the pen start 108 less 2, the lowest x offset the font test allows. The right
          // limit is the sum of the advances plus the pixel added by the second drawing.
          EXPECT_GE(x, 106);
          EXPECT_LE(x, 108 + width + 1);
        }
  }
}

TEST(VolumeBase, PlateRimBarFrameIconAndCaption) {
  // Draws the caption for its type as well, so captionImage() has to be read after this call to
  // match the base.
  vol_base(0, 1);
  std::vector<uint8_t> base = baseImage();
  const std::vector<uint8_t> text = captionImage();
  EXPECT_EQ(g_vol_base_muted, 0);
  EXPECT_EQ(g_vol_base_type, 1);
  // A pixel byte holds the alpha in its high four bits and the palette index in the low four: 0xCA
  // is alpha 12, index 10.
  struct Px {
    int x, y;
    uint8_t v;
    const char* what;
  } px[] = {
      {0, 0, 0x00, "outside the rounded corner"},  {603, 83, 0x00, "the other corner"},
      {302, 0, 0xFB, "top rim: alpha 15, index 11"}, {302, 83, 0xFB, "bottom rim"},
      {0, 42, 0xFB, "left rim"},                    {302, 1, 0xCA, "plate: alpha 12, index 10"},
      {580, 50, 0xCA, "plate"},                     {108, 11, 0xFC, "bar frame ring"},
      {553, 32, 0xFC, "bar frame ring"},            {200, 20, 0xFD, "inside the bar frame"},
      {52, 17, 0xFF, "speaker outline"},            {60, 20, 0xCA, "no slash when not muted"},
  };
  for (const Px& p : px) EXPECT_EQ(at(base, p.x, p.y), p.v) << p.what << " " << p.x << "," << p.y;
  // Every caption pixel above the threshold: alpha 15, index by coverage.
  int caption = 0;
  for (int y = 0; y < kVolH; ++y)
    for (int x = 0; x < kVolW; ++x) {
      uint8_t t = text[y * kVolW + x];
      uint8_t b = at(base, x, y);
      // Coverage up to 39 leaves the plate as it is; 40 to 109 gives index 11, 110 to 189 index
      // 12, and more index 15. A coverage of 150 therefore becomes 0xFC.
      if (t > 39) {
        ++caption;
        EXPECT_EQ(b, 0xF0 | (t <= 109 ? 11 : t <= 189 ? 12 : 15)) << x << "," << y;
      } else if (y >= 40 && y <= 66 && x > 100 && x < 560) {
        EXPECT_EQ(b, 0xCA) << x << "," << y;
      }
    }
  EXPECT_GT(caption, 100);
  // Outside the icon, the bar frame and the caption the plate is left-right symmetric.
  for (int y = 0; y < kVolH; ++y) {
    if ((y >= 7 && y <= 36) || (y >= 40 && y <= 66)) continue;
    for (int x = 0; x < kVolW / 2; ++x)
      ASSERT_EQ(at(base, x, y), at(base, kVolW - 1 - x, y)) << x << "," << y;
  }
  // Muted: the slash, and only near it.
  const std::vector<uint8_t> plain = base;
  // The unmuted image was copied just above, because this call draws over it. Outside the box x 46
  // to 71, y 7 to 36 the two must agree.
  vol_base(1, 1);
  base = baseImage();
  EXPECT_EQ(at(base, 60, 20), 0xFF);
  for (int y = 0; y < kVolH; ++y)
    for (int x = 0; x < kVolW; ++x)
      if (x < 46 || x > 71 || y < 7 || y > 36) {
        ASSERT_EQ(at(base, x, y), plain[y * kVolW + x]);
      }
  EXPECT_EQ(g_vol_base_muted, 1);
  vol_base(0, 2);
  EXPECT_EQ(g_vol_base_type, 2);
}

// Every pixel of the base image, muted or not, for each caption, against the tests' own model of
// the drawing rules (anti-aliased corners and rim, bar frame, speaker with its base line, slash,
// caption thresholds).
TEST(VolumeBase, EveryPixelAsTheRulesDrawIt) {
  for (int muted : {0, 1})
    for (int type : {0, 1, 2}) {
      SCOPED_TRACE("muted " + std::to_string(muted) + " type " + std::to_string(type));
      vol_base(muted, type);
      const std::vector<uint8_t> base = baseImage();
      // The model gets the caption the code has just drawn, so this comparison covers how the
      // caption is laid on the plate, not the shape of its letters; those are checked in the
      // caption test.
      const std::vector<uint8_t> want = volmodel::base(muted != 0, captionImage().data());
      int wrong = 0;
      // Every mismatch is counted but the first five alone are printed, so a shifted image does
      // not flood the log with tens of thousands of lines.
      for (int y = 0; y < kVolH; ++y)
        for (int x = 0; x < kVolW; ++x)
          if (at(base, x, y) != want[y * kVolW + x] && ++wrong <= 5)
            ADD_FAILURE() << x << "," << y << ": " << int(at(base, x, y)) << ", want "
                          << int(want[y * kVolW + x]);
      EXPECT_EQ(wrong, 0);
    }
}

// Bars of every length from 0 to 442 (their dithered ends included) against the model.
TEST(VolumeBar, EveryLengthAsTheRulesDrawIt) {
  vol_base(0, 1);
  const std::vector<uint8_t> plate = volmodel::base(false, captionImage().data());
  for (int length = 0; length <= 442; ++length) {
    // With 442 as the maximum the level is itself the length in pixels, so the loop reaches each
    // length exactly once.
    vol_bar(length, 442);
    const std::vector<uint8_t> want = volmodel::withBar(plate, length);
    for (int y = 0; y < kVolH; ++y)
      for (int x = 0; x < kVolW; ++x)
        ASSERT_EQ(at(g_vol_px, x, y), want[y * kVolW + x]) << "length " << length << " at " << x << "," << y;
  }
}

// The length is level * 442 / maximum, rounded to the nearest pixel and held between 0 and 442: 1
// of 1000 is 0.44 and gives 0, 2 of 1000 is 0.88 and gives 1. A maximum of zero or less gives 0.
// The rows with INT32_MAX fail if the product is formed in 32 bits.
TEST(VolumeBar, LengthsIncludingHugeNumbers) {
  struct Row {
    int32_t level, maximum, length;
  } rows[] = {
      {30, 30, 442},        {0, 30, 0},           {5, 0, 0},           {40, 30, 442},
      {5, 442, 5},          {-3, 30, 0},          {15, 30, 221},       {1, 1000, 0},
      {2, 1000, 1},         {INT32_MAX, INT32_MAX, 442}, {INT32_MAX / 2, INT32_MAX, 221},
      {INT32_MAX, 5, 442},  {7, -1, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(vol_bar_length(r.level, r.maximum), r.length) << r.level << " of " << r.maximum;
}

TEST(VolumeBar, PixelsOfFullEmptyAndFivePixelBars) {
  vol_base(0, 1);
  const std::vector<uint8_t> base = baseImage();
  struct Row {
    int32_t level, maximum, length;
  } rows[] = {{30, 30, 442}, {0, 30, 0}, {3, 0, 0}, {31, 30, 442}};
  // The empty bar comes right after the full one on purpose: it passes when vol_bar starts again
  // from the base image and leaves nothing of the longer bar behind.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.level) + " of " + std::to_string(r.maximum));
    vol_bar(r.level, r.maximum);
    for (int y = 0; y < kVolH; ++y)
      for (int x = 0; x < kVolW; ++x) {
        bool in_bar = y >= 13 && y <= 30 && x >= 110 && x < 110 + r.length;
        if (!in_bar) {
          ASSERT_EQ(at(g_vol_px, x, y), at(base, x, y)) << x << "," << y;
        } else {
          // 0xFE and 0xFF are the two bar tones, both at full alpha; which of them a pixel gets
          // depends on the dithering.
          ASSERT_GE(at(g_vol_px, x, y), 0xFE) << x << "," << y;
        }
      }
  }
  // A bar of 5 pixels (x 110 to 114): bright at its last two pixels, dithered before them.
  vol_bar(5, 442);
  const char* want[4] = {"EFFFF", "FFFFF", "EFEFF", "FFFFF"};  // rows 14 to 17, x 110 to 114
  // The pattern repeats every four rows from row 14, so row 18 looks like row 14 again. Rows 13
  // and 30, the bar's edges, are bright throughout and are checked below.
  for (int y = 14; y <= 29; ++y)
    for (int x = 110; x <= 114; ++x)
      EXPECT_EQ(at(g_vol_px, x, y), want[(y - 14) % 4][x - 110] == 'F' ? 0xFF : 0xFE) << x << "," << y;
  for (int x = 110; x <= 114; ++x) {
    EXPECT_EQ(at(g_vol_px, x, 13), 0xFF);
    EXPECT_EQ(at(g_vol_px, x, 30), 0xFF);
  }
  EXPECT_EQ(at(g_vol_px, 115, 20), 0xFD);
  EXPECT_EQ(at(g_vol_px, 109, 20), 0xFD);
}

TEST(VolumeFade, FiveStepsOfTheAlpha) {
  vol_base(0, 1);
  vol_bar(30, 30);
  // Step s leaves alpha * (6 - s) / 6, rounded down. From 15 that is 12.5, 10, 7.5, 5 and 2.5,
  // hence these values; the plate's 12 gives 10, 8, 6, 4 and 2.
  const int want15[5] = {12, 10, 7, 5, 2};
  for (int s = 1; s <= 5; ++s) {
    vol_fade(s);
    EXPECT_EQ(at(g_vol_faded, 200, 20), want15[s - 1] << 4 | 14) << "bar pixel, step " << s;
    EXPECT_EQ(at(g_vol_faded, 580, 50) & 15, 10) << "index kept";
    EXPECT_EQ(at(g_vol_faded, 580, 50) >> 4, 12 * (6 - s) / 6);
    EXPECT_EQ(at(g_vol_faded, 0, 0), 0);
  }
  // A pixel of alpha 5 becomes transparent at step 5.
  g_vol_px[0] = 0x5B;
  // 5 * 1 / 6 is 0, and then the whole byte is cleared, index included, rather than left as 0x0B.
  vol_fade(5);
  EXPECT_EQ(g_vol_faded[0], 0);
  // Going back from step 5 to step 4 works because each fade is computed from g_vol_px and not
  // from the last faded image: 5 * 2 / 6 is 1, so 0x1B.
  vol_fade(4);
  EXPECT_EQ(g_vol_faded[0], 0x1B);
}

TEST(VolumeBlit, RowsSpreadOverATallerBufferAndCutAtTheRightEdge) {
  constexpr int kBw = 1280, kBh = 720, kWh = 480;
  // Each row is filled with its own number plus one, so a byte in the buffer tells which row it
  // came from. The values 1 to 84 collide neither with the 0 of a cleared area nor with the 0xEE
  // of an untouched one.
  std::vector<uint8_t> image(kVolPixels);
  for (int y = 0; y < kVolH; ++y)
    for (int x = 0; x < kVolW; ++x) image[y * kVolW + x] = static_cast<uint8_t>(y + 1);
  std::vector<uint8_t> buf(static_cast<size_t>(kBw) * kBh, 0xEE);
  const int x0 = (1280 - 604) / 2, y0 = 480 * 2 / 3 - 42;
  ASSERT_EQ(x0, 338);
  ASSERT_EQ(y0, 278);
  vol_blit_into(buf.data(), kBw, kBh, kWh, x0, y0, image.data());
  int touched = 0;
  for (int r = 0; r < kBh; ++r) {
    // Buffer row r shows window row r * 480 / 720, rounded down. 417 is the first row to give 278,
    // the pop-up's top, and 543 the first to give 362, just past its 84 rows.
    bool in = r >= 417 && r < 543;
    touched += in;
    for (int x = 0; x < kBw; ++x) {
      uint8_t want = in && x >= x0 && x < x0 + kVolW ? static_cast<uint8_t>(r * kWh / kBh - y0 + 1) : 0xEE;
      ASSERT_EQ(buf[static_cast<size_t>(r) * kBw + x], want) << x << "," << r;
    }
  }
  EXPECT_EQ(touched, 126);
  // Every pop-up row appears, one or two times.
  std::vector<int> seen(kVolH, 0);
  for (int r = 417; r < 543; ++r) ++seen[buf[static_cast<size_t>(r) * kBw + x0] - 1];
  for (int y = 0; y < kVolH; ++y) EXPECT_TRUE(seen[y] == 1 || seen[y] == 2) << y;

  // Past the right edge (and below the bottom): cut, not wrapped into the next row.
  std::fill(buf.begin(), buf.end(), 0xEE);
  // The origin is column 1180, row 440 of the window, so 100 columns and 40 rows of the image fit.
  // A copy that ran on past the edge would show up in the left columns of the next row.
  vol_blit_into(buf.data(), kBw, kBh, kWh, kBw - 100, kWh - 40, image.data());
  for (int r = 0; r < kBh; ++r)
    for (int x = 0; x < kBw; ++x) {
      uint8_t b = buf[static_cast<size_t>(r) * kBw + x];
      if (x < kBw - 100) {
        ASSERT_EQ(b, 0xEE) << x << "," << r;
      }
    }
  // The last buffer row, 719, maps to window row 479, which is image row 39 and holds 40.
  EXPECT_EQ(buf[static_cast<size_t>(kBh - 1) * kBw + kBw - 1], (kBh - 1) * kWh / kBh - (kWh - 40) + 1);
  // No image: zeros.
  vol_blit_into(buf.data(), kBw, kBh, kWh, x0, y0, nullptr);
  // A null image clears the pop-up's rectangle and nothing else: row 416, just above it, keeps its
  // fill.
  EXPECT_EQ(buf[static_cast<size_t>(417) * kBw + x0], 0);
  EXPECT_EQ(buf[static_cast<size_t>(416) * kBw + x0], 0xEE);
  // The same size as the window: one row each.
  std::vector<uint8_t> same(static_cast<size_t>(kBw) * kWh, 0xEE);
  vol_blit_into(same.data(), kBw, kWh, kWh, x0, y0, image.data());
  for (int y = 0; y < kVolH; ++y) EXPECT_EQ(same[static_cast<size_t>(y0 + y) * kBw + x0], y + 1);
  EXPECT_EQ(same[static_cast<size_t>(y0 + kVolH) * kBw + x0], 0xEE);
}

TEST(VolumeObject, IsA32BitRelocatableObjectExportingOnlyItsEntryPoints) {
  std::string o = vyn::test::readFile(VYN_VOLUME_OBJECT);
  // 52 bytes is the size of a 32-bit ELF header; the check keeps the fixed indexes below inside
  // the string.
  ASSERT_GE(o.size(), 52u);
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // is one.
  EXPECT_EQ(o.substr(0, 4), "\x7f" "ELF");
  EXPECT_EQ(o[4], 1) << "32-bit";
  EXPECT_EQ(o[5], 1) << "little-endian";
  EXPECT_EQ(static_cast<uint8_t>(o[16]) | static_cast<uint8_t>(o[17]) << 8, 1) << "relocatable";
  EXPECT_EQ(static_cast<uint8_t>(o[18]) | static_cast<uint8_t>(o[19]) << 8, 3) << "i386";
  // The -P format puts the name first and the type second on each line, which the parsing below
  // relies on.
  const vyn::test::CommandResult nm =
      vyn::test::runCommand("nm -g --defined-only -P '" + std::string(VYN_VOLUME_OBJECT) + "'");
  EXPECT_EQ(nm.status, 0);
  const std::string& syms = nm.out;
  // C++ mangled names include the parameter types, so changing a signature in volume.h means
  // changing its entry here too.
  const std::vector<std::string> entry = {"_Z10vp_set_logPFvPKczE", "_Z8vp_mixerP8INvVideoP8NvStreamii",
                                          "_Z7vp_openP8INvVideoP8NvStreamiiii", "_Z9vp_policyi",
                                          "_Z16vp_render_resulti"};
  std::vector<std::string> found;
  std::istringstream lines(syms);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string name, type;
    f >> name >> type;
    if (std::find(entry.begin(), entry.end(), name) != entry.end()) {
      EXPECT_EQ(type, "T") << name;
      found.push_back(name);
      continue;
    }
    // Besides the entry points only what the compiler shares between objects: weak definitions
    // (inline code, type information) and its hidden position helpers.
    const bool weak = type == "V" || type == "W";
    EXPECT_TRUE(weak || name.rfind("__x86.get_pc_thunk.", 0) == 0)
        << "exported by the object: " << line;
  }
  // Catches an entry point that has gone missing, which the loop alone would not notice.
  EXPECT_EQ(found.size(), entry.size()) << syms;
}

}  // namespace
