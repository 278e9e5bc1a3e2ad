/*
 * Decodes navigation messages straight from their protobuf bytes, folds them into one process-wide
 * NavInfo and publishes that as a text record. nav_status drives this: nav_apply updates the state
 * through the pb_ readers, then the sequence number rises and nav_format_record builds the text to
 * write. A message carries only part of the guidance, so values from earlier messages stay in
 * place and the order of arrival matters. The readers return pointers into the caller's payload,
 * which must outlive them; text is copied before it is stored. The state has no lock, so the calls
 * must come from one thread.
 */
#include "nav_status.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "vyn_files.h"
#include "vyn_log.h"
#include "vyn_nav_record.h"

namespace vyn {

// Nothing resets this, so guidance and seq carry over from one session to the next.
static NavInfo g_nav;

namespace {

// Turn event of the older next-turn message -> maneuver type, left and right side.
struct LegacyTurn {
  int32_t event;
  int32_t left;
  int32_t right;
};
// Rows with equal sides do not depend on the turn side. Events without a row, such as 15 and 18,
// give type 0.
constexpr LegacyTurn kLegacy[] = {
    {1, 1, 1},    {2, 2, 2},    {3, 5, 6},    {4, 7, 8},    {5, 9, 10},   {6, 11, 12},
    {7, 15, 16},  {8, 23, 24},  {9, 25, 26},  {10, 27, 28}, {11, 34, 32}, {12, 34, 32},
    {13, 34, 32}, {14, 36, 36}, {16, 37, 37}, {17, 38, 38}, {19, 39, 39},
};
static_assert(sizeof kLegacy / sizeof kLegacy[0] == 17, "legacy turn table has 17 rows");

// Side 1 is left and 2 is right. Event 3 gives 5 or 6 by side, and 0 when the side is missing or
// different, because the table cannot choose; event 14 gives 36 in every case.
int32_t legacyType(bool haveEvent, int64_t event, bool haveSide, int64_t side) {
  if (!haveEvent) return 0;
  for (const LegacyTurn& row : kLegacy) {
    if (row.event != event) continue;
    if (haveSide && side == 1) return row.left;
    if (haveSide && side == 2) return row.right;
    return row.left == row.right ? row.left : 0;
  }
  return 0;
}

// Skips the value of a field of the given wire type; false when it does not fit in the range.
bool skipOther(const uint8_t** p, const uint8_t* end, uint32_t wire) {
  // The room is measured before the cursor moves, so the cursor never passes end.
  size_t left = static_cast<size_t>(end - *p);
  if (wire == 1) {
    if (left < 8) return false;
    *p += 8;
    return true;
  }
  if (wire == 5) {
    if (left < 4) return false;
    *p += 4;
    return true;
  }
  return false;
}

// One step of a field walk: reads the key and the value of wire types 0 and 2 and skips 1 and 5.
// False when the field is malformed (the walk ends).
struct Field {
  uint32_t number;
  uint32_t wire;
  uint64_t value;
  const uint8_t* ptr;
  size_t len;
};

// The key holds the number above the three wire type bits: 0x1A is 26, so field 3, wire type 2. On
// false the cursor may already be past the key, so a caller must give up the walk and not retry.
bool nextField(const uint8_t** p, const uint8_t* end, Field* f) {
  uint64_t key;
  if (!pb_varint(p, end, &key)) return false;
  f->number = static_cast<uint32_t>(key >> 3);
  f->wire = static_cast<uint32_t>(key & 7);
  f->ptr = nullptr;
  f->len = 0;
  f->value = 0;
  switch (f->wire) {
    case 0:
      return pb_varint(p, end, &f->value);
    case 2: {
      uint64_t n;
      if (!pb_varint(p, end, &n)) return false;
      // Comparing with the bytes left, instead of adding n to the pointer, keeps a huge length
      // from overflowing.
      if (n > static_cast<uint64_t>(end - *p)) return false;
      f->ptr = *p;
      f->len = static_cast<size_t>(n);
      *p += f->len;
      return true;
    }
    case 1:
    case 5:
      return skipOther(p, end, f->wire);
    default:
      return false;
  }
}

// "%lld.%lld" of the thousandths with one decimal, cut; the sign is written once.
std::string oneDecimal(int64_t v) {
  // Negating as unsigned also works for the smallest int64_t. -1250 gives whole 1 and tenth 2, so
  // "-1.2"; -50 gives "0.0", without a sign since no digit shown is nonzero.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  uint64_t whole = mag / 1000, tenth = (mag % 1000) / 100;
  char text[32];
  std::snprintf(text, sizeof text, "%s%" PRIu64 ".%" PRIu64,
                (v < 0 && (whole != 0 || tenth != 0)) ? "-" : "", whole, tenth);
  return text;
}

// "%lld" of the thousandths rounded to a whole number, (v + 500) / 1000 without overflow.
std::string wholeNumber(int64_t v) {
  // Only the remainder gets the 500 when v is positive, as v + 500 could overflow: 1499 gives 1 +
  // 999 / 1000 = 1, and 1500 gives 1 + 1 = 2.
  int64_t r = v >= 0 ? v / 1000 + (v % 1000 + 500) / 1000 : (v + 500) / 1000;
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64, r);
  return text;
}

// Lanes are the step's field 3 entries, and a lane's directions are its field 1 entries. The first
// direction gives the shape with mark 'o', unless one has a nonzero field 2: that one's shape
// wins, with mark 'h'. Lanes (1,0) and (1,0),(3,1) give "1o,3h". Lanes past the tenth and
// directions past the sixth are ignored.
std::string lanesOf(const uint8_t* step, size_t stepLen) {
  std::string out;
  for (unsigned n = 0; n < 10; ++n) {
    const uint8_t* lane;
    size_t laneLen;
    if (!pb_sub_nth(step, stepLen, 3, n, &lane, &laneLen)) break;
    int32_t shape = 0;
    char mark = 'o';
    bool first = true;
    for (unsigned d = 0; d < 6; ++d) {
      const uint8_t* dir;
      size_t dirLen;
      if (!pb_sub_nth(lane, laneLen, 1, d, &dir, &dirLen)) break;
      // Fresh zeros for each direction, since pb_int leaves its output alone when the field is
      // absent.
      int64_t s = 0, h = 0;
      pb_int(dir, dirLen, 1, &s);
      pb_int(dir, dirLen, 2, &h);
      if (first) shape = static_cast<int32_t>(s);
      first = false;
      if (h != 0) {
        shape = static_cast<int32_t>(s);
        mark = 'h';
        break;
      }
    }
    if (shape < 0) shape = 0;
    // An item is at most 7 characters (comma, shape, mark); a longer one is cut there.
    char item[16];
    int len = std::snprintf(item, sizeof item, "%s%d%c", n == 0 ? "" : ",", shape, mark);
    out.append(item, len < 7 ? static_cast<size_t>(len) : 7);
  }
  return out;
}

// The maneuver type and road of one step (message 0x8006's field-1 entries).
void stepAfterNext(NavInfo* nav, const uint8_t* step, size_t stepLen) {
  // 0 means the step exists but names no type; nav_apply sets -1 when there is no such step.
  nav->type2 = 0;
  const uint8_t* sub;
  size_t subLen;
  if (pb_sub(step, stepLen, 1, &sub, &subLen)) {
    int64_t t;
    if (pb_int(sub, subLen, 1, &t)) nav->type2 = static_cast<int32_t>(t);
  }
  if (pb_sub(step, stepLen, 2, &sub, &subLen)) nav->road2 = pb_str(sub, subLen, 1);
}

}  // namespace

