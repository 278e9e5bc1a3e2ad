// Host events: what other threads hand the session for the phone (keys, rotary steps, touch
// reports, microphone PCM, night mode, consumed video frames), the order in which the session
// thread sends it, the input-report and microphone formats, and the pacing of video
// acknowledgements.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "aa_channels.h"
#include "pb.h"
#include "vyn_clock.h"
#include "vyn_log.h"
#include "vyn_number.h"

namespace vyn {

namespace {

const char kTag[] = "[AASession] ";

// Process-wide drop counters (posts come from any thread) and the move reports logged (session
// thread).
std::atomic<uint32_t> gKeyDrops{0};
std::atomic<uint32_t> gRotaryDrops{0};
uint32_t gMoveLines = 0;

// Any status other than kVynNumOk gives the fallback. Callers keep lo and hi inside the uint32_t
// range, so the narrowing cast loses nothing.
uint32_t decimalInRange(const char* text, long lo, long hi, uint32_t fallback) {
  long long v = 0;
  if (vyn_number(text, kVynNumWhole, lo, hi, &v) != kVynNumOk) return fallback;
  return static_cast<uint32_t>(v);
}

// The environment is read on the first call and kept for the whole process; changing the variable
// later has no effect.
uint32_t videoForceMs() {
  static const uint32_t value = videoForceMsFromText(std::getenv("VYN_AA_ACK_FORCE_MS"));
  return value;
}

// Forced video acknowledgements whose frame the consumer has not credited yet, per session: the
// credit that comes for such a frame later is absorbed, so acknowledgements never run ahead of
// what was written. Guarded by the session's stateMutex (the map itself by its own mutex).
std::mutex gForcedMutex;
std::map<const AASession*, uint32_t> gForcedUncredited;

// The reference stays valid after gForcedMutex is released because std::map does not move its
// elements when others are inserted. The count behind it is then read and changed under
// stateMutex, which both callers hold. A first use creates the entry at zero.
uint32_t& forcedUncredited(const AASession* s) {
  std::lock_guard<std::mutex> g(gForcedMutex);
  return gForcedUncredited[s];
}

// Most significant byte first: 0x0102 becomes six zero bytes, then 01 and 02.
void put8be(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Adds without leaving the 32-bit range.
int32_t saturatingAdd(int32_t a, int32_t b) {
  // The sum is formed in 64 bits, so it cannot overflow before the comparison: INT32_MAX + 5 is
  // seen as 2147483652 and clamped.
  int64_t sum = static_cast<int64_t>(a) + b;
  if (sum > INT32_MAX) return INT32_MAX;
  if (sum < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(sum);
}

}  // namespace

uint32_t videoWindowFromText(const char* text) { return decimalInRange(text, 1, 10, 4); }
uint32_t videoForceMsFromText(const char* text) { return decimalInRange(text, 1, 59999, 1000); }

uint32_t AASession::videoWindow() {
  static const uint32_t value = videoWindowFromText(std::getenv("VYN_AA_VIDEO_WINDOW"));
  return value;
}

// ---- Message bodies -----------------------------------------------------------------------

std::vector<uint8_t> buildKeyReport(const AASession::KeyOut& key, uint64_t timestampUs) {
  // The message id goes first as two bytes, high byte first; the protobuf body follows. Nested
  // messages are built in their own buffers because putLen needs the finished bytes.
  std::vector<uint8_t> m = {static_cast<uint8_t>(kMsgInputReport >> 8),
                            static_cast<uint8_t>(kMsgInputReport)};
  putKey(m, 1, kPbVarint);
  putVar(m, timestampUs);
  std::vector<uint8_t> event;
  putKey(event, 1, kPbVarint);
  putVar(event, key.code);
  std::vector<uint8_t> inner;
  // The two kinds travel in different fields of the report: rotary steps in field 6, keys in field
  // 4.
  if (key.relative) {
    putKey(event, 2, kPbVarint);
    putVar(event, static_cast<uint64_t>(static_cast<int64_t>(key.delta)));  // -1: ten bytes
    putLen(inner, 1, event);
    putLen(m, 6, inner);
  } else {
    putKey(event, 2, kPbVarint);
    putVar(event, key.down ? 1 : 0);
    putKey(event, 3, kPbVarint);
    putVar(event, 0);
    putKey(event, 4, kPbVarint);
    putVar(event, 0);
    putLen(inner, 1, event);
    putLen(m, 4, inner);
  }
  return m;
}

std::vector<uint8_t> buildTouchReport(const TouchEventOut& touch, uint64_t timestampUs) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(kMsgInputReport >> 8),
                            static_cast<uint8_t>(kMsgInputReport)};
  putKey(m, 1, kPbVarint);
  putVar(m, timestampUs);
  std::vector<uint8_t> event;
  // The count comes from the caller, so it is held to 0..5 before it indexes the pointers. With no
  // pointers the report still carries the action index and the action.
  int32_t n = touch.pointerCount;
  if (n < 0) n = 0;
  if (n > 5) n = 5;
  for (int32_t i = 0; i < n; ++i) {
    std::vector<uint8_t> pointer;
    putKey(pointer, 1, kPbVarint);
    // The cast keeps a negative coordinate at 32 bits: -1 is written as 4294967295, a five-byte
    // varint rather than ten.
    putVar(pointer, static_cast<uint32_t>(touch.pointers[i].x));
    putKey(pointer, 2, kPbVarint);
    putVar(pointer, static_cast<uint32_t>(touch.pointers[i].y));
    putKey(pointer, 3, kPbVarint);
    putVar(pointer, static_cast<uint32_t>(touch.pointers[i].id));
    putLen(event, 1, pointer);
  }
  putKey(event, 2, kPbVarint);
  putVar(event, static_cast<uint32_t>(touch.actionIndex));
  putKey(event, 3, kPbVarint);
  putVar(event, static_cast<uint32_t>(touch.action));
  putLen(m, 3, event);
  return m;
}

// Layout: two bytes of id, eight of timestamp, then raw PCM with no protobuf around it. A chunk of
// 320 bytes gives a message of 330.
std::vector<uint8_t> buildMicFrame(const uint8_t* pcm, size_t bytes, uint64_t timestampUs) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(kMsgMediaData >> 8),
                            static_cast<uint8_t>(kMsgMediaData)};
  put8be(m, timestampUs);
  if (bytes > 0) m.insert(m.end(), pcm, pcm + bytes);
  return m;
}

