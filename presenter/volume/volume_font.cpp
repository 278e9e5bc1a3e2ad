// The pop-up's caption font: a 27-pixel proportional face of our own, drawn at start from a
// 5-column dot grid (nine rows: seven above the baseline, two for descenders) as round anti-aliased
// strokes, plus twelve 22-pixel symbols. The tables keep the fixed layout: 108 records, bitmaps of
// width x 27 bytes one after the other, 41337 bytes in all.
#include <math.h>
#include <string.h>

#include <cmath>
#include <vector>

#include "volume_draw.h"

uint8_t panel_glyphs[kGlyphCount * 8];
uint8_t panel_bits[kPanelBitsSize];

namespace {

// Dot patterns of the codes 32 to 126 and of the degree sign: rows top-down split by '|', '#' a
// dot; rows left out are empty.
const char* const kDots[96] = {
    "",                                                              // space
    "..#..|..#..|..#..|..#..|..#..|.....|..#..",                     // !
    ".#.#.|.#.#.",                                                   // "
    ".#.#.|.#.#.|#####|.#.#.|#####|.#.#.|.#.#.",                     // #
    "..#..|.####|#.#..|.###.|..#.#|####.|..#..",                     // $
    "##...|##..#|...#.|..#..|.#...|#..##|...##",                     // %
    ".##..|#..#.|#.#..|.#...|#.#.#|#..#.|.##.#",                     // &
    "..#..|..#..",                                                   // '
    "...#.|..#..|.#...|.#...|.#...|..#..|...#.",                     // (
    ".#...|..#..|...#.|...#.|...#.|..#..|.#...",                     // )
    ".....|..#..|#.#.#|.###.|#.#.#|..#..",                           // *
    ".....|..#..|..#..|#####|..#..|..#..",                           // +
    ".....|.....|.....|.....|.##..|..#..|.#...",                     // ,
    ".....|.....|.....|#####",                                       // -
    ".....|.....|.....|.....|.....|.##..|.##..",                     // .
    ".....|....#|...#.|..#..|.#...|#....",                           // /
    ".###.|#...#|#..##|#.#.#|##..#|#...#|.###.",                     // 0
    "..#..|.##..|..#..|..#..|..#..|..#..|.###.",                     // 1
    ".###.|#...#|....#|...#.|..#..|.#...|#####",                     // 2
    "#####|...#.|..#..|...#.|....#|#...#|.###.",                     // 3
    "...#.|..##.|.#.#.|#..#.|#####|...#.|...#.",                     // 4
    "#####|#....|####.|....#|....#|#...#|.###.",                     // 5
    "..##.|.#...|#....|####.|#...#|#...#|.###.",                     // 6
    "#####|....#|...#.|..#..|.#...|.#...|.#...",                     // 7
    ".###.|#...#|#...#|.###.|#...#|#...#|.###.",                     // 8
    ".###.|#...#|#...#|.####|....#|...#.|.##..",                     // 9
    ".....|.##..|.##..|.....|.##..|.##..",                           // :
    ".....|.##..|.##..|.....|.##..|..#..|.#...",                     // ;
    "...#.|..#..|.#...|#....|.#...|..#..|...#.",                     // <
    ".....|.....|#####|.....|#####",                                 // =
    ".#...|..#..|...#.|....#|...#.|..#..|.#...",                     // >
    ".###.|#...#|....#|...#.|..#..|.....|..#..",                     // ?
    ".###.|#...#|....#|.##.#|#.#.#|#.#.#|.###.",                     // @
    ".###.|#...#|#...#|#####|#...#|#...#|#...#",                     // A
    "####.|#...#|#...#|####.|#...#|#...#|####.",                     // B
    ".###.|#...#|#....|#....|#....|#...#|.###.",                     // C
    "###..|#..#.|#...#|#...#|#...#|#..#.|###..",                     // D
    "#####|#....|#....|####.|#....|#....|#####",                     // E
    "#####|#....|#....|####.|#....|#....|#....",                     // F
    ".###.|#...#|#....|#.###|#...#|#...#|.####",                     // G
    "#...#|#...#|#...#|#####|#...#|#...#|#...#",                     // H
    ".###.|..#..|..#..|..#..|..#..|..#..|.###.",                     // I
    "..###|...#.|...#.|...#.|...#.|#..#.|.##..",                     // J
    "#...#|#..#.|#.#..|##...|#.#..|#..#.|#...#",                     // K
    "#....|#....|#....|#....|#....|#....|#####",                     // L
    "#...#|##.##|#.#.#|#.#.#|#...#|#...#|#...#",                     // M
    "#...#|#...#|##..#|#.#.#|#..##|#...#|#...#",                     // N
    ".###.|#...#|#...#|#...#|#...#|#...#|.###.",                     // O
    "####.|#...#|#...#|####.|#....|#....|#....",                     // P
    ".###.|#...#|#...#|#...#|#.#.#|#..#.|.##.#",                     // Q
    "####.|#...#|#...#|####.|#.#..|#..#.|#...#",                     // R
    ".####|#....|#....|.###.|....#|....#|####.",                     // S
    "#####|..#..|..#..|..#..|..#..|..#..|..#..",                     // T
    "#...#|#...#|#...#|#...#|#...#|#...#|.###.",                     // U
    "#...#|#...#|#...#|#...#|#...#|.#.#.|..#..",                     // V
    "#...#|#...#|#...#|#.#.#|#.#.#|#.#.#|.#.#.",                     // W
    "#...#|#...#|.#.#.|..#..|.#.#.|#...#|#...#",                     // X
    "#...#|#...#|#...#|.#.#.|..#..|..#..|..#..",                     // Y
    "#####|....#|...#.|..#..|.#...|#....|#####",                     // Z
    ".###.|.#...|.#...|.#...|.#...|.#...|.###.",                     // [
    ".....|#....|.#...|..#..|...#.|....#",                           // backslash
    ".###.|...#.|...#.|...#.|...#.|...#.|.###.",                     // ]
    "..#..|.#.#.|#...#",                                             // ^
    ".....|.....|.....|.....|.....|.....|.....|#####",               // _
    ".#...|..#..|...#.",                                             // `
    ".....|.....|.###.|....#|.####|#...#|.####",                     // a
    "#....|#....|#.##.|##..#|#...#|#...#|####.",                     // b
    ".....|.....|.###.|#....|#....|#...#|.###.",                     // c
    "....#|....#|.##.#|#..##|#...#|#...#|.####",                     // d
    ".....|.....|.###.|#...#|#####|#....|.###.",                     // e
    "..##.|.#..#|.#...|###..|.#...|.#...|.#...",                     // f
    ".....|.....|.####|#...#|#...#|#...#|.####|....#|.###.",         // g
    "#....|#....|#.##.|##..#|#...#|#...#|#...#",                     // h
    "..#..|.....|.##..|..#..|..#..|..#..|.###.",                     // i
    "...#.|.....|..##.|...#.|...#.|...#.|...#.|#..#.|.##..",         // j
    "#....|#....|#..#.|#.#..|##...|#.#..|#..#.",                     // k
    ".##..|..#..|..#..|..#..|..#..|..#..|.###.",                     // l
    ".....|.....|##.#.|#.#.#|#.#.#|#.#.#|#.#.#",                     // m
    ".....|.....|#.##.|##..#|#...#|#...#|#...#",                     // n
    ".....|.....|.###.|#...#|#...#|#...#|.###.",                     // o
    ".....|.....|####.|#...#|#...#|#...#|####.|#....|#....",         // p
    ".....|.....|.####|#...#|#...#|#...#|.####|....#|....#",         // q
    ".....|.....|#.##.|##..#|#....|#....|#....",                     // r
    ".....|.....|.####|#....|.###.|....#|####.",                     // s
    ".#...|.#...|###..|.#...|.#...|.#..#|..##.",                     // t
    ".....|.....|#...#|#...#|#...#|#..##|.##.#",                     // u
    ".....|.....|#...#|#...#|#...#|.#.#.|..#..",                     // v
    ".....|.....|#...#|#...#|#.#.#|#.#.#|.#.#.",                     // w
    ".....|.....|#...#|.#.#.|..#..|.#.#.|#...#",                     // x
    ".....|.....|#...#|#...#|#...#|#...#|.####|....#|.###.",         // y
    ".....|.....|#####|...#.|..#..|.#...|#####",                     // z
    "...##|..#..|..#..|.#...|..#..|..#..|...##",                     // {
    "..#..|..#..|..#..|..#..|..#..|..#..|..#..",                     // |
    "##...|..#..|..#..|...#.|..#..|..#..|##...",                     // }
    ".....|.....|.#...|#.#.#|...#.",                                 // ~
    ".##..|#..#.|#..#.|.##..",                                       // degree sign
};

constexpr double kCell = 2.5;     // pixels per dot
constexpr double kTop = 2.0;      // rows above the first dot row
constexpr double kRadius = 1.4;   // stroke half-width
constexpr int kSpaceWidth = 7;

struct Grid {
  bool on[9][5] = {};
  int first = 5, last = -1;  // used columns
};

Grid parse(const char* s) {
  Grid g;
  int row = 0, col = 0;
  for (const char* p = s; *p && row < 9; ++p) {
    if (*p == '|') {
      ++row;
      col = 0;
      continue;
    }
    if (col < 5 && *p == '#') {
      g.on[row][col] = true;
      if (col < g.first) g.first = col;
      if (col > g.last) g.last = col;
    }
    ++col;
  }
  return g;
}

double seg2(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  double qx = ax + t * dx - px, qy = ay + t * dy - py;
  return qx * qx + qy * qy;
}

// The strokes of a grid: each dot, joined to its neighbours below and to the right (a diagonal only
// where no side step joins the two already), as segments of half-width kRadius.
struct Segment {
  double ax, ay, bx, by;
};

std::vector<Segment> strokes(const Grid& g) {
  std::vector<Segment> out;
  static const int kNext[4][2] = {{0, 1}, {1, 0}, {1, 1}, {1, -1}};
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 5; ++c) {
      if (!g.on[r][c]) continue;
      double cx = kRadius + 0.1 + kCell * (c - g.first), cy = kTop + kCell * r + kCell / 2;
      out.push_back({cx, cy, cx, cy});
      for (const auto& n : kNext) {
        int r2 = r + n[0], c2 = c + n[1];
        if (r2 >= 9 || c2 < 0 || c2 >= 5 || !g.on[r2][c2]) continue;
        if (n[0] == 1 && n[1] != 0 && (g.on[r][c2] || g.on[r2][c])) continue;
        out.push_back({cx, cy, cx + kCell * n[1], cy + kCell * n[0]});
      }
    }
  return out;
}

