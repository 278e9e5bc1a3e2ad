/*
 * Simulates a USB bus behind a Unix socket: clients say hello, learn which devices are present,
 * attach to one and submit transfers. A phone that gets the accessory start request leaves the bus
 * and returns as an accessory, whose bulk transfers are carried to and from an AaPhone. One poll
 * loop owns the clients, devices, waiting transfers and timers, so their handlers take no locks.
 * Other threads reach it only through the plug and stop flags, the wake pipe and the few results
 * under seenLock. open() has to succeed before run().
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

// Both are endpoint number 1; the top bit marks the device-to-host direction.
constexpr uint8_t kAccessoryIn = 0x81;
constexpr uint8_t kAccessoryOut = 0x01;

// Keeps empty pieces: "in:1:" gives three, the last one empty, and an empty string gives one empty
// piece. Callers can therefore check the exact number of fields.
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

bool parseUnsigned(const std::string& s, unsigned long* v) {
  // At most nine digits, so the value fits a 32-bit unsigned long and std::stoul cannot throw.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *v = std::stoul(s);
  return true;
}

// A device is known by its number and generation together. `phone` is set only for the accessory
// form; the plain phone and the other devices have none.
struct Device {
  usbd_wire::DeviceRecord rec;
  bool accessory = false;
  bool aoa = true;  // answers the accessory requests
  std::unique_ptr<AaPhone> phone;
  std::shared_ptr<void> extras;  // goes before the phone it uses
  std::map<uint8_t, bool> halted;  // endpoint -> halted after an error
};

// A bulk transfer that has not been completed. It names its client and device by value rather than
// by pointer, because both can go away or move in their vectors while it waits; find() and
// client() look them up again.
struct Pending {
  int client = -1;
  uint32_t seq = 0;
  uint8_t devno = 0;
  uint16_t generation = 0;
  uint8_t ep = 0;
  uint32_t length = 0;
  int64_t deadline = 0;  // 0: none
  bool hang = false;
  bool abortable = true;
  bool error = false;    // complete with an error after errorBytes
  uint32_t errorBytes = 0;
};

struct Client {
  int fd = -1;
  // Holds the bytes of a message that arrived only in part until the next recv brings the rest.
  usbd_wire::Assembler in;
  bool greeted = false;
  std::vector<std::pair<uint8_t, uint16_t>> attached;  // devno, generation
};

}  // namespace

// Reads direction:ordinal:kind, with a byte count for errors only. "in:3:error:512" makes the
// third IN transfer fail after 512 bytes, and "out:1:hang" leaves the first OUT transfer without
// an answer. *out is written only when the whole text is valid.
bool parseBulkFault(const std::string& text, BulkFault* out) {
  std::vector<std::string> f = split(text, ':');
  if (f.size() < 3) return false;
  BulkFault b;
  if (f[0] == "in") b.in = true;
  else if (f[0] == "out") b.in = false;
  else return false;
  unsigned long n = 0;
  // Ordinals start at 1, as the counters are incremented before they are compared, so 0 could
  // never match.
  if (!parseUnsigned(f[1], &n) || n == 0) return false;
  b.nth = static_cast<unsigned>(n);
  if (f[2] == "error") {
    if (f.size() != 4 || !parseUnsigned(f[3], &n) || n > 65536) return false;
    b.kind = BulkFault::kError;
    b.bytes = static_cast<uint32_t>(n);
  } else if (f.size() != 3) {
    // Tested before the remaining kinds, so a surplus field such as in "in:2:hang:5" is refused
    // for each of them.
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
  std::vector<std::pair<int64_t, std::function<void()>>> timers;
  unsigned bulkIn = 0, bulkOut = 0;  // transfers seen per direction (for the fault ordinals)
  // Number for the next arrival. It only moves forward, so a device that comes back is seen under
  // a new number.
  uint8_t nextDevno = 0;
  bool vanishArmed = false;
  FILE* log = nullptr;

  std::thread thread;
  volatile std::sig_atomic_t threadStop = 0;
  std::atomic<int> wantUnplug{0};
  std::atomic<int> wantPlug{0};

  // Guards strings, connects and closedReason, which the loop writes and the UsbBus getters read
  // from other threads.
  mutable std::mutex seenLock;
  std::vector<std::string> strings;
  unsigned connects = 0;
  std::string closedReason;

  // Woken by a phone that queued bytes for the car (and by plug requests), so waiting IN
  // transfers are served as soon as the bytes are there.
  int wake[2] = {-1, -1};

  ~Impl() {
    devices.clear();  // the phones and their threads go before the wake pipe they write to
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
    if (fd < 0) return;
    const char b = 1;
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
  }

  // Does nothing without a log file. Longer lines are cut to 511 characters, and each is flushed
  // so that the log can be followed while the bus runs.
  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!log) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(log, "%s\n", line);
    std::fflush(log);
  }

  // --- devices --------------------------------------------------------------------------

  Device makePhone(uint8_t devno, uint16_t gen) {
    Device d;
    d.rec.bus = opt.bus;
    d.rec.devno = devno;
    d.rec.generation = gen;
    d.rec.vendor = opt.vendor;
    d.rec.product = opt.product;
    // Media transfer and debug interfaces, as a phone shows them before the switch.
    d.rec.interfaces = {{0, 0x06, 0x01, 0x01}, {1, 0xFF, 0x42, 0x01}};
    return d;
  }

  // The form the phone takes after the start request, or from the beginning with accessoryAtStart.
  // Only here is an AaPhone created, so no session can exist before the switch.
  Device makeAccessory(uint8_t devno, uint16_t gen) {
    Device d;
    d.rec.bus = opt.bus;
    d.rec.devno = devno;
    d.rec.generation = gen;
    d.rec.vendor = 0x18D1;
    d.rec.product = opt.accessoryProduct;
    d.rec.interfaces = {{0, 0xFF, 0xFF, 0x00}};
    if (opt.accessoryProduct == 0x2D01) d.rec.interfaces.push_back({1, 0xFF, 0x42, 0x01});
    d.accessory = true;
    d.phone = std::make_unique<AaPhone>(opt.phone);
    // Copied so that the callback holds just a descriptor number. The phone may call it from its
    // own thread, and poke() touches none of the loop's state.
    const int wake_fd = wake[1];
    d.phone->setOutputNotify([wake_fd] { poke(wake_fd); });
    if (opt.attachPhone) d.extras = opt.attachPhone(*d.phone);
    return d;
  }

  // A phone whose projection restarts: the session the car left is over, a new one begins with
  // the next version exchange.
  // `leaving`: the client that lets go (its attachment may still be listed).
  void releaseAccessory(int leaving, uint8_t devno, uint16_t gen) {
    Device* d = find(devno, gen);
    // A phone that never got a version request has no session to end and is kept as it is. This
    // also makes a second release of the same device harmless.
    if (!opt.projectionRestarts || !d || !d->phone || d->phone->versionRequests() == 0) return;
    for (const Client& other : clients)
      if (other.fd != leaving &&
          std::find(other.attached.begin(), other.attached.end(), std::make_pair(devno, gen)) !=
              other.attached.end())
        return;  // another program still holds it
    note("projection restarts dev=%u (%s)", devno,
         d->phone->closed() ? d->phone->closeReason().c_str() : "the car let go");
    d->extras.reset();  // before the phone it uses
    d->phone = std::make_unique<AaPhone>(opt.phone);
    const int wake_fd = wake[1];
    d->phone->setOutputNotify([wake_fd] { poke(wake_fd); });
    if (opt.attachPhone) d->extras = opt.attachPhone(*d->phone);
    // The new session starts with working endpoints even if the old one ended in a stall.
    d->halted.clear();
  }

  // Builds what an attaching client receives: the 18-byte device descriptor, then one
  // configuration with its interfaces and their endpoints.
  std::vector<uint8_t> descriptors(const Device& d) {
    Writer w;
    usbd_device_descriptor_t dd{};
    dd.bLength = 18;
    dd.bDescriptorType = USB_DESC_DEVICE;
    dd.bcdUSB = 0x0200;
    dd.bMaxPacketSize0 = 64;
    dd.idVendor = d.rec.vendor;
    dd.idProduct = d.rec.product;
    dd.bcdDevice = 0x0100;
    dd.bNumConfigurations = 1;
    w.bytes(&dd, sizeof dd);  // little-endian fields, as on the wire (i386)
    // Bytes 2 and 3 hold the total length, which is known only at the end. For the plain phone it
    // is 9 + 2 * (9 + 14) = 55; for an accessory with one interface 9 + 23 = 32.
    std::vector<uint8_t> cfg = {9, USB_DESC_CONFIGURATION, 0, 0,
                                static_cast<uint8_t>(d.rec.interfaces.size()), d.rec.config, 0,
                                0x80, 250};
    for (const auto& i : d.rec.interfaces) {
      // An accessory has its bulk pair on interface 0 only, so a second interface is listed with
      // no endpoints.
      bool bulkPair = d.accessory ? i.number == 0 : true;
      uint8_t eps = bulkPair ? 2 : 0;
      std::vector<uint8_t> id = {9, USB_DESC_INTERFACE, i.number, 0, eps, i.cls, i.subclass,
                                 i.protocol, 0};
      cfg.insert(cfg.end(), id.begin(), id.end());
      if (bulkPair) {
        // Each interface of the plain phone gets its own endpoint number: interface 0 has 0x81 and
        // 0x01, interface 1 has 0x83 and 0x03. The packet size bytes 0x00, 0x02 are 512, low byte
        // first.
        uint8_t inEp = d.accessory ? kAccessoryIn : static_cast<uint8_t>(0x81 + 2 * i.number);
        uint8_t outEp = d.accessory ? kAccessoryOut : static_cast<uint8_t>(0x01 + 2 * i.number);
        std::vector<uint8_t> e = {7, USB_DESC_ENDPOINT, inEp, USB_ATTRIB_BULK, 0x00, 0x02, 0,
                                  7, USB_DESC_ENDPOINT, outEp, USB_ATTRIB_BULK, 0x00, 0x02, 0};
        cfg.insert(cfg.end(), e.begin(), e.end());
      }
    }
    cfg[2] = static_cast<uint8_t>(cfg.size());
    cfg[3] = static_cast<uint8_t>(cfg.size() >> 8);
    w.bytes(cfg.data(), cfg.size());
    return std::move(w.data());
  }

  // Both parts have to match, so a client that still uses the old generation gets null instead of
  // the new device. The pointer holds only until `devices` changes.
  Device* find(uint8_t devno, uint16_t gen) {
    for (Device& d : devices)
      if (d.rec.devno == devno && d.rec.generation == gen) return &d;
    return nullptr;
  }

  // Rewrites the whole list after each change of `devices`, one line per device, by atomic
  // replacement so that a reader does not meet half a file.
  void writeBusFile() {
    std::string text;
    for (const Device& d : devices) {
      char line[160];
      std::string ifs;
      for (const auto& i : d.rec.interfaces) {
        char one[24];
        std::snprintf(one, sizeof one, "%s%u:%02x/%02x/%02x", ifs.empty() ? "" : ",", i.number,
                      i.cls, i.subclass, i.protocol);
        ifs += one;
      }
      std::snprintf(line, sizeof line, "bus=%u dev=%u vid=%04x pid=%04x class=%02x iface=%s\n",
                    d.rec.bus, d.rec.devno, d.rec.vendor, d.rec.product, d.rec.cls, ifs.c_str());
      text += line;
    }
    vyn_atomic_replace_text((opt.dir + "/usb-bus.txt").c_str(), text.c_str());
  }

  // Sequence 0 because no request asked for it. Clients that have not said hello are left out;
  // onHello() sends them the devices present at that time.
  void broadcastInsert(const usbd_wire::DeviceRecord& r) {
    Writer w;
    usbd_wire::putDevice(w, r);
    for (Client& c : clients)
      if (c.greeted) usbd_wire::send(c.fd, usbd_wire::kInsert, 0, w.data());
  }

  void addDevice(Device d) {
    note("arrive bus=%u dev=%u gen=%u id=%04x:%04x", d.rec.bus, d.rec.devno, d.rec.generation,
         d.rec.vendor, d.rec.product);
    // Copied before the move below empties `d`. The device is in the list and the bus file before
    // clients hear of it, so one that attaches at once finds it.
    usbd_wire::DeviceRecord r = d.rec;
    devices.push_back(std::move(d));
    writeBusFile();
    broadcastInsert(r);
  }

  // Does nothing if the device has already gone, so a late timer may call it. The order matters:
  // the close reason is saved before the phone is destroyed, and waiting transfers are ended
  // before clients are told of the removal.
  void removeDevice(uint8_t devno, uint16_t gen) {
    auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) {
      return d.rec.devno == devno && d.rec.generation == gen;
    });
    if (it == devices.end()) return;
    note("leave bus=%u dev=%u gen=%u", it->rec.bus, devno, gen);
    if (it->phone) {
      std::lock_guard<std::mutex> g(seenLock);
      closedReason = it->phone->closeReason();
    }
    devices.erase(it);
    writeBusFile();
    // Transfers to the device end: nobody answers any more.
    for (size_t k = 0; k < pending.size();) {
      if (pending[k].devno == devno && pending[k].generation == gen) {
        // Copied because the entry is erased before its completion is sent. Hanging transfers end
        // here too, including those that cannot be aborted.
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

  // One-shot timer, run by the loop and so allowed to change devices and clients. nextWait()
  // shortens the poll to meet it.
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

  // Reports the end of a transfer but does not take it out of `pending`; that is the caller's
  // part. Null data with a nonzero n reports a count alone, as for host-to-device transfers. If
  // the client has gone, the result is only logged.
  void complete(const Pending& p, uint32_t status, const uint8_t* data, uint32_t n) {
    Writer w;
    w.u32(status).u32(n);
    if (data && n) w.bytes(data, n);
    if (client(p.client)) usbd_wire::send(p.client, usbd_wire::kComplete, p.seq, w.data());
    note("complete ep=%02x status=%08x bytes=%u", p.ep, status, n);
  }

  // The welcome carries the setup faults, then every present device is announced to this client
  // alone. From here on it is included in broadcasts.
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
      usbd_wire::putDevice(r, d.rec);
      usbd_wire::send(c.fd, usbd_wire::kInsert, 0, r.data());
    }
    if (opt.twin) {
      // A hub that reports the phone again under a new generation, without a removal.
      for (const Device& d : devices) {
        if (d.rec.vendor != opt.vendor && !d.accessory) continue;
        usbd_wire::DeviceRecord again = d.rec;
        // Only the announcement gets the new generation, the device keeps its own. With generation
        // 1 on the bus the client is told 2 as well, and attaching to that one is answered with
        // ENODEV.
        again.generation = static_cast<uint16_t>(again.generation + 1);
        Writer r;
        usbd_wire::putDevice(r, again);
        usbd_wire::send(c.fd, usbd_wire::kInsert, 0, r.data());
        note("reported again bus=%u dev=%u", again.bus, again.devno);
        break;
      }
    }
    // Armed once for the life of the bus, by the first client that finds a device. The timer keeps
    // number and generation, not a pointer, since the device may be gone in 300 ms.
    if (opt.vanish && !vanishArmed && !devices.empty()) {
      vanishArmed = true;
      uint8_t devno = devices.front().rec.devno;
      uint16_t gen = devices.front().rec.generation;
      after(300, [this, devno, gen] { removeDevice(devno, gen); });
    }
  }

  void onAttach(Client& c, const usbd_wire::Msg& m) {
    Reader r(m.body);
    uint8_t bus = 0, devno = 0;
    uint16_t gen = 0;
    r.u8(&bus);
    r.u8(&devno);
    r.u16(&gen);
    Device* d = bus == opt.bus ? find(devno, gen) : nullptr;
    note("attach bus=%u dev=%u gen=%u -> %s", bus, devno, gen, d ? "ok" : "no such device");
    if (!d) {
      reply(c.fd, m.seq, ENODEV);
      return;
    }
    // Remembered so that releaseAccessory() can tell whether another client still holds the
    // device.
    c.attached.emplace_back(devno, gen);
    Writer w;
    w.u32(0);
    std::vector<uint8_t> desc = descriptors(*d);
    w.bytes(desc.data(), desc.size());
    usbd_wire::send(c.fd, usbd_wire::kResult, m.seq, w.data());
  }

  // Handles the four pipe requests and detach. Detach has another body layout, starting with the
  // bus number, so it is read again from the start and the values taken above are overwritten.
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
                       : m.type == usbd_wire::kAbort     ? "abort-pipe"
                                                         : "detach";
    if (m.type == usbd_wire::kDetach) {
      // body: bus, devno, gen
      Reader b(m.body);
      uint8_t bus = 0;
      b.u8(&bus);
      b.u8(&devno);
      b.u16(&gen);
      note("detach dev=%u", devno);
      auto& a = c.attached;
      // Removes every matching entry, so one detach undoes repeated attaches by this client. It
      // comes before the release, which looks at who still holds the device.
      a.erase(std::remove(a.begin(), a.end(), std::make_pair(devno, gen)), a.end());
      releaseAccessory(c.fd, devno, gen);
      reply(c.fd, m.seq, 0);
      return;
    }
    note("%s dev=%u ep=%02x%s", what, devno, ep, d ? "" : " (device gone)");
    if (!d) {
      // Closing a pipe of a device that has left succeeds, so a client can tidy up after a
      // removal; the other requests report ENODEV.
      reply(c.fd, m.seq, m.type == usbd_wire::kClosePipe ? 0 : ENODEV);
      return;
    }
    // The way out of a stall: until this request every transfer on the endpoint fails at once,
    // unless a fault makes it hang or refuses it.
    if (m.type == usbd_wire::kReset) d->halted[ep] = false;
    // Ends only this client's transfers on this endpoint, and their completions go out before the
    // reply to the abort itself. Those from a hang-noabort fault stay in the list.
    if (m.type == usbd_wire::kAbort) {
      for (size_t k = 0; k < pending.size();) {
        Pending& p = pending[k];
        if (p.client == c.fd && p.devno == devno && p.generation == gen && p.ep == ep &&
            p.abortable) {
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

  // Answers control transfers at once; they never enter `pending`. The status starts as a stall,
  // so anything but an accepted accessory request (51 protocol version, 52 string, 53 start) is
  // refused, as are all requests to a device without `aoa`.
  void onControl(Client& c, Device& d, Pending& p, const uint8_t* setup, const uint8_t* data,
                 size_t dataLen) {
    uint8_t rtype = setup[0], req = setup[1];
    uint16_t index = static_cast<uint16_t>(setup[4] | (setup[5] << 8));
    uint16_t wlen = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
    uint32_t status = USBD_STATUS_CMP_ERR | USBD_STATUS_STALL;
    std::vector<uint8_t> answer;
    if (d.aoa && rtype == 0xC0 && req == 51) {
      uint8_t v[2] = {static_cast<uint8_t>(opt.protocolVersion),
                      static_cast<uint8_t>(opt.protocolVersion >> 8)};
      // The smallest limit wins: version 2 gives the bytes 2, 0, but protocolBytes 1 or a
      // requested length of 1 cuts the answer to the first byte.
      unsigned n = std::min<unsigned>({opt.protocolBytes, 2u, wlen});
      answer.assign(v, v + n);
      status = USBD_STATUS_CMP;
    } else if (d.aoa && rtype == 0x40 && req == 52) {
      std::string s(reinterpret_cast<const char*>(data), dataLen);
      if (!s.empty() && s.back() == '\0') s.pop_back();
      // The string chosen by failString stalls and so does an index above 5; neither is recorded.
      if (static_cast<int>(index) != opt.failString && index <= 5) {
        status = USBD_STATUS_CMP;
        std::lock_guard<std::mutex> g(seenLock);
        strings.push_back(s);
      }
      note("string index=%u value=\"%s\" -> %s", index, s.c_str(),
           status == USBD_STATUS_CMP ? "ok" : "stall");
    } else if (d.aoa && rtype == 0x40 && req == 53 && !opt.failStart) {
      status = USBD_STATUS_CMP;
      uint8_t devno = d.rec.devno;
      uint16_t gen = d.rec.generation;
      note("start dev=%u", devno);
      // The request is answered before the phone leaves. With opt.devno 4 and no other devices,
      // dev 4 generation 1 goes after leaveMs, and the accessory arrives returnMs later as dev 5
      // generation 2. Values are captured because `d` is destroyed in between.
      after(opt.leaveMs, [this, devno, gen] {
        removeDevice(devno, gen);
        after(opt.returnMs, [this, gen] {
          uint8_t n = nextDevno++;
          addDevice(makeAccessory(n, static_cast<uint16_t>(gen + 1)));
        });
      });
    }
    note("control dev=%u type=%02x request=%u index=%u length=%u -> status=%08x", d.rec.devno,
         rtype, req, index, wlen, status);
    // Host-to-device requests that went through moved their whole data stage.
    uint32_t moved = static_cast<uint32_t>(answer.size());
    if ((rtype & 0x80) == 0 && status == USBD_STATUS_CMP) moved = static_cast<uint32_t>(dataLen);
    usbd_wire::send(c.fd, usbd_wire::kAccept, p.seq, Writer().u32(0).data());
    complete(p, status, answer.empty() ? nullptr : answer.data(), moved);
  }

  // Checks the request, lets a configured fault act, then completes the transfer or puts it in
  // `pending`. OUT data reaches the phone right here, so apart from hanging transfers only IN ones
  // wait.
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
    if (!d->accessory || (p.ep != kAccessoryIn && p.ep != kAccessoryOut)) {
      note("bulk ep=%02x on a device without that endpoint", p.ep);
      usbd_wire::send(c.fd, usbd_wire::kAccept, m.seq, Writer().u32(EINVAL).data());
      return;
    }
    // Counted over all clients and accessories for the life of the bus. Refused transfers count,
    // those rejected above do not, so a fault's ordinal refers to valid bulk transfers only.
    unsigned nth = in ? ++bulkIn : ++bulkOut;
    const BulkFault* fault = nullptr;
    for (const BulkFault& f : opt.bulkFaults)
      if (f.in == in && f.nth == nth) fault = &f;
    note("bulk %s #%u ep=%02x length=%u%s", in ? "in" : "out", nth, p.ep, p.length,
         fault ? " (fault)" : "");
    if (fault && fault->kind == BulkFault::kRefuse) {
      usbd_wire::send(c.fd, usbd_wire::kAccept, m.seq, Writer().u32(EIO).data());
      return;
    }
    // A transfer that completes at once is answered by its completion alone (the host's library
    // takes that as the acceptance too): one message instead of two.
    const bool hang =
        fault && (fault->kind == BulkFault::kHang || fault->kind == BulkFault::kHangNoAbort);
    // These need no bytes from the phone: OUT transfers, halted endpoints and errors after 0
    // bytes. The forecast has to agree with what follows, or the client would get a separate
    // acceptance for a transfer that completes in this call.
    bool atOnce = !hang && (!in || d->halted[p.ep] || (fault && fault->bytes == 0));
    if (!hang && !atOnce && d->phone && d->phone->pendingToCar() > 0) {
      atOnce = true;  // unless an earlier transfer of the device takes the bytes first
      for (const Pending& q : pending)
        if (!q.hang && q.devno == p.devno && q.generation == p.generation) atOnce = false;
    }
    if (!atOnce) usbd_wire::send(c.fd, usbd_wire::kAccept, m.seq, Writer().u32(0).data());
    if (timeout) p.deadline = vyn_clock_ms() + timeout;
    // Accepted above but never served. An abort ends it if the fault allows one; otherwise it
    // stays until the device or the client goes. Its deadline is ignored.
    if (hang) {
      p.hang = true;
      p.abortable = fault->kind == BulkFault::kHang;
      pending.push_back(p);
      return;
    }
    if (d->halted[p.ep]) {
      complete(p, USBD_STATUS_CMP_ERR | USBD_STATUS_STALL, nullptr, 0);
      return;
    }
    if (fault) {
      p.error = true;
      p.errorBytes = std::min(fault->bytes, p.length);
    }
    if (!in) {
      // Takes no more than the message really carries. With length 512 and a fault of error:100
      // the phone gets the first 100 bytes, the transfer ends as a stall with count 100 and the
      // endpoint is halted.
      uint32_t n = std::min<uint32_t>(p.length, static_cast<uint32_t>(r.left()));
      if (p.error) n = std::min(n, p.errorBytes);
      if (n) d->phone->fromCar(r.rest(), n);
      if (p.error) d->halted[p.ep] = true;
      complete(p, p.error ? (USBD_STATUS_CMP_ERR | USBD_STATUS_STALL) : USBD_STATUS_CMP, nullptr, n);
      // What the car just sent may have made the phone queue an answer for an IN transfer that is
      // already waiting.
      serveIn();
      return;
    }
    pending.push_back(p);
    serveIn();
  }

  // Hands the phone's bytes to waiting IN transfers; ends transfers that ran out of time.
  void serveIn() {
    int64_t now = vyn_clock_ms();
    // Oldest first, so the phone's byte stream reaches the car in the order its transfers were
    // submitted. The index stays put after an erase, because the next entry has moved into its
    // place.
    for (size_t k = 0; k < pending.size();) {
      Pending p = pending[k];
      Device* d = find(p.devno, p.generation);
      bool done = false;
      if (!p.hang && d && d->phone) {
        // An error after 0 bytes needs no data and ends at once. One with a byte count waits until
        // the phone has something to deliver, so that part of it arrives before the stall.
        if (p.error && p.errorBytes == 0) {
          d->halted[p.ep] = true;
          complete(p, USBD_STATUS_CMP_ERR | USBD_STATUS_STALL, nullptr, 0);
          done = true;
        } else if (d->phone->pendingToCar() > 0) {
          // With length 16384 and maxChunk 64 the transfer completes with at most 64 bytes; the
          // rest stays with the phone for the next one.
          size_t cap = p.length;
          if (opt.maxChunk) cap = std::min(cap, opt.maxChunk);
          if (p.error) cap = std::min<size_t>(cap, p.errorBytes);
          std::vector<uint8_t> buf(cap);
          size_t n = d->phone->toCar(buf.data(), cap);
          if (p.error) d->halted[p.ep] = true;
          complete(p, p.error ? (USBD_STATUS_CMP_ERR | USBD_STATUS_STALL) : USBD_STATUS_CMP,
                   buf.data(), static_cast<uint32_t>(n));
          done = true;
        }
      }
      // Looked at only after the attempt to deliver, so bytes that are ready at the deadline still
      // win over the timeout.
      if (!done && !p.hang && p.deadline && now >= p.deadline) {
        complete(p, USBD_STATUS_CMP_ERR | USBD_STATUS_TIMEOUT, nullptr, 0);
        done = true;
      }
      if (done) pending.erase(pending.begin() + static_cast<long>(k));
      else ++k;
    }
  }

  void onMessage(Client& c, const usbd_wire::Msg& m) {
    // Anything before the hello is dropped without a reply.
    if (!c.greeted && m.type != usbd_wire::kHello) return;
    switch (m.type) {
      case usbd_wire::kHello: onHello(c, m); break;
      case usbd_wire::kAttach: onAttach(c, m); break;
      case usbd_wire::kSubmit: onSubmit(c, m); break;
      case usbd_wire::kDetach:
      case usbd_wire::kOpenPipe:
      case usbd_wire::kClosePipe:
      case usbd_wire::kReset:
      case usbd_wire::kAbort: onPipe(c, m); break;
      default: reply(c.fd, m.seq, EINVAL); break;
    }
  }

  // Its transfers are removed without a completion, as nobody is left to read one. The attachments
  // are released while the client is still listed, which is why its descriptor is passed along to
  // be left out of the search for other holders.
  void dropClient(int fd) {
    note("disconnect");
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [fd](const Pending& p) { return p.client == fd; }),
                  pending.end());
    if (Client* c = client(fd))
      for (const auto& a : c->attached) releaseAccessory(fd, a.first, a.second);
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
    // Appends to an existing log. Failing to open it is no error; note() then stays silent.
    log = std::fopen((opt.dir + "/usb-sim.log").c_str(), "ae");
    // Nonblocking at both ends: a phone thread never waits on a full pipe, and the draining loop
    // in run() stops once it is empty.
    if (wake[0] < 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      *why = std::string("cannot make the wake-up pipe: ") + std::strerror(errno);
      return false;
    }
    sockPath = opt.dir + "/usb-bus.sock";
    sockaddr_un a{};
    // Equal length is too long as well, because the terminating zero copied below needs a byte.
    if (sockPath.size() >= sizeof a.sun_path) {
      *why = "socket path too long: " + sockPath;
      return false;
    }
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ::unlink(sockPath.c_str());
    // The unlink comes first because bind refuses a path that exists, such as a socket file left
    // by an earlier run.
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd, 8) != 0) {
      *why = std::string("cannot listen on ") + sockPath + ": " + std::strerror(errno);
      return false;
    }
    ::chmod(sockPath.c_str(), 0666);
    // Keeps opt.devno for the phone even when it is plugged in later. With devno 4 and two other
    // devices those get 5 and 6, and the phone returns from its switch as 7.
    nextDevno = static_cast<uint8_t>(opt.devno + 1);
    if (!opt.pluggedAtStart) {
      // Plugged in later: it takes the next free number then.
    } else if (opt.accessoryAtStart) {
      devices.push_back(makeAccessory(opt.devno, 1));
    } else {
      devices.push_back(makePhone(opt.devno, 1));
    }
    for (const std::string& o : opt.others) {
      unsigned v = 0, p = 0;
      // Entries are vendor:product in hexadecimal; one that does not parse is skipped and uses up
      // no number.
      if (std::sscanf(o.c_str(), "%4x:%4x", &v, &p) != 2) continue;
      Device d;
      d.rec.bus = opt.bus;
      d.rec.devno = nextDevno++;
      d.rec.generation = 1;
      d.rec.vendor = static_cast<uint16_t>(v);
      d.rec.product = static_cast<uint16_t>(p);
      d.rec.interfaces = {{0, 0x08, 0x06, 0x50}};
      // Makes the device stall the accessory requests and keeps requestUnplug() from picking it.
      d.aoa = false;
      devices.push_back(std::move(d));
    }
    writeBusFile();
    for (const Device& d : devices)
      note("present bus=%u dev=%u id=%04x:%04x", d.rec.bus, d.rec.devno, d.rec.vendor,
           d.rec.product);
    return true;
  }

  // Until the next timer or transfer deadline; at most 20 ms, the latency of a stop or plug
  // request set without a wake-up. Bytes from a phone wake the loop at once.
  int nextWait() const {
    int64_t now = vyn_clock_ms(), wait = 20;
    for (const auto& t : timers) wait = std::min<int64_t>(wait, t.first - now);
    // Hanging transfers are left out because serveIn() never times them out: an expired deadline
    // would turn every wait into 0 and the loop would spin.
    for (const Pending& p : pending)
      if (p.deadline && !p.hang) wait = std::min<int64_t>(wait, p.deadline - now);
    // An overdue timer gives a negative wait, which poll would take as no limit at all.
    return static_cast<int>(std::max<int64_t>(wait, 0));
  }

  // Each round accepts clients, handles their messages, runs due timers, then plug requests, and
  // serves waiting transfers last, so that these see everything the round has changed.
  void run(volatile std::sig_atomic_t* stop) {
    std::vector<pollfd> fds;
    while (!*stop) {
      fds.clear();
      fds.push_back({listenFd, POLLIN, 0});
      for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
      // Index of the wake pipe: the listener is entry 0 and the clients are 1 to nclients - 1. A
      // client accepted in this round is polled from the next one on.
      const size_t nclients = fds.size();
      fds.push_back({wake[0], POLLIN, 0});
      int r = ::poll(fds.data(), fds.size(), nextWait());
      // An interrupted poll goes on with r < 0, so timers and plug requests still run. The checks
      // of revents below ask for r > 0, as the entries mean nothing then.
      if (r < 0 && errno != EINTR) break;
      if (r > 0 && (fds[nclients].revents & POLLIN)) {
        char drain[64];
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
      }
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
        // Looked up by descriptor because dropping an earlier client in this round shifts the
        // vector.
        Client* c = client(fd);
        if (!c) continue;
        uint8_t buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          dropClient(fd);
          continue;
        }
        if (n < 0) continue;
        c->in.feed(buf, static_cast<size_t>(n));
        usbd_wire::Msg m;
        int got;
        // One read can hold several messages or end inside one. The client is looked up again
        // after each, and a negative result, a stream that cannot be decoded, ends the connection.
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
          // Moved out and erased before the call, because the function may add timers and
          // reallocate the vector. For the same reason the scan starts over afterwards.
          auto f = std::move(timers[k].second);
          timers.erase(timers.begin() + static_cast<long>(k));
          f();
          k = 0;
        } else {
          ++k;
        }
      }
      if (wantUnplug) {
        // Cleared before acting, so a request that comes in meanwhile is kept for the next round.
        // Several requests before this point count as one.
        wantUnplug = 0;
        for (size_t k = 0; k < devices.size(); ++k) {
          // Takes the first device that answers accessory requests, in either of its forms; the
          // others stay on the bus.
          if (!devices[k].aoa) continue;
          removeDevice(devices[k].rec.devno, devices[k].rec.generation);
          break;
        }
      }
      // Comes after the unplug, so when both are requested in one round the phone leaves and then
      // arrives again.
      if (wantPlug) {
        wantPlug = 0;
        // The first arrival of a phone that was absent at the start takes the number kept for it;
        // each later one gets a fresh number.
        uint8_t n = opt.pluggedAtStart ? nextDevno++ : opt.devno;
        opt.pluggedAtStart = true;
        addDevice(opt.accessoryAtStart ? makeAccessory(n, 1) : makePhone(n, 1));
      }
      // Runs every round, as a phone thread that queued bytes leaves no other sign than the
      // wake-up.
      serveIn();
    }
  }
};

UsbBus::UsbBus(const UsbBusOptions& o) : d_(std::make_unique<Impl>(o)) {}
// The thread uses Impl, so it must have ended before d_ is destroyed.
UsbBus::~UsbBus() { stop(); }

bool UsbBus::open(std::string* why) { return d_->open(why); }
void UsbBus::run(volatile std::sig_atomic_t* stop) { d_->run(stop); }

// The socket is opened on the caller's thread: errors come back through `why`, and on success
// clients can connect as soon as this returns.
bool UsbBus::startThread(std::string* why) {
  if (!d_->open(why)) return false;
  d_->threadStop = 0;
  d_->thread = std::thread([this] { d_->run(&d_->threadStop); });
  return true;
}

// Does nothing when no thread was started; a bus driven by run() ends through the caller's own
// flag. Can be called repeatedly.
void UsbBus::stop() {
  if (d_->thread.joinable()) {
    d_->threadStop = 1;
    d_->thread.join();
  }
}

void UsbBus::requestUnplug() {
  // Set before the wake-up, so the loop that wakes already sees the request.
  d_->wantUnplug = 1;
  Impl::poke(d_->wake[1]);
}
void UsbBus::requestPlug() {
  d_->wantPlug = 1;
  Impl::poke(d_->wake[1]);
}

// Returns a copy made under the lock, since the loop may append to the list at any time.
std::vector<std::string> UsbBus::strings() const {
  std::lock_guard<std::mutex> g(d_->seenLock);
  return d_->strings;
}

unsigned UsbBus::connects() const {
  std::lock_guard<std::mutex> g(d_->seenLock);
  return d_->connects;
}

// The reason is taken when a device with an AaPhone is removed. It is empty before that, and a
// restart of the projection does not update it.
std::string UsbBus::accessoryPhoneClosedReason() const {
  std::lock_guard<std::mutex> g(d_->seenLock);
  return d_->closedReason;
}

}  // namespace sim
