// The simulated car bus (see carbus_sim.h).
#include "carbus_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "dsi_wire.h"

namespace vyn::sim {
namespace {

constexpr const char* kServerName = "DSYSMOSTServer";
constexpr const char* kControlName = "carbus.ctl";
constexpr const char* kLogName = "carbus.log";
// Notification ids. The registration answer goes straight to the connection that asked; the other
// three normally pass the subscription check in notifyTo.
constexpr uint32_t kIdRegister = 0x80000000;
constexpr uint32_t kIdMessage = 0x80000001;
constexpr uint32_t kIdComm = 0xC0000000;
constexpr uint32_t kIdRegistry = 0xC0000001;

// Monotonic time, so setting the wall clock does not shift timed lines or the deadline in waitLog.
int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Wire integers go low byte first: 0x0180 in le16 becomes 80 01.
void le32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void le16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
uint32_t rd32(const uint8_t* p) {
  // The top byte is made unsigned before the shift; as a plain int, a value from 0x80 up would run
  // into the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}
std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }

// A lone "-" means no bytes, since an empty word could not be written in a command line. On
// failure *out may already hold the bytes read so far, so callers must look at the result first.
bool unhex(const std::string& s, std::vector<uint8_t>* out) {
  out->clear();
  if (s == "-") return true;
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v;
    // sscanf alone would take "1x" as 1 or accept a sign, so both characters are checked as hex
    // digits too.
    if (sscanf(s.substr(i, 2).c_str(), "%2x", &v) != 1 || !isxdigit(s[i]) || !isxdigit(s[i + 1]))
      return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Base 0 follows C notation: "16", "0x10" and "020" all give 16. strtoull would turn "-1" into a
// huge number without an error, hence the check for the minus sign.
bool num(const std::string& s, uint64_t* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long x = strtoull(s.c_str(), &end, 0);
  if (errno || *end || s[0] == '-') return false;
  *v = x;
  return true;
}
// Same rules as num, but always base 16 with an optional 0x: "20" is 32 here. Addresses, blocks,
// functions and op types in command lines use this one.
bool hexNum(const std::string& s, uint64_t* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long x = strtoull(s.c_str(), &end, 16);
  if (errno || *end || s[0] == '-') return false;
  *v = x;
  return true;
}

std::string describe(const MostMsg& m) {
  char b[160];
  snprintf(b, sizeof b, "tx=%u var=%u/%u %04X->%04X %02X/%02X fkt=%03X op=%X tag=%u len=%zu",
           m.tx, m.varA, m.varB, m.source, m.target, m.fblock, m.inst, m.fkt, m.op, m.tag,
           m.payload.size());
  return b;
}

// One client connection. After closing, fd is -1 and the entry stays in the map, so its number and
// keys can still be looked up.
struct Conn {
  uint32_t number = 0;
  int fd = -1;
  bool greeted = false;
  bool registered = false;
  uint32_t clientId = 0xFFFFFFFF;
  std::set<uint32_t> subscribed;
  std::vector<uint16_t> keys;
  // Bytes received but not yet cut into complete frames.
  std::vector<uint8_t> in;
};

// A command line to run at a later time; order counts up with each insertion and decides between
// lines due in the same millisecond.
struct Timed {
  int64_t due;
  uint64_t order;
  std::string line;
};

}  // namespace

// A claimed length of 0 or more replaces the real one in the header, so a test can send a telegram
// whose length field disagrees with its payload. With a negative value the field holds the payload
// size.
std::vector<uint8_t> encodeMost(const MostMsg& m, int64_t claimed) {
  std::vector<uint8_t> v;
  le32(v, m.tx);
  le32(v, m.varA);
  le32(v, m.varB);
  le16(v, m.target);
  le16(v, m.source);
  v.push_back(m.fblock);
  v.push_back(m.inst);
  le16(v, m.fkt);
  v.push_back(m.op);
  // Three filler bytes bring the tag to offset 24 and the length to offset 28, where decodeMost
  // reads them.
  v.push_back(0);
  v.push_back(0);
  v.push_back(0);
  le32(v, m.tag);
  le32(v, claimed >= 0 ? static_cast<uint32_t>(claimed) : static_cast<uint32_t>(m.payload.size()));
  v.insert(v.end(), m.payload.begin(), m.payload.end());
  return v;
}

// Fails without touching *m when the header is incomplete or the length field claims more than is
// there. Extra bytes after the claimed payload are ignored. The size test subtracts the header
// from n, which was checked just before, so a huge length cannot overflow a sum.
bool decodeMost(const uint8_t* p, size_t n, MostMsg* m) {
  if (!p || n < kMostHeader) return false;
  uint32_t len = rd32(p + 28);
  if (len > n - kMostHeader) return false;
  m->tx = rd32(p);
  m->varA = rd32(p + 4);
  m->varB = rd32(p + 8);
  m->target = rd16(p + 12);
  m->source = rd16(p + 14);
  m->fblock = p[16];
  m->inst = p[17];
  m->fkt = rd16(p + 18);
  m->op = p[20];
  m->tag = rd32(p + 24);
  m->payload.assign(p + kMostHeader, p + kMostHeader + len);
  return true;
}

// The first matching rule decides, and a negative field in a rule matches anything. Narrow rules
// therefore have to come before broad ones. A silent rule ends the search without an answer, and
// so does having no match at all.
void ScriptedDevice::handle(CarBus& bus, const MostMsg& msg) {
  for (const Rule& r : rules_) {
    if (r.fblock >= 0 && r.fblock != msg.fblock) continue;
    if (r.fkt >= 0 && r.fkt != msg.fkt) continue;
    if (r.op >= 0 && r.op != msg.op) continue;
    if (r.silent) return;
    MostMsg a;
    // The answer goes back to the sender with the request's block, instance, function and tag, so
    // the asker can pair the two.
    a.target = msg.source;
    a.source = address();
    a.fblock = msg.fblock;
    a.inst = msg.inst;
    a.fkt = msg.fkt;
    a.op = r.answerOp;
    a.tag = msg.tag;
    a.tx = r.tx;
    a.varA = r.varA;
    a.varB = r.varB;
    // Puts up to two bytes of the request in front of the rule's payload: request 12 34 56 with
    // payload 01 is answered 12 34 01. A shorter request is echoed whole.
    if (r.echo2) {
      a.payload.assign(msg.payload.begin(),
                       msg.payload.begin() + std::min<size_t>(2, msg.payload.size()));
    }
    a.payload.insert(a.payload.end(), r.payload.begin(), r.payload.end());
    // An immediate answer is delivered from inside the deliver() that called this handler, which
    // works because the bus mutex is recursive. A delayed one is written as a "message" command
    // line and goes through the timed queue, so its format must match what parseMsgArgs reads: hex
    // for addresses and functions, decimal for tag, tx and var.
    if (r.delayMs == 0) {
      bus.deliver(a);
    } else {
      char line[160];
      snprintf(line, sizeof line, "message %04x %04x %02x.%02x %x %x tag=%u tx=%u var=%u/%u ",
               a.target, a.source, a.fblock, a.inst, a.fkt, a.op, a.tag, a.tx, a.varA, a.varB);
      bus.after(r.delayMs, std::string(line) + (a.payload.empty() ? "-" : hex(a.payload)));
    }
    return;
  }
}

namespace {
std::mutex g_wordsMu;
// The table is built on first use, so a static initialiser elsewhere can add words before this
// file's own globals are set up.
std::map<std::string, CommandHook>& commandWords() {
  static std::map<std::string, CommandHook> words;
  return words;
}
// Returns a copy of the hook, or null for an unknown word. The table lock is released before the
// hook runs, so a hook may add words itself.
CommandHook commandWord(const std::string& word) {
  std::lock_guard<std::mutex> lock(g_wordsMu);
  auto it = commandWords().find(word);
  return it == commandWords().end() ? nullptr : it->second;
}
}  // namespace

// Adding a word a second time replaces its hook.
void addCommandWord(const std::string& word, CommandHook hook) {
  std::lock_guard<std::mutex> lock(g_wordsMu);
  commandWords()[word] = hook;
}

// All state of the bus, guarded by mu. The mutex is recursive because device handlers and command
// hooks run with it held and call public CarBus methods, which lock it again. The bus thread gives
// it up only while it waits in poll.
struct CarBus::Impl {
  CarBus* bus = nullptr;
  mutable std::recursive_mutex mu;
  // The _any variant is needed because std::condition_variable works only with a plain std::mutex.
  mutable std::condition_variable_any changed;
  int listenFd = -1;
  int controlFd = -1;
  // A pipe that gets the bus thread out of poll: poke() writes a byte to end 1, and the loop polls
  // end 0.
  int wake[2] = {-1, -1};
  std::thread thread;
  bool running = false;
  int logFd = -1;
  std::vector<std::string> lines;
  std::map<uint32_t, Conn> conns;
  std::map<int, std::string> controls;  // control connections: fd -> partial line
  uint32_t nextConn = 1;
  uint32_t nextClientId = 1;
  bool refuse = false;
  uint16_t address = 0x0180;
  // State sent to a client as soon as it subscribes to kIdComm; a negative value sends nothing.
  int64_t commAtSubscription = 2;
  Registry registry = Registry::kNormal;
  std::vector<std::unique_ptr<Device>> devices;
  // A heap ordered by later(), with the line due next at the front.
  std::vector<Timed> timed;
  uint64_t timedOrder = 0;

