// The session state file as the entry plug-in reads it (at most 159 bytes, terminated) and the
// status it makes of it: always one of the page's status texts, "running" exactly for its own.
#include <stdint.h>
#include <string.h>

#include "entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char text[160];
  const size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
  memcpy(text, data, n);
  text[n] = '\0';
  bool running = true;
  const int status = vyn::entry::statusFromText(text, running);
  if (status < vyn::entry::kOther || status > vyn::entry::kSeveral ||
      status == vyn::entry::kNotRunning || running != (status == vyn::entry::kRunning))
    __builtin_trap();
  return 0;
}
