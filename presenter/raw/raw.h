// Raw frame path ("--raw" W H): whole I420 frames of W x H x 3 / 2 bytes from a FIFO ("--fifo") or
// from standard input ("-" or no "--fifo"), the newest one shown in the window. Runs on one thread
// (the launcher's, or main's without it) and returns the program's exit status: 2 for a start
// failure (no frame buffer, no multimedia library, no display stream, input not opened), else 0.
#pragma once

#include <stdint.h>

int raw_frame_path();

// The drop rule: a complete frame is dropped when more input already waits, unless it is the
// 60th, 120th, ... frame read (shown even when behind).
inline bool raw_drop_frame(bool more_waiting, uint32_t frames_read) {
  return more_waiting && frames_read % 60 != 0;
}
