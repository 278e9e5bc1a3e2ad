// Keeping the phone picture in front while a session runs: the hold levels' bookkeeping that the
// page loop relies on. Holding, checking after a focus loss, the return after parking and the NAV
// key watch are not part of this build yet: their operations are here and do nothing.
#include "entry.h"
#include "vyn_files.h"

namespace vyn::entry {

namespace {
constexpr unsigned kLevels = 8;
}

void keepingCreate() {}
void keepingDestroy() {}
void ensureNavWatch() {}
void entryVisibleKeeping(bool) {}
void pdcValue(const char*) {}

void Entry::check(int) {}
void Entry::hold(const char*) {}
void Entry::watchReturn() {}

void Checker::run() { posted = false; }
void Verifier::run() { posted = false; }
void AutoReturn::run() { posted = false; }

void Entry::holdFocus(unsigned level, bool gained) {
  if (level >= kLevels) return;
  uint32_t bit = 1u << level;
  holdFocusMask = gained ? (holdFocusMask | bit) : (holdFocusMask & ~bit);
  lastFocusChangeMs = now_ms();
  plog(gained ? "hold focus 1, level" : "hold focus 0, level", static_cast<long>(level));
  ensureNavWatch();
  if (gained) {
    // The phone picture is on screen again.
    vyn_marker_remove(kLeaveMarker);
    vyn_marker_remove(kHiddenMarker);
  }
  if (gained && !runScheduled && !stopped && app) {
    runScheduled = true;
    app->post(this, 500);
  }
}

void Entry::holdVisibility(unsigned level, bool visible) {
  if (level >= kLevels) return;
  uint32_t bit = 1u << level;
  uint32_t was = holdVisibleMask;
  holdVisibleMask = visible ? (holdVisibleMask | bit) : (holdVisibleMask & ~bit);
  if (was != holdVisibleMask)
    plog(visible ? "hold visible 1, level" : "hold visible 0, level", static_cast<long>(level));
}

}  // namespace vyn::entry
