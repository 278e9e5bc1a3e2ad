// The presenter's access-unit assembly, fed the FIFO's bytes in pieces chosen by the first input
// byte. A byte 0xFE followed by a count k stands for (k + 1) * 16 KiB bytes of 0x5A, so that units
// past the access-unit limit and the read buffer are reached; the whole stream is cut at
// kStreamMax (a unit larger than the read buffer, or an access unit over its limit, still fits),
// so that a short input never makes an hour's work.
//
// The oracle is a model of the assembly on the whole stream: its NAL units (cut at the start
// codes, without the bytes before the first one and without filler units) are grouped into access
// units by the same rules of boundaries (a parameter set or delimiter after a picture, the first
// slice of a new picture, the end of the stream), a unit that does not fit the access unit's limit
// is left out, and the dispatched access units must be exactly the model's. Where a unit (or the
// bytes before the first start code) does not fit the read buffer, the assembly drops what it
// holds and resynchronises: then every dispatched access unit must still be within the limit and
// made of whole units of the stream, in order.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "assembly.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> g_aus;
AuAssembly* g_a = nullptr;

#define check(ok)                                                          \
  do {                                                                     \
    if (!(ok)) {                                                           \
      std::fprintf(stderr, "presenter_assembly_fuzz: %s fails\n", #ok);   \
      std::abort();                                                        \
    }                                                                      \
  } while (0)

void collect(uint32_t len) {
  check(len <= kAuMax);
  g_aus.emplace_back(g_a->au, g_a->au + len);
}

constexpr size_t kStreamMax = kReadBufferSize + kReadBufferSize / 4;

Bytes expand(const uint8_t* d, size_t n) {
  Bytes s;
  for (size_t i = 0; i < n && s.size() < kStreamMax; ++i) {
    if (d[i] == 0xFE && i + 1 < n) {
      size_t run = (static_cast<size_t>(d[i + 1]) + 1) * 16384;
      s.insert(s.end(), std::min(run, kStreamMax - s.size()), 0x5A);
      ++i;
    } else {
      s.push_back(d[i]);
    }
  }
  return s;
}

// Start of each NAL unit (its start code, with a leading zero when there is one) and where the
// 00 00 01 of it lies.
struct Cut {
  size_t start, code;
};
std::vector<Cut> cuts(const Bytes& d) {
  std::vector<Cut> out;
  for (size_t p = 0; p + 3 <= d.size(); ++p)
    if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
      out.push_back({p > 0 && d[p - 1] == 0 ? p - 1 : p, p});
      p += 2;
    }
  return out;
}

// True when some unit, or the bytes before the first start code, cannot be held by the read
// buffer until the next start code is seen whole.
bool overflows(const Bytes& d, const std::vector<Cut>& c) {
  size_t from = 0;
  for (const Cut& k : c) {
    if (k.code + 3 - from > kReadBufferSize) return true;
    from = k.start;
  }
  return d.size() - from > kReadBufferSize;
}

std::vector<Bytes> model(const Bytes& d, const std::vector<Cut>& c) {
  std::vector<Bytes> aus;
  Bytes au;
  bool vcl = false;
  auto emit = [&] {
    aus.push_back(au);
    au.clear();
    vcl = false;
  };
  for (size_t i = 0; i < c.size(); ++i) {
    const size_t b = c[i].start, e = i + 1 < c.size() ? c[i + 1].start : d.size();
    const uint8_t* u = d.data() + b;
    const size_t len = e - b;
    const size_t header = (len > 2 && u[2] != 1) ? 4 : 3;
    const int type = header < len ? (u[header] & 0x1f) : 0;
    if (type == 12) continue;
    if (vcl && (type == 7 || type == 8 || type == 9)) emit();
    if (vcl && (type == 1 || type == 5) && header + 1 < len && (u[header + 1] & 0x80)) emit();
    if (au.size() + len <= kAuMax) au.insert(au.end(), u, u + len);
    if (type == 1 || type == 5) vcl = true;
  }
  if (!au.empty()) emit();
  return aus;
}

// A unit without the zeros of its start code and without zero bytes at its end: cut again out
// of an access unit, a unit's last zero byte followed by a three-byte start code reads as the
// first byte of a four-byte one.
Bytes body(const Bytes& d, size_t b, size_t e) {
  while (b < e && d[b] == 0) ++b;
  while (e > b && d[e - 1] == 0) --e;
  return Bytes(d.begin() + static_cast<long>(b), d.begin() + static_cast<long>(e));
}

std::vector<Bytes> units(const Bytes& d) {
  std::vector<Cut> c = cuts(d);
  std::vector<Bytes> out;
  for (size_t i = 0; i < c.size(); ++i)
    out.push_back(body(d, c[i].start, i + 1 < c.size() ? c[i + 1].start : d.size()));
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
  g_aus.clear();
  const unsigned pattern = data[0];
  const Bytes in = expand(data + 1, size - 1);
  const size_t scale = in.size() > 65536 ? 4096 : ((pattern & 1) ? 1 : 3);
  size_t pos = 0, k = 0;
  while (pos < in.size()) {
    size_t piece = 1 + ((pattern >> (k++ % 8)) & 7) * scale;
    size_t room = au_prepare_read(&a);
    size_t n = piece < in.size() - pos ? piece : in.size() - pos;
    if (n > room) n = room;
    std::memcpy(a.read_buf + a.filled, in.data() + pos, n);
    au_feed(&a, n);
    pos += n;
  }
  au_writer_closed(&a);

  const std::vector<Cut> c = cuts(in);
  if (!overflows(in, c)) {
    check(g_aus == model(in, c));
    return 0;
  }
  // Resynchronised: whole units of the stream, in order.
  const std::vector<Bytes> want = units(in);
  size_t next = 0;
  for (const Bytes& got : g_aus)
    for (const Bytes& u : units(got)) {
      while (next < want.size() && want[next] != u) ++next;
      check(next < want.size());
      ++next;
    }
  return 0;
}
