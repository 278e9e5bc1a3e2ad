// A stream's real sample rate, measured from the phone's presentation timestamps and snapped to a
// known rate, so that a stream whose announced rate is missing or wrong is still converted right.
//
// PtsRateMeter counts the bytes of the frames from the first timestamp until one lies at least
// 200 ms later (the bytes of that last frame lie after its timestamp and are not counted), then
// snaps bytes / (2 x channels) per second to a candidate (within 25 %) or to kRates (within 8 %).
// StreamRate keeps the stream's current rate: a measured rate replaces it only when the phone
// announced none; a contradicted announcement is reported once per start and kept.
//
// No locks: used by the session thread only.
#pragma once

#include <stdint.h>

namespace vyn {

class PtsRateMeter {
 public:
  static constexpr uint32_t kRates[8] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000};
  static constexpr uint32_t kMaxCandidates = 4;
  static constexpr uint64_t kWindowUs = 200000;

  void reset();  // clears all but the candidates
  void setCandidates(const uint32_t* rates, uint32_t count);  // at most 4 are kept
  // The snapped rate once decided (then always the same until reset), else 0. Channels 0 count 1.
  uint32_t add(uint64_t ptsUs, uint32_t bytes, uint32_t channels);

  // The table entry nearest to rate (the first on a tie) when within `percent` of it, else 0.
  static uint32_t snapTo(uint32_t rate, const uint32_t* table, uint32_t count, uint32_t percent);
  static uint32_t snap(uint32_t rate) { return snapTo(rate, kRates, 8, 8); }

  uint32_t rate() const { return rate_; }
  bool done() const { return done_; }

 private:
  uint64_t firstPts_ = 0;
  uint64_t bytes_ = 0;
  uint32_t frames_ = 0;
  uint32_t rate_ = 0;
  bool done_ = false;
  uint32_t candidates_[kMaxCandidates] = {};
  uint32_t candidateCount_ = 0;
};

class StreamRate {
 public:
  // Channels 0 becomes 1; sets the meter's candidates; then reset().
  void configure(uint32_t nominal, const uint32_t* candidates, uint32_t count, uint32_t channels);
  void reset();  // current = nominal, nothing announced, meter collecting
  // At a stream start; 0 = no rate announced (the current rate stays).
  void start(uint32_t announcedRate);
  // At each frame: true when the current rate changed (the caller reconfigures its resampler).
  // *mismatch (when given) is 0, or once per start the measured rate that contradicts an
  // announced one.
  bool frame(uint64_t ptsUs, uint32_t bytes, uint32_t* mismatch);

  uint32_t rate() const { return current_; }
  uint32_t nominal() const { return nominal_; }
  uint32_t channels() const { return channels_; }
  bool announced() const { return announced_; }
  const PtsRateMeter& meter() const { return meter_; }

 private:
  PtsRateMeter meter_;
  uint32_t nominal_ = 48000;
  uint32_t current_ = 48000;
  uint32_t channels_ = 1;
  bool announced_ = false;
  bool mismatchReported_ = false;
};

}  // namespace vyn
