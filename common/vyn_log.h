// Log lines: one line per failure and per state change on line-buffered standard output, repeating
// lines limited to their first few occurrences and then every Nth.
#pragma once

#include <stdint.h>

// Makes standard output line-buffered (call once at program start).
void vyn_log_line_buffered();

// Counts the occurrences of one repeating message. `pass` tells whether occurrence number
// `count` (1-based, after this call) is to be printed: the first `first` ones, then every
// `every`th (every == 0: never again after the first ones).
struct VynRateLimit {
  uint32_t first;
  uint32_t every;
  uint64_t count;
};
bool vyn_rate_pass(VynRateLimit* limit);

// printf-style line with a prefix; a line end is added when the text has none. Thread-safe as far
// as stdio is; the line is written with one call.
void vyn_log(const char* prefix, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The same, only when the limit lets this occurrence pass; returns whether it printed.
bool vyn_log_limited(VynRateLimit* limit, const char* prefix, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
