// The entry plug-in's page: descriptor, create and destroy, session status, the start-up launch of
// the boot script, the mode and restart pages.
#include "entry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "hmi_clock.h"
#include "plugin_util.h"
#include "vyn_files.h"

namespace vyn::entry {

// The state and video-wait files are read here for their contents, while the hidden, request,
// leave and nav-key markers are just created or removed.
const char kStateFile[] = "/fs/ram3/vyn-aa-state";
const char kHiddenMarker[] = "/fs/ram3/vyn-aa-hidden";
const char kRequestMarker[] = "/fs/ram3/vyn-aa-request";
const char kLeaveMarker[] = "/fs/ram3/vyn-aa-leave";
const char kNavKeyMarker[] = "/fs/ram3/vyn-aa-navkey";
const char kVideoWait[] = "/fs/ram3/vyn-aa-videowait";
const char kInstallDir[] = "/var/opt/hmi/data/rw/CorvaneRT";
// The presence of this file is the display mode: there for split800, absent otherwise. It lies in
// kInstallDir because the restart command creates and removes it by its bare name after changing
// to that folder.
const char kSplitSwitch[] = "/var/opt/hmi/data/rw/CorvaneRT/split800";
const char kBootScript[] = "/var/opt/hmi/data/rw/CorvaneRT/boot.sh";
const char kRestartScript[] = "/var/opt/hmi/data/rw/CorvaneRT/restart.sh";
const char kPluginLog[] = "/fs/ram3/vyn-aa-plugin.log";

// One static object serves each instance in turn. It outlives the app, so tasks queued by a
// destroyed instance can still run on it, which is why they are counted and marked stale.
Entry entry;

namespace {

constexpr unsigned kEntryPage = 10;
// Hold pages are numbered 13 to 20, one for each of the eight levels registered in create().
constexpr unsigned kHoldFirstPage = 13;
constexpr unsigned kMode169Page = 30;
constexpr unsigned kModeWidePage = 31;
constexpr unsigned kRestartPage = 32;
constexpr unsigned kBackEvent = 53;
constexpr unsigned kStatusModel = 4;
constexpr unsigned kModeModelA = 6;
constexpr unsigned kModeModelB = 7;
constexpr unsigned kLoadingModel = 28;

// Must be tested before any subtraction, because now minus INT64_MIN would overflow.
constexpr int64_t kNoLaunch = INT64_MIN;
constexpr int kLaunchSpacingSec = 30;
constexpr int kAutostartDelayMs = 15000;
constexpr int kRestartMinUptimeSec = 60;
constexpr int kRestartSpacingSec = 10;

const char kShellPath[] = "/bin/sh";
const char kChildPath[] = "PATH=/bin:/usr/bin:/sbin:/usr/sbin:/opt/sys/bin";

// Entry::run() picks a phrase by the seconds left, so the text changes every five seconds.
const char* const kLoadingPhrases[6] = {
    "Warming up the graphics chip...", "Teaching Kivo new tricks...", "Polishing the pixels...",
    "Almost there, music is already on", "Tuning your car up to 1000 hp...",
    "Like it? Buy the developer a coffee!"};

bool created = false;
bool g_cdsSubscribed = false;

// Second of the last launch, shared by the dispatcher and the start-up thread.
std::atomic<int64_t> g_lastLaunchSec{kNoLaunch};
// Neither this nor the launch time is reset by create(), so the spacing between restarts also
// holds across instances.
bool g_restartRecorded = false;
int64_t g_lastRestartSec = 0;

// The start-up thread and what ends it.
std::mutex g_startMu;
std::condition_variable g_startCv;
// Read and written under g_startMu; g_startCv is notified after it is set.
bool g_startStop = false;
std::thread g_startThread;

// The process-wide CDS delegates and the last logged values.
char g_lastPdc[160];
char g_lastGear[160];

int64_t nowSec() { return now_ms() / 1000; }

// Logs a value when its text differs from the one in last, and keeps it there. last must hold 160
// bytes, since the whole buffer is copied.
void logCdsValue(const char* name, const zem::BasicString<unsigned short>& value, char* last) {
  char text[160];
  hmi::utf16ToAscii(value.c_str(), text, sizeof text - 1);
  if (strcmp(text, last) == 0) return;
  memcpy(last, text, sizeof text);
  int64_t ms = now_ms();
  char line[320];
  int n = snprintf(line, sizeof line, "%ld.%03ld cds %s = %s\n", static_cast<long>(ms / 1000),
                   static_cast<long>(ms % 1000), name, text);
  if (n > 0) hmi::appendLog(kPluginLog, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

bool cdsPdc(void*, const zem::BasicString<unsigned short>& value) {
  logCdsValue("sensors.PDCStatus", value, g_lastPdc);
  // Called for repeated values too; g_lastPdc holds the current text whether or not logCdsValue()
  // wrote a line.
  pdcValue(g_lastPdc);
  return true;
}

bool cdsGear(void*, const zem::BasicString<unsigned short>& value) {
  logCdsValue("driving.gear", value, g_lastGear);
  return true;
}

bool readBool(const zem::Parcel& p) {
  bool v = false;
  p.readBool(v);
  return v;
}

bool onEntryFocus(void* o, const zem::Parcel& p) {
  static_cast<Entry*>(o)->entryFocus(readBool(p));
  return true;
}
bool onEntryVisibility(void* o, const zem::Parcel& p) {
  static_cast<Entry*>(o)->entryVisibility(readBool(p));
  return true;
}
bool onMode169(void* o, const zem::Parcel& p) {
  static_cast<Entry*>(o)->mode169Focus(readBool(p));
  return true;
}
bool onModeWide(void* o, const zem::Parcel& p) {
  static_cast<Entry*>(o)->modeWideFocus(readBool(p));
  return true;
}
bool onRestart(void* o, const zem::Parcel& p) {
  static_cast<Entry*>(o)->restartFocus(readBool(p));
  return true;
}
// The context is a HoldLevel rather than the Entry, so that one handler serves all eight pages and
// still knows which one it was called for.
bool onHoldFocus(void* o, const zem::Parcel& p) {
  auto* l = static_cast<HoldLevel*>(o);
  l->entry->holdFocus(l->level, readBool(p));
  return true;
}
bool onHoldVisibility(void* o, const zem::Parcel& p) {
  auto* l = static_cast<HoldLevel*>(o);
  l->entry->holdVisibility(l->level, readBool(p));
  return true;
}

// Starts /bin/sh with `args` (null-terminated, after "/bin/sh") as every start of this plug-in
// does; never waited for. False when /dev/null cannot be opened or nothing was started.
bool spawnShell(const char* const* args) {
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return false;
  const char* argv[5] = {kShellPath, nullptr, nullptr, nullptr, nullptr};
  // At most three arguments are taken, which leaves argv[4] as the terminating null.
  for (int i = 0; args[i] && i < 3; ++i) argv[i + 1] = args[i];
  // The child gets this PATH and nothing else of the plug-in's environment.
  const char* envp[2] = {kChildPath, nullptr};
  bool ok = hmi::spawnDetached(argv, envp, devnull);
  ::close(devnull);
  return ok;
}

// Waits for the start-up deadline and launches the service once. When the entry page has already
// launched it, the spacing check in launchService() turns this launch into a log line.
void autostartThread(int64_t deadlineMs) {
  {
    std::unique_lock<std::mutex> lock(g_startMu);
    // The launch happens with the lock held, so that destroy (which sets the stop flag under it)
    // is never followed by a launch from this thread.
    if (hmi::waitUntil(lock, g_startCv, deadlineMs, g_startStop)) launchService();
  }
  // Reported after the launch or after a wait that was given up; a virtual clock would otherwise
  // stand still at the deadline.
  hmi::waitDone(&g_startThread);
}

void stopAutostart() {
  {
    std::lock_guard<std::mutex> g(g_startMu);
    g_startStop = true;
  }
  // The lock is released before notifying and joining: the thread needs it to return from its
  // wait, so joining with the lock held would never end. If the thread could not be started it is
  // not joinable, and the join is skipped.
  g_startCv.notify_all();
  if (g_startThread.joinable()) g_startThread.join();
}

// A decimal number (whole file: digits, then optional white space).
bool parseWhole(const char* text, long& out) {
  // Leading blanks and tabs are accepted as well; a sign, an empty text or anything after the
  // trailing white space is refused, and out is then left unchanged.
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return false;
  long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Checked before multiplying, so that v stays within 2147483647 even where long has 32 bits.
    // At v = 214748364 a next digit 7 still passes, while 8 lowers the limit to 214748363 and is
    // refused.
    if (v > (2147483647L - (*p - '0')) / 10) return false;
    v = v * 10 + (*p - '0');
  }
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p != '\0') return false;
  out = v;
  return true;
}

// A new instance starts from the state of a fresh load: nothing focused, visible or shown in its
// models, no hold history. What the instance before it left queued (the page loop, the return to
// page 10; the keeping tasks in keepingCreate) is marked stale and does nothing when it fires.
void resetInstance(Entry& e) {
  e.stopped = false;
  e.entryFocused = false;
  e.running = false;
  e.autoReturnPending = false;
  e.holdFocusMask = 0;
  e.holdVisibleMask = 0;
  e.shownStatus = 0;
  // Neither 1 nor 2, the two values run() compares with, so the first turn of the loop sends both
  // mode texts.
  e.shownModeTexts = 0;
  e.guardStart = 0;
  e.guardCount = 0;
  e.ignoredCount = 0;
  e.lastHoldSec = 0;
  // A time 100 s before the clock's zero, so that the span since the last event reads as long past
  // even right after the system has started.
  e.sidePanelHoldMs = -100000;
  e.lastHoldMs = -100000;
  e.lastFocusChangeMs = 0;
  e.lastLowLevelMs = -100000;
  e.sidePanelTries = 0;
  e.shownLoadingText[0] = '\0';
  // Each run still in the queue belongs to the old instance. With one pending, stale becomes 1 and
  // the next call of run() is swallowed, while the new instance may post its own loop at once.
  e.loopSlots.stale = e.loopSlots.pending;
  e.runScheduled = false;
  markStale(e.backToEntry);
}

// Builds the app in a malloc block, resets the shared Entry, registers the page handlers and
// starts the autostart thread. Returns null when an instance exists or memory is short. The thread
// comes last, when the state and the handlers are in place.
zem::PluginApp* create(zem::IDispatcher& dispatcher, const char* name, const zem::Bundle& a,
                       const zem::Bundle& b) {
  if (created) return nullptr;
  void* block = malloc(zem::PluginApp::kBlockSize);
  if (!block) return nullptr;
  zem::PluginApp* app = new (block) zem::PluginApp(dispatcher, name, a, b);
  Entry& e = entry;
  resetInstance(e);
  e.app = app;
  e.checker.owner = &e;
  e.verifier.owner = &e;
  e.autoReturn.owner = &e;
  // A new instance subscribes its car data again.
  g_cdsSubscribed = false;
  app->addHandler(kEntryPage, zem::PluginApp::kFocus, zem::PageHandler{&e, onEntryFocus});
  app->addHandler(kEntryPage, zem::PluginApp::kVisibility, zem::PageHandler{&e, onEntryVisibility});
  vyn_marker_remove(kNavKeyMarker);
  keepingCreate();
  e.backToEntry.app = app;
  app->addHandler(kMode169Page, zem::PluginApp::kFocus, zem::PageHandler{&e, onMode169});
  app->addHandler(kModeWidePage, zem::PluginApp::kFocus, zem::PageHandler{&e, onModeWide});
  app->addHandler(kRestartPage, zem::PluginApp::kFocus, zem::PageHandler{&e, onRestart});
  for (unsigned l = 0; l < 8; ++l) {
    e.levels[l] = HoldLevel{&e, l};
    app->addHandler(kHoldFirstPage + l, zem::PluginApp::kFocus,
                    zem::PageHandler{&e.levels[l], onHoldFocus});
    app->addHandler(kHoldFirstPage + l, zem::PluginApp::kVisibility,
                    zem::PageHandler{&e.levels[l], onHoldVisibility});
  }
  created = true;
  touch(kHiddenMarker);
  {
    std::lock_guard<std::mutex> g(g_startMu);
    // stopAutostart() left this true when an earlier instance was destroyed; the new thread would
    // otherwise give up at once without launching.
    g_startStop = false;
  }
  int64_t deadline = now_ms() + kAutostartDelayMs;
  hmi::announceWait(&g_startThread, deadline);
  // The std::thread constructor throws when no thread can be made. The announced wait is then
  // withdrawn, and the plug-in goes on without the autostart; opening the entry page can still
  // launch the service.
  try {
    g_startThread = std::thread(autostartThread, deadline);
  } catch (...) {
    hmi::waitDone(&g_startThread);
    plog("start-up thread not started", errno);
  }
  return app;
}

// Undoes create() in an order that matters: mark as stopped, end the start-up thread, detach the
// tasks from the Entry and the app, and then destroy the app and free its block. Without a live
// instance it does nothing.
void destroy(zem::IPluginApp* base) {
  if (!created) return;
  Entry& e = entry;
  e.stopped = true;
  touch(kHiddenMarker);
  // Returns after the thread has ended, so no start-up launch can follow the teardown below.
  stopAutostart();
  e.checker.owner = nullptr;
  e.verifier.owner = nullptr;
  e.autoReturn.owner = nullptr;
  keepingDestroy();
  e.backToEntry.app = nullptr;
  zem::PluginApp* app = e.app ? e.app : static_cast<zem::PluginApp*>(base);
  app->~PluginApp();
  free(app);
  e.app = nullptr;
  created = false;
}

}  // namespace

int64_t now_ms() { return hmi::monoMs(); }

void touch(const char* path) { vyn_marker_create(path); }

// Writes one line with the seconds and milliseconds of the monotonic clock, the text and a number;
// callers without a number to report pass 0.
void plog(const char* text, long value) {
  int64_t ms = now_ms();
  char line[96];
  int n = snprintf(line, sizeof line, "%ld.%03ld %s %ld\n", static_cast<long>(ms / 1000),
                   static_cast<long>(ms % 1000), text, value);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n);
  if (len >= sizeof line) {  // cut, but still one line
    len = sizeof line - 1;
    line[len - 1] = '\n';
  }
  hmi::appendLog(kPluginLog, line, len);
}