  // Needs mu held. Lines are only appended, so an index returned by waitLog stays valid. The file
  // is optional; without it the lines are still kept in memory and waiting threads are still
  // woken.
  void note(const std::string& s) {
    lines.push_back(s);
    if (logFd >= 0) {
      std::string l = s + "\n";
      ssize_t w = ::write(logFd, l.data(), l.size());
      (void)w;
    }
    changed.notify_all();
  }

  // The pipe is non-blocking, so a full one makes the write fail at once. That loses nothing,
  // since the bytes already in it will wake the loop.
  void poke() {
    if (wake[1] >= 0) {
      char c = 1;
      ssize_t w = ::write(wake[1], &c, 1);
      (void)w;
    }
  }

  // send() may take only part of the data, so this goes on until all is out or an error occurs.
  // MSG_NOSIGNAL turns a vanished peer into an error result; otherwise SIGPIPE would end the
  // process.
  static bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // Marks the connection closed but leaves it in conns. Callers hold a reference to it or are
  // looping over the map, and erasing it here would pull that away from under them.
  void closeConn(Conn& c, const char* why) {
    if (c.fd >= 0) {
      shutdown(c.fd, SHUT_RDWR);
      close(c.fd);
    }
    c.fd = -1;
    note("conn " + std::to_string(c.number) + " " + why);
  }

