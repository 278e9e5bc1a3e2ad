/*
 * Plays a USB bus over a Unix stream socket: clients attach to interfaces of simulated devices and
 * submit transfers that UsbDeviceModel objects answer. open() makes the socket and the first
 * devices; then a single poll loop, in run() or on the thread of startThread(), works on clients,
 * devices, holds, pending transfers and timers. Messages pass through onMessage() to a handler,
 * and IN transfers that cannot finish at once wait until serveIn() fills or times them out. Plug
 * and unplug requests set an atomic and write to the wake pipe for the loop. Number and generation
 * together identify a device, so stale messages find nothing.
 */
#include "usb_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "usbd_wire.h"
#include "usbdi.h"
#include "vyn_clock.h"
#include "vyn_files.h"

namespace sim {

namespace {

using usbd_wire::Reader;
using usbd_wire::Writer;

// Empty fields are kept: "a::b" gives "a", "" and "b", and an empty string gives one empty field.
// The result has one field more than there are separators, which the size checks in
// parseBulkFault() rely on.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t p = s.find(sep, at);
    out.push_back(s.substr(at, p == std::string::npos ? std::string::npos : p - at));
    if (p == std::string::npos) return out;
    at = p + 1;
  }
}

// Nine digits at most, so the largest value, 999999999, fits a 32-bit unsigned long and std::stoul
// cannot throw. On failure *v is left as it was.
bool parseUnsigned(const std::string& s, unsigned long* v) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *v = std::stoul(s);
  return true;
}

// One interface setting of a configuration as its descriptors give it.
struct Setting {
  uint8_t number = 0, alternate = 0, cls = 0, subclass = 0, protocol = 0;
  std::vector<std::pair<uint8_t, uint8_t>> endpoints;  // address, attributes
};
struct ConfigView {
  uint8_t value = 0;
  std::vector<Setting> settings;
};

// Walks the descriptors by their length bytes and collects the interface settings. An endpoint
// goes to the setting last seen before it, and other descriptor types are stepped over. A 9-byte
// configuration, a 9-byte interface and a 7-byte endpoint are read at offsets 0, 9 and 18, and the
// walk ends at 25.
ConfigView parseConfig(const std::vector<uint8_t>& c) {
  ConfigView v;
  if (c.size() >= 9) v.value = c[5];
  size_t at = 0;
  while (at + 2 <= c.size()) {
    uint8_t len = c[at], type = c[at + 1];
    // A length of 0 would keep the loop on the same spot for ever, and one past the end would read
    // outside the vector. The settings found so far are kept.
    if (len < 2 || at + len > c.size()) break;
    if (type == USB_DESC_INTERFACE && len >= 9) {
      Setting s;
      s.number = c[at + 2];
      s.alternate = c[at + 3];
      s.cls = c[at + 5];
      s.subclass = c[at + 6];
      s.protocol = c[at + 7];
      v.settings.push_back(s);
    } else if (type == USB_DESC_ENDPOINT && len >= 7 && !v.settings.empty()) {
      v.settings.back().endpoints.emplace_back(c[at + 2], c[at + 3]);
    }
    at += len;
  }
  return v;
}

// A model with the state the bus keeps for it. The two maps hold only departures from the default:
// an interface missing from alternates is at alternate 0, an endpoint missing from halted is not
// halted. Devices are stored by value in a vector, so a Device pointer is good only until a device
// is added or removed.
struct Device {
  uint8_t devno = 0;
  uint16_t generation = 0;
  bool main = false;
  std::unique_ptr<UsbDeviceModel> model;
  std::vector<std::vector<uint8_t>> raw;  // configuration descriptor sets
  std::vector<ConfigView> configs;
  uint8_t config = 1;                       // selected configuration value
  std::map<uint8_t, uint8_t> alternates;    // interface -> selected alternate
  std::map<uint8_t, bool> halted;           // endpoint -> halted after an error

  // Null when no configuration has the selected value. Callers then treat the device as one
  // without interfaces.
  const ConfigView* current() const {
    for (const ConfigView& c : configs)
      if (c.value == config) return &c;
    return nullptr;
  }
  // The endpoint's attributes when it belongs to the current setting of its interface.
  bool endpoint(uint8_t ep, uint8_t* attributes) const {
    const ConfigView* c = current();
    if (c == nullptr) return false;
    for (const Setting& s : c->settings) {
      auto a = alternates.find(s.number);
      // Only the selected alternate counts. If interface 1 has its endpoints in alternate 1 alone,
      // they are not found until alternates[1] is 1.
      if (s.alternate != (a == alternates.end() ? 0 : a->second)) continue;
      for (const auto& e : s.endpoints)
        if (e.first == ep) {
          *attributes = e.second;
          return true;
        }
    }
    return false;
  }
};

// A transfer that waits for its end. It names its client by descriptor and its device by number
// and generation instead of by pointer, so it stays valid while the vectors of clients and devices
// change.
struct Pending {
  int client = -1;
  uint32_t seq = 0;
  uint8_t devno = 0;
  uint16_t generation = 0;
  uint8_t ep = 0;
  uint32_t length = 0;
  int64_t deadline = 0;  // 0: none
  // A hanging transfer gets no data and no timeout from serveIn(). It ends by an abort, if
  // abortable, by the device's removal or by its client's disconnect.
  bool hang = false;
  bool abortable = true;
  bool error = false;    // complete with an error after errorBytes
  uint32_t errorBytes = 0;
};

// An interface a client attached to.
struct Hold {
  // The client's socket descriptor. An interface has at most one hold: onAttach() refuses a second
  // client and adds nothing when the holder attaches again.
  int client = -1;
  uint8_t devno = 0;
  uint16_t generation = 0;
  uint8_t config = 0, iface = 0;
};

struct Client {
  int fd = -1;
  usbd_wire::Assembler in;
  // Set by the hello. Until then other messages are dropped without a reply, and the client gets
  // no insert or remove notices.
  bool greeted = false;
};

// A device with one configuration and one interface without endpoints. It stalls each control
// request that reaches it; string requests are answered by the bus before the model is asked.
class PlainDevice : public UsbDeviceModel {
 public:
  PlainDevice(uint16_t v, uint16_t p, uint8_t c, uint8_t s, uint8_t pr)
      : vendor_(v), product_(p), cls_(c), sub_(s), proto_(pr) {}
  uint16_t vendor() const override { return vendor_; }
  uint16_t product() const override { return product_; }
  std::vector<std::vector<uint8_t>> configurations() const override {
    return {configurationDescriptor(1, 1, interfaceDescriptor(0, 0, 0, cls_, sub_, proto_))};
  }
  uint32_t control(UsbBusPort&, const UsbSetup&, const uint8_t*, size_t,
                   std::vector<uint8_t>*) override {
    return USBD_STATUS_CMP_ERR | USBD_STATUS_STALL;
  }

 private:
  uint16_t vendor_, product_;
  uint8_t cls_, sub_, proto_;
};

}  // namespace

