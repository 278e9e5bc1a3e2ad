/*
 * Models the phone as two USB devices, one before and one after the switch, which share a single
 * handler for the accessory requests. The bus builds its first device through makeMain; a START
 * request then hands the bus a factory for the Accessory that takes the first one's place. From
 * there host data on the OUT endpoint goes into an AaPhone engine, and that engine's pending
 * output is drawn off on the IN endpoint. What the phone saw goes into a shared Seen record, which
 * outlasts either device and is read under its own lock.
 */
#include "android_bus.h"

#include <algorithm>
#include <mutex>

#include "usbdi.h"

namespace sim {

// Shared by AndroidBus, both device models and the re-enumeration factory, so it stays valid
// whichever of them goes first. The lock guards both fields.
struct AndroidBus::Seen {
  std::mutex lock;
  std::vector<std::string> strings;
  std::string closedReason;
};

namespace {

// Bit 7 of an endpoint address is the direction: 0x81 is endpoint 1 towards the host, 0x01
// endpoint 1 away from it.
constexpr uint8_t kAccessoryIn = 0x81;
constexpr uint8_t kAccessoryOut = 0x01;
constexpr uint32_t kStall = USBD_STATUS_CMP_ERR | USBD_STATUS_STALL;

// 512 bytes is the packet size of a high-speed bulk endpoint. An interface that takes this pair
// has to announce two endpoints.
std::vector<uint8_t> bulkPair(uint8_t in, uint8_t out) {
  std::vector<uint8_t> a = endpointDescriptor(in, USB_ATTRIB_BULK, 512);
  std::vector<uint8_t> b = endpointDescriptor(out, USB_ATTRIB_BULK, 512);
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void append(std::vector<uint8_t>* to, const std::vector<uint8_t>& more) {
  to->insert(to->end(), more.begin(), more.end());
}

// Declared ahead because both classes call it, while its START branch needs the complete Accessory
// type.
uint32_t accessoryRequest(const AndroidBusOptions& opt,
                          const std::shared_ptr<AndroidBus::Seen>& seen, UsbBusPort& port,
                          const UsbSetup& s, const uint8_t* data, size_t n,
                          std::vector<uint8_t>* answer);

// The accessory the phone became: its bulk pair is the Android Auto byte stream.
class Accessory : public UsbDeviceModel {
 public:
  Accessory(const AndroidBusOptions& o, std::shared_ptr<AndroidBus::Seen> seen)
      : opt_(o), seen_(std::move(seen)), phone_(std::make_unique<AaPhone>(o.phone)) {}
  ~Accessory() override {
    extras_.reset();  // before the phone it uses
  }
  uint16_t vendor() const override { return 0x18D1; }
  uint16_t product() const override { return opt_.accessoryProduct; }
  std::vector<std::vector<uint8_t>> configurations() const override {
    std::vector<uint8_t> body = interfaceDescriptor(0, 0, 2, 0xFF, 0xFF, 0x00);
    append(&body, bulkPair(kAccessoryIn, kAccessoryOut));
    uint8_t n = 1;
    // Product 0x2D01 carries a second interface, announced with no endpoints. The count n must
    // match the interfaces appended to the body.
    if (opt_.accessoryProduct == 0x2D01) {
      append(&body, interfaceDescriptor(1, 0, 0, 0xFF, 0x42, 0x01));
      n = 2;
    }
    return {configurationDescriptor(1, n, body)};
  }
  uint32_t control(UsbBusPort& port, const UsbSetup& s, const uint8_t* data, size_t n,
                   std::vector<uint8_t>* answer) override {
    return accessoryRequest(opt_, seen_, port, s, data, n, answer);  // it still answers them
  }
  void setWake(std::function<void()> wake) override {
    // Kept as a member because released() has to give the same callback to a replacement engine.
    // The callback is set before attachPhone runs, so output caused by the attached side can
    // already be announced.
    wake_ = std::move(wake);
    phone_->setOutputNotify(wake_);
    if (opt_.attachPhone) extras_ = opt_.attachPhone(*phone_);
  }
  // A phone whose projection restarts: the session the car left is over, a new one begins with
  // the next version exchange.
  void released(UsbBusPort& port) override {
    // An engine that has seen no version request has no session to end, so letting go of a fresh
    // accessory changes nothing.
    if (!opt_.projectionRestarts || phone_->versionRequests() == 0) return;
    // Reads the old engine's close reason, so it has to come before the engine is replaced.
    port.note("projection restarts dev=" + std::to_string(port.devno()) + " (" +
              (phone_->closed() ? phone_->closeReason() : std::string("the car let go")) + ")");
    extras_.reset();  // before the phone it uses
    phone_ = std::make_unique<AaPhone>(opt_.phone);
    // The new engine knows nothing of the old one's callback or attached side; both are set up
    // again in the order setWake() uses.
    phone_->setOutputNotify(wake_);
    if (opt_.attachPhone) extras_ = opt_.attachPhone(*phone_);
  }
  void fromHost(uint8_t ep, const uint8_t* data, size_t n) override {
    if (ep == kAccessoryOut) phone_->fromCar(data, n);
  }
  // Tests the same endpoint as toHost(), so that the announced amount and the bytes delivered
  // belong to the same stream.
  size_t pendingToHost(uint8_t ep) const override {
    return ep == kAccessoryIn ? phone_->pendingToCar() : 0;
  }
  size_t toHost(uint8_t ep, uint8_t* out, size_t cap) override {
    return ep == kAccessoryIn ? phone_->toCar(out, cap) : 0;
  }
  // Copies the reason out while the engine still exists. A later accessory that leaves overwrites
  // it.
  void leaving() override {
    std::lock_guard<std::mutex> g(seen_->lock);
    seen_->closedReason = phone_->closeReason();
  }

 private:
  AndroidBusOptions opt_;
  std::shared_ptr<AndroidBus::Seen> seen_;
  std::unique_ptr<AaPhone> phone_;
  std::shared_ptr<void> extras_;
  std::function<void()> wake_;
};

// The phone before the switch: media transfer and debug interfaces, the accessory requests.
class Phone : public UsbDeviceModel {
 public:
  Phone(const AndroidBusOptions& o, std::shared_ptr<AndroidBus::Seen> seen)
      : opt_(o), seen_(std::move(seen)) {}
  uint16_t vendor() const override { return opt_.vendor; }
  uint16_t product() const override { return opt_.product; }
  std::vector<std::vector<uint8_t>> configurations() const override {
    std::vector<uint8_t> body = interfaceDescriptor(0, 0, 2, 0x06, 0x01, 0x01);
    append(&body, bulkPair(0x81, 0x01));
    append(&body, interfaceDescriptor(1, 0, 2, 0xFF, 0x42, 0x01));
    // The second pair uses endpoint number 3, since addresses must be unique within a
    // configuration.
    append(&body, bulkPair(0x83, 0x03));
    return {configurationDescriptor(1, 2, body)};
  }
  uint32_t control(UsbBusPort& port, const UsbSetup& s, const uint8_t* data, size_t n,
                   std::vector<uint8_t>* answer) override {
    return accessoryRequest(opt_, seen_, port, s, data, n, answer);
  }

 private:
  AndroidBusOptions opt_;
  std::shared_ptr<AndroidBus::Seen> seen_;
};

// The accessory requests, as the phone and the accessory it became answer them.
uint32_t accessoryRequest(const AndroidBusOptions& opt,
                          const std::shared_ptr<AndroidBus::Seen>& seen, UsbBusPort& port,
                          const UsbSetup& s, const uint8_t* data, size_t n,
                          std::vector<uint8_t>* answer) {
  if (s.rtype == 0xC0 && s.request == 51) {
    // Low byte first: version 2 is sent as 02 00. With protocolBytes at 1 only 02 goes out, and
    // with 0 the request still completes, but with an empty answer.
    uint8_t v[2] = {static_cast<uint8_t>(opt.protocolVersion),
                    static_cast<uint8_t>(opt.protocolVersion >> 8)};
    answer->assign(v, v + std::min(opt.protocolBytes, 2u));
    return USBD_STATUS_CMP;
  }
  if (s.rtype == 0x40 && s.request == 52) {
    std::string text(reinterpret_cast<const char*>(data), n);
    // Drops one terminating zero, so the recorded value compares equal to plain text whether or
    // not the host sent the terminator.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    uint32_t status = kStall;
    // Only indexes up to 5 are accepted. With failString at 3, string 3 stalls and is not
    // recorded, while 0, 1, 2, 4 and 5 are; the default of -1 lets all six through.
    if (static_cast<int>(s.index) != opt.failString && s.index <= 5) {
      status = USBD_STATUS_CMP;
      std::lock_guard<std::mutex> g(seen->lock);
      seen->strings.push_back(text);
    }
    port.note("string index=" + std::to_string(s.index) + " value=\"" + text + "\" -> " +
              (status == USBD_STATUS_CMP ? "ok" : "stall"));
    return status;
  }
  // With failStart set the request falls through to the final stall and the device stays on the
  // bus.
  if (s.rtype == 0x40 && s.request == 53 && !opt.failStart) {
    port.note("start dev=" + std::to_string(port.devno()));
    // The factory holds its own copies of the options and the Seen pointer, because opt and seen
    // here refer to members of the device that is about to be replaced.
    port.reenumerate(opt.leaveMs, opt.returnMs,
                     [opt, seen] { return std::make_unique<Accessory>(opt, seen); });
    return USBD_STATUS_CMP;
  }
  return kStall;
}

}  // namespace

AndroidBus::AndroidBus(const AndroidBusOptions& o) : seen_(std::make_shared<Seen>()) {
  UsbBusOptions b;
  b.dir = o.dir;
  b.bus = o.bus;
  b.devno = o.devno;
  b.pluggedAtStart = o.pluggedAtStart;
  b.others = o.others;
  b.twin = o.twin;
  b.vanish = o.vanish;
  b.bulkFaults = o.bulkFaults;
  b.setupFaults = o.setupFaults;
  b.maxChunk = o.maxChunk;
  // A local copy lets the factory capture the pointer itself instead of the AndroidBus object.
  std::shared_ptr<Seen> seen = seen_;
  b.makeMain = [o, seen]() -> std::unique_ptr<UsbDeviceModel> {
    if (o.accessoryAtStart) return std::make_unique<Accessory>(o, seen);
    return std::make_unique<Phone>(o, seen);
  };
  bus_ = std::make_unique<UsbBus>(b);
}

AndroidBus::~AndroidBus() { bus_.reset(); }

std::vector<std::string> AndroidBus::strings() const {
  std::lock_guard<std::mutex> g(seen_->lock);
  return seen_->strings;
}

// Empty until an accessory has left the bus, as only Accessory::leaving() writes it.
std::string AndroidBus::accessoryPhoneClosedReason() const {
  std::lock_guard<std::mutex> g(seen_->lock);
  return seen_->closedReason;
}

}  // namespace sim