// Coverage (0 to 255) of a pixel by the strokes: 4 x 4 samples, only against the strokes that
// reach the pixel.
uint8_t stroke_coverage(const std::vector<Segment>& all, int px, int py) {
  const Segment* near[64];
  int count = 0;
  for (const Segment& s : all) {
    if (std::fmin(s.ax, s.bx) - kRadius > px + 1 || std::fmax(s.ax, s.bx) + kRadius < px ||
        std::fmin(s.ay, s.by) - kRadius > py + 1 || std::fmax(s.ay, s.by) + kRadius < py)
      continue;
    if (count < 64) near[count++] = &s;
  }
  if (count == 0) return 0;
  int hits = 0;
  for (int sy = 0; sy < 4; ++sy)
    for (int sx = 0; sx < 4; ++sx) {
      double x = px + (sx + 0.5) / 4, y = py + (sy + 0.5) / 4;
      for (int i = 0; i < count; ++i)
        if (seg2(x, y, near[i]->ax, near[i]->ay, near[i]->bx, near[i]->by) <= kRadius * kRadius) {
          ++hits;
          break;
        }
    }
  return static_cast<uint8_t>(hits * 255 / 16);
}

// The twelve symbols, 22 pixels wide: signed distance shapes, anti-aliased the same way.
double symbol_inside(int s, double x, double y) {
  const double cx = 11, cy = 13.5;
  double dx = x - cx, dy = y - cy, r = sqrt(dx * dx + dy * dy);
  switch (s) {
    case 0: return fabs(r - 8) <= 1.4;                                   // ring
    case 1: return r <= 8;                                               // disc
    case 2: return fmax(fabs(dx), fabs(dy)) <= 8 && fmax(fabs(dx), fabs(dy)) >= 5.5;  // frame
    case 3: return fmax(fabs(dx), fabs(dy)) <= 8;                        // block
    case 4: return dy <= 7 && fabs(dx) * 2 <= dy + 9;                    // up
    case 5: return dy >= -7 && fabs(dx) * 2 <= 9 - dy;                   // down
    case 6: return dx >= -7 && fabs(dy) * 2 <= 9 - dx;                   // left
    case 7: return dx <= 7 && fabs(dy) * 2 <= dx + 9;                    // right
    case 8: return (fabs(dx) <= 1.5 && fabs(dy) <= 8) || (fabs(dy) <= 1.5 && fabs(dx) <= 8);  // plus
    case 9: return fabs(dy) <= 1.4 && fabs(dx) <= 8.2;                   // minus
    case 10: return fabs(fabs(dx) - fabs(dy)) <= 2 && fabs(dx) <= 8;      // cross
    default: return fabs(dx) + fabs(dy) <= 9;                           // diamond
  }
}

