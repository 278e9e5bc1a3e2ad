#include "assembly.h"

#include <cstring>

#include "dispatch.h"

namespace {

uint8_t g_read_buffer[kReadBufferSize];

void dispatch_and_clear(AuAssembly* a) {
  if (a->dispatch) a->dispatch(static_cast<uint32_t>(a->au_len));
  a->au_len = 0;
  a->has_vcl = false;
}

// Closes the NAL unit [begin, end) of the read buffer.
void close_unit(AuAssembly* a, size_t begin, size_t end) {
  const uint8_t* u = a->read_buf + begin;
  size_t len = end - begin;
  size_t header = (len > 2 && u[2] != 1) ? 4 : 3;
  int type = header < len ? (u[header] & 0x1f) : 0;
  if (type == 12) return;  // filler: dropped
  if (a->has_vcl && (type == 7 || type == 8 || type == 9)) dispatch_and_clear(a);
  if (a->has_vcl && (type == 1 || type == 5) && header + 1 < len && (u[header + 1] & 0x80))
    dispatch_and_clear(a);  // first_mb_in_slice 0: the first slice of a new picture
  if (a->au_len + len <= kAuMax) {
    std::memcpy(a->au + a->au_len, u, len);
    a->au_len += len;
  }
  if (type == 1 || type == 5) a->has_vcl = true;
}

}  // namespace

AuAssembly* au_assembly() {
  static AuAssembly a{g_read_buffer, au_buffer};
  if (!a.dispatch) a.dispatch = dispatch_au;
  return &a;
}

void au_reset(AuAssembly* a) {
  a->filled = 0;
  a->scan = 0;
  a->open = -1;
  a->au_len = 0;
  a->has_vcl = false;
}

size_t au_prepare_read(AuAssembly* a) {
  if (a->filled == kReadBufferSize) {
    log_line("input overflow, resync");
    a->filled = 0;
    a->scan = 0;
    a->open = -1;
  }
  return kReadBufferSize - a->filled;
}

void au_feed(AuAssembly* a, size_t n) {
  a->filled += n;
  uint8_t* b = a->read_buf;
  for (size_t p = a->scan; p + 3 <= a->filled; ++p) {
    if (b[p] != 0 || b[p + 1] != 0 || b[p + 2] != 1) continue;
    size_t s = (p > 0 && b[p - 1] == 0) ? p - 1 : p;
    if (p > 0 && a->open >= 0 && static_cast<size_t>(a->open) < s)
      close_unit(a, static_cast<size_t>(a->open), s);
    if (a->has_vcl && p + 3 < a->filled && (b[p + 3] & 0x1f) == 9) dispatch_and_clear(a);
    a->open = static_cast<long>(s);
    p += 2;  // scanning goes on at p + 3
  }
  if (a->open > 0) {
    size_t shift = static_cast<size_t>(a->open);
    std::memmove(b, b + shift, a->filled - shift);
    a->filled -= shift;
    a->open = 0;
  }
  // The last three bytes are tested again with the next read (a start code may end there, or its
  // header byte may be still to come). A short buffer is scanned again from its start, so that a
  // start code at the very start of the stream is never skipped.
  a->scan = a->filled > 3 ? a->filled - 3 : 0;
}

void au_writer_closed(AuAssembly* a) {
  if (a->open >= 0 && static_cast<size_t>(a->open) < a->filled)
    close_unit(a, static_cast<size_t>(a->open), a->filled);
  a->open = -1;
  if (a->au_len != 0) dispatch_and_clear(a);
}
