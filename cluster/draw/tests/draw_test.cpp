// Maneuver and lane pictures: the outlines from the design numbers, the maneuver table with the
// turn-angle override, roundabouts, the flag, the fitted picture of the filled style, the lane
// rows, and every picture drawn by the test equipment into a PNG artefact.
#include "cluster_draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cluster_raster.h"
#include "png_check.h"

namespace {

using namespace vyn::cluster;
using Pts = std::vector<std::pair<int, int>>;

Pts pts(const std::vector<Pt>& v) {
  Pts out;
  for (const Pt& p : v) out.push_back({p.x, p.y});
  return out;
}
Pts pts(const std::vector<vyn::sim::XY>& v) {
  Pts out;
  for (const auto& p : v) out.push_back({p.x, p.y});
  return out;
}

struct Call {
  uint16_t fkt;
  Bytes payload;
};

// Fresh globals in the outline style; the calls captured at the sink.
class Draw : public ::testing::Test {
 protected:
  void SetUp() override {
    setDrawingStyle(2, 1.5);
    g_inst = 0x1F;
    g_item = 0;
    setCallSink([this](uint16_t f, const Bytes& p, uint32_t) { calls.push_back({f, p}); });
  }
  void TearDown() override {
    setCallSink(nullptr);
    setDrawingStyle(2, 1.5);
  }
  void outlineStyle() { setDrawingStyle(2, 1.5); }
  void filledStyle() { setDrawingStyle(3, 1.0); }

  // The shapes one drawing gives, captured.
  template <typename F>
  std::vector<Shape> shapesOf(F draw) {
    return captureShapes(draw);
  }
  std::vector<vyn::sim::PolylineCall> polylines() const {
    std::vector<vyn::sim::PolylineCall> out;
    for (const Call& c : calls)
      if (c.fkt == 0x21D) {
        vyn::sim::PolylineCall p;
        std::string why;
        EXPECT_TRUE(vyn::sim::decodePolyline(c.payload, &p, &why)) << why;
        out.push_back(p);
      }
    return out;
  }
  std::vector<Call> calls;
};

// A design picture as the maneuver instance (221 x 158) gets it: moved in whole, by the least
// that brings every point inside.
std::vector<Shape> intoManeuverInstance(std::vector<Shape> s) {
  int minX = 1 << 30, minY = 1 << 30, maxX = -(1 << 30), maxY = -(1 << 30);
  for (const Shape& sh : s)
    for (const Pt& p : sh.points) {
      minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
      minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
  const int dx = minX < 0 ? -minX : (maxX > 220 ? 220 - maxX : 0);
  const int dy = minY < 0 ? -minY : (maxY > 157 ? 157 - maxY : 0);
  for (Shape& sh : s)
    for (Pt& p : sh.points) p.x += dx, p.y += dy;
  return s;
}

bool sameShapes(const std::vector<Shape>& a, const std::vector<Shape>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].style != b[i].style || pts(a[i].points) != pts(b[i].points)) return false;
  return true;
}

TEST_F(Draw, Helpers) {
  EXPECT_EQ(-32, Y(0));
  EXPECT_EQ(64, Y(96));
  EXPECT_EQ((Pts{{3, -1}, {0, -2}, {-1, 2}}), pts({P(2.5, -1.5), P(-0.5, -2.2), P(-0.6, 1.5)}));
  const V up = atS({116, 96}, 0, 46);
  EXPECT_DOUBLE_EQ(116, up.x);
  EXPECT_DOUBLE_EQ(96 - 46 * 1.5, up.y);
  setDrawingStyle(2, 1.0);
  const V right = atS({116, 96}, 90, 46);
  EXPECT_NEAR(162, right.x, 1e-9);
  EXPECT_NEAR(96, right.y, 1e-9);
  const V n = norm({3, -4});
  EXPECT_DOUBLE_EQ(0.6, n.x);
  EXPECT_DOUBLE_EQ(-0.8, n.y);
  EXPECT_EQ(0, norm({0, 0}).x);
  EXPECT_EQ(0, norm({0, 0}).y);
}

