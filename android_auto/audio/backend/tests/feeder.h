// Drives a BrowserAudio as the session does: stream states, phone messages with timestamps at the
// real rate, and the two hooks counted per channel.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "browser_audio.h"

namespace vyn::test {

// The settings the backend tests use: stand-in library, no route, the configured engine.
inline BrowserConfig testConfig() {
  BrowserConfig c;
  c.connection = 0;
  c.switchFile = "";
  c.priority = 0;
  return c;
}

class Feeder {
 public:
  explicit Feeder(BrowserAudio& backend) : b_(backend) {
    b_.consumedHook = &Feeder::onConsumed;
    b_.consumedArg = this;
    b_.underflowHook = &Feeder::onUnderflow;
    b_.underflowArg = this;
  }

  static int slot(uint8_t channel) { return channel == 9 ? 0 : channel == 8 ? 1 : channel == 16 ? 2 : 3; }
  uint64_t credited(uint8_t channel) const { return credited_[slot(channel)]; }
  uint64_t creditedTotal() const { return credited_[0] + credited_[1] + credited_[2] + credited_[3]; }
  uint32_t underflows(uint8_t channel) const { return underflows_[slot(channel)]; }
  uint64_t fed(uint8_t channel) const { return fed_[slot(channel)]; }

  // One phone message now.
  void send(uint8_t channel, const uint8_t* data, uint32_t len, uint64_t ptsUs) {
    fed_[slot(channel)] += len;
    b_.onFrame(channel, data, len, ptsUs);
  }

  // A stream of raw PCM delivered in messages of msgMs, starting startMs after play() began.
  struct Track {
    uint8_t channel = 9;
    std::string pcm;          // raw 16-bit little-endian
    uint32_t rate = 48000;    // the rate the messages are timed at
    uint32_t channels = 2;
    uint32_t declaredRate = 48000;  // in the start notice; 0 = none
    uint32_t startMs = 0;
    uint32_t msgMs = 20;
    bool startNotice = true;
    bool stopAtEnd = true;
    uint32_t pauseAtMs = 0;   // a pause in the delivery (0: none), measured in audio time
    uint32_t pauseMs = 0;
    uint32_t aheadFromMs = 0;  // from this audio time on (0: never) the rest goes out at once,
                               // as a phone sending ahead; its timestamps stay at the real rate
  };

  // Delivers all tracks in real time on this thread (the phone's pace).
  void play(std::vector<Track> tracks) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    struct State {
      size_t offset = 0;
      bool started = false;
      bool done = false;
      uint64_t pts = 0;
    };
    std::vector<State> st(tracks.size());
    for (;;) {
      bool all = true;
      uint64_t nextDueMs = UINT64_MAX;
      for (size_t i = 0; i < tracks.size(); ++i) {
        Track& t = tracks[i];
        State& s = st[i];
        if (s.done) continue;
        all = false;
        uint32_t msgBytes = t.rate * t.channels * 2 * t.msgMs / 1000;
        uint64_t audioMs = uint64_t(s.offset) * 1000 / (uint64_t(t.rate) * t.channels * 2);
        if (t.aheadFromMs != 0 && audioMs > t.aheadFromMs) audioMs = t.aheadFromMs;
        uint64_t due = t.startMs + audioMs + (t.pauseMs != 0 && audioMs >= t.pauseAtMs ? t.pauseMs : 0);
        if (elapsedMs(start) < due) {
          if (due < nextDueMs) nextDueMs = due;
          continue;
        }
        if (!s.started) {
          s.started = true;
          if (t.startNotice) b_.onStreamState(t.channel, true, t.declaredRate, t.channels);
        }
        uint32_t n = uint32_t(t.pcm.size() - s.offset < msgBytes ? t.pcm.size() - s.offset : msgBytes);
        send(t.channel, reinterpret_cast<const uint8_t*>(t.pcm.data()) + s.offset, n,
             s.pts * 1000000 / (uint64_t(t.rate) * t.channels * 2));
        s.pts += n;
        s.offset += n;
        if (s.offset >= t.pcm.size()) {
          s.done = true;
          if (t.stopAtEnd) b_.onStreamState(t.channel, false, 0, 0);
        }
        nextDueMs = 0;
      }
      if (all) return;
      uint64_t now = elapsedMs(start);
      if (nextDueMs > now && nextDueMs != UINT64_MAX) sleepMs(nextDueMs - now);
    }
  }

  static void sleepMs(uint64_t ms) {
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }

 private:
  static uint64_t elapsedMs(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
  }
  static void onConsumed(uint8_t channel, uint32_t bytes, void* arg) {
    static_cast<Feeder*>(arg)->credited_[slot(channel)] += bytes;
  }
  static void onUnderflow(uint8_t channel, void* arg) {
    ++static_cast<Feeder*>(arg)->underflows_[slot(channel)];
  }

  BrowserAudio& b_;
  std::atomic<uint64_t> credited_[4] = {};
  std::atomic<uint32_t> underflows_[4] = {};
  uint64_t fed_[4] = {};
};

}  // namespace vyn::test
