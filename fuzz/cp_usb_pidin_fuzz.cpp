// One "pidin arg" line (as the USB link reads it, at most 1023 bytes) against the iPod-handler
// match: it never reads past the line, and a match always names a positive id of a line that
// says "-dipod".
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "cp_usb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size < 1023 ? size : 1023);
  line = line.c_str();  // as fgets hands it over: up to the first NUL
  long pid = ipod_handler_pid(line.c_str(), 1, 2);
  if (pid != -1 && (pid <= 0 || strstr(line.c_str(), "-dipod") == nullptr)) __builtin_trap();
  return 0;
}
