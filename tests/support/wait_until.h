// Waiting on an event with a deadline on the monotonic clock: a test polls what it waits for and
// fails when the event does not come in time, never because the machine is slow.
#pragma once

#include <stdint.h>
#include <time.h>

namespace vyn::test {

// Milliseconds on the monotonic clock.
inline int64_t monoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// True as soon as `done()` is; false when it still is not after `timeoutMs` (asked once more at
// the deadline, so a late event that did come counts). Polls every `stepMs`.
template <class Pred>
bool waitUntil(Pred done, int timeoutMs, int stepMs = 5) {
  const int64_t end = monoMs() + timeoutMs;
  while (monoMs() < end) {
    if (done()) return true;
    const timespec pause = {stepMs / 1000, (stepMs % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
  }
  return done();
}

}  // namespace vyn::test
