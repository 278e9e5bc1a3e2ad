/*
 * Models a phone on the virtual USB bus that changes its configurations when asked for CarPlay,
 * and a second device that does not change. The descriptor builders make the byte strings the bus
 * shows, while the phone model answers control requests and passes its endpoint traffic to an
 * IphoneLink. That link is a set of queues under one mutex, shared between the device before the
 * switch, its successor and the test. A wake callback tells the bus side that new bytes wait for
 * the host.
 */
#include "iphone.h"

#include <algorithm>
#include <cstdio>

#include "usbdi.h"

namespace sim {

namespace {

constexpr uint32_t kStall = USBD_STATUS_CMP_ERR | USBD_STATUS_STALL;

// Interface numbers of a CarPlay configuration.
constexpr uint8_t kMuxIface = 1;
constexpr uint8_t kCommIface = 2;
constexpr uint8_t kMacString = 5;

void append(std::vector<uint8_t>* to, const std::vector<uint8_t>& more) {
  to->insert(to->end(), more.begin(), more.end());
}

// The buffer holds two digits and the NUL of one byte, so 0x0A gives "0a".
std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t k = 0; k < n; ++k) {
    std::snprintf(b, sizeof b, "%02x", p[k]);
    s += b;
  }
  return s;
}

// The phone before the switch: still image (with its pipes) and the accessory interface.
std::vector<uint8_t> plainConfiguration() {
  std::vector<uint8_t> body = interfaceDescriptor(0, 0, 3, 0x06, 0x01, 0x01);
  append(&body, endpointDescriptor(0x81, USB_ATTRIB_BULK, 512));
  append(&body, endpointDescriptor(0x02, USB_ATTRIB_BULK, 512));
  append(&body, endpointDescriptor(0x83, USB_ATTRIB_INTERRUPT, 64, 8));
  append(&body, interfaceDescriptor(1, 0, 0, 0xFF, 0xF0, 0x00));
  return configurationDescriptor(1, 2, body);
}

// Builds one CarPlay configuration; the order matters, since class descriptors and endpoints
// belong to the interface descriptor before them.
std::vector<uint8_t> carplayConfiguration(const IphoneConfig& c) {
  std::vector<uint8_t> body = interfaceDescriptor(0, 0, 2, 0x06, 0x01, 0x01);
  append(&body, endpointDescriptor(0x81, USB_ATTRIB_BULK, 512));
  append(&body, endpointDescriptor(0x02, USB_ATTRIB_BULK, 512));
  append(&body, interfaceDescriptor(kMuxIface, 0, 2, 0xFF, 0xFE, 0x02));
  append(&body, endpointDescriptor(kIphoneMuxIn, USB_ATTRIB_BULK, 512));
  append(&body, endpointDescriptor(kIphoneMuxOut, USB_ATTRIB_BULK, 512));
  // Normally the data interface is 3. With `stray` it is 4 and an unrelated vendor interface takes
  // 3, so a host finds the right one only by reading the union descriptor, not by adding 1 to the
  // communication interface.
  const uint8_t data = c.stray ? kCommIface + 2 : kCommIface + 1;
  append(&body, interfaceDescriptor(kCommIface, 0, 1, 0x02, 0x0D, 0x00));
  append(&body, {5, USB_DESC_CS_INTERFACE, 0x00, 0x10, 0x01});             // header, CDC 1.10
  append(&body, {5, USB_DESC_CS_INTERFACE, 0x06, kCommIface, data});       // union
  // The bytes 0xEA 0x05 are the largest segment size, little-endian: 0x05EA = 1514.
  append(&body, {13, USB_DESC_CS_INTERFACE, 0x0F, kMacString, 0, 0, 0, 0,  // Ethernet
                 0xEA, 0x05, 0, 0, 0});
  append(&body, {6, USB_DESC_CS_INTERFACE, 0x1A, 0x00, 0x01, 0x00});       // NCM 1.0
  append(&body, endpointDescriptor(kIphoneNotify, USB_ATTRIB_INTERRUPT, 64, 8));
  // Counts interface numbers, not alternate settings: 0 to 3 make four, although the data
  // interface is described twice below.
  uint8_t count = 4;
  if (c.stray) {
    append(&body, interfaceDescriptor(kCommIface + 1, 0, 0, 0xFF, 0xF0, 0x00));
    count = 5;
  }
  append(&body, interfaceDescriptor(data, 0, 0, 0x0A, 0x00, 0x01));
  // Alternate 0 has no endpoints; the bulk pair exists only in alternate 1, so the host must
  // select that before it can move network data.
  append(&body, interfaceDescriptor(data, 1, 2, 0x0A, 0x00, 0x01));
  append(&body, endpointDescriptor(kIphoneNcmIn, USB_ATTRIB_BULK, 512));
  append(&body, endpointDescriptor(kIphoneNcmOut, USB_ATTRIB_BULK, 512));
  return configurationDescriptor(c.value, count, body);
}

