// Decoding of the cluster's RLE32 bitmaps (test equipment): packets 0x80 | n (a run of n equal
// pixels, n 2..127) or n (n literal pixels, 1..127), each pixel as the bytes alpha, blue, green,
// red; then 1 to 8 zero bytes that end the data on a multiple of 8.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vyn::sim {

// Decodes `data` into pixels 0xAARRGGBB. False, with the reason in `why`, for a run of 0 or 1, a
// packet cut at the end, padding that is missing, longer than 8 bytes, not zero, or that does not
// end the data on a multiple of 8.
bool rle32Decode(const uint8_t* data, size_t size, std::vector<uint32_t>* pixels, std::string* why);

}  // namespace vyn::sim
