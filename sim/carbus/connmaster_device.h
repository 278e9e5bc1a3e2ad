// The car's audio ConnectionMaster (function block 0x03) on the simulated bus: it answers the
// build (0x053) and removal (0x054) requests by a policy per function, and the Get of the
// connection table (0xC03) with a Status holding the table bytes. Tests add it with
// CarBus::addDevice and may change a policy at any time (the bus thread reads it under a lock).
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <vector>

#include "carbus_sim.h"

namespace vyn::sim {

class ConnectionMaster : public Device {
 public:
  struct Policy {
    enum Kind {
      kGrant,        // ResultAck with the request's handle
      kOtherHandle,  // ResultAck with `handle`
      kShort,        // ResultAck with one byte
      kErrorAck,     // ErrorAck with `bytes`
      kError,        // Error with `bytes`
      kNotFinal,     // a Processing answer only
      kSilent,
    };
    Kind kind = kGrant;
    uint16_t handle = 0;
    std::vector<uint8_t> bytes;
    uint32_t delayMs = 0;
    uint16_t from = 0;  // the answer's source address; 0: the device's own
  };
  explicit ConnectionMaster(uint16_t address, uint8_t instance = 0x01)
      : Device(address, {{0x03, instance}}) {}

  void setPolicy(uint16_t fkt, const Policy& p);
  void setTable(const std::vector<uint8_t>& table);  // empty: the Get goes unanswered
  void handle(CarBus& bus, const MostMsg& msg) override;

 private:
  std::mutex mutex_;
  std::map<uint16_t, Policy> policies_;
  std::vector<uint8_t> table_;
};

}  // namespace vyn::sim
