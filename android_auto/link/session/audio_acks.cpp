/*
 * Keeps a queue of unacknowledged frames per audio stream and matches the byte counts reported by
 * playback against it. A frame is appended on arrival, reported bytes are used up from the oldest
 * unplayed frame onwards, and a drain takes finished or overdue frames off the front and passes
 * them to a send callback. One mutex guards the queues and underflow counters; callbacks run after
 * it is released, so a slow send does not hold up a thread that reports playback. startSession
 * comes first: it puts the requested flags and environment settings into force and clears the
 * previous session's queues.
 */
#include "audio_acks.h"

#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "protocol.h"
#include "vyn_env.h"
#include "vyn_log.h"
#include "vyn_number.h"

namespace vyn {

namespace {

const char kTag[] = "[AASession] ";
// Indexed by stream, so the order must match kStreamName and the streams array.
const uint8_t kChannel[3] = {kChMedia, kChGuidance, kChSystemAudio};
const char* const kStreamName[3] = {"media", "guidance", "system"};
constexpr uint32_t kForcedLogLimit = 5;
constexpr double kStatsIntervalS = 30.0;

// A signed number with base detection (0x hexadecimal, leading 0 octal); false when the variable
// is unset, empty or does not start with a number.
bool envNumber(const char* name, long& value) {
  long long v = 0;
  VynNumResult r = vyn_number(getenv(name), kVynNumAutoBase, LONG_MIN, LONG_MAX, &v);
  // An out-of-range number still counts as set and is used at the limit it was clamped to, so
  // callers apply their own narrower range afterwards.
  if (r != kVynNumOk && r != kVynNumClamped) return false;
  value = static_cast<long>(v);
  return true;
}

uint64_t systemMono(void*) { return monoNs(); }
uint64_t systemWall(void*) { return wallNs(); }

}  // namespace

uint64_t monoNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t wallNs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000000ull + static_cast<uint64_t>(tv.tv_usec) * 1000ull;
}

double monoS() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const int kAudioLogOrder[3] = {1, 0, 2};

void MediaAckLedger::reset(uint32_t newWindow) {
  frames.clear();
  played = 0;
  skipBytes = 0;
  window = newWindow;
  windowFull = false;
  session = Counters();
  interval = Counters();
}

AudioAcks::AudioAcks() {
  clock_.mono = systemMono;
  clock_.wall = systemWall;
}

uint64_t AudioAcks::nowNs() const { return clock_.mono(clock_.user); }
uint64_t AudioAcks::wallNowNs() const { return clock_.wall(clock_.user); }

// Values up to 3, negative ones included, give 4 and values above 64 give 64; an unset or
// unreadable variable gives 10.
int AudioAcks::window() {
  long v = 0;
  if (!envNumber("VYN_AA_MAX_UNACKED", v)) return 10;
  if (v <= 3) return 4;
  if (v > 64) return 64;
  return static_cast<int>(v);
}

void AudioAcks::startSession() {
  // Copied once per session, so a later setDeferred cannot switch modes while frames are queued.
  deferredActive = deferred;
  maxUnacked = static_cast<uint32_t>(window());
  long forceMs = 1000;
  if (!envNumber("VYN_AA_ACK_FORCE_MS", forceMs)) forceMs = 1000;
  // The result is 0 to 60000 ms; 0 turns forced acks off, because drain tests forceNs for zero.
  forceMs = std::min(60000L, std::max(0L, forceMs));
  forceNs = static_cast<uint64_t>(forceMs) * 1000000ull;
  ackTimes = vyn_env_bool("VYN_AA_ACK_TIMES") != 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (MediaAckLedger& s : streams) s.reset(maxUnacked != 0 ? maxUnacked : 1);
    for (int i = 0; i < 3; ++i) {
      pendingUnderflows[i] = 0;
      underflowsSent[i] = 0;
    }
    underflowReportsActive = underflowReports;
  }
  lastLogSec = nowS();
  forcedLogLines = 0;
}

// False means the ledger did not take the frame: deferral is off or the channel has no audio
// stream. On true the frame stays queued until drain or onStreamStart removes it.
bool AudioAcks::onFrame(uint8_t channel, uint32_t pcmBytes) {
  int s = audioStreamForChannel(channel);
  if (!deferredActive || s < 0) return false;
  std::lock_guard<std::mutex> lock(mutex);
  MediaAckLedger& l = streams[s];
  size_t oldLength = l.frames.size();
  l.frames.push_back({pcmBytes, nowNs()});
  uint32_t length = static_cast<uint32_t>(l.frames.size());
  // An empty frame has no bytes for consumed to report, so it counts as played at once if all
  // frames before it are played. With 2 frames queued and played at 2, it moves played to 3;
  // behind an unplayed frame it has to wait its turn.
  if (pcmBytes == 0 && l.played == oldLength) l.played = length;
  l.session.maxQueued = std::max(l.session.maxQueued, length);
  l.interval.maxQueued = std::max(l.interval.maxQueued, length);
  // Counts each filling of the window once. With a window of 10, the tenth queued frame counts and
  // an eleventh does not; drain must first bring the queue below 10 before it can count again.
  if (!l.windowFull && length >= l.window) {
    l.windowFull = true;
    l.session.windowFullCount += 1;
    l.interval.windowFullCount += 1;
  }
  return true;
}