  bool sendFrame(Conn& c, uint8_t kind, const std::vector<uint8_t>& body) {
    if (c.fd < 0) return false;
    std::vector<uint8_t> f;
    // The length counts the kind byte as well, so a frame with an empty body carries length 1.
    // readConn expects the same in the other direction.
    le32(f, static_cast<uint32_t>(body.size() + 1));
    f.push_back(kind);
    f.insert(f.end(), body.begin(), body.end());
    return writeAll(c.fd, f.data(), f.size());
  }

  void notify(Conn& c, uint32_t id, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body;
    le32(body, dsi_wire::kNotificationType);
    le32(body, id);
    body.insert(body.end(), data.begin(), data.end());
    char b[64];
    snprintf(b, sizeof b, "conn %u notify 0x%08x len=%zu data=", c.number, id, data.size());
    // Logged before sending, so the line shows that a notification was attempted, not that it
    // arrived.
    note(b + hex(data));
    sendFrame(c, dsi_wire::kNotify, body);
  }

  // To one conn (whether subscribed or not when `force`), or every subscriber.
  void notifyTo(uint32_t conn, uint32_t id, const std::vector<uint8_t>& data, bool force = false) {
    // force lifts only the subscription check; a connection that is closed or has not finished its
    // hello is skipped in any case.
    for (auto& [n, c] : conns) {
      if (c.fd < 0 || !c.greeted) continue;
      if (conn != kAll && n != conn) continue;
      if (!force && !c.subscribed.count(id)) continue;
      notify(c, id, data);
    }
  }

  // A 32-bit count, then four bytes per entry: address, instance, block. Address 0x2021 with block
  // E5 instance 03 becomes 21 20 03 E5. The Registry mode then spoils the result on purpose: with
  // three entries, kMiscounted claims five, and kTruncated keeps the count of three but cuts the
  // last entry in half.
  std::vector<uint8_t> registryPayload() const {
    std::vector<uint8_t> entries;
    uint32_t count = 0;
    for (auto& d : devices) {
      for (auto& e : d->entries()) {
        le16(entries, d->address());
        entries.push_back(e.inst);
        entries.push_back(e.fblock);
        ++count;
      }
    }
    std::vector<uint8_t> v;
    if (registry == Registry::kMiscounted) {
      le32(v, count + 2);
    } else {
      le32(v, count);
    }
    v.insert(v.end(), entries.begin(), entries.end());
    // Without entries there is only the count field, which must stay whole.
    if (registry == Registry::kTruncated && count > 0) v.resize(v.size() - 2);
    return v;
  }

  void sendRegistry(uint32_t conn) {
    // In this mode both the answer to a subscription and an explicit send stay out.
    if (registry == Registry::kMissing) return;
    notifyTo(conn, kIdRegistry, registryPayload());
  }

  void sendComm(uint32_t conn, uint32_t state) {
    std::vector<uint8_t> v;
    le32(v, state);
    notifyTo(conn, kIdComm, v);
  }

  // Routes one telegram. A registered client that subscribed to messages gets it when the target
  // is the head unit or when it holds the key block<<8|instance, for example 0x1502 for 15/02; if
  // both apply it still gets one copy. Devices are matched by address alone.
  void deliver(const MostMsg& m, uint32_t from) {
    uint16_t key = static_cast<uint16_t>(m.fblock << 8 | m.inst);
    std::vector<uint8_t> data = encodeMost(m);
    for (auto& [n, c] : conns) {
      if (c.fd < 0 || !c.greeted || !c.registered) continue;
      bool toHeadUnit = m.target == address;
      bool holdsKey = std::find(c.keys.begin(), c.keys.end(), key) != c.keys.end();
      if ((toHeadUnit || holdsKey) && c.subscribed.count(kIdMessage)) notify(c, kIdMessage, data);
    }
    (void)from;
    // Devices come after the clients, so a device's immediate answer follows the telegram that
    // caused it in each client's stream.
    for (auto& d : devices) {
      if (d->address() == m.target) d->handle(*bus, m);
    }
  }

  // Handles request 15 (register), 1 (set keys) and 2 (send a telegram). Any other id is logged
  // and gets no reply.
  void onRequest(Conn& c, uint32_t id, const uint8_t* p, size_t n) {
    char b[96];
    snprintf(b, sizeof b, "conn %u request %u len=%zu data=", c.number, id, n);
    note(b + hex(p, n));
    if (id == 15) {
      std::string name;
      if (n >= 4) {
        uint32_t len = rd32(p);
        // The length includes the closing zero, so 5 means four characters. Testing for at least 1
        // first keeps len - 1 from wrapping. A bad length leaves the name empty, and the
        // registration goes on.
        if (len >= 1 && len - 1 <= n - 4) name.assign(reinterpret_cast<const char*>(p + 4), len - 1);
      }
      // A refused client is told 0xFFFFFFFF and uses up no id, so the next accepted one gets the
      // number that was due.
      uint32_t cid = refuse ? 0xFFFFFFFF : nextClientId++;
      c.registered = true;
      c.clientId = cid;
      snprintf(b, sizeof b, " -> client %u device 0x%04X", cid, address);
      note("conn " + std::to_string(c.number) + " register name=" + name + b);
      std::vector<uint8_t> ans;
      le32(ans, cid);
      le16(ans, address);
      le16(ans, 0);
      notify(c, kIdRegister, ans);
    } else if (id == 1) {
      if (n < 8) return;
      uint32_t count = rd32(p + 4);
      // Each request replaces the whole key set; a count of 0 gives all keys back.
      c.keys.clear();
      std::string s = "conn " + std::to_string(c.number) + " keys client=" +
                      std::to_string(rd32(p)) + " count=" + std::to_string(count);
      // Also stops at the end of the data, so a count larger than the list does no harm. Repeated
      // keys are logged each time but stored once.
      for (uint32_t i = 0; i < count && 8 + 2 * i + 2 <= n; ++i) {
        uint16_t k = rd16(p + 8 + 2 * i);
        if (std::find(c.keys.begin(), c.keys.end(), k) == c.keys.end()) c.keys.push_back(k);
        snprintf(b, sizeof b, " 0x%04X", k);
        s += b;
      }
      note(s);
    } else if (id == 2) {
      MostMsg m;
      // The telegram follows a four-byte client id, which is used for the log line only.
      if (n < 4 || !decodeMost(p + 4, n - 4, &m)) {
        note("conn " + std::to_string(c.number) + " message malformed");
        return;
      }
      note("conn " + std::to_string(c.number) + " message client=" + std::to_string(rd32(p)) +
           " " + describe(m) + " payload=" + hex(m.payload));
      deliver(m, c.number);
    }
  }

