// The entry plug-in: the phone page of the car's HMI. One static `Entry entry` lives on the
// framework's dispatcher thread (every handler and task below runs there, without locks); the only
// other thread is the start-up thread of create, which touches nothing but the launch time (an
// atomic, checked and recorded in one step) and the spawn.
//
// entry.cpp holds the page, the status, the start and restart of the service and the mode pages;
// entry_keeping.cpp holds what keeps the phone picture in front (hold levels, checks, the return
// after parking), reached through the operations declared here.
#pragma once

#include <stdint.h>

#include "zem.h"

namespace vyn::entry {

// Status numbers of readStatus, also the text identifiers of model 4.
enum Status : int {
  kOther = 2,
  kWaitingForPhone = 3,
  kStartingOrStopping = 4,
  kRunning = 5,
  kReplug = 6,
  kUnsupported = 7,
  kNotRunning = 8,
  kSeveral = 9,
};

// The display modes that a restart can choose (the only variable part of the restart command).
enum class Mode { kNone, kSplit800, kAnamorph };

struct Entry;

// The framework's queue entries of one static task: `pending` counts what was posted and has not
// run; `stale` those posted by an instance that was destroyed before they ran (a later create
// keeps them from acting for the new instance). See postTask / beginTask.
struct TaskSlots {
  int pending = 0;
  int stale = 0;
};

// A task of the entry page: a pointer back to `entry` (cleared by destroy) and a posted flag.
struct EntryTask : zem::Runnable {
  Entry* owner = nullptr;
  bool posted = false;
  TaskSlots slots;
};
struct Checker : EntryTask { void run() override; };
struct Verifier : EntryTask { void run() override; };
struct AutoReturn : EntryTask {
  int64_t deadlineSec = 0;
  void run() override;
};
struct BackToEntry : zem::Runnable {
  zem::PluginApp* app = nullptr;
  bool posted = false;
  TaskSlots slots;
  void run() override;
};
struct HoldLevel {
  Entry* entry;
  unsigned level;
};

struct Entry : zem::Runnable {
  zem::PluginApp* app = nullptr;
  bool stopped = false;
  bool runScheduled = false;
  bool entryFocused = false;
  bool running = false;
  bool autoReturnPending = false;
  uint32_t holdFocusMask = 0;
  uint32_t holdVisibleMask = 0;
  int shownStatus = 0;
  int shownModeTexts = 0;
  int64_t guardStart = 0;
  int guardCount = 0;
  uint32_t ignoredCount = 0;
  int64_t lastHoldSec = 0;
  int64_t sidePanelHoldMs = -100000;
  int64_t lastHoldMs = -100000;
  int64_t lastFocusChangeMs = 0;
  int64_t lastLowLevelMs = -100000;
  int sidePanelTries = 0;
  char shownLoadingText[64] = {};
  Checker checker;
  Verifier verifier;
  BackToEntry backToEntry;
  AutoReturn autoReturn;
  HoldLevel levels[8] = {};
  TaskSlots loopSlots;  // the page loop's queue entries (its posted flag is runScheduled)

  void run() override;  // the page loop
  // Posts the page loop after `ms` (the caller has checked runScheduled, stopped and app).
  void postLoop(unsigned ms);

  void entryFocus(bool f);
  void entryVisibility(bool v);
  void mode169Focus(bool f);
  void modeWideFocus(bool f);
  void restartFocus(bool f);
  void holdFocus(unsigned level, bool gained);
  void holdVisibility(unsigned level, bool visible);

  // Picture keeping (entry_keeping.cpp).
  void check(int delayMs);
  void hold(const char* text);
  void watchReturn();
};

extern Entry entry;

// Operations shared by both halves.
int64_t now_ms();
int readStatus(bool& running);
// The status a fresh state file's text (terminated) stands for.
int statusFromText(const char* text, bool& running);
void launchService();
void restartService(Mode mode);
void plog(const char* text, long value);
void touch(const char* path);

// Posts `task` (an EntryTask or one of the keeping tasks) after `ms` unless it is posted, the
// plug-in is stopped or has no app; true when posted.
template <class T>
bool postTask(T& task, unsigned ms);
// First step of every task's run(): false when this run belongs to an earlier instance (it must
// do nothing), else clears the posted flag.
template <class T>
bool beginTask(T& task) {
  if (task.slots.pending > 0) --task.slots.pending;
  if (task.slots.stale > 0) {
    --task.slots.stale;
    return false;
  }
  task.posted = false;
  return true;
}

// Marks what `task` still has queued as belonging to the instance that is going, and the task as
// not posted, so that the next instance can post it again.
template <class T>
void markStale(T& task) {
  task.slots.stale = task.slots.pending;
  task.posted = false;
}

// Picture keeping: called at create, at destroy, from page 10's focus and visibility, and with
// every value of the parking sensors.
void keepingCreate();
void keepingDestroy();
void ensureNavWatch();
void entryVisibleKeeping(bool visible);
void pdcValue(const char* text);

// Paths.
extern const char kStateFile[];
extern const char kHiddenMarker[];
extern const char kRequestMarker[];
extern const char kLeaveMarker[];
extern const char kNavKeyMarker[];
extern const char kVideoWait[];
extern const char kInstallDir[];
extern const char kSplitSwitch[];
extern const char kBootScript[];
extern const char kRestartScript[];
extern const char kPluginLog[];
extern const char kNavDownMarker[];
extern const char kHmiNavMarker[];
extern const char kReturnMarker[];
extern const char kPdcNavOff[];

template <class T>
bool postTask(T& task, unsigned ms) {
  if (task.posted || entry.stopped || !entry.app) return false;
  task.posted = true;
  ++task.slots.pending;
  entry.app->post(&task, ms);
  return true;
}

}  // namespace vyn::entry
