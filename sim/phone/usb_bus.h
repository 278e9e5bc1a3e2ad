// Virtual USB bus with a simulated Android phone on it (test equipment).
//
// The bus serves the USB host library stand-in (platform/usbd) on "$SIM_DIR/usb-bus.sock" and
// plays the host controller and the devices: a phone that answers the accessory requests
// (GET_PROTOCOL 51, SEND_STRING 52, START 53) and, after START, leaves the bus and comes back as
// an accessory (18d1:2d00 or 2d01) under a new device number. The accessory's bulk endpoints are
// byte streams into and out of a sim::AaPhone. The bus state is kept in "$SIM_DIR/usb-bus.txt"
// (one line per device, replaced atomically) and every request is logged to
// "$SIM_DIR/usb-sim.log".
//
// Faults are chosen in the options: the protocol answer, a failing string or START, a device
// reported twice or removed right after it was reported, and per bulk transfer an error
// completion with N bytes, a completion that never comes (with the abort confirmed or not), a
// refused issue, or a failing set-up call on the host side.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aa_phone.h"

namespace sim {

struct BulkFault {
  enum Kind { kError, kHang, kHangNoAbort, kRefuse };
  bool in = false;     // direction: IN (to the car) or OUT (from the car)
  unsigned nth = 1;    // ordinal of the transfer in that direction, from 1
  Kind kind = kError;
  uint32_t bytes = 0;  // kError: bytes moved before the error
};

// "in:2:error:100", "out:1:error:0", "in:1:hang", "in:1:hang-noabort", "out:3:refuse".
bool parseBulkFault(const std::string& text, BulkFault* out);

struct UsbBusOptions {
  std::string dir;  // SIM_DIR: socket, bus file and log
  uint8_t bus = 1;
  uint8_t devno = 2;
  uint16_t vendor = 0x22D9;
  uint16_t product = 0x2764;
  bool accessoryAtStart = false;     // the phone is already an accessory
  uint16_t accessoryProduct = 0x2D00;
  uint16_t protocolVersion = 2;      // GET_PROTOCOL answer
  unsigned protocolBytes = 2;        // how many bytes of it are sent (0..2)
  int failString = -1;               // SEND_STRING index that stalls
  bool failStart = false;            // START stalls (the phone stays)
  bool twin = false;                 // the phone is reported a second time, without a removal
  bool vanish = false;               // the phone goes away 300 ms after a client connects
  unsigned leaveMs = 30;             // START to leaving the bus
  unsigned returnMs = 300;           // leaving to coming back as accessory
  std::vector<std::string> others;   // more devices "vvvv:pppp" that do not speak AOA
  bool pluggedAtStart = true;        // false: the bus starts without the phone
  std::vector<BulkFault> bulkFaults;
  std::vector<uint32_t> setupFaults; // ordinals of the host's bulk set-up calls that fail
  size_t maxChunk = 0;               // most bytes one IN transfer delivers (0: as asked)
  // The phone's projection restarts when the car lets go of the accessory (detaches it, or the
  // host program that attached it goes away): a fresh phone engine and channel side take the
  // next version exchange. Without it the phone keeps the ended session and refuses a new one.
  bool projectionRestarts = false;
  AaPhoneOptions phone;
  // Called for each accessory's fresh phone engine; what it returns lives as long as the phone
  // (the phone's channel side, a video stream ...).
  std::function<std::shared_ptr<void>(AaPhone&)> attachPhone;
};

class UsbBus {
 public:
  explicit UsbBus(const UsbBusOptions& o);
  ~UsbBus();
  UsbBus(const UsbBus&) = delete;
  UsbBus& operator=(const UsbBus&) = delete;

  // Binds the socket and writes the bus file. False with a reason.
  bool open(std::string* why);
  // Serves until *stop becomes non-zero (checked at least every 20 ms).
  void run(volatile std::sig_atomic_t* stop);
  // The same on a thread of its own (tests); stop() ends and joins it.
  bool startThread(std::string* why);
  void stop();

  // Takes the phone (or the accessory it became) off the bus, or plugs a fresh phone in at the
  // next free device number. Safe from any thread and from a signal handler; done by the loop.
  void requestUnplug();
  void requestPlug();

  // What the bus saw (safe from any thread).
  std::vector<std::string> strings() const;  // SEND_STRING values by arrival
  unsigned connects() const;                  // host connections greeted
  std::string accessoryPhoneClosedReason() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace sim