  // A hello naming the right server must come first; any other frame before it closes the
  // connection. After that, frames of unknown kind or with too few bytes are dropped silently.
  void onFrame(Conn& c, uint8_t kind, const uint8_t* p, size_t n) {
    if (kind == dsi_wire::kHello) {
      if (n < 12) return closeConn(c, "closed: short hello");
      uint32_t major = rd32(p), minor = rd32(p + 4);
      size_t at = 8;
      uint16_t sl = rd16(p + at);
      at += 2;
      // Layout: two 32-bit version numbers, then server and role, each with a 16-bit length in
      // front. The extra 2 makes sure the role's length can be read after the server name.
      if (at + sl + 2 > n) return closeConn(c, "closed: short hello");
      std::string server(reinterpret_cast<const char*>(p + at), sl);
      at += sl;
      uint16_t rl = rd16(p + at);
      at += 2;
      if (at + rl > n) return closeConn(c, "closed: short hello");
      std::string role(reinterpret_cast<const char*>(p + at), rl);
      note("conn " + std::to_string(c.number) + " hello server=" + server + " role=" + role +
           " version=" + std::to_string(major) + "." + std::to_string(minor));
      // Only the server name decides; role and version are just logged.
      if (server != kServerName) return closeConn(c, "refused: unknown server");
      c.greeted = true;
      sendFrame(c, dsi_wire::kWelcome, {});
    } else if (!c.greeted) {
      closeConn(c, "closed: frame before hello");
    } else if (kind == dsi_wire::kSubscribe && n >= 4) {
      uint32_t id = rd32(p);
      // The id has to be in the set before the first state or registry goes out below, because
      // notifyTo checks it.
      c.subscribed.insert(id);
      char b[64];
      snprintf(b, sizeof b, "conn %u subscribe 0x%08x", c.number, id);
      note(b);
      if (id == kIdComm && commAtSubscription >= 0)
        sendComm(c.number, static_cast<uint32_t>(commAtSubscription));
      if (id == kIdRegistry) sendRegistry(c.number);
    } else if (kind == dsi_wire::kRequest && n >= 12) {
      // The request id is the first field; the eight bytes after it are skipped and the arguments
      // start at offset 12.
      onRequest(c, rd32(p), p + 12, n - 12);
    }
  }

  // The socket is a byte stream, so one read may hold several frames or a piece of one. New bytes
  // join the rest of the last read, complete frames are handled in order, and what remains waits
  // for the next call.
  void readConn(Conn& c) {
    uint8_t buf[65536];
    ssize_t r = ::read(c.fd, buf, sizeof buf);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (r <= 0) return closeConn(c, "closed");
    c.in.insert(c.in.end(), buf, buf + r);
    size_t at = 0;
    // Five bytes are the length field and the kind. fd is tested each time because onFrame may
    // have closed the connection, and later frames must then not be handled.
    while (c.fd >= 0 && c.in.size() - at >= 5) {
      uint32_t len = rd32(c.in.data() + at);
      // A length of 0 would leave no kind byte to read, and the upper limit keeps a broken length
      // from making the buffer grow without end.
      if (len < 1 || len > dsi_wire::kMaxFrame) return closeConn(c, "closed: bad frame");
      if (c.in.size() - at - 4 < len) break;
      std::vector<uint8_t> frame(c.in.begin() + at + 4, c.in.begin() + at + 4 + len);
      at += 4 + len;
      onFrame(c, frame[0], frame.data() + 1, frame.size() - 1);
    }
    if (c.fd >= 0) c.in.erase(c.in.begin(), c.in.begin() + at);
  }

  // Collects bytes until a newline and answers each complete line with "ok" or "error: ...", in
  // order. An unfinished last line is thrown away when the peer closes.
  void readControl(int fd) {
    char buf[4096];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) return;
      close(fd);
      controls.erase(fd);
      return;
    }
    std::string& acc = controls[fd];
    acc.append(buf, static_cast<size_t>(r));
    size_t nl;
    while ((nl = acc.find('\n')) != std::string::npos) {
      std::string line = acc.substr(0, nl);
      acc.erase(0, nl + 1);
      std::string err;
      bool ok = bus->command(line, &err);
      std::string reply = ok ? "ok\n" : "error: " + err + "\n";
      writeAll(fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    }
  }

