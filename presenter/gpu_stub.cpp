// The graphics unit's decoder is not driven by this build: the native1280 mode counts as fallen
// back to FFmpeg from the start, and the direct GPU mode cannot set up its stream.
#include "gpu.h"
#include "presenter.h"

bool gpu_path_built() { return false; }
void gpu_session_reset() {}
bool gpu_failed() { return true; }
bool gpu_decoding_active() { return false; }
bool gpu_wait_idle(int) { return true; }
void gpu_still_screen_repeat() {}
void gpu_decode_au(uint32_t) {}
void direct_gpu_au(uint32_t) {
  if (g_session.stop) return;
  log_line("GPU configure failed");
  presenter_fatal_setup();
}
uint32_t gpu_submitted() { return 0; }
uint32_t gpu_shown() { return 0; }
uint32_t gpu_repeats() { return 0; }
void direct_gpu_counters(uint32_t* pictures, uint32_t* rendered, uint32_t* errors) {
  *pictures = *rendered = *errors = 0;
}
