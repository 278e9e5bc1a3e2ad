// Deferred audio acknowledgements: which audio frame from the phone is due for its media ack, when,
// and with which timestamp; and the underflow notifications of started streams.
//
// The phone sends PCM frames on channels 9 (media), 8 (guidance) and 16 (system) and expects one
// ack per frame, with at most a window of frames outstanding. With deferred acks a frame is acked
// only once the audio output has played (or dropped) all of its bytes, so the phone's sending
// follows the car's playback; a frame left unplayed for too long is acked anyway.
//
// Streams: 0 media (channel 9), 1 guidance (channel 8), 2 system (channel 16); every other channel
// is ignored by every operation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <mutex>

namespace vyn {

// Monotonic clock in ns, wall clock (time of day) in ns, monotonic clock in seconds.
uint64_t monoNs();
uint64_t wallNs();
double monoS();

// Stream index to channel: {9, 8, 16}; any other stream gives channel 0.
uint8_t audioChannelForStream(int stream);
// Channel to stream index; -1 for a channel that carries no audio stream.
int audioStreamForChannel(uint8_t channel);
// Order in which the streams are drained and logged: guidance, media, system.
extern const int kAudioLogOrder[3];
// "media", "guidance", "system".
const char* audioStreamName(int stream);

struct MediaAckLedger {
  struct Frame {
    uint32_t bytesLeft = 0;   // PCM bytes of the frame not yet played
    uint64_t receivedNs = 0;  // monotonic receive time
  };
  struct Counters {
    uint32_t acked = 0;
    uint32_t forced = 0;
    uint32_t windowFullCount = 0;
    uint32_t maxQueued = 0;
  };
  std::deque<Frame> frames;   // oldest first
  uint32_t played = 0;        // fully played frames at the front of the queue
  uint32_t skipBytes = 0;     // bytes still to be reported for frames already acked by force
  uint32_t window = 0;
  bool windowFull = false;
  Counters session;
  Counters interval;

  void reset(uint32_t newWindow);
};

class AudioAcks {
 public:
  using AckSendFn = bool (*)(uint8_t channel, uint64_t timestampNs, void* user);
  using UnderflowSendFn = bool (*)(uint8_t channel, void* user);
  // Clock source (monotonic and wall, both in ns); the default reads the system clocks.
  struct Clock {
    uint64_t (*mono)(void* user) = nullptr;
    uint64_t (*wall)(void* user) = nullptr;
    void* user = nullptr;
  };

  AudioAcks();
  AudioAcks(const AudioAcks&) = delete;
  AudioAcks& operator=(const AudioAcks&) = delete;

  // The window from "VYN_AA_MAX_UNACKED": 4 to 64, default 10.
  static int window();

  void startSession();
  bool onFrame(uint8_t channel, uint32_t pcmBytes);
  bool consumed(uint8_t channel, uint32_t bytes);
  void drain(AckSendFn send, void* user);
  void onStreamStart(uint8_t channel, AckSendFn send, void* user);
  bool hasPending();
  bool postUnderflow(uint8_t channel);
  void drainUnderflows(UnderflowSendFn send, void* user);
  void logStats(bool sessionTotals, bool force);
  void logSessionEnd(bool force);

  // Requested flags; they take effect at the next startSession.
  void setDeferred(bool on) { deferred = on; }
  void setUnderflowReports(bool on) { underflowReports = on; }

  // Replaces the clock (before a session starts). The session measures its own times on it too.
  void setClock(const Clock& c) { clock_ = c; }
  // The clock's monotonic time in ns.
  uint64_t nowNs() const;

  bool deferredInForce() const { return deferredActive; }
  bool underflowReportsInForce() const { return underflowReportsActive; }
  uint32_t windowFrames() const { return maxUnacked; }
  uint64_t forceTimeNs() const { return forceNs; }
  bool ackTimestamps() const { return ackTimes; }
  // Copy of one stream's ledger, taken under the lock.
  MediaAckLedger ledger(int stream);
  uint32_t underflowsSentFor(int stream);

 private:
  uint64_t wallNowNs() const;
  double nowS() const { return static_cast<double>(nowNs()) / 1e9; }

  bool deferred = false;
  bool deferredActive = false;
  uint32_t maxUnacked = 10;
  uint64_t forceNs = 1000000000ull;
  bool ackTimes = true;
  MediaAckLedger streams[3];  // media, guidance, system
  std::mutex mutex;
  double lastLogSec = 0;
  uint32_t forcedLogLines = 0;
  bool underflowReports = false;
  bool underflowReportsActive = false;
  uint32_t pendingUnderflows[3] = {0, 0, 0};
  uint32_t underflowsSent[3] = {0, 0, 0};
  Clock clock_;
};

}  // namespace vyn
