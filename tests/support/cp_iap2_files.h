// The iAP2 session's files (navigation state, now playing, media flag, the rejection and switch
// files) in a folder of the caller's own, for the iAP2 tests and the fuzz target.
#pragma once

#include <string>

#include "cp_iap2.h"

namespace vyn::test {

inline void iap2FilesIn(const std::string& dir) {
  g_iap2_env.nav_state = dir + "/nav.state";
  g_iap2_env.now_playing = dir + "/vyn-aa-nowplaying";
  g_iap2_env.media_flag = dir + "/vyn-aa-media";
  g_iap2_env.nav_rejected = dir + "/vyn-carplay-nav.rejected";
  g_iap2_env.nav_off = dir + "/carplay.nav.off";
}

}  // namespace vyn::test
