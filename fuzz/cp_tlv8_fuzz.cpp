// tlv_get on any body: byte 0 is the wanted type, byte 1 picks the capacity (its value times 4),
// the rest is the body. The value goes into a buffer of exactly the capacity, so a write past it
// shows; a value read is written again with tlv_put and must read back the same.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cp_tlv8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t type = data[0];
  const size_t cap = static_cast<size_t>(data[1]) * 4;
  std::vector<uint8_t> body(data + 2, data + size);  // exact size, so reads past it show
  std::vector<uint8_t> out(cap);
  int n = tlv_get(body.data(), body.size(), type, out.data(), cap);
  if (n < -1 || n > static_cast<int>(cap) || n > static_cast<int>(body.size())) abort();
  if (n < 0) return 0;
  std::vector<uint8_t> again(tlv_size(n));
  size_t len = 0;
  tlv_put(again.data(), &len, type, out.data(), n);
  if (len != again.size()) abort();
  std::vector<uint8_t> back(n);
  if (tlv_get(again.data(), len, type, back.data(), n) != n) abort();
  if (n > 0 && memcmp(back.data(), out.data(), n) != 0) abort();
  return 0;
}
