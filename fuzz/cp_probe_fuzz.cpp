// Byte 0 chooses what the rest is: even, a lockdown answer (as text up to its first NUL); odd,
// the parameters of a 0x1D03.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "probe_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string shown = probe_answer_text(text.c_str());
    if (shown.size() > 699 + 4) __builtin_trap();
  } else {
    const std::string ids = probe_rejected_ids(data + 1, size - 1);
    if (ids.size() > (size - 1) / 4 * 6 + 6) __builtin_trap();
  }
  return 0;
}
