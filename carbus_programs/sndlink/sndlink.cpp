/*
 * Asks the car's ConnectionMaster to build, remove, keep alive or list audio connections, and
 * reports the outcome as exit status, text and marker files. A run checks its arguments, starts
 * the bus client, waits for the link and for the master's address from the registry, and only then
 * sends. Each request is armed first; the tap on the client's thread compares incoming messages
 * with what was armed and stores a verdict, which the main thread polls for. The two threads share
 * only the atomics and the error bytes, so the order of their stores matters. Exit status 1 is a
 * refusal, 2 bad arguments, 3 no answer and 4 nothing sent.
 */
#include "sndlink.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "most_wire.h"
#include "vyn_clock.h"
#include "vyn_files.h"
#include "vyn_number.h"
#include "vyn_signal.h"

namespace vyn::most::connmaster {

Msg connectionRequest(bool build, uint16_t address, uint8_t instance, uint16_t handle,
                      uint16_t connection) {
  Msg m;
  m.tx = 0;
  m.varA = 1;
  m.varB = 0;
  m.source = 0;
  m.tag = 0xFFFF;
  m.target = address;
  m.fblock = kFblock;
  m.inst = instance;
  m.fkt = build ? kFktBuild : kFktRemove;
  m.op = kOpStartResultAck;
  // Both numbers go high byte first: handle 0x1234 with connection 0xB8 becomes 12 34 00 B8.
  // answerTap reads the handle back in the same order.
  m.payload = {static_cast<uint8_t>(handle >> 8), static_cast<uint8_t>(handle),
               static_cast<uint8_t>(connection >> 8), static_cast<uint8_t>(connection)};
  return m;
}

}  // namespace vyn::most::connmaster