  // The bus thread. Each round rebuilds the poll list, waits without the lock, runs the timed
  // lines that are due and then serves the ready descriptors. Commands and device handlers called
  // from here run with mu held.
  void loop() {
    std::unique_lock<std::recursive_mutex> lock(mu);
    while (running) {
      std::vector<pollfd> fds;
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({listenFd, POLLIN, 0});
      if (controlFd >= 0) fds.push_back({controlFd, POLLIN, 0});
      for (auto& [fd, acc] : controls) fds.push_back({fd, POLLIN, 0});
      for (auto& [n, c] : conns)
        if (c.fd >= 0) fds.push_back({c.fd, POLLIN, 0});
      int timeout = -1;
      // Waits without limit when nothing is timed, not at all when a line is overdue, and at most
      // 60 s otherwise; a longer wait just takes another round.
      if (!timed.empty()) {
        int64_t d = timed.front().due - nowMs();
        timeout = d < 0 ? 0 : static_cast<int>(std::min<int64_t>(d, 60000));
      }
      // Other threads get their turn on the bus here. Anything they change that affects the wait,
      // such as an earlier timed line, must be followed by poke().
      lock.unlock();
      int r = poll(fds.data(), fds.size(), timeout);
      lock.lock();
      // stop() may have cleared the flag during the wait.
      if (!running) break;
      if (r < 0 && errno != EINTR) break;
      while (!timed.empty() && timed.front().due <= nowMs()) {
        // Copied and removed before it runs, because the command may itself add timed lines and
        // reorder the heap.
        std::string line = timed.front().line;
        std::pop_heap(timed.begin(), timed.end(), later);
        timed.pop_back();
        std::string err;
        if (!bus->command(line, &err)) note("timed line failed: " + line + ": " + err);
      }
      if (r <= 0) continue;
      for (auto& p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (p.fd == wake[0]) {
          char b[64];
          // Takes up to 64 wake bytes at once; any left over cause one more round.
          ssize_t n = ::read(wake[0], b, sizeof b);
          (void)n;
        } else if (p.fd == listenFd) {
          int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) {
            // A client that stops reading makes send() give up after two seconds, so it cannot
            // hold the bus lock for good.
            timeval tv{2, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            Conn c;
            c.number = nextConn++;
            c.fd = fd;
            conns[c.number] = c;
            note("conn " + std::to_string(c.number) + " connected");
          }
        } else if (p.fd == controlFd) {
          int fd = accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) controls[fd] = std::string();
        } else if (controls.count(p.fd)) {
          readControl(p.fd);
        } else {
          // Closed entries have fd -1 and cannot match a polled descriptor.
          for (auto& [n, c] : conns) {
            if (c.fd == p.fd) {
              readConn(c);
              break;
            }
          }
        }
      }
    }
  }

  // The standard heap keeps its largest element in front, so the comparison is turned round: the
  // earliest due line comes first, and with equal times the one added first.
  static bool later(const Timed& a, const Timed& b) {
    return a.due != b.due ? a.due > b.due : a.order > b.order;
  }

  // Reads five fixed hex fields, then options and payloads in any order. An option with an
  // unreadable value falls through to the payload branch and is reported as a bad word.
  bool parseMsgArgs(std::istringstream& in, MostMsg* m, uint32_t* conn, int64_t* claim,
                    std::vector<std::vector<uint8_t>>* payloads, std::string* err) {
    std::string target, source, block, fkt, op;
    if (!(in >> target >> source >> block >> fkt >> op)) {
      *err = "expected: <target> <source> <fblock>.<inst> <fkt> <op> ...";
      return false;
    }
    uint64_t t, s, f, o, fb, ins;
    size_t dot = block.find('.');
    if (!hexNum(target, &t) || t > 0xFFFF || !hexNum(source, &s) || s > 0xFFFF ||
        dot == std::string::npos || !hexNum(block.substr(0, dot), &fb) || fb > 0xFF ||
        !hexNum(block.substr(dot + 1), &ins) || ins > 0xFF || !hexNum(fkt, &f) || f > 0xFFFF ||
        !hexNum(op, &o) || o > 0xFF) {
      *err = "bad address, block, function or op type";
      return false;
    }
    m->target = static_cast<uint16_t>(t);
    m->source = static_cast<uint16_t>(s);
    m->fblock = static_cast<uint8_t>(fb);
    m->inst = static_cast<uint8_t>(ins);
    m->fkt = static_cast<uint16_t>(f);
    m->op = static_cast<uint8_t>(o);
    std::string w;
    while (in >> w) {
      uint64_t v;
      size_t eq = w.find('=');
      std::string k = eq == std::string::npos ? "" : w.substr(0, eq);
      std::string val = eq == std::string::npos ? "" : w.substr(eq + 1);
      if (k == "tx" && num(val, &v)) {
        m->tx = static_cast<uint32_t>(v);
      } else if (k == "var" && val.find('/') != std::string::npos) {
        uint64_t a, b;
        if (!num(val.substr(0, val.find('/')), &a) || !num(val.substr(val.find('/') + 1), &b)) {
          *err = "bad var=A/B";
          return false;
        }
        m->varA = static_cast<uint32_t>(a);
        m->varB = static_cast<uint32_t>(b);
      } else if (k == "tag" && num(val, &v)) {
        m->tag = static_cast<uint32_t>(v);
      } else if (k == "claim" && num(val, &v) && claim) {
        *claim = static_cast<int64_t>(v & 0xFFFFFFFF);
      } else if (k == "conn" && num(val, &v)) {
        *conn = static_cast<uint32_t>(v);
      } else if (k == "fill" && num(val, &v) && v <= 65536) {
        std::vector<uint8_t> bytes(static_cast<size_t>(v));
        // The pattern runs 0 to 250 and restarts, so it does not line up with 256-byte steps:
        // bytes 0 and 256 hold 0 and 5.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
        payloads->push_back(bytes);
      } else {
        std::vector<uint8_t> bytes;
        if (!unhex(w, &bytes)) {
          *err = "bad word " + w;
          return false;
        }
        payloads->push_back(bytes);
      }
    }
    return true;
  }

