// The browser-audio backend: the phone's three streams (media on channel 9, guidance on 8, system
// sound on 16) kept in rings, resampled, mixed with ducking and a drift trim on the media, and
// played on the head unit's audio output by one mixer thread in real-time pace.
//
// Every byte that arrives is credited once through consumedHook: when the mixer reads it, when
// the ring drops it on overflow, when it is discarded, or on arrival while the output has failed
// or when it is part of a partial frame at the end of a message (the rings hold whole frames).
// Bytes still queued when a session ends are not credited.
//
// Threads:
// - session thread: onFrame, onStreamState (ring writes, rate meter, flags, discard at a media
//   stop);
// - mixer thread (one per backend): mixerLoop, the only reader of the rings and the only writer
//   of the output, with the statistics and the resampler supervision;
// - runner thread: onSessionEnded, stop and the destructor, after the session stopped feeding.
// Each ring has its own lock. routeLock guards the route fields only; it is held briefly, never
// with another lock and never while sleeping or writing. Values one thread writes and the other
// reads are atomics. The hooks are called from the session and the mixer thread.
//
// The car audio route: the mixer asks for the connection while something is started or queued,
// nothing is taken from the rings until it is granted, and the idle rules give it back. Route
// workers (audio_route.h) call routeGranted and releaseDone on their own threads; the destructor
// disarms the route first, so no worker calls into a backend that is going.
//
// The clock (nowMs) can be replaced for the timed rules; the mixer thread's sleeps are real.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "asound_device.h"
#include "audio_backend.h"
#include "audio_config.h"
#include "audio_mixer.h"
#include "audio_route.h"
#include "audio_streams.h"
#include "drift_loops.h"
#include "pcm_resampler.h"
#include "pcm_ring.h"
#include "playout_gates.h"
#include "protocol.h"
#include "stream_rate.h"
#include "vyn_clock.h"

namespace vyn {

constexpr int kStreamCount = 3;  // 0 media, 1 guidance, 2 system
constexpr uint8_t kChannel[kStreamCount] = {kChMedia, kChGuidance, kChSystemAudio};
constexpr uint32_t kMixChannels[kStreamCount] = {2, 1, 1};
constexpr uint32_t kDefaultRate[kStreamCount] = {48000, 48000, 16000};
constexpr uint32_t kRingBytes[kStreamCount] = {384000, 768000, 128000};
constexpr uint32_t kOfferedMedia[1] = {48000};
constexpr uint32_t kOfferedGuidance[2] = {16000, 48000};
constexpr uint32_t kOfferedSystem[1] = {16000};


struct StreamInput {
  StreamInput() : guard(30) {}

  PcmRing* ring = nullptr;
  std::atomic<uint32_t> rate{48000};
  std::atomic<bool> started{false};
  std::atomic<bool> resetPending{false};
  std::atomic<uint32_t> framesSinceStart{0};
  std::atomic<uint32_t> startCount{0};
  uint32_t framesTotal = 0;
  StreamRate rateMeter;
  PcmResampler resampler;
  uint32_t resamplerRate = 0;
  std::vector<int16_t> resampled;
  StreamWatch watch;
  UnderrunGuard guard;
  PrerollGate preroll;
  uint32_t seenStartCount = 0;
  bool fadeInPending = false;
  bool dry = false;
  uint64_t underflowAtMs = 0;
  uint64_t writtenAtUnderflow = 0;
  uint32_t underflows = 0;
};

enum RouteState : int32_t { kRouteIdle = 0, kRouteRequested = 1, kRouteGranted = 2,
                            kRouteReleasing = 3 };

class BrowserAudio : public AudioBackend {
 public:
  BrowserAudio();
  ~BrowserAudio() override;
  BrowserAudio(const BrowserAudio&) = delete;
  BrowserAudio& operator=(const BrowserAudio&) = delete;

  bool init(const BrowserConfig& config);  // false when the output library did not load
  void onFrame(uint8_t channel, const uint8_t* data, uint32_t len, uint64_t timestamp) override;
  void onStreamState(uint8_t channel, bool started, uint32_t rate, uint32_t channels) override;
  void onSessionEnded() override;
  void onMicClosed() override;
  void stop() override;
  void setMediaGain(float gain);

  // Replaces the millisecond clock (a default vyn_clock restores the monotonic clock). Set before
  // the mixer runs; it is read on the mixer thread and the caller's.
  void setClock(vyn_clock clock);
  uint64_t nowMs() const;

  // Crediting and streams.
  void consumed(int stream, uint32_t bytes);
  void discard(int stream);
  void setResampler(PcmResampler::Engine engine, const char* reason);
  static const char* engineName(PcmResampler::Engine engine);
  void ensureMixer();
  void stopMixer();

