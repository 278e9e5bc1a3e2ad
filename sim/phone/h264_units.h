// Splits an H.264 Annex-B byte stream the way a phone sends it: the codec configuration (every
// SPS and PPS before the first picture) first, then one access unit per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct H264Stream {
  std::vector<uint8_t> config;                     // SPS and PPS NAL units with start codes
  std::vector<std::vector<uint8_t>> accessUnits;   // pictures with their SEI, no delimiters
  std::vector<bool> idr;                           // per access unit: holds an IDR slice
};

// False when the bytes hold no parameter sets or no picture.
bool splitH264(const uint8_t* data, size_t len, H264Stream* out);
bool loadH264(const std::string& path, H264Stream* out);

}  // namespace sim
