// vyn_aoa_guard: holds the head unit's own accessory programs closed (the accessory lease) by
// serving the six paths of their executables and refusing every open with EACCES.
#pragma once

namespace vyn::guard {

// One lease over `count` paths (1..6) for `seconds` (0: no limit, at most 120). When `ready_fd`
// is not negative it receives "R" once the lease is in force and is closed. 0 after an orderly
// end, 1 after a failure, 2 for arguments out of range.
int serve(const char* const* paths, unsigned count, unsigned seconds, int ready_fd);

// The lease self-test in a private directory; 0 when it passes (after its line), 1 otherwise.
int selftest();

// The whole program; returns the exit status.
int run(int argc, char** argv);

}  // namespace vyn::guard
