/*
 * Sets up a video connection on the car bus, then shows or hides the picture until a stop signal.
 * run() parses the options, starts the bus client, waits for the two device addresses and tries
 * the connection up to three times; after that a loop carries out what Follow::step decides. The
 * taps hand addresses, acknowledgements and the reported source from the client's thread to the
 * main thread through atomics. Window calls have no effect until the library is bound, and
 * stopAll() undoes picture, connection and source in that order.
 */
#include "hwvideo.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "most_client.h"
#include "most_wire.h"
#include "vyn_signal.h"

namespace vyn::hwvideo {

namespace {

// Reads exactly `count` comma-separated numbers with nothing before, between or after them:
// "0,0,800,480" passes for 4, "0,0,800" and "1,2,3,4," do not. `out` may be partly written on
// failure.
bool parseInts(const char* text, int* out, int count) {
  const char* p = text;
  for (int i = 0; i < count; ++i) {
    // strtol would take leading blanks and a sign, so the first character must be a digit; this
    // also keeps negative values out.
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(p, &end, 10);
    if (errno != 0 || v > 100000) return false;
    out[i] = static_cast<int>(v);
    p = end;
    if (i + 1 < count) {
      if (*p != ',') return false;
      ++p;
    }
  }
  return *p == '\0';
}

}  // namespace

int parseArgs(int argc, char** argv, Settings* out, bool* usage) {
  Settings s;
  *usage = false;
  // Range errors are collected instead of returned at once, so a malformed option further on still
  // gets the usage line. A pure range error returns 2 with `usage` false.
  bool range = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    bool needsValue = !strcmp(a, "--rows") || !strcmp(a, "--viewport") || !strcmp(a, "--src") ||
                      !strcmp(a, "--window");
    if (needsValue && i + 1 >= argc) {
      *usage = true;
      return 2;
    }
    if (!strcmp(a, "--rows")) {
      int v;
      if (!parseInts(argv[++i], &v, 1)) {
        *usage = true;
        return 2;
      }
      s.rows = v;
      range &= v >= 120 && v <= 480;
    } else if (!strcmp(a, "--viewport") || !strcmp(a, "--src")) {
      int v[4];
      if (!parseInts(argv[++i], v, 4)) {
        *usage = true;
        return 2;
      }
      Rect r{v[0], v[1], v[2], v[3]};
      if (a[2] == 'v') {
        s.viewport = r;
        range &= r.w >= 160 && r.h >= 120 && r.x + r.w <= 1280 && r.y + r.h <= 480;
      } else {
        s.src = r;
        range &= r.w >= 160 && r.w <= 1920 && r.h >= 120 && r.h <= 1080;
      }
    } else if (!strcmp(a, "--window")) {
      int v[2];
      if (!parseInts(argv[++i], v, 2)) {
        *usage = true;
        return 2;
      }
      s.winW = v[0];
      s.winH = v[1];
      range &= v[0] >= 160 && v[0] <= 1920 && v[1] >= 120 && v[1] <= 2160;
    } else if (!strcmp(a, "--keep-hmi")) {
      s.keepHmi = true;
    } else if (!strcmp(a, "--registry")) {
      s.registry = true;
    } else if (!strcmp(a, "--registry-all")) {
      s.registry = s.registryAll = true;
    } else if (!strcmp(a, "--hmi-visible")) {
      s.hmiVisible = true;
    } else {
      *usage = true;
      return 2;
    }
  }
  if (!range) return 2;
  *out = s;
  return 0;
}

// Gives each value of pid & 0x3F its own block of eight handles: pid 100 gives 36 * 8 + 257 = 545,
// so 545 to 552. Three failed attempts and the stop after them stay within base to base + 7.
uint16_t baseHandle(int pid) { return static_cast<uint16_t>((pid & 0x3F) * 8 + 257); }

