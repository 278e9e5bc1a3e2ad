// Keeping the phone picture in front while a session runs: hold events and their guards, the
// Verifier that notices an HMI ignoring them, the Checker that decides after a focus loss whether
// the picture is kept, taken back or given up, the return after the parking distance control (PDC)
// and the NAV key watch with its bring-back sequence.
//
// Everything here runs on the dispatcher thread. The one output towards the other programs is the
// hidden marker: present exactly while the picture is given up.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "entry.h"
#include "hmi_clock.h"
#include "vyn_files.h"

namespace vyn::entry {

// Turns focus and visibility reports, parking values and marker files into hold events, which ask
// the HMI for the phone picture, or into the hidden marker once it is given up. A lost hold focus
// leads through holdFocus to a delayed Checker, which picks between another hold, a later check
// and giving up; Entry::hold sends the event and the Verifier looks later whether it worked. If
// parking pushed the picture away, autoReturnPending is set, and AutoReturn, PdcBack or a page
// becoming visible brings it back. Every task calls beginTask first, so that queue entries of a
// former instance do nothing.
const char kNavDownMarker[] = "/fs/ram3/vyn-aa-navdown";
const char kHmiNavMarker[] = "/fs/ram3/vyn-aa-hmi-nav";
const char kReturnMarker[] = "/fs/ram3/vyn-aa-return";
const char kPdcNavOff[] = "/fs/ram3/vyn-aa-native/pdc-nav.off";

namespace {

constexpr unsigned kLevels = 8;
constexpr unsigned kPopupEvent = 55;

constexpr int64_t kHoldSpacingMs = 1000;
constexpr int64_t kGuardWindowSec = 60;
constexpr int kGuardMax = 10;
constexpr unsigned kVerifyMs = 5000;
constexpr unsigned kCheckAfterLossMs = 150;
// The side panel times fit together: a check within 600 ms of the last hold is repeated at 650 ms,
// just past the window, and the regular follow-up comes at 700 ms.
constexpr int64_t kSidePanelWindowMs = 600;
constexpr int64_t kSidePanelSoonMs = 650;
constexpr unsigned kSidePanelRecheckMs = 700;
constexpr int kSidePanelMaxTries = 5;
constexpr int64_t kNavDownMaxAgeSec = 2;
constexpr unsigned kNavDownRecheckMs = 200;
constexpr int64_t kNavBringWindowMs = 2500;
constexpr unsigned kNavKeyRecheckMs = 250;
constexpr int64_t kLeaveThenPdcMs = 2999;
constexpr int64_t kLowLevelSpacingMs = 700;
constexpr unsigned kLowLevelMax = 4;
constexpr unsigned kNavWatchEveryMs = 100;
constexpr unsigned kNavWatchFirstMs = 1000;
constexpr int64_t kNavWatchIdleMs = 1000;
constexpr unsigned kNavWatchRestartMs = 50;
constexpr unsigned kBringAfterNavMs = 50;
constexpr unsigned kBringAfterPdcMs = 1500;
constexpr unsigned kBringOnScreenMs = 80;
constexpr int64_t kBringNavWatchMs = 1500;
constexpr unsigned kBringAfterMmNavMs = 350;
constexpr unsigned kBringAfterMmPdcMs = 700;
constexpr unsigned kBringAfterFirstHoldMs = 2000;
constexpr unsigned kBringBeforePopupMs = 1500;
constexpr unsigned kPopupLaterMs = 5000;
constexpr unsigned kReturnPollMs = 1000;
constexpr int64_t kReturnForSec = 1800;
// Far enough back that now - kNever exceeds every window it is compared with (the longest is 2500
// ms), so nothing counts as recent.
constexpr int64_t kNever = -100000;

// Event ids handed out in turn: each id is used up to 10 times, or moved on from earlier when the
// caller says so; when the range is used up the fallback id is used for good.
struct IdPool {
  unsigned first, count, fallback;
  unsigned index = 0, uses = 0;
  // The eleventh pick(false) finds uses at 10 and steps from 200 to 201; pick(true) steps after a
  // single use. An id not handed out yet is not skipped, because uses must be at least 1. Once
  // index reaches count, uses stays 0 and the fallback is returned from then on.
  unsigned pick(bool moveOn) {
    if (uses >= 1 && (moveOn || uses >= 10)) {
      if (index < count) ++index;
      uses = 0;
    }
    if (index < count) {
      ++uses;
      return first + index;
    }
    return fallback;
  }
};

IdPool g_holdPool{200, 400, 52};
IdPool g_mmPool{600, 100, 57};

struct KeepTask : zem::Runnable {
  Entry* owner = nullptr;
  bool posted = false;
  TaskSlots slots;
  // Inside the run() methods below, active() means this member and not the free function of the
  // same name, so a task whose owner was cleared by keepingDestroy stops there.
  bool active() const { return owner && !owner->stopped && owner->app; }
};

struct NavWatch : KeepTask {
  int64_t lastRunMs = kNever;
  bool announced = false;
  void run() override;
};
struct PdcBack : KeepTask {
  // 0 sends the event to the Multimedia menu, 1 sends the hold, 2 shows the pop-up.
  int phase = 0;
  bool navMode = false;
  uint32_t attempts = 0;
  void run() override;
};
struct PdcPopupLater : KeepTask {
  void run() override;
};

NavWatch g_navWatch;
PdcBack g_pdcBack;
PdcPopupLater g_pdcPopupLater;

int64_t g_navBringMs = kNever;
// When the picture was given up without a key while parking was off, or -1 for none; pdcValue
// needs it when the parking value arrives after the loss.
int64_t g_leaveCandidateMs = -1;
// Set by the leave key and used up by the next PdcBack run. Each new sequence clears it first, so
// that an old cancellation cannot stop it.
bool g_bringCancel = false;
int g_pdc = 0;
bool g_popupShown = false;
// The value of ignoredCount at the last hold sent; a higher count means a hold was ignored since,
// and the next one moves on to a new id.
uint32_t seenIgnored = 0;

int64_t nowSec() { return now_ms() / 1000; }

bool holdFocused() { return entry.holdFocusMask != 0; }
bool active() { return !entry.stopped && entry.app; }

// Age in whole seconds of a marker by the wall clock; -1 when it is missing. A time in the future
// counts as old (a wall clock stepped back must not make a marker look fresh for ever).
int64_t markerAgeSec(const char* path) {
  // lstat looks at the marker itself, not at the target of a link. Whole seconds are compared:
  // written at 10.9 s and read at 13.1 s, it counts as 3 s old.
  struct stat st;
  if (::lstat(path, &st) != 0) return -1;
  int64_t age = hmi::wallMs() / 1000 - static_cast<int64_t>(st.st_mtime);
  return age < 0 ? INT64_MAX : age;
}

// The number after "PDCStatus": in a car-data text; 0 when absent.
int pdcNumber(const char* text) {
  const char* p = strstr(text, "\"PDCStatus\":");
  if (!p) return 0;
  return atoi(p + strlen("\"PDCStatus\":"));
}

void giveUpMarker() { touch(kHiddenMarker); }

void showPopup(zem::PluginApp* app) {
  if (!app || g_popupShown) return;
  app->triggerEvent(kPopupEvent, zem::Parcel(true));
  g_popupShown = true;
  plog("popup shown", 0);
}


}  // namespace

void keepingCreate() {
  Entry& e = entry;
  // The tasks are static and their queue entries can outlast an instance. With one check still
  // queued, stale becomes 1 and the next run only counts it off; posted is cleared so that the new
  // instance can post at once.
  markStale(e.checker);
  markStale(e.verifier);
  markStale(e.autoReturn);
  markStale(g_pdcBack);
  markStale(g_pdcPopupLater);
  markStale(g_navWatch);
  g_pdcBack.owner = &e;
  g_pdcPopupLater.owner = &e;
  g_navWatch.owner = &e;
  g_navWatch.lastRunMs = kNever;
  g_navWatch.announced = false;
  postTask(g_navWatch, kNavWatchFirstMs);
}

// Only the back pointers go: entries still queued run later, find no owner and do nothing.
void keepingDestroy() {
  g_pdcBack.owner = nullptr;
  g_pdcPopupLater.owner = nullptr;
  g_navWatch.owner = nullptr;
}

// A request made while a check is waiting is dropped, even if it asks for an earlier time. A
// negative delay becomes 0, as the cast would turn it into a huge wait.
void Entry::check(int delayMs) {
  postTask(checker, static_cast<unsigned>(delayMs < 0 ? 0 : delayMs));
}

// Callers that must send at once set lastHoldMs to kNever first, which lifts the 1 s spacing but
// not the limit per minute.
void Entry::hold(const char* text) {
  if (stopped || !app) return;
  int64_t now = now_ms();
  if (now - lastHoldMs < kHoldSpacingMs) {
    plog("hold skipped (one was just sent)", 0);
    return;
  }
  // Recorded before the loop guard, so a refused hold also starts the 1 s pause.
  lastHoldMs = now;
  int64_t sec = now / 1000;
  lastHoldSec = sec;
  // The window is fixed, not sliding: it opens with the first hold after the old one has run out.
  // The tenth hold in it is sent, the eleventh is refused and writes the hidden marker.
  if (sec - guardStart < kGuardWindowSec) {
    ++guardCount;
    if (guardCount > kGuardMax) {
      plog("hold refused by loop guard (10/min)", guardCount);
      giveUpMarker();
      return;
    }
  } else {
    guardStart = sec;
    guardCount = 1;
  }
  unsigned id = g_holdPool.pick(ignoredCount > seenIgnored);
  seenIgnored = ignoredCount;
  plog(text, guardCount);
  plog("  focus event", static_cast<long>(id));
  int64_t since = now - lastFocusChangeMs;
  plog("  ms since the last focus change", static_cast<long>(since > 100000 ? 100000 : since));
  app->triggerEvent(id);
  postTask(verifier, kVerifyMs);
}

void Verifier::run() {
  if (!beginTask(*this) || !owner || owner->stopped || !owner->app) return;
  if (owner->holdFocusMask != 0) return;
  plog("verify: no hold state focused -> hide", 0);
  ++owner->ignoredCount;
  giveUpMarker();
}

void Entry::holdFocus(unsigned level, bool gained) {
  if (level >= kLevels) return;
  uint32_t bit = 1u << level;
  holdFocusMask = gained ? (holdFocusMask | bit) : (holdFocusMask & ~bit);
  lastFocusChangeMs = now_ms();
  plog(gained ? "hold focus 1, level" : "hold focus 0, level", static_cast<long>(level));
  ensureNavWatch();
  if (!gained) {
    // Nothing is decided yet: the focus may just be moving to another hold level, and Checker does
    // nothing if a bit is set again 150 ms later.
    check(kCheckAfterLossMs);
    return;
  }
  int64_t now = now_ms();
  // This event bypasses hold, so it neither counts for the loop guard nor starts a Verifier; the
  // 700 ms spacing is what limits it.
  if (level <= kLowLevelMax && running && now - lastLowLevelMs >= kLowLevelSpacingMs && app &&
      !stopped) {
    lastLowLevelMs = now;
    plog("hold level low -> back to the deepest level", static_cast<long>(level));
    app->triggerEvent(g_holdPool.pick(false));
  }
  // The phone picture is on screen again.
  vyn_marker_remove(kLeaveMarker);
  vyn_marker_remove(kHiddenMarker);
  ignoredCount = 0;
  // Clearing this also ends the polling of AutoReturn at its next run.
  autoReturnPending = false;
  sidePanelTries = 0;
  if (g_popupShown) {
    g_popupShown = false;
    plog("popup left by Kivo (not closed by us)", 0);
  }
  if (!runScheduled && !stopped && app) postLoop(500);
}

namespace {

// The page (10 or a hold level) became visible: after an automatic leave it is taken back.
void visibleAgain(const char* text) {
  Entry& e = entry;
  if (!e.autoReturnPending || e.stopped || !e.app || holdFocused()) return;
  readStatus(e.running);
  // Cleared before the hold, so that several pages becoming visible in a row cause one hold; it is
  // dropped as well when the session has ended.
  e.autoReturnPending = false;
  if (e.running) e.hold(text);
}

}  // namespace

void Entry::holdVisibility(unsigned level, bool visible) {
  if (level >= kLevels) return;
  uint32_t bit = 1u << level;
  uint32_t was = holdVisibleMask;
  holdVisibleMask = visible ? (holdVisibleMask | bit) : (holdVisibleMask & ~bit);
  if (was != holdVisibleMask)
    plog(visible ? "hold visible 1, level" : "hold visible 0, level", static_cast<long>(level));
  if (visible) visibleAgain("hold page visible again after automatic leave -> hold");
}

void entryVisibleKeeping(bool visible) {
  if (visible) visibleAgain("entry page visible again after automatic leave -> hold");
}

// The order of the cases decides. The leave key beats everything; a page still visible, the entry
// page, a held NAV key and a running NAV return each keep the picture; what remains gives it up.
void Checker::run() {
  if (!beginTask(*this)) return;
  Entry* e = owner;
  if (!e || e->stopped || !e->app || e->holdFocusMask != 0) return;
  readStatus(e->running);
  if (vyn_marker_take(kLeaveMarker)) {
    plog("check: leave key", 0);
    e->autoReturnPending = false;
    giveUpMarker();
    // Stops a queued PdcBack, which would otherwise bring the picture back against the key; the
    // next line closes the NAV window for the same reason.
    g_bringCancel = true;
    g_navBringMs = kNever;
    return;
  }
  int64_t now = now_ms();
  if (e->running) {
    if (e->holdVisibleMask != 0) {
      // A side panel or pop-up of the car took the focus and left the picture's page visible.
      int64_t since = now - e->sidePanelHoldMs;
      // A check 150 ms after the last hold waits another 500 ms and so lands at 650 ms.
      if (since < kSidePanelWindowMs) {
        plog("check: side panel/popup again -> take back shortly", 0);
        e->check(static_cast<int>(kSidePanelSoonMs - since));
      } else if (e->sidePanelTries > kSidePanelMaxTries) {
        plog("check: side panel/popup stays (6 tries ignored)", 0);
      } else {
        // From the second try on, the hold before was ignored, so the count goes up and hold takes
        // a new id. Tries 0 to 5 get here, which makes six holds.
        if (e->sidePanelTries > 0) ++e->ignoredCount;
        ++e->sidePanelTries;
        e->sidePanelHoldMs = now;
        // The next try comes after 700 ms, inside the 1 s spacing, so the spacing is lifted. The
        // decrement below cancels what hold adds: a guardCount of 3 becomes 2, then 3 again.
        e->lastHoldMs = kNever;
        if (e->guardCount > 0) --e->guardCount;
        e->hold("check: side panel/popup -> hold");
        e->check(kSidePanelRecheckMs);
      }
      return;
    }
    if (e->entryFocused) {
      e->hold("check: entry page reached -> hold");
      return;
    }
    int64_t age = markerAgeSec(kNavDownMarker);
    if (age >= 0 && age <= kNavDownMaxAgeSec) {
      plog("check: NAV held -> picture kept until the press is decided", 0);
      e->check(kNavDownRecheckMs);
      return;
    }
    // The marker covers a press the NAV watch has not picked up yet, the time covers the sequence
    // that follows it.
    if (now - g_navBringMs < kNavBringWindowMs || vyn_marker_exists(kNavKeyMarker)) {
      plog("check: NAV short press -> picture kept while Android Auto comes back", 0);
      e->check(kNavKeyRecheckMs);
      return;
    }
  }
  giveUpMarker();
  e->autoReturnPending = false;
  if (!e->running) {
    plog("check: page left", 0);
  } else if (g_pdc == 1) {
    e->autoReturnPending = true;
    plog("check: page left by PDC (auto, will come back)", 0);
    e->watchReturn();
  } else {
    g_leaveCandidateMs = now;
    plog("check: page left without a key (PDC within 3 s -> auto, else stays)", 0);
  }
}

void Entry::watchReturn() {
  // A signal left from earlier would end the wait at once, so it is removed first. If AutoReturn
  // is already polling, only its deadline moves.
  vyn_marker_remove(kReturnMarker);
  autoReturn.deadlineSec = nowSec() + kReturnForSec;
  postTask(autoReturn, kReturnPollMs);
}

void AutoReturn::run() {
  if (!beginTask(*this)) return;
  Entry* e = owner;
  if (!e || e->stopped || !e->app || !e->autoReturnPending) return;
  if (nowSec() > deadlineSec) {
    plog("auto return: gave up after 30 min", 0);
    e->autoReturnPending = false;
    return;
  }
  if (!vyn_marker_take(kReturnMarker)) {
    postTask(*this, kReturnPollMs);
    return;
  }
  plog("auto return: signal received", 0);
  if (e->holdFocusMask != 0) return;
  readStatus(e->running);
  e->autoReturnPending = false;
  if (e->running) e->hold("auto return -> hold");
}

// NavWatch keeps itself going by posting itself again; this restarts it when nothing is posted and
// its last run is at least 1 s ago.
void ensureNavWatch() {
  int64_t now = now_ms();
  if (g_navWatch.posted || now - g_navWatch.lastRunMs < kNavWatchIdleMs) return;
  if (!g_navWatch.active()) return;
  g_navWatch.lastRunMs = now;
  postTask(g_navWatch, kNavWatchRestartMs);
}

namespace {

void NavWatch::run() {
  if (!beginTask(*this) || !active()) return;
  Entry& e = *owner;
  lastRunMs = now_ms();
  if (!announced) {
    announced = true;
    plog("NAV hot key watch running", 0);
  }
  if (vyn_marker_take(kNavKeyMarker)) {
    plog("NAV hot key signal received", 0);
    // A second press must not reset phase and attempts in the middle of a sequence.
    if (g_pdcBack.posted) {
      plog("NAV short press: a return to Android Auto is already running", 0);
    } else {
      readStatus(e.running);
      if (e.running) {
        plog("NAV short press -> Android Auto", 0);
        g_navBringMs = now_ms();
        g_bringCancel = false;
        e.autoReturnPending = false;
        g_pdcBack.phase = 0;
        g_pdcBack.attempts = 0;
        g_pdcBack.navMode = true;
        postTask(g_pdcBack, kBringAfterNavMs);
      } else {
        plog("NAV short press: Android Auto not running, Kivo navigation stays", 0);
      }
    }
  }
  postTask(*this, kNavWatchEveryMs);
}

void PdcPopupLater::run() {
  if (!beginTask(*this) || !active()) return;
  Entry& e = *owner;
  if (e.holdFocusMask != 0) {
    plog("PDC back: Android Auto is on screen (NAV for Kivo worked)", 0);
  } else if (g_bringCancel || vyn_marker_exists(kLeaveMarker)) {
    plog("PDC back: driver chose Kivo meanwhile, no popup", 0);
  } else {
    readStatus(e.running);
    if (e.running) {
      plog("PDC back: Android Auto not back after NAV -> popup", 0);
      // showPopup sends nothing while the flag is set, so it is cleared to get the event out even
      // if an earlier pop-up is still recorded.
      g_popupShown = false;
      showPopup(e.app);
    }
  }
}

// Does one step per run. After parking: 1500 ms, menu event, 700 ms, hold, 2000 ms, menu event
// with a new id, 700 ms, hold, 1500 ms, pop-up, together 6400 ms. After a NAV press the waits are
// 50, 350, 2000 and 350 ms, and no pop-up follows.
void PdcBack::run() {
  if (!beginTask(*this) || !active()) return;
  Entry& e = *owner;
  if (g_bringCancel) {
    g_bringCancel = false;
    plog("bring AA: cancelled (Kivo key pressed)", 0);
    return;
  }
  if (e.holdFocusMask != 0) {
    // The press may be handled before the HMI moves the focus, so a picture still on screen proves
    // nothing yet; it is looked at every 80 ms until 1500 ms after the press.
    if (navMode && phase == 0 && attempts == 0) {
      if (now_ms() - g_navBringMs < kBringNavWatchMs) postTask(*this, kBringOnScreenMs);
      return;
    }
    plog("bring AA: Android Auto is on screen", 0);
    return;
  }
  if (!navMode && !e.autoReturnPending) return;
  readStatus(e.running);
  if (!e.running) {
    e.autoReturnPending = false;
    return;
  }
  if (phase == 0) {
    unsigned id = g_mmPool.pick(attempts > 0);
    plog("bring AA: attempt", static_cast<long>(attempts + 1));
    plog("bring AA: focus event to the native Multimedia menu (state 617)", static_cast<long>(id));
    e.app->triggerEvent(id);
    phase = 1;
    postTask(*this, navMode ? kBringAfterMmNavMs : kBringAfterMmPdcMs);
  } else if (phase == 1) {
    plog("bring AA: hold event", 0);
    e.lastHoldMs = kNever;
    e.hold("bring AA -> hold");
    ++attempts;
    phase = 0;
    if (attempts == 1) {
      postTask(*this, kBringAfterFirstHoldMs);
    } else if (navMode) {
      plog("NAV: Android Auto not taken by Kivo", 0);
    } else {
      phase = 2;
      postTask(*this, kBringBeforePopupMs);
    }
  } else {
    plog("PDC back: all attempts ignored -> popup (one push on the controller brings Android Auto back)", 0);
    g_popupShown = false;
    showPopup(e.app);
  }
}

}  // namespace

void pdcValue(const char* text) {
  Entry& e = entry;
  int pdc = pdcNumber(text);
  int previous = g_pdc;
  // Stored even without an active instance, so that the next value is compared with its real
  // predecessor. Only steps to and from 1 act; a repeated 1 does nothing.
  g_pdc = pdc;
  ensureNavWatch();
  if (!active()) return;
  if (previous == 1 && pdc != 1) {
    plog(e.autoReturnPending ? "PDC ended -> bring Android Auto back"
                             : "PDC ended (Android Auto was not on screen)",
         0);
    if (e.autoReturnPending && !g_pdcBack.posted) {
      // Without the switch file the return is requested through a marker and only the pop-up is
      // planned here; with it, PdcBack does the work.
      if (!vyn_switch_present(kPdcNavOff)) {
        touch(kHmiNavMarker);
        plog("PDC ended: NAV for Kivo requested (vyn_knob), popup in 5 s if Android Auto is not back", 0);
        g_bringCancel = false;
        postTask(g_pdcPopupLater, kPopupLaterMs);
      } else {
        g_pdcBack.phase = 0;
        g_pdcBack.attempts = 0;
        g_pdcBack.navMode = false;
        g_bringCancel = false;
        postTask(g_pdcBack, kBringAfterPdcMs);
      }
    }
  } else if (previous != 1 && pdc == 1) {
    // Given up at 10000 and parking on at 12500 makes 2500 ms, so the loss is put down to parking;
    // 3000 ms would be too late.
    if (g_leaveCandidateMs >= 0 && now_ms() - g_leaveCandidateMs <= kLeaveThenPdcMs && !holdFocused()) {
      e.autoReturnPending = true;
      plog("PDC on right after Android Auto was left: will come back after PDC", 0);
      e.watchReturn();
    }
    // Each parking start uses up the candidate, so one loss cannot count for a later start.
    g_leaveCandidateMs = -1;
  }
}

}  // namespace vyn::entry