// Returns whether the oldest frame is now ready to be acked, which also holds if an earlier report
// finished it and no drain has run since.
bool AudioAcks::consumed(uint8_t channel, uint32_t bytes) {
  int s = audioStreamForChannel(channel);
  if (s < 0 || bytes == 0) return false;
  std::lock_guard<std::mutex> lock(mutex);
  MediaAckLedger& l = streams[s];
  // Bytes of frames already acked by force are absorbed first, otherwise their late playback would
  // be credited to newer frames. With skipBytes at 3096, a report of 4096 leaves 1000 for the
  // queue.
  uint32_t skip = std::min(l.skipBytes, bytes);
  l.skipBytes -= skip;
  bytes -= skip;
  // One report may finish several frames or only part of one; bytes beyond the last queued frame
  // are discarded.
  while (bytes > 0 && l.played < l.frames.size()) {
    MediaAckLedger::Frame& f = l.frames[l.played];
    uint32_t take = std::min(f.bytesLeft, bytes);
    f.bytesLeft -= take;
    bytes -= take;
    if (f.bytesLeft == 0) l.played += 1;
  }
  return !l.frames.empty() && l.frames.front().bytesLeft == 0;
}

void AudioAcks::drain(AckSendFn send, void* user) {
  if (!deferredActive) return;
  uint64_t now = nowNs();
  // Converts monotonic receive times to wall time: with the monotonic clock at 5 s and the wall
  // clock at 1005 s, a frame received at 3 s is stamped 1003 s.
  uint64_t offset = wallNowNs() - now;
  std::vector<uint64_t> removed[3];
  uint32_t forcedNow[3] = {0, 0, 0};
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (int s = 0; s < 3; ++s) {
      MediaAckLedger& l = streams[s];
      while (!l.frames.empty()) {
        MediaAckLedger::Frame& f = l.frames.front();
        if (f.bytesLeft > 0) {
          // The comparison before the subtraction keeps the unsigned age from wrapping to a huge
          // value, which would make a frame due at once.
          bool due = forceNs != 0 && now >= f.receivedNs && now - f.receivedNs >= forceNs;
          // Stops at the first frame that is neither played nor overdue, so acks keep the order of
          // arrival.
          if (!due) break;
          l.skipBytes += f.bytesLeft;
          l.session.forced += 1;
          l.interval.forced += 1;
          forcedNow[s] += 1;
        }
        removed[s].push_back(f.receivedNs);
        l.frames.pop_front();
        // A forced frame was not counted in played, which may therefore already be 0 here.
        if (l.played > 0) l.played -= 1;
      }
      uint32_t n = static_cast<uint32_t>(removed[s].size());
      l.session.acked += n;
      l.interval.acked += n;
      if (l.frames.size() < l.window) l.windowFull = false;
    }
  }
  for (int s : kAudioLogOrder) {
    uint8_t channel = kChannel[s];
    for (uint64_t receivedNs : removed[s]) {
      uint64_t ts = ackTimes ? receivedNs + offset : 0;
      // A failed send ends this stream's acks for this drain; the other streams are still tried.
      if (!send(channel, ts, user)) break;
    }
    if (forcedNow[s] > 0 && forcedLogLines < kForcedLogLimit) {
      forcedLogLines += 1;
      vyn_log(kTag,
              "%s: %u audio ack(s) forced after %u ms unacked (the mixer is not taking this "
              "stream: no output device, or the car has not granted the source yet)%s\n",
              kStreamName[s], forcedNow[s], static_cast<unsigned>(forceNs / 1000000ull),
              forcedLogLines == kForcedLogLimit ? "; not logged again this session" : "");
    }
  }
  logStats(false, false);
}

// Acks whatever is left from before the start, played or not, and clears skipBytes so that old
// debts cannot swallow the new stream's first bytes.
void AudioAcks::onStreamStart(uint8_t channel, AckSendFn send, void* user) {
  int s = audioStreamForChannel(channel);
  if (!deferredActive || s < 0) return;
  std::vector<uint64_t> taken;
  {
    std::lock_guard<std::mutex> lock(mutex);
    MediaAckLedger& l = streams[s];
    for (const MediaAckLedger::Frame& f : l.frames) taken.push_back(f.receivedNs);
    uint32_t n = static_cast<uint32_t>(taken.size());
    l.session.acked += n;
    l.interval.acked += n;
    l.frames.clear();
    l.played = 0;
    l.skipBytes = 0;
    l.windowFull = false;
  }
  uint64_t offset = wallNowNs() - nowNs();
  for (uint64_t receivedNs : taken) send(channel, ackTimes ? receivedNs + offset : 0, user);
}

