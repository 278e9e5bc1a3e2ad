/*
 * Resamples along one running position that is kept, with the last mono frame and the part-filled
 * chunk, between convert calls, so interpolation carries on across buffer edges until reset.
 */
#include "mic_convert.h"

#include <string.h>

namespace aa_audio {

namespace {

int32_t mono(const uint8_t* buffer, uint32_t frame) {
  int16_t c[2];
  // Copied out because the byte buffer need not be aligned for int16_t.
  memcpy(c, buffer + size_t(frame) * MicConverter::kFrameBytes, sizeof c);
  return (int32_t(c[0]) + int32_t(c[1])) / 2;
}

}  // namespace

void MicConverter::reset() {
  pos_ = 0.0;
  carry_ = 0;
  fill_ = 0;
  framesIn_ = 0;
  chunksOut_ = 0;
}

void MicConverter::convert(const uint8_t* buffer, uint32_t bytes, int32_t gain, Sink sink,
                           void* arg) {
  const uint32_t frames = bytes / kFrameBytes;
  while (frames > 0 && pos_ <= double(frames) - 1.0) {
    int32_t left, right;
    double fraction;
    // Between the previous buffer's last frame and this one's first: -0.25 gives fraction 0.75.
    if (pos_ < 0) {
      left = carry_;
      right = mono(buffer, 0);
      fraction = pos_ + 1.0;
    } else {
      uint32_t i = uint32_t(pos_);
      fraction = pos_ - double(i);
      left = mono(buffer, i);
      right = i + 1 < frames ? mono(buffer, i + 1) : left;
    }
    double v = (double(left) + fraction * double(right - left)) * double(gain);
    long long s = static_cast<long long>(v);  // toward zero
    // Clamped while still wide; narrowing first would wrap.
    if (s > 32767) s = 32767;
    if (s < -32768) s = -32768;
    uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(s));
    chunk_[fill_ * 2] = uint8_t(u & 0xFF);
    chunk_[fill_ * 2 + 1] = uint8_t(u >> 8);
    if (++fill_ == kChunkSamples) {
      if (sink != nullptr) sink(chunk_, kChunkBytes, arg);
      ++chunksOut_;
      fill_ = 0;
    }
    pos_ += kStep;
  }
  if (frames > 0) {
    carry_ = mono(buffer, frames - 1);
    framesIn_ += frames;
    // Rebased to the next buffer, always above -1: 256 frames from 0 end at 256.33, leaving 0.33.
    pos_ -= double(frames);
  }
}

}  // namespace aa_audio
