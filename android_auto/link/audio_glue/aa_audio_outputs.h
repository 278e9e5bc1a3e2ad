// What the audio glue holds, for its tests and diagnostics: the two outputs (null when absent)
// and the clock of its routing decisions.
#pragma once

#include <stdint.h>

namespace vyn {
class BrowserAudio;
}

namespace aa_audio {

vyn::BrowserAudio* mediaOutput();
vyn::BrowserAudio* promptOutput();
// Milliseconds for the routing decisions (the microphone's open and close times); null restores
// the monotonic clock.
void setRouteClock(int64_t (*clock)());

}  // namespace aa_audio