namespace vyn::sndlink {

namespace cm = vyn::most::connmaster;
using vyn::most::View;

namespace {
// A number exactly as written, no sign or blank before it, within [min, max].
bool plainNumber(const char* text, unsigned rules, long long min, long long max, long long* out) {
  if (text && (*text == '-' || *text == '+')) return false;
  return vyn_number(text, rules | kVynNumWhole | kVynNumNoSpace, min, max, out) == kVynNumOk;
}
}  // namespace

bool parseConn(const char* text, unsigned long* out) {
  long long v = 0;
  if (!plainNumber(text, kVynNumAutoBase, 1, 0xFFFF, &v)) return false;
  *out = static_cast<unsigned long>(v);
  return true;
}

// Fills a local Args and copies it out only at the end, so on status 2 the caller's struct is
// untouched. The argument count must match exactly; the connection is kept both as a number and as
// typed, since the typed text goes into the built marker.
int parseArgs(int argc, char** argv, Args* out) {
  Args a;
  if (argc == 2 && !strcmp(argv[1], "-l")) {
    a.mode = Mode::kList;
  } else if (argc == 3 && (!strcmp(argv[1], "-b") || !strcmp(argv[1], "-r"))) {
    a.mode = argv[1][1] == 'b' ? Mode::kBuild : Mode::kRemove;
    if (!parseConn(argv[2], &a.conn)) return 2;
    a.connText = argv[2];
  } else if ((argc == 4 || argc == 5) && !strcmp(argv[1], "-k")) {
    a.mode = Mode::kKeep;
    if (!parseConn(argv[2], &a.conn)) return 2;
    a.connText = argv[2];
    long long secs = 0;
    if (!plainNumber(argv[3], 0, 2, 600, &secs)) return 2;
    a.keepSeconds = static_cast<long>(secs);
    if (argc == 5) {
      if (strcmp(argv[4], "visible") != 0) return 2;
      a.keepVisible = true;
    }
  } else {
    return 2;
  }
  *out = a;
  return 0;
}

// Both ends of the range are included. The override works only when the variable is exactly "1".
bool connAllowed(unsigned long conn, const char* anyEnv) {
  if (anyEnv && !strcmp(anyEnv, "1")) return true;
  return conn >= 0xB8 && conn <= 0xBA;
}

// Picks the name shared by a connection's markers. Only a prompt setting that is a valid number
// equal to conn gives audio-prompt; any other setting gives audio-route.
const char* markerStem(unsigned long conn, const char* promptEnv) {
  long long p = 0;
  if (vyn_number(promptEnv, kVynNumAutoBase | kVynNumWhole, 1, 0xFFFF, &p) == kVynNumOk &&
      static_cast<unsigned long>(p) == conn)
    return "audio-prompt";
  return "audio-route";
}

bool stateFile(const char* path, bool write, const char* text) {
  // When removing, text is not read, so callers may pass null.
  if (!write) return vyn_marker_remove(path);
  std::string line = std::string(text) + "\n";
  return vyn_rewrite_file(path, line.data(), line.size());
}

// Bytes 02 41 give "refused: 02 41". The same text is printed and stored in the failed marker.
std::string refusedLine(const uint8_t* bytes, unsigned count) {
  std::string s = "refused:";
  char b[8];
  for (unsigned i = 0; i < count && i < 8; ++i) {
    snprintf(b, sizeof b, " %02x", bytes[i]);
    if (s.size() + strlen(b) > 64) break;
    s += b;
  }
  return s;
}

// Groups the bytes in fives, as in "  |01 02 03 04 05  |06". At most 200 bytes are shown, but the
// head still gives the full length.
std::string tableLine(const uint8_t* data, uint32_t len) {
  char head[48];
  snprintf(head, sizeof head, "table status (%u bytes):", len);
  std::string s = head;
  char b[8];
  for (uint32_t i = 0; i < len && i < 200; ++i) {
    snprintf(b, sizeof b, "%s%02x", (i % 5 == 0) ? "  |" : " ", data[i]);
    s += b;
  }
  return s;
}

namespace {

volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

// What the answer must match; written by the main thread before each request.
std::atomic<int> g_wantFkt{-1};
// -1 means there is no handle to compare, as for the table query.
std::atomic<int> g_wantHandle{-1};
std::atomic<bool> g_list{false};
// Set by the callbacks.
std::atomic<int> g_result{0};  // 0 waiting, 1 granted or answered, -1 refused
std::atomic<unsigned> g_errLen{0};
// Not atomic: the tap fills it before it stores g_result, and the main thread reads it only after
// seeing -1 there.
uint8_t g_errBytes[8];
std::atomic<int> g_cmAddr{0};
std::atomic<int> g_cmInst{0};
std::atomic<bool> g_regSeen{false};
std::atomic<int> g_myDev{0};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void onInfo(uint32_t id, const uint8_t* data, uint32_t len, void*) {
  if (id != vyn::most::kNotifyRegistry || len < 4) return;
  uint32_t count = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
  int addr = 0, inst = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Computed in 64 bits because the count comes from the message: a large index times 4 would
    // wrap in 32 bits and pass the length check.
    uint64_t at = 4 + static_cast<uint64_t>(i) * 4;
    if (at + 4 > len) break;  // only whole entries
    const uint8_t* e = data + at;
    uint16_t a = static_cast<uint16_t>(e[0] | e[1] << 8);
    if (e[3] == cm::kFblock && a != 0) {
      addr = a;
      inst = e[2];
      break;
    }
  }
  // The instance is stored before the address because run() waits for a nonzero address and then
  // reads both. A registry without the block sets both back to 0.
  g_cmInst.store(inst);
  g_cmAddr.store(addr);
  g_regSeen.store(true);
}

// The client's tap.
void onMsg(const View& v, vyn::most::MsgClass cls, void*) { answerTap(v, cls); }

void sleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // A signal other than a stop only interrupts the sleep; nanosleep leaves the remaining time in
  // ts and the loop sleeps on.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !g_stop) {
  }
}

std::string markerPath(const Args& a, const char* suffix, const std::string& dir = kMarkerDir) {
  return dir + "/" + markerStem(a.conn, getenv("VYN_PROMPT_CONN")) + suffix;
}

// A build that failed before or at sending: the failed marker holds the reason. A stop signal is
// not the car's answer, so it leaves no marker.
int startFailure(const Args& a, const char* reason, int status,
                 const std::string& dir = kMarkerDir) {
  if (a.mode == Mode::kBuild && !g_stop) {
    std::string failed = markerPath(a, ".failed", dir);
    if (!stateFile(failed.c_str(), true, reason)) printf("cannot write %s\n", failed.c_str());
  }
  return status;
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Waits of the program: the monotonic clock, sleeps a stop signal cuts short.
WaitIo realWait() {
  WaitIo io;
  io.sleepMs = [](long ms) { sleepMs(ms); };
  io.carryOn = [] { return !g_stop; };
  return io;
}

// The keeper on the real clock and bus: sleeps end early on a stop signal, the turns end with the
// signal or when the parent is gone (the parent id drops to 1 or below).
int keep(vyn::most::Client& client, const Args& a) {
  KeepIo io;
  io.sleepMs = [](long ms) { sleepMs(ms); };
  io.carryOn = [] { return !g_stop && getppid() > 1; };
  io.send = [&client, &a](uint16_t handle) {
    armAnswer(cm::kFktBuild, handle);
    // Address and instance are read again for each request, so a keeper that runs for long follows
    // a registry that has changed.
    return client.send(cm::connectionRequest(true, static_cast<uint16_t>(g_cmAddr.load()),
                                             static_cast<uint8_t>(g_cmInst.load()), handle,
                                             static_cast<uint16_t>(a.conn)));
  };
  io.result = answerResult;
  io.endWait = disarmAnswer;
  keepConnection(a, io);
  return 0;
}

}  // namespace

