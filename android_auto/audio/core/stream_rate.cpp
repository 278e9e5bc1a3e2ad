/*
 * Turns byte counts and timestamps into a rate in two layers. The meter adds up frames until its
 * window has passed and then freezes one answer; the stream object decides whether that answer may
 * replace the current rate. A 0 from the meter means either no decision yet or a measurement near
 * no known rate.
 */
#include "stream_rate.h"

namespace vyn {

// Passing kRates to snapTo() takes its address, so before C++17 it needs this definition outside
// the class.
constexpr uint32_t PtsRateMeter::kRates[8];

void PtsRateMeter::reset() {
  firstPts_ = 0;
  bytes_ = 0;
  frames_ = 0;
  rate_ = 0;
  done_ = false;
}

void PtsRateMeter::setCandidates(const uint32_t* rates, uint32_t count) {
  if (rates == nullptr) count = 0;
  if (count > kMaxCandidates) count = kMaxCandidates;
  for (uint32_t i = 0; i < count; ++i) candidates_[i] = rates[i];
  candidateCount_ = count;
}

uint32_t PtsRateMeter::add(uint64_t ptsUs, uint32_t bytes, uint32_t channels) {
  if (done_) return rate_;
  if (channels == 0) channels = 1;
  // A timestamp that does not advance past the first restarts the window, which also keeps the
  // unsigned span from wrapping or being 0.
  if (frames_ == 0 || ptsUs <= firstPts_) {
    firstPts_ = ptsUs;
    bytes_ = bytes;
    frames_ = 1;
    return 0;
  }
  const uint64_t span = ptsUs - firstPts_;
  if (frames_ == 1 || span < kWindowUs) {
    bytes_ += bytes;
    frames_ += 1;
    return 0;
  }
  // 19200 mono bytes over 200000 us are 9600 samples, times 1000000 / 200000 = 48000.
  const uint64_t measured = bytes_ / (2ull * channels) * 1000000ull / span;
  const uint32_t m = measured > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(measured);
  rate_ = candidateCount_ != 0 ? snapTo(m, candidates_, candidateCount_, 25) : snap(m);
  // Set even when nothing matched, so a rate of 0 also stays until reset().
  done_ = true;
  return rate_;
}

uint32_t PtsRateMeter::snapTo(uint32_t rate, const uint32_t* table, uint32_t count,
                              uint32_t percent) {
  if (table == nullptr || count == 0) return 0;
  uint32_t best = table[0];
  uint64_t bestDistance = rate > best ? rate - best : best - rate;
  for (uint32_t i = 1; i < count; ++i) {
    uint64_t d = rate > table[i] ? rate - table[i] : table[i] - rate;
    if (d < bestDistance) {
      best = table[i];
      bestDistance = d;
    }
  }
  // For 48000 and 8 percent, a distance of 3840 still passes and 3841 gives 0.
  if (best != 0 && bestDistance * 100 > static_cast<uint64_t>(best) * percent) return 0;
  return best;
}

void StreamRate::configure(uint32_t nominal, const uint32_t* candidates, uint32_t count,
                           uint32_t channels) {
  nominal_ = nominal;
  channels_ = channels == 0 ? 1 : channels;
  meter_.setCandidates(candidates, count);
  reset();
}

void StreamRate::reset() {
  current_ = nominal_;
  announced_ = false;
  mismatchReported_ = false;
  meter_.reset();
}

void StreamRate::start(uint32_t announcedRate) {
  meter_.reset();
  mismatchReported_ = false;
  announced_ = announcedRate != 0;
  if (announced_) current_ = announcedRate;
}

bool StreamRate::frame(uint64_t ptsUs, uint32_t bytes, uint32_t* mismatch) {
  if (mismatch != nullptr) *mismatch = 0;
  if (ptsUs == 0) return false;
  const uint32_t measured = meter_.add(ptsUs, bytes, channels_);
  if (measured == 0 || measured == current_) return false;
  if (announced_) {
    if (!mismatchReported_) {
      mismatchReported_ = true;
      if (mismatch != nullptr) *mismatch = measured;
    }
    return false;
  }
  current_ = measured;
  return true;
}

}  // namespace vyn
