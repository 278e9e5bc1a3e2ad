// The car-data page's property values as the car's data service hands them over (UTF-16 text per
// property), stored and composed into the page's lines after each one.
// Input: records of property (1 byte, taken as byte % 16 - 2: out-of-range numbers included),
// count (1 byte) and that many UTF-16 code units (2 bytes each, little-endian; cut at the end of
// the input); each text is terminated as the framework's strings are.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "cardata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyn::cardata::resetValues();
  size_t pos = 0;
  std::vector<unsigned short> text;
  while (pos + 2 <= size) {
    const int property = data[pos] % 16 - 2;
    size_t count = data[pos + 1];
    pos += 2;
    if (count > (size - pos) / 2) count = (size - pos) / 2;
    text.assign(count + 1, 0);
    for (size_t i = 0; i < count; ++i)
      text[i] = static_cast<unsigned short>(data[pos + 2 * i] | data[pos + 2 * i + 1] << 8);
    pos += 2 * count;
    vyn::cardata::store(property, text.data());
    vyn::cardata::Lines lines;
    vyn::cardata::compose(lines);
    if (lines.count < 0 || lines.count > 12) __builtin_trap();
    for (int i = 0; i < lines.count; ++i)
      if (memchr(lines.line[i], 0, sizeof lines.line[i]) == nullptr) __builtin_trap();
  }
  return 0;
}
