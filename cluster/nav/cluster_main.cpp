// vyn_cluster: the phone's turn-by-turn guidance in the instrument cluster.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cluster_nav.h"
#include "most_client.h"
#include "vyn_signal.h"

using namespace vyn::cluster;

namespace {
vyn::most::Client g_most;

void onSignal(int) { g_stop = 1; }

int usage(const char* prog) {
  fprintf(stderr, "usage: %s [--seconds N] | --bmp VARIANT INST ROAD\n", prog);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  long seconds = 0;
  const char* testMode = nullptr;
  bool listen = false, arrowtest = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--seconds") == 0 && i + 1 < argc) {
      seconds = atol(argv[++i]);
    } else if (strcmp(a, "--mapinst") == 0 && i + 1 < argc) {
      ++i;
    } else if (strcmp(a, "--bmp") == 0 && i + 3 < argc) {
      testMode = a;
      i += 3;
    } else if (strcmp(a, "--frames") == 0 || strcmp(a, "--bench") == 0 ||
               strcmp(a, "--bench2") == 0 || strcmp(a, "--mapdemo") == 0 ||
               strcmp(a, "--demo") == 0) {
      testMode = a;
    } else if (strcmp(a, "--listen") == 0 || strcmp(a, "--sizes") == 0) {
      testMode = a;
      listen = true;
    } else if (strcmp(a, "--arrowtest") == 0) {
      testMode = a;
      arrowtest = true;
    } else {
      return usage(argv[0]);
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  vyn_set_signal(SIGTERM, onSignal);
  vyn_set_signal(SIGINT, onSignal);
  vyn_set_signal(SIGPIPE, SIG_IGN);
  if (!g_most.setTap(onMsg, nullptr)) _exit(3);
  const char* name = listen ? "VYNPROJ_CLLISTEN" : arrowtest ? "VYNPROJ_CLTEST" : "VYNPROJ_CLUSTER";
  if (!g_most.start(name)) _exit(3);
  for (int i = 0; i < 50 && g_most.state() != vyn::most::kUp && !g_stop.load(); ++i)
    g_sleepMs(100);
  if (g_most.state() != vyn::most::kUp) {
    printf("[cluster] MOST link not up\n");
    fflush(stdout);
    _exit(3);
  }
  printf("[cluster] v2 up, own device 0x%04X\n", g_most.deviceId());
  setBusSender([](const vyn::most::Msg& m) { g_most.send(m); });
  loadInstMap();
  if (testMode) {
    // The test and measurement modes are not part of this build.
    printf("[cluster] %s: test mode not available\n", testMode);
    fflush(stdout);
    _exit(0);
  }
  NavLoop loop;
  loop.limitMs = seconds > 0 ? seconds * 1000 : 0;
  loop.setUp();
  while (!g_stop.load()) {
    bool leave = false;
    const bool pause = loop.cycle(&leave);
    if (leave) break;
    if (pause) g_sleepMs(250);
  }
  loop.end();
  fflush(stdout);
  _exit(0);
}