namespace {

std::atomic<bool> g_stateRefused{false};
std::atomic<bool> g_waitRefused{false};

// Whether what stands at `path` may be read as a file: nothing, or a regular file. Anything else
// (a FIFO, a folder planted in the shared folder) is not read, with one line for each streak.
bool readableOrAbsent(const char* path, std::atomic<bool>* refused) {
  // Zeroed so that the mode logged below is 0 when nothing stands at the path.
  struct stat st = {};
  const bool bad = ::stat(path, &st) == 0 && !S_ISREG(st.st_mode);
  // exchange returns the previous verdict, so a line is written when the verdict changes and not
  // on each poll, which comes twice a second from the loop.
  if (refused->exchange(bad) != bad) {
    char text[96];
    snprintf(text, sizeof text, bad ? "%s is no regular file, not read: mode" : "%s usable again: mode",
             path);
    plog(text, static_cast<long>(st.st_mode & S_IFMT));
  }
  return !bad;
}

}  // namespace

// Takes the status from the state file, provided the file is fresh. An absent, irregular, old,
// empty or unreadable file counts as not running.
int readStatus(bool& running) {
  running = false;
  struct stat st;
  if (!readableOrAbsent(kStateFile, &g_stateRefused)) return kNotRunning;
  if (::stat(kStateFile, &st) != 0) return kNotRunning;
  // File times are wall-clock times, so the age needs wallMs() and not the monotonic clock.
  int64_t age = hmi::wallMs() / 1000 - static_cast<int64_t>(st.st_mtime);
  // An age of 8 s still counts and 9 s does not. A file dated in the future, as after the clock
  // was set back, is treated as old.
  if (age > 8 || age < 0) return kNotRunning;
  char buf[160];
  if (vyn_read_small_file(kStateFile, buf, sizeof buf) <= 0) return kNotRunning;
  return statusFromText(buf, running);
}

