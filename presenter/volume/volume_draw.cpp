// The volume pop-up's pixels.
#include <math.h>
#include <string.h>

#include "volume_draw.h"

namespace {
// Drawing runs in layers: vol_caption fills this coverage, vol_base composes it into g_vol_base,
// vol_bar copies that into g_vol_px, and vol_fade derives g_vol_faded.
uint8_t g_vol_text[kVolPixels];
uint8_t g_vol_base[kVolPixels];
}  // namespace
uint8_t g_vol_px[kVolPixels];
uint8_t g_vol_faded[kVolPixels];
int32_t g_vol_base_muted = -1;
int32_t g_vol_base_type = -1;

const uint8_t g_vol_rgb[6][3] = {{26, 29, 31},    {83, 86, 87},    {180, 190, 192},
                                 {4, 8, 12},      {250, 246, 196}, {252, 253, 246}};
const uint8_t bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

namespace {

// The speaker outline in icon coordinates.
const double pts[6][2] = {{1.5, 8.5}, {7.5, 8.5}, {19.5, 1.5}, {19.5, 24.5}, {7.5, 17.5}, {1.5, 17.5}};

// Squared distance from (px, py) to the segment (ax, ay)-(bx, by).
double seg_dist2(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  double len2 = dx * dx + dy * dy;
  // Projection onto the segment, clamped below to its ends; a zero-length segment counts as a
  // point, which avoids dividing by zero.
  double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
  if (t < 0) t = 0;
  if (t > 1) t = 1;
  double qx = ax + t * dx - px, qy = ay + t * dy - py;
  return qx * qx + qy * qy;
}

// Squared distance from (px, py) to the rectangle (16, 16)-(588, 68).
double plate_dist2(double px, double py) {
  double dx = px < 16 ? 16 - px : (px > 588 ? px - 588 : 0);
  double dy = py < 16 ? 16 - py : (py > 68 ? py - 68 : 0);
  return dx * dx + dy * dy;
}

// Strokes only, no fill: distance 1 around the outline and the line at u = 7.5, and 1.1 (squared
// 1.21) around the slash added when muted.
bool on_icon(double u, double v, int32_t muted) {
  for (int i = 0; i < 6; ++i) {
    const double* a = pts[i];
    const double* b = pts[(i + 1) % 6];
    if (seg_dist2(u, v, a[0], a[1], b[0], b[1]) <= 1.0) return true;
  }
  if (seg_dist2(u, v, 7.5, 8.5, 7.5, 17.5) <= 1.0) return true;
  return muted && seg_dist2(u, v, -1, 26, 22, 0) <= 1.21;
}

}  // namespace

