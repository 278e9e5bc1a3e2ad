// The car-bus client (see most_client.h).
#include "most_client.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "most_wire.h"
#include "vyn_clock.h"
#include "vyn_number.h"

namespace vyn::most {
namespace {

// Bytes are combined one at a time, so `p` needs no alignment. The top byte is widened to unsigned
// before the shift, because a value of 0x80 or more shifted by 24 does not fit a signed int. Bytes
// 01 02 00 00 give 0x0201, or 513.
uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
// Padding is counted from the start of the vector, so it fits only a buffer that holds the request
// from its first byte. A size of 5 grows to 8, while 8 stays 8.
void padTo4(std::vector<uint8_t>& v) {
  while (v.size() % 4) v.push_back(0);
}

// Whole number from the environment as atoi reads it: unset gives the default, empty or
// non-numeric 0.
int envNumber(const char* name, int fallback) {
  const char* v = getenv(name);
  if (!v) return fallback;
  long long n = 0;  // stays 0 for an empty text or one without a number
  vyn_number(v, 0, INT_MIN, INT_MAX, &n);
  return static_cast<int>(n);
}

// Identifies the transfer a segment belongs to. varB is left out on purpose: it tells first,
// middle and last segments apart, so comparing it would stop them from ever joining.
bool sameKey(const View& a, const View& b) {
  return a.target == b.target && a.source == b.source && a.fblock == b.fblock &&
         a.inst == b.inst && a.fkt == b.fkt && a.op == b.op && a.tag == b.tag;
}

MsgClass classify(const View& v) {
  if (v.varA != kVarANormal) return kNoInfo;
  // Both the tx mode and the varB range must fit; otherwise the value still goes through the
  // status test below. Subtracting 18 maps consecutive varB values onto consecutive classes: 19
  // would give 1, which msgClassName prints as seg-first.
  if (v.tx == kTxSegmented && v.varB >= kVarBSegFirst && v.varB <= kVarBSegLast)
    return static_cast<MsgClass>(v.varB - 18);
  if (v.varB >= kVarBTxStatusLow && v.varB <= kVarBTxStatusHigh) return kTxStatus;
  return kNormal;
}

}  // namespace

const char* opName(unsigned op) {
  static const char* const names[] = {
      "Set/Start",     "Get/Abort",      "SetGet/StartResult", "Increment",
      "Decrement",     "GetInterface",   "StartResultAck",     "AbortAck",
      "StartAck",      "ErrorAck",       "ProcessingAck",      "Processing",
      "Status/Result", "ResultAck",      "Interface",          "Error"};
  return op < 16 ? names[op] : "?";
}

const char* linkStateName(int s) {
  static const char* const names[] = {"detached", "registering", "refused", "comm-not-ok", "up"};
  return s >= 0 && s < 5 ? names[s] : "?";
}

const char* msgClassName(int c) {
  static const char* const names[] = {"normal",   "seg-first", "seg-middle",
                                      "seg-last", "txstatus",  "noinfo"};
  return c >= 0 && c < 6 ? names[c] : "?";
}

// Pads before writing, so the number starts at a multiple of 4 even after 16-bit keys or a string.
// put32 appends wherever the buffer happens to end.
void putLe32(std::vector<uint8_t>& out, uint32_t value) {
  padTo4(out);
  put32(out, value);
}

void printHeader(const char* label, const View& v) {
  printf("[MOST] %s: tx=%u var=%u/%u %04X->%04X %02X/%02X fkt=%03X %s(%X) tag=%u len=%u\n", label,
         v.tx, v.varA, v.varB, v.source, v.target, v.fblock, v.inst, v.fkt, opName(v.op), v.op,
         v.tag, v.len);
}

// ---- Reassembler

int Reassembler::find(const View& v) const {
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].inUse && sameKey(slots[i].head, v)) return i;
  }
  return -1;
}