TEST_F(Draw, RightTurnOutlineFromTheDesignNumbers) {
  // Path (116,140) (116,96) (162,96); half width 10, head 28 long and 50 wide. The bend is sharp:
  // the inner side takes both segments' side points, the outer side the joint point.
  const auto s = shapesOf([] { drawManeuver(8, false, 0, 1000); });
  ASSERT_EQ(1u, s.size());
  EXPECT_EQ(2, s[0].style);
  EXPECT_EQ((Pts{{126, 140}, {126, 96}, {116, 106}, {162, 106}, {162, 121}, {190, 96}, {162, 71},
                 {162, 86}, {106, 86}, {106, 140}, {126, 140}}),
            pts(s[0].points));
  EXPECT_TRUE(sameShapes(s, shapesOf([] {
    arrowOutline({{116, 140}, {116, 96}, {162, 96}}, 10, 28, 25, -1);
  })));
}

TEST_F(Draw, StraightArrowClosesInTheOutlineStyleOnly) {
  const Pts straight{{126, 140}, {126, 46}, {141, 46}, {116, 18}, {91, 46}, {106, 46}, {106, 140}};
  auto s = shapesOf([] { drawManeuver(0, false, 0, 1000); });
  ASSERT_EQ(1u, s.size());
  Pts closed = straight;
  closed.push_back(straight.front());
  EXPECT_EQ(closed, pts(s[0].points));
  EXPECT_EQ(2, s[0].style);

  filledStyle();
  s = shapesOf([] { drawManeuver(0, false, 0, 1000); });
  ASSERT_EQ(1u, s.size());
  EXPECT_EQ(straight, pts(s[0].points));
  EXPECT_EQ(3, s[0].style);
  // An explicit style wins over the default.
  s = shapesOf([] { arrowOutline({{116, 140}, {116, 46}}, 10, 28, 25, 2); });
  EXPECT_EQ(closed, pts(s[0].points));
  // Fewer than two points draw nothing.
  EXPECT_TRUE(shapesOf([] { arrowOutline({{1, 1}}, 10, 28, 25, -1); }).empty());
}

TEST_F(Draw, UTurnsGoUpOnOneSideAndDownOnTheOther) {
  // Left: up at x 138, across at y 64, down at x 94 to y 100; the head points down.
  const auto l = shapesOf([] { uTurn(true); });
  ASSERT_EQ(1u, l.size());
  EXPECT_EQ((std::pair<int, int>{148, 140}), pts(l[0].points).front());
  EXPECT_TRUE(sameShapes(l, shapesOf([] {
    arrowOutline({{138, 140}, {138, 64}, {94, 64}, {94, 100}}, 10, 28, 25, -1);
  })));
  const Pts lp = pts(l[0].points);
  EXPECT_NE(lp.end(), std::find(lp.begin(), lp.end(), std::pair<int, int>{94, 128}));  // the tip
  const auto r = shapesOf([] { uTurn(false); });
  const Pts rp = pts(r[0].points);
  EXPECT_NE(rp.end(), std::find(rp.begin(), rp.end(), std::pair<int, int>{138, 128}));
}

