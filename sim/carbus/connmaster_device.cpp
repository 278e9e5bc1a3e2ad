/*
 * Builds answers for function block 0x03 from settings that another thread may change. The handler
 * first prepares a reply to the sender, then either sends the stored table at once or copies the
 * function's policy and shapes the reply from that copy. A delayed reply is turned into a script
 * line, which the bus runs later.
 */
#include "connmaster_device.h"

#include <stdio.h>

#include <algorithm>

#include <string>

namespace vyn::sim {

namespace {

// An empty payload becomes "-", so the script line still has a word in the payload's place.
std::string hexOf(const std::vector<uint8_t>& v) {
  std::string s;
  char b[3];
  for (uint8_t x : v) {
    snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s.empty() ? "-" : s;
}

}  // namespace

void ConnectionMaster::setPolicy(uint16_t fkt, const Policy& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  policies_[fkt] = p;
}

void ConnectionMaster::setTable(const std::vector<uint8_t>& table) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_ = table;
}

void ConnectionMaster::handle(CarBus& bus, const MostMsg& msg) {
  if (msg.fblock != 0x03) return;
  MostMsg a;
  a.target = msg.source;
  a.source = address();
  a.fblock = msg.fblock;
  a.inst = msg.inst;
  a.fkt = msg.fkt;
  a.tag = msg.tag;
  Policy p;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (msg.fkt == 0xC03 && msg.op == 1) {
      if (table_.empty()) return;
      a.op = 0xC;
      a.payload = table_;
      bus.deliver(a);
      return;
    }
    auto it = policies_.find(msg.fkt);
    if (it == policies_.end() || msg.op != 6) return;
    // Copied so that the lock is free while the answer is built, and a later setPolicy() affects
    // only later requests.
    p = it->second;
  }
  if (p.from) a.source = p.from;
  switch (p.kind) {
    case Policy::kGrant:
      a.op = 0xD;
      // A request with fewer than two bytes gets an equally short acknowledgement.
      a.payload.assign(msg.payload.begin(), msg.payload.begin() + std::min<size_t>(2, msg.payload.size()));
      break;
    case Policy::kOtherHandle:
      a.op = 0xD;
      // High byte first: handle 0x1234 gives 12 34.
      a.payload = {static_cast<uint8_t>(p.handle >> 8), static_cast<uint8_t>(p.handle)};
      break;
    case Policy::kShort:
      a.op = 0xD;
      a.payload = {0x01};
      break;
    case Policy::kErrorAck:
      a.op = 0x9;
      a.payload = p.bytes;
      break;
    case Policy::kError:
      a.op = 0xF;
      a.payload = p.bytes;
      break;
    case Policy::kNotFinal:
      a.op = 0xB;
      a.payload = p.bytes;
      break;
    case Policy::kSilent:
      return;
  }
  if (p.delayMs == 0) {
    bus.deliver(a);
    return;
  }
  char line[96];
  snprintf(line, sizeof line, "message %04x %04x %02x.%02x %x %x tag=%u ", a.target, a.source,
           a.fblock, a.inst, a.fkt, a.op, a.tag);
  bus.after(p.delayMs, std::string(line) + hexOf(a.payload));
}

}  // namespace vyn::sim
