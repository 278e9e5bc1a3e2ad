// Now playing, call state and route guidance from the iAP2 session into the car side's files.
#include <stdio.h>
#include <string.h>

#include <string>

#include "cp_iap2.h"
#include "cp_util.h"
#include "vyn_files.h"
#include "vyn_maneuver.h"
#include "vyn_nav_record.h"

// Reads the parameters of iAP2 messages, keeps what they tell in g_rg and g_call_status, and
// writes text files for the car side. Route messages come in through iap2_route_message; their
// handlers store their part in g_rg and then call rg_write, which builds one record from the whole
// state. Maneuvers and lane sets are kept under the phone's index, so they may come before the
// route update that points to them. rg_write has no timer: ending a route and refreshing an
// unchanged record need further calls as time passes.
std::atomic<int> g_call_status{0};
rg_state g_rg;

namespace {

// The guidance record, the now-playing file and the media flag are published again and again: a
// failure streak is said once (and its end), and every write tries again.
VynPublisher g_nav_publisher;
VynPublisher g_playing_publisher;
VynPublisher g_media_publisher;

bool get_u8(const uint8_t* list, size_t len, uint16_t id, unsigned* v) {
  const uint8_t* d;
  size_t n;
  if (!prm_find(list, len, id, &d, &n) || n < 1) return false;
  *v = d[0];
  return true;
}

bool get_u16(const uint8_t* list, size_t len, uint16_t id, unsigned* v) {
  const uint8_t* d;
  size_t n;
  if (!prm_find(list, len, id, &d, &n) || n < 2) return false;
  *v = get16(d);
  return true;
}

// One byte, or u16 when the data has two bytes or more.
bool get_u8_or_16(const uint8_t* list, size_t len, uint16_t id, unsigned* v) {
  const uint8_t* d;
  size_t n;
  if (!prm_find(list, len, id, &d, &n) || n < 1) return false;
  *v = n >= 2 ? get16(d) : d[0];
  return true;
}

// The 16 bits are read unsigned and then taken as two's complement: 0xFFD8 is 65496 and becomes
// -40.
bool get_s16(const uint8_t* list, size_t len, uint16_t id, int* v) {
  unsigned u;
  if (!get_u16(list, len, id, &u)) return false;
  *v = static_cast<int16_t>(u);
  return true;
}

// Text of a parameter up to its NUL and at most `cap` characters: control characters become
// blanks (road names, distance texts, app names), or carriage returns and line feeds are left out
// (titles and artists, `drop_breaks`).
bool get_text(const uint8_t* list, size_t len, uint16_t id, size_t cap, bool drop_breaks,
              std::string* out) {
  const uint8_t* d;
  size_t n;
  // A missing parameter leaves *out as it was; one that is there but empty returns true with an
  // empty string, and so clears the caller's field.
  if (!prm_find(list, len, id, &d, &n)) return false;
  std::string s;
  for (size_t i = 0; i < n && d[i] != 0 && s.size() < cap; ++i) {
    const char c = static_cast<char>(d[i]);
    if (drop_breaks && (c == '\r' || c == '\n')) continue;
    // Compared as unsigned: bytes of 0x80 and up, as in UTF-8 letters, would be negative in a
    // signed char and turn into blanks.
    s += static_cast<unsigned char>(c) < 32 && !drop_breaks ? ' ' : c;
  }
  *out = s;
  return true;
}

int magnitude(int a) { return a < 0 ? -a : a; }

// Indexed by the call status itself, so the order matters; iap2_call_state checks for 0 to 6
// before it looks here.
const char* const kCallNames[] = {"disconnected", "sending", "ringing",      "connecting",
                                  "active",       "held",    "disconnecting"};

// Types whose side is certain without the angle; maneuver_update holds the raw angle's sign
// against them to learn which way the phone counts.
bool left_type(int t) { return t == 1 || t == 20 || t == 47 || t == 49; }
bool right_type(int t) { return t == 2 || t == 21 || t == 48 || t == 50; }

void raw_dump(uint16_t id, const uint8_t* params, unsigned n) {
  if (!g_rg.received) {
    say("iap2: <- %04x (%u bytes), first route guidance message", id, n + 6);
    g_rg.received = true;
  }
  if (g_rg.raw_dumps > 0) {
    std::string hex;
    char b[4];
    for (unsigned i = 0; i < n && i < 96; ++i) {
      snprintf(b, sizeof b, "%02x ", params[i]);
      hex += b;
    }
    say("iap2: <- %04x raw (%u bytes): %s%s", id, n + 6, hex.c_str(), n > 96 ? "..." : "");
    --g_rg.raw_dumps;
  }
}

// A parameter that is missing leaves g_rg with what an earlier update said, so a message with just
// a new distance keeps the maneuver indexes.
void route_update(const uint8_t* p, unsigned n) {
  unsigned v;
  if (get_u8(p, n, 1, &v)) {
    const int rs = static_cast<int>(v);
    if (rs != g_rg.route_state) {
      say("iap2: route guidance: route state %u", v);
      // Noted when the state changes to 0, not when 0 is repeated, so repeats don't prolong the
      // wait in rg_write.
      if (rs == 0 && g_rg.route_state != 0) g_rg.zero_at = g_iap2_env.now();
      g_rg.route_state = rs;
    }
  }
  const uint8_t* d;
  size_t dn;
  if (prm_find(p, n, 10, &d, &dn) && dn >= 4) g_rg.dist = get32(d);
  std::string text;
  if (get_text(p, n, 11, 63, false, &text)) g_rg.dist_text = text;
  // The current maneuver's index and then the next one's: 00 00 00 01 gives current 0, next 1,
  // count 2. With two bytes the old next stays, but rg_write reads it for count 2 alone.
  if (prm_find(p, n, 13, &d, &dn) && dn >= 2) {
    g_rg.current = get16(d);
    g_rg.count = 1;
    if (dn >= 4) {
      g_rg.next = get16(d + 2);
      g_rg.count = 2;
    }
  }
  if (get_u8_or_16(p, n, 16, &v)) g_rg.lane_guidance = v;
  if (get_u8(p, n, 18, &v)) g_rg.lane_flag = v != 0;
  if (get_text(p, n, 19, 63, false, &text) && text != g_rg.app) {
    say("iap2: route guidance from '%s'", text.c_str());
    // The first app named is no change. After that a change asks again while restarts is 0 to 4,
    // so five times at most between resets, even if two apps keep taking turns.
    if (!g_rg.app.empty() && g_rg.restarts <= 4) g_rg.restart = true;
    g_rg.raw_dumps = 30;
    g_rg.app = text;
  }
  rg_write();
  if (g_rg.restart) {
    g_rg.restart = false;
    ++g_rg.restarts;
    say("iap2: route guidance: another app (%s): StartRouteGuidanceUpdates again", g_rg.app.c_str());
    rg_start();
  }
}

void maneuver_update(const uint8_t* p, unsigned n) {
  unsigned index;
  if (!get_u16(p, n, 1, &index)) return;
  rg_slot* s = rg_find(index, true);
  unsigned v;
  int a;
  if (get_u8(p, n, 3, &v)) s->type = static_cast<int>(v);
  std::string road;
  if (get_text(p, n, 4, 127, false, &road)) s->road = road;
  if (get_u8(p, n, 8, &v)) s->side = v == 1;
  if (get_s16(p, n, 11, &a)) s->angle = a;
  // A left or right turn shows the sign the phone uses: type 1 with raw +30 is a left turn with a
  // positive angle, so flip becomes true. Angles under 20 are too close to straight to tell.
  if ((left_type(s->type) || right_type(s->type)) && s->angle != kVynNoAngle &&
      magnitude(s->angle) >= 20 && magnitude(s->angle) <= 180) {
    const bool flipped = (left_type(s->type) && s->angle > 0) || (right_type(s->type) && s->angle < 0);
    if (!g_rg.flip_known || flipped != g_rg.flip) {
      say("iap2: route guidance: angle sign %s (type %d, raw %d)",
          flipped ? "flipped (+ = left)" : "as expected (+ = right)", s->type, s->angle);
    }
    // Slots keep the raw angle and the flip is applied when the record is built, so what is
    // learned here also holds for maneuvers stored before.
    g_rg.flip = flipped;
    g_rg.flip_known = true;
  }
  if (get_u16(p, n, 12, &v)) {
    s->lane_index = v;
    s->has_lanes = true;
  }
  rg_write();
}

void lane_information(const uint8_t* p, unsigned n) {
  unsigned index;
  if (!get_u8_or_16(p, n, 1, &index)) return;
  rg_lanes* set = nullptr;
  // The old place of this index is looked for first, so that it is not held twice; then the first
  // free one is taken, and with none free the place index % 8.
  for (rg_lanes& l : g_rg.lanes) {
    if (l.used && l.index == index) {
      set = &l;
      break;
    }
  }
  for (rg_lanes& l : g_rg.lanes) {
    if (set == nullptr && !l.used) set = &l;
  }
  if (set == nullptr) set = &g_rg.lanes[index % 8];
  *set = rg_lanes();
  set->used = true;
  set->index = index;
  size_t at = 0;
  uint16_t id;
  const uint8_t* d;
  size_t dn;
  unsigned number = 0;
  while (set->lanes.size() < 10 && prm_next(p, n, &at, &id, &d, &dn)) {
    if (id != 2) continue;
    rg_lane lane;
    unsigned v;
    int a;
    lane.position = get_u16(d, dn, 0, &v) ? v : number;
    lane.status = get_u8(d, dn, 1, &v) ? static_cast<int>(v) : 1;
    // Parameter 3 wins over parameter 2, unless it is missing or says there is no angle.
    if (get_s16(d, dn, 3, &a) && a != kVynNoAngle)
      lane.angle = a;
    else if (get_s16(d, dn, 2, &a))
      lane.angle = a;
    ++number;
    // Keeps the lanes sorted by position; one with an equal position goes after those already
    // there.
    auto it = set->lanes.begin();
    while (it != set->lanes.end() && it->position <= lane.position) ++it;
    set->lanes.insert(it, lane);
  }
  rg_write();
}

// Odd codes from 3 up bend right, the even code one below is the same bend to the left, and 1 is
// straight or unknown. 45 gives 3, -90 gives 5 - 1 = 4, 170 gives 9.
int lane_shape(int angle) {
  if (angle == kVynNoAngle || magnitude(angle) < 20) return 1;
  const int m = magnitude(angle);
  const int right = m < 70 ? 3 : m < 120 ? 5 : m < 160 ? 7 : 9;
  return angle < 0 ? right - 1 : right;
}

std::string lane_text() {
  bool chosen = false;
  unsigned index = 0;
  // With a flag of 1 the route's own lane index counts, with -1 the current maneuver's, and with 0
  // no lanes are shown.
  if (g_rg.lane_flag == 1) {
    chosen = true;
    index = g_rg.lane_guidance;
  } else if (g_rg.lane_flag == -1 && g_rg.count > 0) {
    const rg_slot* cur = rg_find(g_rg.current, false);
    if (cur && cur->has_lanes) {
      chosen = true;
      index = cur->lane_index;
    }
  }
  if (!chosen) return std::string();
  for (const rg_lanes& l : g_rg.lanes) {
    if (!l.used || l.index != index) continue;
    std::string out;
    for (const rg_lane& lane : l.lanes) {
      if (out.size() > 57) break;
      char item[16];
      snprintf(item, sizeof item, "%s%d%c", out.empty() ? "" : ",",
               lane_shape(vyn_maneuver_angle(lane.angle, g_rg.flip)), lane.status > 0 ? 'h' : 'o');
      out += item;
    }
    return out;
  }
  return std::string();
}

bool lower_is(const std::string& s, size_t at, const char* word) {
  for (size_t i = 0; word[i]; ++i) {
    if (at + i >= s.size()) return false;
    char c = s[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

// Also forgets the sequence number, the learned angle sign and the last body, so the next rg_write
// publishes again. The call status is not part of it.
void rg_reset() { g_rg = rg_state(); }

int rg_start() {
  std::vector<uint8_t> b;
  prm_u16(b, 0, 1);
  for (uint16_t id : {1, 2, 3}) prm(b, id, nullptr, 0);
  // Noted before sending, so a send that fails counts in sends and last_send as well.
  g_rg.started = true;
  ++g_rg.sends;
  g_rg.last_send = g_iap2_env.now();
  say("iap2: route guidance: StartRouteGuidanceUpdates (component %d, try %d)", 1, g_rg.sends);
  return csm_send(0x5200, b);
}

// Returns a pointer into g_rg.slots, good until a later call with create gives that slot to
// another index.
rg_slot* rg_find(unsigned index, bool create) {
  for (rg_slot& s : g_rg.slots) {
    if (s.used && s.index == index) return &s;
  }
  if (!create) return nullptr;
  rg_slot* pick = nullptr;
  for (rg_slot& s : g_rg.slots) {
    if (!s.used) {
      pick = &s;
      break;
    }
  }
  if (pick == nullptr) {
    long best = -1;
    for (rg_slot& s : g_rg.slots) {
      // Maneuvers behind the route get 1000 on top, so they go before those ahead. At current 10
      // with 0 to 15 stored, 0 scores 1010 and 15 scores 5, so 0 is replaced.
      const long dist = s.index > g_rg.current ? static_cast<long>(s.index - g_rg.current)
                                               : static_cast<long>(g_rg.current - s.index) + 1000;
      if (dist > best) {
        best = dist;
        pick = &s;
      }
    }
  }
  *pick = rg_slot();
  pick->used = true;
  pick->index = index;
  return pick;
}

// The phone's text is tried first; the metres in d serve when it lacks a number or a known unit.
// Units: 0 none, 1 m, 2 and 3 km, 4 and 5 miles, 6 ft, 7 yd, the higher of a pair for a number
// with decimals.
void rg_distance(const std::string& text, long long d, std::string* number, int* unit) {
  number->clear();
  *unit = 0;
  if (!text.empty()) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool decimal = false;
    while (i < text.size() && number->size() < 15) {
      const char c = text[i];
      if (c >= '0' && c <= '9') {
        *number += c;
        ++i;
      } else if ((c == ',' || c == '.') && !decimal && !number->empty() && i + 1 < text.size() &&
                 text[i + 1] >= '0' && text[i + 1] <= '9') {
        *number += '.';
        decimal = true;
        ++i;
      } else {
        break;
      }
    }
    while (i < text.size() && (text[i] == ' ' || static_cast<uint8_t>(text[i]) == 0xC2 ||
                               static_cast<uint8_t>(text[i]) == 0xA0))
      ++i;
    int u = 0;
    // Miles must be tried before metres, since "mi" begins with 'm' too. The escaped bytes are the
    // Cyrillic km and m in UTF-8.
    if (lower_is(text, i, "km") || text.compare(i, 4, "\xD0\xBA\xD0\xBC") == 0)
      u = decimal ? 3 : 2;
    else if (lower_is(text, i, "mi"))
      u = decimal ? 5 : 4;
    else if (text.compare(i, 2, "ft") == 0)
      u = 6;
    else if (text.compare(i, 2, "yd") == 0)
      u = 7;
    else if ((i < text.size() && text[i] == 'm') || text.compare(i, 2, "\xD0\xBC") == 0)
      u = 1;
    if (!number->empty() && u != 0) {
      *unit = u;
      return;
    }
  }
  char b[48];
  if (d < 0) return;  // unit 0, with the number read so far
  // Rounds to tens: 987 + 5 = 992 gives 990. The limit is 994 because 995 would round to 1000 m;
  // the next branch makes it 1045 / 1000 = 1 and 45 / 100 = 0, so 1.0 km.
  if (d <= 994) {
    snprintf(b, sizeof b, "%lld", (d + 5) / 10 * 10);
    *unit = 1;
  } else if (d <= 9999) {
    snprintf(b, sizeof b, "%lld.%lld", (d + 50) / 1000, ((d + 50) % 1000) / 100);
    *unit = 3;
  } else {
    snprintf(b, sizeof b, "%lld", (d + 500) / 1000);
    *unit = 2;
  }
  *number = b;
}

void rg_write() {
  const uint64_t now = g_iap2_env.now();
  const int rs = g_rg.route_state;
  int status = rs == 5 ? 3 : (rs == 1 || rs == 2 || rs == 3 || rs == 4 || rs == 6) ? 1 : 2;
  if (rs == 0) {
    // A state of 0 must last 2500 ms before it counts as the end; until then the file keeps the
    // last record.
    if (now - g_rg.zero_at < 2500) return;  // the time was noted when the state went to 0
    // Clears once; later calls find count 0 and no distance. The slots go too, so a new route
    // needs its maneuvers sent again.
    if (g_rg.count > 0 || g_rg.dist >= 0) {
      for (rg_slot& s : g_rg.slots) s = rg_slot();
      for (rg_lanes& l : g_rg.lanes) l = rg_lanes();
      g_rg.count = 0;
      g_rg.dist = -1;
      g_rg.dist_text.clear();
    }
    status = 2;
  }
  const rg_slot* cur = g_rg.count > 0 ? rg_find(g_rg.current, false) : nullptr;
  const bool told = cur && cur->type >= 0;
  const int angle = told ? vyn_maneuver_angle(cur->angle, g_rg.flip) : kVynNoAngle;
  const VynManeuver m = vyn_maneuver_map(told ? cur->type : -1, angle, told ? cur->side : 0, rs);

  VynNavRecord rec;
  rec.carplay = true;
  rec.status = status;
  rec.type = m.type;
  rec.angle = m.angle;
  rec.has_angle = m.has_angle;
  rec.turn_deg = m.turn_deg;
  rec.dist_m = g_rg.dist;
  if (g_rg.count == 2) {
    const rg_slot* next = rg_find(g_rg.next, false);
    if (next && next->type >= 0) {
      rec.type2 = vyn_maneuver_next_type(next->type, vyn_maneuver_angle(next->angle, g_rg.flip),
                                         next->side);
      rec.road2 = next->road;
    }
  }
  rg_distance(g_rg.dist_text, g_rg.dist, &rec.dist_text, &rec.unit);
  rec.lanes = lane_text();
  rec.road = cur ? cur->road : std::string();
  const std::string body = vyn_nav_record_body(rec);

  // The body has no sequence number, so two records that say the same compare equal.
  if (body != g_rg.last_body) {
    char name[32] = "-";
    if (told) vyn_maneuver_name(cur->type, name, sizeof name);
    char line[300];
    snprintf(line, sizeof line,
             "state %d man %u %s exit %d -> AA type %d turn %d, %s %d, road '%.40s', lanes %s", rs,
             g_rg.count > 0 ? g_rg.current : 0u, name, angle, rec.type, rec.turn_deg,
             rec.dist_text.c_str(), rec.unit, rec.road.c_str(), rec.lanes.c_str());
    if (g_rg.last_log != line) {
      say("iap2: route guidance: %s", line);
      g_rg.last_log = line;
    }
  } else if (!((status == 1 || status == 3) && now - g_rg.last_write >= 5000)) {
    // Same content: written again only for status 1 or 3, and 5000 ms after the last write.
    return;
  }
  ++g_rg.seq;
  if (vyn_nav_record_write(g_iap2_env.nav_state.c_str(), vyn_nav_record_text(g_rg.seq, body),
                           &g_nav_publisher, "iap2: "))
    g_rg.written = true;
  g_rg.last_body = body;
  g_rg.last_write = now;
}

void iap2_now_playing(const uint8_t* p, unsigned n) {
  const uint8_t* d;
  size_t dn;
  if (prm_find(p, n, 0, &d, &dn)) {
    // Starts from the known values, since a message may carry just one of the two.
    std::string title = g_rg.title, artist = g_rg.artist;
    get_text(d, dn, 1, 127, true, &title);
    get_text(d, dn, 12, 127, true, &artist);
    if ((title != g_rg.title || artist != g_rg.artist) && (!title.empty() || !artist.empty())) {
      g_rg.title = title;
      g_rg.artist = artist;
      std::string text = vyn_now_playing_text({title, artist});
      if (text.size() > 299) text.resize(299);
      vyn_now_playing_write(g_iap2_env.now_playing.c_str(), text, &g_playing_publisher, "iap2: ");
      say("iap2: now playing '%s' - '%s'", vyn_text_line(title).c_str(), vyn_text_line(artist).c_str());
    } else {
      g_rg.title = title;
      g_rg.artist = artist;
    }
  }
  if (prm_find(p, n, 1, &d, &dn)) {
    unsigned state;
    if (get_u8(d, dn, 0, &state)) {
      say("iap2: playback state %u", state);
      const char* flag = state == 1 ? "2\n" : "3\n";
      vyn_publish(&g_media_publisher, "iap2: ", g_iap2_env.media_flag.c_str(), flag, 2, 0644);
    }
  }
}

void iap2_call_state(const uint8_t* p, unsigned n) {
  unsigned status, dir;
  // Without a status the last one stays, and the line logged below shows that one.
  if (get_u8(p, n, 2, &status)) g_call_status.store(static_cast<int>(status));
  const char* way = "";
  if (get_u8(p, n, 3, &dir)) way = dir == 1 ? " (incoming)" : dir == 2 ? " (outgoing)" : "";
  const int s = g_call_status.load();
  say("iap2: call %s%s", s >= 0 && s <= 6 ? kCallNames[s] : "?", way);
}

void iap2_route_message(uint16_t id, const uint8_t* params, unsigned n) {
  // Dumped first, so the raw bytes come before the lines that handling them logs. An id other than
  // 0x5201 and 0x5202 is read as lane information, so callers must pass route messages alone.
  raw_dump(id, params, n);
  if (id == 0x5201)
    route_update(params, n);
  else if (id == 0x5202)
    maneuver_update(params, n);
  else
    lane_information(params, n);
}
