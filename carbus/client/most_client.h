// The car's MOST bus as every car-bus program sees it: one Client per program, configured with
// routes, a tap, an info tap, link listeners and device-controller keys, then started under a
// client name. It registers on the MOST server through its DsiClient, derives one link state from
// the registration answer and the communication state, tells listeners of every change, sends
// messages, and sorts, joins and delivers what it receives.
//
// Threads: registration calls and start() on the program's thread before any traffic. Every bus
// callback (routes, tap, info tap, link listeners) runs on the DSI connection thread with no lock
// held; a callback may call send(). send(), state(), deviceId(), stats() and logHealth() may be
// called from any thread. `mutex` guards the link inputs, the link state, the ids and the
// counters; it is never held while a callback runs or a request is sent. The registration tables
// are written only before start() and read without a lock afterwards; the reassembler and the log
// counters belong to the connection thread.
//
// Limits: 16 routes, 16 device-controller keys, 4 link listeners, one tap and one info tap;
// 8 messages in reassembly at once, each at most kMaxJoined bytes; 4 first-occurrence lines per
// class and 16 routed-class lines per process.
//
// Time: receive times and the health line's interval are 32-bit milliseconds of the client's
// clock (the monotonic clock unless one is given); differences are taken modulo 2^32, so they
// stay right across the wrap after 49.7 days.
#pragma once

#include <stdint.h>

#include <mutex>
#include <vector>

#include "dsi_client.h"
#include "vyn_clock.h"

namespace vyn::most {

enum OpType : uint8_t {
  kOpSetStart = 0,
  kOpGetAbort = 1,
  kOpSetGetStartResult = 2,
  kOpIncrement = 3,
  kOpDecrement = 4,
  kOpGetInterface = 5,
  kOpStartResultAck = 6,
  kOpAbortAck = 7,
  kOpStartAck = 8,
  kOpErrorAck = 9,
  kOpProcessingAck = 10,
  kOpProcessing = 11,
  kOpStatusResult = 12,
  kOpResultAck = 13,
  kOpInterface = 14,
  kOpError = 15,
};
const char* opName(unsigned op);  // "?" from 16 on

enum LinkState : int {
  kDetached = 0,
  kRegistering = 1,
  kRefused = 2,
  kCommNotOk = 3,
  kUp = 4,
};
const char* linkStateName(int state);

enum MsgClass : int {
  kNormal = 0,
  kSegFirst = 1,
  kSegMiddle = 2,
  kSegLast = 3,
  kTxStatus = 4,
  kNoInfo = 5,
};
const char* msgClassName(int cls);

// A message to send. Payload values are big-endian by the programs' convention.
struct Msg {
  uint32_t tx = 0;
  uint32_t varA = 0;
  uint32_t varB = 0;
  uint16_t target = 0;
  uint16_t source = 0;  // 0: the own device address
  uint8_t fblock = 0;
  uint8_t inst = 0;
  uint16_t fkt = 0;
  uint8_t op = 0;
  uint32_t tag = 0;  // 0xFFFF: the own client id
  std::vector<uint8_t> payload;
};

// A received message; `data` is valid only during the callback.
struct View {
  uint32_t tx = 0;
  uint32_t varA = 0;
  uint32_t varB = 0;
  uint16_t target = 0;
  uint16_t source = 0;
  uint8_t fblock = 0;
  uint8_t inst = 0;
  uint16_t fkt = 0;
  uint8_t op = 0;
  uint32_t tag = 0;
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  uint32_t rxMs = 0;  // monotonic milliseconds
};

struct Stats {
  uint32_t messages = 0;
  uint32_t normal = 0;
  uint32_t segmented = 0;  // first, middle and last together
  uint32_t txstatus = 0;
  uint32_t noinfo = 0;
  uint32_t routed = 0;             // delivered to at least one route handler
  uint32_t nonNormalOnRoutes = 0;  // matched a route, class not normal
  uint32_t joined = 0;
  uint32_t segLost = 0;
  uint32_t bad = 0;
  uint32_t longestHandlerMs = 0;
};

using RouteHandler = void (*)(const View&, void* user);
using TapHandler = void (*)(const View&, MsgClass, void* user);
using InfoTapHandler = void (*)(uint32_t id, const uint8_t* data, uint32_t len, void* user);
using LinkListener = void (*)(LinkState, void* user);

// DSI u32 encoding: zero padding to a multiple of 4, then 4 bytes little-endian.
void putLe32(std::vector<uint8_t>& out, uint32_t value);
// "[MOST] <label>: tx=.. var=../.. SSSS->TTTT FB/IN fkt=FFF Name(op) tag=.. len=.."
void printHeader(const char* label, const View& v);

constexpr uint32_t kMaxJoined = 4096;

// Joins segmented messages: eight slots keyed by target, source, fblock, inst, fkt, op and tag.
class Reassembler {
 public:
  static constexpr int kSlots = 8;
  struct Slot {
    bool inUse = false;
    uint32_t startSeq = 0;
    View head;
    std::vector<uint8_t> bytes;
  };
  // The first in-use slot with the view's key, or -1.
  int find(const View& v) const;
  // The slot a first segment takes: its key's, else the first free, else the oldest.
  int pick(const View& v) const;
  // (Re)starts slot `i` with this first segment's header (its payload is not appended).
  void begin(int i, const View& v);
  // Adds one segment's payload; false (the slot freed) when the joined length would pass
  // kMaxJoined.
  bool append(int slot, const View& v);

