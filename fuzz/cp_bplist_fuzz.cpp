// Fuzz target for the property-list decoder. Whatever it takes must print, encode, and decode
// again to a tree that encodes to the same bytes.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>

#include "cp_bplist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  bp_node* tree = bp_decode(data, static_cast<uint32_t>(size));
  if (tree == nullptr) return 0;
  char line[200];
  bp_print(tree, line, sizeof line);
  if (std::strlen(line) >= sizeof line) std::abort();
  uint32_t len = 0;
  uint8_t* bytes = bp_encode(tree, &len);
  if (bytes == nullptr) std::abort();
  bp_node* again = bp_decode(bytes, len);
  if (again == nullptr) std::abort();
  uint32_t len2 = 0;
  uint8_t* bytes2 = bp_encode(again, &len2);
  if (bytes2 == nullptr || len2 != len || std::memcmp(bytes, bytes2, len) != 0) std::abort();
  std::free(bytes2);
  std::free(bytes);
  bp_free(again);
  bp_free(tree);
  return 0;
}
