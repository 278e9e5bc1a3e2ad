// The audio backends are not part of this build: the phone keeps its sound on the car's
// Bluetooth link, and this program plays nothing.
#include "aa_audio.h"

#include <cstdio>

#include "audio_config.h"

namespace aa_audio {

bool setup(vyn::AASession&) {
  if (vyn::audioMode() == vyn::kAudioModeBrowser)
    std::printf("[AudioGlue] browser audio is not available in this build: nothing is played\n");
  return false;
}

void shutdown() {}

}  // namespace aa_audio