void sub_ycrcb(uint8_t out[3], double R, double G, double B) {
  int best[3] = {16, 128, 128};
  double best_err = 1e30;
  // Substituting the chroma terms into the green equation leaves g, the luma term 1.164 * (y -
  // 16). Rounding makes this start inexact, so the 125 triples within 2 steps are tried.
  double g = (G + B * 0.391 / 2.018 + R * 0.813 / 1.596) / (1 + 0.391 / 2.018 + 0.813 / 1.596);
  int y0 = static_cast<int>(trunc(g / 1.164 + 16.5));
  int cb0 = static_cast<int>(trunc((B - g) / 2.018 + 128.5));
  int cr0 = static_cast<int>(trunc((R - g) / 1.596 + 128.5));
  for (int y = y0 - 2; y <= y0 + 2; ++y) {
    for (int cr = cr0 - 2; cr <= cr0 + 2; ++cr) {
      for (int cb = cb0 - 2; cb <= cb0 + 2; ++cb) {
        if (y < 0 || y > 255 || cr < 0 || cr > 255 || cb < 0 || cb > 255) continue;
        double r = 1.164 * (y - 16) + 1.596 * (cr - 128);
        double gg = 1.164 * (y - 16) - 0.813 * (cr - 128) - 0.391 * (cb - 128);
        double b = 1.164 * (y - 16) + 2.018 * (cb - 128);
        // Out-of-range candidates are dropped, not clamped; if none remains, the black preset in
        // best stands.
        if (r < 0 || r >= 256 || gg < 0 || gg >= 256 || b < 0 || b >= 256) continue;
        double er = static_cast<int>(r) - R, eg = static_cast<int>(gg) - G,
               eb = static_cast<int>(b) - B;
        double err = er * er + eg * eg + eb * eb;
        if (err < best_err) {
          best_err = err;
          best[0] = y;
          best[1] = cr;
          best[2] = cb;
        }
      }
    }
  }
  for (int i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(best[i]);
}

void vol_palette(uint8_t out[48]) {
  for (int i = 0; i < 10; ++i) sub_ycrcb(out + 3 * i, 0, 0, 0);
  for (int i = 0; i < 6; ++i)
    sub_ycrcb(out + 3 * (10 + i), g_vol_rgb[i][0], g_vol_rgb[i][1], g_vol_rgb[i][2]);
}

void vol_caption(int32_t type) {
  panel_font_init();
  memset(g_vol_text, 0, sizeof g_vol_text);
  const char* text = type == 1 ? "Entertainment" : "Volume";
  int pen = 108;
  for (const char* p = text; *p; ++p) {
    const uint8_t* rec = panel_glyphs + 8 * panel_glyph_of(static_cast<unsigned char>(*p));
    int advance = rec[0];
    int xoff = static_cast<int8_t>(rec[1]);
    int width = rec[2];
    uint32_t off = static_cast<uint32_t>(rec[4]) | static_cast<uint32_t>(rec[5]) << 8 |
                   static_cast<uint32_t>(rec[6]) << 16 | static_cast<uint32_t>(rec[7]) << 24;
    const uint8_t* bits = panel_bits + off;
    // The second pass, one pixel to the right, thickens the strokes; keeping the larger coverage
    // stops overlapping glyph boxes from erasing each other.
    for (int pass = 0; pass < 2; ++pass) {
      int left = pen + xoff + pass;
      for (int row = 0; row < kGlyphRows; ++row) {
        for (int col = 0; col < width; ++col) {
          int x = left + col;
          if (x < 0 || x >= kVolW) continue;
          uint8_t c = bits[row * width + col];
          uint8_t& dst = g_vol_text[(40 + row) * kVolW + x];
          if (c > dst) dst = c;
        }
      }
    }
    pen += advance;
  }
}

void vol_copy_caption(uint8_t out[kVolPixels]) { memcpy(out, g_vol_text, sizeof g_vol_text); }

void vol_base(int32_t muted, int32_t type) {
  vol_caption(type);
  static const double kSub[4] = {0.125, 0.375, 0.625, 0.875};
  for (int y = 0; y < kVolH; ++y) {
    for (int x = 0; x < kVolW; ++x) {
      int k = 0, l = 0;
      for (double b : kSub) {
        for (double a : kSub) {
          double sx = x + a, sy = y + b;
          double d2 = plate_dist2(sx, sy);
          // Of 16 samples, k counts those in the plate with corners of radius 16, l those in the
          // same shape inset by one pixel; k - l is the border's share.
          if (sx >= 0 && sx <= 604 && sy >= 0 && sy <= 84 && d2 <= 256) ++k;
          if (sx >= 1 && sx <= 603 && sy >= 1 && sy <= 83 && d2 <= 225) ++l;
        }
      }
      int level = 12, index = 10;
      // A border of opacity 0.9 is composited over a plate of 0.8. A pixel holds one index, so the
      // border's is used once it makes up half of m: k = 16, l = 0 gives m = 0.98, level 15, index
      // 11.
      if (l < k && k > 0) {
        double e = 0.9 * (k - l) / k;
        double m = e + (1 - e) * 0.8;
        level = static_cast<int>(trunc(m * 15 + 0.5));
        index = (m > 0 && e / m >= 0.5) ? 11 : 10;
      }
      // vol_bar's columns 110 to 551 and rows 13 to 30 depend on these edges: they leave a
      // one-pixel gap inside the frame.
      if (x >= 108 && x <= 553 && y >= 11 && y <= 32) {
        level = 15;
        index = (x == 108 || x == 553 || y == 11 || y == 32) ? 12 : 13;
      }
      if (x >= 46 && x <= 71 && y >= 7 && y <= 36 && on_icon(x - 48 + 0.5, y - 9 + 0.5, muted)) {
        level = 15;
        index = 15;
      }
      uint8_t t = g_vol_text[y * kVolW + x];
      // The text stays opaque and is smoothed by colour instead: faint coverage takes a darker
      // entry, and 39 or less leaves the plate visible.
      if (t > 39) {
        level = 15;
        index = t <= 109 ? 11 : (t <= 189 ? 12 : 15);
      }
      // k fades the plate's outer edge: level 12 with k = 8 gives alpha 6. Transparent pixels drop
      // their index and become plain 0.
      int alpha = k * level / 16;
      g_vol_base[y * kVolW + x] = alpha == 0 ? 0 : static_cast<uint8_t>(alpha << 4 | index);
    }
  }
  g_vol_base_muted = muted;
  g_vol_base_type = type;
}

void vol_copy_base(uint8_t out[kVolPixels]) { memcpy(out, g_vol_base, sizeof g_vol_base); }

// Rounds to the nearest pixel: level 10 of 30 gives 4420 / 30 = 147.3, so 147.
int32_t vol_bar_length(int32_t level, int32_t maximum) {
  if (maximum < 1) return 0;
  int64_t lv = level < 0 ? 0 : (level > maximum ? maximum : level);
  // 64-bit product: a huge level cannot overflow it.
  int64_t n = static_cast<int64_t>(trunc(static_cast<double>(lv * 442) / maximum + 0.5)) + 1;
  return static_cast<int32_t>(n - 1);
}

// Needs a current vol_base image; copying it whole first removes the end of a longer earlier bar.
void vol_bar(int32_t level, int32_t maximum) {
  memcpy(g_vol_px, g_vol_base, sizeof g_vol_px);
  const int len = vol_bar_length(level, maximum);
  if (len <= 0) return;
  const int last = 110 + len - 1;
  for (int x = 110; x <= last; ++x) {
    g_vol_px[13 * kVolW + x] = 0xFF;
    g_vol_px[30 * kVolW + x] = 0xFF;
    const int d = last - x + 1;
    for (int y = 14; y <= 29; ++y) {
      // d counts from 1 at the tip. Two columns are solid bright, then dithering thins out: at d =
      // 3 thresholds 3 to 15 pass, at d = 12 only 15.
      bool bright = d <= 2 || (d <= 12 && bayer[y % 4][x % 4] * 12 >= (d - 1) * 16);
      g_vol_px[y * kVolW + x] = bright ? 0xFF : 0xFE;
    }
  }
}

// Starts from g_vol_px each time, so steps do not accumulate; step must stay within 0 to 6. Alpha
// 12 becomes 10 at step 1 and 2 at step 5.
void vol_fade(int32_t step) {
  for (size_t i = 0; i < kVolPixels; ++i) {
    int a = g_vol_px[i] >> 4;
    int faded = a * (6 - step) / 6;
    g_vol_faded[i] = faded == 0 ? 0 : static_cast<uint8_t>(faded << 4 | (g_vol_px[i] & 15));
  }
}

void vol_blit_into(uint8_t* buffer, int32_t bw, int32_t bh, int32_t wh, int32_t x0, int32_t y0,
                   const uint8_t* image) {
  if (!buffer || bw <= 0 || bh <= 0 || wh <= 0) return;
  const int64_t from = static_cast<int64_t>(y0) * bh / wh;
  const int64_t to = static_cast<int64_t>(y0 + kVolH) * bh / wh;
  for (int64_t r = from; r < to; ++r) {
    if (r < 0 || r >= bh) continue;
    const int64_t src = r * wh / bh - y0;
    // Truncation can map the first row just above the pop-up: y0 = 100, bh = 500, wh = 480 starts
    // at row 104, which maps back to 99, so src is -1.
    if (src < 0 || src >= kVolH) continue;
    uint8_t* row = buffer + r * bw;
    for (int c = 0; c < kVolW; ++c) {
      const int64_t x = static_cast<int64_t>(x0) + c;
      if (x < 0 || x >= bw) continue;
      row[x] = image ? image[src * kVolW + c] : 0;
    }
  }
}
