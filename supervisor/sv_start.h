// The supervisor's start-up and stop: the checks and the single-instance lock, the FIFOs, the
// environment its children inherit, the video path mode chosen from switch files, the children
// that live as long as the supervisor, and the orderly stop.
#pragma once

#include <string>
#include <vector>

// The whole program: returns the exit status (2 for a refused start, 0 after every other end).
int sv_run(int argc, char** argv);

// ---- Pieces of the start-up, each reading switch files in the working directory ----

// Makes `name` a FIFO of mode 0600. A FIFO left by an earlier run is reused; anything else under
// that name is removed first. False when no FIFO can be made.
bool sv_make_fifo(const char* name);

// Sets the environment table (reading "peer.pin" and "fps60" on the way) and the audio variables.
void sv_set_environment();

// The value "peer.pin" gives `VYN_AA_TLS_PEER`, or "chain".
std::string sv_peer_pin();
// The live path of "shadow.path", empty when the file does not select the live-file mode.
std::string sv_shadow_path();
// The words of "wal.args" (at most 14).
std::vector<std::string> sv_wal_args();

// Chooses the hw layout and the video path mode into g_modes (and g_carplay), and adjusts the
// video variables of the environment to them.
void sv_choose_modes();

// Ends every child, removes the FIFOs, the ready file and the lock, reports "stopped" and removes
// the session state file.
void sv_stop_sequence();