// Chooses the slot for a new first segment: the one already holding this key, else a free one,
// else the one started longest ago. Reusing the same key keeps find() unambiguous. If a running
// transfer is evicted, its later segments find no slot and message() counts them as lost.
int Reassembler::pick(const View& v) const {
  int i = find(v);
  if (i >= 0) return i;
  for (i = 0; i < kSlots; ++i) {
    if (!slots[i].inUse) return i;
  }
  int oldest = 0;
  uint32_t best = 0;
  for (i = 0; i < kSlots; ++i) {
    // Unsigned subtraction keeps the age right after the counter wraps: with seqCounter at 2, a
    // slot started at 0xFFFFFFFF has age 3.
    uint32_t age = seqCounter - slots[i].startSeq;  // wraps
    if (i == 0 || age > best) {
      best = age;
      oldest = i;
    }
  }
  return oldest;
}

// Stores only the header and empties the buffer; the caller must follow with append() to keep the
// first segment's own payload.
void Reassembler::begin(int i, const View& v) {
  Slot& s = slots[i];
  s.inUse = true;
  s.startSeq = ++seqCounter;
  s.head = v;
  s.head.data = nullptr;  // the first segment's buffer does not outlive its callback
  s.bytes.clear();
}

// Returns false when the joined payload would exceed kMaxJoined, and gives up the whole transfer
// by freeing the slot. Each later segment of that transfer then fails in find(), so segLost counts
// segments and not transfers.
bool Reassembler::append(int i, const View& v) {
  Slot& s = slots[i];
  if (s.bytes.size() + v.len > kMaxJoined) {
    s.inUse = false;
    return false;
  }
  if (v.len == 0) return true;
  s.bytes.insert(s.bytes.end(), v.data, v.data + v.len);
  return true;
}

// ---- Client: configuration

Client::Client(vyn_clock clock) : clock_(clock) {}

// The callbacks carry a pointer to this object, so the connection is closed before the members
// they use are destroyed.
Client::~Client() { dsi.close(); }

// Cut to 32 bits, so a single value means little after a wrap; callers use unsigned differences,
// which stay right for spans below 2^32 ms, about 49 days.
uint32_t Client::now() const { return static_cast<uint32_t>(clock_.now()); }

// Accepted only before start(), because the receive path walks the table without taking the mutex.
// For inst, fkt and op, -1 matches any value; fblock must be exact. Routes are called in the order
// they were added.
bool Client::addRoute(uint8_t fblock, int inst, int fkt, int op, RouteHandler handler,
                      void* user) {
  if (started || routeCount >= kMaxRoutes || !handler) return false;
  routes[routeCount++] = Route{fblock, inst, fkt, op, handler, user};
  return true;
}

bool Client::addDevCtrl(uint16_t key) {
  if (started) return false;
  // Duplicates are looked for before the capacity check, so repeating a known key succeeds even
  // when the table is full.
  for (int i = 0; i < devCtrlCount; ++i) {
    if (devCtrl[i] == key) return true;
  }
  if (devCtrlCount >= kMaxDevCtrl) return false;
  devCtrl[devCtrlCount++] = key;
  return true;
}

bool Client::addLinkListener(LinkListener fn, void* user) {
  if (started || listenerCount >= kMaxListeners || !fn) return false;
  listeners[listenerCount++] = Listener{fn, user};
  return true;
}

// Holds a single tap, and a second call is refused. It sees each well-formed message before the
// routes do, including status messages and single segments that routes never get.
bool Client::setTap(TapHandler fn, void* user) {
  if (started || tap || !fn) return false;
  tap = fn;
  tapUser = user;
  return true;
}

bool Client::setInfoTap(InfoTapHandler fn, void* user) {
  if (started || infoTap || !fn) return false;
  infoTap = fn;
  infoTapUser = user;
  return true;
}

// Has no effect after start(), which copies the flag to the connection once.
void Client::setRawLog(bool on) {
  if (!started) rawLog = on;
}

