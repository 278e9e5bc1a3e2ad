/*
 * Carries controller keys to the Android Auto page through a FIFO, and sends imitated controller
 * keys to the car over the bus. Key events become either text lines or marker files under the RAM
 * directory, depending on the key and on whether the page is on screen. In the other direction,
 * the bridge watches real controller messages to learn their address and running counter, so that
 * its own presses continue the sequence. One mutex guards the FIFO and the statistics, while the
 * learned values are atomics. The remaining code reads the options and environment, traces bus
 * messages and checks the system library.
 */
#include "knob_bridge.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "vyn_clock.h"
#include "vyn_files.h"
#include "vyn_number.h"

namespace vyn::knob {

// Put before every RAM path and the FIFO path; empty means the real root.
static std::string g_root;
static std::string g_fifo = kDefaultFifo;
static int g_fd = -1;
// Guards the FIFO path, its descriptor and the three counters below. It is not recursive, so no
// function holding it may call another that locks it.
static std::mutex g_mx;
static unsigned g_sent = 0;
static unsigned g_dropped = 0;
static unsigned g_traced = 0;
static int g_filter[8] = {};
static int g_filter_n = 0;
// Time of the NAV press still held, or -1 when none is.
static int64_t g_navDownMs = -1;
static std::atomic<int> g_mydev{0};
static std::atomic<int> g_ctlSeen{0};
static std::atomic<int> g_ctlCnt{0};
static std::atomic<int> g_ctlB0{0x01};
static std::atomic<int> g_ctlB1{0x1D};
static std::atomic<int> g_ctlDst{0x2021};
static int64_t g_lastNav = -100000;
static int64_t g_lastMenu = -100000;

void setRoot(const std::string& root) { g_root = root; }

std::string ram3(const char* name) { return g_root + "/fs/ram3/" + name; }

void setOwnDevice(int device) { g_mydev.store(device); }

int ownDevice() { return g_mydev.load(); }

int64_t nowMsKnob() { return vyn_clock_ms(); }

namespace {
bool hidden() { return vyn_marker_exists(ram3("vyn-aa-hidden").c_str()); }
void touchFile(const char* name) { vyn_marker_create(ram3(name).c_str()); }
// The second marker is the one `hidden` tests, so further presses and turns are ignored from here
// on.
void leavePage() {
  touchFile("vyn-aa-leave");
  touchFile("vyn-aa-hidden");
}
void writeLine(const char* name, char kind, uint32_t code, int value) {
  char line[kVynInputLineMax + 1];
  const size_t n = vyn_input_line(line, kind, code, value);
  if (n == 0) return;
  printf("[Knob->AA] %s %s", name, line);
  forward(line, n);
}
}  // namespace

// Does not touch an open descriptor: the new path is used at the next open, after closeFifo or a
// failed write.
void setFifo(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mx);
  g_fifo = path;
}

Counters counters() {
  std::lock_guard<std::mutex> lock(g_mx);
  Counters c;
  c.sent = g_sent;
  c.dropped = g_dropped;
  c.traced = g_traced;
  return c;
}

void closeFifo() {
  std::lock_guard<std::mutex> lock(g_mx);
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
}

// Opens the FIFO on first use and keeps it open. A line that cannot be delivered is counted and
// dropped, never queued, so old key presses do not arrive late. The lock is held over the write,
// which keeps lines from different threads in order.
void forward(const char* line, size_t len) {
  std::lock_guard<std::mutex> lock(g_mx);
  if (g_fd < 0) {
    std::string path = g_root + g_fifo;
    int fd = vyn_input_fifo_open_write(path.c_str());
    if (fd < 0) {
      ++g_dropped;
      return;
    }
    g_fd = fd;
  }
  ssize_t w = write(g_fd, line, len);
  if (w == static_cast<ssize_t>(len)) {
    ++g_sent;
    return;
  }
  ++g_dropped;
  // EAGAIN means the pipe is full but still usable, so it stays open. After another error or a
  // short write it is closed, and the next line opens it afresh.
  if (!(w < 0 && errno == EAGAIN)) {
    close(g_fd);
    g_fd = -1;
  }
}