class Iphone : public UsbDeviceModel {
 public:
  Iphone(const IphoneOptions& o, bool switched) : opt_(o), switched_(switched) {}
  uint16_t vendor() const override { return 0x05AC; }
  uint16_t product() const override { return opt_.product; }
  std::vector<std::vector<uint8_t>> configurations() const override {
    std::vector<std::vector<uint8_t>> out = {plainConfiguration()};
    // The plain configuration stays first after the switch as well; the CarPlay ones are added
    // behind it.
    if (switched_)
      for (const IphoneConfig& c : opt_.carplayConfigs) out.push_back(carplayConfiguration(c));
    return out;
  }
  bool string(uint8_t index, std::string* text) const override {
    switch (index) {
      case 1: *text = "Apple Inc."; return true;
      case 2: *text = "iPhone"; return true;
      case 3: *text = "00008101000A1B2C3D4E5F60"; return true;
      case kMacString:
        // A missing string is reported as false although the Ethernet descriptor still names its
        // index.
        if (!switched_ || opt_.noMac) return false;
        *text = opt_.mac;
        return true;
      default: return false;
    }
  }
  void configured(uint8_t config) override { config_ = config; }
  bool reported(uint8_t config, uint8_t iface) const override {
    // Configuration 1 is exempt because its interface 1 is the accessory interface, not the
    // multiplexor.
    return !(opt_.hideMux && config != 1 && iface == kMuxIface);
  }
  // Answers the CarPlay vendor request in either state, and hands class requests to ncm() outside
  // configuration 1. What is left stalls.
  uint32_t control(UsbBusPort& port, const UsbSetup& s, const uint8_t* data, size_t n,
                   std::vector<uint8_t>* answer) override {
    if (s.rtype == 0xC0 && s.request == 0x52) {
      opt_.link->countCarplayRequest();
      port.note("carplay request dev=" + std::to_string(port.devno()) +
                " value=" + std::to_string(s.value) + " index=" + std::to_string(s.index));
      // The one-byte answer is given even by a phone that has already switched; only an unswitched
      // one goes on to leave the bus.
      answer->push_back(1);
      if (!switched_) {
        // The factory captures a copy of the options instead of this object. The copy shares the
        // same link, so queues, counters and log carry over to the switched phone.
        IphoneOptions o = opt_;
        std::function<std::unique_ptr<UsbDeviceModel>()> next;
        // With `noReturn` the factory stays empty, so there is no successor device to create.
        if (!o.noReturn) next = [o] { return std::make_unique<Iphone>(o, true); };
        port.reenumerate(o.leaveMs, o.returnMs, next);
      }
      return USBD_STATUS_CMP;
    }
    if ((s.rtype == 0xA1 || s.rtype == 0x21) && config_ != 1) return ncm(port, s, data, n, answer);
    return kStall;
  }
  void setWake(std::function<void()> wake) override { opt_.link->setWake(std::move(wake)); }
  void fromHost(uint8_t ep, const uint8_t* data, size_t n) override {
    opt_.link->fromHost(ep, data, n);
  }
  size_t pendingToHost(uint8_t ep) const override { return opt_.link->pendingToHost(ep); }
  size_t toHost(uint8_t ep, uint8_t* out, size_t cap) override {
    return opt_.link->takeToHost(ep, out, cap);
  }

