// The cluster's drawing as test equipment sees it: the polyline calls decoded from their bytes, the
// drawing state of each instance as the calls build it, and a small rasteriser of the items
// (style 2: lines of the item's width; style 3 and the others: as said below). The simulated
// cluster reuses it.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace vyn::sim {

// Coordinates are read as signed 16-bit values, so that a point left of or above the instance
// stays there.
struct XY {
  int x;
  int y;
};
inline bool operator==(const XY& a, const XY& b) { return a.x == b.x && a.y == b.y; }

struct PolylineCall {
  uint16_t instance = 0;
  uint16_t item = 0;
  int style = 0;
  std::vector<XY> points;
};
// Function 0x21D: u16 instance, u16 item, u8 style, u8 count, count x (u16 x, u16 y), nothing more.
bool decodePolyline(const std::vector<uint8_t>& payload, PolylineCall* out, std::string* why);

struct ClusterItem {
  int style = 0;
  std::vector<XY> points;
  uint8_t colour = 0;  // 0: the cluster's default colour
  uint8_t width = 1;
};

// Drawing state per instance, built by the calls 0x219 (line width), 0x21B (colour), 0x21D
// (polyline, drawn with the instance's colour and width at that moment) and 0x220 (clear: items
// gone, colour and width back to the defaults).
class ClusterDrawing {
 public:
  struct Instance {
    uint8_t colour = 0;
    uint8_t width = 1;
    std::vector<ClusterItem> items;
  };
  // False, with the reason, for a malformed payload of one of these calls; other calls are left
  // alone (true).
  bool apply(uint16_t fkt, const std::vector<uint8_t>& payload, std::string* why = nullptr);
  // Items of one instance (empty when it has none).
  const std::vector<ClusterItem>& items(uint16_t instance) const;

  std::map<uint16_t, Instance> instances;
};

// 0xAARRGGBB of a colour number: 0 (default) and 2 white; any other number magenta, so that a
// stray colour shows.
uint32_t clusterColour(uint8_t number);

struct Raster {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> px;  // 0xAARRGGBB, row after row
  uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

// Draws the items in order on `background`. Style 2: every segment as a line of the item's width
// (pixels whose centre lies within width / 2, at least 0.5, of the segment). Style 3: the points
// as a polygon, closed implicitly, filled by the even-odd rule at the pixel centres. Any other
// style: lines, like style 2.
Raster rasterise(const std::vector<ClusterItem>& items, int width, int height,
                 uint32_t background = 0xFF000000);

}  // namespace vyn::sim
