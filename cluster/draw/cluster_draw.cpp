/*
 * Composes maneuver and lane pictures from polylines and hands them to sendPolyline. A compose
 * function first runs under captureShapes; drawInside then shifts the captured shapes together and
 * passes them to polyline again, which sends them or, inside an outer capture, records them.
 * fitShapes relies on that nesting to scale a finished maneuver picture. The capture flag, the
 * shape list and the drawing style are shared by the whole file, so the style has to be set before
 * a picture is composed.
 */
#include "cluster_draw.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "vyn_log.h"

namespace vyn::cluster {

namespace {

bool g_capture = false;               // polyline appends to g_shapes instead of sending
std::vector<Shape> g_shapes;          // what was captured
int g_arrowType = kStyleOutline;      // style of arrow outlines asked for with -1
// Not a constant despite its prefix: setDrawingStyle changes it, and atS reads it on each call.
double kStretch = 1.5;                // vertical stretch of angled directions

constexpr double kPi = 3.14159265358979323846;

V operator+(const V& a, const V& b) { return {a.x + b.x, a.y + b.y}; }
V operator-(const V& a, const V& b) { return {a.x - b.x, a.y - b.y}; }
V operator*(double k, const V& v) { return {k * v.x, k * v.y}; }
double dot(const V& a, const V& b) { return a.x * b.x + a.y * b.y; }
double rad(double deg) { return deg * kPi / 180.0; }
// The left-hand normal of a direction on screen: (-d.y, d.x).
V side(const V& d) { return {-d.y, d.x}; }

// Arrow proportions of the maneuver picture and of the lane arrows.
constexpr double kArrowHalf = 10, kArrowHead = 28, kArrowHeadHalf = 25;
constexpr double kLaneHalf = 3, kLaneHead = 8, kLaneHeadHalf = 7;

void arrow(const std::vector<V>& path) { arrowOutline(path, kArrowHalf, kArrowHead, kArrowHeadHalf, -1); }

void line(double x0, double y0, double x1, double y1) { polyline({P(x0, y0), P(x1, y1)}, kStyleOutline); }

void roundabout(int type, bool hasAngle, long long angle) {
  double f = 0;
  if (hasAngle) {
    // These four types mirror the exit: angle 90 gives f = -90 (left) for them and f = 90 (right)
    // for the others. Without an angle f stays 0, straight up.
    const bool countered = type == 32 || type == 33 || type == 43 || type == 44;
    f = countered ? static_cast<double>(angle) - 180.0 : 180.0 - static_cast<double>(angle);
  }
  const V c{116, 84};
  std::vector<Pt> ring;
  // Step 16 is 360 degrees and rounds to the same point as step 0, which closes the ring.
  for (int i = 0; i <= 16; ++i) ring.push_back(P(atS(c, i * 22.5, 24)));
  polyline(ring, kStyleOutline);
  // The legs end at the ring's lowest y, so they must use the same stretch: 84 + 24 * 1.5 = 120,
  // or 108 with stretch 1.0.
  line(106, 140, 106, 84 + 24 * kStretch);
  line(126, 140, 126, 84 + 24 * kStretch);
  arrow({atS(c, f, 24), atS(c, f, 44)});
}

void destinationFlag() {
  line(104, 140, 104, 58);
  polyline({P(104, 58), P(150, 70), P(104, 84), P(104, 58)}, kStyleFilled);
}

void composeManeuver(int type, bool hasAngle, long long angle, int turnDeg);
void composeLanes(const std::vector<Lane>& lanes);

// The U-turn types 11 and 12 are left out, so a turn angle does not alter their picture.
bool turnType(int type) { return (type >= 3 && type <= 10) || (type >= 13 && type <= 28); }

// The shift along one axis that brings [lo, hi] into [0, size - 1], as small as it can be; a span
// longer than the instance is aligned at 0 (the clamp below then cuts its far end).
int inside(int lo, int hi, int size) {
  if (lo < 0) return -lo;
  // Example: 100..230 in size 221 shifts by 220 - 230 = -10 and becomes 90..220.
  if (hi > size - 1) return hi - lo > size - 1 ? -lo : size - 1 - hi;
  return 0;
}

// Moves the whole picture into a w x h instance and draws it (polyline: sent or captured).
void drawInside(std::vector<Shape> shapes, int w, int h) {
  int minX = INT32_MAX, minY = INT32_MAX, maxX = INT32_MIN, maxY = INT32_MIN;
  for (const Shape& s : shapes)
    for (const Pt& p : s.points) {
      minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
      minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
  // One shift per axis for all shapes keeps their relative positions. A roundabout exit straight
  // up at stretch 1.5 has its tip at 84 - 66 - 28 = -10, so the picture moves down by 10.
  const int dx = shapes.empty() ? 0 : inside(minX, maxX, w);
  const int dy = shapes.empty() ? 0 : inside(minY, maxY, h);
  for (Shape& s : shapes) {
    for (Pt& p : s.points) {
      p.x = std::clamp(p.x + dx, 0, w - 1);
      p.y = std::clamp(p.y + dy, 0, h - 1);
    }
    polyline(s.points, s.style);
  }
}

}  // namespace

void setDrawingStyle(int arrowType, double stretch) {
  g_arrowType = arrowType;
  kStretch = stretch;
}

std::vector<Shape> captureShapes(const std::function<void()>& draw) {
  const bool outer = g_capture;
  std::vector<Shape> before = std::move(g_shapes);
  // A moved-from vector has no guaranteed content, so it is cleared before the new capture starts.
  g_shapes.clear();
  g_capture = true;
  draw();
  std::vector<Shape> out = std::move(g_shapes);
  g_shapes = std::move(before);
  g_capture = outer;
  return out;
}

double Y(double y) { return y - 32; }

// Halves round up for negative values too: 2.5 becomes 3 and -2.5 becomes -2.
Pt P(double x, double y) {
  return {static_cast<int32_t>(std::floor(x + 0.5)), static_cast<int32_t>(std::floor(y + 0.5))};
}

// With stretch 1.5 an angled line gets steeper and longer than len: 45 degrees and len 46 give
// about 32.5 across and 48.8 up.
V atS(const V& p, double a, double len) {
  return {p.x + len * std::sin(rad(a)), p.y - len * std::cos(rad(a)) * kStretch};
}

V norm(const V& v) {
  const double l = std::sqrt(v.x * v.x + v.y * v.y);
  if (l == 0) return {0, 0};
  return {v.x / l, v.y / l};
}

void polyline(const std::vector<Pt>& points, int style) {
  if (g_capture) {
    g_shapes.push_back({points, style});
    return;
  }
  sendPolyline(points, style);
}

// Collects the two sides of the shaft in a and b, then joins them into one outline: a forwards,
// the three head points, b backwards. For a path going up, a is the side with the larger x.
void arrowOutline(const std::vector<V>& path, double halfWidth, double headLength,
                  double headHalfWidth, int style) {
  const size_t n = path.size();
  if (n < 2) return;
  if (style == -1) style = g_arrowType;
  std::vector<V> a, b;
  for (size_t i = 0; i < n; ++i) {
    const V& p = path[i];
    V din{0, 0}, dout{0, 0};
    if (i > 0) din = norm(p - path[i - 1]);
    if (i + 1 < n) dout = norm(path[i + 1] - p);
    // An end point has only one segment; using it for both directions makes m its plain normal and
    // h 1.
    if (i == 0) din = dout;
    if (i + 1 == n) dout = din;
    const V m = norm({-(din.y + dout.y), din.x + dout.x});
    // h is the cosine of half the bend, so halfWidth / h reaches the corner where the offset edges
    // meet: a 90 degree bend with halfWidth 10 gives 14.1. The floor of 0.2 limits this to five
    // half widths and avoids dividing by zero on a full reversal.
    double h = din.x * m.y - din.y * m.x;
    if (h < 0.2) h = 0.2;
    const double k = halfWidth / h;
    if (i == 0 || i + 1 == n || dot(din, dout) > 0.5) {
      a.push_back(p + k * m);
      b.push_back(p - k * m);
    } else if (din.x * dout.y - dout.x * din.y >= 0) {
      // Here the path turns clockwise on screen, so a is the inner side. For turnArrow(90) the
      // joint (116,96) adds (126,96) and (116,106) to a, and (106,86) to b.
      a.push_back(p + halfWidth * side(din));
      a.push_back(p + halfWidth * side(dout));
      b.push_back(p - k * m);
    } else {
      a.push_back(p + k * m);
      b.push_back(p - halfWidth * side(din));
      b.push_back(p - halfWidth * side(dout));
    }
  }
  std::vector<Pt> out;
  out.reserve(a.size() + b.size() + 4);
  for (const V& v : a) out.push_back(P(v));
  const V& q = path[n - 1];
  const V d = norm(path[n - 1] - path[n - 2]);
  out.push_back(P(q + headHalfWidth * side(d)));
  // The head starts at the last path point and reaches beyond it: the straight arrow's path ends
  // at y 46, its tip is at 18.
  out.push_back(P(q + headLength * d));
  out.push_back(P(q - headHalfWidth * side(d)));
  for (size_t i = b.size(); i-- > 0;) out.push_back(P(b[i]));
  if (style == kStyleOutline) out.push_back(out.front());
  polyline(out, style);
}

void turnArrow(double deg) {
  // Straight ahead has its own path because atS would stretch it, ending at 96 - 46 * 1.5 = 27
  // instead of 46.
  if (deg == 0) {
    arrow({{116, 140}, {116, 46}});
    return;
  }
  arrow({{116, 140}, {116, 96}, atS({116, 96}, deg, 46)});
}

void uTurn(bool left) {
  // The sign swaps the legs: a left U-turn goes up at x 138 and comes down at x 94.
  const double s = left ? -22 : 22;
  arrow({{116 - s, 140}, {116 - s, 64}, {116 + s, 64}, {116 + s, 100}});
}

void drawManeuver(int type, bool hasAngle, long long angle, int turnDeg) {
  drawInside(captureShapes([&] { composeManeuver(type, hasAngle, angle, turnDeg); }), kManeuverW,
             kManeuverH);
}

namespace {

void composeManeuver(int type, bool hasAngle, long long angle, int turnDeg) {
  if (turnDeg != 1000 && turnType(type)) {
    // Near a reversal a bent arrow would fall back onto its own shaft: at 165 degrees it ends only
    // 12 to the side of a shaft reaching 10 each way.
    if (turnDeg >= 165)
      uTurn(false);
    else if (turnDeg <= -165)
      uTurn(true);
    else
      turnArrow(turnDeg);
    return;
  }
  switch (type) {
    case 3: case 5: turnArrow(-45); return;
    case 4: case 6: turnArrow(45); return;
    case 7: turnArrow(-90); return;
    case 8: turnArrow(90); return;
    case 9: turnArrow(-135); return;
    case 10: turnArrow(135); return;
    case 11: uTurn(true); return;
    case 12: uTurn(false); return;
    default: break;
  }
  if (type >= 13 && type <= 28) {
    // Odd types bear left, even ones right: 13 gives -35, 14 gives 35.
    turnArrow(type % 2 == 1 ? -35 : 35);
  } else if ((type >= 29 && type <= 35) || (type >= 43 && type <= 46)) {
    roundabout(type, hasAngle, angle);
  } else if (type >= 39 && type <= 42) {
    destinationFlag();
  } else {
    // Types not handled above, unknown ones included, get the straight arrow.
    turnArrow(0);
  }
}

}  // namespace

void fitShapes(int type, bool hasAngle, long long angle, int turnDeg) {
  const std::vector<Shape> shapes =
      captureShapes([&] { drawManeuver(type, hasAngle, angle, turnDeg); });
  if (!shapes.empty()) {
    int minX = 100000, minY = 100000, maxX = -100000, maxY = -100000;
    for (const Shape& s : shapes)
      for (const Pt& p : s.points) {
        if (p.x < minX) minX = p.x;
        if (p.y < minY) minY = p.y;
        if (p.x > maxX) maxX = p.x;
        if (p.y > maxY) maxY = p.y;
      }
    // At least 1, so a flat picture does not divide by zero below.
    const int w = maxX - minX < 1 ? 1 : maxX - minX;
    const int h = maxY - minY < 1 ? 1 : maxY - minY;
    // The tighter axis decides, and the picture is never enlarged. The straight arrow spans
    // 91..141 by 18..140, so the scale is 66 / 122 = 0.54 and y becomes 28..94.
    double scale = std::fmin(76.0 / w, 66.0 / h);
    if (scale > 1.0) scale = 1.0;
    const double ox = 98 - scale * (minX + maxX) / 2.0;
    const double oy = 61 - scale * (minY + maxY) / 2.0;
    vyn_log("[cluster] ", "shape box %d,%d..%d,%d -> scale %.2f into %.0f,%.0f..%.0f,%.0f", minX, minY,
            maxX, maxY, scale, 60.0, 28.0, 136.0, 94.0);
    for (const Shape& s : shapes) {
      std::vector<Pt> pts;
      for (const Pt& p : s.points) {
        const Pt q{static_cast<int32_t>(std::floor(scale * p.x + ox + 0.5)),
                   static_cast<int32_t>(std::floor(scale * p.y + oy + 0.5))};
        // Shrinking can round neighbouring points onto each other; repeats are dropped, and a
        // shape left with one point is not sent.
        if (!pts.empty() && pts.back() == q) continue;
        pts.push_back(q);
      }
      if (pts.size() >= 2) sendPolyline(pts, s.style);
    }
  }
}

std::vector<Lane> parseLanes(const std::string& text) {
  std::vector<Lane> lanes;
  size_t start = 0;
  // With <=, empty text or a trailing comma yields one last empty item, which is skipped; end + 1
  // then passes the size and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    if (!item.empty()) {
      // atoi's reading without its undefined overflow: strtol saturates, and long is int here.
      const long v = std::strtol(item.c_str(), nullptr, 10);
      const int shape = v > 2147483647L ? 2147483647 : v < -2147483647L - 1 ? -2147483647 - 1 : static_cast<int>(v);
      lanes.push_back({shape, item.back() == 'h'});
    }
    start = end + 1;
  }
  return lanes;
}

