// Audio glue of the session: registers the audio callbacks on the session and owns the audio
// backends for the session's life.
#pragma once

namespace vyn {
class AASession;
}

namespace aa_audio {
// True when this program plays the phone's audio for the session.
bool setup(vyn::AASession& session);
void shutdown();
}  // namespace aa_audio
