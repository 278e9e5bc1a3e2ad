/*
 * Maps stream indexes to channels and back through one table, so both directions agree. The names
 * share its index order, and the bound 3 must follow the arrays' size.
 */
#include "audio_streams.h"

#include "protocol.h"

namespace vyn {

namespace {
const uint8_t kStreamChannel[3] = {kChMedia, kChGuidance, kChSystemAudio};
const char* const kStreamNames[3] = {"media", "guidance", "system"};
}  // namespace

uint8_t audioChannelForStream(int stream) {
  return stream >= 0 && stream < 3 ? kStreamChannel[stream] : 0;
}

int audioStreamForChannel(uint8_t channel) {
  for (int s = 0; s < 3; ++s)
    if (kStreamChannel[s] == channel) return s;
  return -1;
}

const char* audioStreamName(int stream) { return stream >= 0 && stream < 3 ? kStreamNames[stream] : "?"; }

}  // namespace vyn