TEST_F(Draw, ManeuverTable) {
  struct Case {
    int type;
    double deg;  // 1000: U-turn left, 2000: U-turn right
  };
  const Case cases[] = {
      {3, -45}, {5, -45}, {4, 45}, {6, 45}, {7, -90}, {8, 90}, {9, -135}, {10, 135},
      {11, 1000}, {12, 2000}, {13, -35}, {27, -35}, {14, 35}, {28, 35},
      {0, 0}, {1, 0}, {2, 0}, {36, 0}, {37, 0}, {38, 0}, {47, 0}, {60, 0}, {-1, 0},
  };
  for (const Case& c : cases) {
    const auto got = shapesOf([&] { drawManeuver(c.type, false, 0, 1000); });
    const auto want = intoManeuverInstance(shapesOf([&] {
      if (c.deg == 1000) uTurn(true);
      else if (c.deg == 2000) uTurn(false);
      else turnArrow(c.deg);
    }));
    EXPECT_TRUE(sameShapes(want, got)) << "type " << c.type;
  }
  for (int type : {29, 30, 31, 32, 33, 34, 35, 43, 44, 45, 46}) {
    const auto got = shapesOf([&] { drawManeuver(type, false, 0, 1000); });
    ASSERT_EQ(4u, got.size()) << "roundabout " << type;
    EXPECT_EQ(17u, got[0].points.size()) << type;
  }
  for (int type : {39, 40, 41, 42}) EXPECT_EQ(2u, shapesOf([&] { drawManeuver(type, false, 0, 1000); }).size());
}

TEST_F(Draw, TurnAngleOverridesTheTurnTypes) {
  struct Case {
    int type;
    int turnDeg;
    double deg;  // 1000: U-turn left, 2000: U-turn right
  };
  const Case cases[] = {
      {3, 170, 2000}, {7, -165, 1000}, {8, 30, 30}, {8, 1000, 90}, {3, 165, 2000}, {3, 164, 164},
      {4, -164, -164}, {13, 0, 0}, {28, -20, -20}, {10, -170, 1000},
      {36, 90, 0}, {36, -170, 0}, {11, 90, 1000}, {12, -90, 2000}, {2, 45, 0}, {29, 90, -1},
  };
  for (const Case& c : cases) {
    const auto got = shapesOf([&] { drawManeuver(c.type, false, 0, c.turnDeg); });
    const auto want = intoManeuverInstance(shapesOf([&] {
      if (c.deg == -1) drawManeuver(c.type, false, 0, 1000);
      else if (c.deg == 1000) uTurn(true);
      else if (c.deg == 2000) uTurn(false);
      else turnArrow(c.deg);
    }));
    EXPECT_TRUE(sameShapes(want, got)) << "type " << c.type << " turn " << c.turnDeg;
  }
}

TEST_F(Draw, RoundaboutRingEntryAndExit) {
  auto exitTip = [](const Shape& sh) {
    // The tip follows the head's first side point: index of the A side's end + 2.
    return pts(sh.points)[3];
  };
  // 33 with 270: angle - 180 = 90, to the right. 31 with 270: 180 - angle = -90, to the left.
  auto s = shapesOf([] { drawManeuver(33, true, 270, 1000); });
  ASSERT_EQ(4u, s.size());
  EXPECT_EQ(2, s[0].style);
  EXPECT_EQ((std::pair<int, int>{116, 48}), pts(s[0].points).front());
  EXPECT_EQ(pts(s[0].points).front(), pts(s[0].points).back());
  EXPECT_EQ((std::pair<int, int>{140, 84}), pts(s[0].points)[4]);  // 90 degrees on the ring
  EXPECT_EQ((Pts{{106, 140}, {106, 120}}), pts(s[1].points));
  EXPECT_EQ((Pts{{126, 140}, {126, 120}}), pts(s[2].points));
  EXPECT_EQ((std::pair<int, int>{188, 84}), exitTip(s[3]));
  s = shapesOf([] { drawManeuver(31, true, 270, 1000); });
  EXPECT_EQ((std::pair<int, int>{44, 84}), exitTip(s[3]));

  // Straight ahead (no angle, or 180 both ways round) the exit (116,48)-(116,18) would put its
  // tip at y -10, above the instance: the whole picture comes 10 rows down.
  for (auto [type, hasAngle, angle] : {std::tuple{33, false, 270}, {43, true, 180}, {29, true, 180}}) {
    s = shapesOf([&] { drawManeuver(type, hasAngle, angle, 1000); });
    ASSERT_EQ(4u, s.size()) << type;
    EXPECT_EQ((std::pair<int, int>{116, 0}), exitTip(s[3])) << type;
    EXPECT_EQ((std::pair<int, int>{116, 58}), pts(s[0].points).front()) << type;
    EXPECT_EQ((Pts{{106, 150}, {106, 130}}), pts(s[1].points)) << type;
    EXPECT_EQ((Pts{{126, 150}, {126, 130}}), pts(s[2].points)) << type;
  }

  filledStyle();
  s = shapesOf([] { drawManeuver(30, false, 0, 1000); });
  EXPECT_EQ((Pts{{106, 140}, {106, 108}}), pts(s[1].points));
  EXPECT_EQ(3, s[3].style);  // the exit arrow takes the arrow style, ring and roads stay lines
  EXPECT_EQ(2, s[0].style);
}

