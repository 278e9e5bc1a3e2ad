// The CarPlay audio tests need the head unit's paths (the audio library at /opt/sys/lib,
// /fs/ram3): they run themselves again inside the sandbox (sandbox_rerun.h), with a SIM_DIR of
// their own.
#pragma once

#include "sandbox_rerun.h"

namespace cp_test {

inline bool insideSandbox() { return vyn::test::insideSandbox(); }

// True on the host (after the inner run of the calling test), false inside.
inline bool relaunched() { return vyn::test::relaunched(280000, "vyn-cp-audio-sim"); }

}  // namespace cp_test

#define CP_IN_SANDBOX() VYN_IN_SANDBOX(280000, "vyn-cp-audio-sim")
