// The controller lines of the input FIFO ("K %u %d", "R %u %d") fed in pieces chosen by the first
// input byte. Whatever the pieces, the events are those of the lines fed whole, and each is one
// the program takes: a key code it knows pressed or released, or a rotary step of -20..20 (not 0)
// on code 65536. Where no line is longer than the buffer, the events are exactly those of the
// lines parsed one by one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "input_lines.h"

namespace {

bool same(const std::vector<vyn::InputEvent>& a, const std::vector<vyn::InputEvent>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].rotary != b[i].rotary || a[i].code != b[i].code || a[i].value != b[i].value)
      return false;
  return true;
}

bool known(uint32_t code) {
  static const uint32_t kCodes[] = {3, 4, 5, 19, 20, 21, 22, 23, 84, 87, 88, 65536, 65537, 65538};
  for (uint32_t k : kCodes)
    if (k == code) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned pattern = data[0];
  const char* in = reinterpret_cast<const char*>(data + 1);
  const size_t len = size - 1;

  vyn::InputBuffer whole_buf;
  std::vector<vyn::InputEvent> whole;
  vyn::input_feed(whole_buf, in, len, whole);

  vyn::InputBuffer piece_buf;
  std::vector<vyn::InputEvent> pieces;
  for (size_t pos = 0, k = 0; pos < len;) {
    size_t n = 1 + ((pattern >> (k++ % 8)) & 7) * ((pattern & 1) ? 1 : 37);
    if (n > len - pos) n = len - pos;
    vyn::input_feed(piece_buf, in + pos, n, pieces);
    pos += n;
  }
  if (!same(whole, pieces)) std::abort();

  for (const vyn::InputEvent& e : whole) {
    if (!known(e.code)) std::abort();
    if (e.rotary && (e.code != 65536 || e.value < -20 || e.value > 20 || e.value == 0)) std::abort();
    if (!e.rotary && e.value != 0 && e.value != 1) std::abort();
  }

  // Lines that fit the buffer, one by one.
  std::vector<vyn::InputEvent> lines;
  size_t start = 0;
  bool fits = true;
  for (size_t i = 0; i < len; ++i) {
    if (in[i] != '\n') continue;
    if (i - start >= vyn::kInputLineBuffer - 1) fits = false;
    std::string line(in + start, i - start);
    vyn::InputEvent ev;
    if (vyn::input_parse_line(line.c_str(), &ev)) lines.push_back(ev);
    start = i + 1;
  }
  if (len - start >= vyn::kInputLineBuffer) fits = false;
  if (fits && !same(whole, lines)) std::abort();
  return 0;
}
