// Simulated Android phone, service channels: what a phone does on the channels the car announced
// once the session is authenticated.
//
// Attached to an AaPhone through its message handler. When the car's ServiceDiscoveryResponse
// arrives the phone opens its channels (ChannelOpenRequest on each); for every channel the car
// opens it goes on by itself:
//   sensors (1)          SensorStartRequest for each configured sensor type
//   video (6)            AV setup request (H.264), then the start indication after the answer
//   audio (8, 9, 16)     AV setup request (PCM), then the start indication with a configuration
//                        index after the answer
//   input (7)            BindingRequest with the key codes
// Everything else comes when a test (or the simulator) asks: video frames and codec
// configuration, audio frames, navigation and media-status messages, microphone open and close,
// video focus requests, stop indications. Every message from the car on a service channel is
// recorded and decoded as far as a test needs (setup answers, acks, sensor events, input reports,
// microphone data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aa_phone.h"

namespace sim {

struct AaChannelsOptions {
  // Channels the phone opens after the discovery response, in this order.
  std::vector<uint8_t> open = {1, 6, 7, 8, 9, 10, 12, 14, 16};
  // Go on with setup, start and binding by itself once a channel is open.
  bool autoSetup = true;
  // Sensor types asked for on channel 1 (10 night mode, 13 driving status).
  std::vector<uint32_t> sensors = {10, 13};
  // Key codes in the BindingRequest on channel 7.
  std::vector<uint32_t> keycodes = {3, 4, 5, 19, 20, 21, 22, 23, 84, 87, 88, 65536};
  // AV session id in each start indication, and the configuration index on the audio channels
  // (-1: no index field).
  uint32_t avSession = 1;
  int32_t audioConfigIndex = 0;
};

// One input report from the car (channel 7, id 0x8001), decoded.
struct AaInputSeen {
  uint64_t timestamp = 0;
  enum Kind { kKey, kRotary, kTouch, kOther } kind = kOther;
  uint32_t code = 0;
  uint32_t down = 0;
  int64_t delta = 0;      // rotary: the 64-bit two's-complement value
  uint32_t action = 0;    // touch
  uint32_t pointers = 0;  // touch
  std::vector<uint8_t> message;  // id and body
};

class AaPhoneChannels {
 public:
  AaPhoneChannels(AaPhone& phone, const AaChannelsOptions& o = AaChannelsOptions());
  ~AaPhoneChannels();
  AaPhoneChannels(const AaPhoneChannels&) = delete;
  AaPhoneChannels& operator=(const AaPhoneChannels&) = delete;

  // Actions (any thread). False when the phone could not send.
  bool openChannel(uint8_t channel);
  bool avSetup(uint8_t channel);
  bool avStart(uint8_t channel, uint32_t session, int32_t configIndex);
  bool avStop(uint8_t channel);
  bool bindInput(uint8_t channel);
  bool sensorStart(uint32_t type);
  bool codecConfig(const std::vector<uint8_t>& spsPps);
  bool videoFrame(uint64_t pts, const std::vector<uint8_t>& annexB);
  bool audioFrame(uint8_t channel, uint64_t pts, const std::vector<uint8_t>& pcm);
  // Any message (id and body) on a channel, e.g. navigation (10) or media status (12).
  bool message(uint8_t channel, uint16_t id, const std::vector<uint8_t>& body);
  bool micRequest(bool open, uint32_t maxUnacked);
  bool videoFocusRequest(uint32_t mode, uint32_t reason);

  // What the car sent (copies).
  std::vector<AaMessageSeen> messagesOn(uint8_t channel) const;
  bool channelOpened(uint8_t channel) const;       // the car's ChannelOpenResponse came
  int setupMaxUnacked(uint8_t channel) const;      // from the car's AV setup answer, -1 before
  unsigned acks(uint8_t channel) const;            // AV media acks received
  std::vector<uint64_t> ackTimestamps(uint8_t channel) const;  // field 3, 0 when absent
  std::vector<uint32_t> ackSessions(uint8_t channel) const;    // field 1 of each ack
  std::vector<AaInputSeen> inputs() const;
  std::vector<std::vector<uint8_t>> micFrames() const;          // id, timestamp and PCM
  bool micOpenAnswered() const;
  // Every sensor event message (channel 1, id 0x8003), id and body.
  std::vector<std::vector<uint8_t>> sensorEvents() const;
  // Video focus indications: {1: mode, 2: unrequested} as (mode, unrequested).
  std::vector<std::pair<uint32_t, uint32_t>> focusIndications() const;
  bool bindingAnswered(uint8_t channel) const;
  // Media messages sent on the video channel (frames, codec configuration).
  unsigned videoFramesSent() const;
  // Of those, not yet acknowledged.
  unsigned videoUnacked() const;

 private:
  bool onMessage(AaPhone& phone, const AaMessageSeen& m);
  void openAll();
  bool send(uint8_t channel, const std::vector<uint8_t>& msg, uint8_t extraFlags = 0);

  AaPhone& phone_;
  AaChannelsOptions opt_;
  mutable std::recursive_mutex mu_;
  std::map<uint8_t, std::vector<AaMessageSeen>> seen_;
  std::map<uint8_t, bool> opened_;
  std::map<uint8_t, int> setupMax_;
  std::map<uint8_t, std::vector<uint64_t>> ackTimes_;
  std::map<uint8_t, std::vector<uint32_t>> ackSessions_;
  std::map<uint8_t, bool> bound_;
  std::vector<AaInputSeen> inputs_;
  std::vector<std::vector<uint8_t>> mic_;
  std::vector<std::vector<uint8_t>> sensorEvents_;
  std::vector<std::pair<uint32_t, uint32_t>> focus_;
  bool micAnswered_ = false;
  bool openedAll_ = false;
  unsigned videoSent_ = 0;
};

}  // namespace sim
