// The cluster program's world for its fuzz targets: a fake clock whose pauses take no time (the
// first wait for the cluster's answers can run a step of the target), the program's files in a
// temporary folder, standard output to /dev/null (a line per call and answer) and a bus sender
// that counts the calls.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <utility>

#include "cluster_nav.h"

namespace cluster_fuzz {

inline int64_t g_now = 1000000;
inline uint32_t g_calls = 0;
inline std::string g_dir;

// Runs once, at the next pause of 100 ms or more (the core's waits for the cluster's answers; the
// sender's own pause after a call is shorter).
inline std::function<void()> g_atWait;

inline int64_t readNow(void*) { return g_now; }
inline int64_t fakeWallSec() { return 1800000000; }
inline void fakeSleepMs(int ms) {
  g_now += ms;
  if (ms >= 100 && g_atWait) {
    const std::function<void()> step = std::move(g_atWait);
    g_atWait = nullptr;
    step();
  }
}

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
  setTime({vyn_clock{readNow, nullptr}, fakeWallSec, fakeSleepMs});
  g_paths.installDir = g_dir;
  g_paths.navState = g_dir + "/nav.state";
  g_paths.sessionState = g_dir + "/vyn-aa-state";
  g_paths.demoFile = g_dir + "/vyn-cluster-demo";
  setBusSender([](const vyn::most::Msg&) { ++g_calls; });
}

}  // namespace cluster_fuzz