std::unique_ptr<UsbDeviceModel> makePlainDevice(uint16_t vendor, uint16_t product, uint8_t cls,
                                                uint8_t subclass, uint8_t protocol) {
  return std::make_unique<PlainDevice>(vendor, product, cls, subclass, protocol);
}

// The total length can be filled in only after the body is appended, low byte first: one interface
// and two endpoints make 9 + 9 + 14 = 32 bytes, so c[2] is 32 and c[3] is 0. The interface count
// is taken from the caller and not checked against the body.
std::vector<uint8_t> configurationDescriptor(uint8_t value, uint8_t interfaces,
                                             const std::vector<uint8_t>& body) {
  std::vector<uint8_t> c = {9, USB_DESC_CONFIGURATION, 0, 0, interfaces, value, 0, 0x80, 250};
  c.insert(c.end(), body.begin(), body.end());
  c[2] = static_cast<uint8_t>(c.size());
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}

// The endpoint count goes into the descriptor as given. The bus itself goes by the endpoint
// descriptors that follow, so the caller must keep the two in step for clients that read the
// count.
std::vector<uint8_t> interfaceDescriptor(uint8_t number, uint8_t alternate, uint8_t endpoints,
                                         uint8_t cls, uint8_t subclass, uint8_t protocol) {
  return {9, USB_DESC_INTERFACE, number, alternate, endpoints, cls, subclass, protocol, 0};
}

// The packet size is stored low byte first: 512 (0x0200) becomes 0x00, 0x02.
std::vector<uint8_t> endpointDescriptor(uint8_t address, uint8_t attributes, uint16_t maxPacket,
                                        uint8_t interval) {
  return {7, USB_DESC_ENDPOINT, address, attributes, static_cast<uint8_t>(maxPacket),
          static_cast<uint8_t>(maxPacket >> 8), interval};
}

// Reads DIRECTION[@ENDPOINT]:NTH:KIND, with a byte count as fourth field for "error" alone.
// "in@81:3:error:100" makes the third transfer on endpoint 0x81 fail after 100 bytes. *out is
// written only when the whole text is good.
bool parseBulkFault(const std::string& text, BulkFault* out) {
  std::vector<std::string> f = split(text, ':');
  if (f.size() < 3) return false;
  BulkFault b;
  std::string dir = f[0];
  size_t at = dir.find('@');
  if (at != std::string::npos) {
    char* end = nullptr;
    const std::string ep = dir.substr(at + 1);
    unsigned long v = std::strtoul(ep.c_str(), &end, 16);
    if (ep.empty() || *end != '\0' || v == 0 || v > 0xFF) return false;
    b.ep = static_cast<uint8_t>(v);
    dir = dir.substr(0, at);
  }
  if (dir == "in") b.in = true;
  else if (dir == "out") b.in = false;
  else return false;
  // The endpoint's direction bit must agree with the word before it. "in@02" is refused: 0x02 is
  // an OUT endpoint, so such a fault could match no transfer.
  if (b.ep != 0 && ((b.ep & USB_ENDPOINT_IN) != 0) != b.in) return false;
  unsigned long n = 0;
  // Ordinals start at 1, because onSubmit() raises its counters before it compares them.
  if (!parseUnsigned(f[1], &n) || n == 0) return false;
  b.nth = static_cast<unsigned>(n);
  if (f[2] == "error") {
    if (f.size() != 4 || !parseUnsigned(f[3], &n) || n > 65536) return false;
    b.kind = BulkFault::kError;
    b.bytes = static_cast<uint32_t>(n);
  } else if (f.size() != 3) {
    return false;
  } else if (f[2] == "hang") {
    b.kind = BulkFault::kHang;
  } else if (f[2] == "hang-noabort") {
    b.kind = BulkFault::kHangNoAbort;
  } else if (f[2] == "refuse") {
    b.kind = BulkFault::kRefuse;
  } else {
    return false;
  }
  *out = b;
  return true;
}

struct UsbBus::Impl {
  explicit Impl(const UsbBusOptions& o) : opt(o) {}

  UsbBusOptions opt;
  int listenFd = -1;
  std::string sockPath;
  std::vector<Client> clients;
  std::vector<Device> devices;
  std::vector<Pending> pending;
  std::vector<Hold> holds;
  std::vector<std::pair<int64_t, std::function<void()>>> timers;
  unsigned bulkIn = 0, bulkOut = 0;  // transfers seen per direction (for the fault ordinals)
  std::map<uint8_t, unsigned> bulkOnEndpoint;  // the same per endpoint (faults that name one)
  // Numbers are not handed back when a device leaves, so a device that returns gets a new one.
  uint8_t nextDevno = 0;
  uint8_t mainDevno = 0;  // where the main device goes when it is plugged in later
  bool vanishArmed = false;
  FILE* log = nullptr;

  std::thread thread;
  volatile std::sig_atomic_t threadStop = 0;
  // Requests from signal handlers and other threads, taken up once per round of run(). Several of
  // one kind set before the loop looks count as one.
  std::atomic<int> wantUnplug{0};
  std::atomic<int> wantPlug{0};
  // 0 stands for no request, so a device numbered 0 cannot be unplugged this way. A later number
  // replaces one not yet taken up.
  std::atomic<int> wantUnplugDevno{0};

  // Guards connects alone, which the loop raises while another thread may read it through
  // UsbBus::connects().
  mutable std::mutex seenLock;
  unsigned connects = 0;

  // Woken by a device that queued bytes for the host (and by plug requests), so waiting IN
  // transfers are served as soon as the bytes are there.
  int wake[2] = {-1, -1};

  ~Impl() {
    // Every model hears that it is leaving while all of them and the wake pipe still exist. Timers
    // that have not run are dropped with the Impl.
    for (Device& d : devices) d.model->leaving();
    devices.clear();  // the models and their threads go before the wake pipe they write to
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
    for (Client& c : clients) ::close(c.fd);
    if (listenFd >= 0) {
      ::close(listenFd);
      ::unlink(sockPath.c_str());
    }
    if (log) std::fclose(log);
  }

  // Async-signal-safe; a full pipe is already a pending wake-up.
  static void poke(int fd) {
    // Before open() there is no pipe. The request still stands in its atomic, and the loop finds
    // it in its first round.
    if (fd < 0) return;
    const char b = 1;
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
  }