TEST_F(Draw, DestinationFlagIsAPoleAndAFilledFlagInEitherStyle) {
  for (int arrowType : {2, 3}) {
    setDrawingStyle(arrowType, 1.5);
    const auto s = shapesOf([] { drawManeuver(40, false, 0, 1000); });
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ(2, s[0].style);
    EXPECT_EQ((Pts{{104, 140}, {104, 58}}), pts(s[0].points));
    EXPECT_EQ(3, s[1].style);
    EXPECT_EQ((Pts{{104, 58}, {150, 70}, {104, 84}, {104, 58}}), pts(s[1].points));
  }
}

TEST_F(Draw, EveryArrowOutlineClosesInStyle2AndNotInStyle3) {
  for (int arrowType : {2, 3}) {
    setDrawingStyle(arrowType, 1.5);
    for (int type = 0; type <= 38; ++type) {
      const auto s = shapesOf([&] { drawManeuver(type, false, 0, 1000); });
      const Shape& arrow = s.back();  // the arrow (the exit arrow of a roundabout)
      EXPECT_EQ(arrowType, arrow.style) << type;
      EXPECT_EQ(arrowType == 2, arrow.points.front() == arrow.points.back()) << "type " << type;
    }
  }
}

TEST_F(Draw, PolylinesAreSentToTheCurrentInstanceWithoutCapture) {
  g_inst = 0x1F;
  g_item = 128;
  drawManeuver(40, false, 0, 1000);
  const auto p = polylines();
  ASSERT_EQ(2u, p.size());
  EXPECT_EQ(0x1F, p[0].instance);
  EXPECT_EQ(128, p[0].item);
  EXPECT_EQ(129, p[1].item);
  EXPECT_EQ((Pts{{104, 58}, {150, 70}, {104, 84}, {104, 58}}), pts(p[1].points));
  EXPECT_EQ(3, p[1].style);
}

TEST_F(Draw, FittedStraightArrow) {
  filledStyle();
  g_inst = 0x04;
  g_item = 0;
  testing::internal::CaptureStdout();
  fitShapes(0, false, 0, 1000);
  EXPECT_EQ("[cluster] shape box 91,18..141,140 -> scale 0.54 into 60,28..136,94\n",
            testing::internal::GetCapturedStdout());
  const auto p = polylines();
  ASSERT_EQ(1u, p.size());
  EXPECT_EQ(0x04, p[0].instance);
  EXPECT_EQ(3, p[0].style);
  const double scale = 66.0 / 122, ox = 98 - scale * 116, oy = 61 - scale * 79;
  const Pts design{{126, 140}, {126, 46}, {141, 46}, {116, 18}, {91, 46}, {106, 46}, {106, 140}};
  Pts want;
  for (auto [x, y] : design) want.push_back({int(std::floor(scale * x + ox + 0.5)), int(std::floor(scale * y + oy + 0.5))});
  EXPECT_EQ(want, pts(p[0].points));
  // Centred at (98, 61): the box 84,28..112,94.
  int minX = 1000, maxX = -1000, minY = 1000, maxY = -1000;
  for (auto [x, y] : pts(p[0].points)) {
    minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
  }
  EXPECT_EQ(84, minX);
  EXPECT_EQ(112, maxX);
  EXPECT_EQ(28, minY);
  EXPECT_EQ(94, maxY);
  // Nothing stays captured: the next picture goes out, and a capture holds only its own shapes.
  calls.clear();
  drawManeuver(40, false, 0, 1000);
  EXPECT_EQ(2u, polylines().size());
  EXPECT_EQ(2u, shapesOf([] { drawManeuver(40, false, 0, 1000); }).size());
}

