// open_frames on any sealed bytes: byte 0 picks the plain capacity (times 64), the rest is what
// arrived. What is left unopened after a success is less than one whole frame.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cp_airplay.h"
#include "cp_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cap = static_cast<size_t>(data[0]) * 64;
  channel_keys keys{};
  memset(keys.read_key, 0x11, 32);
  memset(keys.write_key, 0x11, 32);
  std::vector<uint8_t> sealed(data + 1, data + size);
  size_t fill = sealed.size();
  std::vector<uint8_t> plain(cap);
  size_t pfill = 0;
  const int rc = open_frames(&keys, sealed.data(), &fill, plain.data(), &pfill, cap);
  if (rc < -1 || rc > 0 || pfill > cap || fill > size - 1) abort();
  if (rc == 0 && fill >= 2 && fill >= static_cast<size_t>(get16le(sealed.data())) + 18) abort();
  return 0;
}
