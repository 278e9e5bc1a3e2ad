// The Android Auto frame protocol's numbers: frame flags, channel numbers and message ids, as the
// session and its channel services speak them. Wire values only, no logic.
//
// Frame on the stream (every field big-endian):
//   channel (1, 0..31) | flags (1) | payload length (2, 1..65535) |
//   total message size (4, only when FIRST without LAST) | payload
// A message is a 16-bit big-endian id and its body.
#pragma once

#include <stdint.h>

namespace vyn {

// Flags of a frame.
constexpr uint8_t kFrameFirst = 0x01;
constexpr uint8_t kFrameLast = 0x02;
constexpr uint8_t kFrameControl = 0x04;
constexpr uint8_t kFrameEncrypted = 0x08;
constexpr uint8_t kFlagsPlain = 0x03;        // FIRST | LAST
constexpr uint8_t kFlagsEncrypted = 0x0B;    // FIRST | LAST | ENCRYPTED
constexpr uint8_t kFlagsChannelOpen = 0x0F;  // FIRST | LAST | CONTROL | ENCRYPTED

constexpr uint32_t kMaxChannel = 31;
constexpr uint32_t kMaxFramePayload = 65535;
constexpr uint16_t kProtocolMajor = 1;
constexpr uint16_t kDefaultMinor = 6;

// Channels of a session.
constexpr uint8_t kChControl = 0;
constexpr uint8_t kChSensors = 1;
constexpr uint8_t kChInputAlt3 = 3;  // input bindings also accepted on channels 3 and 5
constexpr uint8_t kChInputAlt5 = 5;
constexpr uint8_t kChVideo = 6;
constexpr uint8_t kChInput = 7;
constexpr uint8_t kChGuidance = 8;
constexpr uint8_t kChMedia = 9;
constexpr uint8_t kChNavigation = 10;
constexpr uint8_t kChMediaStatus = 12;
constexpr uint8_t kChMicrophone = 14;
constexpr uint8_t kChSystemAudio = 16;

// Control channel 0.
constexpr uint16_t kMsgVersionRequest = 0x0001;
constexpr uint16_t kMsgVersionResponse = 0x0002;
constexpr uint16_t kMsgSslHandshake = 0x0003;
constexpr uint16_t kMsgAuthComplete = 0x0004;
constexpr uint16_t kMsgServiceDiscoveryRequest = 0x0005;
constexpr uint16_t kMsgServiceDiscoveryResponse = 0x0006;
constexpr uint16_t kMsgChannelOpenRequest = 0x0007;   // on any channel
constexpr uint16_t kMsgChannelOpenResponse = 0x0008;
constexpr uint16_t kMsgPingRequest = 0x000B;
constexpr uint16_t kMsgPingResponse = 0x000C;
constexpr uint16_t kMsgNavigationFocusRequest = 0x000D;
constexpr uint16_t kMsgNavigationFocusResponse = 0x000E;
constexpr uint16_t kMsgByeByeRequest = 0x000F;
constexpr uint16_t kMsgByeByeResponse = 0x0010;
constexpr uint16_t kMsgVoiceSessionRequest = 0x0011;
constexpr uint16_t kMsgAudioFocusRequest = 0x0012;
constexpr uint16_t kMsgAudioFocusResponse = 0x0013;

// Media channels (audio, video, microphone).
constexpr uint16_t kMsgMediaData = 0x0000;          // timestamp (8) and the data
constexpr uint16_t kMsgMediaCodecConfig = 0x0001;   // the codec configuration
constexpr uint16_t kMsgAvSetupRequest = 0x8000;
constexpr uint16_t kMsgAvStartIndication = 0x8001;
constexpr uint16_t kMsgAvStopIndication = 0x8002;
constexpr uint16_t kMsgAvSetupResponse = 0x8003;
constexpr uint16_t kMsgAvMediaAck = 0x8004;
constexpr uint16_t kMsgMicRequest = 0x8005;
constexpr uint16_t kMsgMicResponse = 0x8006;
constexpr uint16_t kMsgVideoFocusRequest = 0x8007;
constexpr uint16_t kMsgVideoFocusIndication = 0x8008;
constexpr uint16_t kMsgAudioUnderflow = 0x800B;

// Sensor channel 1.
constexpr uint16_t kMsgSensorStartRequest = 0x8001;
constexpr uint16_t kMsgSensorStartResponse = 0x8002;
constexpr uint16_t kMsgSensorEvent = 0x8003;

// Input channel 7 (and the bindings on 3 and 5).
constexpr uint16_t kMsgInputReport = 0x8001;
constexpr uint16_t kMsgBindingRequest = 0x8002;
constexpr uint16_t kMsgBindingResponse = 0x8003;

// Service channels' own messages start here (navigation and media status).
constexpr uint16_t kMsgServiceFirst = 0x8000;
constexpr uint16_t kMsgNavigationStatus = 0x8003;

// Sensor types the session reports.
constexpr int32_t kSensorNightMode = 10;
constexpr int32_t kSensorDrivingStatus = 13;

}  // namespace vyn