uint8_t symbol_coverage(int s, int px, int py) {
  int hits = 0;
  for (int sy = 0; sy < 4; ++sy)
    for (int sx = 0; sx < 4; ++sx)
      hits += symbol_inside(s, px + (sx + 0.5) / 4, py + (sy + 0.5) / 4) ? 1 : 0;
  return static_cast<uint8_t>(hits * 255 / 16);
}

void put_record(int i, int advance, int xoff, int width, uint32_t off) {
  uint8_t* r = panel_glyphs + 8 * i;
  r[0] = static_cast<uint8_t>(advance);
  r[1] = static_cast<uint8_t>(static_cast<int8_t>(xoff));
  r[2] = static_cast<uint8_t>(width);
  r[3] = 0;
  for (int b = 0; b < 4; ++b) r[4 + b] = static_cast<uint8_t>(off >> (8 * b));
}

}  // namespace

int panel_glyph_of(unsigned char c) {
  if (c >= 32 && c <= 126) return c - 32;
  if (c == 0xB0) return 95;
  if (c >= 1 && c <= 12) return 96 + (c - 1);
  return 31;
}

void panel_font_init() {
  static bool done = false;
  if (done) return;
  done = true;
  // Widths: the inked columns plus a pixel of air; the text glyphs then share out what the fixed
  // total leaves (one more blank column each, round the set), so that the bitmaps fill the table.
  constexpr int kSymbols = 12, kSymbolWidth = 22;
  constexpr int kTextTotal = static_cast<int>(kPanelBitsSize / kGlyphRows) - kSymbols * kSymbolWidth;
  Grid grids[96];
  int width[96];
  int sum = 0;
  for (int i = 0; i < 96; ++i) {
    grids[i] = parse(kDots[i]);
    int cols = grids[i].last - grids[i].first + 1;
    width[i] = cols > 0 ? static_cast<int>(ceil(cols * kCell + 1.0)) : kSpaceWidth;
    sum += width[i];
  }
  for (int i = 1; sum != kTextTotal; i = i % 95 + 1) {
    if (sum < kTextTotal) {
      ++width[i];
      ++sum;
    } else if (width[i] > 4) {
      --width[i];
      --sum;
    }
  }
  uint32_t off = 0;
  for (int i = 0; i < 96; ++i) {
    const int w = width[i];
    put_record(i, w + 1, grids[i].last < 0 ? 0 : -1, w, off);
    const std::vector<Segment> segs = strokes(grids[i]);
    for (int y = 0; y < kGlyphRows; ++y)
      for (int x = 0; x < w; ++x) panel_bits[off + y * w + x] = stroke_coverage(segs, x, y);
    off += static_cast<uint32_t>(w * kGlyphRows);
  }
  for (int s = 0; s < kSymbols; ++s) {
    put_record(96 + s, 28, 0, kSymbolWidth, off);
    for (int y = 0; y < kGlyphRows; ++y)
      for (int x = 0; x < kSymbolWidth; ++x)
        panel_bits[off + y * kSymbolWidth + x] = symbol_coverage(s, x, y);
    off += kSymbolWidth * kGlyphRows;
  }
}
