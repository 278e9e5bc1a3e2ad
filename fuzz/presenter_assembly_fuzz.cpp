// The presenter's access-unit assembly, fed the FIFO's bytes in pieces chosen by the first input
// byte. Whatever the pieces, the dispatched access units, put together, must be exactly the
// stream's NAL units (cut at its start codes) without the filler units and without the bytes
// before the first start code; no access unit may pass the size limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "assembly.h"

namespace {

std::vector<uint8_t> g_out;
AuAssembly* g_a = nullptr;

void collect(uint32_t len) {
  if (len == 0 || len > kAuMax) std::abort();
  g_out.insert(g_out.end(), g_a->au, g_a->au + len);
}

std::vector<uint8_t> expected(const uint8_t* d, size_t n) {
  std::vector<size_t> starts;
  for (size_t p = 0; p + 3 <= n; ++p)
    if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
      starts.push_back(p > 0 && d[p - 1] == 0 ? p - 1 : p);
      p += 2;
    }
  std::vector<uint8_t> out;
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t b = starts[i], e = i + 1 < starts.size() ? starts[i + 1] : n;
    size_t h = (e - b > 2 && d[b + 2] != 1) ? 4 : 3;
    if (b + h < e && (d[b + h] & 0x1f) == 12) continue;
    out.insert(out.end(), d + b, d + e);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static std::vector<uint8_t> read_buf(kReadBufferSize), au(kAuBufferSize);
  static AuAssembly a{read_buf.data(), au.data()};
  a.dispatch = collect;
  g_a = &a;
  au_reset(&a);
  g_out.clear();
  const unsigned pattern = data[0];
  const uint8_t* in = data + 1;
  const size_t len = size - 1;
  size_t pos = 0, k = 0;
  while (pos < len) {
    size_t piece = 1 + ((pattern >> (k++ % 8)) & 7) * ((pattern & 1) ? 1 : 3);
    size_t room = au_prepare_read(&a);
    size_t n = piece < len - pos ? piece : len - pos;
    if (n > room) n = room;
    std::memcpy(a.read_buf + a.filled, in + pos, n);
    au_feed(&a, n);
    pos += n;
  }
  au_writer_closed(&a);
  if (g_out != expected(in, len)) std::abort();
  return 0;
}