// Searches for substrings, and the first match decides, so the order of the tests matters if a
// text holds several states. Waiting for the HMI counts as starting when the text also has
// phone=1, otherwise as waiting for the phone.
int statusFromText(const char* buf, bool& running) {
  running = false;
  if (strstr(buf, "state=running")) {
    running = true;
    return kRunning;
  }
  if (strstr(buf, "state=connecting") || strstr(buf, "state=starting_decoder") ||
      strstr(buf, "state=draining"))
    return kStartingOrStopping;
  if (strstr(buf, "state=replug_required")) return kReplug;
  if (strstr(buf, "state=unsupported_device")) return kUnsupported;
  if (strstr(buf, "state=several_devices")) return kSeveral;
  if (strstr(buf, "state=waiting_for_hmi"))
    return strstr(buf, "phone=1") ? kStartingOrStopping : kWaitingForPhone;
  if (strstr(buf, "state=waiting_for_phone")) return kWaitingForPhone;
  return kOther;
}

// Can be called from the dispatcher and from the start-up thread. Whoever swaps in its time first
// makes the launch; the other finds the fresh time in last, fails the spacing test and returns.
void launchService() {
  int64_t now = nowSec();
  int64_t last = g_lastLaunchSec.load();
  do {
    if (last != kNoLaunch && now - last < kLaunchSpacingSec) {
      plog("launch skipped: seconds since the last launch", static_cast<long>(now - last));
      // compare_exchange_weak reloads last when it fails, so each turn of the loop tests the
      // spacing against the newest launch.
      return;
    }
  } while (!g_lastLaunchSec.compare_exchange_weak(last, now));
  // The launch time is already taken at this point, so a missing script also uses up the 30 s and
  // is not tried again on each focus.
  if (::access(kBootScript, R_OK) != 0) {
    plog("launch: no readable boot script", errno);
    return;
  }
  const char* args[] = {kBootScript, nullptr};
  if (spawnShell(args)) plog("launch: boot script started", static_cast<long>(now));
  else plog("launch: boot script not started", errno);
}

