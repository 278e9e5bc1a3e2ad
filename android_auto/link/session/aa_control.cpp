// Authentication phases and control channel 0: the version exchange, TLS carried in SSL handshake
// messages, AuthComplete, the gate every whole message passes, and the control messages.
#include <stdlib.h>
#include <string.h>

#include "aa_session.h"
#include "pb.h"

namespace vyn {

namespace {

const char kTag[] = "[AASession] ";

// No bounds check here, so the caller must make sure that at + 1 lies inside the message; the
// version case tests the length first.
uint16_t be16(const std::vector<uint8_t>& m, size_t at) {
  return static_cast<uint16_t>((m[at] << 8) | m[at + 1]);
}

}  // namespace

// The phase is set before the frame leaves, since gate() takes the answer in kVersion alone. The
// payload is id 1, major 1, the minor in big-endian order and two zero bytes; a minor of 7 goes
// out as 00 07.
bool AASession::sendVersionRequest() {
  aaMinor = aaMinorFromText(getenv("VYN_AA_MINOR"));
  vyn_log(kTag, "Sending VersionRequest (v1.%u%s)...\n", aaMinor,
          aaMinor != kDefaultMinor ? ", VYN_AA_MINOR" : "");
  const uint8_t payload[8] = {0x00, 0x01, 0x00, 0x01, static_cast<uint8_t>(aaMinor >> 8),
                              static_cast<uint8_t>(aaMinor), 0x00, 0x00};
  phase_ = AuthPhase::kVersion;
  return sendFrame(kChControl, kFlagsPlain, payload, sizeof payload);
}

// Each handshake message passes just in its own phase and in plaintext, a ping in every phase,
// encrypted or not, and everything else after authentication and encrypted. False makes
// sessionLoop() end the session, so a new message needed before authentication must get its own
// test above the last line.
bool AASession::gate(uint8_t channel, uint16_t id, size_t length, bool encrypted) {
  if (length < 2) return false;
  if (channel == kChControl && id == kMsgVersionResponse)
    return phase_ == AuthPhase::kVersion && !encrypted;
  if (channel == kChControl && id == kMsgSslHandshake)
    return phase_ == AuthPhase::kHandshake && !encrypted;
  if (channel == kChControl && id == kMsgPingRequest) return true;
  return phase_ == AuthPhase::kAuthenticated && encrypted;
}

bool AASession::sendAuthComplete() {
  // After the id, 0x08 is the tag of field 1 as a varint, here with value 0.
  static const uint8_t payload[4] = {0x00, 0x04, 0x08, 0x00};
  vyn_log(kTag, "Sent AuthCompleteNotification (Flags=0x03, 4 bytes).");
  return sendFrame(kChControl, kFlagsPlain, payload, sizeof payload);
}

// Nothing to send counts as success. The limit includes the two id bytes, and longer data is
// refused rather than split over several frames.
bool AASession::sendSslHandshake(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return true;
  std::vector<uint8_t> payload;
  payload.reserve(bytes.size() + 2);
  payload.push_back(0x00);
  payload.push_back(0x03);
  payload.insert(payload.end(), bytes.begin(), bytes.end());
  if (payload.size() > kMaxFramePayload) return false;
  return sendFrame(kChControl, kFlagsPlain, payload.data(), static_cast<uint32_t>(payload.size()));
}

// The state is written as a one-byte varint, which holds for values below 128; handleControl()
// passes 1 or 3.
bool AASession::sendAudioFocusResponse(uint8_t state) {
  const uint8_t message[4] = {0x00, 0x13, 0x08, state};
  std::vector<uint8_t> record;
  if (!tlsClient.encrypt(message, sizeof message, record)) return false;
  vyn_log(kTag, ">>> Sent AudioFocusResponse (state=%u)!\n", state);
  if (record.size() > kMaxFramePayload) return false;
  return sendFrame(kChControl, kFlagsEncrypted, record.data(),
                   static_cast<uint32_t>(record.size()));
}

// Gets the control ids above 1 that passed gate() and that dispatchServiceMessage() did not take.
// False ends the session, so cases that can live without their reply return true whatever the send
// gave.
bool AASession::handleControl(const std::vector<uint8_t>& message, uint16_t id) {
  const uint32_t length = static_cast<uint32_t>(message.size());
  switch (id) {
    case kMsgVersionResponse: {
      if (length < 8) return false;
      uint16_t major = be16(message, 2);
      uint16_t minor = be16(message, 4);
      uint16_t status = be16(message, 6);
      // The minor is not compared: any value is accepted while the major matches and the status is
      // 0.
      if (status != 0 || major != kProtocolMajor) {
        vyn_log(kTag, "Protocol refused: %u.%u status=%u\n", major, minor, status);
        return false;
      }
      vyn_log("[Feature] ", "aa_version: asked 1.%u, phone %u.%u, status %u\n", aaMinor, 1u, minor,
              0u);
      std::vector<uint8_t> hello;
      if (!tlsClient.init() || !tlsClient.startHandshake(hello) || !sendSslHandshake(hello)) {
        vyn_log(kTag, "TLS initialization failed: %s\n", tlsClient.lastError);
        return false;
      }
      // Set once the first TLS bytes are out; from then on gate() refuses a second version
      // response.
      phase_ = AuthPhase::kHandshake;
      return true;
    }
    case kMsgSslHandshake: {
      if (length <= 2) {
        vyn_log(kTag, "Empty SSL handshake message.");
        return false;
      }
      vyn_log(kTag, ">>> Received SSL Handshake from phone (%u bytes)\n", length - 2);
      std::vector<uint8_t> out;
      if (!tlsClient.processHandshakeData(message.data() + 2, length - 2, out)) {
        vyn_log(kTag, "TLS handshake failed: %s\n", tlsClient.lastError);
        return false;
      }
      // There may be nothing to answer. What there is goes out before the completion test, because
      // the last handshake bytes have to precede AuthComplete.
      if (!out.empty()) {
        if (!sendSslHandshake(out)) return false;
        vyn_log(kTag, "Sent TLS Handshake response (%u bytes).\n", static_cast<unsigned>(out.size()));
      }
      if (tlsClient.isHandshakeComplete()) {
        vyn_log(kTag, ">>> TLS Handshake Complete! Sending AuthCompleteNotification...");
        if (!sendAuthComplete()) return false;
        vyn_log(kTag, ">>> Awaiting ServiceDiscoveryRequest from phone...");
        // From here readFrame() lets encrypted frames in, and gate() demands encryption for all
        // but pings.
        phase_ = AuthPhase::kAuthenticated;
      }
      return true;
    }
    case kMsgServiceDiscoveryRequest:
      vyn_log(kTag,
              ">>> Received ServiceDiscoveryRequest from phone! Sending ServiceDiscoveryResponse...");
      return sendServiceDiscoveryResponse();
    case kMsgPingRequest: {
      vyn_log(kTag, ">>> Received PingRequest. Replying with PingResponse...");
      std::vector<uint8_t> reply = {0x00, 0x0C};
      // Echoes a leading varint field 1: bytes are copied up to and including the first one
      // without the high bit, so a body of 08 96 01 returns as 00 0C 08 96 01. Otherwise the reply
      // is the bare id. The 16-byte cap bounds a varint that does not end.
      if (length >= 4 && message[2] == 0x08) {
        reply.push_back(0x08);
        for (size_t i = 3; i < length && reply.size() < 16; ++i) {
          reply.push_back(message[i]);
          if ((message[i] & 0x80) == 0) break;
        }
      }
      sendFrame(kChControl, kFlagsPlain, reply.data(), static_cast<uint32_t>(reply.size()));
      return true;
    }
    case kMsgNavigationFocusRequest: {
      int32_t type = pbFirstVarint(message, 2, 1);
      static const uint8_t answer[4] = {0x00, 0x0E, 0x08, 0x02};
      bool sent = sendEncrypted(kChControl, answer, sizeof answer);
      vyn_log(kTag, ">>> NavigationFocusRequest (type=%d) -> NavigationFocusResponse(PROJECTED) %s\n",
              type, sent ? "sent" : "SEND FAILED");
      return true;
    }
    case kMsgByeByeRequest: {
      int32_t reason = pbFirstVarint(message, 2, 1);
      static const uint8_t answer[2] = {0x00, 0x10};
      bool sent = sendEncrypted(kChControl, answer, sizeof answer);
      vyn_log(kTag,
              ">>> ByeByeRequest from the phone (reason=%d%s, %u media frames this session): "
              "ByeByeResponse %s, ending the session\n",
              reason, reason == 1 ? " = quit" : "", mediaFrames, sent ? "sent" : "SEND FAILED");
      // Ends the session even when the answer could not be sent.
      return false;
    }
    case kMsgByeByeResponse:
      vyn_log(kTag, ">>> ByeByeResponse from the phone: ending the session cleanly");
      return false;
    case kMsgVoiceSessionRequest: {
      int32_t v = pbFirstVarint(message, 2, 1);
      vyn_log(kTag, ">>> VoiceSessionRequest: %s\n", v == 1 ? "START" : v == 2 ? "STOP" : "?");
      return true;
    }
    case kMsgAudioFocusRequest: {
      uint32_t request = length >= 4 ? message[3] : 0;
      // Request 4 is answered with state 3, every other value with state 1, including the 0 used
      // when the message is too short to hold the field.
      uint8_t state = request == 4 ? 3 : 1;
      vyn_log(kTag,
              ">>> Received AudioFocusRequest on Channel 0 (request=%u)! Sending "
              "AudioFocusResponse(state=%u)...\n",
              request, state);
      sendAudioFocusResponse(state);
      return true;
    }
    default:
      vyn_log(kTag, "Control Message RX: ID=0x%04X, Len=%u\n", id, length);
      return true;
  }
}

}  // namespace vyn
