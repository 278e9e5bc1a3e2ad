/*
 * Pins down the mapping from an incoming maneuver (type, angle, side and route state) to an
 * outgoing type with its angles. The main table runs whole inputs through the map; the other tests
 * cover the angle clean-up that comes before it, the shorter lookup for the maneuver after the
 * current one, and the names used in logs. The functions are called with plain values, so the rows
 * do not depend on each other's order.
 */
#include "vyn_maneuver.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Stands for a missing angle on both sides: as an input it asks for the default, as an expected
// turn it means that none is given.
constexpr int N = kVynNoAngle;

// The first four fields are the input and the rest the expected result. In the table a row has an
// exit angle (hasAngle with angle2) or a turn in degrees, or neither, but not both; without an
// exit angle angle2 is 0.
struct Case {
  int cpType, angle, side, routeState;
  int type;
  long long angle2;
  bool hasAngle;
  int turnDeg;
};

TEST(Maneuver, EveryFamilyOfTheTable) {
  // For plain turns the type gives the sign and the angle only the size: type 1 with 30 is raised
  // to 60 and comes out as -60. Ramps take the side from the sign instead, unless the angle is too
  // small: type 8 with 12 becomes 25, but with 5 it gets the default 40. Type 28 has x = 90 on
  // side 0, so 90 + 180 = 270; on side 1 the built-in x turns to -90, and 180 + 90 is 270 again.
  // An angle that is passed in is not mirrored: type 29 with 90 on side 1 gives 180 - 90 = 90.
  const Case cases[] = {
      // straight on: no turn, straight, follow road, change highway
      {0, N, 0, 1, 36, 0, false, N},
      {3, 30, 0, 1, 36, 0, false, N},
      {5, N, 1, 1, 36, 0, false, N},
      {51, N, 0, 1, 36, 0, false, N},
      // left and right: |a| limited to 60..160, the side from the type
      {1, 30, 0, 1, 7, 0, false, -60},
      {1, -170, 0, 1, 7, 0, false, -160},
      {1, 100, 0, 1, 7, 0, false, -100},
      {1, N, 0, 1, 7, 0, false, -90},
      {20, N, 1, 1, 7, 0, false, -90},
      {2, 30, 0, 1, 8, 0, false, 60},
      {2, -120, 0, 1, 8, 0, false, 120},
      {21, N, 0, 1, 8, 0, false, 90},
      // U-turns by side
      {4, N, 0, 1, 11, 0, false, N},
      {4, 90, 1, 1, 12, 0, false, N},
      {18, N, 0, 1, 11, 0, false, N},
      {26, N, 1, 1, 12, 0, false, N},
      // off ramp: the sign of the angle, small or missing angles by side
      {8, 5, 0, 1, 22, 0, false, 40},
      {8, -30, 0, 1, 21, 0, false, -30},
      {8, 12, 0, 1, 22, 0, false, 25},
      {8, -200, 0, 1, 21, 0, false, -160},
      {8, N, 1, 1, 21, 0, false, -40},
      {8, 9, 1, 1, 21, 0, false, -40},
      // on ramp: the other defaults
      {9, N, 0, 1, 13, 0, false, -40},
      {9, N, 1, 1, 14, 0, false, 40},
      {9, 35, 0, 1, 14, 0, false, 35},
      {9, -20, 1, 1, 13, 0, false, -25},
      // the end of the route and the start
      {10, N, 0, 1, 39, 0, false, N},
      {12, N, 0, 1, 39, 0, false, N},
      {27, N, 0, 1, 39, 0, false, N},
      {11, N, 0, 1, 1, 0, false, N},
      // keep left / right, highway changes and exits: 25..160
      {13, N, 0, 1, 3, 0, false, -40},
      {13, 20, 0, 1, 3, 0, false, -25},
      {52, -170, 0, 1, 3, 0, false, -160},
      {14, -40, 0, 1, 4, 0, false, 40},
      {53, N, 0, 1, 4, 0, false, 40},
      {22, N, 0, 1, 21, 0, false, -40},
      {22, 90, 0, 1, 21, 0, false, -90},
      {23, N, 0, 1, 22, 0, false, 40},
      {23, 10, 0, 1, 22, 0, false, 25},
      // ferries, arrivals at a side
      {15, N, 0, 1, 37, 0, false, N},
      {16, N, 0, 1, 37, 0, false, N},
      {17, N, 1, 1, 37, 0, false, N},
      {24, N, 0, 1, 41, 0, false, N},
      {25, N, 0, 1, 42, 0, false, N},
      // sharp (110..160) and slight (25..160) turns
      {47, -140, 0, 1, 9, 0, false, -140},
      {47, 90, 0, 1, 9, 0, false, -110},
      {47, N, 0, 1, 9, 0, false, -135},
      {48, 170, 0, 1, 10, 0, false, 160},
      {48, N, 0, 1, 10, 0, false, 135},
      {49, -30, 0, 1, 5, 0, false, -30},
      {49, N, 0, 1, 5, 0, false, -45},
      {50, 10, 0, 1, 6, 0, false, 25},
      {50, N, 0, 1, 6, 0, false, 45},
      // roundabouts: exit angle x + 180 (type 33) or 180 - x (type 31 with side 1)
      {28, N, 0, 1, 33, 270, true, N},
      {28, N, 1, 1, 31, 270, true, N},
      {29, N, 0, 1, 33, 180, true, N},
      {29, N, 1, 1, 31, 180, true, N},
      {30, N, 0, 1, 33, 90, true, N},
      {31, N, 0, 1, 33, 45, true, N},   // exit 4: -135 + 180
      {46, N, 0, 1, 33, 45, true, N},   // exits above 31 take the last entry
      {46, N, 1, 1, 31, 45, true, N},   // side 1: 135, then 180 - 135
      {6, N, 0, 1, 33, 180, true, N},
      {7, N, 1, 1, 31, 180, true, N},
      {19, N, 0, 1, 33, 45, true, N},   // 180 lies outside -150..150
      {19, -160, 0, 1, 33, 45, true, N},
      {30, 200, 0, 1, 33, 45, true, N},  // 200 - 360 = -160 lies outside
      {29, 90, 1, 1, 31, 90, true, N},
      {29, -300, 0, 1, 33, 240, true, N},  // -300 + 360 = 60
      // types the table does not know
      {54, N, 0, 1, 0, 0, false, N},
      {200, 45, 0, 1, 0, 0, false, N},
      // no maneuver told yet
      {-1, N, 0, 1, 36, 0, false, N},
      {-1, N, 0, 2, 39, 0, false, N},
      // arrived: every maneuver is the destination, its angles stay
      {1, N, 0, 2, 39, 0, false, -90},
      {28, N, 0, 2, 39, 270, true, N},
  };
  for (const Case& c : cases) {
    const VynManeuver m = vyn_maneuver_map(c.cpType, c.angle, c.side, c.routeState);
    // The rows have no names, so the message spells out the input; the checks do not stop the
    // loop, and one run shows every row that differs.
    const std::string what = "type " + std::to_string(c.cpType) + " angle " +
                             std::to_string(c.angle) + " side " + std::to_string(c.side) +
                             " state " + std::to_string(c.routeState);
    EXPECT_EQ(c.type, m.type) << what;
    EXPECT_EQ(c.angle2, m.angle) << what;
    EXPECT_EQ(c.hasAngle, m.has_angle) << what;
    EXPECT_EQ(c.turnDeg, m.turn_deg) << what;
  }
}