  Slot slots[kSlots];
  uint32_t seqCounter = 0;
};

class Client {
 public:
  explicit Client(vyn_clock clock = {});
  // Unhooks the client from its connection first (no callback reaches it from then on, one that
  // runs now is waited for), so that a started client may be destroyed; the connection itself
  // lives on in the library until the process ends. Never from one of its own callbacks.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Registration, before start() only.
  bool addRoute(uint8_t fblock, int inst, int fkt, int op, RouteHandler handler, void* user);
  bool addDevCtrl(uint16_t key);
  bool addLinkListener(LinkListener listener, void* user);
  bool setTap(TapHandler tap, void* user);
  bool setInfoTap(InfoTapHandler tap, void* user);
  void setRawLog(bool on);

  bool start(const char* name);
  LinkState state();
  uint16_t deviceId();
  bool send(const Msg& msg);
  Stats stats();
  void logHealth();

  // One notification from the server (what the DSI data callback hands over).
  void dispatch(uint32_t id, const uint8_t* data, uint32_t len);
  // First-occurrence lines of one received message.
  void noteFirst(const View& v, MsgClass cls, bool matched);

  static constexpr int kMaxRoutes = 16;
  static constexpr int kMaxDevCtrl = 16;
  static constexpr int kMaxListeners = 4;
  static constexpr uint32_t kFirstLinesPerClass = 4;
  static constexpr uint32_t kRoutedLines = 16;

  struct Route {
    uint8_t fblock;
    int inst;
    int fkt;
    int op;
    RouteHandler handler;
    void* user;
  };
  struct Listener {
    LinkListener fn;
    void* user;
  };

  DsiClient dsi;
  Route routes[kMaxRoutes] = {};
  int routeCount = 0;
  uint16_t devCtrl[kMaxDevCtrl] = {};
  int devCtrlCount = 0;
  Listener listeners[kMaxListeners] = {};
  int listenerCount = 0;
  TapHandler tap = nullptr;
  void* tapUser = nullptr;
  InfoTapHandler infoTap = nullptr;
  void* infoTapUser = nullptr;
  bool started = false;
  bool rawLog = false;
  char name[32] = {};
  int regPhase = 0;  // 0 nothing sent, 1 name sent, 2 registered (comm subscribed, keys sent)
  Reassembler reasm;
  uint32_t firstLogged[6] = {};
  uint32_t routedLogged = 0;

  std::mutex mutex;
  LinkState linkState = kDetached;
  bool isAttached = false;
  bool isRegistered = false;
  uint32_t clientId = 0xFFFFFFFF;
  uint16_t ownDevice = 0;
  bool commKnown = false;
  uint32_t commState = 0;
  bool commOkSeen = false;
  Stats counters;
  Stats prevCounters;
  uint32_t longestSinceHealth = 0;
  uint32_t lastHealthMs = 0;

 private:
  static void onAttach(DsiClient*, void* user);
  static void onDetach(DsiClient*, void* user);
  static void onData(DsiClient*, uint32_t type, uint32_t id, uint32_t seq, const uint8_t* data,
                     uint32_t len, void* user);
  void attached();
  void detached();
  void registrationAnswer(const uint8_t* data, uint32_t len);
  void commStateChanged(const uint8_t* data, uint32_t len);
  void message(const uint8_t* data, uint32_t len);
  // Derives the link state; releases `lock`; logs and tells listeners when it changed.
  void updateLink(std::unique_lock<std::mutex>& lock);
  bool matches(const Route& r, const View& v) const;
  bool matchesAny(const View& v) const;
  int deliverToRoutes(const View& v);  // handlers called
  uint32_t now() const;  // the clock's milliseconds, modulo 2^32

  vyn_clock clock_;
};

}  // namespace vyn::most
