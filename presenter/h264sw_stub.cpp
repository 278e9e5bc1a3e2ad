// The h264sw decoding path of this build: the decoder is not linked in.
#include "presenter.h"
#include "software.h"

void h264sw_decode_au(const uint8_t*, uint32_t) {
  // The h264sw decoder is not part of this build: its allocation counts as failed.
  if (g_session.stop) return;
  log_line("sw: h264swInit failed");
  presenter_fatal_setup();
}
