// The cluster program's demo file ("/fs/ram3/vyn-cluster-demo") as the drawing loop takes it: its
// presence starts the demo of all maneuver types, its first number sets the seconds per item.
// The input is the file's bytes; the loop then runs on a fake clock through every item of the demo
// (one turn per item and a turn between), drawing each into the counted bus sender, and ends the
// demo when the file goes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cluster_modes.h"
#include "cluster_fuzz_world.h"
#include "cluster_loop.h"
#include "cluster_nav.h"

namespace {

using namespace vyn::cluster;

using namespace cluster_fuzz;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  resetAll();
  g_now += 100000;
  FILE* f = fopen(g_paths.demoFile.c_str(), "we");
  if (!f) abort();
  if (size) fwrite(data, 1, size, f);
  fclose(f);
  const int per = demoSeconds(std::string(reinterpret_cast<const char*>(data), size));
  if (per < 1 || per > 60) __builtin_trap();
  NavLoop loop;
  loop.setUp();
  bool leave = false;
  for (int i = 0; i <= 2 * kDemoItems; ++i) {
    loop.cycle(&leave);
    g_now += static_cast<int64_t>(per) * 500;
  }
  unlink(g_paths.demoFile.c_str());
  loop.cycle(&leave);
  loop.end();
  return 0;
}
