// The discovery probe's check of the phone's decrypted ServiceDiscoveryRequest: the field walk and
// its varints, on whatever the phone sent.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tls_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  unsigned fields = 0;
  vyn::tls_probe::walkMessage(bytes, 0, fields);
  size_t pos = 0;
  uint64_t value = 0;
  while (vyn::tls_probe::varint(bytes, pos, value)) {
  }
  return 0;
}
