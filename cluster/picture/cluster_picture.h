// Bitmap and text content beside the maneuver picture: the 305 x 44 top-line picture (road-number
// shield and circular number sign, anti-aliased from distance fields, stroke-drawn digits), the
// road number found in a road name, the street name shortened to the street field's budget, and
// two synthetic pictures for the measurement modes. Pure functions of the main thread; only the
// budget g_streetMax is set by the caller's layout choice.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vyn::cluster {

// Pixels 0xAARRGGBB row after row; 0 is transparent. A picture knows its size: every write is
// checked against it.
struct Picture {
  Picture() = default;
  Picture(int w, int h);  // all transparent; a negative size counts as 0
  int width = 0;
  int height = 0;
  std::vector<uint32_t> px;
  uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

constexpr int kTopLineWidth = 305;
constexpr int kTopLineHeight = 44;

extern int g_streetMax;  // street-name budget in code points (15)

// Distance from (px, py) to the segment a..b (to a, for a segment of length 0).
double segDist(double px, double py, double ax, double ay, double bx, double by);
// Signed distance to the rounded rectangle (x0, y0)..(x1, y1) with corner radius r; negative inside.
double roundRectDist(double px, double py, double x0, double y0, double x1, double y1, double r);

// One anti-aliased write. Outside the picture, or alpha <= 0: nothing. A transparent old pixel
// counts as opaque black. alpha >= 1 writes the colour itself, else each colour byte moves from
// the old towards the new one by alpha and the pixel becomes opaque.
void blendPx(Picture& pic, int x, int y, uint32_t colour, double alpha);
// Stroke digits centred at (cx, cy): a cell 4 x 8 units per character (unit height / 8), cells
// 1.6 units apart; characters other than digits leave their cell empty.
void drawNumber(Picture& pic, const std::string& text, double cx, double cy, double height,
                double strokeWidth, uint32_t colour);

// 305 x 44 with the road shield at its left: white on blue for a motorway, black on amber else.
Picture shield(bool motorway, const std::string& digits);
// The top-line picture: the shield of shieldText ("A66": motorway 66, "B40": road 40; empty: none)
// and, for signNumber > 0, the circular sign beside it (at x 80, or 23 without a shield).
Picture topLine(const std::string& shieldText, int signNumber);

// The road number in a road name: "A" or "B" at a word start, one optional blank, 1 to 3 digits,
// then the end or a byte that is no letter, digit or non-ASCII byte ("A 66 Frankfurt": "A66").
// Empty when there is none.
std::string roadShield(const std::string& road);
// The street name as shown: "straße"/"strasse" abbreviated once each, a leading "Richtung "
// dropped when the name is too long, and the name cut at a blank (or hard) on code points to at
// most g_streetMax of them.
std::string fitStreet(const std::string& road);

// Measurement pictures (the row count first).
Picture barsPicture(int height, int width, int period);
Picture mapPicture(int height, int width, int detail, int shift);

}  // namespace vyn::cluster