// Works out one turn from the caller's clock alone. A marker must last 400 ms before a shown
// picture is hidden: first seen at 10000, it hides at the first turn from 10400 on. The way back
// has no delay, and with nothing applied yet the marker hides at once.
Follow::Turn Follow::step(int64_t now, bool markerPresent, int source) {
  Turn t;
  int wanted = kShown;
  if (markerPresent) {
    if (markerSince < 0) markerSince = now;
    wanted = (applied == kShown && now - markerSince < 400) ? kShown : kHidden;
  } else {
    markerSince = -1;
  }
  if (wanted == kShown && now >= checkAt) {
    // A source of -1 means no report yet and is no reason to rebuild. Setting `applied` to kNone
    // makes the comparison below differ, so the same turn also applies and logs the shown state.
    if (source >= 0 && source != kOurSource) {
      t.rebuild = true;
      applied = kNone;
    }
    t.query = true;
    checkAt = now + 5000;
  }
  if (wanted != applied) {
    t.apply = wanted;
    t.logApply = true;
    applied = wanted;
    reapplyAt = now + 2000;
  } else if (now - t0 < 12000 && now >= reapplyAt) {
    // During the first 12 s after begin() the current state is sent again every 2 s, unlogged;
    // later only changes are sent.
    t.apply = wanted;
    reapplyAt = now + 2000;
  }
  return t;
}

std::string dmCommand(const char* command) {
  char b[80];
  snprintf(b, sizeof b, "CinemoVideo1_TaskA,%s;", command);
  return b;
}

namespace {

using vyn::most::View;

volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

// The window library, bound on the main thread before the fatal handlers can use it.
using SetZ = int (*)(void*, const void*, unsigned long);
using SetV = int (*)(void*, unsigned long, bool);
void* volatile g_hmi = nullptr;
SetZ volatile g_setz = nullptr;
SetV volatile g_setv = nullptr;

std::atomic<int> g_addrD7{0};
std::atomic<int> g_addrD8{0};
std::atomic<bool> g_printAll{false};
std::atomic<int> g_myDev{0};
std::atomic<int> g_curSrc{-1};
std::atomic<bool> g_ack060{false};
std::atomic<bool> g_ackC01{false};

// Makes the HMI window visible again, since a narrow viewport may have hidden it, then leaves with
// 128 + sig, for example 139 for SIGSEGV (11). The normal stop sequence does not run on this path.
void onFatal(int sig) {
  if (g_hmi && g_setv) g_setv(g_hmi, kHmiWindow, true);
  signal(sig, SIG_DFL);
  _exit(128 + sig);
}

}  // namespace

// After the count, each entry is four bytes: the address with its low byte first, the instance,
// then the block. 50 01 01 D7 is address 0x0150 for D7/01.
void registryTap(uint32_t id, const uint8_t* data, uint32_t len) {
  if (id != vyn::most::kNotifyRegistry || len < 4) return;
  uint32_t count = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
  uint32_t whole = (len - 4) / 4;
  // The count is limited to the entries that really fit: len 14 holds (14 - 4) / 4 = 2 whole
  // entries even if the header says 5.
  if (count < whole) whole = count;
  int d7 = 0, d8 = 0;
  for (uint32_t i = 0; i < whole; ++i) {
    const uint8_t* e = data + 4 + i * 4;
    uint16_t a = static_cast<uint16_t>(e[0] | e[1] << 8);
    if (e[3] == kFbMaster && e[2] == 0x01) d7 = a;
    if (e[3] == kFbSink && e[2] == 0x01) d8 = a;
  }
  // An address missing from this notification does not erase one learned earlier.
  if (d7) g_addrD7.store(d7);
  if (d8) g_addrD8.store(d8);
  bool all = g_printAll.load();
  printf("[hw] registry: %u entries, D7/01 at 0x%04X, D8/01 at 0x%04X\n", whole, d7, d8);
  uint32_t listed = 0, limit = all ? 512 : 64;
  for (uint32_t i = 0; i < whole && listed < limit; ++i) {
    const uint8_t* e = data + 4 + i * 4;
    if (!all && (e[3] < 0xD0 || e[3] > 0xDF)) continue;
    printf("[hw]   %04X = %02X/%02X\n", e[0] | e[1] << 8, e[3], e[2]);
    ++listed;
  }
}

