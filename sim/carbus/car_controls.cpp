/*
 * Builds the status messages that the simulated car controls put on the bus and records what
 * others send back to them. Senders fill a MostMsg through status() and hand it to
 * CarBus::deliver; the controller addresses the HMI, while the functions in car ask the bus for
 * the head unit's current address on every call. In the other direction the two handle() methods
 * filter by function block and function, then append to a list under the device's own mutex.
 * Readers get a copy of that list, so a test can look at it while the bus keeps running.
 */
#include "car_controls.h"

namespace vyn::sim {

namespace {
MostMsg status(uint16_t target, uint16_t source, uint8_t fblock, uint8_t inst, uint16_t fkt,
               std::vector<uint8_t> data) {
  MostMsg m;
  m.target = target;
  m.source = source;
  m.fblock = fblock;
  m.inst = inst;
  m.fkt = fkt;
  m.op = 0xC;
  m.payload = std::move(data);
  return m;
}
constexpr uint16_t kWheel = 0x0150;
constexpr uint16_t kAudio = 0x0160;
constexpr uint16_t kConnectionMaster = 0x0170;
}  // namespace

void KivoController::send(CarBus& bus, uint8_t inst, uint16_t fkt, std::vector<uint8_t> data) {
  bus.deliver(status(kHmi, source_, 0xE5, inst, fkt, std::move(data)));
}

// The message carries the absolute counter, high byte first, not the steps. From 0x1000 a turn by
// -1 gives 0x0FFF, sent as 0F FF; the cast wraps at 16 bits. The lock ends before send() because
// deliver takes the bus mutex, and handle() takes mx_ with that mutex already held.
void KivoController::turn(CarBus& bus, int steps) {
  uint16_t c;
  {
    std::lock_guard<std::mutex> lock(mx_);
    counter_ = static_cast<uint16_t>(counter_ + steps);
    c = counter_;
  }
  send(bus, 0x03, 0xC46, {0, static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c), 0, 0});
}

void KivoController::keys(CarBus& bus, uint8_t held) {
  std::vector<uint8_t> d;
  // One byte per slot, lowest bit first: held 0x05 gives 1 0 1 0 0 0 0, and bit 7 is dropped.
  for (int i = 0; i < 7; ++i) d.push_back((held >> i) & 1);
  send(bus, 0x03, 0xC47, d);
}

void KivoController::tarnKey(CarBus& bus, uint8_t bit, bool down) {
  uint8_t c;
  {
    std::lock_guard<std::mutex> lock(mx_);
    // 255 is never sent: 254 wraps here, and a counter preset to 255 wraps to 0 in the cast.
    tarnCounter_ = tarnCounter_ == 254 ? 0 : static_cast<uint8_t>(tarnCounter_ + 1);
    c = tarnCounter_;
  }
  send(bus, 0x01, 0xC20, {0x01, 0x1D, c, static_cast<uint8_t>(down ? 1 : 0), 0, 0, bit});
}

void KivoController::handle(CarBus&, const MostMsg& msg) {
  // The device sits at the HMI address it sends to, so its own messages come back here and must
  // not count as injections.
  if (msg.source == source_ || msg.fblock != 0xE5 || msg.fkt != 0xC20) return;
  std::lock_guard<std::mutex> lock(mx_);
  injections_.push_back({msg.source, msg.payload});
}

std::vector<KivoController::Injection> KivoController::injections() const {
  std::lock_guard<std::mutex> lock(mx_);
  return injections_;
}

namespace car {
void wheelTick(CarBus& bus, int dir) {
  bus.deliver(status(bus.headUnitAddress(), kWheel, 0x15, 0x02, 0xC30,
                     {static_cast<uint8_t>(dir > 0 ? 0x7E : 0x80)}));
}
void wheelPush(CarBus& bus) {
  bus.deliver(status(bus.headUnitAddress(), kWheel, 0x15, 0x02, 0xC31, {1}));
}
void phoneButton(CarBus& bus, bool down) {
  bus.deliver(status(bus.headUnitAddress(), kWheel, 0x15, 0x02, 0x400,
                     {static_cast<uint8_t>(down ? 1 : 0)}));
}
void muteKey(CarBus& bus) {
  bus.deliver(status(bus.headUnitAddress(), kWheel, 0x15, 0x02, 0xC04, {1}));
}
void voiceButton(CarBus& bus, uint8_t state) {
  bus.deliver(status(bus.headUnitAddress(), kWheel, 0x15, 0x02, 0x512, {state}));
}
void volume(CarBus& bus, uint8_t type, uint16_t level, uint16_t max) {
  bus.deliver(status(bus.headUnitAddress(), kAudio, 0x20, 0x01, 0xC08,
                     {type, static_cast<uint8_t>(level >> 8), static_cast<uint8_t>(level),
                      static_cast<uint8_t>(max >> 8), static_cast<uint8_t>(max)}));
}
void entertainmentSource(CarBus& bus, uint8_t conn) {
  bus.deliver(status(bus.headUnitAddress(), kConnectionMaster, 0x03, 0x00, 0xC03,
                     {0x00, 0x01, 0x00, conn}));
}
}  // namespace car

ClusterListSink::Shown ClusterListSink::decode(const MostMsg& m) {
  Shown s;
  s.fkt = m.fkt;
  s.source = m.source;
  const std::vector<uint8_t>& p = m.payload;
  if (m.fkt == 0xC01) {
    // 01 00 01 00 04 01 <name> 00 01 00 <value> 00 00
    if (p.size() >= 3 && p[p.size() - 1] == 0 && p[p.size() - 2] == 0) {
      // The name before it varies in length, so the value is found from the end.
      s.value = p[p.size() - 3];
      s.wellFormed = p.size() >= 6 && p[0] == 1 && p[4] == 4;
    }
  } else if (m.fkt == 0xC02) {
    // Rows start after three bytes. Each has a two-byte number, five skipped bytes, the text, its
    // zero and one more byte; FF FF ends the list.
    size_t i = 3;
    s.wellFormed = p.size() >= 3;
    while (s.wellFormed && i + 2 <= p.size() && !(p[i] == 0xFF && p[i + 1] == 0xFF)) {
      if (i + 7 > p.size()) {
        s.wellFormed = false;
        break;
      }
      int row = (p[i] << 8) | p[i + 1];
      i += 7;
      size_t end = i;
      while (end < p.size() && p[end] != 0) ++end;
      if (end + 2 > p.size()) {
        s.wellFormed = false;
        break;
      }
      s.rows.emplace_back(row, std::string(p.begin() + static_cast<long>(i),
                                           p.begin() + static_cast<long>(end)));
      i = end + 2;
    }
    // Exactly nine bytes must remain, FF FF included, so a list without its end mark fails.
    s.wellFormed = s.wellFormed && i + 9 == p.size();
  } else if (m.fkt == 0xC03) {
    // The selection is carried twice and both copies must agree.
    if (p.size() == 7 && p[0] == 1 && p[3] == 0 && p[4] == 2) {
      s.selected = (p[1] << 8) | p[2];
      s.wellFormed = s.selected == ((p[5] << 8) | p[6]);
    }
  }
  return s;
}

void ClusterListSink::handle(CarBus&, const MostMsg& msg) {
  if (msg.fblock != 0xCA || msg.fkt < 0xC01 || msg.fkt > 0xC03) return;
  Shown s = decode(msg);
  std::lock_guard<std::mutex> lock(mx_);
  got_.push_back(std::move(s));
}

std::vector<ClusterListSink::Shown> ClusterListSink::received() const {
  std::lock_guard<std::mutex> lock(mx_);
  return got_;
}

}  // namespace vyn::sim
