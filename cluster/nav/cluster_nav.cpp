/*
 * Turns navigation records into the texts, bar and top-line pictures of the cluster, and tells its
 * own traffic from that of the car's navigation. Calls leave through send(), which notes each one
 * in a ring of pending slots; onMsg() ticks them off on the client's thread and treats results
 * that match no slot as foreign, which starts a back-off. At start-up loadInstMap() or
 * detectLayout() picks the instance numbers, fieldCheck() can refine the text fields and save them
 * for smallLayout(), and applyStyle() must follow because it reads what these have set. In the
 * loop, readNav() fills a Nav and fieldUpdate() sends what differs from the values last sent.
 */
#include "cluster_nav.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <mutex>

#include "cluster_draw.h"
#include "cluster_picture.h"
#include "vyn_clock.h"
#include "vyn_files.h"
#include "vyn_nav_record.h"

namespace vyn::cluster {

namespace {
int64_t realWall() { return static_cast<int64_t>(time(nullptr)); }
// Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
// ns. A signal can end the sleep early, and the rest is not made up.
void realSleep(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Replaceable time functions: wallSec() and sleepMs() fall back to the system's when their pointer
// is null, so tests or simulations can run on their own time.
TimeSource g_time;

// Field update and tap: a distance text was sent and not answered yet, and when.
std::atomic<int> g_distBusy{0};
std::atomic<int64_t> g_distSentAt{0};
// Layouts: the maneuver is shown by switching the drawing pair; characters the street field holds
// by the field check; when the layout probe went out (0: never); the field check collects
// answers into g_fieldCut (-2 no answer, -1 refused, else characters cut off).
int g_swap = 0;
int g_fieldHolds = 0;
std::atomic<int64_t> g_probeAt{0};
std::atomic<int> g_fieldCheck{0};
std::atomic<int> g_fieldCut[32];

// A function-local static is built on first use, so the sender can be set or called even while
// other static objects are still being initialised.
BusSend& busSender() {
  static BusSend s;
  return s;
}

// Guards g_pend and g_pendNext, which the sending thread writes and the tap searches.
std::mutex g_mx;
Pending g_pend[kPendSlots];
uint32_t g_pendNext = 0;
uint8_t g_bmpId = 0;
std::atomic<int> g_sendLogs{0};
int g_ansLogs = 0;  // tap thread only
// Start of the current window of foreign results and time of the last log line about them. Apart
// from resetAll(), onMsg() alone uses these and g_fCount, so they need no lock.
int64_t g_fFirst = 0, g_fLastLog = 0;
uint32_t g_fCount = 0;

bool exists(const std::string& p) { return fileExists(p); }

// The files the cluster reads lie in folders other programs write into: they are opened never
// waiting on a FIFO, and only as a regular file. One that is there but cannot be used is said
// once (per call site, `said`), until it can be opened again; returns `opened`.
bool sayUnreadable(const std::string& path, bool opened, bool* said) {
  // errno must still be that of the failed open here, so no other call may come between the open
  // and this test. A missing file is normal and stays silent.
  if (opened) {
    *said = false;
  } else if (errno != ENOENT && !*said) {
    *said = true;
    printf("[cluster] %s cannot be read (%s)\n", path.c_str(), vyn_shared_file_error(errno));
  }
  return opened;
}

// Opens one of those files, with that log.
FILE* openShared(const std::string& path, bool* said) {
  FILE* f = vyn_fopen_read(path.c_str());
  sayUnreadable(path, f != nullptr, said);
  return f;
}

// Lists at most `max` bytes. Each takes two digits and a blank, which with the final zero just
// fills the four characters of `b`.
std::string hexBytes(const uint8_t* d, size_t n, size_t max) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n && i < max; ++i) {
    snprintf(b, sizeof b, "%02X ", d[i]);
    s += b;
  }
  return s;
}
}  // namespace

// True for anything stat() can reach, directories included. A failure of any kind, such as a
// missing right on the folder, counts as absent.
bool fileExists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

void setTime(const TimeSource& source) { g_time = source; }
int64_t nowMs() { return g_time.clock.now(); }
int64_t wallSec() { return g_time.wallSec != nullptr ? g_time.wallSec() : realWall(); }
void sleepMs(int ms) {
  if (g_time.sleepMs != nullptr)
    g_time.sleepMs(ms);
  else
    realSleep(ms);
}

std::atomic<int> g_stop{0};

std::atomic<int64_t> g_zemUntil{0};
std::atomic<int> g_zemResults{0};
std::atomic<bool> g_listen{false};
std::atomic<int64_t> g_listenT0{0};
std::atomic<bool> g_probe{false};
std::atomic<int> g_benchInst{0};
std::atomic<int> g_benchOp{-1};
std::atomic<int64_t> g_benchT{0};

int kArea = 0x17, kDraw = 0x1F, kOther = 0x20, kStreet = 0x1A, kUnit = 0x1C, kIconA = 0x18,
    kIconB = 0x19, kLanes = 0x23, kLanesAlt = 0x24, kBar = 0x35;