// NAV is decided on release by how long it was held, keys without a code leave the page, and all
// others go to the FIFO. The time is a parameter so that the holding time can be set by the
// caller.
void onKnobAt(const vyn::car::TarnEvent& e, int64_t now) {
  if (e.kind == vyn::car::kKindKey && strcmp(e.name, "NAV") == 0) {
    if (e.down) {
      g_navDownMs = now;
      touchFile("vyn-aa-navdown");
      return;
    }
    vyn_marker_remove(ram3("vyn-aa-navdown").c_str());
    // A release without a known press, or one caused by a lost link, only clears the state; it
    // must not count as a short press.
    if (g_navDownMs < 0 || e.linkLost) {
      g_navDownMs = -1;
      return;
    }
    long long held = now - g_navDownMs;
    g_navDownMs = -1;
    // Holding for exactly kNavLongMs already counts as long.
    if (held < kNavLongMs) {
      touchFile("vyn-aa-navkey");
      printf("[Knob] NAV short press (%lld ms): Android Auto requested\n", held);
    } else {
      printf("[Knob] NAV held %lld ms: original navigation\n", held);
      if (!hidden()) leavePage();
    }
    return;
  }
  if (e.kind == vyn::car::kKindKey) {
    // Code 0 marks a key left to the car: pressing it gives up the page, and its release does
    // nothing.
    if (e.code == 0) {
      if (e.down && !e.linkLost && !hidden()) {
        leavePage();
        printf("[Knob] %s: leave Android Auto (Kivo key)\n", e.name);
      }
      return;
    }
    // Releases go out even while the page is hidden. Otherwise a key pressed just before the page
    // went away would stay down for the reader.
    if (!e.down) {
      writeLine(e.name, 'K', e.code, 0);
      return;
    }
    if (hidden()) {
      printf("[Knob] %s ignored: Android Auto page not on screen\n", e.name);
      return;
    }
    writeLine(e.name, 'K', e.code, 1);
    return;
  }
  if (e.kind == vyn::car::kKindRelative) {
    if (hidden()) {
      printf("[Knob] %s ignored: Android Auto page not on screen\n", e.name);
      return;
    }
    writeLine(e.name, 'R', e.code, e.delta);
  }
}

void onKnob(const vyn::car::TarnEvent& e, void*) { onKnobAt(e, nowMsKnob()); }

// The release of a held NAV can no longer arrive, so the press is forgotten here and its marker
// removed. Without this, the next release would be measured against the old press.
void onBridgeLink(vyn::most::LinkState s, void*) {
  if (s == vyn::most::kUp) return;
  if (g_navDownMs >= 0) printf("[Knob] NAV released: link lost, navdown removed\n");
  g_navDownMs = -1;
  vyn_marker_remove(ram3("vyn-aa-navdown").c_str());
}

// Returns true for messages this bridge sent itself, recognised by its own device number (0 while
// unknown). From the others it learns what ctlMsg needs.
bool ctlHook(const vyn::most::View& v) {
  int me = g_mydev.load();
  if (me != 0 && v.source == me) return true;
  // Byte 2 is the running counter. FF is the value `inject` sends to start a sequence, so it is
  // not learned as a position.
  if (v.fkt == 0xC20 && v.len > 6 && v.data[2] != 0xFF) {
    g_ctlCnt.store(v.data[2]);
    g_ctlB0.store(v.data[0]);
    g_ctlB1.store(v.data[1]);
    if (v.target != 0) g_ctlDst.store(v.target);
    // Set last, so a thread that sees it also sees the values stored above.
    g_ctlSeen.store(1);
    return false;
  }
  // Until a real key message is seen, these two functions supply at least the target address;
  // afterwards they no longer change it.
  if (!g_ctlSeen.load() && (v.fkt == 0xC10 || v.fkt == 0xC06) && v.target != 0)
    g_ctlDst.store(v.target);
  return false;
}

// The counter runs 00 to FE and skips FF: FD, FE, 00. FF itself also leads to 00.
int nextCnt(int counter) { return counter == 254 ? 0 : (counter + 1) & 0xFF; }