// Restarts the service, after switching the display mode unless mode is kNone. Refused during the
// first 60 s of the monotonic clock and within 10 s of the previous attempt; an attempt counts
// even if the shell could not be started.
void restartService(Mode mode) {
  int64_t now = nowSec();
  if (now < kRestartMinUptimeSec) {
    plog("restart refused: uptime under 60 s", static_cast<long>(now));
    return;
  }
  if (g_restartRecorded && now - g_lastRestartSec < kRestartSpacingSec) {
    plog("restart refused: seconds since the last restart", static_cast<long>(now - g_lastRestartSec));
    return;
  }
  g_restartRecorded = true;
  g_lastRestartSec = now;
  const char* word = mode == Mode::kSplit800 ? "split800" : mode == Mode::kAnamorph ? "anamorph" : "";
  char prefix[96] = "";
  // All mode files are removed before the chosen one is created, so at most one of them remains.
  // The bare names rely on the cd that precedes this part in the command.
  if (mode != Mode::kNone)
    snprintf(prefix, sizeof prefix,
             "rm -f anamorph center800 split800 native1280 classic; touch %s; ", word);
  char command[512];
  // Asks the supervisor to end, waits up to 20 turns of one second for its lock file to go, then
  // kills what is left. The lock is removed before the boot script runs, so that a killed
  // supervisor's file does not remain.
  snprintf(command, sizeof command,
           "cd %s || exit 1; %sslay -f -Q -s TERM vyn_supervisor; i=0; while test -e "
           "/fs/ram3/vyn-aa-native/service.lock -a $i -lt 20; do sleep 1; i=$((i+1)); done; slay -f "
           "-Q -s KILL vyn_supervisor; rm -f /fs/ram3/vyn-aa-native/service.lock; sh %s",
           kInstallDir, prefix, kBootScript);
  bool ok;
  // A readable restart script takes precedence over the built-in command and receives the mode
  // word as its argument, an empty string when the mode stays.
  if (::access(kRestartScript, R_OK) == 0) {
    const char* args[] = {kRestartScript, word, nullptr};
    ok = spawnShell(args);
  } else {
    const char* args[] = {"-c", command, nullptr};
    ok = spawnShell(args);
  }
  plog(ok ? "restart: started" : "restart: not started", ok ? static_cast<long>(mode) : errno);
}

