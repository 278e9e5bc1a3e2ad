/*
 * Converts PCM along one of three paths that process picks per call: a plain copy, linear
 * interpolation, or speexdsp. Rates and trim are folded into step_ for the linear path and into a
 * reduced fraction for speexdsp; updateStep also decides whether copying is allowed, so it must
 * run after a change to rates, channels, trim or the speexdsp state. Both converting paths work at
 * the input channel count and hand each frame to emit for channel mapping. Interpolation history
 * and the speexdsp state carry over between calls, so a stream may be cut into blocks of any size
 * until reset or configure.
 */
#include "pcm_resampler.h"

#include <speex/speex_resampler.h>
#include <string.h>

namespace vyn {

namespace {

constexpr uint64_t kOne = uint64_t(1) << 32;
constexpr uint64_t kMillion = 1000000;

SpeexResamplerState_* speexInit(uint32_t channels, uint32_t inRate, uint32_t outRate, int quality,
                                int* error) {
  return speex_resampler_init(channels, inRate, outRate, quality, error);
}

uint64_t gcd(uint64_t a, uint64_t b) {
  while (b != 0) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// |num * q - den * p|, exact when the true value is below 2^63 (it is below den for every
// convergent and semiconvergent of num/den).
uint64_t distance(uint64_t num, uint64_t den, uint64_t p, uint64_t q) {
  // The products may wrap, but their difference modulo 2^64 is still right while the true value
  // fits in 63 bits.
  int64_t d = static_cast<int64_t>(num * q - den * p);  // wraps to the exact signed value
  return d < 0 ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
}

// a * b as a 96-bit value in (hi, lo).
void mul64x32(uint64_t a, uint32_t b, uint64_t* hi, uint64_t* lo) {
  uint64_t low = (a & 0xffffffffu) * b;
  uint64_t high = (a >> 32) * b;
  uint64_t sum = low + (high << 32);
  *hi = (high >> 32) + (sum < low ? 1 : 0);
  *lo = sum;
}

// dA / qA < dB / qB
bool nearer(uint64_t dA, uint64_t qA, uint64_t dB, uint64_t qB) {
  // Cross-multiplies to compare without division or rounding. Both denominators must fit in 32
  // bits, since they are narrowed here, while the 96-bit products leave the distances
  // unrestricted.
  uint64_t h1, l1, h2, l2;
  mul64x32(dA, static_cast<uint32_t>(qB), &h1, &l1);
  mul64x32(dB, static_cast<uint32_t>(qA), &h2, &l2);
  return h1 != h2 ? h1 < h2 : l1 < l2;
}

int16_t saturate(int32_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

}  // namespace

// Expands num/den term by term, keeping the last two convergents. For 314159/100000 with maxDen
// 100 it reaches 3/1 and 22/7; the next term, 15, would give denominator 106, so j = 14 is tried
// instead, and 311/99 wins over 22/7 because it is nearer.
void approximateRatio(uint64_t num, uint64_t den, uint64_t maxDen, uint64_t* outNum,
                      uint64_t* outDen) {
  uint64_t p0 = 0, q0 = 1;  // convergent k-2
  uint64_t p1 = 1, q1 = 0;  // convergent k-1
  uint64_t n = num, d = den;
  while (d != 0) {
    uint64_t a = n / d;
    // q1 is 0 only in the first round, where the division would fail. Testing a against the
    // quotient avoids computing a denominator that could overflow.
    if (q1 != 0 && a > (maxDen - q0) / q1) {
      // The next convergent's denominator is above the bound: keep the last one, or the largest
      // semiconvergent that fits when it is strictly nearer.
      uint64_t j = (maxDen - q0) / q1;
      *outNum = p1;
      *outDen = q1;
      if (j >= 1) {
        uint64_t ps = p0 + j * p1, qs = q0 + j * q1;
        if (nearer(distance(num, den, ps, qs), qs, distance(num, den, p1, q1), q1)) {
          *outNum = ps;
          *outDen = qs;
        }
      }
      return;
    }
    uint64_t p2 = a * p1 + p0, q2 = a * q1 + q0;
    p0 = p1;
    q0 = q1;
    p1 = p2;
    q1 = q2;
    uint64_t r = n - a * d;
    n = d;
    d = r;
  }
  *outNum = p1;
  *outDen = q1;
}

PcmResampler::~PcmResampler() { destroySpeex(); }

void PcmResampler::setSpeexInit(SpeexInit init) { init_ = init; }

void PcmResampler::configure(uint32_t inRate, uint32_t inChannels, uint32_t outRate,
                             uint32_t outChannels) {
  auto clampChannels = [](uint32_t c) { return c < 1 ? 1u : c > kMaxChannels ? kMaxChannels : c; };
  inRate_ = inRate == 0 ? 48000 : inRate;
  outRate_ = outRate == 0 ? 48000 : outRate;
  inChannels_ = clampChannels(inChannels);
  outChannels_ = clampChannels(outChannels);
  // The state must go before the two calls below: updateStep allows passthrough only without one,
  // and reset would rebuild an existing one with the old ratio.
  destroySpeex();
  updateStep();
  reset();
}

void PcmResampler::setEngine(Engine engine, int quality) {
  if (quality < 0) quality = 0;
  if (quality > 10) quality = 10;
  // After a fallback engine_ is kLinear, so asking for kSpeex again gets past this test and
  // retries the creation.
  if (engine == engine_ && quality == quality_) return;
  engine_ = engine;
  quality_ = quality;
  destroySpeex();
  updateStep();
  reset();
}

// Takes effect at once on the linear path; a live speexdsp state picks it up later, in
// processSpeex.
void PcmResampler::setTrimPpm(int ppm) {
  if (ppm > kMaxTrimPpm) ppm = kMaxTrimPpm;
  if (ppm < -kMaxTrimPpm) ppm = -kMaxTrimPpm;
  trim_ = ppm;
  updateStep();
}

void PcmResampler::reset() {
  position_ = 0;
  primed_ = false;
  memset(previous_, 0, sizeof previous_);
  if (speex_ == nullptr) return;
  // A fresh state with the ratio in force: speex_resampler_reset_mem would leave the history of
  // every channel after the first in place.
  spx_uint32_t num = 0, den = 0;
  // The ratio has to be read before the state is destroyed. As it is carried over, appliedTrim_
  // and framesSinceRatio_ remain valid and the wait between ratio changes goes on.
  speex_resampler_get_ratio(speex_, &num, &den);
  destroySpeex();
  int error = 0;
  SpeexResamplerState_* st = (init_ ? init_ : speexInit)(inChannels_, inRate_, outRate_, quality_,
                                                          &error);
  if (st == nullptr || error != 0) {
    if (st != nullptr) speex_resampler_destroy(st);
    engine_ = kLinear;
    updateStep();
    return;
  }
  speex_ = st;
  speex_resampler_set_rate_frac(speex_, num, den, inRate_, outRate_);
  speex_resampler_skip_zeros(speex_);
}

void PcmResampler::updateStep() {
  // floor(floor(in * 2^32 / out) * (10^6 + trim) / 10^6), split so that no product overflows.
  uint64_t base = (static_cast<uint64_t>(inRate_) << 32) / outRate_;
  const uint64_t m = static_cast<uint64_t>(1000000 + trim_);
  uint64_t q = base / kMillion, r = base % kMillion;
  // Saturates when q * m plus the remainder term could pass 64 bits. The remainder term is below
  // m, because r is below a million.
  uint64_t step = q > (UINT64_MAX - m) / m ? UINT64_MAX : q * m + r * m / kMillion;
  // A step of 0 would keep processLinear in its output loop forever.
  step_ = step == 0 ? 1 : step;
  // A live speexdsp state rules out copying, so a trim that returns to 0 does not switch paths in
  // mid-stream.
  bool passthrough =
      inRate_ == outRate_ && inChannels_ == outChannels_ && trim_ == 0 && speex_ == nullptr;
  // Copying does not maintain the interpolation history, so what is left from before the switch
  // must not be blended into later frames.
  if (passthrough != passthrough_) {
    position_ = 0;
    primed_ = false;
  }
  passthrough_ = passthrough;
}

bool PcmResampler::applySpeexRatio() {
  // Below 2^53 even at the largest rate and trim, so neither product overflows. Equal rates at
  // +100 ppm reduce to 10001/10000 and are used exactly; 44100 to 48000 at +100 ppm reduces to
  // 1470147/1600000 and has to be approximated.
  uint64_t num = static_cast<uint64_t>(inRate_) * static_cast<uint64_t>(1000000 + trim_);
  uint64_t den = static_cast<uint64_t>(outRate_) * kMillion;
  uint64_t g = gcd(num, den);
  if (g != 0) {
    num /= g;
    den /= g;
  }
  if (den > kMaxSpeexDenominator) approximateRatio(num, den, kMaxSpeexDenominator, &num, &den);
  if (num == 0 || num > UINT32_MAX || den == 0) return false;
  int rc = speex_resampler_set_rate_frac(speex_, static_cast<spx_uint32_t>(num),
                                         static_cast<spx_uint32_t>(den), inRate_, outRate_);
  // Recorded even when refused, so it is not tried again before the trim changes.
  appliedTrim_ = trim_;
  // Restarts the wait for the next ratio change; processSpeex adds the output frames it produces.
  framesSinceRatio_ = 0;
  return rc == RESAMPLER_ERR_SUCCESS;
}

void PcmResampler::emit(const int32_t* frame, uint32_t channels, int16_t* out) const {
  const uint32_t oc = outChannels_;
  if (channels == oc) {
    for (uint32_t c = 0; c < oc; ++c) out[c] = saturate(frame[c]);
  } else if (channels == 1) {
    const int16_t v = saturate(frame[0]);
    for (uint32_t c = 0; c < oc; ++c) out[c] = v;
  } else if (oc == 1) {
    // Eight 16-bit samples fit easily in 32 bits. Inputs 100 and -103 sum to -3 and give -1.
    int32_t sum = 0;
    for (uint32_t c = 0; c < channels; ++c) sum += frame[c];
    out[0] = saturate(sum / static_cast<int32_t>(channels));
  } else {
    for (uint32_t c = 0; c < oc; ++c) out[c] = c < channels ? saturate(frame[c]) : 0;
  }
}

void PcmResampler::processLinear(const int16_t* input, uint32_t frames, std::vector<int16_t>& out) {
  const uint32_t ic = inChannels_;
  int32_t current[kMaxChannels];
  int32_t value[kMaxChannels];
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < ic; ++c) current[c] = input[f * ic + c];
    // The first frame serves as its own predecessor, so the output starts at its level instead of
    // ramping up from silence.
    if (!primed_) {
      memcpy(previous_, current, ic * sizeof(int32_t));
      primed_ = true;
      position_ = 0;
    }
    // position_ is the time of the next output measured from previous_, and an integer part of 0
    // places it before current. At step 0.5 each input frame yields two outputs; at step 2.0 every
    // second input frame yields none.
    while ((position_ >> 32) == 0) {
      const int64_t fraction = static_cast<int64_t>(position_ & 0xffffffffu);
      for (uint32_t c = 0; c < ic; ++c) {
        // The difference of two samples needs 17 bits and the fraction 32, hence the 64-bit
        // product.
        int64_t delta = static_cast<int64_t>(current[c]) - previous_[c];
        value[c] = previous_[c] + static_cast<int32_t>((delta * fraction) >> 32);
      }
      out.resize(out.size() + outChannels_);
      emit(value, ic, &out[out.size() - outChannels_]);
      position_ += step_;
    }
    // current becomes the new origin, so the time is moved back by one input frame; the remaining
    // fraction carries over into the next call.
    position_ -= kOne;
    memcpy(previous_, current, ic * sizeof(int32_t));
  }
}

void PcmResampler::processSpeex(const int16_t* input, uint32_t frames, std::vector<int16_t>& out) {
  if (speex_ == nullptr) {
    int error = 0;
    SpeexResamplerState_* st =
        (init_ ? init_ : speexInit)(inChannels_, inRate_, outRate_, quality_, &error);
    bool ok = st != nullptr && error == 0;
    // A state returned together with an error is freed here, before speex_ owns it, so
    // destroySpeex below cannot free it twice.
    if (!ok && st != nullptr) speex_resampler_destroy(st);
    if (ok) {
      // applySpeexRatio works on speex_, so the state must be stored first.
      speex_ = st;
      ok = applySpeexRatio();
    }
    if (!ok) {
      // For good, until the next setEngine: this call's input is converted linearly.
      destroySpeex();
      engine_ = kLinear;
      updateStep();
      processLinear(input, frames, out);
      return;
    }
    // Skips the filter's start-up latency, so the output does not begin with its leading zeros.
    speex_resampler_skip_zeros(speex_);
    updateStep();
  } else if (appliedTrim_ != trim_ && framesSinceRatio_ >= outRate_) {
    // With 48000 Hz output a changed trim waits until 48000 frames have come out since the last
    // ratio; changes made meanwhile collapse into the latest one.
    applySpeexRatio();
  }
  const uint32_t ic = inChannels_;
  // Sized by input channels, because speexdsp changes only the rate and emit maps the channels
  // afterwards.
  if (scratch_.size() < kScratchFrames * ic) scratch_.resize(kScratchFrames * ic);
  int32_t frame[kMaxChannels];
  uint32_t remaining = frames;
  while (remaining > 0) {
    // Both lengths are in frames per channel. The call replaces them with the amounts consumed and
    // produced, so a long input takes several rounds of at most 1024 output frames.
    spx_uint32_t inLen = remaining, outLen = kScratchFrames;
    speex_resampler_process_interleaved_int(speex_, input, &inLen, scratch_.data(), &outLen);
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(outLen) * outChannels_);
    int16_t* dst = out.data() + at;
    for (uint32_t f = 0; f < outLen; ++f, dst += outChannels_) {
      for (uint32_t c = 0; c < ic; ++c) frame[c] = scratch_[f * ic + c];
      emit(frame, ic, dst);
    }
    framesSinceRatio_ += outLen;
    // Without progress in either direction the loop would never end.
    if (inLen == 0 && outLen == 0) break;
    if (inLen > remaining) inLen = remaining;
    remaining -= inLen;
    input += static_cast<size_t>(inLen) * ic;
  }
}

