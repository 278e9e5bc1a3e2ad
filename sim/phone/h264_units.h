// Splits an H.264 Annex-B byte stream the way a phone sends it: the codec configuration (every
// SPS and PPS before the first picture) first, then one access unit per message. Parameter sets
// later in the stream are kept where the stream has them: a group that differs from the one in
// use (the encoder started again, e.g. for a new picture size) becomes a codec configuration of its
// own before its picture, and a group that only repeats the one in use (an encoder that puts it
// before every key frame) stays in band, at the head of its access unit.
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
  // Per access unit: the codec configuration to send before it; empty where the one in use goes
  // on. The first is `config`.
  std::vector<std::vector<uint8_t>> configBefore;
};

// False when the bytes hold no parameter sets or no picture.
bool splitH264(const uint8_t* data, size_t len, H264Stream* out);
bool loadH264(const std::string& path, H264Stream* out);

}  // namespace sim
