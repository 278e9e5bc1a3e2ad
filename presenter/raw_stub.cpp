// The raw frame path is not part of this build yet.
#include "presenter.h"
#include "raw.h"

int raw_frame_path() {
  log_line("raw: the raw frame path is not available in this build");
  return kExitUsage;
}
