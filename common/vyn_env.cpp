/*
 * Turns environment variables into a text or an on, off or not-given answer, looking them up anew
 * on each call.
 */
#include "vyn_env.h"

#include <cstdlib>
#include <cstring>

int vyn_bool_word(const char* v) {
  // Null comes straight from getenv for an unset name, so it is tested before the first character
  // is read.
  if (v == nullptr || *v == '\0') return -1;
  static const char* const kOff[] = {"0", "off", "no", "false"};
  static const char* const kOn[] = {"1", "on", "yes", "true"};
  for (const char* w : kOff)
    if (std::strcmp(v, w) == 0) return 0;
  for (const char* w : kOn)
    if (std::strcmp(v, w) == 0) return 1;
  return -1;
}

int vyn_env_bool(const char* name) { return vyn_bool_word(std::getenv(name)); }

bool vyn_env_bool_or(const char* name, bool fallback) {
  int v = vyn_env_bool(name);
  return v < 0 ? fallback : v == 1;
}

const char* vyn_env_text(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}
