// Devices of the simulated car that the controller bridge talks with:
// - KivoController: the central controller (function block 0xE5, newer generation at instance 3,
//   older at 1) sending its status to the car's HMI at 0x2021, which it also plays: it records the
//   older-generation key messages (0xC20) that others send there (imitated NAV and MENU presses).
// - SteeringWheel (0x15): roller ticks and push, phone button, mute key, voice button; Audio (0x20):
//   volume; EntertainmentSource: the connection master's 0x03/0xC03 status. All go to the head
//   unit's address (every registered client gets them).
// - ClusterListSink (0xCA/00 at 0x0101): records the cluster list messages 0xC01..0xC03 and
//   decodes them (state value, rows with their texts, selection).
//
// Threads: the senders may be called from any thread (they use CarBus::deliver); handle() runs on
// the bus thread; the recorded lists are guarded by each device's own mutex.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "carbus_sim.h"

namespace vyn::sim {

class KivoController : public Device {
 public:
  static constexpr uint16_t kHmi = 0x2021;
  explicit KivoController(uint16_t source = 0x0130)
      : Device(kHmi, {{0xE5, 0x01}, {0xE5, 0x03}}), source_(source) {}

  // Newer generation: the rotary counter moves by `steps` (0xC46, push and tilt released).
  void turn(CarBus& bus, int steps);
  // Newer generation: the seven key bytes (bit i of `held` = slot i held), 0xC47.
  void keys(CarBus& bus, uint8_t held);
  // Older generation 0xC20 key message with the controller's own counter (counts up, 254 -> 0).
  void tarnKey(CarBus& bus, uint8_t bit, bool down);
  void setTarnCounter(uint8_t c) { tarnCounter_ = c; }
  // Any controller status message with the data as given (cut short or too long ones as well).
  void message(CarBus& bus, uint8_t inst, uint16_t fkt, std::vector<uint8_t> data) {
    send(bus, inst, fkt, std::move(data));
  }
  uint16_t counter() const { return counter_; }

  struct Injection {
    uint16_t source;
    std::vector<uint8_t> data;
  };
  void handle(CarBus& bus, const MostMsg& msg) override;
  std::vector<Injection> injections() const;

 private:
  void send(CarBus& bus, uint8_t inst, uint16_t fkt, std::vector<uint8_t> data);
  uint16_t source_;
  uint16_t counter_ = 0x1000;
  uint8_t tarnCounter_ = 0x10;
  mutable std::mutex mx_;
  std::vector<Injection> injections_;
};

// Status messages of the wheel, the audio block and the connection master to the head unit.
namespace car {
void wheelTick(CarBus& bus, int dir);  // +1: 0x7E, -1: 0x80 (0xC30)
void wheelPush(CarBus& bus);           // 0xC31 = 1
void phoneButton(CarBus& bus, bool down);  // 0x400
void muteKey(CarBus& bus);                 // 0xC04 = 1
void voiceButton(CarBus& bus, uint8_t state);  // 0x512
void volume(CarBus& bus, uint8_t type, uint16_t level, uint16_t max);  // 0x20/0xC08
void entertainmentSource(CarBus& bus, uint8_t conn);                   // 0x03/0xC03
}  // namespace car

class ClusterListSink : public Device {
 public:
  static constexpr uint16_t kAddress = 0x0101;
  ClusterListSink() : Device(kAddress, {{0xCA, 0x00}}) {}
  struct Shown {
    uint16_t fkt = 0;
    uint16_t source = 0;
    int value = -1;                               // 0xC01: 3 shown, 4 closed
    std::vector<std::pair<int, std::string>> rows;  // 0xC02
    int selected = -1;                            // 0xC03
    bool wellFormed = false;
  };
  void handle(CarBus& bus, const MostMsg& msg) override;
  std::vector<Shown> received() const;
  static Shown decode(const MostMsg& msg);

 private:
  mutable std::mutex mx_;
  std::vector<Shown> got_;
};

}  // namespace vyn::sim