bool Client::start(const char* clientName) {
  if (started) return false;
  // With neither a route nor a tap, this counts as success and `started` stays false, so
  // logHealth() prints nothing. A link listener or info tap alone does not open the connection.
  if (routeCount == 0 && !tap) {
    printf("[MOST] no consumer attached: client not started\n");
    return true;
  }
  snprintf(name, sizeof name, "%s", clientName ? clientName : "");
  // Stays set even if the open below fails: a second start() and any later registration call then
  // return false.
  started = true;
  {
    std::lock_guard<std::mutex> lock(mutex);
    lastHealthMs = now();
  }
  dsi.quiet = !rawLog;
  // The handlers are installed before the open, so an attach that follows at once already finds
  // them.
  dsi.setCallbacks(&Client::onAttach, &Client::onData, this);
  dsi.detachFn = &Client::onDetach;
  const char* roleEnv = getenv("VYN_MOST_ROLE");
  const char* role = roleEnv && *roleEnv ? roleEnv : kDefaultRole;
  int major = envNumber("VYN_MOST_MAJOR", kDefaultMajor);
  int minor = envNumber("VYN_MOST_MINOR", kDefaultMinor);
  printf("[MOST] opening %s.%s %d.%d\n", role, kServerName, major, minor);
  fflush(stdout);
  if (dsi.open(kServerName, role, major, minor)) return true;
  printf("[MOST] DSI open FAILED: no MOST messages for any consumer\n");
  fflush(stdout);
  return false;
}

LinkState Client::state() {
  std::lock_guard<std::mutex> lock(mutex);
  return linkState;
}

uint16_t Client::deviceId() {
  std::lock_guard<std::mutex> lock(mutex);
  return ownDevice;
}

Stats Client::stats() {
  std::lock_guard<std::mutex> lock(mutex);
  return counters;
}

// ---- link state

void Client::updateLink(std::unique_lock<std::mutex>& lock) {
  LinkState s;
  // The first failing condition names the state. A bad comm state counts only once a good one was
  // seen since the attach: bad right after registration still gives up, while good and then bad
  // gives comm-not-ok.
  if (!isAttached) {
    s = kDetached;
  } else if (!isRegistered) {
    s = kRegistering;
  } else if (clientId == kClientRefused) {
    s = kRefused;
  } else if (commOkSeen && commState != kCommOk) {
    s = kCommNotOk;
  } else {
    s = kUp;
  }
  bool changed = s != linkState;
  linkState = s;
  // Released before printing and calling listeners, so a listener may call state() or send()
  // without blocking on the mutex. The caller gets its lock back unlocked and must not touch
  // guarded members afterwards.
  lock.unlock();
  if (!changed) return;
  printf("[MOST] link %s\n", linkStateName(s));
  fflush(stdout);
  for (int i = 0; i < listenerCount; ++i) listeners[i].fn(s, listeners[i].user);
}

void Client::onAttach(DsiClient*, void* user) { static_cast<Client*>(user)->attached(); }
void Client::onDetach(DsiClient*, void* user) { static_cast<Client*>(user)->detached(); }
void Client::onData(DsiClient*, uint32_t, uint32_t id, uint32_t, const uint8_t* data,
                    uint32_t len, void* user) {
  static_cast<Client*>(user)->dispatch(id, data, len);
}

void Client::attached() {
  printf("[MOST] attached to %s.%s: registering client %s\n", kServerSide, kServerName, name);
  fflush(stdout);
  {
    std::unique_lock<std::mutex> lock(mutex);
    isAttached = true;
    // clientId and commState keep their old values; clearing these flags is what stops send() and
    // updateLink() from using them.
    isRegistered = false;
    commKnown = false;
    commOkSeen = false;
    updateLink(lock);
  }
  std::vector<uint8_t> req;
  DsiClient::putString(req, name);
  // Phase 1 means registration is under way. registrationAnswer() moves to 2 once the follow-up
  // requests are due, so they go out once per attach.
  regPhase = 1;
  dsi.sendRequest(kRequestRegister, req);
  for (uint32_t id : kClientSubscriptions) dsi.setNotification(id);
}

void Client::detached() {
  printf("[MOST] detached from the server\n");
  fflush(stdout);
  regPhase = 0;
  std::unique_lock<std::mutex> lock(mutex);
  isAttached = false;
  isRegistered = false;
  commKnown = false;
  commOkSeen = false;
  updateLink(lock);
}

