#include "input_lines.h"

#include <cstdio>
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

}  // namespace

bool input_parse_line(const char* line, InputEvent* ev) {
  char kind = 0;
  unsigned code = 0;
  int value = 0;
  if (std::sscanf(line, "%c %u %d", &kind, &code, &value) != 3) return false;
  if (!accepted_code(code)) return false;
  if (kind == 'R' && code == 65536 && value >= -20 && value <= 20 && value != 0) {
    *ev = {true, code, value};
    return true;
  }
  if (kind == 'K' && (value == 0 || value == 1)) {
    *ev = {false, code, value};
    return true;
  }
  return false;
}

void input_feed(InputBuffer& buf, const char* bytes, size_t n, std::vector<InputEvent>& out) {
  while (n > 0) {
    if (buf.used == sizeof buf.data) buf.used = 0;  // full without a line end: thrown away
    size_t take = sizeof buf.data - buf.used;
    if (take > n) take = n;
    std::memcpy(buf.data + buf.used, bytes, take);
    buf.used += take;
    bytes += take;
    n -= take;
    size_t start = 0;
    for (size_t i = 0; i < buf.used; ++i) {
      if (buf.data[i] != '\n') continue;
      char line[kInputLineBuffer + 1];
      size_t len = i - start;
      std::memcpy(line, buf.data + start, len);
      line[len] = '\0';
      InputEvent ev;
      if (input_parse_line(line, &ev)) out.push_back(ev);
      start = i + 1;
    }
    if (start > 0) {
      std::memmove(buf.data, buf.data + start, buf.used - start);
      buf.used -= start;
    }
  }
}

}  // namespace vyn