TEST_F(Draw, FittedPicturesKeepNoRepeatedPointsAndStayInTheBox) {
  filledStyle();
  for (int type = 0; type <= 47; ++type) {
    calls.clear();
    testing::internal::CaptureStdout();
    fitShapes(type, type == 33, 270, 1000);
    testing::internal::GetCapturedStdout();
    const auto p = polylines();
    ASSERT_FALSE(p.empty()) << type;
    for (const auto& pl : p) {
      ASSERT_GE(pl.points.size(), 2u) << type;
      for (size_t i = 1; i < pl.points.size(); ++i) EXPECT_FALSE(pl.points[i] == pl.points[i - 1]) << type;
      for (const auto& q : pl.points) {
        EXPECT_GE(q.x, 60) << type;
        EXPECT_LE(q.x, 136) << type;
        EXPECT_GE(q.y, 28) << type;
        EXPECT_LE(q.y, 94) << type;
      }
    }
  }
}

TEST_F(Draw, LaneParsing) {
  struct Case {
    const char* text;
    std::vector<std::pair<int, bool>> lanes;
  };
  const Case cases[] = {
      {"1o,1o,3h,3h", {{1, false}, {1, false}, {3, true}, {3, true}}},
      {"1o,,3h", {{1, false}, {3, true}}},
      {"", {}},
      {",,,", {}},
      {"7", {{7, false}}},
      {"h", {{0, true}}},
      {"12h,-3o", {{12, true}, {-3, false}}},
      {" 4h ", {{4, false}}},
      {"99999999999h", {{2147483647, true}}},
      {"5o,", {{5, false}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int, bool>> got;
    for (const Lane& l : parseLanes(c.text)) got.push_back({l.shape, l.highlighted});
    EXPECT_EQ(c.lanes, got) << c.text;
  }
}

TEST_F(Draw, LaneRow) {
  testing::internal::CaptureStdout();
  drawLanes(parseLanes("4o,1h,5o"), "4o,1h,5o", 0x23, 0x1F);
  EXPECT_EQ("[cluster] lanes 4o,1h,5o\n", testing::internal::GetCapturedStdout());
  ASSERT_EQ(6u, calls.size());
  EXPECT_EQ(0x220, calls[0].fkt);
  EXPECT_EQ((Bytes{0x00, 0x23}), calls[0].payload);
  EXPECT_EQ(0x21B, calls[1].fkt);
  EXPECT_EQ((Bytes{0x00, 0x23, 2}), calls[1].payload);
  EXPECT_EQ(0x219, calls[2].fkt);
  EXPECT_EQ((Bytes{0x00, 0x23, 3}), calls[2].payload);
  const auto p = polylines();
  ASSERT_EQ(3u, p.size());
  const int styles[] = {2, 3, 2};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0x23, p[i].instance);
    EXPECT_EQ(128 + i, p[i].item);
    EXPECT_EQ(styles[i], p[i].style);
  }
  // Left arrow at 111: (111,35) (111,21) (104,21); a bend of 90 degrees to the left.
  EXPECT_EQ(pts(shapesOf([] { arrowOutline({{111, 35}, {111, 21}, {104, 21}}, 3, 8, 7, 2); })[0].points),
            pts(p[0].points));
  // The highlighted straight lane at 141, filled, not closed.
  EXPECT_EQ((Pts{{144, 35}, {144, 14}, {148, 14}, {141, 6}, {134, 14}, {138, 14}, {138, 35}}), pts(p[1].points));
  // Right arrow at 171, its head at (178,21) pointing right.
  const Pts r = pts(p[2].points);
  EXPECT_EQ((std::pair<int, int>{174, 35}), r.front());
  EXPECT_NE(r.end(), std::find(r.begin(), r.end(), std::pair<int, int>{186, 21}));
  EXPECT_EQ(0x1Fu, g_inst);
}