  // Does nothing when the log could not be opened, which open() does not treat as an error. Text
  // beyond 639 characters is cut. The flush after each line lets a reader follow the log while the
  // bus runs.
  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!log) return;
    char line[640];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(log, "%s\n", line);
    std::fflush(log);
  }

  // What a model sees of the bus during a call. It carries the device's number and generation, not
  // a pointer, because the work it schedules may run after the device has gone.
  struct Port : UsbBusPort {
    Port(Impl* i, uint8_t d, uint16_t g) : impl(i), dev(d), gen(g) {}
    Impl* impl;
    uint8_t dev;
    uint16_t gen;
    void reenumerate(unsigned leaveMs, unsigned returnMs,
                     std::function<std::unique_ptr<UsbDeviceModel>()> next) override {
      // Copies for the timer: the Port usually lives on the stack of onControl() or letGo() and is
      // gone when the timer runs. Nothing is removed during this call, so a model may ask for it
      // from inside its own control() or released(). With leaveMs 50 and returnMs 200 the device
      // leaves after about 50 ms and its successor arrives about 200 ms later, with a new number
      // and the next generation.
      Impl* i = impl;
      uint8_t d = dev;
      uint16_t g = gen;
      i->after(leaveMs, [i, d, g, returnMs, next] {
        // The main flag has to be read before removeDevice() destroys the Device. The successor
        // inherits it, so that a later unplug request finds the new device.
        Device* old = i->find(d, g);
        bool main = old && old->main;
        i->removeDevice(d, g);
        if (!next) return;
        i->after(returnMs, [i, g, next, main] {
          uint8_t n = i->nextDevno++;
          i->addDevice(next(), n, static_cast<uint16_t>(g + 1), main);
        });
      });
    }
    void note(const std::string& line) override { impl->note("%s", line.c_str()); }
    uint8_t devno() const override { return dev; }
  };

  // --- devices --------------------------------------------------------------------------

  Device makeDevice(std::unique_ptr<UsbDeviceModel> m, uint8_t devno, uint16_t gen, bool main) {
    Device d;
    d.devno = devno;
    d.generation = gen;
    d.main = main;
    d.raw = m->configurations();
    for (const auto& c : d.raw) d.configs.push_back(parseConfig(c));
    d.config = m->initialConfiguration();
    // The model's callback gets a copy of the descriptor, so the pipe must exist before a device
    // is made; open() creates it first.
    const int wake_fd = wake[1];
    m->setWake([wake_fd] { poke(wake_fd); });
    d.model = std::move(m);
    return d;
  }

  // Lists what an insert notice and the bus file tell of a device. Only alternate 0 is taken, so
  // an interface with several settings appears once, and the model can hide an interface through
  // reported(). Without a current configuration the list is empty.
  usbd_wire::DeviceRecord record(const Device& d) const {
    usbd_wire::DeviceRecord r;
    r.bus = opt.bus;
    r.devno = d.devno;
    r.generation = d.generation;
    r.vendor = d.model->vendor();
    r.product = d.model->product();
    r.cls = d.model->deviceClass();
    r.config = d.config;
    if (const ConfigView* c = d.current())
      for (const Setting& s : c->settings)
        if (s.alternate == 0 && d.model->reported(d.config, s.number))
          r.interfaces.push_back({s.number, s.cls, s.subclass, s.protocol});
    return r;
  }

  // The bytes a successful attach returns after its result code: the device descriptor, one byte
  // with the number of configurations, then each configuration set behind its 16-bit length.
  std::vector<uint8_t> descriptors(const Device& d) {
    Writer w;
    usbd_device_descriptor_t dd{};
    dd.bLength = 18;
    dd.bDescriptorType = USB_DESC_DEVICE;
    dd.bcdUSB = 0x0200;
    dd.bDeviceClass = d.model->deviceClass();
    dd.bMaxPacketSize0 = 64;
    dd.idVendor = d.model->vendor();
    dd.idProduct = d.model->product();
    dd.bcdDevice = 0x0100;
    dd.bNumConfigurations = static_cast<uint8_t>(d.raw.size());
    w.bytes(&dd, sizeof dd);  // little-endian fields, as on the wire (i386)
    w.u8(static_cast<uint8_t>(d.raw.size()));
    for (const auto& c : d.raw) w.u16(static_cast<uint16_t>(c.size())).bytes(c.data(), c.size());
    return std::move(w.data());
  }

  // Both values must match: after a re-enumeration, messages that still carry the old pair get
  // null here, and the handlers answer for a missing device. The pointer is good until the devices
  // change.
  Device* find(uint8_t devno, uint16_t gen) {
    for (Device& d : devices)
      if (d.devno == devno && d.generation == gen) return &d;
    return nullptr;
  }

  // Rewrites the whole file, one line per device, after every change of devices or configuration.
  // Interface numbers are decimal and the class triple is hexadecimal, as in "iface=0:08/06/50";
  // further interfaces follow after commas.
  void writeBusFile() {
    std::string text;
    for (const Device& d : devices) {
      usbd_wire::DeviceRecord r = record(d);
      char line[400];
      std::string ifs;
      for (const auto& i : r.interfaces) {
        char one[24];
        std::snprintf(one, sizeof one, "%s%u:%02x/%02x/%02x", ifs.empty() ? "" : ",", i.number,
                      i.cls, i.subclass, i.protocol);
        ifs += one;
      }
      std::snprintf(line, sizeof line, "bus=%u dev=%u vid=%04x pid=%04x class=%02x iface=%s\n",
                    r.bus, r.devno, r.vendor, r.product, r.cls, ifs.c_str());
      text += line;
    }
    vyn_atomic_replace_text((opt.dir + "/usb-bus.txt").c_str(), text.c_str());
  }

  // Clients that have not said hello are left out, because onHello() lists every device present
  // and they would hear of this one twice.
  void broadcastInsert(const usbd_wire::DeviceRecord& r) {
    Writer w;
    usbd_wire::putDevice(w, r);
    for (Client& c : clients)
      if (c.greeted) usbd_wire::send(c.fd, usbd_wire::kInsert, 0, w.data());
  }

  // The record is taken while d still owns its model; after the move there is none to ask. The bus
  // file is written before the notice goes out, so a client that reads it on the insert finds the
  // device there. The push may move the vector's storage and so ends older Device pointers.
  void addDevice(std::unique_ptr<UsbDeviceModel> m, uint8_t devno, uint16_t gen, bool main) {
    Device d = makeDevice(std::move(m), devno, gen, main);
    usbd_wire::DeviceRecord r = record(d);
    note("arrive bus=%u dev=%u gen=%u id=%04x:%04x", opt.bus, devno, gen, r.vendor, r.product);
    devices.push_back(std::move(d));
    writeBusFile();
    broadcastInsert(r);
  }

  // The model hears leaving() first, then the device and its holds go, so nothing below can find
  // them again. Waiting transfers are completed before the remove notice: a client sees its
  // transfers end first. The arguments are copies on purpose, since callers pass fields of the
  // very Device that is erased here.
  void removeDevice(uint8_t devno, uint16_t gen) {
    auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) {
      return d.devno == devno && d.generation == gen;
    });
    if (it == devices.end()) return;
    note("leave bus=%u dev=%u gen=%u", opt.bus, devno, gen);
    it->model->leaving();
    devices.erase(it);
    holds.erase(std::remove_if(holds.begin(), holds.end(),
                               [&](const Hold& h) {
                                 return h.devno == devno && h.generation == gen;
                               }),
                holds.end());
    writeBusFile();
    // Transfers to the device end: nobody answers any more.
    for (size_t k = 0; k < pending.size();) {
      if (pending[k].devno == devno && pending[k].generation == gen) {
        // Copied out because the erase moves the next transfer into this place.
        Pending p = pending[k];
        pending.erase(pending.begin() + static_cast<long>(k));
        complete(p, USBD_STATUS_CMP_ERR | USBD_STATUS_DEV_NOANSWER, nullptr, 0);
      } else {
        ++k;
      }
    }
    Writer w;
    w.u8(opt.bus).u8(devno).u16(gen);
    for (Client& c : clients)
      if (c.greeted) usbd_wire::send(c.fd, usbd_wire::kRemove, 0, w.data());
  }

  // The function runs later, in the timer part of run(), on the loop's thread. It may add timers
  // and change the devices.
  void after(unsigned ms, std::function<void()> f) {
    timers.emplace_back(vyn_clock_ms() + ms, std::move(f));
  }

  // --- requests ---------------------------------------------------------------------------

  Client* client(int fd) {
    for (Client& c : clients)
      if (c.fd == fd) return &c;
    return nullptr;
  }

  void reply(int fd, uint32_t seq, uint32_t code) {
    Writer w;
    w.u32(code);
    usbd_wire::send(fd, usbd_wire::kResult, seq, w.data());
  }

  // Sends the end of a transfer, if its client is still there, and logs it. It leaves the pending
  // list alone, so the caller must take the entry out. n may be above 0 without data: for a
  // host-to-device transfer it is the number of bytes moved.
  void complete(const Pending& p, uint32_t status, const uint8_t* data, uint32_t n) {
    Writer w;
    w.u32(status).u32(n);
    if (data && n) w.bytes(data, n);
    if (client(p.client)) usbd_wire::send(p.client, usbd_wire::kComplete, p.seq, w.data());
    note("complete ep=%02x status=%08x bytes=%u", p.ep, status, n);
  }

  Device* mainDevice() {
    for (Device& d : devices)
      if (d.main) return &d;
    return nullptr;
  }

  // The welcome carries the set-up faults, a count and then the ordinals, for the client's side to
  // act on; the bus itself makes no use of them. Then the client gets an insert for each device
  // present. Since all this runs on the loop's thread, no other notice can come in between.
  void onHello(Client& c, const usbd_wire::Msg& m) {
    Writer w;
    w.u32(static_cast<uint32_t>(opt.setupFaults.size()));
    for (uint32_t n : opt.setupFaults) w.u32(n);
    usbd_wire::send(c.fd, usbd_wire::kWelcome, m.seq, w.data());
    c.greeted = true;
    {
      std::lock_guard<std::mutex> g(seenLock);
      ++connects;
    }
    note("connect");
    for (const Device& d : devices) {
      Writer r;
      usbd_wire::putDevice(r, record(d));
      usbd_wire::send(c.fd, usbd_wire::kInsert, 0, r.data());
    }
    if (opt.twin) {
      // A hub that reports the device again under a new generation, without a removal.
      if (Device* d = mainDevice()) {
        usbd_wire::DeviceRecord again = record(*d);
        // Only the record is changed, not the device. With the device at generation 1 the client
        // also hears of generation 2, and an attach under 2 finds nothing and gets ENODEV.
        again.generation = static_cast<uint16_t>(again.generation + 1);
        Writer r;
        usbd_wire::putDevice(r, again);
        usbd_wire::send(c.fd, usbd_wire::kInsert, 0, r.data());
        note("reported again bus=%u dev=%u", again.bus, again.devno);
      }
    }
    if (opt.vanish && !vanishArmed) {
      if (Device* d = mainDevice()) {
        // Armed once in the life of the bus, by the first hello that finds a main device. The
        // timer names number and generation, so it does nothing if that device has left within the
        // 300 ms.
        vanishArmed = true;
        uint8_t devno = d->devno;
        uint16_t gen = d->generation;
        after(300, [this, devno, gen] { removeDevice(devno, gen); });
      }
    }
  }

  const Hold* holder(uint8_t devno, uint16_t gen, uint8_t iface) const {
    for (const Hold& h : holds)
      if (h.devno == devno && h.generation == gen && h.iface == iface) return &h;
    return nullptr;
  }

  // Grants an interface of the device's current configuration to one client. A wrong bus, device,
  // configuration or interface gives ENODEV, and an interface held by another client gives EBUSY.
  // The holder may attach again: it gets the descriptors once more but no second hold, so a single
  // detach frees the interface.
  void onAttach(Client& c, const usbd_wire::Msg& m) {
    Reader r(m.body);
    uint8_t bus = 0, devno = 0, config = 0, iface = 0;
    uint16_t gen = 0;
    if (!r.u8(&bus) || !r.u8(&devno) || !r.u16(&gen) || !r.u8(&config) || !r.u8(&iface)) {
      reply(c.fd, m.seq, EINVAL);
      return;
    }
    Device* d = bus == opt.bus ? find(devno, gen) : nullptr;
    bool there = false;
    if (d && d->config == config)
      if (const ConfigView* cv = d->current())
        for (const Setting& s : cv->settings) there = there || s.number == iface;
    const Hold* h = there ? holder(devno, gen, iface) : nullptr;
    uint32_t code = !d || !there ? ENODEV : (h && h->client != c.fd) ? EBUSY : 0;
    note("attach bus=%u dev=%u gen=%u configuration=%u interface=%u -> %s", bus, devno, gen,
         config, iface,
         code == 0 ? "ok" : code == EBUSY ? "held by another client" : "no such interface");
    if (code != 0) {
      reply(c.fd, m.seq, code);
      return;
    }
    if (!h) holds.push_back({c.fd, devno, gen, config, iface});
    Writer w;
    w.u32(0);
    std::vector<uint8_t> desc = descriptors(*d);
    w.bytes(desc.data(), desc.size());
    usbd_wire::send(c.fd, usbd_wire::kResult, m.seq, w.data());
  }

  // Removes the holds that match; a device that no client holds any more hears of it.
  void letGo(const std::function<bool(const Hold&)>& match) {
    // Collected before the holds are erased, because afterwards nothing tells which devices they
    // belonged to.
    std::vector<std::pair<uint8_t, uint16_t>> freed;
    for (const Hold& h : holds)
      if (match(h)) freed.emplace_back(h.devno, h.generation);
    holds.erase(std::remove_if(holds.begin(), holds.end(), match), holds.end());
    // A client that lets go of two interfaces of one device puts it in the list twice. Sorting and
    // removing duplicates makes released() run once per device.
    std::sort(freed.begin(), freed.end());
    freed.erase(std::unique(freed.begin(), freed.end()), freed.end());
    for (const auto& f : freed) {
      bool held = false;
      for (const Hold& h : holds) held = held || (h.devno == f.first && h.generation == f.second);
      // A device still held through another interface is not told, and one that has already left
      // is not found.
      Device* d = held ? nullptr : find(f.first, f.second);
      if (!d) continue;
      Port port(this, d->devno, d->generation);
      d->model->released(port);
    }
  }

  // Answers 0 even when the client holds no such interface. The bus and configuration fields are
  // read only to reach the ones behind them; they are not compared.
  void onDetach(Client& c, const usbd_wire::Msg& m) {
    Reader b(m.body);
    uint8_t bus = 0, devno = 0, config = 0, iface = 0;
    uint16_t gen = 0;
    b.u8(&bus);
    b.u8(&devno);
    b.u16(&gen);
    b.u8(&config);
    b.u8(&iface);
    note("detach dev=%u interface=%u", devno, iface);
    letGo([&](const Hold& h) {
      return h.client == c.fd && h.devno == devno && h.generation == gen && h.iface == iface;
    });
    reply(c.fd, m.seq, 0);
  }

  // Refused with EINVAL for a value the device does not have, and with EBUSY while another client
  // holds any of its interfaces. On success, alternates and halts start afresh and the caller's
  // holds on other configurations end without a released() call: holding interface 0 of
  // configuration 1 and selecting 2 leaves no hold.
  void onSelectConfig(Client& c, const usbd_wire::Msg& m) {
    Reader r(m.body);
    uint8_t devno = 0, config = 0;
    uint16_t gen = 0;
    r.u8(&devno);
    r.u16(&gen);
    r.u8(&config);
    Device* d = find(devno, gen);
    uint32_t code = d ? 0 : ENODEV;
    if (d) {
      bool known = false;
      for (const ConfigView& cv : d->configs) known = known || cv.value == config;
      if (!known) code = EINVAL;
      for (const Hold& h : holds)
        if (code == 0 && h.devno == devno && h.generation == gen && h.client != c.fd)
          code = EBUSY;  // another driver still has an interface of the old configuration
    }
    note("select-configuration dev=%u configuration=%u -> %u", devno, config, code);
    // The result goes out before the insert broadcast below, so the caller knows its request went
    // through when the new interfaces are reported.
    reply(c.fd, m.seq, code);
    if (code != 0) return;
    d->config = config;
    d->alternates.clear();
    d->halted.clear();
    holds.erase(std::remove_if(holds.begin(), holds.end(),
                               [&](const Hold& h) {
                                 return h.devno == devno && h.generation == gen &&
                                        h.config != config;
                               }),
                holds.end());
    d->model->configured(config);
    writeBusFile();
    broadcastInsert(record(*d));  // the new configuration's interfaces are reported
  }

  // The setting must exist in the current configuration and the caller must hold the interface:
  // EINVAL if the setting does not exist or nobody holds the interface, EBUSY if another client
  // does. A new alternate changes which endpoints Device::endpoint() finds, and so which pipes can
  // be opened and used.
  void onSelectInterface(Client& c, const usbd_wire::Msg& m) {
    Reader r(m.body);
    uint8_t devno = 0, iface = 0, alt = 0;
    uint16_t gen = 0;
    r.u8(&devno);
    r.u16(&gen);
    r.u8(&iface);
    r.u8(&alt);
    Device* d = find(devno, gen);
    uint32_t code = d ? EINVAL : ENODEV;
    if (d)
      if (const ConfigView* cv = d->current())
        for (const Setting& s : cv->settings)
          if (s.number == iface && s.alternate == alt) code = 0;
    const Hold* h = code == 0 ? holder(devno, gen, iface) : nullptr;
    if (code == 0 && (!h || h->client != c.fd)) code = h ? EBUSY : EINVAL;
    note("select-interface dev=%u interface=%u alternate=%u -> %u", devno, iface, alt, code);
    if (code == 0) {
      d->alternates[iface] = alt;
      d->model->interfaceSelected(iface, alt);
    }
    reply(c.fd, m.seq, code);
  }

  // Serves open, close, reset and abort, which share one message layout. Only opening insists that
  // the endpoint belongs to the current setting; endpoint 0 is accepted at all times.
  void onPipe(Client& c, const usbd_wire::Msg& m) {
    Reader r(m.body);
    uint8_t devno = 0, ep = 0;
    uint16_t gen = 0;
    r.u8(&devno);
    r.u16(&gen);
    r.u8(&ep);
    Device* d = find(devno, gen);
    const char* what = m.type == usbd_wire::kOpenPipe    ? "open-pipe"
                       : m.type == usbd_wire::kClosePipe ? "close-pipe"
                       : m.type == usbd_wire::kReset     ? "reset-pipe"
                                                         : "abort-pipe";
    uint8_t attributes = 0;
    bool known = ep == 0 || (d && d->endpoint(ep, &attributes));
    note("%s dev=%u ep=%02x%s", what, devno, ep,
         !d ? " (device gone)" : known ? "" : " (not in the current setting)");
    if (!d) {
      // Closing a pipe of a device that has left succeeds, so a client can clean up after a
      // removal without an error. The other three requests get ENODEV.
      reply(c.fd, m.seq, m.type == usbd_wire::kClosePipe ? 0 : ENODEV);
      return;
    }
    if (m.type == usbd_wire::kOpenPipe && !known) {
      reply(c.fd, m.seq, EINVAL);
      return;
    }
    // Ends the halt that an error fault left. Until this, or a new configuration, further
    // transfers submitted on the endpoint stall.
    if (m.type == usbd_wire::kReset) d->halted[ep] = false;
    // Ends the caller's own transfers on this endpoint, except those of a "hang-noabort" fault.
    // The completions are sent before the reply below, so the client has them all when the abort's
    // result arrives.
    if (m.type == usbd_wire::kAbort) {
      for (size_t k = 0; k < pending.size();) {
        Pending& p = pending[k];
        if (p.client == c.fd && p.devno == devno && p.generation == gen && p.ep == ep &&
            p.abortable) {
          // p refers into the vector, so the transfer is copied before the erase puts another one
          // in its place.
          Pending done = p;
          pending.erase(pending.begin() + static_cast<long>(k));
          complete(done, USBD_STATUS_CMP_ERR | USBD_STATUS_ABORTED, nullptr, 0);
        } else {
          ++k;
        }
      }
    }
    reply(c.fd, m.seq, 0);
  }

  // Standard requests the bus answers for every device: strings.
  bool standard(Device& d, const UsbSetup& s, uint32_t* status, std::vector<uint8_t>* answer) {
    // Takes only a request for a string descriptor: the high byte of value must be 3 and the low
    // byte is the index, so 0x0302 asks for string 2. Anything else returns false and goes to the
    // model.
    if (s.rtype != 0x80 || s.request != 6 || (s.value >> 8) != 3) return false;
    uint8_t index = static_cast<uint8_t>(s.value);
    *status = USBD_STATUS_CMP_ERR | USBD_STATUS_STALL;
    std::string text;
    if (index == 0) {
      *answer = {4, 3, 0x09, 0x04};  // one language: English (United States)
      *status = USBD_STATUS_CMP;
    } else if (d.model->string(index, &text) && text.size() <= 126) {
      // The length byte counts itself, the type and two bytes per character: "abc" gives 8. The
      // limit of 126 characters keeps it at 254, within one byte. Each char is widened with a zero
      // byte, which is right for ASCII text.
      answer->push_back(static_cast<uint8_t>(2 + 2 * text.size()));
      answer->push_back(3);
      for (char ch : text) {
        answer->push_back(static_cast<uint8_t>(ch));
        answer->push_back(0);
      }
      *status = USBD_STATUS_CMP;
    }
    note("string dev=%u index=%u -> %s", d.devno, index,
         *status == USBD_STATUS_CMP ? "ok" : "stall");
    return true;
  }

  // A control transfer is finished within this call and does not enter the pending list. The
  // 16-bit setup fields arrive low byte first. The model may ask for a re-enumeration here; that
  // only sets a timer, so d stays valid.
  void onControl(Client& c, Device& d, Pending& p, const uint8_t* setup, const uint8_t* data,
                 size_t dataLen) {
    UsbSetup s;
    s.rtype = setup[0];
    s.request = setup[1];
    s.value = static_cast<uint16_t>(setup[2] | (setup[3] << 8));
    s.index = static_cast<uint16_t>(setup[4] | (setup[5] << 8));
    s.length = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
    uint32_t status = USBD_STATUS_CMP_ERR | USBD_STATUS_STALL;
    std::vector<uint8_t> answer;
    uint8_t devno = d.devno;
    if (!standard(d, s, &status, &answer)) {
      Port port(this, d.devno, d.generation);
      status = d.model->control(port, s, data, dataLen, &answer);
    }
    // The host gets no more than it asked for. A request for 4 bytes of a 20-byte descriptor
    // returns the first 4, whose length byte still says 20, so the client can ask again for the
    // whole.
    if (answer.size() > s.length) answer.resize(s.length);
    note("control dev=%u type=%02x request=%u value=%u index=%u length=%u -> status=%08x", devno,
         s.rtype, s.request, s.value, s.index, s.length, status);
    // Host-to-device requests that went through moved their whole data stage.
    uint32_t moved = static_cast<uint32_t>(answer.size());
    if ((s.rtype & 0x80) == 0 && status == USBD_STATUS_CMP) moved = static_cast<uint32_t>(dataLen);
    usbd_wire::send(c.fd, usbd_wire::kAccept, p.seq, Writer().u32(0).data());
    complete(p, status, answer.empty() ? nullptr : answer.data(), moved);
  }

  // Checks a transfer, applies a matching fault and either completes it here or queues it. The
  // client hears a refusal with an error code, an acceptance followed later by the completion, or
  // the completion alone. What follows the fixed fields in the message is the data for the device.
  void onSubmit(Client& c, const usbd_wire::Msg& m) {
    Reader r(m.body);
    Pending p;
    p.client = c.fd;
    p.seq = m.seq;
    uint8_t kind = 0;
    uint32_t flags = 0, timeout = 0;
    uint8_t setup[8] = {};
    if (!r.u8(&p.devno) || !r.u16(&p.generation) || !r.u8(&p.ep) || !r.u8(&kind) ||
        !r.u32(&flags) || !r.u32(&timeout) || !r.u32(&p.length) || !r.bytes(setup, 8)) {
      usbd_wire::send(c.fd, usbd_wire::kAccept, m.seq, Writer().u32(EINVAL).data());
      return;
    }
    Device* d = find(p.devno, p.generation);
    if (!d) {
      usbd_wire::send(c.fd, usbd_wire::kAccept, m.seq, Writer().u32(ENODEV).data());
      return;
    }
    if (kind == usbd_wire::kControl) {
      onControl(c, *d, p, setup, r.rest(), r.left());
      return;
    }
    bool in = (p.ep & USB_ENDPOINT_IN) != 0;
    uint8_t attributes = 0;
    // The low two bits of an endpoint's attributes give its transfer type. A bulk request on an
    // interrupt endpoint is refused, as is one on an endpoint of a setting that is not selected.
    const uint8_t want = kind == usbd_wire::kInterrupt ? 3 : USB_ATTRIB_BULK;
    if (!d->endpoint(p.ep, &attributes) || (attributes & 3u) != want) {
      note("%s ep=%02x on a device without that endpoint",
           kind == usbd_wire::kInterrupt ? "interrupt" : "bulk", p.ep);
      usbd_wire::send(c.fd, usbd_wire::kAccept, m.seq, Writer().u32(EINVAL).data());
      return;
    }
    const BulkFault* fault = nullptr;
    if (kind == usbd_wire::kBulk) {
      // Only bulk transfers that passed the checks above are counted, the ones a fault then
      // refuses among them. The counts run on for the life of the bus and do not restart with a
      // new device or client.
      unsigned nth = in ? ++bulkIn : ++bulkOut;
      const unsigned onEp = ++bulkOnEndpoint[p.ep];
      // A fault that names an endpoint goes by that endpoint's count, others by the count of the
      // direction. After two transfers on 0x81 and one on 0x82, the next on 0x82 matches both
      // "in:4" and "in@82:2". When several match, the last one in the options is used.
      for (const BulkFault& f : opt.bulkFaults)
        if (f.in == in && f.nth == (f.ep != 0 ? onEp : nth) && (f.ep == 0 || f.ep == p.ep)) fault = &f;
      note("bulk %s #%u ep=%02x length=%u%s", in ? "in" : "out", nth, p.ep, p.length,
           fault ? " (fault)" : "");
    } else {
      note("interrupt in ep=%02x length=%u", p.ep, p.length);
    }
    // The submission itself fails: the client gets no completion, and nothing is queued or passed
    // to the model.
    if (fault && fault->kind == BulkFault::kRefuse) {
      usbd_wire::send(c.fd, usbd_wire::kAccept, m.seq, Writer().u32(EIO).data());
      return;
    }
    // A transfer that completes at once is answered by its completion alone (the host's library
    // takes that as the acceptance too): one message instead of two.
    const bool hang =
        fault && (fault->kind == BulkFault::kHang || fault->kind == BulkFault::kHangNoAbort);
    bool atOnce = !hang && (!in || d->halted[p.ep] || (fault && fault->bytes == 0));
    // Bytes are ready, so serveIn() at the end of this function completes the transfer in the same
    // call and no separate acceptance is needed.
    if (!hang && !atOnce && d->model->pendingToHost(p.ep) > 0) {
      atOnce = true;  // unless an earlier transfer on the endpoint takes the bytes first
      for (const Pending& q : pending)
        if (!q.hang && q.devno == p.devno && q.generation == p.generation && q.ep == p.ep)
          atOnce = false;
    }
    if (!atOnce) usbd_wire::send(c.fd, usbd_wire::kAccept, m.seq, Writer().u32(0).data());
    // Turns the relative timeout into a point on the clock. 0 leaves the deadline at 0, which
    // means none.
    if (timeout) p.deadline = vyn_clock_ms() + timeout;
    if (hang) {
      p.hang = true;
      p.abortable = fault->kind == BulkFault::kHang;
      pending.push_back(p);
      return;
    }
    // Checked before any data moves, so the model does not see the bytes of a transfer on a halted
    // endpoint.
    if (d->halted[p.ep]) {
      complete(p, USBD_STATUS_CMP_ERR | USBD_STATUS_STALL, nullptr, 0);
      return;
    }
    if (fault) {
      p.error = true;
      // An error after 100 bytes on a transfer of 64 is cut to 64.
      p.errorBytes = std::min(fault->bytes, p.length);
    }
    if (!in) {
      // The model gets the smallest of the stated length, the bytes that came with the message and
      // the fault's limit. With 512 bytes and "error:100" it receives 100, the client sees a stall
      // with 100 bytes moved, and the endpoint is halted.
      uint32_t n = std::min<uint32_t>(p.length, static_cast<uint32_t>(r.left()));
      if (p.error) n = std::min(n, p.errorBytes);
      if (n) d->model->fromHost(p.ep, r.rest(), n);
      if (p.error) d->halted[p.ep] = true;
      complete(p, p.error ? (USBD_STATUS_CMP_ERR | USBD_STATUS_STALL) : USBD_STATUS_CMP, nullptr, n);
      // The bytes just handed over may have made the model queue an answer, which a waiting IN
      // transfer can take now.
      serveIn();
      return;
    }
    pending.push_back(p);
    serveIn();
  }

  // Hands the devices' bytes to waiting IN transfers; ends transfers that ran out of time.
  void serveIn() {
    int64_t now = vyn_clock_ms();
    // Goes through the transfers in the order they were submitted. k stays put after an erase,
    // because the next transfer has moved into its place.
    for (size_t k = 0; k < pending.size();) {
      Pending p = pending[k];
      Device* d = find(p.devno, p.generation);
      bool done = false;
      bool earlier = false;  // an earlier transfer on the same endpoint is served first
      for (size_t j = 0; j < k; ++j)
        earlier = earlier || (!pending[j].hang && pending[j].devno == p.devno &&
                              pending[j].generation == p.generation && pending[j].ep == p.ep);
      if (!p.hang && d && !earlier) {
        if (p.error && p.errorBytes == 0) {
          d->halted[p.ep] = true;
          complete(p, USBD_STATUS_CMP_ERR | USBD_STATUS_STALL, nullptr, 0);
          done = true;
        } else if (d->model->pendingToHost(p.ep) > 0) {
          // One transfer gets one piece, and what the model still has waits for the next. With a
          // length of 16384 and a maxChunk of 512 it is 512 bytes; an error after 100 lowers that
          // to 100.
          size_t cap = p.length;
          if (opt.maxChunk) cap = std::min(cap, opt.maxChunk);
          if (p.error) cap = std::min<size_t>(cap, p.errorBytes);
          std::vector<uint8_t> buf(cap);
          size_t n = d->model->toHost(p.ep, buf.data(), cap);
          if (p.error) d->halted[p.ep] = true;
          complete(p, p.error ? (USBD_STATUS_CMP_ERR | USBD_STATUS_STALL) : USBD_STATUS_CMP,
                   buf.data(), static_cast<uint32_t>(n));
          done = true;
        }
      }
      // Looked at only after the delivery above, so bytes that are there when the time runs out
      // still win. A transfer queued behind another on its endpoint can time out too.
      if (!done && !p.hang && p.deadline && now >= p.deadline) {
        complete(p, USBD_STATUS_CMP_ERR | USBD_STATUS_TIMEOUT, nullptr, 0);
        done = true;
      }
      if (done) pending.erase(pending.begin() + static_cast<long>(k));
      else ++k;
    }
  }

  void onMessage(Client& c, const usbd_wire::Msg& m) {
    if (!c.greeted && m.type != usbd_wire::kHello) return;
    switch (m.type) {
      case usbd_wire::kHello: onHello(c, m); break;
      case usbd_wire::kAttach: onAttach(c, m); break;
      case usbd_wire::kDetach: onDetach(c, m); break;
      case usbd_wire::kSubmit: onSubmit(c, m); break;
      case usbd_wire::kSelectConfig: onSelectConfig(c, m); break;
      case usbd_wire::kSelectInterface: onSelectInterface(c, m); break;
      case usbd_wire::kOpenPipe:
      case usbd_wire::kClosePipe:
      case usbd_wire::kReset:
      case usbd_wire::kAbort: onPipe(c, m); break;
      default: reply(c.fd, m.seq, EINVAL); break;
    }
  }

  void dropClient(int fd) {
    note("disconnect");
    // Nobody is left to read completions, so the transfers are dropped silently. Holds, transfers
    // and the client entry must all go, because the system may give the same descriptor number to
    // the next connection, which would inherit them.
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [fd](const Pending& p) { return p.client == fd; }),
                  pending.end());
    // Its interfaces are free again, as when a driver process ends.
    letGo([fd](const Hold& h) { return h.client == fd; });
    ::close(fd);
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [fd](const Client& c) { return c.fd == fd; }),
                  clients.end());
  }

  bool open(std::string* why) {
    if (opt.dir.empty()) {
      *why = "no SIM_DIR";
      return false;
    }
    log = std::fopen((opt.dir + "/usb-sim.log").c_str(), "ae");
    // Neither end may block: poke() runs in signal handlers, and run() reads until the pipe is
    // empty. The pipe has to exist before the devices below are made, since each gets a copy of
    // its write end.
    if (wake[0] < 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      *why = std::string("cannot make the wake-up pipe: ") + std::strerror(errno);
      return false;
    }
    sockPath = opt.dir + "/usb-bus.sock";
    sockaddr_un a{};
    // The path must leave room for its terminating zero, which the copy below includes; a path of
    // exactly sizeof a.sun_path is too long.
    if (sockPath.size() >= sizeof a.sun_path) {
      *why = "socket path too long: " + sockPath;
      return false;
    }
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ::unlink(sockPath.c_str());
    // bind() fails on a path that exists, so a socket file from an earlier run is unlinked just
    // before. A failed socket() is reported here as well.
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd, 8) != 0) {
      *why = std::string("cannot listen on ") + sockPath + ": " + std::strerror(errno);
      return false;
    }
    ::chmod(sockPath.c_str(), 0666);
    // Numbers are given in order: with devno 2 and two devices before it, those get 2 and 3, the
    // main device 4 and the others 5 onward. The main number stays reserved when the device is not
    // plugged at the start.
    uint8_t n = opt.devno;
    for (const auto& make : opt.before) devices.push_back(makeDevice(make(), n++, 1, false));
    mainDevno = n;
    nextDevno = static_cast<uint8_t>(n + 1);
    if (opt.pluggedAtStart && opt.makeMain) devices.push_back(makeDevice(opt.makeMain(), n, 1, true));
    for (const std::string& o : opt.others) {
      unsigned v = 0, p = 0;
      // An entry that is not two hexadecimal numbers with a colon between them is skipped, and the
      // bus opens without it.
      if (std::sscanf(o.c_str(), "%4x:%4x", &v, &p) != 2) continue;
      devices.push_back(makeDevice(makePlainDevice(static_cast<uint16_t>(v),
                                                   static_cast<uint16_t>(p), 0x08, 0x06, 0x50),
                                   nextDevno++, 1, false));
    }
    writeBusFile();
    for (const Device& d : devices)
      note("present bus=%u dev=%u id=%04x:%04x", opt.bus, d.devno, d.model->vendor(),
           d.model->product());
    return true;
  }

  // Until the next timer or transfer deadline; at most 20 ms, the latency of a stop or plug
  // request set without a wake-up. Bytes from a device wake the loop at once.
  int nextWait() const {
    int64_t now = vyn_clock_ms(), wait = 20;
    for (const auto& t : timers) wait = std::min<int64_t>(wait, t.first - now);
    // Hanging transfers are left out because serveIn() does not end them at their deadline. An
    // expired one would keep the wait at 0 and the loop spinning.
    for (const Pending& p : pending)
      if (p.deadline && !p.hang) wait = std::min<int64_t>(wait, p.deadline - now);
    // A time already past gives a negative wait, which poll() would take as no limit.
    return static_cast<int>(std::max<int64_t>(wait, 0));
  }

  // Each round accepts and reads clients, runs due timers, carries out unplug and plug requests
  // and serves the IN transfers last. Handlers run one after another on this thread, so they use
  // the lists without locks.
  void run(volatile std::sig_atomic_t* stop) {
    std::vector<pollfd> fds;
    while (!*stop) {
      fds.clear();
      fds.push_back({listenFd, POLLIN, 0});
      for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
      // The listener and the clients together, and so also the index of the wake pipe added next:
      // with two clients, 0 is the listener, 1 and 2 are the clients and 3 is the pipe.
      const size_t nclients = fds.size();
      fds.push_back({wake[0], POLLIN, 0});
      int r = ::poll(fds.data(), fds.size(), nextWait());
      if (r < 0 && errno != EINTR) break;
      // Emptied before serveIn() looks at the models. Bytes queued after this point write to the
      // pipe again and wake the next poll.
      if (r > 0 && (fds[nclients].revents & POLLIN)) {
        char drain[64];
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
      }
      // Done before the reads, where descriptors are closed: a number freed in this round cannot
      // come back as a new client while fds still lists it. The new client is polled from the next
      // round on.
      if (r > 0 && (fds[0].revents & POLLIN)) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          Client c;
          c.fd = fd;
          clients.push_back(std::move(c));
        }
      }
      for (size_t k = 1; r > 0 && k < nclients; ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int fd = fds[k].fd;
        // Looked up afresh for each entry, since dropping a client earlier in this loop moves the
        // others in the vector.
        Client* c = client(fd);
        if (!c) continue;
        uint8_t buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // 0 means that the client closed its end. EAGAIN and EINTR only mean that there is nothing
        // to read now, and the client stays.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          dropClient(fd);
          continue;
        }
        if (n < 0) continue;
        c->in.feed(buf, static_cast<size_t>(n));
        usbd_wire::Msg m;
        int got;
        // One read may bring several messages or part of one; the assembler keeps the rest for the
        // next read. A negative result ends the connection.
        while ((got = c->in.next(&m)) == 1) {
          onMessage(*c, m);
          c = client(fd);
          if (!c) break;
        }
        if (got < 0) dropClient(fd);
      }
      int64_t now = vyn_clock_ms();
      for (size_t k = 0; k < timers.size();) {
        if (timers[k].first <= now) {
          // Moved out and erased before the call, because the function may add timers and so move
          // the vector's storage. The scan then starts again at 0, as old positions no longer
          // hold.
          auto f = std::move(timers[k].second);
          timers.erase(timers.begin() + static_cast<long>(k));
          f();
          k = 0;
        } else {
          ++k;
        }
      }
      if (wantUnplug) {
        // Cleared before the work, so that a request arriving during it is kept for the next
        // round.
        wantUnplug = 0;
        if (Device* d = mainDevice()) removeDevice(d->devno, d->generation);
      }
      if (int n = wantUnplugDevno.exchange(0)) {
        for (Device& d : devices)
          if (d.devno == n) {
            removeDevice(d.devno, d.generation);
            // The removal erases from the vector this loop walks, so the walk must end here.
            break;
          }
      }
      // Comes after the unplug: when both are requested before the loop looks, the device leaves
      // and then returns.
      if (wantPlug) {
        wantPlug = 0;
        // pluggedAtStart also serves as the mark that the reserved number is used up. If the bus
        // opened without the main device, with 1 reserved for it and 2 given to another, the first
        // plug gets 1 and the next one 3.
        uint8_t n = opt.pluggedAtStart ? nextDevno++ : mainDevno;
        opt.pluggedAtStart = true;
        if (opt.makeMain) addDevice(opt.makeMain(), n, 1, true);
      }
      // Last in the round, because messages, timers and plugging can all have given a model bytes
      // to send. It also ends transfers whose deadline has passed.
      serveIn();
    }
  }
};

