// The simulated Android phone on the virtual USB bus (test equipment).
//
// A phone that answers the accessory requests (GET_PROTOCOL 51, SEND_STRING 52, START 53) and,
// after START, leaves the bus and comes back as an accessory (18d1:2d00 or 2d01) under a new
// device number. The accessory's bulk endpoints are byte streams into and out of a sim::AaPhone.
// The bus (sim/usb) does the rest: the socket, the bus file, the log and the transfer faults.
//
// Faults of the phone are chosen in the options: the protocol answer, a failing string or START.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aa_phone.h"
#include "usb_bus.h"

namespace sim {

struct AndroidBusOptions {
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
  // host program that held it ends): a fresh phone engine and channel side take the next
  // version exchange. Without it the phone keeps the ended session and refuses a new one.
  bool projectionRestarts = false;
  AaPhoneOptions phone;
  // Called for each accessory's fresh phone engine; what it returns lives as long as the phone
  // (the phone's channel side, a video stream ...).
  std::function<std::shared_ptr<void>(AaPhone&)> attachPhone;
};

// The bus with the Android phone as its main device.
class AndroidBus {
 public:
  explicit AndroidBus(const AndroidBusOptions& o);
  ~AndroidBus();
  AndroidBus(const AndroidBus&) = delete;
  AndroidBus& operator=(const AndroidBus&) = delete;

  bool open(std::string* why) { return bus_->open(why); }
  void run(volatile std::sig_atomic_t* stop) { bus_->run(stop); }
  bool startThread(std::string* why) { return bus_->startThread(why); }
  void stop() { bus_->stop(); }
  void requestUnplug() { bus_->requestUnplug(); }
  void requestPlug() { bus_->requestPlug(); }

  // What the phone saw (safe from any thread).
  std::vector<std::string> strings() const;  // SEND_STRING values by arrival
  unsigned connects() const { return bus_->connects(); }
  std::string accessoryPhoneClosedReason() const;

  struct Seen;

 private:
  std::shared_ptr<Seen> seen_;
  std::unique_ptr<UsbBus> bus_;
};

}  // namespace sim