TEST_F(Draw, LaneRowEdgeCases) {
  // Two lanes out of "1o,,3h": at 126 and 156.
  testing::internal::CaptureStdout();
  drawLanes(parseLanes("1o,,3h"), "1o,,3h", 0x23, 0x1F);
  auto p = polylines();
  ASSERT_EQ(2u, p.size());
  EXPECT_EQ(129, pts(p[0].points).front().first);  // 126 + half width 3
  EXPECT_EQ(159, pts(p[1].points).front().first);
  // A shape out of 0..9 is the straight arrow; 8 and 9 are U-turns left and right.
  calls.clear();
  drawLanes(parseLanes("12o,8o,9h"), "12o,8o,9h", 0x23, 0x1F);
  p = polylines();
  ASSERT_EQ(3u, p.size());
  EXPECT_EQ(8u, p[0].points.size());  // straight, closed
  EXPECT_EQ((std::pair<int, int>{111 + 3, 35}), pts(p[0].points).front());
  EXPECT_EQ(pts(shapesOf([] { arrowOutline({{141, 35}, {141, 14}, {131, 14}, {131, 20}}, 3, 8, 7, 2); })[0].points),
            pts(p[1].points));
  EXPECT_EQ(pts(shapesOf([] { arrowOutline({{171, 35}, {171, 14}, {181, 14}, {181, 20}}, 3, 8, 7, 3); })[0].points),
            pts(p[2].points));
  // More than nine: the first nine drawn, placed as for all of them, which starts the row left of
  // the instance: the row comes in whole, its left edge at 0.
  calls.clear();
  drawLanes(parseLanes("1o,1o,1o,1o,1o,1o,1o,1o,1o,1o,1o,1o"), "12 lanes", 0x23, 0x1F);
  p = polylines();
  ASSERT_EQ(9u, p.size());
  int left = 1000;
  for (const auto& pl : p)
    for (const auto& q : pl.points) left = std::min(left, q.x);
  EXPECT_EQ(0, left);
  EXPECT_EQ(7 + 3, pts(p[0].points).front().first);  // the head's half width left of the lane
  EXPECT_EQ(7 + 3 + 30 * 8, pts(p[8].points).front().first);
  // An empty list only clears the lanes instance.
  calls.clear();
  g_inst = 0x55;
  drawLanes({}, "", 0x23, 0x1F);
  EXPECT_EQ("[cluster] lanes 1o,,3h\n[cluster] lanes 12o,8o,9h\n[cluster] lanes 12 lanes\n",
            testing::internal::GetCapturedStdout());
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(0x220, calls[0].fkt);
  EXPECT_EQ((Bytes{0x00, 0x23}), calls[0].payload);
  EXPECT_EQ(0x55u, g_inst);
}

