#include "phone_nav.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <sstream>

namespace sim {

namespace {

void varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}
void intField(std::vector<uint8_t>& out, uint32_t field, int64_t v) {
  varint(out, field << 3);
  varint(out, static_cast<uint64_t>(v));
}
void bytesField(std::vector<uint8_t>& out, uint32_t field, const std::vector<uint8_t>& b) {
  varint(out, field << 3 | 2);
  varint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}
void textField(std::vector<uint8_t>& out, uint32_t field, const std::string& s) {
  bytesField(out, field, std::vector<uint8_t>(s.begin(), s.end()));
}

int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The words of a step or turn line: "key=value" each, but "road=" takes the rest of the line.
// `take(key, value)` keeps a key it knows and answers false for one it does not.
template <class Take>
bool readWords(std::istringstream& in, const char* kind, std::string* road, std::string* why,
               Take take) {
  std::string w;
  while (in >> w) {
    const size_t eq = w.find('=');
    const std::string k = eq == std::string::npos ? "" : w.substr(0, eq);
    const std::string v = eq == std::string::npos ? "" : w.substr(eq + 1);
    if (k == "road") {
      std::string rest;
      std::getline(in, rest);
      *road = v + rest;
      return true;
    }
    if (eq == std::string::npos || !take(k, v))
      return *why = std::string("bad ") + kind + " word " + w, false;
  }
  return true;
}

// A step: its maneuver (type, and the angle when there is one) and its road.
std::vector<uint8_t> stepMessage(long type, bool hasAngle, long angle, const std::string& road) {
  std::vector<uint8_t> maneuver, roadMsg, step;
  intField(maneuver, 1, type);
  if (hasAngle) intField(maneuver, 3, angle);
  textField(roadMsg, 1, road);
  bytesField(step, 1, maneuver);
  bytesField(step, 2, roadMsg);
  return step;
}

bool stepBody(std::istringstream& in, std::vector<uint8_t>* body, std::string* why) {
  long type = 0, angle = 0, next = -1;
  bool hasAngle = false;
  std::string lanes, nextRoad, road;
  const bool ok = readWords(in, "step", &road, why, [&](const std::string& k, const std::string& v) {
    if (k == "type") type = atol(v.c_str());
    else if (k == "angle") angle = atol(v.c_str()), hasAngle = true;
    else if (k == "lanes") lanes = v;
    else if (k == "next") next = atol(v.c_str());
    else if (k == "next_road") nextRoad = v;
    else return false;
    return true;
  });
  if (!ok) return false;
  std::vector<uint8_t> step = stepMessage(type, hasAngle, angle, road);
  std::stringstream ls(lanes);
  std::string item;
  while (std::getline(ls, item, ',')) {
    if (item.empty()) continue;
    std::vector<uint8_t> dir, lane;
    intField(dir, 1, atol(item.c_str()));
    intField(dir, 2, item.back() == 'h' ? 1 : 0);
    bytesField(lane, 1, dir);
    bytesField(step, 3, lane);
  }
  bytesField(*body, 1, step);
  if (next >= 0) bytesField(*body, 1, stepMessage(next, false, 0, nextRoad));
  return true;
}

bool turnBody(std::istringstream& in, std::vector<uint8_t>* body, std::string* why) {
  long event = -1, side = -1, angle = 0;
  bool hasAngle = false;
  std::string road;
  const bool ok = readWords(in, "turn", &road, why, [&](const std::string& k, const std::string& v) {
    if (k == "event") event = atol(v.c_str());
    else if (k == "side") side = atol(v.c_str());
    else if (k == "angle") angle = atol(v.c_str()), hasAngle = true;
    else return false;
    return true;
  });
  if (!ok) return false;
  if (event < 0) return *why = "turn without event=", false;
  textField(*body, 1, road);
  if (side >= 0) intField(*body, 2, side);
  intField(*body, 3, event);
  if (hasAngle) intField(*body, 6, angle);
  return true;
}

}  // namespace

bool parseNavScript(const std::string& text, std::vector<NavLine>* out, std::string* why) {
  std::istringstream all(text);
  std::string line;
  int n = 0;
  while (std::getline(all, line)) {
    ++n;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream in(line);
    std::string what;
    NavLine l;
    if (!(in >> l.atMs)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      return *why = "line " + std::to_string(n) + ": no time", false;
    }
    if (!(in >> what)) return *why = "line " + std::to_string(n) + ": nothing to send", false;
    std::string err;
    if (what == "status") {
      long s = 0;
      if (!(in >> s)) return *why = "line " + std::to_string(n) + ": status <n>", false;
      l.id = 0x8003;
      intField(l.body, 1, s);
    } else if (what == "step") {
      l.id = 0x8006;
      if (!stepBody(in, &l.body, &err)) return *why = "line " + std::to_string(n) + ": " + err, false;
    } else if (what == "distance") {
      long metres = 0, unit = 0;
      std::string t;
      if (!(in >> metres >> t >> unit))
        return *why = "line " + std::to_string(n) + ": distance <metres> <text> <unit>", false;
      std::vector<uint8_t> b, a;
      intField(b, 1, metres);
      textField(b, 2, t);
      intField(b, 3, unit);
      bytesField(a, 1, b);
      l.id = 0x8007;
      bytesField(l.body, 1, a);
    } else if (what == "turn") {
      l.id = 0x8004;
      if (!turnBody(in, &l.body, &err)) return *why = "line " + std::to_string(n) + ": " + err, false;
    } else if (what == "wait") {
      if (!(in >> l.waitFor)) return *why = "line " + std::to_string(n) + ": wait <file>", false;
      const char* dir = getenv("SIM_DIR");
      if (l.waitFor[0] != '/' && dir) l.waitFor = std::string(dir) + "/" + l.waitFor;
    } else {
      return *why = "line " + std::to_string(n) + ": unknown " + what, false;
    }
    out->push_back(std::move(l));
  }
  return true;
}

PhoneNav::PhoneNav(AaPhoneChannels& channels, std::vector<NavLine> lines)
    : channels_(channels), lines_(std::move(lines)), thread_([this] { run(); }) {}

PhoneNav::~PhoneNav() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void PhoneNav::run() {
  const struct timespec tick = {0, 20 * 1000 * 1000};
  while (!stop_ && !channels_.channelOpened(10)) nanosleep(&tick, nullptr);
  int64_t t0 = nowMs();
  for (const NavLine& l : lines_) {
    while (!stop_ && nowMs() - t0 < l.atMs) nanosleep(&tick, nullptr);
    if (stop_) return;
    if (l.id == 0) {
      struct stat st;
      while (!stop_ && stat(l.waitFor.c_str(), &st) != 0) nanosleep(&tick, nullptr);
      t0 = nowMs();
      continue;
    }
    const bool sent = channels_.message(10, l.id, l.body);
    printf("vyn_sim_phone: nav 0x%04x (%zu bytes) %s\n", l.id, l.body.size(), sent ? "sent" : "not sent");
    fflush(stdout);
  }
}

}  // namespace sim
