// The FIFO-to-HTTP server's request head reader, fed in pieces the way a client's packets arrive.
// The first byte of the input chooses the piece sizes; the rest is what the client sends. The
// reader must agree with a plain search of the same bytes: complete exactly when an empty line
// ends within the first 4095 bytes, too long exactly when 4095 bytes hold none.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pipe_server.h"

using vyn::pipesrv::RequestReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned pattern = data[0];
  const char* in = reinterpret_cast<const char*>(data + 1);
  const size_t len = size - 1;

  RequestReader r;
  size_t fed = 0;
  unsigned round = 0;
  while (fed < len && r.state() == RequestReader::State::More) {
    size_t piece = 1 + ((pattern >> (round % 8)) * 37u + round * 11u) % 700u;
    ++round;
    if (piece > len - fed) piece = len - fed;
    if (piece > r.roomSize()) piece = r.roomSize();
    std::memcpy(r.room(), in + fed, piece);
    r.commit(piece);
    fed += piece;
  }

  const size_t cap = vyn::pipesrv::kRequestCap - 1;
  std::string seen(in, len < cap ? len : cap);
  size_t end = seen.find("\r\n\r\n");
  if (end != std::string::npos) {
    if (r.state() != RequestReader::State::Complete) abort();
    // It stops at the piece that completed the empty line, never before it.
    if (r.size() < end + 4) abort();
  } else if (seen.size() == cap) {
    if (r.state() != RequestReader::State::TooLong || r.size() != cap) abort();
  } else if (r.state() != RequestReader::State::More || r.size() != seen.size()) {
    abort();
  }
  if (r.data()[r.size()] != '\0') abort();
  if (std::memcmp(r.data(), in, r.size()) != 0) abort();
  return 0;
}