 private:
  // Handles the class requests and logs each one, stalled ones included. `ok` starts from the
  // conditions common to all of them and is narrowed per request.
  uint32_t ncm(UsbBusPort& port, const UsbSetup& s, const uint8_t* data, size_t n,
               std::vector<uint8_t>* answer) {
    // wIndex must name the communication interface; the same request sent to the data interface
    // stalls.
    bool ok = !opt_.stallNcm && s.index == kCommIface;
    if (ok && s.rtype == 0xA1 && s.request == 0x80) {
      std::array<uint8_t, 28> p = opt_.link->ntbParameters();
      answer->assign(p.begin(), p.end());
    } else if (ok && s.rtype == 0x21 && s.request == 0x84) {
      // Only the values 0 and 1 are accepted; the choice is logged but not stored.
      ok = s.value == 0 || s.value == 1;
    } else if (ok && s.rtype == 0x21 && s.request == 0x86) {
      // Both lengths start with the 32-bit size; of the 8-byte form only those first four bytes
      // are used. The check must come before data[0] to data[3] are read.
      ok = n == 4 || n == 8;
      if (ok) {
        // Little-endian: 00 40 00 00 gives 0x4000 = 16384.
        opt_.link->setInputSize(static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                                static_cast<uint32_t>(data[2]) << 16 |
                                static_cast<uint32_t>(data[3]) << 24);
      }
    } else {
      ok = false;
    }
    char line[160];
    // snprintf cuts the line to the buffer, so long request data shortens the logged text.
    std::snprintf(line, sizeof line, "ncm request=%02x value=%u index=%u length=%u data=%s -> %s",
                  s.request, s.value, s.index, s.length, hex(data, n).c_str(),
                  ok ? "ok" : "stall");
    opt_.link->logRequest(line);
    port.note(line);
    return ok ? USBD_STATUS_CMP : kStall;
  }

  IphoneOptions opt_;
  bool switched_;
  // Starts at 1, so class requests stall until configured() reports another configuration.
  uint8_t config_ = 1;
};

class OtherApple : public UsbDeviceModel {
 public:
  uint16_t vendor() const override { return 0x05AC; }
  uint16_t product() const override { return 0x1395; }
  std::vector<std::vector<uint8_t>> configurations() const override {
    std::vector<uint8_t> body = interfaceDescriptor(0, 0, 0, 0x01, 0x01, 0x00);
    append(&body, interfaceDescriptor(1, 0, 0, 0x03, 0x00, 0x00));
    return {configurationDescriptor(1, 2, body)};
  }
  // Leaves a note in the bus log so that a test can see the misdirected request, then stalls it
  // like every other request.
  uint32_t control(UsbBusPort& port, const UsbSetup& s, const uint8_t*, size_t,
                   std::vector<uint8_t>*) override {
    if (s.rtype == 0xC0 && s.request == 0x52)
      port.note("carplay request to a device that is no iPhone dev=" +
                std::to_string(port.devno()));
    return kStall;
  }
};

}  // namespace

// Fields are written little-endian at fixed offsets, so 16384 at offset 4 becomes 00 40 00 00.
// Bytes 14 and 15 are not written and keep the zero from the initialisation.
std::array<uint8_t, 28> defaultNtbParameters() {
  std::array<uint8_t, 28> p{};
  auto put16 = [&](size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v);
    p[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, static_cast<uint16_t>(v));
    put16(at + 2, static_cast<uint16_t>(v >> 16));
  };
  put16(0, 28);       // wLength
  put16(2, 0x0001);   // bmNtbFormatsSupported: 16-bit
  put32(4, 16384);    // dwNtbInMaxSize
  put16(8, 4);        // wNdpInDivisor
  put16(10, 0);       // wNdpInPayloadRemainder
  put16(12, 4);       // wNdpInAlignment
  put32(16, 16384);   // dwNtbOutMaxSize
  put16(20, 4);       // wNdpOutDivisor
  put16(22, 0);       // wNdpOutPayloadRemainder
  put16(24, 4);       // wNdpOutAlignment
  put16(26, 1);       // wNtbOutMaxDatagrams
  return p;
}

// The callback is copied under the lock and called after it is released. Calling it with the lock
// held would deadlock as soon as it came back into this object, since the mutex is not recursive.
void IphoneLink::toHost(Pipe p, const std::vector<uint8_t>& bytes) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> g(m_);
    toHost_[p].insert(toHost_[p].end(), bytes.begin(), bytes.end());
    wake = wake_;
  }
  if (wake) wake();
}

void IphoneLink::notify(const std::vector<uint8_t>& message) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> g(m_);
    // Queued as a whole message, unlike the pipes' loose bytes, so the bounds between
    // notifications survive.
    notes_.push_back(message);
    wake = wake_;
  }
  if (wake) wake();
}

// Copy and clear happen under one lock, so bytes arriving meanwhile are either in this result or
// in the next.
std::vector<uint8_t> IphoneLink::takeFromHost(Pipe p) {
  std::lock_guard<std::mutex> g(m_);
  std::vector<uint8_t> out(fromHost_[p].begin(), fromHost_[p].end());
  fromHost_[p].clear();
  return out;
}

void IphoneLink::setInputSize(uint32_t n) {
  std::lock_guard<std::mutex> g(m_);
  inSize_ = n;
}

