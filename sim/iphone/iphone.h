// The simulated iPhone on the virtual USB bus (test equipment).
//
// Before the CarPlay request the phone shows one configuration without the CarPlay interfaces
// (still image and the accessory interface). The vendor request 0x52 (bmRequestType 0xC0,
// wIndex 4) makes it leave the bus and come back under a new device number with its CarPlay
// configurations: each holds the multiplexor (0xFF/0xFE/2 with a bulk pair), the NCM
// communication interface (2/0x0D with header, union, Ethernet and NCM descriptors, the MAC
// address as a string, an interrupt IN) and the NCM data interface (0x0A, alternate 1 with a bulk
// pair). NCM class requests on the communication interface are answered from a 28-byte NTB
// parameter structure that a test can script, and logged with wValue and data. The pipes are
// byte queues (IphoneLink) for the engines that later run on them.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usb_bus.h"

namespace sim {

// Endpoints of the CarPlay configurations.
enum : uint8_t {
  kIphoneMuxIn = 0x84,
  kIphoneMuxOut = 0x05,
  kIphoneNotify = 0x86,
  kIphoneNcmIn = 0x87,
  kIphoneNcmOut = 0x08,
};

// The phone's side of its pipes and what it was asked, shared by the device the phone is before
// and after its switch, and with the test. Safe from any thread.
class IphoneLink {
 public:
  enum Pipe { kMux, kNcm };
  // Bytes for the host on the pipe's IN endpoint.
  void toHost(Pipe p, const std::vector<uint8_t>& bytes);
  // One notification for the interrupt endpoint (delivered as one transfer).
  void notify(const std::vector<uint8_t>& message);
  // Takes what the host sent on the pipe's OUT endpoint so far.
  std::vector<uint8_t> takeFromHost(Pipe p);
  size_t fromHostSize(Pipe p) const;

  // The NTB parameter structure GET_NTB_PARAMETERS answers (28 bytes, little-endian fields).
  void setNtbParameters(const std::array<uint8_t, 28>& p);
  std::array<uint8_t, 28> ntbParameters() const;

  // The NCM input size the host set (SET_NTB_INPUT_SIZE); 0 before it did.
  void setInputSize(uint32_t n);
  uint32_t inputSize() const;

  // Drops every byte and notification queued either way (a fresh phone is plugged in); the
  // counters, the request log and the NTB parameters stay, the input size goes back to 0.
  void clear();

  unsigned carplayRequests() const;  // 0x52 requests the phone itself got
  std::string requestLog() const;    // one line per NCM request, as in the bus log

  // Used by the device models.
  void setWake(std::function<void()> wake);
  void countCarplayRequest();
  void logRequest(const std::string& line);
  void fromHost(uint8_t ep, const uint8_t* data, size_t n);
  size_t pendingToHost(uint8_t ep) const;
  size_t takeToHost(uint8_t ep, uint8_t* out, size_t cap);

 private:
  mutable std::mutex m_;
  std::function<void()> wake_;
  std::deque<uint8_t> toHost_[2], fromHost_[2];
  std::deque<std::vector<uint8_t>> notes_;
  std::array<uint8_t, 28> ntb_{};
  bool ntbSet_ = false;
  uint32_t inSize_ = 0;
  unsigned carplay_ = 0;
  std::string log_;
};

// The default NTB parameters: 16-bit blocks only, in-maximum 16384 (divisor 4, alignment 4),
// out-maximum 16384, 1 datagram per block.
std::array<uint8_t, 28> defaultNtbParameters();

struct IphoneConfig {
  uint8_t value = 2;   // configuration number
  bool stray = false;  // its class 0x0A interface is not the communication interface + 1
};

struct IphoneOptions {
  uint16_t product = 0x12A8;
  bool switched = false;      // already in its CarPlay configurations (no request needed)
  bool noReturn = false;      // after the request it leaves and never comes back
  bool hideMux = false;       // its CarPlay configurations' multiplexor interface is never reported
  bool stallNcm = false;      // NCM class requests stall
  std::vector<IphoneConfig> carplayConfigs = {{2, false}};  // besides configuration 1
  std::string mac = "be2f40a1c6d3";  // the MAC address string
  bool noMac = false;                // the Ethernet descriptor names a string the phone lacks
  unsigned leaveMs = 30;             // request to leaving the bus
  unsigned returnMs = 300;           // leaving to coming back
  std::shared_ptr<IphoneLink> link;  // made when not given
};

std::unique_ptr<UsbDeviceModel> makeIphone(const IphoneOptions& o);

// Another Apple device (05AC:1395, audio class): it has no CarPlay configuration and does not
// switch; a 0x52 it gets is logged as "carplay request to a device that is no iPhone".
std::unique_ptr<UsbDeviceModel> makeOtherAppleDevice();

}  // namespace sim