  // Runs one command line with mu held. Text from # on is cut off, and an empty line counts as
  // success, so commented scripts can be fed in unchanged. Built-in words are tried before added
  // ones, which therefore cannot replace them.
  bool run(const std::string& raw, std::string* err) {
    std::string line = raw.substr(0, raw.find('#'));
    std::istringstream in(line);
    std::string cmd;
    if (!(in >> cmd)) return true;
    uint64_t v;
    std::string a, b;
    if (cmd == "address") {
      if (!(in >> a) || !hexNum(a, &v) || v > 0xFFFF) return fail(err, "address <hex>");
      address = static_cast<uint16_t>(v);
    } else if (cmd == "clientid") {
      if (!(in >> a)) return fail(err, "clientid <n>|refuse|accept");
      if (a == "refuse") {
        refuse = true;
      } else if (a == "accept") {
        refuse = false;
      } else if (num(a, &v) && v < 0xFFFFFFFF) {
        nextClientId = static_cast<uint32_t>(v);
      } else {
        return fail(err, "clientid <n>|refuse|accept");
      }
    } else if (cmd == "comm-at-subscribe") {
      if (!(in >> a)) return fail(err, "comm-at-subscribe <state>|none");
      if (a == "none") {
        commAtSubscription = -1;
      } else if (num(a, &v) && v <= 0xFFFFFFFF) {
        commAtSubscription = static_cast<int64_t>(v);
      } else {
        return fail(err, "comm-at-subscribe <state>|none");
      }
    } else if (cmd == "registry") {
      // The four modes affect registries sent from now on; "send" pushes one to every subscriber
      // at once in the current mode.
      if (!(in >> a)) return fail(err, "registry normal|missing|truncated|miscount");
      if (a == "normal") registry = Registry::kNormal;
      else if (a == "missing") registry = Registry::kMissing;
      else if (a == "truncated") registry = Registry::kTruncated;
      else if (a == "miscount") registry = Registry::kMiscounted;
      else if (a == "send") sendRegistry(kAll);
      else return fail(err, "registry normal|missing|truncated|miscount|send");
    } else if (cmd == "device") {
      if (!(in >> a) || !hexNum(a, &v) || v > 0xFFFF) return fail(err, "device <addr> <fb>.<inst>...");
      std::vector<Device::Entry> entries;
      while (in >> b) {
        uint64_t f, i;
        size_t dot = b.find('.');
        if (dot == std::string::npos || !hexNum(b.substr(0, dot), &f) || f > 0xFF ||
            !hexNum(b.substr(dot + 1), &i) || i > 0xFF)
          return fail(err, "bad entry " + b);
        entries.push_back({static_cast<uint8_t>(f), static_cast<uint8_t>(i)});
      }
      devices.push_back(std::make_unique<ScriptedDevice>(static_cast<uint16_t>(v), entries));
    } else if (cmd == "rule") {
      // rule <addr> <fblock|*> <fkt|*> <op|*> -> silent | <op> <hex|-> [echo] [delay <ms>]
      //      [tx=N] [var=A/B]
      std::string fb, fk, op, arrow, what;
      // Example: "rule 0130 E5 C20 * -> C 0102 echo delay 50" answers any op of E5/C20. A request
      // with AA BB CC gets op C and AA BB 01 02 after 50 ms.
      if (!(in >> a >> fb >> fk >> op >> arrow >> what) || arrow != "->" || !hexNum(a, &v))
        return fail(err, "rule <addr> <fblock|*> <fkt|*> <op|*> -> silent|<op> <hex|-> [echo] [delay ms]");
      ScriptedDevice* dev = nullptr;
      // No stop at the first match: with several devices at one address the one added last counts,
      // and if that is not a scripted one the command fails.
      for (auto& d : devices) {
        if (d->address() == v) dev = dynamic_cast<ScriptedDevice*>(d.get());
      }
      if (!dev) return fail(err, "no scripted device " + a);
      ScriptedDevice::Rule r;
      uint64_t x;
      if (fb != "*") {
        if (!hexNum(fb, &x) || x > 0xFF) return fail(err, "bad fblock");
        r.fblock = static_cast<int>(x);
      }
      if (fk != "*") {
        if (!hexNum(fk, &x) || x > 0xFFFF) return fail(err, "bad fkt");
        r.fkt = static_cast<int>(x);
      }
      if (op != "*") {
        if (!hexNum(op, &x) || x > 0xFF) return fail(err, "bad op");
        r.op = static_cast<int>(x);
      }
      if (what == "silent") {
        r.silent = true;
      } else {
        std::string payload;
        if (!hexNum(what, &x) || x > 0xFF || !(in >> payload) || !unhex(payload, &r.payload))
          return fail(err, "bad answer op or payload");
        r.answerOp = static_cast<uint8_t>(x);
        std::string w;
        while (in >> w) {
          if (w == "echo") {
            r.echo2 = true;
          } else if (w == "delay" && in >> b && num(b, &x) && x < 3600000) {
            r.delayMs = static_cast<uint32_t>(x);
          } else if (w.rfind("tx=", 0) == 0 && num(w.substr(3), &x) && x <= 0xFFFFFFFF) {
            r.tx = static_cast<uint32_t>(x);
          } else if (w.rfind("var=", 0) == 0 && w.find('/') != std::string::npos) {
            uint64_t va, vb;
            size_t slash = w.find('/');
            if (!num(w.substr(4, slash - 4), &va) || !num(w.substr(slash + 1), &vb) ||
                va > 0xFFFFFFFF || vb > 0xFFFFFFFF)
              return fail(err, "bad rule option " + w);
            r.varA = static_cast<uint32_t>(va);
            r.varB = static_cast<uint32_t>(vb);
          } else {
            return fail(err, "bad rule option " + w);
          }
        }
      }
      // Reached only when every option was read, so a faulty line adds no partial rule.
      dev->addRule(r);
    } else if (cmd == "at") {
      // The rest of the line is not checked now. If it fails when its time comes, the log gets a
      // "timed line failed" entry.
      if (!(in >> a) || !num(a, &v) || v > 3600000) return fail(err, "at <ms> <line>");
      std::string rest;
      std::getline(in, rest);
      bus->after(static_cast<uint32_t>(v), rest);
    } else if (cmd == "comm") {
      if (!(in >> a) || !num(a, &v) || v > 0xFFFFFFFF) return fail(err, "comm <state> [conn]");
      uint64_t c = kAll;
      if (in >> b && !num(b, &c)) return fail(err, "bad conn");
      sendComm(static_cast<uint32_t>(c), static_cast<uint32_t>(v));
    } else if (cmd == "message" || cmd == "segments") {
      MostMsg m;
      uint32_t conn = kAll;
      int64_t claim = -1;
      std::vector<std::vector<uint8_t>> parts;
      // "segments" passes no place for a claim, so claim= is rejected there as a bad word.
      if (!parseMsgArgs(in, &m, &conn, cmd == "message" ? &claim : nullptr, &parts, err))
        return false;
      if (cmd == "message") {
        if (parts.size() > 1) return fail(err, "one payload only");
        if (!parts.empty()) m.payload = parts[0];
        // A plain message takes the normal route, with keys, head unit address and devices. Giving
        // conn= or claim= sends it straight to subscribed clients instead, past that routing and
        // without reaching any device.
        if (conn == kAll && claim < 0) {
          deliver(m, 0);
        } else {
          sendMostTo(conn, m, claim);
        }
      } else {
        if (parts.size() < 2) return fail(err, "segments need a first and a last payload");
        segments(conn, m, parts);
      }
    } else if (cmd == "raw") {
      std::string id, data;
      uint64_t c = kAll;
      if (!(in >> a >> id >> data) || (a != "*" && !num(a, &c)) || !num(id, &v) ||
          v > 0xFFFFFFFF)
        return fail(err, "raw <conn|*> <id> <hex|->");
      std::vector<uint8_t> bytes;
      if (!unhex(data, &bytes)) return fail(err, "bad hex");
      // To one conn whatever it subscribed; to "*" only where subscribed.
      notifyTo(static_cast<uint32_t>(c), static_cast<uint32_t>(v), bytes, c != kAll);
    } else if (cmd == "drop") {
      uint64_t c = kAll;
      if (!(in >> a) || (a != "*" && !num(a, &c))) return fail(err, "drop <conn|*>");
      drop(static_cast<uint32_t>(c));
    } else if (CommandHook hook = commandWord(cmd)) {
      std::string rest;
      std::getline(in, rest);
      return hook(*bus, rest, err);
    } else {
      return fail(err, "unknown command " + cmd);
    }
    return true;
  }