bool sendKeyEvent(AASession& s, const AASession::KeyOut& key) {
  // The timestamp is taken when the report is built for sending, so time spent in the queue is not
  // part of it.
  return s.sendEncrypted(kChInput, buildKeyReport(key, static_cast<uint64_t>(vyn_clock_us())));
}

bool sendTouchEvent(AASession& s, const TouchEventOut& touch) {
  return s.sendEncrypted(kChInput, buildTouchReport(touch, static_cast<uint64_t>(vyn_clock_us())));
}

bool sendMicFrame(AASession& s, const std::vector<uint8_t>& pcm) {
  return s.sendEncrypted(kChMicrophone,
                         buildMicFrame(pcm.data(), pcm.size(), static_cast<uint64_t>(vyn_clock_us())));
}

// ---- Post operations ----------------------------------------------------------------------

void AASession::postKeyEvent(uint32_t code, bool down) {
  // The decision is made under the lock, while waking and logging happen after it is released.
  bool accepted = false;
  {
    SessionLock g(stateMutex);
    if (inputBound) {
      if (keyQueue.size() < kKeyQueueMax) {
        accepted = true;
      } else if (!down && keyQueue.size() < kKeyQueueMax + kKeyReleaseReserve) {
        // A full queue must not leave a key held on the phone: the release goes in unless the
        // last queued event of this key is already a release.
        accepted = true;
        // The newest entry of this key decides. After 64 presses of key 19, its first release is
        // accepted and the second finds that release and is refused. A release of key 21 finds no
        // entry and goes in, since its press may have left in an earlier pass.
        for (auto it = keyQueue.rbegin(); it != keyQueue.rend(); ++it) {
          if (!it->relative && it->code == code) {
            accepted = it->down != 0;
            break;
          }
        }
      }
      if (accepted) {
        KeyOut k;
        k.code = code;
        k.down = down ? 1 : 0;
        keyQueue.push_back(k);
      }
    }
  }
  if (accepted) {
    wakeSessionThread();
    return;
  }
  if (++gKeyDrops <= 5) {
    vyn_log(kTag, "key %u %s dropped (input channel not bound)\n", code, down ? "down" : "up");
  }
}

