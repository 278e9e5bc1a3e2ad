// parse_request on any bytes (an exact-size copy, so a read past it shows); a request it takes
// must lie inside the input with its body, and its answer must be built.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cp_airplay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  airplay_request req;
  const long n = parse_request(buf.data(), buf.size(), &req);
  if (n < -1 || n > static_cast<long>(size)) abort();
  if (n <= 0) return 0;
  if (req.body < buf.data() || req.body + req.body_len != buf.data() + n) abort();
  if (strlen(req.method) > 15 || strlen(req.url) > 127 || strlen(req.protocol) > 15) abort();
  airplay_response resp{200, "application/octet-stream", const_cast<uint8_t*>(req.body),
                        req.body_len};
  size_t len = 0;
  uint8_t* out = build_response(&req, &resp, &len);
  if (!out) abort();
  airplay_request again;
  // The answer is a well-formed message of the same body length.
  const long m = parse_request(out, len, &again);
  if (m != static_cast<long>(len) || again.body_len != req.body_len) abort();
  free(out);
  return 0;
}