// Sets by hand what run() takes from the client and the registry. A 0 means unknown and turns off
// the check that uses it.
void setAnswerPeers(int ownDevice, int masterAddr) {
  g_myDev.store(ownDevice);
  g_cmAddr.store(masterAddr);
}

// Clears the old verdict first and sets the function last, because answerTap ignores answers while
// the function is -1. In the other order, an early answer could be stored and then wiped.
void armAnswer(int fkt, int handle) {
  g_result.store(0);
  g_errLen.store(0);
  g_wantHandle.store(handle);
  g_wantFkt.store(fkt);
}

// Later answers are ignored from here on, but the verdict already stored stays readable.
void disarmAnswer() { g_wantFkt.store(-1); }

int answerResult() { return g_result.load(std::memory_order_acquire); }

// Runs for each message the client delivers and lets through only what can decide the armed
// request. Block, target, function and handle are checked in turn; the op then makes it a grant, a
// refusal or just a printed note.
void answerTap(const View& v, vyn::most::MsgClass cls) {
  // Noinfo messages are delivered like normal ones; a transmit status is no answer.
  if (cls == vyn::most::kTxStatus) return;
  if (v.fblock != cm::kFblock) return;
  int own = g_myDev.load();
  if (g_list.load() && v.fkt == cm::kFktTable && v.op == vyn::most::kOpStatusResult) {
    printf("%s\n", tableLine(v.data, v.len).c_str());
    // Table messages for other devices are printed too, but only one addressed to this device ends
    // the wait.
    if (own == 0 || v.target == own) g_result.store(1);
    return;
  }
  if (own != 0 && v.target != own) return;
  if (g_wantFkt.load() < 0 || v.fkt != g_wantFkt.load()) return;
  if (g_result.load() != 0) return;  // the first final answer holds
  int cmAddr = g_cmAddr.load();
  // A different sender is only noted; the answer still counts.
  if (cmAddr != 0 && v.source != cmAddr)
    printf("answer from 0x%04X, not the registry's ConnectionMaster 0x%04X\n", v.source, cmAddr);
  int want = g_wantHandle.load();
  switch (v.op) {
    case vyn::most::kOpResultAck: {
      // A grant with a foreign handle belongs to someone else's request. A message too short to
      // hold a handle is taken as ours.
      if (v.len >= 2 && want >= 0 && be16(v.data) != want) {
        printf("ResultAck for another handle 0x%04x (ours 0x%04x): ignored\n", be16(v.data), want);
        return;
      }
      g_errLen.store(0);
      g_result.store(1, std::memory_order_release);
      return;
    }
    case vyn::most::kOpErrorAck:
    case vyn::most::kOpError: {
      if (v.len >= 2 && want >= 0) {
        uint16_t h = be16(v.data);
        // The first two bytes of an error need not be a handle. They are treated as someone else's
        // only when they fall in the family range; any other value counts as our refusal.
        if (h != want && h >= kFamilyFirst && h <= kFamilyLast) {
          printf("%s for another handle 0x%04x (ours 0x%04x): ignored\n",
                 v.op == vyn::most::kOpError ? "Error" : "ErrorAck", h, want);
          return;
        }
      }
      unsigned n = v.len < 8 ? v.len : 8;
      if (n > 0) memcpy(g_errBytes, v.data, n);  // an empty message may come without data
      g_errLen.store(n);
      // The release store comes after the bytes and their length, and pairs with the acquire load
      // in answerResult. A reader that sees -1 therefore sees the complete error too.
      g_result.store(-1, std::memory_order_release);
      return;
    }
    default:
      printf("reply fkt=%03X op=%X len=%u (not final)\n", v.fkt, v.op, v.len);
      return;
  }
}