void drawLanes(const std::vector<Lane>& lanes, const std::string& laneText, uint32_t lanesInst,
               uint32_t drawInst) {
  if (lanes.empty()) {
    clearInst(lanesInst);
    return;
  }
  vyn_log("[cluster] ", "lanes %s", laneText.c_str());
  // sendPolyline receives only points and style, so g_inst and g_item must be set before
  // drawInside sends.
  g_inst = lanesInst;
  g_item = 128;
  clearInst(lanesInst);
  colour(lanesInst, kColourWhite);
  lineWidth(lanesInst, 3);
  drawInside(captureShapes([&] { composeLanes(lanes); }), kLanesW, kLanesH);
  g_inst = drawInst;
}

namespace {

void composeLanes(const std::vector<Lane>& lanes) {
  const int n = static_cast<int>(lanes.size());
  for (int i = 0; i < n && i < 9; ++i) {
    // Lanes stand 30 apart, centred on x 141: three lanes give 111, 141 and 171.
    const double x = 141 - 15 * (n - 1) + 30 * i;
    int shape = lanes[i].shape;
    // An unknown shape is drawn as a straight arrow rather than left out, so the other lanes keep
    // their places.
    if (shape < 0 || shape > 9) shape = 1;
    std::vector<V> path{{x, 35}};
    if (shape <= 1) {
      path.push_back({x, 14});
    } else if (shape <= 7) {
      static const double kDir[8] = {0, 0, -45, 45, -90, 90, -135, 135};
      const double a = rad(kDir[shape]);
      path.push_back({x, 21});
      path.push_back({x + 7 * std::sin(a), 21 - 7 * std::cos(a)});
    } else {
      // Shapes 8 and 9 hook to the left and right: up to y 14, 10 across, then down to 20, with
      // the head below.
      const double e = shape == 8 ? -10 : 10;
      path.push_back({x, 14});
      path.push_back({x + e, 14});
      path.push_back({x + e, 20});
    }
    arrowOutline(path, kLaneHalf, kLaneHead, kLaneHeadHalf,
                 lanes[i].highlighted ? kStyleFilled : kStyleOutline);
  }
}

}  // namespace

}  // namespace vyn::cluster