// Builds a key message from the learned target and leading bytes, or from their defaults if
// nothing was learned.
vyn::most::Msg ctlMsg(int counter, int state, uint8_t mask) {
  vyn::most::Msg m;
  m.tx = 0;
  m.varA = 1;
  m.varB = 0;
  m.target = static_cast<uint16_t>(g_ctlDst.load());
  m.source = 0;
  m.fblock = 0xE5;
  m.inst = 1;
  m.fkt = 0xC20;
  m.op = 0xC;
  m.tag = 0xFFFF;
  m.payload = {static_cast<uint8_t>(g_ctlB0.load()), static_cast<uint8_t>(g_ctlB1.load()),
               static_cast<uint8_t>(counter), static_cast<uint8_t>(state), 0, 0, mask};
  return m;
}

void resetState() {
  // Must come before the lock: closeFifo takes the same mutex and would deadlock under it.
  closeFifo();
  std::lock_guard<std::mutex> lock(g_mx);
  g_sent = g_dropped = g_traced = 0;
  g_fifo = kDefaultFifo;
  g_navDownMs = -1;
  g_mydev = 0;
  g_ctlSeen = 0;
  g_ctlCnt = 0;
  g_ctlB0 = 0x01;
  g_ctlB1 = 0x1D;
  g_ctlDst = 0x2021;
  g_lastNav = g_lastMenu = -100000;
  g_filter_n = 0;
}

namespace {
// Returns whether it was sent; `what` names the key in the log lines.
bool inject(BusPort& bus, int64_t now, int64_t& last, int64_t gap, const char* what, uint8_t mask,
            const char* why, SleepFn sleepMs, bool navkey) {
  // `last` belongs to the calling key, so NAV and MENU do not block each other.
  if (now - last < gap) {
    printf("[Knob] %s for Kivo skipped (one was just sent)\n", what);
    return false;
  }
  // Noted before the link is checked, so an attempt on a dead link also starts the waiting time.
  last = now;
  if (!bus.up()) {
    printf("[Knob] %s for Kivo: MOST link not up\n", what);
    return false;
  }
  bool seen = g_ctlSeen.load() != 0;
  int counter;
  if (seen) {
    counter = nextCnt(g_ctlCnt.load());
  } else {
    // With no sequence to continue, an FF message with no key opens one and the press follows as
    // 00.
    bus.send(ctlMsg(0xFF, 0, 0));
    if (sleepMs) sleepMs(60);
    counter = 0;
  }
  bus.send(ctlMsg(counter, 1, mask));
  if (sleepMs) sleepMs(120);
  // Press and release each use up a counter value: after a learned FE, the press is 00 and the
  // release 01.
  int second = nextCnt(counter);
  bus.send(ctlMsg(second, 0, mask));
  // ctlHook skips the bridge's own messages, so the counter has to be moved on here for the next
  // key to follow.
  g_ctlCnt.store(second);
  printf("[Knob] %s for Kivo sent (%s): counters %02X/%02X to %04X%s\n", what, why, counter, second,
         g_ctlDst.load(), navkey && !seen ? " (no controller key seen yet: FF first)" : "");
  // Leaves the same marker as a short NAV press on the controller.
  if (navkey) touchFile("vyn-aa-navkey");
  return true;
}
}  // namespace

void sendHmiNav(BusPort& bus, int64_t now, SleepFn sleepMs) {
  inject(bus, now, g_lastNav, kNavGapMs, "NAV", 0x20, "parking assistant ended", sleepMs, true);
}

void sendHmiMenu(BusPort& bus, int64_t now, SleepFn sleepMs) {
  inject(bus, now, g_lastMenu, kMenuGapMs, "MENU", 0x01, "CarPlay car icon", sleepMs, false);
}

// Requests arrive as marker files. With a sleepMs that blocks, one key holds up the caller for 120
// ms, or 180 ms when the FF message goes first.
void pollRequests(BusPort& bus, int64_t now, SleepFn sleepMs) {
  if (vyn_marker_take(ram3("vyn-aa-hmi-nav").c_str())) sendHmiNav(bus, now, sleepMs);
  if (vyn_marker_take(ram3("vyn-aa-oem").c_str())) sendHmiMenu(bus, now, sleepMs);
}

