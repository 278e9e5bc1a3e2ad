/*
 * Gives the plug-ins their time from the system's clocks, in whole milliseconds, and a wait that
 * sleeps on the caller's condition variable until a monotonic deadline or a stop flag. The two
 * announcement calls are empty, since real time needs no coordination.
 */
#include "hmi_clock.h"

#include <time.h>

#include <chrono>

namespace vyn::hmi {

int64_t monoMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t wallMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline_ms,
               const bool& stop) {
  // steady_clock is CLOCK_MONOTONIC here, the clock of monoMs().
  auto deadline = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline_ms));
  while (!stop && monoMs() < deadline_ms) cv.wait_until(lock, deadline);
  // The stop flag wins even when the deadline has passed too.
  return !stop;
}

void announceWait(const void*, int64_t) {}
void waitDone(const void*) {}

}  // namespace vyn::hmi