// Atomic, unlike the other instance numbers, because onMsg() compares answers with it on the
// client's thread while the layout code may change it.
std::atomic<int> kDist{0x1B};
int g_front = 0;
bool g_kivo = false;
bool g_hintSmall = false;
// Result of the layout probe: 0 still open, 1 instance 0x17 answered, 2 it was refused or the old
// test file decided for the small layout.
std::atomic<int> g_probe17{0};
Paths g_paths;

// Puts the state back to the J40 defaults. Bus sender, paths, time source and the "said once"
// flags inside functions stay as they are. Several of the tap's variables are plain ones, so
// onMsg() must not run at the same time.
void resetAll() {
  kArea = 0x17, kDraw = 0x1F, kOther = 0x20, kStreet = 0x1A, kUnit = 0x1C, kIconA = 0x18;
  kIconB = 0x19, kLanes = 0x23, kLanesAlt = 0x24, kBar = 0x35;
  kDist = 0x1B;
  g_swap = 0;
  g_front = 0;
  g_kivo = false;
  g_hintSmall = false;
  g_fieldHolds = 0;
  g_probe17 = 0;
  g_probeAt = 0;
  g_fieldCheck = 0;
  for (auto& c : g_fieldCut) c = 0;
  g_zemUntil = 0;
  g_zemResults = 0;
  g_distBusy = 0;
  g_distSentAt = 0;
  g_listen = false;
  g_listenT0 = 0;
  g_probe = false;
  g_benchInst = 0;
  g_benchOp = -1;
  g_benchT = 0;
  g_stop = 0;
  {
    std::lock_guard<std::mutex> lk(g_mx);
    for (auto& p : g_pend) p = Pending{};
    g_pendNext = 0;
  }
  g_bmpId = 0;
  g_sendLogs = 0;
  g_ansLogs = 0;
  g_fFirst = g_fLastLog = 0;
  g_fCount = 0;
  setDrawingStyle(kStyleOutline, 1.5);
  g_streetMax = 15;
  g_isoText = false;
  g_inst = 0x1F;
  g_item = 0;
}

// ---------------------------------------------------------------- sender

void setBusSender(BusSend sender) {
  // The sink leads the calls of the drawing code through send() too, so they get a pending slot
  // and the same pacing. Without the slot their results would count as foreign.
  busSender() = std::move(sender);
  setCallSink([](uint16_t fkt, const Bytes& p, uint32_t tx) { send(fkt, p, tx); });
}

void send(uint16_t fkt, const Bytes& payload, uint32_t tx) {
  most::Msg m;
  m.tx = tx;
  m.varA = 1;
  m.varB = 0;
  m.target = kClusterDevice;
  m.source = 0;
  m.fblock = kHudTerminal;
  m.inst = kHudInstance;
  m.fkt = fkt;
  m.op = kOpStartResultAck;
  m.tag = 0xFFFF;
  m.payload = payload;
  // Caps the log at 600 calls per run; sending itself goes on unchanged.
  if (g_sendLogs.load() < 600) {
    ++g_sendLogs;
    printf("[cluster] -> fkt %03X len %u: %s\n", fkt, static_cast<unsigned>(payload.size()),
           hexBytes(payload.data(), payload.size(), 16).c_str());
  }
  {
    // The slot is filled before the message goes out, because the answer can reach the tap before
    // the sender returns. The ring overwrites its oldest slot, answered or not. Function and first
    // two payload bytes identify the call later; bytes a short payload lacks are stored as 0.
    std::lock_guard<std::mutex> lk(g_mx);
    Pending& e = g_pend[g_pendNext % kPendSlots];
    ++g_pendNext;
    e.fkt = fkt;
    e.b0 = payload.size() > 0 ? payload[0] : 0;
    e.b1 = payload.size() > 1 ? payload[1] : 0;
    e.sentMs = nowMs();
    e.answered = false;
  }
  // With no sender set nothing goes out, yet the slot is taken and the pause is kept.
  if (busSender()) busSender()(m);
  // Spaces the calls out: every send blocks its caller for 15 ms, so 100 calls take at least 1.5
  // s.
  sleepMs(15);
}

Pending pendingAt(int slot) {
  std::lock_guard<std::mutex> lk(g_mx);
  return g_pend[slot % kPendSlots];
}

// Counts all calls since the last reset, not those still waiting for an answer.
uint32_t pendingCount() {
  std::lock_guard<std::mutex> lk(g_mx);
  return g_pendNext;
}

// Runs from 1 to 200 and then starts again at 1 (200 % 200 + 1), so 0 is not handed out. The
// counter has no lock.
uint8_t nextBitmapId() {
  g_bmpId = static_cast<uint8_t>(g_bmpId % 200 + 1);
  return g_bmpId;
}

void addBitmap(uint32_t instance, const Bytes& rle) {
  send(kFktAddBitmap, addBitmapPayload(instance, nextBitmapId(), rle), kTxBitmap);
}

