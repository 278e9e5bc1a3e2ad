// What the audio glue holds, for its tests and diagnostics: the two outputs (null when absent)
// and the clock of its routing decisions.
#pragma once

#include <stdint.h>

#include "vyn_clock.h"

namespace vyn {
class BrowserAudio;
}

namespace aa_audio {

vyn::BrowserAudio* mediaOutput();
vyn::BrowserAudio* promptOutput();
// The clock of the routing decisions (the microphone's open and close times, read on the session
// thread); a default vyn_clock restores the monotonic clock.
void setRouteClock(vyn_clock clock);

}  // namespace aa_audio