// Seven bits per byte, lowest group first: 0xAC 0x02 is 44 + (2 << 7) = 300. Cursor and value are
// written only on success; input that ends early or continues past ten bytes fails.
bool pb_varint(const uint8_t** cursor, const uint8_t* end, uint64_t* value) {
  const uint8_t* p = *cursor;
  uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (p >= end) return false;
    uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      *cursor = p;
      *value = v;
      return true;
    }
  }
  return false;
}

int pb_field(const uint8_t* data, size_t length, uint32_t field, uint64_t* value,
             const uint8_t** ptr, size_t* len) {
  if (data == nullptr) return -1;
  const uint8_t* p = data;
  const uint8_t* end = data + length;
  while (p < end) {
    Field f;
    if (!nextField(&p, end, &f)) return -1;
    // A match with a fixed-width wire type is passed over. The first usable match ends the walk,
    // so later duplicates and damage behind it go unnoticed.
    if (f.number != field || (f.wire != 0 && f.wire != 2)) continue;
    if (f.wire == 0) {
      if (value) *value = f.value;
    } else {
      if (ptr) *ptr = f.ptr;
      if (len) *len = f.len;
    }
    return static_cast<int>(f.wire);
  }
  return -1;
}

bool pb_sub(const uint8_t* data, size_t length, uint32_t field, const uint8_t** ptr, size_t* len) {
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (pb_field(data, length, field, nullptr, &p, &n) != 2) return false;
  *ptr = p;
  *len = n;
  return true;
}

