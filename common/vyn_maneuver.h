// CarPlay route guidance in the navigation state record's terms: one CarPlay maneuver (its type,
// angle and side flag, with the route state) becomes the record's maneuver type in the Android
// Auto numbering, the roundabout exit angle and the signed turn angle that the instrument cluster
// draws. Pure functions of their arguments; the CarPlay program and the cluster's demo of all
// maneuver types use the same ones.
//
// Angles: 1000 means "not given" everywhere. vyn_maneuver_angle turns the phone's raw angle into
// the normalised one the other functions take.
#pragma once

#include <stddef.h>

constexpr int kVynNoAngle = 1000;

// The record's maneuver fields.
struct VynManeuver {
  int type;         // Android Auto numbering
  long long angle;  // roundabout exit angle (with has_angle)
  bool has_angle;
  int turn_deg;  // signed turn in degrees, negative to the left; 1000 when not given
};

// A raw angle outside -360..360 (and 1000) is not given; otherwise it is negated when the phone
// counts positive angles to the left (`flip`).
int vyn_maneuver_angle(int raw, bool flip);

// The current maneuver: CarPlay type `cp_type` (negative: not told), normalised `angle`, side
// flag `side` (1: the maneuver mirrors its defaults), route state `route_state` (2: arrived, which
// makes every maneuver the destination). Without a told type: 39 in route state 2, else 36.
VynManeuver vyn_maneuver_map(int cp_type, int angle, int side, int route_state);

// The following maneuver's type (`type2`): the same table without angles, except the ramps, which
// take their side from the angle or the side flag, and roundabouts (33, or 31 with side 1).
int vyn_maneuver_next_type(int cp_type, int angle, int side);

// The name a CarPlay type is logged by ("left", "rbt exit 3", "type 60"), into `out` (always
// terminated when size > 0); returns `out`.
const char* vyn_maneuver_name(int cp_type, char* out, size_t size);
