/*
 * Translates maneuver numbers through one switch: the type picks the record's type and a default
 * turn, and a given angle replaces that default within limits. Raw angles go through
 * vyn_maneuver_angle first; the result then feeds the map for the current maneuver, or the
 * next-type function, which reuses that map for types outside the roundabout group. No state
 * passes between calls.
 */
#include "vyn_maneuver.h"

#include <stdio.h>

namespace {

int magnitude(int a) { return a < 0 ? -a : a; }

int limit(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// These types have no case of their own in the map's switch and reach its default branch; giving
// one a case there would bypass the exit angle calculation.
bool roundabout(int t) { return t == 6 || t == 7 || t == 19 || (t >= 28 && t <= 46); }

// A turn to one side: the angle's magnitude limited to lo..hi, or the default when not given.
int sided(int angle, int sign, int lo, int hi, int fallback) {
  if (angle == kVynNoAngle) return fallback;
  // The given angle's sign is dropped, so the type alone decides the side: type 1 with +30 gives
  // -60, type 2 with -200 gives 160.
  return sign * limit(magnitude(angle), lo, hi);
}

// Ramps: the sign comes from the angle; a missing or tiny angle takes the default of the side.
int ramp(int angle, int small) {
  if (angle == kVynNoAngle || magnitude(angle) <= 9) return small;
  // An angle of -12 becomes -25 and 170 becomes 160.
  const int m = limit(magnitude(angle), 25, 160);
  return angle < 0 ? -m : m;
}

const char* const kNames[] = {
    "no turn",      "left",         "right",        "straight",    "U-turn",       "follow road",
    "enter rbt",    "exit rbt",     "off ramp",     "on ramp",     "end of nav",   "start",
    "arrive",       "keep left",    "keep right",   "enter ferry", "exit ferry",   "change ferry",
    "start U-turn", "rbt U-turn",   "left at end",  "right at end", "hwy exit L",  "hwy exit R",
    "arrive left",  "arrive right", "U-turn poss.", "end of route"};
const char* const kTail[] = {"sharp left",   "sharp right", "slight left", "slight right",
                             "change hwy",   "chg hwy L",   "chg hwy R"};
// vyn_maneuver_name indexes both tables by fixed type ranges, so a changed entry count has to stop
// the build.
static_assert(sizeof kNames / sizeof kNames[0] == 28, "names of the types 0 to 27");
static_assert(sizeof kTail / sizeof kTail[0] == 7, "names of the types 47 to 53");

// Exit angles of the numbered roundabout exits 28, 29, 30 and 31 and above.
const int kExitAngle[4] = {90, 0, -90, -135};

}  // namespace

int vyn_maneuver_angle(int raw, bool flip) {
  if (raw == kVynNoAngle || raw < -360 || raw > 360) return kVynNoAngle;
  return flip ? -raw : raw;
}

VynManeuver vyn_maneuver_map(int t, int a, int s, int routeState) {
  VynManeuver m = {0, 0, false, kVynNoAngle};
  if (t < 0) {
    m.type = routeState == 2 ? 39 : 36;
    return m;
  }
  switch (t) {
    case 0: case 3: case 5: case 51:
      m.type = 36;
      break;
    case 1: case 20:
      m.type = 7, m.turn_deg = sided(a, -1, 60, 160, -90);
      break;
    case 2: case 21:
      m.type = 8, m.turn_deg = sided(a, 1, 60, 160, 90);
      break;
    case 4: case 18: case 26:
      m.type = s == 1 ? 12 : 11;
      break;
    case 8:
      m.turn_deg = ramp(a, s == 1 ? -40 : 40);
      // The sign of the final angle decides, so a usable angle outranks the side flag: side 1 with
      // +60 still gives type 22. ramp never returns 0 here.
      m.type = m.turn_deg > 0 ? 22 : 21;
      break;
    case 9:
      m.turn_deg = ramp(a, s == 1 ? 40 : -40);
      m.type = m.turn_deg > 0 ? 14 : 13;
      break;
    case 10: case 12: case 27:
      m.type = 39;
      break;
    case 11:
      m.type = 1;
      break;
    case 13: case 52:
      m.type = 3, m.turn_deg = sided(a, -1, 25, 160, -40);
      break;
    case 14: case 53:
      m.type = 4, m.turn_deg = sided(a, 1, 25, 160, 40);
      break;
    case 15: case 16: case 17:
      m.type = 37;
      break;
    case 22:
      m.type = 21, m.turn_deg = sided(a, -1, 25, 160, -40);
      break;
    case 23:
      m.type = 22, m.turn_deg = sided(a, 1, 25, 160, 40);
      break;
    case 24:
      m.type = 41;
      break;
    case 25:
      m.type = 42;
      break;
    case 47:
      m.type = 9, m.turn_deg = sided(a, -1, 110, 160, -135);
      break;
    case 48:
      m.type = 10, m.turn_deg = sided(a, 1, 110, 160, 135);
      break;
    case 49:
      m.type = 5, m.turn_deg = sided(a, -1, 25, 160, -45);
      break;
    case 50:
      m.type = 6, m.turn_deg = sided(a, 1, 25, 160, 45);
      break;
    default:
      if (roundabout(t)) {
        int x = a;
        if (x == kVynNoAngle) {
          if (t == 19)
            x = 180;
          else if (t == 6 || t == 7)
            x = 0;
          else
            x = kExitAngle[t - 28 > 3 ? 3 : t - 28];
          // Only a default is mirrored; a given angle keeps its sign.
          if (s == 1) x = -x;
        }
        // One step is enough for a normalised angle, which lies within -360..360: 270 becomes -90.
        if (x > 180) x -= 360;
        if (x < -180) x += 360;
        m.type = s == 1 ? 31 : 33;
        // Type 28 without an angle gives 90 + 180 = 270 with side 0, and 180 - (-90) = 270 with
        // side 1. Results here run from 30 to 330; anything nearer to 180 either way, such as type
        // 19's default, takes the fixed 45.
        if (x >= -150 && x <= 150)
          m.angle = s == 1 ? 180 - x : x + 180;
        else
          m.angle = 45;
        m.has_angle = true;
      } else {
        m.type = 0;
      }
      break;
  }
  // Only the type is replaced; a turn or exit angle worked out above stays in the result.
  if (routeState == 2) m.type = 39;
  return m;
}

int vyn_maneuver_next_type(int t, int a, int s) {
  if (t < 0) return -1;
  if (t > 53) return 0;
  // The ramps keep their angle: it picks the side as for the current maneuver.
  if (t == 8 || t == 9) return vyn_maneuver_map(t, a, s, 1).type;
  if (roundabout(t)) return s == 1 ? 31 : 33;
  // Route state 1 keeps the arrival override out of the following maneuver.
  return vyn_maneuver_map(t, kVynNoAngle, s, 1).type;
}

const char* vyn_maneuver_name(int t, char* out, size_t size) {
  if (size == 0) return out;
  if (t >= 0 && t <= 27)
    snprintf(out, size, "%s", kNames[t]);
  else if (t >= 28 && t <= 46)
    snprintf(out, size, "rbt exit %d", t - 27);
  else if (t >= 47 && t <= 53)
    snprintf(out, size, "%s", kTail[t - 47]);
  else
    snprintf(out, size, "type %d", t);
  return out;
}
