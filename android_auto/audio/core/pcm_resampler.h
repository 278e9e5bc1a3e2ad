// Conversion of interleaved 16-bit PCM between rates and channel counts, with a small rate trim.
//
// Two engines: linear interpolation of our own in 32.32 fixed point, and speexdsp's fixed-point
// resampler. The trim (parts per million, -20000..20000) makes the resampler consume its input
// faster (positive) or slower (negative) than the nominal rates say; the drift loops set it.
//
// - Passthrough: equal rates, equal channel counts, trim 0 and no speexdsp state copy the input.
// - speexdsp is created at the first conversion with that engine. When it cannot be created or
//   refuses its first ratio, this call's input is converted linearly and the engine stays linear
//   until the next setEngine (engine() tells the caller).
// - speexdsp takes a changed trim at most once per second of its output; the ratio handed to it is
//   the reduced fraction, approximated by continued fractions when its denominator is above 32767.
// - reset() re-creates a speexdsp state instead of calling speex_resampler_reset_mem: speexdsp
//   1.2.1 clears its history by the wrong stride and leaves the channels after the first in place.
//
// Channel mapping: equal counts copy; one input channel goes to every output; one output channel
// takes the mean of the inputs (truncating toward zero); otherwise channel i takes input i or 0.
// Samples are saturated to 16 bits. At most 8 channels.
//
// No locks: one stream's resampler is used by one thread at a time. Nothing is allocated per call
// besides growing the output vector (the speexdsp scratch holds 1024 frames and is kept).
#pragma once

#include <stdint.h>

#include <vector>

struct SpeexResamplerState_;

namespace vyn {

class PcmResampler {
 public:
  enum Engine : int { kLinear = 0, kSpeex = 1 };

  static constexpr uint32_t kMaxChannels = 8;
  static constexpr int kMaxTrimPpm = 20000;
  static constexpr uint32_t kScratchFrames = 1024;
  static constexpr uint32_t kMaxSpeexDenominator = 32767;

  // The speexdsp constructor, replaceable so that a failing initialisation can be exercised.
  using SpeexInit = SpeexResamplerState_* (*)(uint32_t channels, uint32_t inRate, uint32_t outRate,
                                              int quality, int* error);

  PcmResampler() = default;
  ~PcmResampler();
  PcmResampler(const PcmResampler&) = delete;
  PcmResampler& operator=(const PcmResampler&) = delete;

  // A rate of 0 becomes 48000, channel counts are clamped to 1..8; drops any speexdsp state.
  void configure(uint32_t inRate, uint32_t inChannels, uint32_t outRate, uint32_t outChannels);
  // Quality clamped to 0..10; nothing happens when both equal the current values.
  void setEngine(Engine engine, int quality);
  // Clamped to -20000..20000.
  void setTrimPpm(int ppm);
  void reset();

  // Appends the converted frames to `out`. Null input or 0 frames does nothing.
  void process(const int16_t* input, uint32_t frames, std::vector<int16_t>& out);
  // The same on bytes (little-endian 16-bit); only whole input frames are converted.
  void processBytes(const uint8_t* input, uint32_t bytes, std::vector<uint8_t>& out);

  Engine engine() const { return engine_; }
  int quality() const { return quality_; }
  int trimPpm() const { return trim_; }
  bool passthrough() const { return passthrough_; }
  uint64_t step() const { return step_; }  // 32.32: input frames per output frame
  uint32_t inRate() const { return inRate_; }
  uint32_t inChannels() const { return inChannels_; }
  uint32_t outRate() const { return outRate_; }
  uint32_t outChannels() const { return outChannels_; }
  // Frame totals since construction or the last resetCounters().
  uint64_t inputFrames() const { return inputFrames_; }
  uint64_t outputFrames() const { return outputFrames_; }
  void resetCounters() { inputFrames_ = outputFrames_ = 0; }
  // The speexdsp state while one exists (for its latency and ratio), else null.
  SpeexResamplerState_* speexState() const { return speex_; }

  void setSpeexInit(SpeexInit init);  // null restores speexdsp's own

 private:
  void updateStep();
  bool applySpeexRatio();
  void processLinear(const int16_t* input, uint32_t frames, std::vector<int16_t>& out);
  void processSpeex(const int16_t* input, uint32_t frames, std::vector<int16_t>& out);
  // Maps one frame of `channels` samples to the output channels at `out` (outChannels samples).
  void emit(const int32_t* frame, uint32_t channels, int16_t* out) const;
  void destroySpeex();

  Engine engine_ = kLinear;
  int quality_ = 5;
  SpeexResamplerState_* speex_ = nullptr;
  int appliedTrim_ = 0;
  uint64_t framesSinceRatio_ = 0;
  std::vector<int16_t> scratch_;
  uint64_t inputFrames_ = 0;
  uint64_t outputFrames_ = 0;
  uint32_t inRate_ = 48000;
  uint32_t inChannels_ = 2;
  uint32_t outRate_ = 48000;
  uint32_t outChannels_ = 2;
  uint64_t step_ = uint64_t(1) << 32;
  uint64_t position_ = 0;
  int trim_ = 0;
  bool primed_ = false;
  bool passthrough_ = true;
  int32_t previous_[kMaxChannels] = {};
  SpeexInit init_ = nullptr;
  std::vector<int16_t> aligned_;  // processBytes: whole input frames, aligned
  std::vector<int16_t> samples_;  // processBytes: converted samples
};

// The best rational approximation of num/den whose denominator is at most maxDen, by continued
// fractions: the last convergent that fits, or the best semiconvergent below the bound when it is
// strictly nearer. num/den is expected reduced, den > 0.
void approximateRatio(uint64_t num, uint64_t den, uint64_t maxDen, uint64_t* outNum,
                      uint64_t* outDen);

}  // namespace vyn