// Gaining focus on the entry page asks for the session: it subscribes the car data once per
// instance, creates the request marker, launches the service if it is not running and starts the
// refresh loop. Losing focus just records the change; the loop ends by itself.
void Entry::entryFocus(bool f) {
  entryFocused = f;
  lastFocusChangeMs = now_ms();
  plog("entry focus", f);
  ensureNavWatch();
  if (!f || stopped) return;
  vyn_marker_remove(kLeaveMarker);
  autoReturnPending = false;
  if (!g_cdsSubscribed && app) {
    g_cdsSubscribed = true;
    plog("cds: subscribing sensors.PDCStatus, driving.gear", 0);
    zem::BasicString<char> pdc("sensors.PDCStatus");
    zem::BasicString<char> gear("driving.gear");
    app->cdsAddPropertyChangedEventHandler(pdc, 1, zem::CdsHandler{nullptr, cdsPdc});
    app->cdsAddPropertyChangedEventHandler(gear, 2, zem::CdsHandler{nullptr, cdsGear});
    app->cdsGetPropertyAsync(pdc, zem::CdsHandler{nullptr, cdsPdc});
    app->cdsGetPropertyAsync(gear, zem::CdsHandler{nullptr, cdsGear});
  }
  touch(kRequestMarker);
  bool run_now = false;
  // Does not wait for the autostart. With create() at 0 s and focus at 5 s, the launch happens
  // here, and the start-up thread's attempt at 15 s is skipped as 10 s is under the spacing.
  if (readStatus(run_now) == kNotRunning) launchService();
  running = run_now;
  // A loop that is still queued picks the new focus up; a second post would double it.
  if (!runScheduled && app) postLoop(50);
  if (running) check(30);
}

