// Any bytes as a configuration payload and as a frame's plaintext: byte 0 picks the length size
// (1..4) and the output room (in 64-byte steps, 0 = twice the input). The sets stay within 4096
// bytes, each after a start code; the converted units never exceed the room, and a conversion
// into ample room is never refused.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cp_screen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned nal_len = (data[0] & 3u) + 1;
  const size_t steps = data[0] >> 2;
  const uint8_t* in = data + 1;
  const size_t n = size - 1;

  avcc_config cfg;
  if (avcc_parse(in, n, &cfg) == 0) {
    if (cfg.params_n > kScreenParamsMax || cfg.nal_len < 1 || cfg.nal_len > 4) abort();
    if (cfg.params_n > 0 && memcmp(cfg.params, "\0\0\0\1", 4) != 0) abort();
  }

  const size_t cap = steps ? steps * 64 : 2 * n + 4;
  std::vector<uint8_t> out(cap + 1, 0xEE);
  bool key = false;
  const long got = annexb_convert(in, n, nal_len, out.data(), cap, &key);
  if (got < -1 || (got >= 0 && static_cast<size_t>(got) > cap) || out[cap] != 0xEE) abort();
  if (got > 0 && memcmp(out.data(), "\0\0\0\1", 4) != 0) abort();
  // With 2- to 4-byte lengths twice the input always holds the frame.
  if (!steps && nal_len >= 2 && got < 0) abort();
  return 0;
}
