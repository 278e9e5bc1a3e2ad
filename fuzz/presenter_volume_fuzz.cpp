// The volume file the controller bridge writes, as the presenter's pop-up reads it (at most 63
// bytes, cut at the line end), and the pop-up drawn from what it says: the base for the muted
// flag and type, the bar for level and maximum, a fade step, and the copy into a stream buffer.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "volume_draw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool font = (panel_font_init(), true);
  (void)font;
  char line[64];
  const size_t n = size < sizeof line - 1 ? size : sizeof line - 1;
  memcpy(line, data, n);
  line[n] = '\0';
  const VolumeLine v = vol_parse_line(line);
  if (v.fields < 3) return 0;
  vol_base(v.muted, v.type);
  vol_bar(v.level, v.maximum);
  vol_fade(static_cast<int32_t>(static_cast<unsigned long>(v.counter) % 5) + 1);
  static std::vector<uint8_t> buffer(800 * 480);
  vol_blit_into(buffer.data(), 800, 480, 480, 98, 380, g_vol_px);
  vol_blit_into(buffer.data(), 800, 480, 480, 98, 380, g_vol_faded);
  return 0;
}
