/*
 * Holds the bookkeeping and decisions around pulling audio for playout: counting gaps, waiting
 * briefly for late data, and holding a stream back until enough is buffered. The two gates are
 * asked before a pull and told the outcome through onPulled, which rearms them. Times and fill
 * levels come from the caller, and nothing here sleeps or reads a clock.
 */
#include "playout_gates.h"

namespace vyn {

void StreamWatch::onPull(bool active, uint32_t fill, uint32_t got, uint32_t wanted) {
  if (!active) return;
  // The first pull of an interval always sets the minimum, since the 0 left by a reset would
  // otherwise stay the lowest.
  if (pulls == 0 || fill < lowestFill) lowestFill = fill;
  pulls += 1;
  if (got == 0) {
    emptyPulls += 1;
    gapsInSession += 1;
  } else if (got < wanted) {
    shortPulls += 1;
    gapsInSession += 1;
  }
}

void StreamWatch::resetInterval() { pulls = shortPulls = emptyPulls = lowestFill = 0; }

void StreamWatch::resetAll() {
  resetInterval();
  gapsInSession = 0;
}

void UnderrunGuard::reset() {
  timedOut_ = false;
  timeouts_ = 0;
}

bool UnderrunGuard::shouldWait(bool active, uint32_t have, uint32_t want, uint32_t waitedMs,
                               bool canWait) {
  if (maxWaitMs_ == 0 || !active) return false;
  if (have >= want) {
    timedOut_ = false;
    return false;
  }
  // After a timeout there is no more waiting until enough data has been seen, so a long gap costs
  // one wait and counts as one timeout.
  if (timedOut_ || !canWait) return false;
  if (waitedMs < maxWaitMs_) return true;
  timedOut_ = true;
  timeouts_ += 1;
  return false;
}

void UnderrunGuard::onPulled(bool active, uint32_t have, uint32_t want) {
  if (active && have >= want) timedOut_ = false;
}

void PrerollGate::configure(uint32_t thresholdFrames, uint32_t maxHoldMs) {
  threshold_ = thresholdFrames;
  maxHoldMs_ = maxHoldMs;
  restart();
}

void PrerollGate::restart() {
  // A threshold of 0 means no preroll: the gate starts open and onPulled never closes it.
  open_ = threshold_ == 0;
  holdStartMs_ = 0;
}

void PrerollGate::reset() {
  restart();
  holds_ = 0;
  holdsSession_ = 0;
}

bool PrerollGate::ready(bool active, uint32_t availableFrames, uint64_t nowMs) {
  if (!active) {
    restart();
    return true;
  }
  if (open_) return true;
  // The hold time runs only while something is buffered, so an empty stream cannot open the gate
  // by waiting.
  if (availableFrames == 0) {
    holdStartMs_ = 0;
    return false;
  }
  if (holdStartMs_ == 0) holdStartMs_ = nowMs == 0 ? 1 : nowMs;
  // A hold started at time 0 is stored as 1: never count that as a hold of 2^64 ms.
  const uint64_t held = nowMs > holdStartMs_ ? nowMs - holdStartMs_ : 0;
  // The time limit lets a sound shorter than the threshold play after all.
  if (availableFrames < threshold_ && held < maxHoldMs_) return false;
  open_ = true;
  holdStartMs_ = 0;
  holds_ += 1;
  holdsSession_ += 1;
  return true;
}

void PrerollGate::onPulled(bool active, uint32_t pulledFrames) {
  // Only a completely empty pull closes the gate; a short one leaves it open.
  if (active && open_ && threshold_ != 0 && pulledFrames == 0) {
    open_ = false;
    holdStartMs_ = 0;
  }
}

bool waitIsSafe(bool lastWriteBlocked, int64_t leadMs, uint32_t waitMs, uint32_t blockMs) {
  if (lastWriteBlocked) return true;
  // With 20 ms blocks and a 10 ms wait the lead must be at least 50 ms, which includes a fixed
  // margin of 20 ms.
  return leadMs >= static_cast<int64_t>(blockMs) + static_cast<int64_t>(waitMs) + 20;
}

uint32_t estimateOutFrames(uint32_t ringBytes, uint32_t pendingSamples, uint32_t inRate,
                           uint32_t inChannels, uint32_t outRate, uint32_t outChannels) {
  const uint32_t pending = outChannels == 0 ? 0 : pendingSamples / outChannels;
  if (inRate == 0 || inChannels == 0) return pending;
  const uint64_t frames = ringBytes / (2ull * inChannels);
  // 3840 stereo bytes are 960 frames; from 24000 to 48000 Hz they become 1920, and 200 pending
  // stereo samples add 100.
  const uint64_t total = pending + frames * outRate / inRate;
  return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

uint32_t pcmChunkBytes(uint32_t rate, uint32_t channels, uint32_t ms, uint32_t maxBytes) {
  const uint64_t frameBytes = channels == 0 ? 2 : 2ull * channels;
  if (maxBytes < frameBytes) return 0;
  uint64_t frames = static_cast<uint64_t>(rate) * ms / 1000;
  if (frames < 1) frames = 1;
  const uint64_t fit = maxBytes / frameBytes;
  // Always whole frames: 20 ms of 48000 Hz stereo is 960 frames or 3840 bytes, but a maxBytes of
  // 1001 cuts it to 250 frames or 1000 bytes.
  return static_cast<uint32_t>(frameBytes * (fit < frames ? fit : frames));
}

}  // namespace vyn