// Polls until there is a verdict, the limit is reached or carryOn says stop; the last two return
// 0. The verdict is read before the time, so an answer that came during the last sleep still
// counts. An empty result function means the shared verdict is used.
int awaitAnswer(const WaitIo& io, long stepMs, long limitMs, const std::function<int()>& result) {
  auto now = [&] { return result ? result() : answerResult(); };
  const int64_t start = io.clock.now();
  int r;
  while ((r = now()) == 0 && io.clock.now() - start < limitMs && io.carryOn()) io.sleepMs(stepMs);
  return r;
}

// Repeats the build request once per period while the built marker exists, and returns how many
// requests it tried. The wait comes first, so the first request goes out one full period after the
// start. A period skipped because of a marker does not count.
unsigned keepConnection(const Args& a, const KeepIo& io) {
  printf("keep connection 0x%lx every %ld s while %s exists\n", a.conn, a.keepSeconds,
         io.builtMarker.c_str());
  unsigned counter = 0, refused = 0, unanswered = 0;
  // Outcomes are printed only when they change, so starting from "granted" keeps a keeper silent
  // while all goes well.
  const char* previous = "granted";
  bool previousSendFailed = false;
  const int64_t period = static_cast<int64_t>(a.keepSeconds) * 1000;
  while (io.carryOn()) {
    const int64_t turn = io.clock.now();
    while (io.clock.now() - turn < period && io.carryOn()) io.sleepMs(kKeepPollMs);
    if (!io.carryOn()) break;
    if (!fileExists(io.builtMarker)) continue;
    if (a.keepVisible && fileExists(io.hiddenMarker)) continue;
    // The low byte changes with each request, so a late grant for the previous one does not match
    // this one. The numbers repeat after 256 requests.
    uint16_t handle = static_cast<uint16_t>(kKeepHandle | (counter & 0xFF));
    ++counter;
    const char* outcome;
    if (!io.send(handle)) {
      if (!previousSendFailed) printf("keep: send failed\n");
      previousSendFailed = true;
      ++unanswered;
      outcome = "no answer";
    } else {
      previousSendFailed = false;
      const WaitIo wait{io.clock, io.sleepMs, io.carryOn};
      const int r = awaitAnswer(wait, kAnswerPollMs, kAnswerWaitMs, io.result);
      if (r > 0) {
        outcome = "granted";
      } else if (r < 0) {
        outcome = "refused";
        ++refused;
      } else {
        outcome = "no answer";
        ++unanswered;
      }
    }
    // Closes the wait after a failed send as well, so nothing arriving between two turns is taken
    // for an answer.
    io.endWait();
    if (strcmp(outcome, previous) != 0)
      printf("keep: connection 0x%lx %s (request %u)\n", a.conn, outcome, counter);
    previous = outcome;
    if (counter % 60 == 0)
      printf("keep: %u requests, %u refused, %u unanswered\n", counter, refused, unanswered);
  }
  printf("keep: end after %u requests\n", counter);
  return counter;
}

