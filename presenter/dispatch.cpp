// Hands every assembled access unit to the decoder chosen at start.
#include <cerrno>
#include <cstring>

#include "gpu.h"
#include "presenter.h"
#include "software.h"
#include "vyn_files.h"

namespace {

// The native1280 mode asks the phone for 60 pictures a second only while the graphics unit
// decodes them. Whenever the pictures are decoded in software instead, the GPU counts as failed
// for the supervisor ("gpu.failed", as the GPU path's own fallback leaves it), so that the next
// session asks for 30.
void mark_software_decoding() {
  static bool marked = false;
  if (marked) return;
  marked = true;
  if (vyn_marker_create("gpu.failed"))
    log_line("native1280: pictures decoded by FFmpeg: gpu.failed marked (next session at 30 fps)");
  else
    log_line("native1280: pictures decoded by FFmpeg, but gpu.failed cannot be marked: %s",
             std::strerror(errno));
}

}  // namespace

void dispatch_au(uint32_t length) {
  if (g_session.display_lost) return;
  if (g_opts.software && !g_opts.h264sw) {
    if (g_opts.native1280 && !gpu_failed()) {
      gpu_decode_au(length);
    } else {
      if (g_opts.native1280) mark_software_decoding();
      ff_decode_au(au_buffer, length);
    }
  } else if (g_opts.software) {
    h264sw_decode_au(au_buffer, length);
  } else {
    direct_gpu_au(length);
  }
}
