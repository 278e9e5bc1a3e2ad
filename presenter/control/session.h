// The presenter's session loop and its restart ledger.
#pragma once

#include <stdint.h>
#include <time.h>

// Runs the sessions of the video FIFO until the stop; the program's exit status.
int session_loop();

// The restart ledger: up to three wall-clock seconds of recent display-lost restarts, one "%lld"
// line each. Returns true when a restart is allowed now (the ledger is then rewritten with the
// kept entries and `now`), false when three restarts happened within the last 10 minutes.
bool restart_ledger_allow(const char* path, int64_t now);

constexpr char kRestartLedger[] = "/fs/ram3/vyn-aa-native/gpu.restarts";
