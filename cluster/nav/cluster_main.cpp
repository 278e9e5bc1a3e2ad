// vyn_cluster: the phone's turn-by-turn guidance in the instrument cluster.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cluster_loop.h"
#include "cluster_modes.h"
#include "cluster_nav.h"
#include "most_client.h"
#include "vyn_signal.h"

using namespace vyn::cluster;

namespace {
vyn::most::Client g_most;

// Only sets the flag; the loops and waits poll it and the program leaves by its normal path.
void onSignal(int) { g_stop = 1; }

int usage(const char* prog) {
  fprintf(stderr, "usage: %s [--seconds N] | --bmp VARIANT INST ROAD\n", prog);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parseOptions(argc, argv, &opt)) return usage(argv[0]);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  vyn_set_signal(SIGTERM, onSignal);
  vyn_set_signal(SIGINT, onSignal);
  vyn_set_signal(SIGPIPE, SIG_IGN);
  // The tap is set before the client starts, so onMsg is in place when the first message arrives.
  if (!g_most.setTap(onMsg, nullptr)) _exit(3);
  if (!g_most.start(opt.clientName())) _exit(3);
  // Waits at most 50 * 100 ms = 5 s for the link; a stop request ends the wait early.
  for (int i = 0; i < 50 && g_most.state() != vyn::most::kUp && !g_stop.load(); ++i)
    sleepMs(100);
  if (g_most.state() != vyn::most::kUp) {
    printf("[cluster] MOST link not up\n");
    fflush(stdout);
    _exit(3);
  }
  printf("[cluster] v2 up, own device 0x%04X\n", g_most.deviceId());
  // Must precede the modes and the loop, whose drawing calls go out through this sender.
  setBusSender([](const vyn::most::Msg& m) { g_most.send(m); });
  loadInstMap();
  if (opt.mode() != Mode::kNone) {
    runMode(opt);
    fflush(stdout);
    _exit(0);
  }
  NavLoop loop;
  loop.limitMs = opt.seconds > 0 ? opt.seconds * 1000 : 0;
  loop.demo = opt.demo;
  loop.setUp();
  while (!g_stop.load()) {
    bool leave = false;
    const bool pause = loop.cycle(&leave);
    if (leave) break;
    if (pause) sleepMs(250);
  }
  loop.end();
  fflush(stdout);
  // _exit does not flush stdio, hence the fflush before it.
  _exit(0);
}
