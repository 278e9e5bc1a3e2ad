/*
 * Keeps the shapes that the cluster's drawing calls describe and paints them into an ARGB pixel
 * buffer. ClusterDrawing::apply() checks a payload and updates the instance it names; a polyline
 * takes a copy of the width and colour set at that moment, so the order of calls matters and later
 * settings leave stored items alone. rasterise() then paints a list of such items in order, later
 * ones over earlier ones, filling style 3 as a polygon and stroking every other style as lines.
 */
#include "cluster_raster.h"

#include <algorithm>
#include <cmath>

namespace vyn::sim {

namespace {

// High byte first: 00 1F gives 31. There is no range check, so callers verify the payload size
// beforehand.
unsigned u16At(const std::vector<uint8_t>& p, size_t i) { return (unsigned{p[i]} << 8) | p[i + 1]; }
int s16At(const std::vector<uint8_t>& p, size_t i) { return static_cast<int16_t>(u16At(p, i)); }

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// Projects the point on the line and clamps it to the segment: for (0,0)-(10,0) and the point
// (13,4), t = 1.3 becomes 1 and the distance is 5. A segment of length 0 counts as its point a.
double segDistance(double px, double py, const XY& a, const XY& b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((px - a.x) * dx + (py - a.y) * dy) / len2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = a.x + t * dx - px, ey = a.y + t * dy - py;
  return std::sqrt(ex * ex + ey * ey);
}

void drawLines(Raster& r, const ClusterItem& it, uint32_t c) {
  // The lower limit keeps a line of width 0 visible, as thin as one of width 1.
  const double half = std::max(0.5, it.width / 2.0);
  for (size_t i = 0; i + 1 < it.points.size(); ++i) {
    const XY& a = it.points[i];
    const XY& b = it.points[i + 1];
    // Only the segment's surroundings are tested, cut to the raster; for a segment wholly outside,
    // the range is empty.
    const int x0 = std::max(0, static_cast<int>(std::floor(std::min(a.x, b.x) - half)) - 1);
    const int x1 = std::min(r.width - 1, static_cast<int>(std::ceil(std::max(a.x, b.x) + half)) + 1);
    const int y0 = std::max(0, static_cast<int>(std::floor(std::min(a.y, b.y) - half)) - 1);
    const int y1 = std::min(r.height - 1, static_cast<int>(std::ceil(std::max(a.y, b.y) + half)) + 1);
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        if (segDistance(x + 0.5, y + 0.5, a, b) <= half) r.px[static_cast<size_t>(y) * r.width + x] = c;
  }
}

void fillEvenOdd(Raster& r, const ClusterItem& it, uint32_t c) {
  const std::vector<XY>& p = it.points;
  const size_t n = p.size();
  if (n < 3) return;
  std::vector<double> xs;
  for (int y = 0; y < r.height; ++y) {
    const double yc = y + 0.5;
    xs.clear();
    for (size_t i = 0; i < n; ++i) {
      const XY& a = p[i];
      const XY& b = p[(i + 1) % n];
      // A horizontal edge fulfils neither condition, so the division never meets a zero height.
      if ((a.y <= yc && yc < b.y) || (b.y <= yc && yc < a.y))
        xs.push_back(a.x + (yc - a.y) * (b.x - a.x) / static_cast<double>(b.y - a.y));
    }
    std::sort(xs.begin(), xs.end());
    for (size_t k = 0; k + 1 < xs.size(); k += 2) {
      // A pixel is filled when its centre lies from the left crossing up to, but not including,
      // the right one: crossings 2.0 and 5.0 fill pixels 2 to 4.
      const int xa = std::max(0, static_cast<int>(std::ceil(xs[k] - 0.5)));
      const int xb = std::min(r.width - 1, static_cast<int>(std::ceil(xs[k + 1] - 0.5)) - 1);
      for (int x = xa; x <= xb; ++x) r.px[static_cast<size_t>(y) * r.width + x] = c;
    }
  }
}

}  // namespace

bool decodePolyline(const std::vector<uint8_t>& payload, PolylineCall* out, std::string* why) {
  if (payload.size() < 6) return fail(why, "polyline payload of " + std::to_string(payload.size()) + " bytes");
  const size_t count = payload[5];
  // The size must fit exactly, 3 points needing 18 bytes; `out` is untouched on failure.
  if (payload.size() != 6 + 4 * count)
    return fail(why, "polyline of " + std::to_string(count) + " points in " +
                         std::to_string(payload.size()) + " bytes");
  out->instance = static_cast<uint16_t>(u16At(payload, 0));
  out->item = static_cast<uint16_t>(u16At(payload, 2));
  out->style = payload[4];
  out->points.clear();
  for (size_t i = 0; i < count; ++i) out->points.push_back({s16At(payload, 6 + 4 * i), s16At(payload, 8 + 4 * i)});
  return true;
}

bool ClusterDrawing::apply(uint16_t fkt, const std::vector<uint8_t>& payload, std::string* why) {
  switch (fkt) {
    case 0x219:
    case 0x21B: {
      if (payload.size() != 3) return fail(why, "line width or colour payload of " + std::to_string(payload.size()) + " bytes");
      Instance& in = instances[static_cast<uint16_t>(u16At(payload, 0))];
      (fkt == 0x219 ? in.width : in.colour) = payload[2];
      return true;
    }
    case 0x21D: {
      PolylineCall call;
      if (!decodePolyline(payload, &call, why)) return false;
      Instance& in = instances[call.instance];
      ClusterItem item;
      item.style = call.style;
      item.points = std::move(call.points);
      item.colour = in.colour;
      item.width = in.width;
      in.items.push_back(std::move(item));
      return true;
    }
    case 0x220:
      if (payload.size() != 2) return fail(why, "clear payload of " + std::to_string(payload.size()) + " bytes");
      // Clearing also puts width and colour back to their defaults, not just the items.
      instances[static_cast<uint16_t>(u16At(payload, 0))] = Instance{};
      return true;
    // Functions that do not concern the drawing are accepted and change nothing.
    default:
      return true;
  }
}

const std::vector<ClusterItem>& ClusterDrawing::items(uint16_t instance) const {
  // A reference is returned, so the empty list for an unknown instance has to outlive the call.
  static const std::vector<ClusterItem> none;
  auto it = instances.find(instance);
  return it == instances.end() ? none : it->second.items;
}

uint32_t clusterColour(uint8_t number) { return number == 0 || number == 2 ? 0xFFFFFFFFu : 0xFFFF00FFu; }

Raster rasterise(const std::vector<ClusterItem>& items, int width, int height, uint32_t background) {
  Raster r;
  r.width = std::max(0, width);
  r.height = std::max(0, height);
  r.px.assign(static_cast<size_t>(r.width) * r.height, background);
  for (const ClusterItem& it : items) {
    const uint32_t c = clusterColour(it.colour);
    if (it.style == 3)
      fillEvenOdd(r, it, c);
    else
      drawLines(r, it, c);
  }
  return r;
}

}  // namespace vyn::sim
