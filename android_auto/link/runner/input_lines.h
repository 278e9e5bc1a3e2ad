// Controller input lines of the session runner: "K <code> <0|1>" (a key) and "R 65536 <step>" (a
// rotary step) from the input FIFO, in whole lines. The line format and its reader are the shared
// ones (vyn_input_line.h); which codes and values reach the phone is decided here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "vyn_input_line.h"

namespace vyn {

constexpr size_t kInputLineBuffer = 256;

// Controller input lines ("K %u %d", "R %u %d") from the input FIFO.
struct InputEvent {
  bool rotary;  // true: relative step; false: key
  uint32_t code;
  int32_t value;  // key: 1 pressed / 0 released; rotary: the step
};
struct InputBuffer {
  VynInputLines lines{kInputLineBuffer};
};
// Feeds bytes read from the FIFO; appends the accepted events in order.
void input_feed(InputBuffer& buf, const char* bytes, size_t n, std::vector<InputEvent>& out);
// One complete line (without its newline): the accepted event, or false.
bool input_parse_line(const char* line, InputEvent* ev);

}  // namespace vyn
