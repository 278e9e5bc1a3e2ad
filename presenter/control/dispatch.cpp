// Hands every assembled access unit to the decoder chosen at start.
#include "dispatch.h"

#include "gpu.h"
#include "presenter.h"
#include "software.h"

void dispatch_au(uint32_t length) {
  if (g_session.display_lost) return;
  if (g_opts.software && !g_opts.h264sw) {
    if (g_opts.native1280 && !gpu_failed()) {
      gpu_decode_au(length);
    } else {
      ff_decode_au(au_buffer, length);
    }
  } else if (g_opts.software) {
    h264sw_decode_au(au_buffer, length);
  } else {
    direct_gpu_au(length);
  }
}