void Entry::entryVisibility(bool v) {
  plog("entry visible", v);
  entryVisibleKeeping(v);
}

// Each post is counted and each run() takes one off, which is how resetInstance() knows how many
// queued runs to ignore. The app must be set.
void Entry::postLoop(unsigned ms) {
  runScheduled = true;
  ++loopSlots.pending;
  app->post(this, ms);
}

// One turn of the refresh loop: reads the status, updates the models whose content changed,
// retries the hold if needed and posts the next turn.
void Entry::run() {
  if (loopSlots.pending > 0) --loopSlots.pending;
  if (loopSlots.stale > 0) {  // posted by an instance that was destroyed since
    --loopSlots.stale;
    // runScheduled is left alone here, as it describes the loop of the current instance.
    return;
  }
  // The loop lives while the entry page or any hold page has focus; clearing the flag lets the
  // next focus start it again.
  if (stopped || !app || (!entryFocused && holdFocusMask == 0)) {
    runScheduled = false;
    return;
  }
  bool run_now = false;
  int status = readStatus(run_now);
  running = run_now;
  if (status != shownStatus) {
    app->updateModel(kStatusModel, zem::TextID(static_cast<unsigned>(status)));
    shownStatus = status;
  }
  bool split = vyn_switch_present(kSplitSwitch);
  if (shownModeTexts != (split ? 1 : 2)) {
    app->updateModel(kModeModelA, zem::TextID(split ? 16 : 11));
    app->updateModel(kModeModelB, zem::TextID(split ? 12 : 17));
    shownModeTexts = split ? 1 : 2;
  }
  char text[64] = "";
  char wait[24];
  long w = 0;
  if (running && readableOrAbsent(kVideoWait, &g_waitRefused) &&
      vyn_read_small_file(kVideoWait, wait, sizeof wait) > 0 && parseWhole(wait, w)) {
    // The file holds a time in seconds on the monotonic clock, so the difference is the countdown
    // still to show; a time already past leaves the text empty.
    long left = w - static_cast<long>(nowSec());
    if (left > 0) {
      // With 42 s left, 42 / 5 = 8 and 8 % 6 = 2 selects the third phrase. Longer waits get the
      // plain text.
      if (left <= 85)
        snprintf(text, sizeof text, "%s %ld s", kLoadingPhrases[(left / 5) % 6], left);
      else
        snprintf(text, sizeof text, "Loading picture ... %ld s", left);
    }
  }
  // An empty text is sent as well, which removes the countdown once the wait is over or the
  // session ends.
  if (strcmp(text, shownLoadingText) != 0) {
    memcpy(shownLoadingText, text, sizeof text);
    app->updateModel(kLoadingModel, shownLoadingText);
  }
  int64_t sec = nowSec();
  // The session runs but no hold page has focus, so the hold is tried again, at least 10 s after
  // the last attempt made here.
  if (running && entryFocused && holdFocusMask == 0 && sec - lastHoldSec > 9) {
    lastHoldSec = sec;
    hold("hold (entry page, retry)");
  }
  postLoop(500);
}

