// Audio glue of the session: registers the audio callbacks on the session and owns the audio
// backends for the session's life.
#pragma once

#include <stdint.h>

#include <string>

namespace vyn {
class AASession;
}

namespace aa_audio {
// The glue's own settings from the environment, read once by setup (the outputs' settings are
// vyn::readBrowserConfig's).
struct GlueSettings {
  bool browser = false;         // VYN_AUDIO_MODE=browser: this program plays the phone's audio
  uint32_t promptConn = 0;      // VYN_PROMPT_CONN (1..65535, "0x" allowed; 0: no prompt output)
  std::string promptEndpoint = "input_stereo_3";  // VYN_PROMPT_ENDPOINT
  bool micOff = false;          // VYN_MIC=0
  int32_t micGain = 4;          // VYN_MIC_GAIN (1..16, else 4)
};
GlueSettings readGlueSettings();

// True when this program plays the phone's audio for the session.
bool setup(vyn::AASession& session);
void shutdown();
}  // namespace aa_audio