void fieldText(uint32_t instance, const std::string& utf8) {
  // The mark is set before the text goes out. Set afterwards, it could follow a quick answer that
  // had already tried to clear it, and the distance would then be held back until the time limit
  // in fieldUpdate().
  if (static_cast<int>(instance) == kDist.load()) {
    g_distBusy = 1;
    g_distSentAt = nowMs();
  }
  text(instance, utf8);
}

// ---------------------------------------------------------------- tap

void onMsg(const most::View& v, most::MsgClass cls, void* /*user*/) {
  const bool ours = v.source == kClusterDevice && v.fblock == kHudTerminal;
  const uint8_t b0 = v.len > 0 ? v.data[0] : 0;
  const uint8_t b1 = v.len > 1 ? v.data[1] : 0;
  // The instance is the first two payload bytes, high byte first: 00 17 gives 23 (0x17). A shorter
  // payload gives -1, which matches no instance.
  const int inst16 = v.len >= 2 ? (b0 << 8 | b1) : -1;
  // Listener: every message of the cluster's drawing block, and nothing else.
  if (g_listen.load()) {
    if (ours)
      printf("%6lld %04X->%04X fkt %03X op %X len %3u: %s\n",
             static_cast<long long>(nowMs() - g_listenT0.load()), v.source, v.target, v.fkt, v.op,
             v.len, hexBytes(v.data, v.len, 64).c_str());
    // While listening, nothing below runs: no probe is answered, no pending call ticked off and no
    // back-off started.
    return;
  }
  const bool err = v.op == most::kOpErrorAck || v.op == most::kOpError;
  const bool ok = v.op == most::kOpStatusResult || v.op == most::kOpResultAck;

  // Layout probe.
  if (ours && v.fkt == kFktImageSize && g_probe17.load() == 0 && g_probeAt.load() != 0) {
    // A positive answer must name instance 0x17; one for another instance leaves the probe open.
    // The first verdict stands, since this block is skipped once g_probe17 is set.
    int got = 0;
    if (ok && v.len >= 2 && b0 == 0x00 && b1 == 0x17)
      got = 1;
    else if (err)
      got = 2;
    if (got) {
      g_probe17 = got;
      printf("[cluster] layout check answer: op %X len %u: %02X %02X\n", v.op, v.len, b0, b1);
    }
  }
  // Bench: the transmit status and the first answer of an awaited upload.
  if (g_benchInst.load() != 0 && v.fblock == kHudTerminal && v.fkt == kFktAddBitmap) {
    if (cls == most::kTxStatus) {
      printf("[bench] transmit status %u\n", v.varB);
    } else if (v.source == kClusterDevice && inst16 == g_benchInst.load() && g_benchOp.load() < 0) {
      // The time is stored before the op, so a thread that sees g_benchOp at 0 or above finds the
      // matching time in place. Later answers are ignored until g_benchOp is negative again.
      g_benchT = nowMs();
      g_benchOp = v.op;
    }
  }
  // Comes after the bench block because a transmit status is accepted there whatever its source.
  if (!ours) return;
  // Picture probe: the answers of bitmap and size calls.
  if (g_probe.load() && (v.fkt > 0xBFF || v.fkt == 0x300 || v.op != most::kOpResultAck))
    printf("[bmp] answer fkt %03X op %X tx %u len %u: %s\n", v.fkt, v.op, v.tx, v.len,
           hexBytes(v.data, v.len, 24).c_str());
  // Answer log.
  if ((err || v.fkt == kFktVisible || v.fkt == kFktSwap || v.fkt == kFktText ||
       v.fkt == kFktBar || v.fkt == kFktImageSize) &&
      g_ansLogs < 400) {
    ++g_ansLogs;
    printf("[cluster] KLAVO %s fkt %03X op %X len %u: %s\n", err ? "ERROR" : "answer", v.fkt, v.op,
           v.len, hexBytes(v.data, v.len, 24).c_str());
  }
  // Distance field.
  if (v.fkt == kFktText && inst16 >= 0 && inst16 == kDist.load()) g_distBusy = 0;
  // Field check.
  if (g_fieldCheck.load() && v.fkt == kFktText && inst16 >= 0 && inst16 <= 31) {
    // The third payload byte is the number of characters cut off; an answer without it counts as
    // nothing cut. The index was checked to lie within the 32 entries.
    if (ok)
      g_fieldCut[inst16] = v.len > 2 ? v.data[2] : 0;
    else if (err)
      g_fieldCut[inst16] = -1;
  }
  // Pending match.
  if (v.op != most::kOpResultAck) return;
  const int64_t now = nowMs();
  {
    // Each result ticks off one slot, so two equal calls need two results. The search goes in slot
    // order, not by age.
    std::lock_guard<std::mutex> lk(g_mx);
    for (auto& e : g_pend) {
      // Function 0 marks a slot that has not been used.
      if (e.answered || e.fkt != v.fkt || e.fkt == 0) continue;
      if (now - e.sentMs > kAnswerWindowMs) continue;
      // A result with fewer than two bytes is matched by its function alone.
      if (v.len >= 2 && (e.b0 != b0 || e.b1 != b1)) continue;
      e.answered = true;
      return;
    }
  }
  // Foreign result: the car's own navigation draws.
  if (now - g_fFirst > kForeignWindowMs) {
    // The window is fixed, not sliding: it opens with the first foreign result after the previous
    // one ran out, and the count starts over.
    g_fFirst = now;
    g_fCount = 0;
  }
  // Foreign results of other functions are logged but do not raise the count.
  if (v.fkt == kFktPolyline || v.fkt == kFktSwap || v.fkt == 0xC06 || v.fkt == kFktBar ||
      v.fkt == 0xC09)
    ++g_fCount;
  if (now - g_fLastLog > 1000) {
    g_fLastLog = now;
    printf("[cluster] foreign result fkt %03X len %u: %02X %02X %02X %02X (count %u)\n", v.fkt,
           v.len, b0, b1, v.len > 2 ? v.data[2] : 0, v.len > 3 ? v.data[3] : 0, g_fCount);
  }
  // The fourth counted result in one window starts the back-off. As the count then stays above 3,
  // every further foreign result in that window, counted or not, pushes the end of the back-off
  // on.
  if (g_fCount > 3) {
    g_zemUntil = now + kBackOffMs;
    ++g_zemResults;
  }
}

