// The car microphone's conversion: 22050 Hz four-channel 16-bit frames from the audio client
// library to 16000 Hz mono for the phone. Channels 0 and 1 are averaged (integer, truncating
// toward zero; 2 and 3 are not used), linearly interpolated at steps of 22050 / 16000 input
// frames across buffer boundaries, multiplied by the gain, truncated toward zero and saturated,
// and handed on in chunks of exactly 256 samples (512 bytes, little-endian). In place, no
// allocation.
#pragma once

#include <stdint.h>

namespace aa_audio {

class MicConverter {
 public:
  static constexpr uint32_t kChunkSamples = 256;
  static constexpr uint32_t kChunkBytes = kChunkSamples * 2;
  static constexpr uint32_t kFrameBytes = 8;  // four 16-bit channels
  static constexpr double kStep = 22050.0 / 16000.0;
  using Sink = void (*)(const uint8_t* chunk, uint32_t bytes, void* arg);

  // Back to a fresh capture: position 0, carry 0, empty chunk, counters 0.
  void reset();
  // One buffer (whole frames of it); full chunks go to `sink`.
  void convert(const uint8_t* buffer, uint32_t bytes, int32_t gain, Sink sink, void* arg);

  uint64_t framesIn() const { return framesIn_; }
  uint64_t chunksOut() const { return chunksOut_; }
  uint32_t pending() const { return fill_; }  // samples of the chunk not yet full

 private:
  double pos_ = 0.0;
  int32_t carry_ = 0;
  uint32_t fill_ = 0;
  uint64_t framesIn_ = 0;
  uint64_t chunksOut_ = 0;
  uint8_t chunk_[kChunkBytes] = {};
};

}  // namespace aa_audio