// Counts only length-delimited matches, so a varint with the same number does not stop it, whereas
// it makes pb_sub fail. Each call walks again from the start.
bool pb_sub_nth(const uint8_t* data, size_t length, uint32_t field, unsigned n,
                const uint8_t** ptr, size_t* len) {
  if (data == nullptr) return false;
  const uint8_t* p = data;
  const uint8_t* end = data + length;
  unsigned seen = 0;
  while (p < end) {
    Field f;
    if (!nextField(&p, end, &f)) return false;
    if (f.number != field || f.wire != 2) continue;
    if (seen++ == n) {
      *ptr = f.ptr;
      *len = f.len;
      return true;
    }
  }
  return false;
}

// On false the output keeps its old value, which callers use for defaults.
bool pb_int(const uint8_t* data, size_t length, uint32_t field, int64_t* value) {
  uint64_t v = 0;
  if (pb_field(data, length, field, &v, nullptr, nullptr) != 0) return false;
  *value = static_cast<int64_t>(v);
  return true;
}

std::string pb_str(const uint8_t* data, size_t length, uint32_t field) {
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (!pb_sub(data, length, field, &p, &n)) return std::string();
  std::string s(reinterpret_cast<const char*>(p), n);
  for (char& c : s) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // become spaces.
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  return s;
}

bool nav_apply(NavInfo* nav, uint16_t id, const uint8_t* payload, size_t length) {
  if (payload == nullptr) length = 0;
  int64_t v;
  switch (id) {
    case 0x8003:
      if (pb_int(payload, length, 1, &v)) nav->status = static_cast<int32_t>(v);
      return true;

    case 0x8004: {
      int64_t side = 0, event = 0;
      bool haveSide = pb_int(payload, length, 2, &side);
      bool haveEvent = pb_int(payload, length, 3, &event);
      nav->type = legacyType(haveEvent, event, haveSide, side);
      nav->road = pb_str(payload, length, 1);
      nav->has_angle = pb_int(payload, length, 6, &v);
      // Without an angle the old number stays in place, so angle counts only while has_angle is
      // true.
      if (nav->has_angle) nav->angle = v;
      // Guidance implies active navigation, so a status of 0 is raised to 1; other values stay.
      if (nav->status == 0) nav->status = 1;
      return true;
    }

    case 0x8005:
      if (pb_int(payload, length, 1, &v)) nav->dist_m = v;
      // The unit has to be read before the text, as it picks the format: 1250 is "1.2" in units 3
      // and 5, and "1" otherwise. A message without a unit uses the last one.
      if (pb_int(payload, length, 4, &v)) nav->unit = static_cast<int32_t>(v);
      if (pb_int(payload, length, 3, &v)) {
        nav->dist_text = (nav->unit == 3 || nav->unit == 5) ? oneDecimal(v) : wholeNumber(v);
      }
      return true;

    case 0x8006: {
      const uint8_t* step;
      size_t stepLen;
      // Nothing has changed yet at this point, so a message without a step leaves state and record
      // as they were.
      if (!pb_sub(payload, length, 1, &step, &stepLen)) return false;
      const uint8_t* sub;
      size_t subLen;
      // Type and angle are reset together, but only when the step has a maneuver; otherwise the
      // earlier ones stay.
      if (pb_sub(step, stepLen, 1, &sub, &subLen)) {
        nav->type = 0;
        nav->has_angle = false;
        if (pb_int(sub, subLen, 1, &v)) nav->type = static_cast<int32_t>(v);
        if (pb_int(sub, subLen, 3, &v)) {
          nav->angle = v;
          nav->has_angle = true;
        }
      }
      if (pb_sub(step, stepLen, 2, &sub, &subLen)) nav->road = pb_str(sub, subLen, 1);
      nav->lanes = lanesOf(step, stepLen);
      // Cleared first, so that a following step from an earlier message does not linger when this
      // one has none.
      nav->type2 = -1;
      nav->road2.clear();
      if (pb_sub_nth(payload, length, 1, 1, &sub, &subLen)) stepAfterNext(nav, sub, subLen);
      if (nav->status == 0) nav->status = 1;
      return true;
    }

    case 0x8007: {
      const uint8_t* a;
      size_t aLen;
      const uint8_t* b;
      size_t bLen;
      // The distance sits two levels down. Its text comes ready from the phone, and replaces the
      // old one even when it is absent and so empty.
      if (pb_sub(payload, length, 1, &a, &aLen) && pb_sub(a, aLen, 1, &b, &bLen)) {
        if (pb_int(b, bLen, 1, &v)) nav->dist_m = v;
        nav->dist_text = pb_str(b, bLen, 2);
        if (pb_int(b, bLen, 3, &v)) nav->unit = static_cast<int32_t>(v);
      }
      return true;
    }

    default:
      return false;
  }
}