void replyTap(const View& v, vyn::most::MsgClass cls) {
  // Noinfo messages are delivered like normal ones; a transmit status is no answer.
  if (cls == vyn::most::kTxStatus) return;
  if (v.fblock != kFbMaster && v.fblock != kFbSink) return;
  // g_myDev is 0 until run() stores the device id, and until then replies for any target pass.
  int own = g_myDev.load();
  if (own != 0 && v.target != own) return;
  bool answer = v.op == vyn::most::kOpStatusResult || v.op == vyn::most::kOpResultAck ||
                v.op == vyn::most::kOpErrorAck || v.op == vyn::most::kOpError;
  if (!answer) return;
  int expected = v.fblock == kFbMaster ? g_addrD7.load() : g_addrD8.load();
  if (expected != 0 && v.source != expected)
    printf("[hw] answer from 0x%04X, not the registry's 0x%04X (taken)\n", v.source, expected);
  if (v.op == vyn::most::kOpStatusResult) {
    if (v.fblock == kFbSink && v.fkt == 0xC05 && v.len > 0) g_curSrc.store(v.data[0]);
    return;
  }
  if (v.op == vyn::most::kOpResultAck) {
    if (v.fblock == kFbMaster && v.fkt == 0x060) g_ack060.store(true);
    if (v.fblock == kFbSink && v.fkt == 0xC01) g_ackC01.store(true);
  }
  // Error answers set no flag, so run() sees them as a missing acknowledgement.
  printf("[hw] reply %02X fkt=%03X op=%X len=%u%s\n", v.fblock, v.fkt, v.op, v.len,
         v.op == vyn::most::kOpResultAck ? "" : " (ERROR)");
}

Seen seen() {
  Seen s;
  s.d7 = g_addrD7.load();
  s.d8 = g_addrD8.load();
  s.source = g_curSrc.load();
  s.ack060 = g_ack060.load();
  s.ackC01 = g_ackC01.load();
  return s;
}

void resetSeen(int ownDevice) {
  g_addrD7 = 0;
  g_addrD8 = 0;
  g_curSrc = -1;
  g_ack060 = false;
  g_ackC01 = false;
  g_myDev = ownDevice;
}