int run(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* prog = argc > 0 ? argv[0] : "sndlink";
  Args a;
  if (parseArgs(argc, argv, &a) != 0) {
    fprintf(stderr, "usage: %s -b 0x<conn> | -r 0x<conn> | -l\n", prog);
    return 2;
  }
  if (a.mode != Mode::kList && !connAllowed(a.conn, getenv("VYN_SNDLINK_ANY"))) {
    fprintf(stderr,
            "connection 0x%lx refused: only the browser connections 0xb8..0xba are allowed\n",
            a.conn);
    return 2;
  }
  vyn_set_signal(SIGTERM, onStop);
  vyn_set_signal(SIGINT, onStop);
  vyn_set_signal(SIGPIPE, SIG_IGN);
  // Set before the client starts, because the tap reads it on the client's thread.
  g_list.store(a.mode == Mode::kList);

  // The client lives until _exit: its connection thread may still deliver.
  auto* client = new vyn::most::Client();
  // Both taps are in place before start, so the first messages and the registry already find their
  // callbacks.
  if (!client->setTap(onMsg, nullptr) || !client->setInfoTap(onInfo, nullptr) ||
      !client->start("VYNPROJ_SNDLINK")) {
    printf("MOST client could not start: nothing sent\n");
    return startFailure(a, "MOST client could not start", 4);
  }
  bool up = false;
  // Up to 50 waits of 100 ms, so the link gets about five seconds. A stop signal ends the wait
  // early and leads to the same exit as a link that never came up.
  for (int i = 0; i < 50 && !g_stop; ++i) {
    if (client->state() == vyn::most::kUp) {
      up = true;
      break;
    }
    sleepMs(100);
  }
  if (!up) {
    printf("MOST link not up: nothing sent\n");
    return startFailure(a, "MOST link not up", 4);
  }
  for (int i = 0; i < 30 && !g_stop && g_cmAddr.load() == 0; ++i) sleepMs(100);
  if (g_cmAddr.load() == 0) {
    printf("ConnectionMaster FBlock 03 not in the MOST registry%s: nothing sent\n",
           g_regSeen.load() ? "" : " (no registry)");
    return startFailure(a, "FBlock 03 not in registry", 4);
  }
  // From here on the tap drops answers addressed to other devices; until now the value was 0 and
  // every target passed.
  g_myDev.store(client->deviceId());
  uint16_t cmAddr = static_cast<uint16_t>(g_cmAddr.load());
  uint8_t cmInst = static_cast<uint8_t>(g_cmInst.load());
  printf("ConnectionMaster 03/%02X at 0x%04X, own device 0x%04X\n", cmInst, cmAddr,
         g_myDev.load());

  if (a.mode == Mode::kKeep) return keep(*client, a);

  if (a.mode == Mode::kList) {
    armAnswer(cm::kFktTable, -1);
    vyn::most::Msg m;
    m.varA = 1;
    m.tag = 0xFFFF;
    m.target = cmAddr;
    m.fblock = cm::kFblock;
    m.inst = cmInst;
    m.fkt = cm::kFktTable;
    m.op = vyn::most::kOpGetAbort;
    if (!client->send(m)) {
      printf("send failed\n");
      return 4;
    }
    return awaitAnswer(realWait(), kAnswerPollMs, 2000) != 0 ? 0 : 3;
  }

  // The low byte comes from the process id, so two runs usually have different handles and ignore
  // each other's grants.
  uint16_t handle = static_cast<uint16_t>(kOneShotHandle | (getpid() & 0xFF));
  return buildOrRemove(a, cmAddr, cmInst, handle, realWait(),
                       [client](const vyn::most::Msg& m) { return client->send(m); });
}

int buildOrRemove(const Args& a, uint16_t cmAddr, uint8_t cmInst, uint16_t handle,
                  const WaitIo& io, const std::function<bool(const vyn::most::Msg&)>& send,
                  const std::string& markerDir) {
  bool build = a.mode == Mode::kBuild;
  printf("%s connection 0x%lx (fkt %03X, handle 0x%04X)\n", build ? "build" : "remove", a.conn,
         build ? cm::kFktBuild : cm::kFktRemove, handle);
  // Armed before sending, because the answer can arrive on the client's thread before send
  // returns.
  armAnswer(build ? cm::kFktBuild : cm::kFktRemove, handle);
  if (!send(cm::connectionRequest(build, cmAddr, cmInst, handle, static_cast<uint16_t>(a.conn)))) {
    printf("send failed\n");
    return startFailure(a, "send failed", 4, markerDir);
  }
  int r = awaitAnswer(io, kAnswerPollMs, kAnswerWaitMs);
  disarmAnswer();
  int status;
  std::string line;
  if (r > 0) {
    line = "granted";
    status = 0;
  } else if (r < 0) {
    uint8_t bytes[8];
    unsigned n = g_errLen.load();
    // n is at most 8, since answerTap cuts the length to the size of the array.
    memcpy(bytes, g_errBytes, n);
    line = refusedLine(bytes, n);
    status = 1;
  } else {
    line = "no answer within 3 s";
    status = 3;
  }
  printf("%s\n", line.c_str());
  std::string builtPath = markerPath(a, ".built", markerDir);
  std::string failedPath = markerPath(a, ".failed", markerDir);
  if (build) {
    if (status == 0) {
      if (!stateFile(builtPath.c_str(), true, a.connText.c_str()))
        printf("cannot write %s\n", builtPath.c_str());
      // A grant clears the failed marker of an earlier try, so the two markers do not contradict
      // each other.
      stateFile(failedPath.c_str(), false, nullptr);
    } else if (!(status == 3 && !io.carryOn())) {
      // An answer wait ended by a stop signal is no refusal by the car: no failed marker.
      if (!stateFile(failedPath.c_str(), true, line.c_str()))
        printf("cannot write %s\n", failedPath.c_str());
    }
  } else if (status == 0) {
    // Only a granted remove deletes the built marker. After a refusal or silence the connection
    // may still exist, so the marker stays.
    stateFile(builtPath.c_str(), false, nullptr);
  }
  return status;
}

}  // namespace vyn::sndlink