  static bool fail(std::string* err, const std::string& what) {
    *err = what;
    return false;
  }

  void sendMostTo(uint32_t conn, const MostMsg& m, int64_t claim) {
    std::vector<uint8_t> data = encodeMost(m, claim);
    notifyTo(conn, kIdMessage, data);
  }

  // Sends the parts in order as telegrams that share the head's other fields, with tx 1 and varB
  // marking the position: 19 for the first, 20 between, 21 for the last. Three parts give 19, 20,
  // 21; two give 19, 21.
  void segments(uint32_t conn, const MostMsg& head, const std::vector<std::vector<uint8_t>>& parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
      MostMsg s = head;
      s.tx = 1;
      s.varB = i == 0 ? 19 : (i + 1 == parts.size() ? 21 : 20);
      s.payload = parts[i];
      if (conn == kAll) {
        deliver(s, 0);
      } else {
        sendMostTo(conn, s, -1);
      }
    }
  }

  void drop(uint32_t conn) {
    for (auto& [n, c] : conns) {
      if (c.fd >= 0 && (conn == kAll || conn == n)) closeConn(c, "dropped");
    }
  }
};

CarBus::CarBus(std::string simDir) : dir_(std::move(simDir)), impl_(std::make_unique<Impl>()) {
  impl_->bus = this;
}

// The thread must have ended before Impl goes, as it works on it and destroying a running
// std::thread ends the process.
CarBus::~CarBus() { stop(); }

