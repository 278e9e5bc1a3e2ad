// A small built-in bitmap font for the simulated cluster's picture (test equipment): 5x7 glyphs
// for printable ASCII and the German letters Ä Ö Ü ä ö ü ß; any other code point, and every byte
// that is not valid UTF-8, is drawn as a hollow box, so that a stray character shows.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vyn::sim {

constexpr int kGlyphW = 5;
constexpr int kGlyphH = 7;

// Seven rows of a glyph, bit 4 the leftmost column.
struct Glyph {
  uint8_t rows[kGlyphH];
};
// The glyph of a code point (the box for one the font lacks).
Glyph glyphOf(uint32_t cp);
// Whether the font has its own glyph for the code point.
bool fontHas(uint32_t cp);

// The code points of a UTF-8 text: a malformed or cut sequence gives one 0xFFFD per bad byte.
std::vector<uint32_t> utf8CodePoints(const std::string& utf8);

// Width in pixels of a text: (5 + 1) x scale per character, less the last gap; 0 when empty.
int textWidth(const std::string& utf8, int scale);

// Draws a UTF-8 text into an ARGB canvas of width x height, top-left at (x, y), every glyph pixel
// as a scale x scale square in `colour`; nothing is drawn outside the clip box (cx, cy, cw, ch)
// or the canvas.
struct ClipBox {
  int x, y, w, h;
};
void drawText(std::vector<uint32_t>& canvas, int width, int height, int x, int y,
              const std::string& utf8, int scale, uint32_t colour, const ClipBox& clip);

}  // namespace vyn::sim