void AASession::postRelativeEvent(uint32_t code, int32_t delta) {
  bool accepted = false;
  {
    SessionLock g(stateMutex);
    // A full queue refuses rotary steps too, even one that could merge into the last entry; the
    // release reserve is for keys alone.
    if (inputBound && keyQueue.size() < kKeyQueueMax) {
      accepted = true;
      // Only the last entry is merged, which keeps steps in order with the keys around them. Steps
      // +1, +1, -1 leave one entry with delta 1; a key posted in between starts a new one.
      if (!keyQueue.empty() && keyQueue.back().relative && keyQueue.back().code == code) {
        keyQueue.back().delta = saturatingAdd(keyQueue.back().delta, delta);
      } else {
        KeyOut k;
        k.code = code;
        k.delta = delta;
        k.relative = true;
        keyQueue.push_back(k);
      }
    }
  }
  if (accepted) {
    wakeSessionThread();
    return;
  }
  if (++gRotaryDrops <= 5) vyn_log(kTag, "rotary %d dropped (input channel not bound)\n", delta);
}

void AASession::postTouchEvent(const TouchEventOut& event) {
  bool accepted = false;
  {
    SessionLock g(stateMutex);
    if (touchForwarding && inputBound) {
      // A move directly after a move replaces it, even when the queue is full, so only the latest
      // position is sent. Any other action is kept as its own entry and separates the moves around
      // it.
      if (event.action == 2 && !touchQueue.empty() && touchQueue.back().action == 2) {
        touchQueue.back() = event;
        accepted = true;
      } else if (touchQueue.size() < kTouchQueueMax) {
        touchQueue.push_back(event);
        accepted = true;
      }
    }
  }
  if (accepted) wakeSessionThread();
}

void AASession::postMicData(const uint8_t* pcm, uint32_t bytes) {
  if (pcm == nullptr || bytes == 0 || bytes > kMicChunkMax) return;
  {
    SessionLock g(stateMutex);
    // When the queue is full the new chunk is dropped and the older ones stay. An accepted chunk
    // is copied, so the caller may reuse its buffer on return.
    if (!micIsOpen || micQueue.size() >= kMicQueueMax) return;
    micQueue.emplace_back(pcm, pcm + bytes);
  }
  wakeSessionThread();
}

void AASession::postVideoConsumed(uint32_t frames) {
  if (frames == 0) return;
  {
    SessionLock g(stateMutex);
    // Credits first pay off forced acknowledgements. With four frames and two forced, two are
    // pending: a report of 1 is absorbed whole, then a report of 3 loses one and leaves 2 to
    // acknowledge.
    uint32_t& forced = forcedUncredited(this);
    uint32_t absorbed = frames < forced ? frames : forced;
    forced -= absorbed;
    frames -= absorbed;
    uint64_t sum = static_cast<uint64_t>(videoConsumed) + frames;
    // Credit never exceeds the frames still pending: 5 consumed with 3 pending gives 3.
    videoConsumed = sum > videoPending ? videoPending : static_cast<uint32_t>(sum);
  }
  wakeSessionThread();
}

void AASession::postNightMode(bool night) {
  bool wake;
  {
    SessionLock g(stateMutex);
    int32_t value = night ? 1 : 0;
    if (value != nightMode) {
      nightMode = value;
      // While the sensor is not armed the new value is only stored, with no event queued.
      if (nightSensorArmed) nightModePending = true;
    }
    wake = nightModePending;
  }
  if (wake) wakeSessionThread();
}

// ---- Session thread -----------------------------------------------------------------------