namespace {

void onInfo(uint32_t id, const uint8_t* data, uint32_t len, void*) { registryTap(id, data, len); }
void onReply(const View& v, vyn::most::MsgClass cls, void*) { replyTap(v, cls); }

// Sleeps in steps so that a stop signal ends the wait at once; false when stopped.
bool pause(long ms) {
  while (ms > 0 && !g_stop) {
    // Steps of at most 50 ms bound the delay after a stop signal and keep tv_nsec below one
    // second: 120 ms becomes 50, 50 and 20.
    long step = ms < 50 ? ms : 50;
    timespec ts{0, step * 1000000L};
    nanosleep(&ts, nullptr);
    ms -= step;
  }
  return !g_stop;
}

int64_t monoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool bindWal() {
  void* lib = dlopen(kWalLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (!lib) {
    const char* e = dlerror();
    printf("[hw] WAL dlopen: %s\n", e ? e : "failed");
    return false;
  }
  using Create = void* (*)();
  // The library is C++ and is bound by mangled names; the two member functions take the object as
  // an explicit first argument, in the place of `this`.
  auto create = reinterpret_cast<Create>(dlsym(lib, "_ZN3wal15WalHmiInterface9createPtrEv"));
  auto setz = reinterpret_cast<SetZ>(
      dlsym(lib, "_ZN3wal15WalHmiInterface9setZOrderEPKNS0_12OrderTypeDefEm"));
  auto setv = reinterpret_cast<SetV>(dlsym(lib, "_ZN3wal15WalHmiInterface10setVisibleEmb"));
  if (!create || !setz || !setv) {
    printf("[hw] WAL symbols missing\n");
    return false;
  }
  void* obj = create();
  if (!obj) return false;
  // g_hmi is set last because the fatal handler tests it: once it is non-null the function
  // pointers are already in place.
  g_setz = setz;
  g_setv = setv;
  g_hmi = obj;
  return true;
}

struct OrderTypeDef {
  uint32_t window;
  uint16_t a;
  uint16_t b;
};
static_assert(sizeof(OrderTypeDef) == 8, "the window library's order record is 8 bytes");

// The order keeps one of the two windows visible throughout: the video appears before the HMI
// window goes, and the HMI window returns before the video goes. Does nothing when the library was
// not bound.
void walShow(bool show, bool blankHmi) {
  if (!g_hmi) return;
  if (show) {
    OrderTypeDef o{static_cast<uint32_t>(kVideoWindow), 1, 0};
    g_setz(g_hmi, &o, 1);
    g_setv(g_hmi, kVideoWindow, true);
    if (blankHmi) g_setv(g_hmi, kHmiWindow, false);
  } else {
    if (blankHmi) g_setv(g_hmi, kHmiWindow, true);
    g_setv(g_hmi, kVideoWindow, false);
  }
}

void dm(const char* command) {
  // Non-blocking: a display manager that is not there must not hang the program.
  int fd = open(kDisplayManager, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    printf("[hw] DisplayManager open failed\n");
    return;
  }
  std::string c = dmCommand(command);
  if (write(fd, c.data(), c.size()) != static_cast<ssize_t>(c.size()))
    printf("[hw] DisplayManager write failed: %s\n", c.c_str());
  close(fd);
}

void dmShow(bool show, int w, int h) {
  if (!show) {
    dm("v,0");
    return;
  }
  char b[40];
  snprintf(b, sizeof b, "s,%d,%d", w, h);
  dm(b);
  dm("p,0,0");
  dm("a,255");
  dm("v,1");
}

// Builds the requests for the two video blocks and sends them through the client, which it does
// not own. Nothing here waits for an answer; replyTap() collects those.
class Bus {
 public:
  explicit Bus(vyn::most::Client* c) : client_(c) {}
  void req(uint16_t target, uint8_t fblock, uint16_t fkt, uint8_t op, const uint8_t* data,
           size_t len) {
    vyn::most::Msg m;
    m.tx = 0;
    m.varA = 1;
    m.varB = 0;
    m.source = 0;
    m.inst = 1;
    m.tag = 0xFFFF;
    m.target = target;
    m.fblock = fblock;
    m.fkt = fkt;
    m.op = op;
    m.payload.assign(data, data + len);
    client_->send(m);
  }
  // The handle goes high byte first: 546 is 02 22, followed by 16 01 when the source is wanted.
  // The receiver's address follows from the block.
  void handleMsg(uint8_t fblock, uint16_t fkt, uint16_t handle, bool withSource) {
    uint8_t d[4] = {static_cast<uint8_t>(handle >> 8), static_cast<uint8_t>(handle), kOurSource,
                    0x01};
    req(fblock == kFbMaster ? d7 : d8, fblock, fkt, vyn::most::kOpStartResultAck, d,
        withSource ? 4 : 2);
  }
  void stopVideo(uint16_t h) { handleMsg(kFbSink, 0xC02, h, false); }
  void remove(uint16_t h) { handleMsg(kFbMaster, 0x061, h, true); }
  void build(uint16_t h) { handleMsg(kFbMaster, 0x060, h, true); }
  void startVideo(uint16_t h) { handleMsg(kFbSink, 0xC01, h, false); }
  void setSource(bool ours) {
    uint8_t d[2] = {static_cast<uint8_t>(ours ? kOurSource : 0), 0};
    req(d8, kFbSink, 0xC05, vyn::most::kOpSetStart, d, 2);
  }
  void rect(uint16_t fkt, const Rect& r) {
    uint8_t d[8];
    int v[4] = {r.x, r.y, r.w, r.h};
    for (int i = 0; i < 4; ++i) {
      // Each value takes two bytes, high byte first: 800 becomes 03 20 and 480 becomes 01 E0.
      d[2 * i] = static_cast<uint8_t>(v[i] >> 8);
      d[2 * i + 1] = static_cast<uint8_t>(v[i]);
    }
    req(d8, kFbSink, fkt, vyn::most::kOpSetStart, d, 8);
  }
  void query() { req(d8, kFbSink, 0xC05, vyn::most::kOpGetAbort, nullptr, 0); }

  uint16_t d7 = kFallbackD7;
  uint16_t d8 = kFallbackD8;

 private:
  vyn::most::Client* client_;
};

// The stop: windows back, the connection removed and the source cleared.
int stopAll(Bus& bus, const Settings& s, uint16_t current) {
  walShow(false, s.blankHmi());
  dmShow(false, 0, 0);
  g_stop = 0;  // the stop's own pauses must run
  // The stop uses the handle after the current one. The results of the pauses are ignored, so a
  // second stop signal shortens them but the remaining messages are still sent.
  bus.stopVideo(static_cast<uint16_t>(current + 1));
  pause(300);
  bus.remove(static_cast<uint16_t>(current + 1));
  pause(300);
  bus.setSource(false);
  pause(300);
  printf("[hw] video connection removed\n");
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Settings s;
  bool usage = false;
  if (parseArgs(argc, argv, &s, &usage) != 0) {
    if (usage)
      fprintf(stderr,
              "usage: %s [--rows 120..480] [--viewport x,y,w,h] [--src x,y,w,h] [--window W,H] "
              "[--keep-hmi]\n",
              argc > 0 ? argv[0] : "vyn_hwvideo");
    return 2;
  }
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) vyn_set_signal(sig, onFatal);
  vyn_set_signal(SIGTERM, onStop);
  vyn_set_signal(SIGINT, onStop);
  vyn_set_signal(SIGPIPE, SIG_IGN);

  if (s.hmiVisible) {
    if (!bindWal()) return 3;
    g_setv(g_hmi, kHmiWindow, true);
    printf("[hw] HMI window %lu visible\n", kHmiWindow);
    return 0;
  }
  // Set before the client starts, since the registry may be printed from its thread at any time
  // afterwards.
  g_printAll.store(s.registryAll);

  auto* client = new vyn::most::Client();  // lives until _exit
  if (!client->setTap(onReply, nullptr) || !client->setInfoTap(onInfo, nullptr) ||
      !client->start("VYNPROJ_HWVIDEO")) {
    printf("[hw] MOST client could not start\n");
    return 3;
  }
  Bus bus(client);
  int pid = getpid();
  uint16_t base = baseHandle(pid);
  uint16_t current = static_cast<uint16_t>(base + 1);

  bool up = false;
  for (int i = 0; i < 50 && !g_stop; ++i) {
    if (client->state() == vyn::most::kUp) {
      up = true;
      break;
    }
    pause(100);
  }
  if (!up && !g_stop) {
    printf("[hw] MOST link not up\n");
    return 3;
  }
  // Waits up to 3 s for both addresses. Each one that stays unknown keeps its fallback, so the
  // program can go on with a mix of the two.
  for (int i = 0; i < 30 && !g_stop && (g_addrD7.load() == 0 || g_addrD8.load() == 0); ++i)
    pause(100);
  bool complete = g_addrD7.load() != 0 && g_addrD8.load() != 0;
  if (g_addrD7.load()) bus.d7 = static_cast<uint16_t>(g_addrD7.load());
  if (g_addrD8.load()) bus.d8 = static_cast<uint16_t>(g_addrD8.load());
  printf("[hw] VideoConnectionMaster D7 -> 0x%04X, VideoSink D8 -> 0x%04X%s\n", bus.d7, bus.d8,
         complete ? "" : " (registry incomplete: old defaults)");
  if (s.registry) return complete ? 0 : 4;
  if (g_stop) return stopAll(bus, s, current);

  if (!bindWal()) printf("[hw] WAL control unavailable: picture may stay behind Kivo\n");
  g_myDev.store(client->deviceId());

  // Each attempt clears with `base` and builds with base + 1. From base 545 the attempts build
  // 546, 548 and 550; if all fail, base and `current` end at 551 and the stop uses 552. The
  // program then goes on to the follow loop regardless.
  for (int attempt = 1; attempt <= 3 && !g_stop; ++attempt) {
    bus.stopVideo(base);
    if (!pause(250)) break;
    bus.remove(base);
    if (!pause(400)) break;
    // Cleared just before the build so that an acknowledgement already received for an earlier
    // attempt is not taken for this one.
    g_ack060.store(false);
    g_ackC01.store(false);
    bus.build(static_cast<uint16_t>(base + 1));
    if (!pause(300)) break;
    bus.setSource(true);
    if (!pause(150)) break;
    bus.rect(0xC03, s.src);
    if (!pause(150)) break;
    bus.startVideo(static_cast<uint16_t>(base + 1));
    // Allows up to 1.5 s for both acknowledgements. The inner break leaves only this loop, hence
    // the test of g_stop after it.
    for (int i = 0; i < 15 && !(g_ack060.load() && g_ackC01.load()); ++i)
      if (!pause(100)) break;
    if (g_stop) break;
    bus.rect(0xC04, s.viewport);
    bool ok = g_ack060.load() && g_ackC01.load();
    printf("[hw] start attempt %d: build %s, StartVideo %s\n", attempt,
           g_ack060.load() ? "ok" : "NO ACK", g_ackC01.load() ? "ok" : "NO ACK");
    if (ok) {
      current = static_cast<uint16_t>(base + 1);
      break;
    }
    base = static_cast<uint16_t>(base + 2);
    current = base;  // after the third failure: the last base + 2
    if (attempt < 3 && !pause(2000)) break;
  }
  if (g_stop) return stopAll(bus, s, current);
  printf("[hw] video connection requested (rows %d -> DisplayManager %dx%d, src %d,%d,%d,%d, "
         "viewport %d,%d,%d,%d)\n",
         s.rows, s.winW, s.taskHeight(), s.src.x, s.src.y, s.src.w, s.src.h, s.viewport.x,
         s.viewport.y, s.viewport.w, s.viewport.h);

  Follow f;
  f.begin(monoMs());
  while (!g_stop) {
    Follow::Turn t = f.step(monoMs(), access(kHiddenMarker, F_OK) == 0, g_curSrc.load());
    if (t.rebuild) {
      printf("[hw] VideoSink source is 0x%02X, not ours: starting the video connection again\n",
             g_curSrc.load() & 0xFF);
      // The old report is dropped so that the next check, 5 s later, does not rebuild on it again;
      // the query below asks for a new one.
      g_curSrc.store(-1);
      current = static_cast<uint16_t>(current + 1);
      bus.build(current);
      pause(300);
      bus.setSource(true);
      pause(150);
      bus.startVideo(current);
      pause(500);
      bus.rect(0xC04, s.viewport);
    }
    if (t.query) bus.query();
    if (g_stop) break;
    if (t.apply >= 0) {
      bool show = t.apply == Follow::kShown;
      if (t.logApply) printf("[hw] %s\n", show ? "show (Android Auto page)" : "hide (Kivo page)");
      dmShow(show, s.winW, s.taskHeight());
      walShow(show, s.blankHmi());
    }
    pause(100);
  }
  return stopAll(bus, s, current);
}

}  // namespace vyn::hwvideo