void PcmResampler::process(const int16_t* input, uint32_t frames, std::vector<int16_t>& out) {
  if (input == nullptr || frames == 0) return;
  inputFrames_ += frames;
  // `out` may already hold samples, so the output count is taken from its growth.
  const size_t before = out.size();
  if (passthrough_) {
    out.insert(out.end(), input, input + static_cast<size_t>(frames) * outChannels_);
  } else if (engine_ == kSpeex) {
    processSpeex(input, frames, out);
  } else {
    processLinear(input, frames, out);
  }
  outputFrames_ += (out.size() - before) / outChannels_;
}

void PcmResampler::processBytes(const uint8_t* input, uint32_t bytes, std::vector<uint8_t>& out) {
  if (input == nullptr) return;
  // Bytes after the last whole frame are discarded, not kept for the next call: 10 stereo bytes
  // give 2 frames and lose 2 bytes.
  const uint32_t frames = bytes / (2 * inChannels_);
  if (frames == 0) return;
  aligned_.resize(static_cast<size_t>(frames) * inChannels_);
  // The bytes may start at an odd address, so they are copied rather than read through an int16_t
  // pointer.
  memcpy(aligned_.data(), input, aligned_.size() * sizeof(int16_t));
  samples_.clear();
  process(aligned_.data(), frames, samples_);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(samples_.data());
  out.insert(out.end(), p, p + samples_.size() * sizeof(int16_t));
}

void PcmResampler::destroySpeex() {
  if (speex_ != nullptr) speex_resampler_destroy(speex_);
  speex_ = nullptr;
}

}  // namespace vyn
