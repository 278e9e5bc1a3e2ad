// The environment the audio output and the A2I stand-in read: the audio tests clear all of it
// before and after each case, so no setting of one case reaches the next.
#pragma once

#include <stdlib.h>

namespace vyn::test {

inline constexpr const char* kA2iVars[] = {
    "VYN_A2I_LIB",   "VYN_A2I_ENDPOINT",    "VYN_A2I_BUF",        "VYN_A2I_PACKAGES",
    "SIM_A2I_REFUSE", "SIM_A2I_OPENS",      "SIM_A2I_STALL_AFTER", "SIM_A2I_WRITE_FAIL",
    "SIM_A2I_BUSY",   "SIM_A2I_INSTANT"};

inline void clearA2iEnv() {
  for (const char* v : kA2iVars) unsetenv(v);
}

}  // namespace vyn::test
