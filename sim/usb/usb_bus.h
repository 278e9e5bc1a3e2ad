// Virtual USB bus (test equipment): the host controller and a set of simulated devices.
//
// The bus serves the USB host library stand-in (platform/usbd) on "$SIM_DIR/usb-bus.sock". Each
// device on it is a model (UsbDeviceModel): its descriptors, its configurations, its strings,
// its class and vendor requests and the bytes of its endpoints. The bus does the rest as a host
// controller and the host stack would: device numbers, insertion and removal reports, which
// client holds which interface (one at a time), the selected configuration and alternate
// settings, pipes that must name an endpoint of the current setting, transfer time-outs, halted
// endpoints, standard string requests. The bus state is kept in "$SIM_DIR/usb-bus.txt" (one
// line per device, replaced atomically) and every request is logged to "$SIM_DIR/usb-sim.log".
//
// Faults chosen in the options serve every model: per bulk transfer an error completion with N
// bytes, a completion that never comes (with the abort confirmed or not), a refused issue, or a
// failing set-up call on the host side; the main device reported twice or removed right after a
// host connected; more plain devices beside it.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct BulkFault {
  enum Kind { kError, kHang, kHangNoAbort, kRefuse };
  bool in = false;     // direction: IN (to the car) or OUT (from the car)
  unsigned nth = 1;    // ordinal of the transfer in that direction (on `ep` when set), from 1
  uint8_t ep = 0;      // only transfers on this endpoint count (0: any)
  Kind kind = kError;
  uint32_t bytes = 0;  // kError: bytes moved before the error
};

// "in:2:error:100", "out:1:error:0", "in:1:hang", "in:1:hang-noabort", "out:3:refuse"; the
// direction may name an endpoint in hexadecimal ("in@87:3:error:0": the third IN transfer on 0x87).
bool parseBulkFault(const std::string& text, BulkFault* out);

struct UsbSetup {
  uint8_t rtype = 0, request = 0;
  uint16_t value = 0, index = 0, length = 0;
};

class UsbDeviceModel;

// What a model may ask of its bus while the bus calls it (on the bus's thread).
class UsbBusPort {
 public:
  virtual ~UsbBusPort() = default;
  // The device leaves the bus after leaveMs; when `next` is set, what it makes comes back
  // returnMs later under the next free device number (generation + 1). No `next`: it stays away.
  virtual void reenumerate(unsigned leaveMs, unsigned returnMs,
                           std::function<std::unique_ptr<UsbDeviceModel>()> next) = 0;
  // One line into the bus log.
  virtual void note(const std::string& line) = 0;
  virtual uint8_t devno() const = 0;
};

// One simulated device. Every call but wake() comes from the bus's thread; a model whose bytes
// are queued from other threads guards them itself and calls the wake function.
class UsbDeviceModel {
 public:
  virtual ~UsbDeviceModel() = default;
  virtual uint16_t vendor() const = 0;
  virtual uint16_t product() const = 0;
  virtual uint8_t deviceClass() const { return 0; }
  // Every configuration as its descriptor set (configuration descriptor and everything under
  // it, wTotalLength filled in), in the order the device describes them.
  virtual std::vector<std::vector<uint8_t>> configurations() const = 0;
  // The configuration value that is selected when the device arrives.
  virtual uint8_t initialConfiguration() const { return 1; }
  // Whether the host stack reports this interface of the selected configuration (a device that
  // is slow to bring one up says no).
  virtual bool reported(uint8_t config, uint8_t iface) const {
    (void)config;
    (void)iface;
    return true;
  }
  // String descriptor text; false: the device has no such string (the request stalls).
  virtual bool string(uint8_t index, std::string* text) const {
    (void)index;
    (void)text;
    return false;
  }
  // A class or vendor request on the default pipe: the completion status (a USBD_STATUS_*
  // word) and, for IN requests, the answer (cut to wLength by the bus).
  virtual uint32_t control(UsbBusPort& port, const UsbSetup& s, const uint8_t* data, size_t n,
                           std::vector<uint8_t>* answer) = 0;
  // Endpoint data: bytes the host sent to an OUT endpoint; bytes waiting for an IN endpoint.
  virtual void fromHost(uint8_t ep, const uint8_t* data, size_t n) {
    (void)ep;
    (void)data;
    (void)n;
  }
  virtual size_t pendingToHost(uint8_t ep) const {
    (void)ep;
    return 0;
  }
  virtual size_t toHost(uint8_t ep, uint8_t* out, size_t cap) {
    (void)ep;
    (void)out;
    (void)cap;
    return 0;
  }
  // Handed over once when the device arrives: wakes the bus when bytes wait for the host.
  virtual void setWake(std::function<void()> wake) { (void)wake; }
  // The host selected a configuration or an alternate setting.
  virtual void configured(uint8_t config) { (void)config; }
  virtual void interfaceSelected(uint8_t iface, uint8_t alternate) {
    (void)iface;
    (void)alternate;
  }
  // The device leaves the bus (unplugged or re-enumerating).
  virtual void leaving() {}
  // The last host program that held an interface of the device let go of it (it detached, or
  // the program ended); the device stays on the bus.
  virtual void released(UsbBusPort& port) { (void)port; }
};

// A device with one interface and no endpoints of its own (a memory stick, a hub's neighbour).
std::unique_ptr<UsbDeviceModel> makePlainDevice(uint16_t vendor, uint16_t product, uint8_t cls,
                                                uint8_t subclass, uint8_t protocol);

// Descriptor builders for models.
std::vector<uint8_t> configurationDescriptor(uint8_t value, uint8_t interfaces,
                                             const std::vector<uint8_t>& body);
std::vector<uint8_t> interfaceDescriptor(uint8_t number, uint8_t alternate, uint8_t endpoints,
                                         uint8_t cls, uint8_t subclass, uint8_t protocol);
std::vector<uint8_t> endpointDescriptor(uint8_t address, uint8_t attributes,
                                        uint16_t maxPacket, uint8_t interval = 0);

struct UsbBusOptions {
  std::string dir;  // SIM_DIR: socket, bus file and log
  uint8_t bus = 1;
  uint8_t devno = 2;                 // where the main device is plugged at first
  bool pluggedAtStart = true;        // false: the bus starts without the main device
  // Makes the main device (at start, and at each plug request).
  std::function<std::unique_ptr<UsbDeviceModel>()> makeMain;
  // More devices, plugged before the main one (in this order, from `devno` on; the main device
  // then takes the next number). Plain devices "vvvv:pppp" go after the main one.
  std::vector<std::function<std::unique_ptr<UsbDeviceModel>()>> before;
  std::vector<std::string> others;
  bool twin = false;                 // the main device is reported twice, without a removal
  bool vanish = false;               // the main device goes away 300 ms after a host connects
  std::vector<BulkFault> bulkFaults;
  std::vector<uint32_t> setupFaults; // ordinals of the host's bulk set-up calls that fail
  size_t maxChunk = 0;               // most bytes one IN transfer delivers (0: as asked)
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

  // Takes the main device (or what it became) off the bus, or plugs a fresh one in at the next
  // free device number. Safe from any thread and from a signal handler; done by the loop.
  void requestUnplug();
  void requestPlug();
  // Takes the device with that number off the bus (any device; safe from any thread).
  void requestUnplugDevice(uint8_t devno);

  unsigned connects() const;  // host connections greeted (safe from any thread)

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace sim
