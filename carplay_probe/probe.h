// vyn_carplay_probe's steps (probe.cpp), behind its command line, with the clock its long waits
// run on (the pairing's 2 minutes, the iAP2 session's 60 s, its SYN again after 5 s and its 10 s
// after authentication): the monotonic clock and a real pause unless a test program sets its own
// before `probe_run`.
#pragma once

#include <stdint.h>

#include "vyn_clock.h"

struct probe_clock {
  vyn_clock clock;             // a default one is the monotonic clock
  void (*sleep)(unsigned ms);  // never null
};
void probe_set_clock(const probe_clock* clock);  // null: the real one

// The whole program: the step argv names, its exit status (0, 1, 2 usage, 3 a transfer that did
// not end after its abort: the process then ends at once).
int probe_run(int argc, char** argv);
