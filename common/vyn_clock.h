// Monotonic clock: every time-out and age is measured on it.
#pragma once

#include <stdint.h>

int64_t vyn_clock_ms();   // milliseconds of the monotonic clock
int64_t vyn_clock_us();   // microseconds of the monotonic clock