void AASession::drainTouch() {
  std::deque<TouchEventOut> touches;
  std::deque<KeyOut> keys;
  std::deque<std::vector<uint8_t>> mic;
  int32_t focus;
  bool byeBye;
  bool night;
  {
    // Everything is taken in one locked step and sent after the lock is released, so posting
    // threads do not wait for the network. Requests are cleared here, so a failed send is not
    // repeated.
    SessionLock g(stateMutex);
    touches.swap(touchQueue);
    keys.swap(keyQueue);
    mic.swap(micQueue);
    focus = videoFocusRequest;
    videoFocusRequest = 0;
    byeBye = byeByeRequested;
    byeByeRequested = false;
    night = nightModePending && nightSensorArmed;
    nightModePending = false;
  }

  for (const std::vector<uint8_t>& chunk : mic) {
    if (!sendMicFrame(*this, chunk)) {
      vyn_log(kTag, "mic -> phone: SEND FAILED");
      // Drops the remaining chunks only; the other events of this pass are still tried.
      break;
    }
    uint32_t before = micChunksSent++;
    // Logs chunks 1, 251, 501 and so on.
    if (before % 250 == 0) {
      vyn_log(kTag, "mic -> phone: %u chunks sent (%u bytes each)\n", micChunksSent,
              static_cast<uint32_t>(chunk.size()));
    }
  }

  if (byeBye) {
    bool sent = tlsClient.isHandshakeComplete() && sendEncrypted(kChControl, buildByeByeRequest());
    vyn_log(kTag, "ByeByeRequest -> phone: %s\n", sent ? "sent" : "not sent (no encrypted session)");
  }

  if (night && !sendSensorEvent(*this, kSensorNightMode)) {
    vyn_log(kTag, "NIGHT_MODE event: SEND FAILED");
  }

  if (focus != 0) {
    bool ok = sendVideoFocusIndication(*this, kChVideo, focus == 1, true);
    vyn_log(kTag, "video focus -> phone: %s (unrequested) %s\n",
            focus == 1 ? "FOCUSED/projected" : "UNFOCUSED/native", ok ? "sent" : "SEND FAILED");
  }

  for (const KeyOut& k : keys) {
    bool ok = sendKeyEvent(*this, k);
    if (k.relative) {
      vyn_log(kTag, "rotary -> phone: key=%u delta=%d (%s)\n", k.code, k.delta,
              ok ? "sent" : "SEND FAILED");
    } else {
      vyn_log(kTag, "key -> phone: key=%u %s (%s)\n", k.code, k.down ? "down" : "up",
              ok ? "sent" : "SEND FAILED");
    }
    if (!ok) return;  // the rest of the keys and every touch report of this pass are dropped
  }

  for (const TouchEventOut& t : touches) {
    bool ok = sendTouchEvent(*this, t);
    // The counter advances for moves alone: the first 40 of the process are logged, other actions
    // every time.
    bool print = t.action != 2 || gMoveLines++ < 40;
    if (print) {
      bool any = t.pointerCount > 0;
      vyn_log(kTag, "touch -> phone: action=%d idx=%d n=%d first=(%d,%d) (%s)\n", t.action,
              t.actionIndex, t.pointerCount, any ? t.pointers[0].x : -1, any ? t.pointers[0].y : -1,
              ok ? "sent" : "SEND FAILED");
    }
    if (!ok) return;
  }
}

void AASession::drainVideoAcks() {
  if (!deferredVideoAcksActive) return;
  const double forceS = videoForceMs() / 1000.0;
  uint32_t normal = 0;
  bool forced = false;
  {
    SessionLock g(stateMutex);
    const double now = nowS();
    uint32_t& uncredited = forcedUncredited(this);
    if (forcedVideoAcks == 0) uncredited = 0;  // a new session: nothing forced yet
    // Consumer credit goes first and restarts the force timer. Without credit, one pass forces at
    // most one acknowledgement, and the next is due a full force time later: at 300 ms, nothing
    // after 299 ms, one after 301.
    if (videoConsumed != 0) {
      normal = videoConsumed;
      videoConsumed = 0;
      videoPending = videoPending > normal ? videoPending - normal : 0;
      lastVideoAck = now;
    } else if (videoPending != 0 && now - lastVideoAck >= forceS) {
      --videoPending;
      lastVideoAck = now;
      ++uncredited;
      forced = true;
    }
  }
  // Sending happens outside the lock, on counts already taken from the shared state; videoAcksSent
  // counts successful sends only.
  for (uint32_t i = 0; i < normal; ++i) {
    if (sendAvMediaAck(kChVideo, 0)) ++videoAcksSent;
  }
  if (forced) {
    if (sendAvMediaAck(kChVideo, 0)) ++videoAcksSent;
    // Counted even if the send failed, because the frame has already left videoPending. A nonzero
    // count also stops the next pass from clearing the uncredited number.
    ++forcedVideoAcks;
    if (forcedVideoAcks <= 5 || forcedVideoAcks % 100 == 0) {
      vyn_log(kTag, "video ack forced after %.0f ms (decoder stalled?), %u forced so far\n",
              forceS * 1000.0, forcedVideoAcks);
    }
  }
}

}  // namespace vyn
