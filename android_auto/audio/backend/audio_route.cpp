#include "audio_route.h"

#include <stdio.h>

namespace vyn {

bool AudioRoute::configure() {
  path.clear();
  suffix.clear();
  printf("[AudioRoute] sndlink not found; automatic routing disabled.\n");
  return false;
}

}  // namespace vyn
