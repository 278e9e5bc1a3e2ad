// The cluster program's tools for bringing up a cluster: the passive listener and the size query
// of every drawing instance, the drawing variants of the arrow test, the bitmap upload
// measurements with timing, the bitmap header probe, the frame test, the map animation, and the
// two demonstration sources that feed the navigation loop with made-up navigation (the synthetic
// navigation of --demo and the demo of all maneuver types while "/fs/ram3/vyn-cluster-demo"
// exists).
//
// Every mode runs on the main thread after the link is up and the layout configuration is loaded,
// and ends early (cleaning up as far as it came) when g_stop is set. The tap (onMsg, on the
// client's thread) serves the modes through the atomics declared in cluster_nav.h: g_listen and
// g_listenT0 (every message of the cluster logged), g_probe (answers of bitmap and size calls
// logged), g_benchInst, g_benchOp and g_benchT (the first answer to an awaited upload).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "cluster_nav.h"

namespace vyn::cluster {

// The stand-alone mode a command line selects, in the order in which they are chosen.
enum class Mode { kNone, kListen, kSizes, kArrowTest, kBench, kBench2, kMapDemo, kFrames, kBmp };

struct Options {
  long seconds = 0;  // 0: not given
  bool secondsGiven = false;
  unsigned mapInst = 0x21;
  bool frames = false, bench = false, bench2 = false, mapdemo = false, demo = false;
  bool listen = false, arrowtest = false, sizes = false, bmp = false;
  int bmpVariant = -1;
  unsigned bmpInst = 0x18;
  std::string bmpRoad = "A66";
  Mode mode() const;
  const char* clientName() const;
};
// The command line; false for a usage error (also "--bmp" with an empty ROAD).
bool parseOptions(int argc, char** argv, Options* out);

// Runs the stand-alone mode (not kNone).
void runMode(const Options& o);

// One bitmap upload with timing into `instance`: the answer time in ms, or -1 when it was not
// answered with ResultAck (or skipped: a payload above 60000 bytes is not sent).
constexpr size_t kBenchMaxPayload = 60000;
long benchSend(const char* name, const std::vector<uint32_t>& pixels, unsigned instance,
               uint32_t tx, int timeoutMs);
void bench();
void bench2();
void mapDemo(long seconds, unsigned instance);
void frames(long seconds);
void bmpProbe(int variant, unsigned instance, bool motorway, const std::string& digits);
void listen(long seconds, bool sizes);
void arrowTest(unsigned textInstance);

// ---- demonstration sources of the navigation loop
// The synthetic navigation of --demo, `sinceSetUpMs` after the loop's set-up.
Nav synthNav(int64_t sinceSetUpMs, int64_t wallNow);
constexpr int kDemoItems = 58;
// Item i (0..57) of the demo of all maneuver types.
Nav demoItem(int i, int64_t wallNow);
// The demo file's seconds per item: its first number when 1 to 60, else 4.
int demoSeconds(const std::string& text);

}  // namespace vyn::cluster
