// Maneuver and lane pictures for the cluster, as polylines that the cluster draws itself: turn
// arrows, U-turns, roundabouts and the destination flag in the maneuver instance, lane arrows in
// the lanes instance. In the outline drawing style a picture is sent as drawn; in the filled
// drawing style it is captured and scaled into a small box first (fitShapes).
//
// Coordinates are pixels of the drawing instance, y growing downwards; the design values below
// are already shifted by Y. No point sent leaves its instance. All of it runs on the program's
// main thread; the drawing style and the capture are plain values of that thread, the style set
// by the caller's layout choice.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "cluster_encode.h"

namespace vyn::cluster {

struct V {
  double x;
  double y;
};

// One captured polyline.
struct Shape {
  std::vector<Pt> points;
  int style;
};

// One lane of the lane list.
struct Lane {
  int shape;
  bool highlighted;
};

// Image sizes of the drawing instances: the maneuver picture (221 x 158, the size the map
// pictures of the measurement modes have there) and the lane arrows (283 x 40).
constexpr int kManeuverW = 221, kManeuverH = 158;
constexpr int kLanesW = 283, kLanesH = 40;

// The drawing style the layout chose: the polyline style of arrow outlines asked for with -1
// (g_arrowType; 2 outline, 3 filled) and the vertical stretch of angled directions (kStretch;
// 1.5 outline, 1.0 filled). Both start in the outline style (2, 1.5).
void setDrawingStyle(int arrowType, double stretch);

// What `draw` draws through polyline, captured instead of sent, in drawing order. A capture
// around it goes on afterwards with what it had captured before.
std::vector<Shape> captureShapes(const std::function<void()>& draw);

// The design y values are laid out 32 higher: Y(y) = y - 32.
double Y(double y);
// The integer point (floor(x + 0.5), floor(y + 0.5)).
Pt P(double x, double y);
inline Pt P(const V& v) { return P(v.x, v.y); }
// The point len away from p in the direction a (degrees, 0 up, positive to the right), the
// vertical part stretched by kStretch.
V atS(const V& p, double a, double len);
// v / |v|, or (0, 0) for a zero vector.
V norm(const V& v);

// Inside captureShapes appends a Shape to what it captures, otherwise sendPolyline.
void polyline(const std::vector<Pt>& points, int style);

// Outlines a path of at least two points as an arrow: a shaft of halfWidth on either side, a head
// at the last point headLength long and 2 x headHalfWidth wide. style -1 is g_arrowType; style 2
// closes the outline by repeating its first point. At a bend sharper than 60 degrees the inner
// side takes the side points of both segments and the outer side the joint point, so the inner
// corner crosses itself a little: the cluster's pictures have always looked like that.
void arrowOutline(const std::vector<V>& path, double halfWidth, double headLength,
                  double headHalfWidth, int style);
// Straight arrow (deg 0) or an arrow bending into the direction deg.
void turnArrow(double deg);
void uTurn(bool left);

// The maneuver picture of a maneuver type (the phone's numbering), with the roundabout exit
// angle and the signed turn angle (1000: not given), which overrides the type's arrow for the
// turn types 3 to 10 and 13 to 28. A picture that would reach out of the maneuver instance (a
// roundabout exit straight ahead, a sharp turn back down) is moved in whole, as little as it takes.
void drawManeuver(int type, bool hasAngle, long long angle, int turnDeg);
// The maneuver captured and sent scaled into the box 60,28..136,94 (filled drawing style): the
// caller has chosen and cleared the instance (g_inst), set g_item and the line width.
void fitShapes(int type, bool hasAngle, long long angle, int turnDeg);

// The lane text ("1o,1o,3h,3h"): one Lane per non-empty item, its leading number read as by atoi,
// highlighted when the item ends in "h".
std::vector<Lane> parseLanes(const std::string& text);
// Draws the lanes into lanesInst (an empty list only clears it); laneText is logged. More lanes
// than nine place the nine drawn ones out of the instance: the row is then moved in whole. At the
// end g_inst is drawInst again.
void drawLanes(const std::vector<Lane>& lanes, const std::string& laneText, uint32_t lanesInst,
               uint32_t drawInst);

}  // namespace vyn::cluster
