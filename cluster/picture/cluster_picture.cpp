/*
 * Draws small ARGB pictures in memory and derives two short texts from a road name. topLine builds
 * on shield, and both set their numerals through drawNumber; each turns a distance from an outline
 * into coverage, which blendPx applies to one pixel. roadShield yields the letter and digits that
 * topLine takes apart again, while fitStreet counts in code points and reads g_streetMax on each
 * call. The bar and map pictures write their pixels directly, without blending.
 */
#include "cluster_picture.h"

#include <cmath>
#include <cstdio>

#include "cluster_encode.h"

namespace vyn::cluster {

int g_streetMax = 15;

namespace {

struct DP {
  double x;
  double y;
};

// Digits in a cell 4 wide and 8 high; (-1, -1) lifts the pen.
const std::vector<DP> kDigits[10] = {
    {{1, 0}, {3, 0}, {4, 1.2}, {4, 6.8}, {3, 8}, {1, 8}, {0, 6.8}, {0, 1.2}, {1, 0}},
    {{0.8, 1.8}, {2.6, 0}, {2.6, 8}},
    {{0, 1.6}, {1, 0}, {3, 0}, {4, 1.2}, {4, 2.9}, {0, 8}, {4.2, 8}},
    {{0, 1.2}, {1, 0}, {3, 0}, {4, 1.1}, {4, 2.9}, {3, 3.9}, {1.6, 3.9}, {-1, -1}, {3, 3.9}, {4, 5},
     {4, 6.9}, {3, 8}, {1, 8}, {0, 6.8}},
    {{3.2, 8}, {3.2, 0}, {0, 5.6}, {4.3, 5.6}},
    {{4, 0}, {0.6, 0}, {0.2, 3.7}, {1.4, 3.3}, {3, 3.3}, {4, 4.4}, {4, 6.9}, {3, 8}, {1, 8}, {0, 6.9}},
    {{3.6, 0.2}, {2.6, 0}, {1.4, 0}, {0, 1.8}, {0, 6.8}, {1, 8}, {3, 8}, {4, 6.8}, {4, 5}, {3, 3.9},
     {1, 3.9}, {0, 5}},
    {{0, 0}, {4.1, 0}, {1.4, 8}},
    {{1, 3.9}, {0, 2.9}, {0, 1.1}, {1, 0}, {3, 0}, {4, 1.1}, {4, 2.9}, {3, 3.9}, {1, 3.9}, {0, 5},
     {0, 6.9}, {1, 8}, {3, 8}, {4, 6.9}, {4, 5}, {3, 3.9}},
    {{0.4, 7.8}, {1.4, 8}, {2.6, 8}, {4, 6.2}, {4, 1.2}, {3, 0}, {1, 0}, {0, 1.2}, {0, 3}, {1, 4.1},
     {3, 4.1}, {4, 3}},
};

constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kBlack = 0xFF000000;
constexpr uint32_t kMotorwayBlue = 0xFF00579C;
constexpr uint32_t kAmber = 0xFFFFC000;
constexpr uint32_t kSignRed = 0xFFE01010;

// Pixel index range lo..hi of a real range, limited to 0..size-1 (empty when hi < lo).
void span(double lo, double hi, int size, int* first, int* last) {
  // Limits are applied to the doubles before the cast, so a range far outside the picture can't
  // overflow an int. For size 305, -3.2..310.4 gives 0..304, and a range wholly to the right gives
  // 305..304, which is empty.
  lo = std::floor(lo);
  hi = std::ceil(hi);
  *first = lo < 0 ? 0 : lo > size ? size : static_cast<int>(lo);
  *last = hi > size - 1 ? size - 1 : hi < -1 ? -1 : static_cast<int>(hi);
}

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool isAlnum(uint8_t c) { return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// A byte that belongs to a word: letters, digits and every byte of a multi-byte character.
bool wordByte(uint8_t c) { return isAlnum(c) || c >= 0x80; }

void replaceFirst(std::string& s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

Picture::Picture(int w, int h)
    : width(w < 0 ? 0 : w), height(h < 0 ? 0 : h), px(static_cast<size_t>(width) * height, 0) {}

// Projects the point onto the line and limits t to 0..1, so past an end the distance is to that
// end point.
double segDist(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double len2 = dx * dx + dy * dy;
  double t = 0;
  if (len2 != 0) {
    t = ((px - ax) * dx + (py - ay) * dy) / len2;
    if (t < 0) t = 0;
    if (t > 1) t = 1;
  }
  const double ex = px - (ax + t * dx), ey = py - (ay + t * dy);
  return std::sqrt(ex * ex + ey * ey);
}

// Measures from the rectangle shrunk by r on each side, then subtracts r, which rounds the
// corners. For a 10 x 10 square with r 2, the point (5, 12) has qx -3 and qy 4, so the result is 4
// - 2 = 2; at the centre both are -3, which gives -5.
double roundRectDist(double px, double py, double x0, double y0, double x1, double y1, double r) {
  const double qx = std::fabs(px - (x0 + x1) / 2) - ((x1 - x0) / 2 - r);
  const double qy = std::fabs(py - (y0 + y1) / 2) - ((y1 - y0) / 2 - r);
  const double ox = qx > 0 ? qx : 0, oy = qy > 0 ? qy : 0;
  const double in = qx > qy ? qx : qy;
  return std::sqrt(ox * ox + oy * oy) + (in < 0 ? in : 0) - r;
}

void blendPx(Picture& pic, int x, int y, uint32_t colour, double alpha) {
  if (x < 0 || y < 0 || x >= pic.width || y >= pic.height) return;
  // Written as a negation so that a NaN alpha is dropped too.
  if (!(alpha > 0)) return;
  uint32_t& p = pic.px[static_cast<size_t>(y) * pic.width + x];
  if (alpha >= 1) {
    p = colour;
    return;
  }
  const uint32_t old = (p >> 24) == 0 ? kBlack : p;
  uint32_t out = 0xFF000000u;
  for (int shift = 0; shift <= 16; shift += 8) {
    const double o = (old >> shift) & 0xFF, n = (colour >> shift) & 0xFF;
    // With alpha between 0 and 1 the sum stays below 256, so no byte spills into the next. From 0
    // to 255 at 0.5, 127.5 + 0.5 gives 128.
    out |= static_cast<uint32_t>(o + (n - o) * alpha + 0.5) << shift;
  }
  p = out;
}

void drawNumber(Picture& pic, const std::string& text, double cx, double cy, double height,
                double strokeWidth, uint32_t colour) {
  if (text.empty()) return;
  const double s = height / 8;
  const double w = strokeWidth;
  const double n = static_cast<double>(text.size());
  // The text is n cells and n - 1 gaps wide. Three characters at height 16 have s 2 and take 24 +
  // 6.4 = 30.4 pixels, so left starts 15.2 before cx.
  double left = cx - (n * 4 * s + (n - 1) * 1.6 * s) / 2;
  const double top = cy - height / 2;
  for (char ch : text) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (isDigit(c)) {
      const std::vector<DP>& d = kDigits[c - '0'];
      int x0, x1, y0, y1;
      span(left - w, left + 4 * s + w, pic.width, &x0, &x1);
      span(top - w, cy + height / 2 + w, pic.height, &y0, &y1);
      for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
          double best = 1e9;
          for (size_t k = 0; k + 1 < d.size(); ++k) {
            // A pen lift drops both segments that touch it, the one into the marker and the one
            // out of it.
            if (d[k].x < 0 || d[k + 1].x < 0) continue;
            const double dist = segDist(x + 0.5, y + 0.5, left + d[k].x * s, top + d[k].y * s,
                                        left + d[k + 1].x * s, top + d[k + 1].y * s);
            // Taking the nearest segment and blending once keeps joints from being painted twice
            // with partial alpha.
            if (dist < best) best = dist;
          }
          // At width 3 a pixel is solid up to distance 1, half covered at 1.5 and untouched from
          // 2.
          blendPx(pic, x, y, colour, w / 2 + 0.5 - best);
        }
    }
    left += 5.6 * s;
  }
}

Picture shield(bool motorway, const std::string& digits) {
  Picture pic(kTopLineWidth, kTopLineHeight);
  const uint32_t border = motorway ? kWhite : kBlack;
  const uint32_t face = motorway ? kMotorwayBlue : kAmber;
  for (int y = 0; y < kTopLineHeight; ++y)
    for (int x = 0; x < 60; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      const double d1 = roundRectDist(px, py, 1.5, 5.5, 53.5, 38.5, 6);
      if (d1 > 0.5) continue;
      blendPx(pic, x, y, border, 0.5 - d1);
      // Inset by 2.2 on each side with the radius cut by the same 2.2, so the border keeps its
      // width round the corners. The border is already down, so the soft edge of the face blends
      // with it.
      const double d2 = roundRectDist(px, py, 3.7, 7.7, 51.3, 36.3, 3.8);
      if (d2 < 0.5) blendPx(pic, x, y, face, 0.5 - d2);
    }
  if (digits.size() <= 2)
    drawNumber(pic, digits, 27.5, 22, 19, 3.0, border);
  else
    drawNumber(pic, digits, 27.5, 22, 17, 2.6, border);
  return pic;
}

Picture topLine(const std::string& shieldText, int signNumber) {
  const bool hasShield = !shieldText.empty();
  Picture pic = hasShield ? shield(shieldText[0] == 'A', shieldText.substr(1))
                          : Picture(kTopLineWidth, kTopLineHeight);
  if (signNumber > 0) {
    const int cx = hasShield ? 80 : 23;
    for (int y = 0; y < kTopLineHeight; ++y)
      for (int x = cx - 22; x <= cx + 22; ++x) {
        const double dx = x + 0.5 - cx, dy = y + 0.5 - 22;
        const double d = std::sqrt(dx * dx + dy * dy);
        if (d <= 21) {
          blendPx(pic, x, y, kSignRed, 21 - d);
          if (d < 15.7) blendPx(pic, x, y, kWhite, 15.7 - d);
        }
      }
    char num[16];
    std::snprintf(num, sizeof num, "%d", signNumber);
    const std::string s(num);
    if (s.size() <= 2)
      drawNumber(pic, s, cx, 22, 15, 2.1, kBlack);
    else
      drawNumber(pic, s, cx, 22, 13, 2.05, kBlack);
  }
  return pic;
}

std::string roadShield(const std::string& road) {
  const size_t n = road.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = static_cast<uint8_t>(road[i]);
    if (c != 'A' && c != 'B') continue;
    if (i > 0 && wordByte(static_cast<uint8_t>(road[i - 1]))) continue;
    size_t j = i + 1;
    if (j < n && road[j] == ' ') ++j;
    size_t k = j;
    while (k < n && isDigit(static_cast<uint8_t>(road[k]))) ++k;
    // The scan above took the whole run of digits, so four digits fail here instead of matching on
    // their first three.
    if (k - j < 1 || k - j > 3) continue;
    if (k < n && wordByte(static_cast<uint8_t>(road[k]))) continue;
    return std::string(1, static_cast<char>(c)) + road.substr(j, k - j);
  }
  return std::string();
}

std::string fitStreet(const std::string& road) {
  const int b = g_streetMax;
  std::string t = road;
  // The literal is split before the final e because the hex escape would otherwise take that
  // letter as another hex digit.
  replaceFirst(t, "stra\xC3\x9F" "e", "str.");
  replaceFirst(t, "Stra\xC3\x9F" "e", "Str.");
  replaceFirst(t, "strasse", "str.");
  replaceFirst(t, "Strasse", "Str.");
  std::vector<uint32_t> cps = toCps(t);
  if (cps.empty() || static_cast<long long>(cps.size()) <= b) return t;
  static const std::string kToward = "Richtung ";
  if (t.compare(0, kToward.size(), kToward) == 0) {
    t.erase(0, kToward.size());
    cps = toCps(t);
    if (cps.empty()) return t;
  }
  if (static_cast<long long>(cps.size()) <= b) return t;
  // More than b code points: indices 0..b all exist.
  int c = -1;
  // Index b is included so that a blank right after b characters keeps all b of them. With its
  // prefix gone, "Richtung Frankfurter Allee" has its blank at index 11 and becomes "Frankfurter".
  for (int i = 0; i <= b; ++i)
    if (cps[static_cast<size_t>(i)] == ' ') c = i;
  // A blank this early would leave too little of the name, so the cut is hard: with b 15, "Am
  // Kurfuerstendammweg" has its only blank at 2 and keeps 14 code points.
  if (c <= 5) c = b - 1;
  while (c > 0 && (cps[static_cast<size_t>(c) - 1] == ' ' || cps[static_cast<size_t>(c) - 1] == '-')) --c;
  // A budget of 0 or less makes b - 1 negative; the result is then empty.
  if (c < 0) c = 0;
  return fromCps(cps.data(), static_cast<size_t>(c));
}

Picture barsPicture(int height, int width, int period) {
  Picture pic(width, height);
  // A period below 1 would divide by zero: it counts as 1.
  if (period < 1) period = 1;
  for (int y = 0; y < pic.height; ++y)
    for (int x = 0; x < pic.width; ++x)
      if ((x / period) % 2 == 1)
        pic.px[static_cast<size_t>(y) * pic.width + x] = (y / 8) % 2 == 0 ? kMotorwayBlue : kAmber;
  return pic;
}

// Later layers overwrite earlier ones: areas from detail 2, roads from detail 1, then the route
// and the position marker at any detail. shift moves them all sideways while the picture keeps its
// size.
Picture mapPicture(int height, int width, int detail, int shift) {
  Picture pic(width, height);
  const double w = pic.width, h = pic.height;
  struct Seg {
    double x0, y0, x1, y1;
  };
  static const Seg kRoads[6] = {{0, 30, 1, 60},       {0, 110, 1, 95},  {0.2, 0, 0.3, 1},
                                {0.75, 0, 0.6, 1},    {0, 150, 0.9, 0}, {0.5, 0, 1, 120}};
  // A value up to 1 is a fraction of the width, a larger one a pixel position: at width 221, 0.75
  // means 165.75 and 150 stays 150.
  auto fx = [&](double v) { return (v <= 1 ? v * w : v) + shift; };
  auto fy = [&](double v) { return v <= 1 ? v * h : v; };
  const double mx = shift + w / 2;
  for (int y = 0; y < pic.height; ++y)
    for (int x = 0; x < pic.width; ++x) {
      uint32_t c = 0;
      if (detail > 1) {
        const double gx = x - 40.0 - shift, gy = y - 35.0;
        if (gx * gx + gy * gy < 784) c = 0xFF2E6B3A;
        if (x > shift + w - 60 && y > h - 45) c = 0xFF1E4F8F;
      }
      if (detail > 0)
        for (const Seg& s : kRoads)
          if (segDist(x, y, fx(s.x0), fy(s.y0), fx(s.x1), fy(s.y1)) <= 1.5) c = 0xFFB0B0B0;
      if (segDist(x, y, mx, h - 1, mx, 0.55 * h) <= 3 ||
          segDist(x, y, mx, 0.55 * h, shift + 0.8 * w, 0.15 * h) <= 3)
        c = 0xFF2A7FFF;
      // Both ends are the same point, so segDist gives the distance to it and the marker is a disc
      // of radius 6.
      if (segDist(x, y, mx, h - 14, mx, h - 14) <= 6) c = kWhite;
      pic.px[static_cast<size_t>(y) * pic.width + x] = c;
    }
  return pic;
}

}  // namespace vyn::cluster