std::string nav_format_record(const NavInfo& nav) {
  VynNavRecord rec;
  rec.status = nav.status;
  rec.type = nav.type;
  rec.angle = nav.angle;
  rec.has_angle = nav.has_angle;
  rec.dist_m = nav.dist_m;
  rec.unit = nav.unit;
  rec.road = nav.road.substr(0, kNavRoadCap);
  rec.type2 = nav.type2;
  rec.road2 = nav.road2.substr(0, kNavRoadCap);
  rec.lanes = nav.lanes;
  auto format = [&](size_t distCap) {
    rec.dist_text = nav.dist_text.substr(0, distCap);
    return vyn_nav_record_text(nav.seq, vyn_nav_record_body(rec));
  };
  std::string text = format(nav.dist_text.size());
  if (text.size() > kNavRecordCap) {
    // Only the distance text is unbounded (the phone's own display text): it gives up the room
    // the rest of the record needs, so the record is always whole.
    size_t excess = text.size() - kNavRecordCap;
    // With 531 bytes and a 30-byte distance text, the excess is 20 and 10 bytes are kept.
    size_t keep = nav.dist_text.size() > excess ? nav.dist_text.size() - excess : 0;
    text = format(keep);
    if (text.size() > kNavRecordCap) return std::string();
  }
  return text;
}

void nav_status(uint16_t id, const uint8_t* payload, uint32_t length, void* user) {
  (void)user;
  if (!nav_apply(&g_nav, id, payload, length)) return;
  vyn_log("[NAV] ", "msg 0x%04X status=%d type=%d angle=%" PRId64 " dist=%" PRId64 "m '%s' road='%s'",
          id, g_nav.status, g_nav.type, g_nav.has_angle ? g_nav.angle : -1, g_nav.dist_m,
          g_nav.dist_text.c_str(), g_nav.road.c_str());
  // Raised before formatting because the record contains it. It counts each applied message, even
  // if the values are the same or no record gets written.
  ++g_nav.seq;
  std::string record = nav_format_record(g_nav);
  if (record.empty()) return;
  // A reader sees the old record or the new one, never a part. A record that cannot be written
  // is said once; the next message tries again.
  static VynPublisher publisher;
  vyn_nav_record_write(kVynNavStatePath, record, &publisher, "[NAV] ");
}

}  // namespace vyn
