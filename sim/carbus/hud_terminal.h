// The instrument cluster on the simulated bus: the drawing function block HUDTerminal (0x82,
// instance 0) of device 0x0101, as the cluster program sees it.
//
// Layouts: J40 (instance 0x17 exists, the probe 0xC04 {00 17 01} gets Status {00 17, w, h}),
// small (no 0x17: ErrorAck) or silent (the probe gets no answer; everything else as J40).
// Per drawing instance it keeps visibility, the items (style, points, colour, width), the text
// (either MOST string form), the bitmap (RLE32 decoded) and the bar level. 0x20E(a, b) hides a and
// shows b; 0x220 clears the instance.
// Answers: ResultAck echoing the first two bytes; a text gets a third byte max(0, length -
// capacity) from the capacity table, ErrorAck where the instance is no text field; 0xC04 gives
// Status {instance, w, h} for every instance of the layout's size table (sizeOf), ErrorAck for the
// others. A bitmap 0xC05 is read with the header the cluster program sends (u16 instance, u16 0,
// u16 0, 1, 1, 0, bitmap number, RLE32 bytes): a header or RLE data it cannot read gets ErrorAck;
// a readable one its ResultAck after the time the payload takes at the set rate (`hud rate`), and
// with transfer kind 1 first a transmit status (varB 4, the class txstatus) at once.
// Answers go to the head unit's address, so every client of the head unit sees them.
// Faults: answers late (by a set delay) or dropped, ErrorAck for every call of one function, and
// ResultAcks for calls nobody made, as the car's own navigation causes.
// Files in "$SIM_DIR/cluster/": calls.txt (every call), and after each pair switch or visibility
// change state.txt (each instance) and last.png (the visible instances at fixed places, texts in
// the built-in font of cluster_font.h).
//
// Runs on the bus thread (the bus is locked), like every device.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "carbus_sim.h"
#include "cluster_raster.h"

namespace vyn::sim {

class HudTerminal : public Device {
 public:
  enum class Layout { kJ40, kSmall, kSilent };
  struct Inst {
    bool visible = false;
    std::string text;
    bool hasText = false;
    std::vector<uint32_t> bitmap;
    int bar = -1;
  };

  HudTerminal(const std::string& simDir, Layout layout);
  void handle(CarBus& bus, const MostMsg& msg) override;
  // A call of the cluster program (from its address 0x0180, operation 6) handled as if the bus had
  // delivered it: for tests that draw straight into the cluster.
  void handleCall(CarBus& bus, uint16_t fkt, const std::vector<uint8_t>& payload, uint32_t tx);

  // Script word "hud": hud j40|small|silent | hud capacity <inst> <n> | hud late <ms> |
  // hud drop <n> | hud foreign <n> [fkt] | hud rate <bytes/s> | hud refuse <fkt> |
  // hud snapshot <file>. False with the reason for a bad line.
  static bool command(CarBus& bus, const std::string& rest, std::string* err);
  static HudTerminal* find(CarBus& bus);

  void setCapacity(int instance, int chars) { capacity_[instance] = chars; }
  void setLateMs(uint32_t ms) { lateMs_ = ms; }
  void dropNext(int n) { drop_ += n; }
  void setRate(uint32_t bytesPerSecond) { rate_ = bytesPerSecond; }  // 0: bitmaps answered at once
  void refuse(uint16_t fkt) { refused_.insert(fkt); }
  // Width and height of an instance of the layout's table; false for an instance it lacks.
  bool sizeOf(int instance, int* w, int* h) const;
  // The picture of the visible instances (as last.png) into `path`.
  void snapshot(const std::string& path);
  // n ResultAcks for `fkt` that answer no call of the head unit.
  void foreign(CarBus& bus, int n, uint16_t fkt);

  const Inst& inst(int i) { return insts_[i]; }
  const ClusterDrawing& drawing() const { return drawing_; }
  std::string stateText() const;

 private:
  void answer(CarBus& bus, const MostMsg& call, uint8_t op, std::vector<uint8_t> payload,
              uint32_t delayMs = 0);
  void writeState();

  std::string dir_;
  Layout layout_;
  std::map<int, int> capacity_;
  uint32_t lateMs_ = 0;
  uint32_t rate_ = 200000;
  std::set<uint16_t> refused_;
  int drop_ = 0;
  std::map<int, Inst> insts_;
  ClusterDrawing drawing_;
};

// Registers the "hud" script word with the bus (the program and tests call it once).
void registerHudTerminal();

}  // namespace vyn::sim