UsbBus::UsbBus(const UsbBusOptions& o) : d_(std::make_unique<Impl>(o)) {}
// The loop uses the Impl, so its thread must be joined before d_ is destroyed; destroying a
// std::thread that is still joinable would end the process.
UsbBus::~UsbBus() { stop(); }

bool UsbBus::open(std::string* why) { return d_->open(why); }
void UsbBus::run(volatile std::sig_atomic_t* stop) { d_->run(stop); }

// Opens the bus on the caller's thread, so a failure is returned here with its reason, and clients
// can connect as soon as this returns true.
bool UsbBus::startThread(std::string* why) {
  if (!d_->open(why)) return false;
  d_->threadStop = 0;
  d_->thread = std::thread([this] { d_->run(&d_->threadStop); });
  return true;
}

// Ends only the loop of startThread(); a run() called directly ends by the caller's own flag.
// Setting threadStop does not wake the poll, so the join can wait out its 20 ms. A second call
// finds no thread and does nothing. It must not be called on the bus's own thread, which would be
// joining itself.
void UsbBus::stop() {
  if (d_->thread.joinable()) {
    d_->threadStop = 1;
    d_->thread.join();
  }
}

void UsbBus::requestUnplug() {
  // Set before the wake-up, so the loop that it wakes finds the request.
  d_->wantUnplug = 1;
  Impl::poke(d_->wake[1]);
}
void UsbBus::requestUnplugDevice(uint8_t devno) {
  d_->wantUnplugDevno = devno;
  Impl::poke(d_->wake[1]);
}
void UsbBus::requestPlug() {
  d_->wantPlug = 1;
  Impl::poke(d_->wake[1]);
}

unsigned UsbBus::connects() const {
  std::lock_guard<std::mutex> g(d_->seenLock);
  return d_->connects;
}

}  // namespace sim
