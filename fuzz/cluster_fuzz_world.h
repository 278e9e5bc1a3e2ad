// The cluster program's world for its fuzz targets: a fake clock whose pauses take no time, the
// program's files in a temporary folder, standard output to /dev/null (a line per call and
// answer) and a bus sender that counts the calls.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "cluster_nav.h"

namespace cluster_fuzz {

inline int64_t g_now = 1000000;
inline uint32_t g_calls = 0;
inline std::string g_dir;

inline int64_t nowMs() { return g_now; }
inline int64_t wallSec() { return 1800000000; }
inline void sleepMs(int ms) { g_now += ms; }

// Once per process.
inline void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  char dir[] = "/tmp/vyn-cluster-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  g_dir = dir;
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  using namespace vyn::cluster;
  g_nowMs = nowMs;
  g_wallSec = wallSec;
  g_sleepMs = sleepMs;
  g_paths.installDir = g_dir;
  g_paths.navState = g_dir + "/nav.state";
  g_paths.sessionState = g_dir + "/vyn-aa-state";
  g_paths.demoFile = g_dir + "/vyn-cluster-demo";
  setBusSender([](const vyn::most::Msg&) { ++g_calls; });
}

}  // namespace cluster_fuzz
