// The phone's three audio streams and their Android Auto channels, shared by the session's
// acknowledgement ledger and the audio backends: stream 0 media on channel 9, 1 guidance on 8,
// 2 system sound on 16.
#pragma once

#include <stdint.h>

namespace vyn {

// Stream index to channel; any other stream gives channel 0.
uint8_t audioChannelForStream(int stream);
// Channel to stream index; -1 for a channel that carries no audio stream.
int audioStreamForChannel(uint8_t channel);
// "media", "guidance", "system"; "?" for any other index.
const char* audioStreamName(int stream);

}  // namespace vyn