// Every maneuver type with every turn angle and every exit angle, in both drawing styles: no
// point sent leaves its instance (a coordinate outside it arrives as a huge u16 and the shape is
// cut off in the cluster). The outline style draws into the 221 x 158 maneuver instance as it is;
// the filled style fits the picture into its box 60,28..136,94.
TEST_F(Draw, EveryManeuverStaysInItsInstance) {
  struct Style {
    const char* name;
    bool filled;
    int x0, y0, x1, y1;  // the points allowed
  } styles[] = {{"outline", false, 0, 0, 220, 157}, {"filled", true, 60, 28, 136, 94}};
  struct Input {
    int type;
    bool hasAngle;
    long long angle;
    int turnDeg;
  };
  std::vector<Input> inputs;
  // Every turn degree for every type; every exit angle for the roundabouts (the only types that
  // look at it), a few for the others; values far out of range for all.
  for (int type = -2; type <= 60; ++type) {
    const bool roundabout = (type >= 29 && type <= 35) || (type >= 43 && type <= 46);
    inputs.push_back({type, false, 0, 1000});
    for (int deg = -200; deg <= 200; ++deg) inputs.push_back({type, false, 0, deg});
    if (roundabout)
      for (long long angle = -360; angle <= 720; ++angle) inputs.push_back({type, true, angle, 1000});
    for (long long angle : {0LL, 90LL, 180LL, 270LL, LLONG_MIN, LLONG_MAX, 1LL << 53})
      inputs.push_back({type, true, angle, 1000});
    for (int deg : {INT_MIN, INT_MAX}) inputs.push_back({type, true, 90, deg});
  }
  for (const Style& st : styles) {
    SCOPED_TRACE(st.name);
    if (st.filled) filledStyle(); else outlineStyle();
    int outside = 0;
    size_t drawn = 0;
    testing::internal::CaptureStdout();  // the fitted pictures' box lines
    for (const Input& in : inputs) {
      calls.clear();
      if (st.filled) {
        fitShapes(in.type, in.hasAngle, in.angle, in.turnDeg);
      } else {
        drawManeuver(in.type, in.hasAngle, in.angle, in.turnDeg);
      }
      const auto p = polylines();
      if (p.empty()) ADD_FAILURE() << "nothing drawn for type " << in.type;
      drawn += p.size();
      for (const auto& pl : p)
        for (const auto& q : pl.points)
          if (q.x < st.x0 || q.x > st.x1 || q.y < st.y0 || q.y > st.y1) {
            if (++outside <= 5)
              ADD_FAILURE() << "type " << in.type << " has_angle " << in.hasAngle << " angle "
                            << in.angle << " turn_deg " << in.turnDeg << ": point " << q.x << ","
                            << q.y;
          }
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, outside);
    EXPECT_GT(drawn, inputs.size());
  }
}

// A picture that fits is sent exactly as designed; one that does not keeps its shape, moved.
TEST_F(Draw, AMovedPictureKeepsItsShape) {
  for (int deg : {-164, -135, 5, 135, 164}) {
    SCOPED_TRACE(deg);
    // turnArrow alone is the design, unmoved; drawManeuver is what is sent.
    const auto design = shapesOf([&] { turnArrow(deg); });
    const auto sent = shapesOf([&] { drawManeuver(8, false, 0, deg); });
    ASSERT_EQ(1u, design.size());
    ASSERT_EQ(1u, sent.size());
    ASSERT_EQ(design[0].points.size(), sent[0].points.size());
    const int dx = sent[0].points[0].x - design[0].points[0].x;
    const int dy = sent[0].points[0].y - design[0].points[0].y;
    EXPECT_EQ(0, dx);
    EXPECT_NE(0, dy) << "this picture leaves the instance as designed";
    int maxY = -1000, minY = 1000;
    for (size_t i = 0; i < sent[0].points.size(); ++i) {
      EXPECT_EQ(design[0].points[i].x + dx, sent[0].points[i].x);
      EXPECT_EQ(design[0].points[i].y + dy, sent[0].points[i].y);
      maxY = std::max(maxY, sent[0].points[i].y);
      minY = std::min(minY, sent[0].points[i].y);
    }
    EXPECT_TRUE(maxY == 157 || minY == 0) << "moved no further than it takes: " << minY << ".." << maxY;
  }
  EXPECT_TRUE(sameShapes(shapesOf([] { turnArrow(90); }), shapesOf([] { drawManeuver(8, false, 0, 1000); })));
}

