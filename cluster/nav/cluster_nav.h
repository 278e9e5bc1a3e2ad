// The cluster program's core: the sender with its ring of pending calls, the tap that reads the
// cluster's answers, the layout records and their configuration files, the navigation state
// record and the field update (street, top line, distance, unit, bar); the navigation loop over
// it is in cluster_loop.h.
//
// Threads: everything runs on the program's main thread except onMsg, which runs on the car-bus
// client's connection thread. g_mx guards the pending ring only and is never held while sending
// or sleeping. The values the tap writes and the main thread reads are atomics (64-bit times
// whole). kDist is atomic because the tap compares answers against it.
//
// Time: every rule takes its time from nowMs() (monotonic ms) and wallSec() (wall-clock seconds),
// and every pause goes through sleepMs(); the program keeps the real ones, tests set their own
// (setTime).
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>

#include "cluster_encode.h"
#include "most_client.h"
#include "vyn_clock.h"
#include "vyn_nav_record.h"

namespace vyn::cluster {

// ---- clock, pauses, stop flag
// Where the program takes its time from. Set before the car-bus client starts (the tap reads the
// clock on the client's thread); resetAll keeps it.
struct TimeSource {
  vyn_clock clock;                    // monotonic ms (default: the monotonic clock)
  int64_t (*wallSec)() = nullptr;     // wall-clock seconds, for the record's age (null: time())
  void (*sleepMs)(int ms) = nullptr;  // every pause (null: a real sleep)
};
void setTime(const TimeSource& source);
int64_t nowMs();
int64_t wallSec();
void sleepMs(int ms);
extern std::atomic<int> g_stop;

// ---- the sender
// What leaves the program: one MOST message per call (main connects it to its client).
using BusSend = std::function<void(const most::Msg&)>;
// Installs the bus sender and connects the drawing modules' call sink to send().
void setBusSender(BusSend sender);
// One call: logged (600 lines at most), recorded in the pending ring, handed to the bus, then a
// pause of 15 ms whether or not it went out.
void send(uint16_t fkt, const Bytes& payload, uint32_t tx);
// 0xC05 with transfer kind 1 and the next bitmap number (1..200, then 1 again).
void addBitmap(uint32_t instance, const Bytes& rle);
// The next bitmap number (the counter addBitmap uses).
uint8_t nextBitmapId();
// 0x210; to the distance field it first marks the distance text busy.
void fieldText(uint32_t instance, const std::string& utf8);

constexpr int kPendSlots = 128;
constexpr int64_t kAnswerWindowMs = 7999;
constexpr int64_t kForeignWindowMs = 3000;
constexpr int64_t kBackOffMs = 20000;
struct Pending {
  uint16_t fkt = 0;
  uint8_t b0 = 0;
  uint8_t b1 = 0;
  int64_t sentMs = 0;
  bool answered = false;
};
Pending pendingAt(int slot);  // a copy taken under g_mx
uint32_t pendingCount();

// The tap: every message the client receives.
void onMsg(const most::View& v, most::MsgClass cls, void* user);

extern std::atomic<int64_t> g_zemUntil;  // back-off deadline: the car's own navigation draws
extern std::atomic<int> g_zemResults;    // how often the back-off was (re)started
// Set by the test modes (cluster_modes.h) for the tap.
extern std::atomic<bool> g_listen;        // every message of the cluster logged, nothing else done
extern std::atomic<int64_t> g_listenT0;   // start of the listen log
extern std::atomic<bool> g_probe;         // answers of bitmap and size calls logged
extern std::atomic<int> g_benchInst;      // instance whose bitmap answer is awaited (0: none)
extern std::atomic<int> g_benchOp;        // op of its first answer (-1: none yet)
extern std::atomic<int64_t> g_benchT;     // when it came

// ---- layout records (0x3F: the layout has no such element)
constexpr int kNone = 0x3F;
extern int kArea, kDraw, kOther, kStreet, kUnit, kIconA, kIconB, kLanes, kLanesAlt, kBar;
extern std::atomic<int> kDist;
extern int g_front;  // the drawing instance shown in the filled style (0: none)
extern bool g_kivo;
extern bool g_hintSmall;
extern std::atomic<int> g_probe17;      // 0 no answer, 1 J40 (instance 0x17), 2 small layout

// Where the program's files are (the head unit's fixed paths; tests point them elsewhere).
struct Paths {
  std::string installDir = "/var/opt/hmi/data/rw/CorvaneRT";
  std::string navState = kVynNavStatePath;
  std::string sessionState = "/fs/ram3/vyn-aa-state";
  std::string demoFile = "/fs/ram3/vyn-cluster-demo";
  std::string file(const char* name) const { return installDir + "/" + name; }
};
extern Paths g_paths;

bool fileExists(const std::string& path);

void loadInstMap();
bool detectLayout();
void smallLayout();
void applyStyle();
bool fieldCheck();

// Back to the start values of a run (records, style, ring, counters, log limits); for tests.
void resetAll();

// ---- the navigation state record
struct Nav {
  int status = 0;
  int type = 0;
  int unit = 0;
  int type2 = -1;
  int sign = 0;
  int turnDeg = 1000;
  long long angle = 0;
  long long distM = -1;
  bool hasAngle = false;
  int64_t modified = 0;
  std::string distText;
  std::string road;
  std::string road2;
  std::string lanes;
};
constexpr int64_t kStaleSec = 14;
// Reads the record (vyn_nav_record_read); false when it cannot be read. A line longer than 299
// characters is skipped whole. *current: modified between 0 and 14 s before wallNow.
bool readNav(const std::string& path, int64_t wallNow, Nav* nav, bool* current);
// Whether the first 159 bytes of the session state file contain "state=running".
bool sessionRunning(const std::string& path);
// Whether the demo file exists; its first bytes (empty when it cannot be read) into *text.
bool readDemoFile(const std::string& path, std::string* text);

// ---- field update
struct Fields {
  std::string street{"\x01"}, dist{"\x01"}, unit{"\x01"}, topKey;
  int64_t distSentAt = 0;
  long long cdLast = -1;
  int64_t cdAt = 0;
  int cdType = -1000;
  double cdSpeed = 0;
  long long cdStep = 0;
  int barLevel = -1;
  bool barVisible = false;
  void resetShown();  // what Show forgets
};
// The shown distance D (countdown applied when `countdown`), updating the countdown memory.
long long countdownDistance(Fields& f, const Nav& nav, int64_t now, bool countdown);
// Distance text and unit number for D ("," made ".", at most 5 bytes, never ending in ".").
void distanceText(long long d, const Nav& nav, bool countdown, std::string* text, int* unit);
const char* unitText(int unit);
// The street without the shield's road number (shield empty: fitStreet(road)).
std::string streetWithoutShield(const std::string& road, const std::string& shield);
void fieldUpdate(Fields& f, const Nav& nav, int64_t now, bool countdown);

}  // namespace vyn::cluster