  // Mixer thread.
  static void* mixerThunk(void* self);
  // The mixer's loop, one output block a turn, in the steps below.
  void mixerLoop();
  // What the mixer carries from one block to the next: the block's size and buffers, and the
  // pacing against the device (frames written since `t0`, the last write's outcome).
  struct MixBlock {
    std::vector<int16_t> in[kStreamCount];
    std::vector<int16_t> out;
    uint32_t frames = 0;
    uint32_t ms = 0;
    uint32_t outRate = 0;
    uint64_t t0 = 0;
    uint64_t framesWritten = 0;
    uint32_t failedWrites = 0;
    bool lastWriteBlocked = false;
    bool routed = false;  // this block's route, as pullStreams found it
    bool active[kStreamCount] = {}, ready[kStreamCount] = {}, pulled[kStreamCount] = {},
         audible[kStreamCount] = {};
  };
  bool startMixing(MixBlock& b);
  void fitBlock(MixBlock& b);
  void routeForQueued(uint64_t nowMs);
  void pullStreams(MixBlock& b, uint64_t nowMs);
  void waitForLateInput(MixBlock& b);
  void followMediaDrift(const MixBlock& b, uint64_t nowMs);
  void mixBlock(MixBlock& b, uint64_t nowMs);
  // False when the device failed for good (the output is dropped).
  bool writeBlock(MixBlock& b);
  void paceBlock(MixBlock& b);
  // The session's audio is dropped: the output failed, every queued byte is discarded.
  void dropOutput(const char* why);
  bool openPcm();
  void raiseMixerPriority();
  // Sets the stream's resampler up for a changed `rate` and re-arms its pre-roll; true when the
  // rate had changed.
  bool followRate(int stream);
  bool pull(int stream, uint32_t frames, int16_t* out, bool* audible, uint32_t* got);
  void checkUnderflow(int stream, bool active, uint32_t got, uint32_t want, uint64_t nowMs);

  // Car audio route.
  void requestRoute(const char* reason);
  void releaseRoute(const char* reason);
  void routeGranted();
  void releaseDone();
  static void routeGrantedThunk(void* self);
  static void releaseDoneThunk(void* self);
  bool routedForPlayback();
  void routeTimers(uint64_t nowMs, bool busy);
  void refocus(const char* reason);

  // Statistics and resampler supervision (mixer thread).
  void logUnderflowFollowUp(uint64_t nowMs);
  void checkResamplerSwitch(uint64_t nowMs);
  void logStats(bool final);
  void checkResamplerHealth(uint64_t elapsedMs);

  void (*consumedHook)(uint8_t channel, uint32_t bytes, void* arg) = nullptr;
  void* consumedArg = nullptr;
  uint32_t ackWindow = 0;
  std::atomic<uint32_t> mediaFrameUs{0};
  PcmResampler::Engine engine = PcmResampler::kSpeex;
  PcmResampler::Engine configuredEngine = PcmResampler::kSpeex;
  int32_t speexQuality = 5;
  std::string switchFile;
  uint64_t lastSwitchCheckMs = 0;
  uint64_t resamplerCpuUs = 0;
  bool speexFellBack = false;
  int32_t wantedPriority = 15;
  int32_t mixerPriority = -1;
  uint64_t lastWriteMs = 0;
  uint32_t longestWriteGapMs = 0;
  uint32_t lateGaps = 0;
  uint32_t lateGapsSession = 0;
  void (*underflowHook)(uint8_t channel, void* arg) = nullptr;
  void* underflowArg = nullptr;
  uint32_t connection = 0xb8;
  bool refocusEnabled = true;
  DuckConfig duck;
  AsoundDevice device;
  StreamInput streams[kStreamCount];
  uint32_t lateInputWaitMs = 30;
  DriftControl drift;
  DriftPi driftPi;
  bool piLoop = true;
  bool driftEnabled = true;
  std::atomic<bool> driftResetPending{false};
  int32_t trimPpm = 0;
  uint32_t waitedBlocks = 0;
  uint32_t waitedMs = 0;
  uint64_t waitedBlocksSession = 0;
  uint32_t prerollMs = 60;
  pthread_t mixerThread{};
  bool mixerRunning = false;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> outputFailed{false};
  AudioMixer mixer;
  AudioRoute route;
  pthread_mutex_t routeLock;
  uint32_t grantTimeoutMs = 75000;
  uint32_t removeTimeoutMs = 20000;
  uint32_t requestHoldOffMs = 60000;
  int32_t idleReleaseSec = 10;
  int32_t promptIdleMs = 1000;
  RouteState routeState = kRouteIdle;
  uint64_t routeStateSinceMs = 0;
  uint64_t nextRequestMs = 0;
  uint64_t lastSoundMs = 0;
  uint64_t lastMediaMs = 0;
  uint64_t blocksWritten = 0;
  uint64_t lastStatsMs = 0;
  bool mediaDucked = false;

 private:
  void discardAll();
  static const char* routeStateName(RouteState state);

  vyn_clock clock_;
  std::vector<uint8_t> chunk_;    // pull: bytes read from a ring
  std::vector<uint8_t> converted_;  // pull: resampler output
};

}  // namespace vyn
