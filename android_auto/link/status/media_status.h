// Media playback status: the phone's playback state is logged, and the track's title, artist and
// album become the now-playing file "/fs/ram3/vyn-aa-nowplaying" (three lines) that the controller
// bridge passes on to the car.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "pb.h"

namespace vyn {

// What one metadata message carries; every member starts empty or 0 for each message.
struct AaMediaMetadata {
  std::string title;     // field 1
  std::string artist;    // field 2
  std::string album;     // field 3
  std::string playlist;  // field 5
  uint32_t duration = 0;      // field 6, varint (low 32 bits)
  uint32_t albumArtSize = 0;  // field 4, only its length
};

// The bytes of a length-delimited field as a string; empty when the field has no data.
std::string pbAsString(const PbField& field);

// Reads a metadata body (the message after its id) field by field. A malformed field ends the
// reading; the members filled before it stay. True when a field filled a member.
bool parseMediaMetadata(const uint8_t* body, size_t length, AaMediaMetadata* out);

// The now-playing file's text: title, artist and album, each ended by a line feed. Control bytes
// (0..31) inside them become spaces, so the file always has exactly three lines.
std::string nowPlayingText(const AaMediaMetadata& meta);

// Process-wide state of the media-status channel (not reset between sessions).
struct MediaStatusState {
  int32_t lastState = -1;
  std::string lastText;
};

// One message of the media playback status channel, id included (id 0x8000 and up), on the
// session thread.
void mediaStatusMessage(const uint8_t* message, size_t length);

}  // namespace vyn