void Client::registrationAnswer(const uint8_t* data, uint32_t len) {
  if (!data || len < kRegisteredMinLength) return;
  uint32_t id = le32(data);
  uint16_t device = le16(data + 4);
  bool refused = id == kClientRefused;
  printf("[MOST] registered: clientId=%u deviceId=0x%04X%s\n", id, device,
         refused ? "  (REGISTRATION REFUSED)" : "");
  fflush(stdout);
  {
    std::unique_lock<std::mutex> lock(mutex);
    isRegistered = true;
    clientId = id;
    ownDevice = device;
    updateLink(lock);
  }
  // A refusal leaves the phase at 1, so a later accepted answer still triggers the follow-up. A
  // repeated accepted answer refreshes the ids above but sends nothing again.
  if (refused || regPhase == 2) return;
  dsi.setNotification(kNotifyComm);
  regPhase = 2;
  if (devCtrlCount > 0) {
    std::vector<uint8_t> req;
    // The layout is client id, key count, 16-bit keys, padding. Three keys take 4 + 4 + 6 = 14
    // bytes, padded to 16.
    putLe32(req, id);
    putLe32(req, static_cast<uint32_t>(devCtrlCount));
    for (int i = 0; i < devCtrlCount; ++i) put16(req, devCtrl[i]);
    padTo4(req);
    dsi.sendRequest(kRequestDevCtrl, req);
    printf("[MOST] registerDevCtrls sent (%d keys)\n", devCtrlCount);
    fflush(stdout);
  }
}

void Client::commStateChanged(const uint8_t* data, uint32_t len) {
  if (!data || len < kCommMinLength) return;
  uint32_t v = le32(data);
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The first value after an attach is logged even if it equals the one kept from the previous
    // connection.
    changed = !commKnown || v != commState;
    commKnown = true;
    commState = v;
    if (v == kCommOk) commOkSeen = true;
  }
  if (changed) {
    printf("[MOST] comm state %u\n", v);
    fflush(stdout);
  }
  std::unique_lock<std::mutex> lock(mutex);
  updateLink(lock);
}

// ---- sending

bool Client::send(const Msg& m) {
  uint32_t cid;
  uint16_t own;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The refused id doubles as the mark for "cannot send", so one test after the lock covers all
    // three cases. The id and device address are copied under the same lock, and the mutex is free
    // again when the request is sent.
    if (!isAttached || !isRegistered || clientId == kClientRefused) {
      cid = kClientRefused;
    } else {
      cid = clientId;
    }
    own = ownDevice;
  }
  if (cid == kClientRefused) {
    printf("[MOST] send: link not up\n");
    fflush(stdout);
    return false;
  }
  // A source of 0 stands for this client's own device address, and kOwnTag for its client id.
  uint16_t source = m.source == 0 ? own : m.source;
  uint32_t tag = m.tag == kOwnTag ? cid : m.tag;
  std::vector<uint8_t> req;
  req.reserve(4 + kHeaderBytes + m.payload.size() + 3);
  put32(req, cid);
  put32(req, m.tx);
  put32(req, m.varA);
  put32(req, m.varB);
  put16(req, m.target);
  put16(req, source);
  req.push_back(m.fblock);
  req.push_back(m.inst);
  put16(req, m.fkt);
  req.push_back(m.op);
  // Together with op, these three zeros fill four bytes, so the tag starts at byte 28 of the
  // request, 24 bytes after the client id.
  req.push_back(0);
  req.push_back(0);
  req.push_back(0);
  put32(req, tag);
  // The length excludes the padding added below: a payload of 5 bytes is announced as 5 but
  // occupies 8.
  put32(req, static_cast<uint32_t>(m.payload.size()));
  req.insert(req.end(), m.payload.begin(), m.payload.end());
  padTo4(req);
  printf("[MOST] TX %04X->%04X %02X/%02X fkt=%03X op=%X tx=%u var=%u/%u tag=%u len=%u\n", source,
         m.target, m.fblock, m.inst, m.fkt, m.op, m.tx, m.varA, m.varB, tag,
         static_cast<unsigned>(m.payload.size()));
  fflush(stdout);
  return dsi.sendRequest(kRequestMessage, req);
}

