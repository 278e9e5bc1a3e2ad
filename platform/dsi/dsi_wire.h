// Frames between the DSI library stand-in and the bus simulator (sim/carbus) on the stream socket
// "$SIM_DIR/carbus.sock".
//
// A frame: length (u32 little-endian, counting the kind byte and the body), kind (u8), body. All
// numbers are little-endian; a string is a u16 length followed by its bytes (no terminator).
//
//   library -> simulator                         simulator -> library
//   HELLO      major u32, minor u32,             WELCOME    (empty): the server accepted; the
//              server string, role string                   library now reports attach
//   SUBSCRIBE  notification id u32               NOTIFY     type u32, id u32, data (the rest)
//   REQUEST    request id u32, request type u32,
//              command u32, data (the rest)
//
// The simulator closes the socket to refuse a HELLO or to drop a client.
#pragma once

#include <stdint.h>

namespace dsi_wire {

enum Kind : uint8_t {
  kHello = 1,
  kWelcome = 2,
  kSubscribe = 3,
  kRequest = 4,
  kNotify = 5,
};

// Largest frame (kind and body) either side accepts.
constexpr uint32_t kMaxFrame = 1u << 20;

// Socket file name in $SIM_DIR.
constexpr const char* kSocketName = "carbus.sock";

// The request type and command every request of a MOST client carries.
constexpr uint32_t kRequestType = 0x100;
constexpr uint32_t kCommand = 7;

// Type of every notification the simulator sends.
constexpr uint32_t kNotificationType = 4;

}  // namespace dsi_wire