// ---------------------------------------------------------------- layouts

namespace {
// Instances tried as text fields by fieldCheck(). Each must stay below 32, because it also indexes
// g_fieldCut.
const int kCand[12] = {0x02, 0x03, 0x06, 0x07, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x14};

// White-space separated tokens of a file, each at most 63 characters (a longer one is cut into
// pieces). The file is read whole, up to 64 KiB: a bigger one is refused like one that cannot be
// read (said once until it can be read again, `said` kept by the caller). `read`: whether the
// file could be read.
std::vector<std::string> tokens(const std::string& path, bool* said, bool* read = nullptr) {
  std::vector<std::string> out;
  std::string text;
  const bool ok = vyn_read_file(path.c_str(), 64 * 1024, &text);
  if (read != nullptr) *read = ok;
  if (!ok) {
    // Saved at once, since printf may change errno before it is tested again.
    const int why = errno;
    if (why != ENOENT && !*said)
      printf("[cluster] %s cannot be read (%s)\n", path.c_str(), vyn_shared_file_error(why));
    *said = why != ENOENT;
    return out;
  }
  *said = false;
  std::string tok;
  // A token ends at white space or on reaching 63 characters: 70 characters in a row give one
  // piece of 63 and one of 7.
  for (char c : text) {
    if (isspace(static_cast<unsigned char>(c)) == 0) {
      tok += c;
      if (tok.size() < 63) continue;
    }
    if (!tok.empty()) out.push_back(tok);
    tok.clear();
  }
  if (!tok.empty()) out.push_back(tok);
  return out;
}
}  // namespace

void loadInstMap() {
  // A readable cluster.map wins, even an empty one, and cluster.inst is then not looked at. A
  // missing or unreadable map falls through to the hint file.
  const std::string map = g_paths.file("cluster.map");
  static bool mapSaid = false;
  bool read = false;
  const std::vector<std::string> mapTokens =
      exists(map) ? tokens(map, &mapSaid, &read) : std::vector<std::string>();
  if (read) {
    // The table below needs plain int pointers and kDist is atomic, so a local copy takes the
    // value and is stored back after the loop.
    int dist = kDist.load();
    struct Key {
      const char* name;
      int* rec;
    } keys[] = {{"area", &kArea},   {"street", &kStreet}, {"dist", &dist},       {"unit", &kUnit},
                {"draw", &kDraw},   {"other", &kOther},   {"bar", &kBar},        {"iconA", &kIconA},
                {"iconB", &kIconB}, {"lanes", &kLanes},   {"lanesAlt", &kLanesAlt},
                {"swap", &g_swap}};
    for (const std::string& t : mapTokens) {
      // Values are hexadecimal, with or without 0x, so "area=1A" sets 26. Text that is no number
      // gives 0, unknown names are skipped, and of a repeated name the last one counts.
      const size_t eq = t.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = t.substr(0, eq);
      for (auto& key : keys)
        if (k == key.name) {
          *key.rec = static_cast<int>(strtol(t.c_str() + eq + 1, nullptr, 16));
          break;
        }
    }
    kDist = dist;
    printf("[cluster] instance map from cluster.map: area %02X draw %02X/%02X street %02X dist %02X "
           "unit %02X bar %02X icons %02X/%02X lanes %02X/%02X\n",
           kArea, kDraw, kOther, kStreet, kDist.load(), kUnit, kBar, kIconA, kIconB, kLanes,
           kLanesAlt);
    return;
  }
  const std::string inst = g_paths.file("cluster.inst");
  static bool said = false;
  FILE* f = openShared(inst, &said);
  if (!f) return;
  char buf[256];
  const size_t n = fread(buf, 1, 255, f);
  fclose(f);
  const std::string s(buf, n);
  // The blank after "area=1" keeps "area=17" from being taken for the small layout.
  g_hintSmall = s.find("area=01") != std::string::npos || s.find("area=1 ") != std::string::npos;
  printf("[cluster] old test file cluster.inst: only used as a hint (%s), the drawing pair is "
         "04/05 now\n",
         g_hintSmall ? "small layout" : "no hint");
}

