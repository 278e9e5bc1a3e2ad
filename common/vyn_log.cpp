/*
 * Builds one log line in a stack buffer and hands it to standard output in a single fwrite. Both
 * print functions go through vlog; the limited one first counts the occurrence, so suppressed
 * messages still advance the counter.
 */
#include "vyn_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void vyn_log_line_buffered() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

bool vyn_rate_pass(VynRateLimit* limit) {
  uint64_t n = ++limit->count;
  // With first 3 and every 100, occurrences 1, 2, 3, 103 and 203 pass.
  if (n <= limit->first) return true;
  if (limit->every == 0) return false;
  return (n - limit->first) % limit->every == 0;
}

namespace {

void vlog(const char* prefix, const char* fmt, va_list ap) {
  char line[1024];
  size_t used = 0;
  if (prefix != nullptr) {
    size_t p = std::strlen(prefix);
    // An overlong prefix is cut so that the terminator and an added line end still fit.
    if (p > sizeof line - 2) p = sizeof line - 2;
    std::memcpy(line, prefix, p);
    used = p;
  }
  // One byte stays free for the line end that may have to be added.
  if (std::vsnprintf(line + used, sizeof line - 1 - used, fmt, ap) < 0) return;
  // vsnprintf returns the uncut length, so the length really stored is measured here.
  used = std::strlen(line);
  if (used == 0 || line[used - 1] != '\n') line[used++] = '\n';
  std::fwrite(line, 1, used, stdout);
}

}  // namespace

void vyn_log(const char* prefix, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(prefix, fmt, ap);
  va_end(ap);
}

bool vyn_log_limited(VynRateLimit* limit, const char* prefix, const char* fmt, ...) {
  if (!vyn_rate_pass(limit)) return false;
  va_list ap;
  va_start(ap, fmt);
  vlog(prefix, fmt, ap);
  va_end(ap);
  return true;
}