// Angles up to 360 either way pass, and anything beyond counts as missing. The flag flips the
// sign, but a missing angle stays the same marker and is never negated.
TEST(Maneuver, AngleNormalisation) {
  EXPECT_EQ(N, vyn_maneuver_angle(N, false));
  EXPECT_EQ(N, vyn_maneuver_angle(N, true));
  EXPECT_EQ(N, vyn_maneuver_angle(361, false));
  EXPECT_EQ(N, vyn_maneuver_angle(-361, true));
  EXPECT_EQ(360, vyn_maneuver_angle(360, false));
  EXPECT_EQ(40, vyn_maneuver_angle(-40, true));  // a keep-right with raw -40, flipped: +40
  EXPECT_EQ(40, vyn_maneuver_map(14, vyn_maneuver_angle(-40, true), 0, 1).turn_deg);
  EXPECT_EQ(-40, vyn_maneuver_angle(-40, false));
}

// Only the type is looked up here, without a route state. Ramps follow the same small-angle rule:
// type 9 with -9 on side 1 gives 14, the side's default, although -30 gives 13. Types 28 and 40
// are both roundabout exits, so the side alone picks 33 or 31. With no maneuver told, -1 comes
// back as -1, where the full map answers 36 or 39.
TEST(Maneuver, NextManeuverType) {
  struct Next {
    int cpType, angle, side, type2;
  } cases[] = {
      {8, 30, 0, 22},  {8, -30, 0, 21}, {8, N, 0, 22},  {8, 9, 1, 21},   {8, N, 1, 21},
      {9, 30, 0, 14},  {9, -30, 1, 13}, {9, N, 0, 13},  {9, -9, 1, 14},
      {28, N, 0, 33},  {40, 90, 1, 31}, {6, N, 0, 33},  {19, N, 1, 31},
      {1, 170, 0, 7},  {2, N, 0, 8},    {4, N, 1, 12},  {47, N, 0, 9},   {12, N, 0, 39},
      {54, N, 0, 0},   {-1, N, 0, -1},
  };
  for (const Next& c : cases)
    EXPECT_EQ(c.type2, vyn_maneuver_next_type(c.cpType, c.angle, c.side))
        << "type " << c.cpType << " angle " << c.angle << " side " << c.side;
}

// Roundabout exits are numbered from the type, 28 - 27 = 1 up to 46 - 27 = 19. A type without a
// name, negative ones included, is printed as its number.
TEST(Maneuver, LoggedNames) {
  char b[32];
  EXPECT_STREQ("no turn", vyn_maneuver_name(0, b, sizeof b));
  EXPECT_STREQ("end of route", vyn_maneuver_name(27, b, sizeof b));
  EXPECT_STREQ("rbt exit 1", vyn_maneuver_name(28, b, sizeof b));
  EXPECT_STREQ("rbt exit 19", vyn_maneuver_name(46, b, sizeof b));
  EXPECT_STREQ("sharp left", vyn_maneuver_name(47, b, sizeof b));
  EXPECT_STREQ("chg hwy R", vyn_maneuver_name(53, b, sizeof b));
  EXPECT_STREQ("type 54", vyn_maneuver_name(54, b, sizeof b));
  EXPECT_STREQ("type -3", vyn_maneuver_name(-3, b, sizeof b));
  // Five bytes hold four letters and the terminator, so a long name is cut and still ends
  // properly.
  char small[5];
  EXPECT_STREQ("shar", vyn_maneuver_name(47, small, sizeof small));
}

}  // namespace