void onTap(const vyn::most::View& v, vyn::most::MsgClass, void*) {
  int me = g_mydev.load();
  if (g_filter_n > 0) {
    // With a filter set, traffic to or from the bridge itself passes regardless of its block,
    // provided its device number is known.
    bool pass = me != 0 && (v.source == me || v.target == me);
    for (int i = 0; !pass && i < g_filter_n; ++i) pass = g_filter[i] == v.fblock;
    if (!pass) return;
  }
  int64_t now = nowMsKnob();
  char line[360];
  int n = snprintf(line, sizeof line,
                   "%ld.%03ld %04X->%04X %02X/%02X fkt=%03X op=%X tx=%u var=%u/%u tag=%u len=%u:",
                   static_cast<long>(now / 1000), static_cast<long>(now % 1000), v.source,
                   v.target, v.fblock, v.inst, v.fkt, v.op, v.tx, v.varA, v.varB, v.tag, v.len);
  // Prints at most 48 data bytes; the n + 4 test keeps room for a space, two digits and the
  // terminator. `len` in the line still tells the full length.
  for (uint32_t i = 0; i < v.len && i < 48 && n > 0 && n + 4 < static_cast<int>(sizeof line); ++i)
    n += snprintf(line + n, sizeof line - n, " %02x", v.data[i]);
  std::lock_guard<std::mutex> lock(g_mx);
  printf("%s\n", line);
  ++g_traced;
}

