// Monotonic clock: every time-out and age is measured on it.
#pragma once

#include <signal.h>
#include <stdint.h>

int64_t vyn_clock_ms();   // milliseconds of the monotonic clock
int64_t vyn_clock_us();   // microseconds of the monotonic clock

// The one shape of a clock a module lets its caller replace (a test's hand-moved clock, a recorded
// timeline): milliseconds of a monotonic clock. A default one reads vyn_clock_ms(); otherwise
// `read(ctx)`. It is copied by value and holds no lock: `read` must be safe from every thread that
// asks the module for the time.
struct vyn_clock {
  int64_t (*read)(void* ctx) = nullptr;
  void* ctx = nullptr;
  int64_t now() const { return read ? read(ctx) : vyn_clock_ms(); }
};

// Sleeps `ms` milliseconds. `wake` null: the whole time, a signal's handler runs and the sleep
// goes on. Otherwise a signal ends the sleep early when *wake is nonzero after its handler;
// &vyn_any_signal makes every signal end it.
void vyn_sleep_ms(int ms, const volatile sig_atomic_t* wake);
extern const volatile sig_atomic_t vyn_any_signal;