// Opening this page is the choice itself: it restarts the service in split mode unless that mode
// is already set, then returns to the entry page after 400 ms.
void Entry::mode169Focus(bool f) {
  plog("mode page 16:9 focus", f);
  if (!f || stopped) return;
  if (!vyn_switch_present(kSplitSwitch)) restartService(Mode::kSplit800);
  else plog("mode unchanged: no restart", 0);
  // Makes the next turn of the loop send both mode texts again, even if the switch file has not
  // changed.
  shownModeTexts = 0;
  postTask(backToEntry, 400);
}

void Entry::modeWideFocus(bool f) {
  plog("mode page widescreen focus", f);
  if (!f || stopped) return;
  // The mirror image of the 16:9 page: a restart is needed just when the split switch is present.
  if (vyn_switch_present(kSplitSwitch)) restartService(Mode::kAnamorph);
  else plog("mode unchanged: no restart", 0);
  shownModeTexts = 0;
  postTask(backToEntry, 400);
}

void Entry::restartFocus(bool f) {
  plog("restart page focus", f);
  if (!f || stopped) return;
  restartService(Mode::kNone);
  // The user asked for a fresh start, so the guard's count and window begin anew, and the last
  // side-panel hold is put far in the past.
  guardCount = 0;
  guardStart = now_ms() / 1000;
  sidePanelHoldMs = -100000;
  postTask(backToEntry, 400);
}

void BackToEntry::run() {
  // Ends here for a task left by an earlier instance, and also after destroy(), which clears app.
  if (!beginTask(*this) || !app) return;
  plog("mode chosen -> back to page 10", 0);
  app->triggerEvent(kBackEvent);
}

}  // namespace vyn::entry

extern "C" {
// Gives the const descriptor external linkage, which it would not have by default.
extern const zem::PluginAppInfo pluginAppInfo;
const zem::PluginAppInfo pluginAppInfo = {1, "Corvane", "VYN-Project", vyn::entry::create,
                                          vyn::entry::destroy};
}
