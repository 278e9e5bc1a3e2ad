// Input event lines as any writer of the input FIFO could leave them. The first byte chooses the
// reader's capacity and how the rest is cut into reads; the second the call state. Checked:
// - the lines handed over are the same whatever the reads, each shorter than the capacity;
// - a line that parses is one the writer could have written: formatting its event and parsing
//   that again gives the same event;
// - the CarPlay input sends only reports of its three devices, of their sizes, and at most eleven
//   for one line (a rotary line's ten full wheel reports and the one with 0).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cp_iap2.h"
#include "cp_input.h"
#include "vyn_input_line.h"

namespace {

unsigned g_reports = 0;

int hid(uint32_t id, const uint8_t*, size_t len) {
  const bool ok = (id == kKnobDeviceId && len == 4) ||
                  ((id == kMediaDeviceId || id == kPhoneDeviceId) && len == 1);
  if (!ok) std::abort();
  ++g_reports;
  return 0;
}
void siri() { g_reports += 2; }
bool connected() { return true; }

void collect(const char* line, size_t len, void* ctx) {
  static_cast<std::vector<std::string>*>(ctx)->emplace_back(line, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned pattern = data[0];
  g_call_status = data[1] % 7;
  const char* in = reinterpret_cast<const char*>(data + 2);
  const size_t len = size - 2;
  const size_t capacity = 8 + (pattern * 2);  // 8..518: limited to the reader's 511

  VynInputLines whole(capacity);
  std::vector<std::string> lines;
  whole.feed(in, len, &collect, &lines);

  VynInputLines pieces(capacity);
  std::vector<std::string> cut;
  for (size_t pos = 0, k = 0; pos < len;) {
    size_t n = 1 + ((pattern >> (k++ % 8)) & 7) * ((pattern & 1) ? 1 : 29);
    if (n > len - pos) n = len - pos;
    pieces.feed(in + pos, n, &collect, &cut);
    pos += n;
  }
  if (cut != lines || pieces.pending() != whole.pending()) std::abort();

  input_set_sink({&connected, &hid, &siri});
  for (const std::string& l : lines) {
    if (l.size() >= kVynInputPendingMax || l.size() >= capacity) std::abort();
    VynInputEvent ev;
    if (vyn_input_parse(l.data(), l.size(), &ev)) {
      if (ev.kind != 'K' && ev.kind != 'R') std::abort();
      char again[kVynInputLineMax + 1];
      const size_t n = vyn_input_line(again, ev.kind, ev.code, ev.value);
      VynInputEvent back;
      if (n == 0 || again[n - 1] != '\n' || !vyn_input_parse(again, n - 1, &back) ||
          back.kind != ev.kind || back.code != ev.code || back.value != ev.value)
        std::abort();
    }
    g_reports = 0;
    input_line(l.data(), l.size());
    if (g_reports > 11) std::abort();
  }
  return 0;
}
