// Mixing of the three streams (media, guidance, system) into one block, ducking only the media
// while guidance or system sound plays, and the fades at the edges of a block.
//
// Ducking: a ducking block (re)starts the hold; the envelope falls by the attack step per frame to
// duckGain, stays there for holdMs after the last ducking block, then rises by the release step to
// 1. With the defaults: 1.0 to 0.25 in 80 ms, held 600 ms, back to 1.0 in 500 ms.
// Sums are in single precision, saturated to 16 bits and rounded half away from zero.
// No threads, no locks, nothing allocated.
#pragma once

#include <stdint.h>

namespace vyn {

struct DuckConfig {
  float duckGain = 0.25f;   // media gain while ducked (0..1)
  uint32_t attackMs = 80;   // full level to the ducked level
  uint32_t releaseMs = 500;  // ducked level back to full level
  uint32_t holdMs = 600;    // ducking lasts this long after the last block that asked for it
  float mediaGain = 1.0f;
  float guidanceGain = 1.0f;
  float systemGain = 1.0f;
};

class AudioMixer {
 public:
  // One decibel as a single-precision constant (2^-23 x 9412173).
  static constexpr float kOneDb = 1.1220185f;

  AudioMixer();  // configure(48000, 2, DuckConfig())

  // dB clamped to -60..+12; 0 dB gives exactly 1.
  static float dbToGain(int dB);

  // Rate 0 becomes 48000, channels 0 becomes 2; duckGain clamped to 0..1; not ducked afterwards.
  void configure(uint32_t rate, uint32_t channels, const DuckConfig& config);
  // Clamped to 0..1; the media gain ramps there at a full scale per 50 ms.
  void setMediaGain(float gain);
  // Any input may be null (silent); all interleaved with the mixer's channel count. `out`
  // receives `frames` frames; null `out` does nothing.
  void mix(const int16_t* media, const int16_t* guidance, const int16_t* system, uint32_t frames,
           bool duck, int16_t* out);

  float envelope() const { return envelope_; }
  uint32_t holdCountdown() const { return holdCountdown_; }
  float mediaGain() const { return currentGain_; }
  uint32_t rate() const { return rate_; }
  uint32_t channels() const { return channels_; }
  const DuckConfig& config() const { return config_; }

 private:
  uint32_t rate_ = 48000;
  uint32_t channels_ = 2;
  DuckConfig config_;
  float envelope_ = 1.0f;
  float attackStep_ = 1.0f;
  float releaseStep_ = 1.0f;
  uint32_t holdFrames_ = 0;
  uint32_t holdCountdown_ = 0;
  float currentGain_ = 1.0f;
  float targetGain_ = 1.0f;
  float gainStep_ = 0.0f;
};

// In place. fadeOutTail scales the i-th of the last n = min(fadeFrames, frames) frames by
// (n - 1 - i) / n, so the last frame becomes 0; fadeInHead scales frame i (1..n) of the first n
// by i / (n + 1). Integer arithmetic, truncating toward zero. Null samples, 0 channels or 0 frames
// do nothing.
void fadeOutTail(int16_t* samples, uint32_t frames, uint32_t channels, uint32_t fadeFrames);
void fadeInHead(int16_t* samples, uint32_t frames, uint32_t channels, uint32_t fadeFrames);

}  // namespace vyn