namespace {
void usage(const char* prog) {
  fprintf(stderr, "usage: %s --probe | [--seconds N] [--fifo /fs/ram3/...]\n", prog);
}

// A hexadecimal field of the command line: the whole field ("0x" before the digits allowed), no
// sign, at most `max`.
bool hexNumber(const std::string& s, unsigned long max, unsigned long* out) {
  long long v = 0;
  if (vyn_number(s.c_str(), kVynNumHex | kVynNumWhole | kVynNumNoSign, 0,
                 static_cast<long long>(max), &v) != kVynNumOk)
    return false;
  *out = static_cast<unsigned long>(v);
  return true;
}

// 0 parsed, 1 fewer than nine numbers (or a bad one), 2 data not whole hex pairs.
int parseSend(const char* text, vyn::most::Msg* m) {
  std::vector<std::string> parts;
  std::string s = text;
  size_t pos = 0;
  while (true) {
    size_t c = s.find(',', pos);
    parts.push_back(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  if (parts.size() < 9 || parts.size() > 10) return 1;
  unsigned long v[9];
  // Upper limits in field order: target, block, instance, function, operation, tx, varA, varB,
  // tag. They keep the casts below from cutting anything off.
  const unsigned long max[9] = {0xFFFF, 0xFF, 0xFF, 0xFFF, 0xF, 0xFFFFFFFF, 0xFFFFFFFF,
                                0xFFFFFFFF, 0xFFFFFFFF};
  for (int i = 0; i < 9; ++i)
    if (!hexNumber(parts[i], max[i], &v[i])) return 1;
  m->target = static_cast<uint16_t>(v[0]);
  m->fblock = static_cast<uint8_t>(v[1]);
  m->inst = static_cast<uint8_t>(v[2]);
  m->fkt = static_cast<uint16_t>(v[3]);
  m->op = static_cast<uint8_t>(v[4]);
  m->tx = static_cast<uint32_t>(v[5]);
  m->varA = static_cast<uint32_t>(v[6]);
  m->varB = static_cast<uint32_t>(v[7]);
  m->tag = static_cast<uint32_t>(v[8]);
  if (parts.size() == 10) {
    const std::string& d = parts[9];
    // The optional tenth field is data in whole byte pairs: "0A1B" gives 0A and 1B, while "0A1" is
    // refused.
    if (d.size() % 2) return 2;
    for (size_t i = 0; i < d.size(); i += 2) {
      unsigned long b;
      // Both characters are tested on their own because hexNumber allows a leading "0x", which is
      // not a data byte.
      if (!isxdigit(static_cast<unsigned char>(d[i])) ||
          !isxdigit(static_cast<unsigned char>(d[i + 1])) || !hexNumber(d.substr(i, 2), 0xFF, &b))
        return 2;
      m->payload.push_back(static_cast<uint8_t>(b));
    }
  }
  return 0;
}
}  // namespace

namespace {
const char* const kSlotEnv[vyn::car::kSlots] = {"MENU", "BACK", "OPTIONS", "COM",
                                                "MEDIA", "NAV", "MAP"};

// An instance from the environment: unset or empty keeps `*inst`, so does a bad value (said).
void envInstance(const char* name, uint8_t* inst) {
  const char* e = getenv(name);
  long long v = 0;
  switch (vyn_number(e, kVynNumHex | kVynNumWhole | kVynNumNoSign, 0, 0xFF, &v)) {
    case kVynNumOk:
      *inst = static_cast<uint8_t>(v);
      return;
    case kVynNumNone:
      return;
    default:
      printf("[Knob] %s=%s is not an instance 00..FF (hexadecimal): %02X kept\n", name, e, *inst);
  }
}

// A key code from the environment; 0 (unmapped) for one that is not a whole number (said).
uint32_t envCode(const char* name, const char* text) {
  long long v = 0;
  if (vyn_number(text, kVynNumAutoBase | kVynNumWhole | kVynNumNoSign, 0, 0xFFFFFFFFLL, &v) ==
      kVynNumOk)
    return static_cast<uint32_t>(v);
  printf("[Knob] %s=%s is not a key code: unmapped\n", name, text);
  return 0;
}
}  // namespace

vyn::car::TarnConfig tarnConfig() {
  for (const char* name : kSlotEnv) {
    char var[32];
    snprintf(var, sizeof var, "VYN_KEY_%s", name);
    // Defaults go into the environment without overwriting, so values set by the user stay. BACK
    // gets code 4 and the others 0, which onKnobAt treats as keys left to the car, except NAV,
    // which it handles by name.
    setenv(var, strcmp(name, "BACK") == 0 ? "4" : "0", 0);
  }
  vyn::car::TarnConfig cfg;
  envInstance("VYN_KNOB_INST", &cfg.inst);
  envInstance("VYN_KNOB_TARN_INST", &cfg.tarnInst);
  const char* e = getenv("VYN_KNOB_INVERT");
  cfg.invert = e && (!strcmp(e, "1") || !strcmp(e, "on") || !strcmp(e, "yes") || !strcmp(e, "true"));
  for (int i = 0; i < vyn::car::kSlots; ++i) {
    char var[32];
    snprintf(var, sizeof var, "VYN_KEY_%s", kSlotEnv[i]);
    const char* v = getenv(var);
    // A variable set but empty survives the defaults above and leaves its slot without a code.
    if (v && *v) {
      cfg.has[i] = true;
      cfg.code[i] = envCode(var, v);
    }
  }
  e = getenv("VYN_PTT_ASSISTANT");
  cfg.pttAssistant = e && e[0] == '1';
  return cfg;
}

// Returns 0 to go on and 2 for a bad command line. Unknown options and missing values print the
// usage, while a bad --seconds or --fifo is only remembered, so parsing runs to the end first.
int parseOptions(int argc, char** argv, Options* o) {
  const char* prog = argc > 0 ? argv[0] : "vyn_knob";
  bool badValue = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--probe") {
      o->probe = true;
      // Ends parsing at once: later arguments are not looked at, and an earlier bad number no
      // longer matters.
      return 0;
    }
    if (a == "--trace") {
      o->trace = true;
      continue;
    }
    if (a != "--filter" && a != "--send" && a != "--seconds" && a != "--fifo") {
      usage(prog);
      return 2;
    }
    if (i + 1 >= argc) {
      usage(prog);
      return 2;
    }
    const char* val = argv[++i];
    if (a == "--filter") {
      std::string s = val;
      size_t pos = 0;
      // A repeated --filter replaces the earlier list, whereas each --send adds a message.
      g_filter_n = 0;
      while (true) {
        size_t c = s.find(',', pos);
        unsigned long fb;
        // The array holds eight entries, so a ninth is refused before it is written.
        if (g_filter_n >= 8 ||
            !hexNumber(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos), 0xFF,
                       &fb)) {
          usage(prog);
          return 2;
        }
        g_filter[g_filter_n++] = static_cast<int>(fb);
        if (c == std::string::npos) break;
        pos = c + 1;
      }
    } else if (a == "--send") {
      vyn::most::Msg m;
      int r = parseSend(val, &m);
      if (r == 1) {
        fprintf(stderr, "bad --send %s\n", val);
        return 2;
      }
      if (r == 2) {
        usage(prog);
        return 2;
      }
      o->sends.push_back(m);
    } else if (a == "--seconds") {
      long long n = 0;
      if (vyn_number(val, kVynNumWhole, 0, LONG_MAX, &n) != kVynNumOk) badValue = true;
      o->seconds = static_cast<long>(n);
    } else {
      o->fifo = val;
    }
  }
  // Checked after the loop, so it covers the default path as well. The path must start in the RAM
  // directory and may not contain "..", which could lead out of it again.
  if (o->fifo.compare(0, 9, "/fs/ram3/") != 0 || o->fifo.find("..") != std::string::npos)
    badValue = true;
  return badValue ? 2 : 0;
}

