// Service channels of the Android Auto session: the messages the head unit sends on them.
//
// The session (aa_session.h) answers the phone's requests on the service channels and sends the
// car's input, microphone and acknowledgements; the bodies are built here, each as a whole message
// (16-bit big-endian id, then the protobuf body), ready to be encrypted and sent in one frame.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "aa_session.h"
#include "pb.h"
#include "protocol.h"

namespace vyn {

// Queue limits of the host events.
constexpr size_t kKeyQueueMax = 64;
constexpr size_t kTouchQueueMax = 256;
constexpr size_t kMicQueueMax = 64;
constexpr uint32_t kMicChunkMax = 8192;
// A key release is queued beyond the limit (so no key stays held on the phone), up to this many
// entries more.
constexpr size_t kKeyReleaseReserve = 32;

// Appends the varint of `value` (7 bits at a time, least significant group first).
inline void putVar(std::vector<uint8_t>& out, uint64_t value) { putVarint(out, value); }

// Replies of the service channels.
std::vector<uint8_t> buildSensorStartResponse(bool ok);               // 0x8002 {1: 0 | 1}
std::vector<uint8_t> buildNightModeEvent(bool night);                 // 0x8003 {10: {1: night}}
std::vector<uint8_t> buildDrivingStatusEvent(uint8_t status);         // 0x8003 {13: {1: status}}
std::vector<uint8_t> buildChannelOpenResponse();                      // 0x0008 {1: 0}
std::vector<uint8_t> buildAvSetupResponse(uint32_t maxUnacked);       // 0x8003 {1: 2, 2: n, 3: 0}
std::vector<uint8_t> buildVideoFocusIndication(bool focused, bool unrequested);  // 0x8008
std::vector<uint8_t> buildBindingResponse();                          // 0x8003 {1: 0}
std::vector<uint8_t> buildMicOpenResponse();                          // 0x8006 {1: 0, 2: 0}
std::vector<uint8_t> buildByeByeRequest();                            // 0x000F {1: 1}

// Host events (timestamps: monotonic microseconds).
std::vector<uint8_t> buildKeyReport(const AASession::KeyOut& key, uint64_t timestampUs);
std::vector<uint8_t> buildTouchReport(const TouchEventOut& touch, uint64_t timestampUs);
std::vector<uint8_t> buildMicFrame(const uint8_t* pcm, size_t bytes, uint64_t timestampUs);

// Holds one of the session's mutexes for a scope.
class SessionLock {
 public:
  explicit SessionLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~SessionLock() { pthread_mutex_unlock(&m_); }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  pthread_mutex_t& m_;
};

// Replies of the session on the session thread: each builds its message, encrypts it and sends
// it in one frame with flags 0x0B; true when the frame was written.
bool sendSensorStartResponse(AASession& s, uint8_t channel, bool ok);
// Type 10 (night mode) and 13 (driving status) send an event on channel 1; other types send
// nothing and return true.
bool sendSensorEvent(AASession& s, int32_t type);
bool sendAvSetupResponse(AASession& s, uint8_t channel);
bool sendVideoFocusIndication(AASession& s, uint8_t channel, bool focused, bool unrequested);
bool sendBindingResponse(AASession& s, uint8_t channel);
bool sendMicOpenResponse(AASession& s, uint8_t channel);
// Input reports on channel 7 and microphone data on channel 14.
bool sendKeyEvent(AASession& s, const AASession::KeyOut& key);
bool sendTouchEvent(AASession& s, const TouchEventOut& touch);
bool sendMicFrame(AASession& s, const std::vector<uint8_t>& pcm);

// Driving status to report from the text of "VYN_DRIVING_STATUS" (atoi, 0 when unset): its low
// 8 bits.
uint8_t drivingStatusFromText(const char* text);
// Video window from "VYN_AA_VIDEO_WINDOW" (decimal 1 to 10, else 4) and the force time of a video
// acknowledgement from "VYN_AA_ACK_FORCE_MS" (decimal 1 to 59999, else 1000), from their texts.
uint32_t videoWindowFromText(const char* text);
uint32_t videoForceMsFromText(const char* text);

}  // namespace vyn
