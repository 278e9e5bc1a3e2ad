// Monotonic clock: every time-out and age is measured on it.
#pragma once

#include <signal.h>
#include <stdint.h>

int64_t vyn_clock_ms();   // milliseconds of the monotonic clock
int64_t vyn_clock_us();   // microseconds of the monotonic clock

// Sleeps `ms` milliseconds. `wake` null: the whole time, a signal's handler runs and the sleep
// goes on. Otherwise a signal ends the sleep early when *wake is nonzero after its handler;
// &vyn_any_signal makes every signal end it.
void vyn_sleep_ms(int ms, const volatile sig_atomic_t* wake);
extern const volatile sig_atomic_t vyn_any_signal;
