// The audio streams and the microphone behind the AirPlay stream SETUP, TEARDOWN and /feedback.
#pragma once

#include "cp_airplay.h"

// Fills the audio, microphone and feedback hooks of `h` (the screen's are left as they are).
void airplay_audio_hooks(airplay_stream_hooks* h);