// Checks that the system library loads and offers the symbols in the table. Returns 3 if it does
// not load, 4 if a symbol is missing and 0 otherwise.
int probe() {
  const char* env = getenv("VYN_DSI_LIB");
  const char* path = env && *env ? env : "/opt/sys/lib/libsys_dsi_colibry.so.3";
  // RTLD_NOW resolves undefined functions at load time, so an incomplete dependency fails here
  // rather than at a later call.
  void* lib = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  const char* err = lib ? nullptr : dlerror();
  printf("dlopen(%s) -> %s\n", path, lib ? "OK" : (err ? err : "failed"));
  if (!lib) return 3;
  // Mangled C++ names. A "|" separates two accepted forms of one entry, and adjacent string pieces
  // without a comma between them are a single entry.
  static const char* const table[] = {
      "_ZN14CDSIConnectionC1Ev",
      "_ZN14CDSIConnection3addER10CDSIClient",
      "_ZN14CDSIConnection5startEv",
      "_ZN10CDSIClientC1EPKcS1_ii",
      "_ZN10CDSIClient15setNotificationEj",
      "_ZN11CDSIOStreamC1ER11CDSIChannelP13CDSITCPSocketiN3DSI11RequestTypeENS4_7CommandEjRK8SPar"
      "tyIDS9_i|_ZN11CDSIOStreamC1ER11CDSIChannelR13CDSITCPSocketN3DSI11RequestTypeENS4_7Command"
      "EjRK8SPartyIDS9_i",
      "_ZN11CDSIOStream5writeEPKvj|_ZN11CDSIOStream5writeIiEEvRKT_",
      "_ZN11CDSIOStream4sendEi",
      "_ZN11CDSIOStreamD1Ev",
      "_ZTV10CDSIClient",
  };
  int missing = 0;
  for (const char* entry : table) {
    std::string e = entry;
    size_t bar = e.find('|');
    std::string first = e.substr(0, bar);
    std::string name = first;
    bool ok = dlsym(lib, first.c_str()) != nullptr;
    // The second form is tried only when the first is absent. If both are, the first is the one
    // printed as missing, and the entry counts once.
    if (!ok && bar != std::string::npos) {
      std::string second = e.substr(bar + 1);
      ok = dlsym(lib, second.c_str()) != nullptr;
      if (ok) name = second;
    }
    if (!ok) ++missing;
    printf("  %-100s %s\n", name.c_str(), ok ? "ok" : "MISSING");
  }
  if (missing) {
    printf("VYN_KNOB_PROBE_MISSING %d\n", missing);
    return 4;
  }
  printf("VYN_KNOB_PROBE_OK\n");
  return 0;
}

}  // namespace vyn::knob
