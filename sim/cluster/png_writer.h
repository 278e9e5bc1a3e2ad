// PNG files of 0xAARRGGBB pictures (test equipment): 8-bit RGBA, no interlace, each row with filter
// 0, compressed and checked with zlib's deflate and crc32.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vyn::sim {

// The whole PNG file; empty when the size does not fit the pixels or zlib fails.
std::string encodePng(int width, int height, const std::vector<uint32_t>& argb);
// Writes it to `path` ("<path>.tmp", then renamed); false when it could not be made or written.
bool writePng(const std::string& path, int width, int height, const std::vector<uint32_t>& argb);

}  // namespace vyn::sim
