// Per-stream gates of the mixer thread, driven with numbers alone (no threads, no clock reads):
//
// - StreamWatch counts the pulls of a started stream that came back short or empty.
// - UnderrunGuard lets the mixer wait up to a maximum for late input, once per shortfall.
// - PrerollGate holds a started stream back until enough output frames are queued or the hold
//   has lasted its maximum; a pull that finds the stream dry re-arms it.
//
// And the helpers: whether a late-input wait is safe for the output's lead, an estimate of the
// output frames a stream holds, and the size of a read chunk.
#pragma once

#include <stdint.h>

namespace vyn {

class StreamWatch {
 public:
  void onPull(bool active, uint32_t fill, uint32_t got, uint32_t wanted);
  void resetInterval();  // pulls, short, empty, lowest fill
  void resetAll();       // and the session's gaps

  uint32_t pulls = 0;
  uint32_t shortPulls = 0;
  uint32_t emptyPulls = 0;
  uint32_t lowestFill = 0;
  uint64_t gapsInSession = 0;
};

class UnderrunGuard {
 public:
  explicit UnderrunGuard(uint32_t maxWaitMs) : maxWaitMs_(maxWaitMs) {}
  void reset();  // not timed out, no time-outs
  // True while the mixer should wait for late input for this stream.
  bool shouldWait(bool active, uint32_t have, uint32_t want, uint32_t waitedMs, bool canWait);
  void onPulled(bool active, uint32_t have, uint32_t want);

  uint32_t maxWaitMs() const { return maxWaitMs_; }
  bool timedOut() const { return timedOut_; }
  uint32_t timeouts() const { return timeouts_; }  // in the session

 private:
  uint32_t maxWaitMs_;
  bool timedOut_ = false;
  uint32_t timeouts_ = 0;
};

class PrerollGate {
 public:
  void configure(uint32_t thresholdFrames, uint32_t maxHoldMs);  // then restart()
  void restart();  // open only without a threshold; not holding
  void reset();    // restart() and both hold counts 0
  bool ready(bool active, uint32_t availableFrames, uint64_t nowMs);
  void onPulled(bool active, uint32_t pulledFrames);

  uint32_t threshold() const { return threshold_; }
  uint32_t maxHoldMs() const { return maxHoldMs_; }
  bool open() const { return open_; }
  uint32_t holds() const { return holds_; }  // in the interval
  void resetIntervalHolds() { holds_ = 0; }
  uint64_t holdsInSession() const { return holdsSession_; }

 private:
  uint32_t threshold_ = 0;
  uint32_t maxHoldMs_ = 0;
  bool open_ = true;
  uint64_t holdStartMs_ = 0;  // 0: not holding
  uint32_t holds_ = 0;
  uint64_t holdsSession_ = 0;
};

// True when the last write blocked (the output paces the loop), else only when the lead over real
// time covers a block, the wait and 20 ms.
bool waitIsSafe(bool lastWriteBlocked, int64_t leadMs, uint32_t waitMs, uint32_t blockMs);

// Output frames held in a ring of input bytes plus samples already converted (outChannels each).
uint32_t estimateOutFrames(uint32_t ringBytes, uint32_t pendingSamples, uint32_t inRate,
                           uint32_t inChannels, uint32_t outRate, uint32_t outChannels);

// Bytes of whole frames for `ms` of PCM (at least one frame), at most maxBytes; 0 when maxBytes
// holds no frame.
uint32_t pcmChunkBytes(uint32_t rate, uint32_t channels, uint32_t ms, uint32_t maxBytes);

}  // namespace vyn
