// Runner of the head unit's audio-connection program ("sndlink"), which asks the car for its
// browser audio source. This build has no runner yet: configure() finds no program, so the
// backend plays without asking for a connection.
#pragma once

#include <string>

namespace vyn {

class AudioRoute {
 public:
  // Finds the program; logs and returns false when there is none (always, in this build).
  bool configure();
  void cancelPending() {}

  std::string path;    // empty: no program, playback without a route
  std::string suffix;
};

}  // namespace vyn