// Lane rows of 1 to 30 lanes of every shape stay in the 283 x 40 lanes instance.
TEST_F(Draw, EveryLaneRowStaysInItsInstance) {
  testing::internal::CaptureStdout();
  for (int n = 1; n <= 30; ++n)
    for (int shape = -1; shape <= 10; ++shape)
      for (const char* mark : {"o", "h"}) {
        std::string text;
        for (int i = 0; i < n; ++i) text += (i ? "," : "") + std::to_string(shape) + mark;
        calls.clear();
        drawLanes(parseLanes(text), text, 0x23, 0x1F);
        const auto p = polylines();
        ASSERT_EQ(static_cast<size_t>(std::min(n, 9)), p.size()) << text;
        for (const auto& pl : p)
          for (const auto& q : pl.points) {
            ASSERT_TRUE(q.x >= 0 && q.x <= 282 && q.y >= 0 && q.y <= 39)
                << text << ": point " << q.x << "," << q.y;
          }
      }
  testing::internal::GetCapturedStdout();
}

// Draws the captured calls of one instance with the test equipment.
vyn::sim::Raster drawInstance(const std::vector<Call>& calls, uint16_t inst, int w, int h) {
  vyn::sim::ClusterDrawing d;
  for (const Call& c : calls) EXPECT_TRUE(d.apply(c.fkt, c.payload));
  return vyn::sim::rasterise(d.items(inst), w, h);
}

TEST_F(Draw, PicturesAsPngArtefacts) {
  char name[64];
  std::vector<vyn::sim::PngArtefact> files;
  for (int type = 0; type <= 47; ++type) {
    const bool hasAngle = (type >= 29 && type <= 35) || (type >= 43 && type <= 46);
    // Outline style, as drawn: lines of width 6.
    outlineStyle();
    calls.clear();
    g_inst = 0x1F;
    clearInst(0x1F);
    g_item = 128;
    colour(0x1F, 2);
    lineWidth(0x1F, 6);
    drawManeuver(type, hasAngle, 270, 1000);
    const auto outline = drawInstance(calls, 0x1F, 240, 180);
    std::snprintf(name, sizeof name, "maneuver_outline_%02d.png", type);
    files.push_back({name, outline.width, outline.height, outline.px});
    // Filled style, fitted into the box.
    filledStyle();
    calls.clear();
    g_inst = 0x04;
    clearInst(0x04);
    g_item = 0;
    lineWidth(0x04, 6);
    testing::internal::CaptureStdout();
    fitShapes(type, hasAngle, 270, 1000);
    testing::internal::GetCapturedStdout();
    const auto filled = drawInstance(calls, 0x04, 200, 120);
    std::snprintf(name, sizeof name, "maneuver_filled_%02d.png", type);
    files.push_back({name, filled.width, filled.height, filled.px});
    if (type == 0) {
      EXPECT_EQ(0xFFFFFFFFu, filled.at(98, 61));   // the filled shaft at the box's centre
      EXPECT_EQ(0xFF000000u, outline.at(116, 100));  // the outline's shaft is hollow
      EXPECT_EQ(0xFFFFFFFFu, outline.at(126, 100));
    }
  }
  const char* lanes[] = {"4o,1h,5o", "1o,1o,3h,3h", "2o,0h,0h,3o", "6o,7h", "8o,1o,9h", "1o,1o,1o,1o,1o,1h,1h,1o,1o,1o,1o"};
  for (size_t i = 0; i < sizeof lanes / sizeof lanes[0]; ++i) {
    calls.clear();
    testing::internal::CaptureStdout();
    drawLanes(parseLanes(lanes[i]), lanes[i], 0x23, 0x1F);
    testing::internal::GetCapturedStdout();
    const auto r = drawInstance(calls, 0x23, 283, 40);
    std::snprintf(name, sizeof name, "lanes_%zu.png", i);
    files.push_back({name, r.width, r.height, r.px});
    if (i == 0) {
      EXPECT_EQ(0xFFFFFFFFu, r.at(141, 25));  // the highlighted lane is filled
      EXPECT_EQ(0xFF000000u, r.at(111, 30));  // the others are outlines
    }
  }
  EXPECT_EQ(102u, files.size());
  EXPECT_EQ("", vyn::sim::writeCheckedPngs(files));
}

}  // namespace
