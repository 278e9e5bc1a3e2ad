/*
 * Plays the iPhone's end of an iAP2 link against an accessory, and parses the scripts and options
 * that steer it. Accessory bytes enter through write(); parse() cuts them into packets, joins
 * payloads into messages and records faults instead of stopping. After behave(), on_accessory()
 * answers with identification and authentication, and once both succeed the script runs. Output
 * gathers in `out_` until read() or take() fetches it. Time is the member `now`, advanced by
 * read() in simulated runs and set from the real clock by serveFd().
 */
#include "iphone_iap2.h"

#include <errno.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "vyn_files.h"

namespace sim {

namespace {

// The checksum is the byte that brings the sum to 0 modulo 256. For FF 5A the sum is 0x159, kept
// as 0x59, and the result is 0xA7.
uint8_t sum_to_zero(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
  return static_cast<uint8_t>(-s);
}

// The monotonic clock does not jump when the system time is set, so script delays hold.
uint64_t mono_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec / 1000000);
}

// Big-endian, so 00 64 gives 100. Callers pass at most four bytes; with more, the leading ones
// would be shifted out.
unsigned be(const Bytes& b) {
  unsigned v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

// Serves the log only; an id without a name gives an empty text, and the number is logged beside
// it anyway.
const char* message_name(uint16_t id) {
  switch (id) {
    case 0x1D00: return "StartIdentification";
    case 0x1D01: return "IdentificationInformation";
    case 0x1D02: return "IdentificationAccepted";
    case 0x1D03: return "IdentificationRejected";
    case 0xAA00: return "RequestAuthenticationCertificate";
    case 0xAA01: return "AuthenticationCertificate";
    case 0xAA02: return "RequestAuthenticationChallengeResponse";
    case 0xAA03: return "AuthenticationResponse";
    case 0xAA04: return "AuthenticationFailed";
    case 0xAA05: return "AuthenticationSucceeded";
    case 0xAE03: return "PowerUpdates";
    case 0x5000: return "StartNowPlayingUpdates";
    case 0x5001: return "NowPlayingUpdate";
    case 0x5200: return "StartRouteGuidanceUpdates";
    case 0x5201: return "RouteGuidanceUpdate";
    case 0x5202: return "RouteGuidanceManeuverUpdate";
    case 0x5204: return "LaneGuidanceInformation";
    case 0xAE00: return "StartCommunicationsUpdates";
    case 0x4157: return "StartCallStateUpdates";
    case 0x4154: return "StartListUpdates";
    case 0x4155: return "CallStateUpdate";
    case 0x4300: return "CarPlayAvailability";
    case 0x4301: return "CarPlayStartSession";
    case 0x6800: return "StartHID";
    default: return "";
  }
}

// A parameter's data for the log: a text when it ends in its NUL and holds nothing else below 32,
// a nested list when it parses whole as one, else hexadecimal.
void decode(const Bytes& data, int depth, std::string* out);

// A lone NUL does not count as text. Bytes from 128 up pass, so UTF-8 is shown as text.
bool is_text(const Bytes& d) {
  if (d.size() < 2 || d.back() != 0) return false;
  for (size_t i = 0; i + 1 < d.size(); ++i)
    if (d[i] < 32 && d[i] != '\t') return false;
  return true;
}

// The lengths must add up exactly to the end. 00 05 00 01 07 is a list of one parameter; with one
// more byte behind it, it is not.
bool is_list(const Bytes& d) {
  size_t at = 0;
  if (d.size() < 4) return false;
  while (at < d.size()) {
    if (at + 4 > d.size()) return false;
    const size_t len = static_cast<size_t>(d[at] << 8 | d[at + 1]);
    if (len < 4 || at + len > d.size()) return false;
    at += len;
  }
  return true;
}

// Writes one line per parameter, indented two blanks per level, and calls itself for groups. The
// order of the tests decides how data that fits several forms is shown: text first, then group,
// then hexadecimal.
void decode(const Bytes& list, int depth, std::string* out) {
  for (const auto& p : params(list)) {
    std::string pad(static_cast<size_t>(depth) * 2, ' ');
    char head[32];
    snprintf(head, sizeof head, "%u:", p.first);
    *out += pad + head;
    const Bytes& d = p.second;
    if (d.empty()) {
      *out += " (empty)\n";
    } else if (is_text(d)) {
      *out += " '" + std::string(d.begin(), d.end() - 1) + "'\n";
    } else if (depth < 4 && d.size() > 2 && is_list(d)) {
      *out += " group\n";
      // The depth test above ends the descent at level 4, so deeply nested input cannot recurse
      // without bound.
      decode(d, depth + 1, out);
    } else {
      char x[8];
      // At most 48 bytes are shown, so a certificate does not fill the log.
      for (size_t i = 0; i < d.size() && i < 48; ++i) {
        snprintf(x, sizeof x, " %02x", d[i]);
        *out += x;
      }
      if (d.size() > 48) *out += " ...";
      // Short values get their number as well: 01 2C is followed by (300).
      if (d.size() <= 4) *out += " (" + std::to_string(be(d)) + ")";
      *out += "\n";
    }
  }
}

// Reads a value: a word up to a blank, or "..." with escapes. False for an open quote or a bad
// escape.
bool value_at(const std::string& s, size_t* at, std::string* v) {
  // On success `at` stands just behind the value, behind the closing quote of a quoted one; on
  // failure it has not moved.
  v->clear();
  if (*at < s.size() && s[*at] == '"') {
    for (size_t i = *at + 1; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        *at = i + 1;
        return true;
      }
      if (c != '\\') {
        *v += c;
        continue;
      }
      if (++i >= s.size()) return false;
      switch (s[i]) {
        case 'n': *v += '\n'; break;
        case 't': *v += '\t'; break;
        case '\\': *v += '\\'; break;
        case '"': *v += '"'; break;
        case 'x': {
          // Exactly two hexadecimal digits are needed, so \x41 gives 'A'. The length test comes
          // first and keeps both digits inside the string.
          if (i + 2 >= s.size() || !isxdigit(static_cast<unsigned char>(s[i + 1])) ||
              !isxdigit(static_cast<unsigned char>(s[i + 2])))
            return false;
          *v += static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
          // Leaves `i` on the last digit; the loop's own step moves past it.
          i += 2;
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  size_t end = s.find_first_of(" \t", *at);
  if (end == std::string::npos) end = s.size();
  *v = s.substr(*at, end - *at);
  *at = end;
  return true;
}

// Accepts a decimal number only when it fills the whole string and lies in lo to hi; `out` is left
// alone otherwise.
bool number(const std::string& v, long long lo, long long hi, long long* out) {
  if (v.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow only through errno and does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  const long long n = strtoll(v.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n < lo || n > hi) return false;
  *out = n;
  return true;
}

// Two's complement, big-endian: -90 becomes 0xFFA6, sent as FF A6.
Bytes s16(int v) {
  const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(v));
  return {static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
}

}  // namespace

// One parameter: length, id, data, both numbers big-endian. The length counts its own four header
// bytes, so id 3 with the single byte 05 gives 00 05 00 03 05. The field has 16 bits, so data may
// be at most 65531 bytes.
Bytes P(uint16_t id, const Bytes& data) {
  Bytes b = {static_cast<uint8_t>((data.size() + 4) >> 8), static_cast<uint8_t>(data.size() + 4),
             static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
Bytes P8(uint16_t id, uint8_t v) { return P(id, {v}); }
Bytes P16(uint16_t id, uint16_t v) { return P(id, {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
Bytes P32(uint16_t id, uint32_t v) {
  return P(id, {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}
Bytes PS(uint16_t id, const std::string& text) {
  Bytes d(text.begin(), text.end());
  // The terminating NUL is part of the data and of the length: id 11 with "A4" gives 00 07 00 0B
  // 41 34 00.
  d.push_back(0);
  return P(id, d);
}
// Builds a new list, so a caller can append to a list by passing it as the first part.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The reverse of P() for a whole list. It stops at the first length that is below 4 or runs past
// the end and returns what came before; a tail shorter than a header is ignored.
std::vector<std::pair<uint16_t, Bytes>> params(const Bytes& l) {
  std::vector<std::pair<uint16_t, Bytes>> out;
  size_t at = 0;
  while (at + 4 <= l.size()) {
    size_t len = static_cast<size_t>(l[at] << 8 | l[at + 1]);
    if (len < 4 || at + len > l.size()) break;
    out.emplace_back(static_cast<uint16_t>(l[at + 2] << 8 | l[at + 3]),
                     Bytes(l.begin() + static_cast<long>(at + 4), l.begin() + static_cast<long>(at + len)));
    at += len;
  }
  return out;
}

// ---------------------------------------------------------------- the script

bool parseIap2Script(const std::string& text, std::vector<Iap2ScriptLine>* out, std::string* why) {
  // Each line becomes one entry with its message parameters already encoded, so a script error
  // shows up here and not during the run. On failure `out` holds the lines before the bad one.
  out->clear();
  std::istringstream in(text);
  std::string line;
  int no = 0;
  while (std::getline(in, line)) {
    // Counted before blank and comment lines are skipped, so the number in an error matches the
    // file.
    ++no;
    // Returns false so that a caller can set the reason and leave in one statement.
    auto bad = [&](const std::string& what) {
      *why = "line " + std::to_string(no) + ": " + what;
      return false;
    };
    // A comment starts at a '#' outside quotes.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      // Skips the escaped character, so \" does not end the quotes and a '#' after it still
      // belongs to the value.
      if (line[i] == '\\' && quoted) ++i;
      else if (line[i] == '"') quoted = !quoted;
      else if (line[i] == '#' && !quoted) {
        line.resize(i);
        break;
      }
    }
    size_t at = line.find_first_not_of(" \t\r");
    if (at == std::string::npos) continue;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::string ms, kind;
    if (!value_at(line, &at, &ms)) return bad("bad time");
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos) return bad("no kind");
    value_at(line, &at, &kind);
    long long n = 0;
    // The upper limit is 24 hours in milliseconds.
    if (!number(ms, 0, 86400000, &n)) return bad("bad time '" + ms + "'");
    Iap2ScriptLine l;
    l.at_ms = static_cast<unsigned>(n);
    // key=value pairs (a wait takes the rest of the line as its file).
    std::vector<std::pair<std::string, std::string>> kv;
    if (kind == "wait") {
      at = line.find_first_not_of(" \t", at);
      if (at == std::string::npos) return bad("wait for what");
      l.kind = Iap2ScriptLine::kWait;
      // Taken to the end of the line, so the file name may hold blanks and quotes are not
      // interpreted.
      l.wait_for = line.substr(at);
      out->push_back(l);
      continue;
    }
    for (;;) {
      at = line.find_first_not_of(" \t", at);
      if (at == std::string::npos) break;
      const size_t eq = line.find('=', at);
      const size_t blank = line.find_first_of(" \t", at);
      // No '=' before the next blank means a bare word, kept as a key with an empty value. Faults
      // such as `duplicate` are written this way; numeric fields refuse the empty value later.
      if (eq == std::string::npos || (blank != std::string::npos && blank < eq)) {
        std::string word;
        value_at(line, &at, &word);
        kv.emplace_back(word, "");
        continue;
      }
      std::string key = line.substr(at, eq - at), v;
      at = eq + 1;
      // The value may be quoted, so blanks and '=' inside the quotes stay part of it.
      if (!value_at(line, &at, &v)) return bad("bad value of " + key);
      kv.emplace_back(key, v);
    }
    auto num = [&](const std::string& v, long long lo, long long hi, long long* r) { return number(v, lo, hi, r); };
    Bytes p;
    if (kind == "route") {
      l.id = 0x5201;
      bool state = false;
      for (const auto& [k, v] : kv) {
        long long x = 0;
        // The comma makes both assignments depend on the test. Parameters are appended in the
        // order the script names them, and a number out of range falls through to the error at the
        // end of the chain.
        if (k == "state" && num(v, 0, 255, &x)) p = cat({p, P8(1, static_cast<uint8_t>(x))}), state = true;
        else if (k == "dist" && num(v, 0, 4294967295ll, &x)) p = cat({p, P32(10, static_cast<uint32_t>(x))});
        else if (k == "text") p = cat({p, PS(11, v)});
        else if (k == "index") {
          Bytes list;
          std::stringstream ss(v);
          std::string item;
          // All numbers go into one parameter as 16-bit values: index=3,4 gives the data 00 03 00
          // 04.
          while (std::getline(ss, item, ',')) {
            if (!num(item, 0, 65535, &x)) return bad("bad index '" + v + "'");
            list.push_back(static_cast<uint8_t>(x >> 8));
            list.push_back(static_cast<uint8_t>(x));
          }
          p = cat({p, P(13, list)});
        } else if (k == "lane_index" && num(v, 0, 65535, &x)) p = cat({p, P16(16, static_cast<uint16_t>(x))});
        else if (k == "lane_flag" && num(v, 0, 255, &x)) p = cat({p, P8(18, static_cast<uint8_t>(x))});
        else if (k == "app") p = cat({p, PS(19, v)});
        else return bad("bad route field '" + k + "'");
      }
      if (!state) return bad("route without state=");
    } else if (kind == "maneuver") {
      l.id = 0x5202;
      // The start values lie outside the accepted ranges and so mean "not given". The angle needs
      // 100000 because -1 is a valid angle.
      long long index = -1, type = -1, side = -1, angle = 100000, lanes = -1;
      std::string road;
      bool has_road = false;
      for (const auto& [k, v] : kv) {
        bool ok = true;
        if (k == "index") ok = num(v, 0, 65535, &index);
        else if (k == "type") ok = num(v, 0, 255, &type);
        else if (k == "road") road = v, has_road = true;
        else if (k == "side") ok = num(v, 0, 255, &side);
        else if (k == "angle") ok = num(v, -32768, 32767, &angle);
        else if (k == "lanes") ok = num(v, 0, 65535, &lanes);
        else ok = false;
        if (!ok) return bad("bad maneuver field '" + k + "'");
      }
      if (index < 0 || type < 0) return bad("maneuver without index= and type=");
      // Built after all fields are read, so these parameters have a fixed order whatever order the
      // script uses.
      p = cat({P16(1, static_cast<uint16_t>(index)), P8(3, static_cast<uint8_t>(type))});
      if (has_road) p = cat({p, PS(4, road)});
      if (side >= 0) p = cat({p, P8(8, static_cast<uint8_t>(side))});
      if (angle != 100000) p = cat({p, P(11, s16(static_cast<int>(angle)))});
      if (lanes >= 0) p = cat({p, P16(12, static_cast<uint16_t>(lanes))});
    } else if (kind == "lanes") {
      l.id = 0x5204;
      long long index = -1;
      Bytes lanes;
      int count = 0;
      for (const auto& [k, v] : kv) {
        if (k == "index" && num(v, 0, 65535, &index)) continue;
        // An index out of range ends here too, because the line above continues only for a good
        // one. The counter allows ten lanes.
        if (k != "lane" || ++count > 10) return bad("bad lanes field '" + k + "'");
        std::vector<std::string> f;
        std::stringstream ss(v);
        std::string item;
        while (std::getline(ss, item, ':')) f.push_back(item);
        long long pos = 0, status = 0, angle = 0;
        // A lane is position:status with an optional angle, so 0:1:-90 is position 0, status 1,
        // angle -90. Without a third part the angle parameter is left out, not sent as 0.
        if (f.size() < 2 || f.size() > 3 || !num(f[0], 0, 65535, &pos) || !num(f[1], 0, 255, &status) ||
            (f.size() == 3 && !num(f[2], -32768, 32767, &angle)))
          return bad("bad lane '" + v + "'");
        Bytes g = cat({P16(0, static_cast<uint16_t>(pos)), P8(1, static_cast<uint8_t>(status))});
        if (f.size() == 3) g = cat({g, P(2, s16(static_cast<int>(angle)))});
        // Every lane is a group of its own under the repeated id 2. For 0:1 the group holds 6 + 5
        // = 11 bytes and its parameter is 15 long.
        lanes = cat({lanes, P(2, g)});
      }
      if (index < 0) return bad("lanes without index=");
      p = cat({P16(1, static_cast<uint16_t>(index)), lanes});
    } else if (kind == "nowplaying") {
      l.id = 0x5001;
      Bytes item, playback;
      for (const auto& [k, v] : kv) {
        long long x = 0;
        if (k == "title") item = cat({item, PS(1, v)});
        else if (k == "artist") item = cat({item, PS(12, v)});
        else if (k == "state" && num(v, 0, 255, &x)) playback = P8(0, static_cast<uint8_t>(x));
        else return bad("bad nowplaying field '" + k + "'");
      }
      // Title and artist share group 0 and the playback state goes into group 1; a group with
      // nothing in it is left out.
      if (!item.empty()) p = P(0, item);
      if (!playback.empty()) p = cat({p, P(1, playback)});
    } else if (kind == "call") {
      l.id = 0x4155;
      bool status = false;
      for (const auto& [k, v] : kv) {
        long long x = 0;
        if (k == "status" && num(v, 0, 255, &x)) p = cat({p, P8(2, static_cast<uint8_t>(x))}), status = true;
        else if (k == "direction" && num(v, 0, 255, &x)) p = cat({p, P8(3, static_cast<uint8_t>(x))});
        else return bad("bad call field '" + k + "'");
      }
      if (!status) return bad("call without status=");
    } else if (kind == "carplay") {
      l.id = 0x4300;
      // A line with no field at all means available=1.
      long long x = 1;
      for (const auto& [k, v] : kv)
        if (k != "available" || !num(v, 0, 255, &x)) return bad("bad carplay field '" + k + "'");
      p = P(0, P8(0, static_cast<uint8_t>(x)));
    } else if (kind == "fault") {
      l.kind = Iap2ScriptLine::kFault;
      // A fault line holds one fault, since only one can wait for the next message.
      if (kv.size() != 1) return bad("one fault per line");
      const auto& [k, v] = kv[0];
      long long x = 0;
      // Piece sizes start at 1, because send_message takes 0 to mean the whole message in one
      // packet.
      if (k == "split" && num(v, 1, 65535, &x)) l.split = static_cast<unsigned>(x);
      else if (!v.empty() || (k != "garbage" && k != "bad-header" && k != "bad-payload" &&
                              k != "duplicate" && k != "rst"))
        return bad("bad fault '" + k + "'");
      l.fault = k;
    } else if (kind == "end") {
      l.kind = Iap2ScriptLine::kEnd;
    } else {
      return bad("unknown kind '" + kind + "'");
    }
    // Stays empty for faults and the end, which carry no message.
    l.params = p;
    out->push_back(l);
  }
  return true;
}

// False has two meanings: with `why` empty the option is not one of these and the caller may try
// it elsewhere; with `why` set its value is missing or bad.
bool parseIap2Option(int argc, char** argv, int* i, Iap2PhoneOptions* o, std::string* why) {
  why->clear();
  const std::string a = argv[*i];
  static const char* const kNames[] = {"--iap2-max", "--iap2-ack", "--iap2-order", "--iap2-reject",
                                       "--iap2-challenge", "--iap2-carplay-at", "--nav",
                                       "--iap2-ignore-syn"};
  // Handled before the table because it takes no value.
  if (a == "--iap2-refuse") {
    o->refuse = true;
    return true;
  }
  if (std::find_if(std::begin(kNames), std::end(kNames), [&](const char* n) { return a == n; }) ==
      std::end(kNames))
    return false;
  if (*i + 1 >= argc) {
    *why = a + " needs a value";
    return false;
  }
  // Moves the caller's index onto the value, so its loop goes on with the next option.
  const std::string v = argv[++*i];
  long long n = 0;
  auto bad = [&]() {
    *why = "bad " + a + " '" + v + "'";
    return false;
  };
  if (a == "--iap2-max") {
    // 10 is what the header and the two checksums take in a packet with a payload.
    if (!number(v, 10, 65535, &n)) return bad();
    o->max_packet = static_cast<uint16_t>(n);
  } else if (a == "--iap2-ack") {
    if (!number(v, 0, 255, &n)) return bad();
    o->ack_setting = static_cast<uint8_t>(n);
  } else if (a == "--iap2-order") {
    if (v != "auth" && v != "ident") return bad();
    o->auth_first = v == "auth";
  } else if (a == "--iap2-reject") {
    const size_t colon = v.find(':');
    // 2:6,7 rejects twice and names parameters 6 and 7. Without a colon the whole text is the
    // count and the list of named parameters stays as it was.
    if (!number(v.substr(0, colon), 0, 100, &n)) return bad();
    o->rejects = static_cast<int>(n);
    if (colon != std::string::npos) {
      o->reject_params.clear();
      std::stringstream ss(v.substr(colon + 1));
      std::string item;
      while (std::getline(ss, item, ',')) {
        if (!number(item, 0, 65535, &n)) return bad();
        o->reject_params.push_back(static_cast<uint16_t>(n));
      }
    }
  } else if (a == "--iap2-ignore-syn") {
    if (!number(v, 0, 1000, &n)) return bad();
    o->ignore_syns = static_cast<unsigned>(n);
  } else if (a == "--iap2-challenge") {
    if (v != "20" && v != "32") return bad();
    // These are the SHA-1 and SHA-256 digest lengths; on_accessory picks the digest for the
    // signature check by this size.
    o->challenge = v == "20" ? 20 : 32;
  } else if (a == "--iap2-carplay-at") {
    // Cleared first, so the option replaces the earlier list; `none` leaves it empty and no
    // availability message is timed.
    o->carplay_at.clear();
    if (v == "none") return true;
    std::stringstream ss(v);
    std::string item;
    while (std::getline(ss, item, ',')) {
      if (!number(item, 0, 86400000, &n)) return bad();
      o->carplay_at.push_back(static_cast<unsigned>(n));
    }
  } else {  // --nav
    std::string text;
    if (!vyn_read_file(v.c_str(), 1 << 20, &text)) {
      *why = "cannot read the script " + v;
      return false;
    }
    std::string w;
    if (!parseIap2Script(text, &o->script, &w)) {
      *why = v + ": " + w;
      return false;
    }
  }
  return true;
}

// The order of the six lines is fixed because parseCarplayStart expects each key at its place;
// change both together.
std::string carplayStartText(const CarplayStart& s) {
  return "starts=" + std::to_string(s.starts) + "\naddress=" + s.address + "\nport=" +
         std::to_string(s.port) + "\nmac=" + s.mac + "\nkey=" + s.key + "\nversion=" + s.version + "\n";
}

// Reads back exactly what carplayStartText writes: six lines, each key at its position. After a
// failure `s` may hold the fields read so far.
bool parseCarplayStart(const std::string& text, CarplayStart* s) {
  *s = CarplayStart{};
  std::istringstream in(text);
  std::string line;
  int seen = 0;
  const char* const keys[] = {"starts=", "address=", "port=", "mac=", "key=", "version="};
  while (std::getline(in, line)) {
    // The count is tested first, so a seventh line is refused before it could index past the key
    // table.
    if (seen >= 6 || line.compare(0, strlen(keys[seen]), keys[seen]) != 0) return false;
    const std::string v = line.substr(strlen(keys[seen]));
    long long n = 0;
    switch (seen) {
      case 0: if (!number(v, 0, 1000000, &n)) return false; s->starts = static_cast<unsigned>(n); break;
      case 1: s->address = v; break;
      case 2: if (!number(v, 0, 65535, &n)) return false; s->port = static_cast<unsigned>(n); break;
      case 3: s->mac = v; break;
      case 4: s->key = v; break;
      default: s->version = v; break;
    }
    ++seen;
  }
  return seen == 6;
}

// ---------------------------------------------------------------- the peer

IphoneIap2::IphoneIap2() = default;
IphoneIap2::~IphoneIap2() = default;

// `ms` is a time on the clock of `now`, not a delay; callers add `now` themselves.
void IphoneIap2::at(uint64_t ms, std::function<void(IphoneIap2&)> action) {
  timed_.push_back({ms, std::move(action)});
}

void IphoneIap2::send_raw(const Bytes& b) { out_.insert(out_.end(), b.begin(), b.end()); }

// Queues one packet. Without a payload it is the bare 9-byte header; otherwise the payload and its
// own checksum follow, so 6 bytes make a packet of 16. `acc_last_` in the header acknowledges the
// accessory's latest packet.
void IphoneIap2::send_packet(uint8_t control, uint8_t seq, uint8_t session, const Bytes& payload) {
  const size_t len = payload.empty() ? 9 : payload.size() + 10;
  Bytes p = {0xFF, 0x5A, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), control, seq,
             acc_last_, session};
  // Covers the eight bytes before it, so it must be added before the payload.
  p.push_back(sum_to_zero(p.data(), 8));
  if (!payload.empty()) {
    p.insert(p.end(), payload.begin(), payload.end());
    p.push_back(sum_to_zero(payload.data(), payload.size()));
  }
  send_raw(p);
}

void IphoneIap2::send_syn() {
  // The acknowledgement setting is at index 9, where parse() reads the accessory's own. The 0x0A
  // after it is session 10, the one send_message uses.
  const Bytes syn = {0x01, 0x04, static_cast<uint8_t>(max_packet >> 8), static_cast<uint8_t>(max_packet),
                     0x00, 0x00, 0x00, 0x00, 0x00, ack_setting, 0x0A, 0x00, 0x02};
  send_packet(0xC0, seq_, 0, syn);  // SYN with ACK: the answer to the accessory's SYN
}

// Puts a message header before the parameters and sends the result in pieces of `piece` bytes,
// each as a packet with its own sequence number. A pending fault is spent on this message.
void IphoneIap2::send_message(uint16_t id, const Bytes& prms, size_t piece) {
  // The length counts the 6 header bytes, so a message without parameters is 40 40 00 06 and its
  // id.
  const size_t len = prms.size() + 6;
  Bytes m = {0x40, 0x40, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
             static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
  m.insert(m.end(), prms.begin(), prms.end());
  log_message("iphone ->", id, prms);
  std::string fault;
  // The swap clears the pending fault, so the messages after this one go out normally.
  fault.swap(fault_);
  if (fault == "split") piece = split_;
  // Unless the caller or a fault asks for pieces, the message goes out as one packet.
  if (piece == 0) piece = m.size();
  if (fault == "garbage") send_raw({0x00, 0xFF, 0x13, 0x5A, 0x40, 0x40, 0xFF});
  for (size_t at = 0; at < m.size(); at += piece) {
    // The last piece is what is left: 10 bytes in pieces of 4 go as 4, 4 and 2.
    const size_t n = std::min(piece, m.size() - at);
    const Bytes part(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at + n));
    const uint8_t seq = next_seq();
    if (at == 0 && (fault == "bad-header" || fault == "bad-payload")) {
      const size_t before = out_.size();
      send_packet(0x40, seq, 10, part);
      // Flips one bit in the copy just queued: byte 8 is the header checksum, the last byte the
      // payload checksum. The intact packet follows with the same sequence number, so an accessory
      // that drops the damaged one still gets the message.
      out_[fault == "bad-header" ? before + 8 : out_.size() - 1] ^= 0x01;
    }
    send_packet(0x40, seq, 10, part);
    if (at == 0 && fault == "duplicate") send_packet(0x40, seq, 10, part);
  }
}

// The pointer leads into `messages`, so use it before that list changes.
const Iap2Message* IphoneIap2::first(uint16_t id) const {
  for (const Iap2Message& m : messages)
    if (m.id == id) return &m;
  return nullptr;
}

int IphoneIap2::count(uint16_t id) const {
  int n = 0;
  for (const Iap2Message& m : messages) n += m.id == id;
  return n;
}

// Takes bytes the accessory sent, cut at any point. Replies are queued during the call and must be
// fetched with read() or take().
int IphoneIap2::write(const uint8_t* p, unsigned n) {
  in_.insert(in_.end(), p, p + n);
  parse();
  return 0;
}

// Runs the timed actions first and then the script, so an action due at the same moment as a
// script line goes out before it.
void IphoneIap2::run_due() {
  for (;;) {
    // Actions that are due, in the order they were set.
    bool ran = false;
    for (size_t i = 0; i < timed_.size(); ++i) {
      if (timed_[i].at <= now) {
        // Moved out and erased before it runs, because the action may itself call at() and change
        // the list. The scan then starts again from the front. An action that sets itself again
        // must choose a later time, or this loop does not end.
        auto action = std::move(timed_[i].action);
        timed_.erase(timed_.begin() + static_cast<long>(i));
        action(*this);
        ran = true;
        break;
      }
    }
    if (!ran) break;
  }
  if (behaving_ && ready) script_step();
}

// Returns the number of bytes, 0 for a timeout or -1 for the end. Nothing sleeps: an empty read
// moves `now` on by the timeout, so a long script runs at once.
int IphoneIap2::read(uint8_t* buf, unsigned n, unsigned timeout_ms) {
  if (start_ == 0) start_ = now;
  run_due();
  // Queued bytes come before the end test, so what was sent before closing is still delivered.
  if (!out_.empty()) {
    const size_t k = std::min<size_t>(n, out_.size());
    memcpy(buf, out_.data(), k);
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(k));
    return static_cast<int>(k);
  }
  // Without an `end_at` the run ends 200 seconds of simulated time after the first read.
  if (closed || now >= (end_at ? end_at : start_ + 200000)) return -1;
  now += timeout_ms;
  return 0;
}

// For callers with a clock of their own: sets the time and runs what is due, and take() then
// fetches the output.
void IphoneIap2::tick(uint64_t now_ms) {
  now = now_ms;
  if (start_ == 0) start_ = now;
  run_due();
}

Bytes IphoneIap2::take() {
  Bytes b;
  b.swap(out_);
  return b;
}

// Runs the peer on a real descriptor. Returns 0 when stopped, when the script ended the stream or
// when the accessory closed it, and -1 when writing, polling or reading fails.
int IphoneIap2::serveFd(int fd, const std::atomic<bool>* stop) {
  uint8_t buf[16384];
  while (!(stop && stop->load())) {
    tick(mono_ms());
    const Bytes out = take();
    // A write may take only part of the bytes; `at` keeps the place so that the rest follows in
    // order.
    for (size_t at = 0; at < out.size();) {
      const ssize_t w = ::write(fd, out.data() + at, out.size() - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return -1;
      at += static_cast<size_t>(w);
    }
    // Tested after writing, so the last messages before the end still go out.
    if (closed) return 0;
    struct pollfd p = {fd, POLLIN, 0};
    // The short timeout lets timed actions, the script and `stop` be looked at about every 20 ms
    // even when the accessory is silent.
    const int r = poll(&p, 1, 20);
    if (r < 0 && errno != EINTR) return -1;
    if (r <= 0) continue;
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) {
      log_line("the accessory closed the stream");
      return 0;
    }
    // The poll may have waited, and parse() stamps messages with `now`.
    now = mono_ms();
    write(buf, static_cast<unsigned>(got));
  }
  return 0;
}

// Works on whatever has arrived and leaves an unfinished packet in `in_` for the next call.
// Departures from the protocol go into `faults`, and reading goes on wherever it can.
void IphoneIap2::parse() {
  if (!saw_marker_) {
    if (in_.size() < 6) return;
    const Bytes marker = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
    marker_first = std::equal(marker.begin(), marker.end(), in_.begin());
    saw_marker_ = true;
    // The first six bytes are dropped even when they are not the marker.
    in_.erase(in_.begin(), in_.begin() + 6);
    if (!marker_first) faults.push_back("no marker first");
  }
  while (in_.size() >= 9) {
    if (in_[0] != 0xFF || in_[1] != 0x5A) {
      // Looks for the next packet start one byte at a time, so each skipped byte adds one fault.
      faults.push_back("no packet start");
      in_.erase(in_.begin());
      continue;
    }
    if (sum_to_zero(in_.data(), 8) != in_[8]) faults.push_back("header checksum");
    const size_t len = static_cast<size_t>(in_[2] << 8 | in_[3]);
    // 9 is a bare header and 11 the least with a payload, one byte and its checksum; 10 cannot
    // occur.
    if (len < 9 || len == 10) {
      faults.push_back("length " + std::to_string(len));
      in_.erase(in_.begin());
      continue;
    }
    if (in_.size() < len) return;
    Iap2Packet p{in_[4], in_[5], in_[6], in_[7], {}};
    if (len > 9) {
      // For a length of 16 the payload is bytes 9 to 14 and byte 15 is its checksum. A wrong
      // checksum is only recorded; the payload is still used.
      p.payload.assign(in_.begin() + 9, in_.begin() + static_cast<long>(len - 1));
      if (sum_to_zero(p.payload.data(), p.payload.size()) != in_[len - 1]) faults.push_back("payload checksum");
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(len));
    packets.push_back(p);
    if (p.control & 0x80) {
      syn_times.push_back(now);
      // The SYN's sequence number becomes the base from which the following packets are counted.
      acc_last_ = p.seq;
      acc_synced_ = true;
      if (p.payload.size() > 9) acc_ack_ = p.payload[9];
      if (behaving_ && opt_.ignore_syns > 0) {
        // Counts down in the peer's own copy of the options; the first SYN after the count is used
        // up gets its answer.
        --opt_.ignore_syns;
        log_line("the accessory's SYN (sequence " + std::to_string(p.seq) + "), not answered");
      } else if (behaving_) {
        log_line("the accessory's SYN (sequence " + std::to_string(p.seq) + ")");
        send_syn();
        // A repeated SYN is answered again, but the opening message is sent only once.
        if (!greeted_) {
          greeted_ = true;
          send_message(opt_.auth_first ? 0xAA00 : 0x1D00, {});
        }
      }
      continue;
    }
    if (p.payload.empty()) {
      // Bare acknowledgements skip the sequence check and are not acknowledged themselves.
      ++bare_acks;
      continue;
    }
    // The cast makes 0 follow 255. The received number is taken over even when it is wrong, so one
    // gap gives one fault and not one for each later packet.
    if (p.seq != static_cast<uint8_t>(acc_last_ + 1)) faults.push_back("sequence " + std::to_string(p.seq));
    acc_last_ = p.seq;
    if (p.session != 10) {
      faults.push_back("session " + std::to_string(p.session));
      continue;
    }
    // The agreed maximum covers the whole packet, so the 10 bytes around the payload count too.
    if (p.payload.size() + 10 > max_packet) faults.push_back("packet over the maximum");
    // As the accessory's SYN asked (its acknowledgement setting).
    if (behaving_ && acc_ack_ != 0) send_packet(0x40, seq_, 0, {});
    // A message may span several packets and a packet may hold several messages, so payloads are
    // joined here before being cut by message length.
    ctl_.insert(ctl_.end(), p.payload.begin(), p.payload.end());
    while (ctl_.size() >= 6) {
      if (ctl_[0] != 0x40 || ctl_[1] != 0x40) {
        faults.push_back("no message start");
        // Unlike the packet level there is no search for the next start: all collected bytes are
        // dropped and the next packet begins afresh.
        ctl_.clear();
        break;
      }
      const size_t mlen = static_cast<size_t>(ctl_[2] << 8 | ctl_[3]);
      if (mlen < 6) {
        faults.push_back("message length " + std::to_string(mlen));
        ctl_.clear();
        break;
      }
      if (ctl_.size() < mlen) break;
      Iap2Message m{static_cast<uint16_t>(ctl_[4] << 8 | ctl_[5]),
                    Bytes(ctl_.begin() + 6, ctl_.begin() + static_cast<long>(mlen))};
      ctl_.erase(ctl_.begin(), ctl_.begin() + static_cast<long>(mlen));
      messages.push_back(m);
      message_times.push_back(now);
      log_message("accessory ->", m.id, m.params);
      // The built-in replies are queued before `on_message` is called, so what a test sends from
      // there follows them.
      if (behaving_) on_accessory(messages.back());
      if (on_message) on_message(*this, messages.back());
    }
  }
}

// ---------------------------------------------------------------- as the iPhone

void IphoneIap2::behave(const Iap2PhoneOptions& o) {
  // Call before the accessory's SYN is parsed, since that is answered only in this mode. The
  // options are copied; counters such as `rejects` run down in the copy.
  behaving_ = true;
  opt_ = o;
  max_packet = o.max_packet;
  ack_setting = o.ack_setting;
}

// The phone's side of the opening exchange. With `auth_first` it goes certificate, challenge,
// success, identification, ready; otherwise identification comes first and the certificate request
// follows its acceptance. In both orders become_ready() needs both halves done.
void IphoneIap2::on_accessory(const Iap2Message& m) {
  auto ask_identification = [this] { send_message(0x1D00, {}); };
  auto ask_certificate = [this] { send_message(0xAA00, {}); };
  if (m.id == 0x5200)
    log_line(m.params.empty() ? "route guidance updates stopped" : "route guidance updates started");
  switch (m.id) {
    case 0x1D01:
      if (opt_.rejects > 0) {
        --opt_.rejects;
        Bytes named;
        // Rejected parameters are named by empty ones: id 6 goes out as 00 04 00 06.
        for (uint16_t id : opt_.reject_params) named = cat({named, P(id, {})});
        log_line("identification rejected");
        send_message(0x1D03, named);
        break;
      }
      accepted_ = true;
      send_message(0x1D02, {});
      if (!opt_.auth_first) ask_certificate();
      else if (authenticated_) become_ready();
      break;
    case 0xAA01: {
      const auto p = params(m.params);
      certificate.clear();
      // The certificate counts only when it is the first parameter and has id 0; otherwise it
      // stays empty and the signature check later fails.
      if (!p.empty() && p[0].first == 0) certificate.assign(p[0].second.begin(), p[0].second.end());
      // A new challenge is drawn for each certificate message, so an earlier signature does not
      // fit it.
      challenge.assign(opt_.challenge, 0);
      if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
        log_line("no random challenge");
        send_message(0xAA04, {});
        break;
      }
      send_message(0xAA02, P(0, challenge));
      break;
    }
    case 0xAA03: {
      const auto p = params(m.params);
      signature.clear();
      if (!p.empty() && p[0].first == 0) signature = p[0].second;
      const Bytes& sig = signature;
      // RSA PKCS#1 v1.5 over the challenge taken as a SHA-1 or SHA-256 digest.
      const uint8_t* c = reinterpret_cast<const uint8_t*>(certificate.data());
      // d2i_X509 moves the pointer it is given, hence the local `c`. Data that does not parse
      // gives null, which passes down through `key` and `ctx` and makes `ok` false.
      X509* x = d2i_X509(nullptr, &c, static_cast<long>(certificate.size()));
      EVP_PKEY* key = x ? X509_get_pubkey(x) : nullptr;
      EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
      bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_CTX_set_signature_md(ctx, challenge.size() == 20 ? EVP_sha1() : EVP_sha256()) == 1 &&
                EVP_PKEY_verify(ctx, sig.data(), sig.size(), challenge.data(), challenge.size()) == 1;
      // These calls accept null, so all paths share one clean-up.
      EVP_PKEY_CTX_free(ctx);
      EVP_PKEY_free(key);
      X509_free(x);
      verified = ok ? 1 : 0;
      log_line(std::string("signature over the ") + std::to_string(challenge.size()) +
               "-byte challenge " + (ok ? "verified" : "does NOT verify") + " against the certificate (" +
               std::to_string(certificate.size()) + " bytes)");
      // `refuse` sends the failure even for a good signature, while `verified` keeps the true
      // result of the check.
      if (!ok || opt_.refuse) {
        send_message(0xAA04, {});
        break;
      }
      authenticated_ = true;
      send_message(0xAA05, {});
      if (opt_.auth_first) ask_identification();
      else if (accepted_) become_ready();
      break;
    }
    case 0x4301: {
      CarplayStart s;
      const auto p = params(m.params);
      for (const auto& [id, d] : p) {
        // Cuts at the first NUL, or takes all the bytes when there is none.
        auto text = [&](const Bytes& b) { return std::string(b.begin(), std::find(b.begin(), b.end(), 0)); };
        if (id == 0) {
          // The address is nested: parameter 0 is a group whose own parameter 0 holds the text.
          for (const auto& [gid, gd] : params(d))
            if (gid == 0) s.address = text(gd);
        } else if (id == 2 && d.size() == 4) {
          s.port = be(d);
        } else if (id == 3) {
          s.mac = text(d);
        } else if (id == 4) {
          s.key = text(d);
        } else if (id == 5) {
          s.version = text(d);
        }
      }
      // Goes up with each start message, so a reader of the file can tell a repeated start with
      // equal values from the earlier one.
      s.starts = last_start.starts + 1;
      last_start = s;
      if (!opt_.start_path.empty() &&
          !vyn_atomic_replace_text(opt_.start_path.c_str(), carplayStartText(s).c_str()))
        log_line("cannot write " + opt_.start_path);
      // Called after the file has been written, and also when writing failed.
      if (opt_.on_start) opt_.on_start(s);
      break;
    }
    default:
      break;
  }
}

void IphoneIap2::become_ready() {
  // Runs once per peer: a later identification or authentication must not restart the script clock
  // or time the availability messages again.
  if (ready) return;
  ready = true;
  script_base_ = now;
  log_line("session ready: identification accepted, authentication succeeded");
  // The option's times count from this moment, so 500 means half a second after the session became
  // ready.
  for (unsigned ms : opt_.carplay_at) at(now + ms, [](IphoneIap2& p) { p.send_message(0x4300, P(0, P8(0, 1))); });
}

// Handles every line that is due in one call, strictly in file order: a line not yet due holds
// back those behind it, even ones with an earlier time.
void IphoneIap2::script_step() {
  while (script_at_ < opt_.script.size() && !closed) {
    const Iap2ScriptLine& l = opt_.script[script_at_];
    // Times count from the base and not from the line before: 1000 and 1500 run 500 ms apart.
    if (now < script_base_ + l.at_ms) return;
    if (l.kind == Iap2ScriptLine::kWait) {
      const std::string f = !l.wait_for.empty() && l.wait_for[0] == '/' ? l.wait_for : dir + "/" + l.wait_for;
      struct stat st;
      // The position stays on this line, so the file is looked for again on the next call.
      if (stat(f.c_str(), &st) != 0) return;
      log_line("waited for " + l.wait_for);
      // The file's appearance is the new zero: a following line with time 200 runs 200 ms after it
      // was seen.
      script_base_ = now;
    } else if (l.kind == Iap2ScriptLine::kEnd) {
      log_line("the iPhone ends the stream");
      // Also ends this loop, so lines after `end` do not run.
      closed = true;
    } else if (l.kind == Iap2ScriptLine::kFault) {
      if (l.fault == "rst") {
        log_line("fault: reset");
        send_packet(0x10, next_seq(), 0, {});
      } else {
        log_line("fault: " + l.fault + " on the next message");
        // Only stored here; the next send_message applies it, whether that is a script line, a
        // timed message or a reply.
        fault_ = l.fault;
        split_ = l.split;
      }
    } else {
      send_message(l.id, l.params);
    }
    ++script_at_;
  }
}

// ---------------------------------------------------------------- log

void IphoneIap2::log_line(const std::string& text) {
  if (log_path.empty()) return;
  // Opened and closed for each line, so the log can be read while the peer runs.
  FILE* f = fopen(log_path.c_str(), "a");
  if (!f) return;
  // Milliseconds printed as seconds: 12345 becomes 12.345.
  fprintf(f, "%llu.%03llu %s\n", static_cast<unsigned long long>(now / 1000),
          static_cast<unsigned long long>(now % 1000), text.c_str());
  fclose(f);
}

void IphoneIap2::log_message(const char* who, uint16_t id, const Bytes& prms) {
  if (log_path.empty()) return;
  char head[128];
  // The 6 header bytes are added, so the size agrees with the length field sent on the wire.
  snprintf(head, sizeof head, "%s %04x %s (%zu bytes)", who, id, message_name(id), prms.size() + 6);
  std::string body;
  decode(prms, 1, &body);
  // log_line adds its own line end, so the one from decode() is removed.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  log_line(body.empty() ? head : std::string(head) + "\n" + body);
}

}  // namespace sim