bool detectLayout() {
  // With the answer already known this returns at once and sets up no layout.
  if (g_probe17.load() != 0) return true;
  if (g_probeAt.load() == 0) {
    // Set before sending, because onMsg() ignores size answers while g_probeAt is 0. The probe
    // goes out once; a later call just waits again.
    g_probeAt = nowMs();
    send(kFktImageSize, imageSizePayload(0x17), kTxCall);
  }
  // Waits at most 100 times 100 ms, about 10 s, and ends early on an answer or on g_stop.
  for (int i = 0; i < 100 && g_probe17.load() == 0 && !g_stop.load(); ++i) sleepMs(100);
  // The hint is used when the cluster stays silent. Storing 2 closes the probe, so a later answer
  // no longer changes the result.
  if (g_probe17.load() == 0 && g_hintSmall) {
    printf("[cluster] no answer to the layout check yet, the old test file says small layout\n");
    g_probe17 = 2;
  }
  const int p = g_probe17.load();
  if (p == 2)
    smallLayout();
  else if (p == 1)
    printf("[cluster] KLAVO with instance 0x17: J40 layout\n");
  else
    printf("[cluster] KLAVO did not answer the layout check yet (J40 layout until it does)\n");
  return p != 0;
}

void smallLayout() {
  kArea = 0x01, kDraw = 0x04, kOther = 0x05, kStreet = 0x10, kDist = 0x0D, kUnit = 0x0E;
  // kNone for the icons makes fieldUpdate() look for no road shield, so the road number stays in
  // the street text. g_swap then leads applyStyle() to the filled style.
  kBar = 0x13, kLanes = kLanesAlt = kIconA = kIconB = kNone;
  g_swap = 1;
  printf("[cluster] KLAVO without instance 0x17: Kivo layout area 01 draw 04/05 street 10 dist 0D "
         "unit 0E bar 13\n");
  const std::string path = g_paths.file("cluster.fields");
  if (!exists(path)) return;
  // A key missing from the file stays 0, which fails the range test below, so an incomplete file
  // leaves the built-in fields in force.
  int s = 0, d = 0, u = 0, h = 0, ver = 1;
  static bool fieldsSaid = false;
  for (const std::string& t : tokens(path, &fieldsSaid)) {
    // rfind with position 0 tests for a prefix. Instances are read as hexadecimal, "holds" and "v"
    // as decimal numbers.
    if (t.rfind("street=", 0) == 0) s = static_cast<int>(strtol(t.c_str() + 7, nullptr, 16));
    else if (t.rfind("dist=", 0) == 0) d = static_cast<int>(strtol(t.c_str() + 5, nullptr, 16));
    else if (t.rfind("unit=", 0) == 0) u = static_cast<int>(strtol(t.c_str() + 5, nullptr, 16));
    else if (t.rfind("holds=", 0) == 0) h = atoi(t.c_str() + 6);
    else if (t.rfind("v=", 0) == 0) ver = atoi(t.c_str() + 2);
  }
  // A file without "v=" counts as version 1. For example "street=02 dist=10 unit=0e" gets unit 0D;
  // with street 0D the change is left out, as two texts would share a field.
  if (ver <= 1 && d == 0x10 && u == 0x0E && s != 0x0D) {
    printf("[cluster] cluster.fields of the first field check: unit 0E -> 0D (as the ZEM "
           "navigation)\n");
    u = 0x0D;
  }
  auto inRange = [](int x) { return x >= 1 && x <= 0x16; };
  // All three are taken over together or not at all. They must differ, or one text would overwrite
  // another.
  if (inRange(s) && inRange(d) && inRange(u) && s != d && s != u && d != u) {
    kStreet = s;
    kDist = d;
    kUnit = u;
    g_fieldHolds = h;
    printf("[cluster] text fields from cluster.fields: street %02X (%d characters) dist %02X unit "
           "%02X\n",
           s, h, d, u);
  }
}

void applyStyle() {
  // Reads the layout and g_fieldHolds, so it has to run again after either changes. A measured
  // width below 8 is not used: 12 limits the street to 12, while 5 gives the default of 30.
  if (g_swap || kArea != 0x17) {
    g_kivo = true;
    setDrawingStyle(kStyleFilled, 1.0);
    g_streetMax = g_fieldHolds >= 8 ? g_fieldHolds : 30;
    printf("[cluster] drawing style: %s\n", "Kivo (filled, default colour, 20E only)");
  } else {
    g_kivo = false;
    setDrawingStyle(kStyleOutline, 1.5);
    g_streetMax = 15;
    printf("[cluster] drawing style: %s\n", "outline (J40)");
  }
}

