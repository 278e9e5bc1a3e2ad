// The volume pop-up's picture worked out by the tests themselves from the drawing rules, without
// the module's drawing code: the plate as a rounded rectangle of two radii sampled 4 x 4 per
// pixel, its rim, the level bar's frame, the speaker outline with its middle line, the slash when
// muted, the caption's coverage thresholds, and the bar with its dithered end. Only the caption's
// coverage comes from the module (the glyphs are artwork): the caller passes it in.
#pragma once

#include <stdint.h>

#include <vector>

namespace volmodel {

constexpr int kW = 604, kH = 84;

// Palette entries {Y, Cr, Cb} of the sub-picture: 0 to 9 black, 10 to 15 the pop-up's colours.
inline const uint8_t kPalette[16][3] = {
    {16, 128, 128}, {16, 128, 128}, {16, 128, 128}, {16, 128, 128},  {16, 128, 128},
    {16, 128, 128}, {16, 128, 128}, {16, 128, 128}, {16, 128, 128},  {16, 128, 128},
    {41, 127, 129}, {89, 127, 129}, {178, 123, 130}, {23, 126, 130}, {224, 133, 106},
    {233, 128, 125}};

// Inside the rounded rectangle (0, 0)..(604, 84) shrunk by `inset`, corners of radius 16 - inset
// around (16, 16), (588, 16), (16, 68), (588, 68): the straight parts, or within a corner circle.
inline bool inPlate(double x, double y, double inset) {
  const double r = 16 - inset;
  if (x < inset || x > kW - inset || y < inset || y > kH - inset) return false;
  const double cx = x < 16 ? 16 : (x > 588 ? 588 : x);
  const double cy = y < 16 ? 16 : (y > 68 ? 68 : y);
  if (cx == x || cy == y) return true;  // beside a straight edge
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// Squared distance from p to the segment a-b.
inline double segment(double px, double py, double ax, double ay, double bx, double by) {
  const double vx = bx - ax, vy = by - ay;
  double t = ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy);
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  const double dx = ax + t * vx - px, dy = ay + t * vy - py;
  return dx * dx + dy * dy;
}

inline bool onSpeaker(double u, double v, bool muted) {
  static const double c[7][2] = {{1.5, 8.5},  {7.5, 8.5},  {19.5, 1.5}, {19.5, 24.5},
                                 {7.5, 17.5}, {1.5, 17.5}, {1.5, 8.5}};
  for (int i = 0; i < 6; ++i)
    if (segment(u, v, c[i][0], c[i][1], c[i + 1][0], c[i + 1][1]) <= 1.0) return true;
  if (segment(u, v, 7.5, 8.5, 7.5, 17.5) <= 1.0) return true;  // the cone's base line
  return muted && segment(u, v, -1, 26, 22, 0) <= 1.21;  // 1.1 from the slash
}

// The base image, one byte per pixel (alpha << 4 | index); `caption` is the coverage 0..255.
inline std::vector<uint8_t> base(bool muted, const uint8_t* caption) {
  std::vector<uint8_t> img(kW * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      int outer = 0, inner = 0;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
          const double sx = x + (2 * i + 1) / 8.0, sy = y + (2 * j + 1) / 8.0;
          outer += inPlate(sx, sy, 0);
          inner += inPlate(sx, sy, 1);
        }
      int level = 12, index = 10;
      if (inner < outer) {
        const double e = 0.9 * (outer - inner) / outer;
        const double m = 0.8 + 0.2 * e;
        level = static_cast<int>(m * 15 + 0.5);
        index = e / m >= 0.5 ? 11 : 10;
      }
      if (x >= 108 && x <= 553 && y >= 11 && y <= 32) {
        level = 15;
        index = (x == 108 || x == 553 || y == 11 || y == 32) ? 12 : 13;
      }
      if (x >= 46 && x <= 71 && y >= 7 && y <= 36 && onSpeaker(x - 47.5, y - 8.5, muted)) {
        level = 15;
        index = 15;
      }
      const int t = caption[y * kW + x];
      if (t >= 40) {
        level = 15;
        index = t < 110 ? 11 : (t < 190 ? 12 : 15);
      }
      const int alpha = outer * level / 16;
      img[y * kW + x] = alpha ? static_cast<uint8_t>(alpha * 16 + index) : 0;
    }
  return img;
}

// The base with the bar of `length` pixels (0 to 442) from x 110.
inline std::vector<uint8_t> withBar(std::vector<uint8_t> img, int length) {
  static const int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  for (int i = 0; i < length; ++i) {
    const int x = 110 + i;
    const int d = length - i;  // 1 at the bar's last pixel
    img[13 * kW + x] = img[30 * kW + x] = 0xFF;
    for (int y = 14; y <= 29; ++y) {
      // The last two pixels bright; up to twelve from the end bright where the dither's
      // threshold reaches the distance.
      const bool bright = d <= 2 || (d <= 12 && 12 * kBayer[y & 3][x & 3] >= 16 * (d - 1));
      img[y * kW + x] = bright ? 0xFF : 0xFE;
    }
  }
  return img;
}

}  // namespace volmodel