// ---- health

void Client::logHealth() {
  if (!started) return;
  Stats c, d;
  uint32_t longest, cid, elapsed;
  uint16_t dev;
  LinkState s;
  bool known;
  uint32_t comm;
  {
    std::lock_guard<std::mutex> lock(mutex);
    c = counters;
    // The running totals are never reset, so stats() keeps reporting since the start; each report
    // shows the difference from the previous snapshot. Only longestSinceHealth is restarted, as a
    // maximum cannot be obtained by subtraction.
    const Stats& p = prevCounters;
    d.messages = c.messages - p.messages;
    d.normal = c.normal - p.normal;
    d.segmented = c.segmented - p.segmented;
    d.txstatus = c.txstatus - p.txstatus;
    d.noinfo = c.noinfo - p.noinfo;
    d.routed = c.routed - p.routed;
    d.nonNormalOnRoutes = c.nonNormalOnRoutes - p.nonNormalOnRoutes;
    d.joined = c.joined - p.joined;
    d.segLost = c.segLost - p.segLost;
    d.bad = c.bad - p.bad;
    longest = longestSinceHealth;
    longestSinceHealth = 0;
    s = linkState;
    known = commKnown;
    comm = commState;
    cid = clientId;
    dev = ownDevice;
    prevCounters = c;
    uint32_t t = now();
    elapsed = t - lastHealthMs;
    lastHealthMs = t;
  }
  char commText[16];
  if (known) {
    snprintf(commText, sizeof commText, "%u", comm);
  } else {
    snprintf(commText, sizeof commText, "?");
  }
  // Printed from copies, outside the lock. Adding 500 rounds to whole seconds: 59600 ms prints as
  // 60.
  printf("[MOST] %u s: %u msgs (normal %u, seg %u, txstatus %u, noinfo %u), routed %u, "
         "non-normal on routes %u, joined %u, seg lost %u, bad %u, longest handler %u ms, "
         "link %s, comm %s, client %u dev 0x%04X\n",
         (elapsed + 500) / 1000, d.messages, d.normal, d.segmented, d.txstatus, d.noinfo, d.routed,
         d.nonNormalOnRoutes, d.joined, d.segLost, d.bad, longest, linkStateName(s), commText, cid,
         dev);
  fflush(stdout);
}

// ---- receiving

void Client::dispatch(uint32_t id, const uint8_t* data, uint32_t len) {
  // Bus messages return here and never reach the info tap; it sees the other notifications, before
  // they are checked or acted on.
  if (id == kNotifyMessage) {
    message(data, len);
    return;
  }
  if (infoTap) infoTap(id, data, len, infoTapUser);
  if (id == kNotifyRegistered) {
    registrationAnswer(data, len);
  } else if (id == kNotifyComm) {
    commStateChanged(data, len);
  }
}

bool Client::matches(const Route& r, const View& v) const {
  return r.fblock == v.fblock && (r.inst == -1 || r.inst == v.inst) &&
         (r.fkt == -1 || r.fkt == v.fkt) && (r.op == -1 || r.op == v.op);
}

bool Client::matchesAny(const View& v) const {
  for (int i = 0; i < routeCount; ++i) {
    if (matches(routes[i], v)) return true;
  }
  return false;
}

// Does not stop at the first match, so two fitting routes both get the message. Handlers run in
// the receive callback without the mutex held, which lets them call send(), but their time delays
// the rest of message().
int Client::deliverToRoutes(const View& v) {
  int called = 0;
  for (int i = 0; i < routeCount; ++i) {
    if (matches(routes[i], v)) {
      routes[i].handler(v, routes[i].user);
      ++called;
    }
  }
  return called;
}

void Client::noteFirst(const View& v, MsgClass cls, bool matched) {
  if (cls < 0 || cls > kNoInfo) return;
  char label[64];
  // Two separate limits apply: one per class here, and one shared by all non-normal classes for
  // routed functions below. One message can therefore print two lines.
  if (firstLogged[cls] < kFirstLinesPerClass) {
    ++firstLogged[cls];
    snprintf(label, sizeof label, "first %s #%u", msgClassName(cls), firstLogged[cls]);
    printHeader(label, v);
  }
  if (matched && cls != kNormal && routedLogged < kRoutedLines) {
    ++routedLogged;
    snprintf(label, sizeof label, "routed function in class %s%s", msgClassName(cls),
             cls == kTxStatus ? " (not delivered)" : "");
    printHeader(label, v);
  }
  fflush(stdout);
}