bool fieldCheck() {
  // Must be done before g_fieldCheck is set, as the tap writes here from then on. -2 keeps silence
  // apart from 0, which means that nothing was cut.
  for (auto& c : g_fieldCut) c = -2;
  printf("[fields] field check: label texts into %u instances for 3 s\n", 12u);
  g_fieldCheck = 1;
  visible(kArea, true);
  for (int c : kCand) {
    if (g_stop.load()) break;
    visible(c, true);
    char label[40];
    // Two digits, a blank and 26 letters make 29 characters, so a field that reports 9 cut off
    // holds 20.
    snprintf(label, sizeof label, "%02X %s", c, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    fieldText(c, label);
  }
  // The three seconds count from the last label, which gives the last field as much time to answer
  // as a slow first one.
  const int64_t last = nowMs();
  while (nowMs() - last < 3000 && !g_stop.load()) sleepMs(100);
  // Collecting ends before the fields are emptied; otherwise the answers to the empty texts would
  // overwrite the measured values with 0.
  g_fieldCheck = 0;
  int best = -1, bestCap = -1;
  for (int c : kCand) {
    const int v = g_fieldCut[c].load();
    if (v == -2) {
      printf("[fields] %02X no answer\n", c);
    } else if (v == -1) {
      printf("[fields] %02X refused (no text field)\n", c);
    } else {
      printf("[fields] %02X text field, holds %d of %d characters\n", c, 29 - v, 29);
      // Of equally wide fields the first in kCand wins.
      if (29 - v > bestCap) {
        bestCap = 29 - v;
        best = c;
      }
    }
  }
  for (int c : kCand) {
    if (g_fieldCut[c].load() >= 0) fieldText(c, "");
    visible(c, false);
  }
  visible(kArea, false);
  // One of the labels may have gone to the distance field and marked it busy. Clearing the mark
  // lets the first real distance go out without delay.
  g_distBusy = 0;
  if (best < 0) {
    printf("[fields] the KLAVO did not answer: again at the next start\n");
    return false;
  }
  // The street instance may lie outside the table, for example after a cluster.map, and then
  // counts as unmeasured with a width of 0.
  const int streetCut = kStreet >= 0 && kStreet < 32 ? g_fieldCut[kStreet].load() : -2;
  const int s = streetCut >= 0 ? 29 - streetCut : 0;
  int street = kStreet, dist = kDist.load(), unit = kUnit, holds = s;
  // The street moves when another field holds at least 4 characters more, and its old field takes
  // the distance. From street 10, dist 0D, unit 0E with widths 9 for 10 and 24 for 02, the result
  // is street 02, dist 10, unit 0D.
  if (best != kStreet && bestCap > 9 && bestCap >= s + 4) {
    street = best;
    dist = kStreet;
    // If the widest field was the distance field itself, the unit keeps its own, so that the three
    // stay different.
    if (best != kDist.load()) unit = kDist.load();
    holds = bestCap;
  }
  std::string out;
  char line[64];
  // "v=2" stops smallLayout() from applying its unit correction to this file. The m.. values
  // written below are ignored when it is read back.
  snprintf(line, sizeof line, "street=%02x dist=%02x unit=%02x holds=%d v=2\n", street, dist, unit,
           holds);
  out += line;
  for (int c : kCand) {
    snprintf(line, sizeof line, "m%02x=%d ", c, g_fieldCut[c].load());
    out += line;
  }
  out += "\n";
  // A file that cannot be written only means the check runs again at the next start.
  vyn_atomic_replace_text(g_paths.file("cluster.fields").c_str(), out.c_str());
  kStreet = street;
  kDist = dist;
  kUnit = unit;
  g_fieldHolds = holds;
  printf("[fields] result: street %02X (%d characters) dist %02X unit %02X (saved in "
         "cluster.fields)\n",
         street, holds, dist, unit);
  return true;
}

// ---------------------------------------------------------------- navigation state

bool readDemoFile(const std::string& path, std::string* text) {
  // True means the file exists, even if it could not be opened; the text is then empty. At most 31
  // bytes are read.
  static bool said = false;
  text->clear();
  if (!exists(path)) return false;
  if (FILE* f = openShared(path, &said)) {
    char buf[32];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    text->assign(buf, n);
  }
  return true;
}

bool readNav(const std::string& path, int64_t wallNow, Nav* nav, bool* current) {
  *current = false;
  // The time is taken before the content. If the file is replaced in between, the new content
  // carries the older time until the next call, so it cannot look fresher than it is.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  static bool said = false;
  VynNavRecord r;
  // On failure *nav keeps its earlier content and *current is false.
  if (!sayUnreadable(path, vyn_nav_record_read(path.c_str(), &r), &said)) return false;
  *nav = Nav{};
  nav->modified = static_cast<int64_t>(st.st_mtime);
  nav->status = r.status;
  nav->type = r.type;
  nav->angle = r.angle;
  nav->hasAngle = r.has_angle;
  nav->distM = r.dist_m;
  nav->distText = r.dist_text;
  nav->unit = r.unit;
  nav->road = r.road;
  nav->type2 = r.type2;
  nav->road2 = r.road2;
  nav->lanes = r.lanes;
  nav->turnDeg = r.turn_deg;
  // A stale record is still delivered with true; just *current tells it apart. A time in the
  // future gives a negative age and is not current either.
  const int64_t age = wallNow - nav->modified;
  *current = age >= 0 && age <= kStaleSec;
  return true;
}

// Looks at the first 159 bytes, so the state must stand near the start. A file that cannot be
// opened counts as not running.
bool sessionRunning(const std::string& path) {
  static bool said = false;
  FILE* f = openShared(path, &said);
  if (!f) return false;
  char buf[160];
  const size_t n = fread(buf, 1, 159, f);
  fclose(f);
  return std::string(buf, n).find("state=running") != std::string::npos;
}

// ---------------------------------------------------------------- field update

void Fields::resetShown() {
  // No real text equals "\x01", so the next update sends all three fields, even empty ones. An
  // empty topKey has the same effect, since a built key contains at least "|". The countdown
  // values are kept.
  street = dist = unit = "\x01";
  topKey.clear();
  barLevel = -1;
  barVisible = false;
}

// The largest distance the five-character field can show: 99999 km. A larger one from the phone
// is shown as that (and keeps the countdown's sums and the rounding far from overflowing).
constexpr long long kMaxDistM = 99999499;

// Lets the distance run down between two values from the phone. The speed comes from earlier
// drops; a new value replaces the estimate, and a value that does not fit starts the measurement
// over.
long long countdownDistance(Fields& f, const Nav& nav, int64_t now, bool countdown) {
  long long d = nav.distM > kMaxDistM ? kMaxDistM : nav.distM;
  if (!countdown) return d;
  // A negative distance means there is none, so the next real one must not be compared with the
  // old.
  if (d < 0) {
    f.cdLast = -1, f.cdAt = 0, f.cdType = -1000, f.cdSpeed = 0, f.cdStep = 0;
    return d;
  }
  if (d == f.cdLast && nav.type == f.cdType) {
    // With 500 m, 20 m/s and a last step of 100 m, 2 s later 460 is shown. The estimate stops at
    // nine tenths of the step, here 410, so it does not run ahead if the phone falls silent.
    if (f.cdSpeed > 0 && f.cdStep > 0) {
      long long travelled = static_cast<long long>(static_cast<double>(now - f.cdAt) * f.cdSpeed /
                                                   1000.0);
      const long long cap = f.cdStep * 9 / 10;
      if (travelled > cap) travelled = cap;
      d = d - travelled < 0 ? 0 : d - travelled;
    }
    return d;
  }
  const int64_t elapsed = now - f.cdAt;
  // The same maneuver is assumed if the type is equal, the distance rose by no more than 30 m and
  // the last change is at most 10 s old. A small rise moves the starting point but keeps the
  // speed.
  if (f.cdLast >= 0 && nav.type == f.cdType && d <= f.cdLast + 30 && elapsed <= 10000) {
    // Changes closer than 300 ms or speeds outside 0.5 to 75 m/s are not used as samples. Others
    // are averaged half and half: 20 and then 10 m/s give 15.
    if (d < f.cdLast && elapsed >= 300) {
      const double sample = static_cast<double>(f.cdLast - d) * 1000.0 / static_cast<double>(elapsed);
      if (sample > 0.5 && sample < 75) {
        f.cdSpeed = f.cdSpeed == 0 ? sample : f.cdSpeed * 0.5 + sample * 0.5;
        f.cdStep = f.cdLast - d;
      }
    }
    f.cdAt = now;
    f.cdLast = d;
  } else {
    // Speed and step are 0 after a restart, so nothing is counted down until a second, smaller
    // value arrives.
    f.cdLast = d, f.cdAt = now, f.cdType = nav.type, f.cdSpeed = 0, f.cdStep = 0;
  }
  return d;
}

void distanceText(long long d, const Nav& nav, bool countdown, std::string* text, int* unit) {
  char b[32];
  if (d > kMaxDistM) d = kMaxDistM;
  // Without the countdown, without a distance or with units above 3, the phone's own text and unit
  // are used.
  if (countdown && d >= 0 && nav.unit >= 0 && nav.unit <= 3) {
    if (d <= 999) {
      // Rounds to tens: 994 gives 990 m, while 995 would give 1000 and is shown as 1.0 km instead.
      const long long r = (d + 5) / 10 * 10;
      if (r > 999) {
        *text = "1.0";
        *unit = 3;
      } else {
        snprintf(b, sizeof b, "%lld", r);
        *text = b;
        *unit = 1;
      }
    } else if (d <= 9999) {
      // Tenths are cut off, not rounded, so 9999 shows 9.9 and does not grow to "10.0".
      snprintf(b, sizeof b, "%lld.%lld", d / 1000, (d % 1000) / 100);
      *text = b;
      *unit = 3;
    } else {
      // Rounds to whole kilometres: 10499 gives 10, 10500 gives 11. The largest allowed distance
      // gives 99999, which still fits the five characters.
      snprintf(b, sizeof b, "%lld", (d + 500) / 1000);
      *text = b;
      *unit = 3;
    }
  } else {
    *text = nav.distText;
    *unit = nav.unit;
  }
  for (char& c : *text)
    if (c == ',') c = '.';
  // Longer than the field: cut to 5 bytes, and a cut that leaves a bare decimal sign drops it
  // ("1234.5" shows "1234", not "1234.").
  if (text->size() > 5) {
    text->resize(5);
    while (!text->empty() && text->back() == '.') text->pop_back();
  }
}

// An unknown unit gives an empty text, which clears the unit field.
const char* unitText(int unit) {
  switch (unit) {
    case 1: return "m";
    case 2: case 3: return "km";
    case 4: case 5: return "mi";
    case 6: return "ft";
    case 7: return "yd";
    default: return "";
  }
}

std::string streetWithoutShield(const std::string& road, const std::string& shield) {
  if (shield.empty()) return fitStreet(road);
  std::string copy = road;
  // The spelling with a blank after the first letter is tried before the shield's own: for "A66"
  // first "A 66", then "A66".
  const std::string pattern = shield.substr(0, 1) + " " + shield.substr(1);
  size_t at = copy.find(pattern);
  size_t len = pattern.size();
  if (at == std::string::npos) {
    at = copy.find(shield);
    len = shield.size();
  }
  if (at == std::string::npos) return fitStreet(road);
  copy.erase(at, len);
  // Removes the separators left at the start: "A 66 / Main Street" becomes "Main Street". A road
  // that is nothing but the number ends up empty.
  size_t i = 0;
  while (i < copy.size() && (copy[i] == ' ' || copy[i] == '-' || copy[i] == ',' || copy[i] == '/'))
    ++i;
  copy.erase(0, i);
  while (!copy.empty() && (copy.back() == ' ' || copy.back() == '-')) copy.pop_back();
  return fitStreet(copy);
}

void fieldUpdate(Fields& f, const Nav& nav, int64_t now, bool countdown) {
  std::string street = fitStreet(nav.road);
  const long long d = countdownDistance(f, nav, now, countdown);
  std::string dtext;
  int unit = 0;
  distanceText(d, nav, countdown, &dtext, &unit);
  const std::string utext = unitText(unit);

  std::string shieldText;
  // The shield comes from the first road if it has one, otherwise from the second.
  if (kIconA != kNone) {
    shieldText = roadShield(nav.road);
    if (shieldText.empty()) shieldText = roadShield(nav.road2);
  }
  char key[32];
  snprintf(key, sizeof key, "%s|%d", shieldText.c_str(), nav.sign);
  // Pictures are built and uploaded when shield or sign changes, not on every update. Both icon
  // instances get the same picture.
  if (f.topKey != key) {
    if (!shieldText.empty() || nav.sign > 0) {
      const Picture pic = topLine(shieldText, nav.sign);
      const Bytes bytes = rle32(pic.px);
      printf("[cluster] top-line picture %s (%u bytes)\n", key, static_cast<unsigned>(bytes.size()));
      addBitmap(kIconA, bytes);
      addBitmap(kIconB, bytes);
      visible(kIconA, true);
      visible(kIconB, true);
    } else {
      visible(kIconA, false);
      visible(kIconB, false);
    }
    f.topKey = key;
  }
  // If the shield came from the second road and the first lacks it, the first road is shown whole.
  if (!shieldText.empty()) street = streetWithoutShield(nav.road, shieldText);

  if (street != f.street) {
    fieldText(kStreet, street);
    f.street = street;
  }
  if (dtext != f.dist) {
    // A held text is not stored in f.dist, so the next update tries again with the distance it has
    // by then.
    bool hold = false;
    const int64_t sinceLast = now - f.distSentAt;
    // Limits the countdown to one text per 500 ms, unless the unit changes too, as from 990 m to
    // 1.0 km.
    if (countdown && (sinceLast < 500 || sinceLast < 0) && utext == f.unit) hold = true;
    const int64_t sinceBusy = now - g_distSentAt.load();
    // An unanswered text blocks the next one for at most 1.5 s, so a lost answer does not freeze
    // the distance.
    if (g_distBusy.load() && (sinceBusy < 1500 || sinceBusy < 0)) hold = true;
    if (!hold) {
      fieldText(kDist.load(), dtext);
      f.dist = dtext;
      f.distSentAt = now;
    }
  }
  if (utext != f.unit) {
    fieldText(kUnit, utext);
    f.unit = utext;
  }
  if (d >= 0 && d <= 999) {
    // Scales 0 to 999 m to 0 to 254: 500 m gives 127. A step of more than 3 levels, about 16 m, is
    // needed for a new call, which keeps the bus traffic down.
    const int level = static_cast<int>(d * 255 / 1000);
    if (f.barLevel < 0 || abs(f.barLevel - level) > 3) {
      // The level goes out before the bar is shown, so it does not appear with an old length.
      send(kFktBar, barPayload(kBar, level), kTxCall);
      f.barLevel = level;
    }
    if (!f.barVisible) {
      visible(kBar, true);
      f.barVisible = true;
    }
  } else if (f.barVisible) {
    visible(kBar, false);
    // Forces the level to be sent again when the bar comes back.
    f.barLevel = -1;
    f.barVisible = false;
  }
}

}  // namespace vyn::cluster
