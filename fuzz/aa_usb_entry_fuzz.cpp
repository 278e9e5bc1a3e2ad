// What the phone answers the version request with, and a stored ClientHello file, through the
// program entry's checks.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "aa_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyn::aa_entry::version_response(data, size, false);
  uint8_t hello[vyn::aa_entry::kHelloMax];
  size_t n = size < sizeof hello ? size : sizeof hello;
  if (n) std::memcpy(hello, data, n);
  vyn::aa_entry::valid_hello(hello, n);
  return 0;
}