void Client::message(const uint8_t* data, uint32_t len) {
  // The size test comes first so that `len - kHeaderBytes` cannot wrap below zero. Extra bytes
  // after the payload, such as padding, are accepted; a payload length beyond the buffer is not.
  // Rejected input raises only `bad`, not `messages`.
  if (!data || len < kHeaderBytes || le32(data + kOffLength) > len - kHeaderBytes) {
    std::lock_guard<std::mutex> lock(mutex);
    ++counters.bad;
    return;
  }
  View v;
  v.tx = le32(data + kOffTx);
  v.varA = le32(data + kOffVarA);
  v.varB = le32(data + kOffVarB);
  v.target = le16(data + kOffTarget);
  v.source = le16(data + kOffSource);
  v.fblock = data[kOffFblock];
  v.inst = data[kOffInst];
  v.fkt = le16(data + kOffFkt);
  v.op = data[kOffOp];
  v.tag = le32(data + kOffTag);
  v.len = le32(data + kOffLength);
  v.data = data + kHeaderBytes;
  v.rxMs = now();

  MsgClass cls = classify(v);
  bool matched = matchesAny(v);
  noteFirst(v, cls, matched);
  if (tap) tap(v, cls, tapUser);

  int called = 0;
  bool joined = false, lost = false;
  // Messages of class noinfo are delivered like normal ones. Segments are buffered only if some
  // route matches, so unrouted transfers take no slot.
  if (cls == kNormal || cls == kNoInfo) {
    called = deliverToRoutes(v);
  } else if (cls != kTxStatus && matched) {
    if (cls == kSegFirst) {
      int i = reasm.pick(v);
      reasm.begin(i, v);
      lost = !reasm.append(i, v);
    } else {
      int i = reasm.find(v);
      if (i < 0 || !reasm.append(i, v)) {
        lost = true;
      } else if (cls == kSegLast) {
        Reassembler::Slot& s = reasm.slots[i];
        // Freeing the slot leaves its bytes in place for the delivery below. They last only until
        // a new first segment takes the slot, so a handler must copy what it wants to keep.
        s.inUse = false;
        View j = s.head;
        // The joined view is the first segment's header with the segment mark cleared and the last
        // segment's receive time. Payloads of 40, 40 and 12 bytes arrive as one message with len
        // 92.
        j.varB = 0;
        j.rxMs = v.rxMs;
        // An all-empty transfer still gets a non-null pointer, with len 0.
        j.data = s.bytes.empty() ? v.data : s.bytes.data();
        j.len = static_cast<uint32_t>(s.bytes.size());
        called = deliverToRoutes(j);
        joined = true;
      }
    }
  }

  // Covers the tap and the logging as well as the route handlers, since rxMs was taken before
  // them.
  uint32_t took = now() - v.rxMs;
  // Locked only after the handlers have returned, so a handler may call stats(); the current
  // message is not in those numbers yet.
  std::lock_guard<std::mutex> lock(mutex);
  Stats& c = counters;
  ++c.messages;
  if (cls == kNormal) ++c.normal;
  else if (cls == kTxStatus) ++c.txstatus;
  else if (cls == kNoInfo) ++c.noinfo;
  else ++c.segmented;
  // Counts messages, not handler calls. A routed transfer of three segments adds 3 to messages,
  // segmented and nonNormalOnRoutes, but 1 to joined and routed.
  if (called > 0) ++c.routed;
  if (matched && cls != kNormal) ++c.nonNormalOnRoutes;
  if (joined) ++c.joined;
  if (lost) ++c.segLost;
  if (took > c.longestHandlerMs) c.longestHandlerMs = took;
  if (took > longestSinceHealth) longestSinceHealth = took;
}

}  // namespace vyn::most