namespace {
int listenOn(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero; it is refused here, not cut short to some other
  // name.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A socket file left from an earlier run would make bind fail.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    // close() may change errno, and the caller should see why bind or listen failed.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}
}  // namespace

// Returns false when already running or when the client socket or the pipe cannot be made. The log
// file and the control socket are optional: note() and loop() skip them when their descriptor is
// -1.
bool CarBus::start() {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  if (impl_->running) return false;
  impl_->logFd = ::open((dir_ + "/" + kLogName).c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  impl_->listenFd = listenOn(dir_ + "/" + dsi_wire::kSocketName);
  if (impl_->listenFd < 0) return false;
  impl_->controlFd = listenOn(dir_ + "/" + kControlName);
  if (pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  impl_->running = true;
  // The new thread first waits for mu, so it sees the finished set-up.
  impl_->thread = std::thread([this] { impl_->loop(); });
  return true;
}

// Does nothing when not running. Must not be called from a device handler or command hook on the
// bus thread, as that thread would join itself. Devices, log lines, timed lines and counters are
// kept, so connection numbers go on after another start().
void CarBus::stop() {
  {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    if (!impl_->running) return;
    impl_->running = false;
    impl_->poke();
  }
  // Joined without the lock, because the loop has to take it once more after poll before it can
  // see the flag.
  impl_->thread.join();
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  for (auto& [n, c] : impl_->conns)
    if (c.fd >= 0) close(c.fd);
  impl_->conns.clear();
  for (auto& [fd, acc] : impl_->controls) close(fd);
  impl_->controls.clear();
  for (int* fd : {&impl_->listenFd, &impl_->controlFd, &impl_->wake[0], &impl_->wake[1],
                  &impl_->logFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  unlink((dir_ + "/" + dsi_wire::kSocketName).c_str());
  unlink((dir_ + "/" + kControlName).c_str());
}

// *error is set on success too, to an empty text; pass null if it is not wanted.
bool CarBus::command(const std::string& line, std::string* error) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  std::string err;
  bool ok = impl_->run(line, &err);
  if (error) *error = err;
  return ok;
}

void CarBus::setHeadUnitAddress(uint16_t a) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->address = a;
}
uint16_t CarBus::headUnitAddress() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  return impl_->address;
}
void CarBus::setNextClientId(uint32_t id) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->nextClientId = id;
}
void CarBus::setRefuse(bool r) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->refuse = r;
}
void CarBus::setCommAtSubscription(int64_t s) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->commAtSubscription = s;
}
void CarBus::setRegistry(Registry r) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->registry = r;
}
// The bus owns the device; the returned pointer stays good as the list grows. Do not call this
// from a device's handle(), because deliver() is then looping over the same list.
Device* CarBus::addDevice(std::unique_ptr<Device> d) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->devices.push_back(std::move(d));
  return impl_->devices.back().get();
}
Device* CarBus::deviceAt(uint16_t address) const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  for (auto& d : impl_->devices)
    if (d->address() == address) return d.get();
  return nullptr;
}
void CarBus::sendNotification(uint32_t conn, uint32_t id, const std::vector<uint8_t>& data) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->notifyTo(conn, id, data);
}
void CarBus::sendComm(uint32_t state, uint32_t conn) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->sendComm(conn, state);
}
void CarBus::sendRegistry(uint32_t conn) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->sendRegistry(conn);
}
void CarBus::sendMost(uint32_t conn, const MostMsg& m, int64_t claimed) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->sendMostTo(conn, m, claimed);
}
void CarBus::sendSegments(uint32_t conn, const MostMsg& head,
                          const std::vector<std::vector<uint8_t>>& parts) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->segments(conn, head, parts);
}
void CarBus::deliver(const MostMsg& m, uint32_t from) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->deliver(m, from);
}
// The poke makes the loop work out its wait again; otherwise it could sleep past a line due sooner
// than the one it is waiting for.
void CarBus::after(uint32_t ms, const std::string& line) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->timed.push_back({nowMs() + ms, impl_->timedOrder++, line});
  std::push_heap(impl_->timed.begin(), impl_->timed.end(), Impl::later);
  impl_->poke();
}
void CarBus::dropClient(uint32_t conn) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->drop(conn);
}
// Numbers of the open connections whose hello was accepted.
std::vector<uint32_t> CarBus::conns() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  std::vector<uint32_t> v;
  for (auto& [n, c] : impl_->conns)
    if (c.fd >= 0 && c.greeted) v.push_back(n);
  return v;
}
// Still gives the last keys of a closed connection; an unknown number gives an empty list.
std::vector<uint16_t> CarBus::keysOf(uint32_t conn) const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  auto it = impl_->conns.find(conn);
  return it == impl_->conns.end() ? std::vector<uint16_t>() : it->second.keys;
}
std::vector<std::string> CarBus::log() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  return impl_->lines;
}
// Looks for needle in the lines from index from on, including those already there, and returns the
// index found or -1 after the timeout. Pass the result plus one to look for the next match. Do not
// call it with the bus lock held, as from a handler or hook: the wait gives up just one level of
// the recursive lock, so no other thread could add a line.
long CarBus::waitLog(const std::string& needle, int timeoutMs, size_t from) const {
  std::unique_lock<std::recursive_mutex> lock(impl_->mu);
  int64_t end = nowMs() + timeoutMs;
  size_t checked = from;
  for (;;) {
    for (; checked < impl_->lines.size(); ++checked) {
      if (impl_->lines[checked].find(needle) != std::string::npos) return static_cast<long>(checked);
    }
    int64_t left = end - nowMs();
    if (left <= 0) return -1;
    // Any new line wakes this, matching or not; checked keeps its place, so only new lines are
    // searched and the deadline stays the same.
    impl_->changed.wait_for(lock, std::chrono::milliseconds(left));
  }
}

}  // namespace vyn::sim
