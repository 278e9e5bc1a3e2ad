/*
 * Turns controller text lines into key and rotary events, dropping the ones that fail the filter.
 * Single lines and FIFO bytes pass through the same filter, so both follow the same rules.
 */
#include "input_lines.h"

#include <cstring>

namespace vyn {

namespace {

bool accepted_code(uint32_t code) {
  switch (code) {
    case 3: case 4: case 5: case 19: case 20: case 21: case 22: case 23:
    case 84: case 87: case 88: case 65536: case 65537: case 65538:
      return true;
    default:
      return false;
  }
}

bool accepted(const char* line, size_t len, InputEvent* ev) {
  VynInputEvent in;
  if (!vyn_input_parse(line, len, &in) || !accepted_code(in.code)) return false;
  // Steps are limited to 20 either way and zero is refused: "R 65536 3" passes, "R 65536 25" does
  // not.
  if (in.kind == 'R' && in.code == kVynRotaryCode && in.value >= -20 && in.value <= 20 &&
      in.value != 0) {
    *ev = {true, in.code, in.value};
    return true;
  }
  // Other key values are refused, so "K 4 2" yields no event.
  if (in.kind == 'K' && (in.value == 0 || in.value == 1)) {
    *ev = {false, in.code, in.value};
    return true;
  }
  return false;
}

// A line is read as text: a NUL byte ends it, as it ends a line given to input_parse_line.
void collect(const char* line, size_t len, void* ctx) {
  InputEvent ev;
  // The context must be the event vector that input_feed passes along.
  if (accepted(line, strnlen(line, len), &ev)) static_cast<std::vector<InputEvent>*>(ctx)->push_back(ev);
}

}  // namespace

bool input_parse_line(const char* line, InputEvent* ev) {
  return accepted(line, std::strlen(line), ev);
}

void input_feed(InputBuffer& buf, const char* bytes, size_t n, std::vector<InputEvent>& out) {
  buf.lines.feed(bytes, n, &collect, &out);
}

}  // namespace vyn
