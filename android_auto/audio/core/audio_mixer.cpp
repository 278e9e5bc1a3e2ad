/*
 * Mixes up to three interleaved 16-bit streams into one, lowering the media stream while a
 * caller-supplied duck flag is set. configure() turns times into per-frame steps and resets the
 * state; mix() then advances that state frame by frame, so ramps run on across block borders. The
 * two free fade functions share none of it and work in place on a caller's buffer.
 */
#include "audio_mixer.h"

#include <stddef.h>

namespace vyn {

namespace {

int16_t toSample(float sum) {
  if (sum > 32767.0f) return 32767;
  if (sum < -32768.0f) return -32768;
  // Adds half away from zero before the cast truncates, so 2.6 gives 3 and -2.6 gives -3.
  return static_cast<int16_t>(sum >= 0.0f ? sum + 0.5f : sum - 0.5f);
}

}  // namespace

AudioMixer::AudioMixer() { configure(48000, 2, DuckConfig()); }

float AudioMixer::dbToGain(int dB) {
  if (dB < -60) dB = -60;
  if (dB > 12) dB = 12;
  long double gain = 1.0L;
  const long double step = kOneDb;
  for (int i = 0; i < dB; ++i) gain *= step;
  for (int i = 0; i > dB; --i) gain /= step;
  return static_cast<float>(gain);
}

void AudioMixer::configure(uint32_t rate, uint32_t channels, const DuckConfig& config) {
  rate_ = rate == 0 ? 48000 : rate;
  channels_ = channels == 0 ? 2 : channels;
  config_ = config;
  if (!(config_.duckGain >= 0.0f)) config_.duckGain = 0.0f;  // NaN too
  if (config_.duckGain > 1.0f) config_.duckGain = 1.0f;
  // Widened to 64 bits first, since rate times milliseconds can overflow 32 bits.
  const uint64_t attackFrames = static_cast<uint64_t>(rate_) * config_.attackMs / 1000;
  const uint64_t releaseFrames = static_cast<uint64_t>(rate_) * config_.releaseMs / 1000;
  const uint64_t holdFrames = static_cast<uint64_t>(rate_) * config_.holdMs / 1000;
  holdFrames_ = holdFrames > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(holdFrames);
  // The linear step covers the whole drop in the attack time: 480 frames down to a gain of 0.25
  // gives 0.75 / 480 per frame. Zero frames gives a step of 1, a jump.
  attackStep_ = attackFrames == 0 ? 1.0f : (1.0f - config_.duckGain) / attackFrames;
  releaseStep_ = releaseFrames == 0 ? 1.0f : (1.0f - config_.duckGain) / releaseFrames;
  envelope_ = 1.0f;
  holdCountdown_ = 0;
  const uint64_t rampFrames = static_cast<uint64_t>(rate_) * 50 / 1000;
  gainStep_ = rampFrames == 0 ? 1.0f : 1.0f / rampFrames;
  currentGain_ = targetGain_ = config_.mediaGain;
}

void AudioMixer::setMediaGain(float gain) {
  // Written as a negated comparison so that NaN also becomes 0.
  if (!(gain >= 0.0f)) gain = 0.0f;
  if (gain > 1.0f) gain = 1.0f;
  // Only the target moves here; mix() ramps towards it, taking 50 ms for a full 0 to 1 change.
  targetGain_ = gain;
}

void AudioMixer::mix(const int16_t* media, const int16_t* guidance, const int16_t* system,
                     uint32_t frames, bool duck, int16_t* out) {
  if (out == nullptr) return;
  // At least 1, because the envelope falls only while the countdown is nonzero.
  if (duck) holdCountdown_ = holdFrames_ == 0 ? 1 : holdFrames_;
  const uint32_t ch = channels_;
  const float duckGain = config_.duckGain;
  const float guidanceGain = config_.guidanceGain;
  const float systemGain = config_.systemGain;
  for (uint32_t f = 0; f < frames; ++f) {
    if (holdCountdown_ != 0) {
      if (envelope_ > duckGain) {
        envelope_ -= attackStep_;
        if (envelope_ < duckGain) envelope_ = duckGain;
      }
      // The hold runs down only in blocks without duck, so it counts from the end of the last
      // ducked block.
      if (!duck) --holdCountdown_;
    } else if (envelope_ < 1.0f) {
      envelope_ += releaseStep_;
      if (envelope_ > 1.0f) envelope_ = 1.0f;
    }
    if (targetGain_ > currentGain_) {
      currentGain_ += gainStep_;
      if (currentGain_ > targetGain_) currentGain_ = targetGain_;
    } else if (targetGain_ < currentGain_) {
      currentGain_ -= gainStep_;
      if (currentGain_ < targetGain_) currentGain_ = targetGain_;
    }
    const float m = currentGain_ * envelope_;
    const size_t base = static_cast<size_t>(f) * ch;
    for (uint32_t c = 0; c < ch; ++c) {
      float sum = 0.0f;
      if (media != nullptr) sum += m * media[base + c];
      if (guidance != nullptr) sum += guidance[base + c] * guidanceGain;
      if (system != nullptr) sum += system[base + c] * systemGain;
      out[base + c] = toSample(sum);
    }
  }
}

void fadeOutTail(int16_t* samples, uint32_t frames, uint32_t channels, uint32_t fadeFrames) {
  if (samples == nullptr || channels == 0 || frames == 0) return;
  const uint32_t n = fadeFrames < frames ? fadeFrames : frames;
  if (n == 0) return;
  int16_t* tail = samples + static_cast<size_t>(frames - n) * channels;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      int16_t& s = tail[static_cast<size_t>(i) * channels + c];
      // With n = 4 the factors are 3/4, 2/4, 1/4 and 0, so the last frame is silent.
      s = static_cast<int16_t>(int64_t(s) * (n - 1 - i) / int64_t(n));
    }
  }
}

void fadeInHead(int16_t* samples, uint32_t frames, uint32_t channels, uint32_t fadeFrames) {
  if (samples == nullptr || channels == 0 || frames == 0) return;
  const uint32_t n = fadeFrames < frames ? fadeFrames : frames;
  for (uint32_t i = 1; i <= n; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      int16_t& s = samples[static_cast<size_t>(i - 1) * channels + c];
      // Dividing by n + 1 makes the next, untouched frame the full-level step: n = 4 gives 1/5 to
      // 4/5.
      s = static_cast<int16_t>(int64_t(s) * i / (int64_t(n) + 1));
    }
  }
}

}  // namespace vyn