uint32_t IphoneLink::inputSize() const {
  std::lock_guard<std::mutex> g(m_);
  return inSize_;
}

size_t IphoneLink::fromHostSize(Pipe p) const {
  std::lock_guard<std::mutex> g(m_);
  return fromHost_[p].size();
}

void IphoneLink::setNtbParameters(const std::array<uint8_t, 28>& p) {
  std::lock_guard<std::mutex> g(m_);
  ntb_ = p;
  ntbSet_ = true;
}

std::array<uint8_t, 28> IphoneLink::ntbParameters() const {
  std::lock_guard<std::mutex> g(m_);
  // The default holds until a test sets its own structure; a flag is used so that an all-zero
  // structure can be scripted too.
  return ntbSet_ ? ntb_ : defaultNtbParameters();
}

void IphoneLink::clear() {
  std::lock_guard<std::mutex> g(m_);
  for (auto& q : toHost_) q.clear();
  for (auto& q : fromHost_) q.clear();
  notes_.clear();
  inSize_ = 0;
}

unsigned IphoneLink::carplayRequests() const {
  std::lock_guard<std::mutex> g(m_);
  return carplay_;
}

std::string IphoneLink::requestLog() const {
  std::lock_guard<std::mutex> g(m_);
  return log_;
}

void IphoneLink::setWake(std::function<void()> wake) {
  std::lock_guard<std::mutex> g(m_);
  wake_ = std::move(wake);
}

void IphoneLink::countCarplayRequest() {
  std::lock_guard<std::mutex> g(m_);
  ++carplay_;
}

void IphoneLink::logRequest(const std::string& line) {
  std::lock_guard<std::mutex> g(m_);
  log_ += line + "\n";
}

// Data for an endpoint other than the two bulk OUT ones is dropped.
void IphoneLink::fromHost(uint8_t ep, const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> g(m_);
  if (ep == kIphoneMuxOut) fromHost_[kMux].insert(fromHost_[kMux].end(), data, data + n);
  if (ep == kIphoneNcmOut) fromHost_[kNcm].insert(fromHost_[kNcm].end(), data, data + n);
}

size_t IphoneLink::pendingToHost(uint8_t ep) const {
  std::lock_guard<std::mutex> g(m_);
  if (ep == kIphoneMuxIn) return toHost_[kMux].size();
  if (ep == kIphoneNcmIn) return toHost_[kNcm].size();
  // An empty notification counts as 1 byte; with 0 it would look as if nothing waited and would
  // block the queue behind it.
  if (ep == kIphoneNotify) return notes_.empty() ? 0 : std::max<size_t>(notes_.front().size(), 1);
  return 0;
}

// The interrupt endpoint gives one notification per call, the bulk ones as many bytes as fit.
// `out` must have room for `cap` bytes; 0 means nothing was waiting, an empty notification, or an
// endpoint without a queue.
size_t IphoneLink::takeToHost(uint8_t ep, uint8_t* out, size_t cap) {
  std::lock_guard<std::mutex> g(m_);
  if (ep == kIphoneNotify) {
    if (notes_.empty()) return 0;
    std::vector<uint8_t> m = std::move(notes_.front());
    // The message leaves the queue whole, so bytes beyond `cap` are not kept for a second
    // transfer.
    notes_.pop_front();
    size_t n = std::min(cap, m.size());
    std::copy(m.begin(), m.begin() + static_cast<long>(n), out);
    return n;
  }
  std::deque<uint8_t>* q = ep == kIphoneMuxIn ? &toHost_[kMux]
                           : ep == kIphoneNcmIn ? &toHost_[kNcm]
                                                : nullptr;
  if (q == nullptr) return 0;
  size_t n = std::min(cap, q->size());
  std::copy(q->begin(), q->begin() + static_cast<long>(n), out);
  // Only the copied bytes go: with 700 queued and a cap of 512, 188 stay for the next call.
  q->erase(q->begin(), q->begin() + static_cast<long>(n));
  return n;
}

std::unique_ptr<UsbDeviceModel> makeIphone(const IphoneOptions& o) {
  IphoneOptions opt = o;
  // Made in the local copy, so a test that wants to reach the queues must pass its own link.
  if (!opt.link) opt.link = std::make_shared<IphoneLink>();
  return std::make_unique<Iphone>(opt, o.switched);
}

std::unique_ptr<UsbDeviceModel> makeOtherAppleDevice() { return std::make_unique<OtherApple>(); }

}  // namespace sim
