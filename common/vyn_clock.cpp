/*
 * Reads the monotonic clock in whole milliseconds or microseconds and sleeps for a given time,
 * signals included.
 */
#include "vyn_clock.h"

#include <errno.h>
#include <time.h>

const volatile sig_atomic_t vyn_any_signal = 1;

int64_t vyn_clock_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t vyn_clock_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void vyn_sleep_ms(int ms, const volatile sig_atomic_t* wake) {
  if (ms <= 0) return;
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep writes the time left back into ts, so going on after a signal does not lengthen the
  // sleep.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !(wake && *wake)) {
  }
}