// Unplayed frames count too, since the force time can make them due without any further playback
// report.
bool AudioAcks::hasPending() {
  if (!deferredActive) return false;
  std::lock_guard<std::mutex> lock(mutex);
  for (const MediaAckLedger& l : streams) {
    if (!l.frames.empty()) return true;
  }
  return false;
}

bool AudioAcks::postUnderflow(uint8_t channel) {
  int s = audioStreamForChannel(channel);
  if (s < 0) return false;
  std::lock_guard<std::mutex> lock(mutex);
  if (underflowReportsActive) pendingUnderflows[s] += 1;
  return underflowReportsActive;
}

// Several underflows posted between two drains become one notification: 3 pending on a stream lead
// to a single send.
void AudioAcks::drainUnderflows(UnderflowSendFn send, void* user) {
  uint32_t pending[3];
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!underflowReportsActive) return;
    for (int i = 0; i < 3; ++i) {
      pending[i] = pendingUnderflows[i];
      pendingUnderflows[i] = 0;
    }
  }
  for (int s : kAudioLogOrder) {
    if (pending[s] == 0) continue;
    bool sent = send(kChannel[s], user);
    uint32_t number;
    {
      std::lock_guard<std::mutex> lock(mutex);
      number = ++underflowsSent[s];
    }
    // Logs numbers 1 to 5, then 50, 100 and so on, so a stream that keeps running dry does not
    // flood the log.
    if (number <= 5 || number % 50 == 0) {
      vyn_log(kTag, "%s ran dry: AudioUnderflowNotification (0x800b) #%u to the phone %s\n",
              kStreamName[s], number, sent ? "sent" : "SEND FAILED");
    }
  }
}

// Periodic calls print the interval counters at most once per 30 s; session totals skip that wait.
// The force flag matters only with deferral off, where it allows the one-line notice.
void AudioAcks::logStats(bool sessionTotals, bool force) {
  if (!deferredActive) {
    if (sessionTotals && force) vyn_log("[Feature] ", "deferred_acks=off (audio acked on arrival)");
    return;
  }
  double now = nowS();
  if (!sessionTotals && now - lastLogSec < kStatsIntervalS) return;
  double previous = lastLogSec;
  lastLogSec = now;
  std::string entries[3];
  bool any = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (int s : kAudioLogOrder) {
      MediaAckLedger& l = streams[s];
      const MediaAckLedger::Counters& c = sessionTotals ? l.session : l.interval;
      // A stream with nothing acked is still listed while frames are queued, which shows a stalled
      // output.
      if (c.acked == 0 && l.frames.empty()) continue;
      char entry[160];
      snprintf(entry, sizeof entry, " %s: acked=%u forced=%u window_full=%u max_unacked=%u/%u;",
               kStreamName[s], c.acked, c.forced, c.windowFullCount, c.maxQueued, l.window);
      entries[s] = entry;
      any = true;
    }
    // The interval restarts even when nothing was printed, in step with lastLogSec, so the next
    // line's counts match the seconds it states.
    for (MediaAckLedger& l : streams) l.interval = MediaAckLedger::Counters();
  }
  const std::string& g = entries[1];
  const std::string& m = entries[0];
  const std::string& y = entries[2];
  if (sessionTotals) {
    vyn_log("[Feature] ", "deferred_acks=on force_ms=%u%s%s%s%s\n",
            static_cast<unsigned>(forceNs / 1000000ull), g.c_str(), m.c_str(), y.c_str(),
            any ? "" : " no audio");
  } else if (any) {
    vyn_log(kTag, "deferred audio acks, last %.0f s:%s%s%s\n", now - previous, g.c_str(),
            m.c_str(), y.c_str());
  }
}

void AudioAcks::logSessionEnd(bool force) {
  logStats(true, force);
  if (underflowReportsActive) {
    uint32_t sent[3];
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (int i = 0; i < 3; ++i) sent[i] = underflowsSent[i];
    }
    vyn_log("[Feature] ",
            "underflow_reports=on guidance=%u media=%u system=%u (0x800b sent this session)\n",
            sent[1], sent[0], sent[2]);
  }
}

// The index is not checked and must be 0 to 2. The copy includes the whole frame queue and does
// not follow later changes.
MediaAckLedger AudioAcks::ledger(int stream) {
  std::lock_guard<std::mutex> lock(mutex);
  return streams[stream];
}

uint32_t AudioAcks::underflowsSentFor(int stream) {
  std::lock_guard<std::mutex> lock(mutex);
  return underflowsSent[stream];
}

}  // namespace vyn
