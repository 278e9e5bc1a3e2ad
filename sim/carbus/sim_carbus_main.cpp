// vyn_sim_carbus: the simulated car bus as a program for demos and for tests that run programs.
//   vyn_sim_carbus [--dir DIR] [--script FILE]
// DIR defaults to $SIM_DIR. Script lines (carbus_script.md) come from FILE at start and from the
// control socket DIR/carbus.ctl at run time (one "ok" or "error: ..." line per line). Runs until
// SIGTERM or SIGINT.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "carbus_sim.h"
#include "hud_terminal.h"
#include "vyn_signal.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string dir = getenv("SIM_DIR") ? getenv("SIM_DIR") : "";
  std::string script;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--dir") && i + 1 < argc) {
      dir = argv[++i];
    } else if (!strcmp(argv[i], "--script") && i + 1 < argc) {
      script = argv[++i];
    } else {
      fprintf(stderr, "usage: vyn_sim_carbus [--dir DIR] [--script FILE]\n");
      return 2;
    }
  }
  if (dir.empty()) {
    fprintf(stderr, "vyn_sim_carbus: no --dir and no SIM_DIR\n");
    return 2;
  }
  // The stop signals are blocked except inside sigsuspend(), so none is lost between the check
  // and the wait.
  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, &old);
  vyn_set_signal(SIGTERM, onStop);
  vyn_set_signal(SIGINT, onStop);
  vyn::sim::registerHudTerminal();
  vyn::sim::CarBus bus(dir);
  if (!script.empty()) {
    std::ifstream in(script);
    if (!in) {
      fprintf(stderr, "vyn_sim_carbus: cannot read %s\n", script.c_str());
      return 2;
    }
    std::string line, err;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      if (!bus.command(line, &err)) {
        fprintf(stderr, "vyn_sim_carbus: %s:%d: %s\n", script.c_str(), n, err.c_str());
        return 2;
      }
    }
  }
  if (!bus.start()) {
    fprintf(stderr, "vyn_sim_carbus: cannot listen in %s: %s\n", dir.c_str(), strerror(errno));
    return 1;
  }
  printf("vyn_sim_carbus: listening in %s\n", dir.c_str());
  while (!g_stop) sigsuspend(&old);
  bus.stop();
  printf("vyn_sim_carbus: stopped\n");
  return 0;
}
