// Service channels: what the session does with each message the phone sends on them, the replies,
// the service-discovery response, and how media data reaches the callbacks.
#include "aa_channels.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio_acks.h"
#include "media_status.h"
#include "pb.h"
#include "sdp.h"
#include "vyn_env.h"
#include "vyn_log.h"
#include "vyn_number.h"

namespace vyn {

namespace {

const char kTag[] = "[AASession] ";

// Puts the message id in the first two bytes, high byte first, and the body after it. Most
// builders below pass their protobuf bytes by hand, where 0x08, 0x10 and 0x18 are the tags of
// varint fields 1, 2 and 3.
std::vector<uint8_t> withId(uint16_t id, std::initializer_list<uint8_t> body) {
  std::vector<uint8_t> m(2 + body.size());
  m[0] = static_cast<uint8_t>(id >> 8);
  m[1] = static_cast<uint8_t>(id);
  std::copy(body.begin(), body.end(), m.begin() + 2);
  return m;
}

bool isAudioChannel(uint8_t channel) {
  return channel == kChGuidance || channel == kChMedia || channel == kChSystemAudio;
}

// Reads eight bytes, most significant first, so the caller must have checked that they are there.
uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The default label fits because the caller has already limited the channel to the three audio
// ones.
const char* audioLabel(uint8_t channel) {
  switch (channel) {
    case kChMedia: return "media(ch9)";
    case kChGuidance: return "speech(ch8)";
    default: return "system(ch16)";
  }
}

// Field n of a message, read from after its id; -1 when absent.
int32_t field(const std::vector<uint8_t>& message, uint32_t n) {
  // Offset 2 skips the message id, so the parser starts on the first field tag.
  return pbFirstVarint(message.data(), message.size(), 2, n);
}

// Process-wide count of navigation messages.
uint32_t gNavMessages = 0;

}  // namespace

// ---- Message bodies -----------------------------------------------------------------------

std::vector<uint8_t> buildSensorStartResponse(bool ok) {
  // Field 1 is a status in which 0 means success, so ok is inverted here.
  return withId(kMsgSensorStartResponse, {0x08, static_cast<uint8_t>(ok ? 0 : 1)});
}

std::vector<uint8_t> buildNightModeEvent(bool night) {
  // 0x52 is the tag of field 10 as a nested message (10 * 8 + 2 = 82), and 0x02 is its length.
  // Inside it, field 1 holds the night flag.
  return withId(kMsgSensorEvent, {0x52, 0x02, 0x08, static_cast<uint8_t>(night ? 1 : 0)});
}

std::vector<uint8_t> buildDrivingStatusEvent(uint8_t status) {
  // {13: {1: status}}; a status of 128 or more takes a two-byte varint.
  std::vector<uint8_t> inner = {0x08};
  putVar(inner, status);
  // Built step by step instead of through withId because the length varies. A status of 200 gives
  // the inner bytes 08 C8 01, which putLen wraps as field 13 after the id: 80 03 6A 03 08 C8 01.
  std::vector<uint8_t> m = {0x80, 0x03};
  putLen(m, 13, inner);
  return m;
}

std::vector<uint8_t> buildChannelOpenResponse() {
  return withId(kMsgChannelOpenResponse, {0x08, 0x00});
}

std::vector<uint8_t> buildAvSetupResponse(uint32_t maxUnacked) {
  // maxUnacked is written as a single varint byte, which holds values up to 127. From 128 up the
  // top bit would mark a continuation, and the following 0x18 would be read as part of the number.
  return withId(kMsgAvSetupResponse,
                {0x08, 0x02, 0x10, static_cast<uint8_t>(maxUnacked), 0x18, 0x00});
}

std::vector<uint8_t> buildVideoFocusIndication(bool focused, bool unrequested) {
  // Field 1 is 1 for focused and 2 for unfocused, never 0; field 2 tells whether the phone had
  // asked.
  return withId(kMsgVideoFocusIndication, {0x08, static_cast<uint8_t>(focused ? 1 : 2), 0x10,
                         static_cast<uint8_t>(unrequested ? 1 : 0)});
}

std::vector<uint8_t> buildBindingResponse() { return withId(kMsgBindingResponse, {0x08, 0x00}); }

std::vector<uint8_t> buildMicOpenResponse() {
  return withId(kMsgMicResponse, {0x08, 0x00, 0x10, 0x00});
}

std::vector<uint8_t> buildByeByeRequest() { return withId(kMsgByeByeRequest, {0x08, 0x01}); }

// The parser's result is ignored, since v keeps its 0 when nothing is written to it. The cast then
// keeps the low eight bits, so 300 would become 44 and -1 would become 255.
uint8_t drivingStatusFromText(const char* text) {
  long long v = 0;  // atoi's reading: no number is 0
  vyn_number(text, 0, INT_MIN, INT_MAX, &v);
  return static_cast<uint8_t>(v);
}

// ---- Builders that send -------------------------------------------------------------------

bool sendSensorStartResponse(AASession& s, uint8_t channel, bool ok) {
  return s.sendEncrypted(channel, buildSensorStartResponse(ok));
}

// Sends the present reading of one sensor. False means that a send failed; a type with no reading
// here sends nothing and still returns true.
bool sendSensorEvent(AASession& s, int32_t type) {
  if (type == kSensorNightMode) {
    const char* env = std::getenv("VYN_NIGHT_MODE");
    bool night;
    const char* source;
    // The environment overrides the car, and only its first character counts: "1" and "10" both
    // mean night. Unset, empty or other text falls through to the car's own state.
    if (env && (env[0] == '0' || env[0] == '1')) {
      night = env[0] == '1';
      source = "VYN_NIGHT_MODE";
    } else {
      int32_t mode;
      {
        // The lock covers just the copy, so it is not held while the event is encrypted and sent.
        SessionLock g(s.stateMutex);
        mode = s.nightMode;
      }
      // A negative mode means that the car has not reported yet, and it is treated as day.
      night = mode > 0;
      source = mode >= 0 ? "car day/night" : "car state unknown yet: day";
    }
    vyn_log(kTag, ">>> Sensor NIGHT_MODE event (is_night=%u, %s)\n", night ? 1u : 0u, source);
    return s.sendEncrypted(kChSensors, buildNightModeEvent(night));
  }
  if (type == kSensorDrivingStatus) {
    uint8_t status = drivingStatusFromText(std::getenv("VYN_DRIVING_STATUS"));
    vyn_log(kTag, ">>> Sensor DRIVING_STATUS event (status=%u)\n", status);
    return s.sendEncrypted(kChSensors, buildDrivingStatusEvent(status));
  }
  return true;
}

// Tells the phone how many media messages it may have unacknowledged. Audio channels take the ack
// tracker's window, video takes its own window when its acks are deferred, and everything else
// gets 10.
bool sendAvSetupResponse(AASession& s, uint8_t channel) {
  uint32_t maxUnacked = 10;
  if (isAudioChannel(channel)) {
    maxUnacked = s.acks.windowFrames();
  } else if (channel == kChVideo && s.deferredVideoAcksActive) {
    maxUnacked = s.videoWindow();
  }
  if (!s.sendEncrypted(channel, buildAvSetupResponse(maxUnacked))) return false;
  vyn_log(kTag, ">>> Sent AV SETUP_RESPONSE on Channel %u (max_unacked=%u%s)!\n", channel,
          maxUnacked, isAudioChannel(channel) && s.acks.deferredInForce() ? ", acked once played" : "");
  return true;
}

bool sendVideoFocusIndication(AASession& s, uint8_t channel, bool focused, bool unrequested) {
  if (!s.sendEncrypted(channel, buildVideoFocusIndication(focused, unrequested))) return false;
  vyn_log(kTag, ">>> Sent VideoFocusIndication (%s%s) on Channel %u!\n",
          focused ? "FOCUSED" : "UNFOCUSED", unrequested ? ", unrequested" : "", channel);
  return true;
}

bool sendBindingResponse(AASession& s, uint8_t channel) {
  return s.sendEncrypted(channel, buildBindingResponse());
}

bool sendMicOpenResponse(AASession& s, uint8_t channel) {
  return s.sendEncrypted(channel, buildMicOpenResponse());
}

// ---- Dispatch -----------------------------------------------------------------------------

bool AASession::dispatchServiceMessage(uint8_t channel, const std::vector<uint8_t>& message,
                                       uint16_t id) {
  // The checks below run in order and the first match wins, so channel-specific branches can claim
  // an id before the general ones see it. Results of the replies are not passed on: true means
  // that the message was recognised, not that its answer went out.
  const uint32_t length = static_cast<uint32_t>(message.size());

  if (channel == kChSensors && id == kMsgSensorStartRequest) {
    int32_t type = field(message, 1);
    vyn_log(kTag, ">>> SensorStartRequest (type=%u)\n", static_cast<uint32_t>(type));
    // The reply precedes the first reading, so the phone learns that the sensor has started before
    // data arrives.
    sendSensorStartResponse(*this, channel, true);
    if (type == kSensorNightMode) {
      SessionLock g(stateMutex);
      // The event sent below reads nightMode afresh, so nothing is left pending. Clearing the flag
      // after that read instead could wipe out a change marked in between.
      nightSensorArmed = true;
      nightModePending = false;
    }
    // A request without a type is still answered, but there is no reading to send for it.
    if (type != -1) sendSensorEvent(*this, type);
    return true;
  }

  if (channel == kChMicrophone && id == kMsgMicRequest) {
    // Only the value 1 opens; a missing field gives -1 and counts as a close.
    bool open = field(message, 1) == 1;
    vyn_log(kTag, ">>> Microphone %s request (max_unacked=%d)\n", open ? "OPEN" : "CLOSE",
            field(message, 4));
    {
      SessionLock g(stateMutex);
      micIsOpen = open;
      // Dropping queued audio on close keeps old sound out of the next opening.
      if (!open) micQueue.clear();
    }
    if (open) {
      micChunksSent = 0;
      sendMicOpenResponse(*this, channel);
    }
    // Called for open and close alike, after the lock is released, so the callback may take
    // stateMutex itself.
    if (micRequestCb) micRequestCb(open, micRequestUser);
    return true;
  }
  if (channel == kChMicrophone && id == kMsgAvMediaAck) return true;  // the phone's ack of our data

  if (id == kMsgChannelOpenRequest) {
    vyn_log(kTag,
            ">>> Received ChannelOpenRequest on Channel %u! Sending ChannelOpenResponse "
            "(SUCCESS)...\n",
            channel);
    // Accepted on whatever channel it names, and sent with its own frame flags where the other
    // replies use the default ones.
    sendEncrypted(channel, buildChannelOpenResponse(), kFlagsChannelOpen);
    return true;
  }

  // Ids from kMsgServiceFirst up end here on this channel, so the setup, start and stop branches
  // below never see them.
  if (channel == kChNavigation && id >= kMsgServiceFirst) {
    // Keeps the count from before the increment, so that the first message is logged, then the
    // 51st, the 101st and so on. Status messages are logged every time but advance the count too.
    uint32_t before = gNavMessages++;
    if (id == kMsgNavigationStatus) {
      vyn_log(kTag, "nav status ch10: msg 0x%04X (%u bytes)%s\n", id, length,
              field(message, 1) == 1 ? " guidance ACTIVE" : " guidance inactive");
    } else if (before % 50 == 0) {
      vyn_log(kTag, "nav status ch10: msg 0x%04X (%u bytes)%s\n", id, length, "");
    }
    if (navStatusCb) {
      // The callback gets the payload without the id. A message holding only an id gives a null
      // pointer with length 0.
      navStatusCb(id, length > 2 ? message.data() + 2 : nullptr, length > 2 ? length - 2 : 0,
                  navStatusUser);
    }
    return true;
  }

  if (channel == kChMediaStatus && id >= kMsgServiceFirst) {
    // Unlike the navigation callback, this receives the whole message, id included.
    mediaStatusMessage(message.data(), message.size());
    return true;
  }

  if (id == kMsgAvSetupRequest) {
    vyn_log(kTag, ">>> Received AV SETUP_REQUEST on Channel %u! Sending SETUP_RESPONSE%s...\n",
            channel, channel == kChVideo ? " and VIDEO_FOCUS" : "");
    sendAvSetupResponse(*this, channel);
    // Video gets a focus indication straight after setup, without waiting for a focus request.
    if (channel == kChVideo) sendVideoFocusIndication(*this, kChVideo, true, false);
    return true;
  }

  if (id == kMsgAvStartIndication) {
    // The tracker is given a send function and this session, through which it can issue acks for
    // the stream later.
    acks.onStreamStart(channel, sendAckThunk, this);
    int32_t session = field(message, 1);
    // Without a session field the channel keeps its earlier id. The modulo holds the index within
    // 0..31.
    if (session != -1) sessionIds[channel % 32] = static_cast<uint32_t>(session);
    vyn_log(kTag, ">>> Received AV START_INDICATION on Channel %u (session %u)! Projection ACTIVE!\n",
            channel, session != -1 ? static_cast<uint32_t>(session) : 0u);
    if (isAudioChannel(channel)) {
      // These are the formats recorded by sendServiceDiscoveryResponse. The phone names one by
      // index, so the response has to be composed before a start can be resolved.
      const std::vector<AaAudioConfig>& offers = offeredAudio[channel % 32];
      uint32_t sid = 0, index = 0;
      AaAudioConfig config{};
      bool resolved = resolveAudioStart(length > 2 ? message.data() + 2 : nullptr,
                                        length > 2 ? length - 2 : 0, offers, &sid, &index, &config);
      const uint32_t offered = static_cast<uint32_t>(offers.size());
      if (resolved) {
        // An unresolved start has two causes, told apart by index: 0xFFFFFFFF means that none was
        // given, and other values point at no offered format.
        vyn_log(kTag, "ch %u audio start: config %u = %u Hz %u-bit %s (%u offered)\n", channel, index,
                config.rate, config.bits, config.channels == 1 ? "mono" : "stereo", offered);
      } else if (index == 0xFFFFFFFFu) {
        vyn_log(kTag, "ch %u audio start without a configuration index (%u offered): format unknown\n",
                channel, offered);
      } else {
        vyn_log(kTag, "ch %u audio start with configuration index %u, but %u offered: format unknown\n",
                channel, index, offered);
      }
      if (audioStateCb) {
        // The stream is announced even when its format is unknown; rate 0 and channels 0 tell the
        // consumer so.
        audioStateCb(channel, true, resolved ? config.rate : 0, resolved ? config.channels : 0,
                     audioStateUser);
      }
    }
    return true;
  }

  // The channel decides what these ids mean: a stream stop on audio, a binding request on input.
  // On other channels control falls through to the video checks.
  if (id == kMsgAvStopIndication || id == kMsgBindingRequest) {
    if (isAudioChannel(channel)) {
      vyn_log(kTag, ">>> Received AV STOP_INDICATION on Channel %u.\n", channel);
      if (audioStateCb) audioStateCb(channel, false, 0, 0, audioStateUser);
      return true;
    }
    if (channel == kChInputAlt3 || channel == kChInputAlt5 || channel == kChInput) {
      vyn_log(kTag, ">>> Input BindingRequest on Channel %u: accepting.\n", channel);
      sendBindingResponse(*this, channel);
      // All three input channels are accepted, but only kChInput arms forwarding. Its queues are
      // emptied under the same lock, so touches and keys gathered before the binding are not
      // replayed.
      if (channel == kChInput) {
        {
          SessionLock g(stateMutex);
          inputBound = true;
          touchQueue.clear();
          keyQueue.clear();
        }
        vyn_log(kTag, "Touch forwarding armed.");
      }
      return true;
    }
  }

  if (channel == kChVideo && id == kMsgVideoFocusRequest) {
    int32_t mode = field(message, 2);
    int32_t reason = field(message, 3);
    // Only mode 2 gives the screen back to the car; a missing mode is -1 and counts as projected.
    bool projected = mode != 2;
    vyn_log(kTag, ">>> VideoFocusRequest on Channel %u: mode=%u (%s) reason=%u\n", channel,
            static_cast<uint32_t>(mode), projected ? "projected" : "native / exit to car",
            static_cast<uint32_t>(reason));
    sendVideoFocusIndication(*this, channel, projected, false);
    // The phone is answered before the callback runs. A missing reason reaches it as 4294967295,
    // the unsigned form of -1.
    if (videoFocusCb) videoFocusCb(projected, static_cast<uint32_t>(reason), videoFocusUser);
    return true;
  }
  if (channel == kChVideo && id == kMsgVideoFocusIndication) {
    vyn_log(kTag, ">>> Received VideoFocusIndication on Channel %u.\n", channel);
    return true;
  }
  // Nothing matched, and no reply has been sent on the way here.
  return false;
}

// ---- Media data ---------------------------------------------------------------------------

void AASession::handleMediaData(uint8_t channel, const std::vector<uint8_t>& message, uint16_t id) {
  const uint32_t length = static_cast<uint32_t>(message.size());
  // One counter serves all channels and is also the frame number given to videoFrameCb, so audio
  // messages leave gaps in the video numbering.
  ++mediaFrames;
  if (mediaFrames % 30 == 1) {
    vyn_log(kTag, ">>> Streaming Media Frame %u on Channel %u (%u bytes)\n", mediaFrames, channel,
            length);
  }

  // Stays false unless a consumer takes the frame and its ack is to wait. Every other path,
  // including unknown channels, ends in an immediate ack.
  bool deferred = false;
  uint64_t ackTimestamp = 0;

  if (isAudioChannel(channel) && id == kMsgMediaData) {
    // Two bytes of id and eight of timestamp precede the samples, so 10 bytes hold no sound and 12
    // hold two bytes of it.
    if (length > 10) {
      const uint64_t pts = be64(message.data() + 2);
      const uint8_t* pcm = message.data() + 10;
      const uint32_t pcmBytes = length - 10;
      uint32_t& count = audioFrames[audioStreamForChannel(channel)];
      ++count;
      if (count <= 3 || count % 500 == 0) {
        vyn_log(kTag, "audio %s frame #%u: %u bytes PCM, pts=%" PRIu64 "%s\n", audioLabel(channel),
                count, pcmBytes, pts, audioFrameCb ? "" : " (no consumer)");
      }
      if (audioFrameCb) {
        // The frame is registered before delivery, so playback reported from inside the callback
        // finds it already counted. Without a consumer nothing would ever be played, and the ack
        // goes out at once.
        deferred = acks.onFrame(channel, pcmBytes);
        audioFrameCb(channel, pcm, pcmBytes, pts, audioFrameUser);
      }
      // Only immediate acks take a time here, and only if the tracker wants one; otherwise it
      // stays 0.
      if (!deferred && acks.ackTimestamps()) ackTimestamp = wallNs();
    }
    // A message without PCM is acknowledged at once and not delivered.
  } else if (channel == kChVideo && (id == kMsgMediaData || id == kMsgMediaCodecConfig)) {
    // Codec configuration has no timestamp, so its data starts right after the id.
    const uint32_t offset = id == kMsgMediaCodecConfig ? 2 : 10;
    if (length <= offset) {
      // Nothing to deliver; acknowledged all the same, so the phone's window does not shrink.
      vyn_log(kTag, "Dropping truncated/empty video message 0x%04X (%u bytes).\n", id, length);
    } else if (id == kMsgMediaCodecConfig) {
      // The session keeps its own copy, replaced by each new configuration. The callback is handed
      // a pointer into it, which the next replacement can invalidate.
      codecConfig.assign(message.begin() + offset, message.end());
      vyn_log(kTag, ">>> Received H.264 SPS/PPS codec config (%u bytes)!\n",
              static_cast<uint32_t>(codecConfig.size()));
      if (codecConfigCb) {
        codecConfigCb(codecConfig.data(), static_cast<uint32_t>(codecConfig.size()),
                      codecConfigUser);
      }
    } else {
      const uint64_t pts = be64(message.data() + 2);
      if (videoFrameCb) {
        if (deferredVideoAcksActive) {
          SessionLock g(stateMutex);
          // With nothing pending, the ack clock restarts at this frame, so that idle time before
          // it does not count as waiting. This must come before the increment.
          if (videoPending == 0) lastVideoAck = nowS();
          ++videoPending;
          deferred = true;
        }
        // The lock has ended with its block above, so the callback runs without it and finds the
        // frame already in videoPending.
        videoFrameCb(mediaFrames, message.data() + offset, length - offset, pts, videoFrameUser);
      }
    }
  }

  if (deferred) {
    // Sends whatever acks are due by now, which need not include this frame's.
    drainAcks();
  } else {
    sendAvMediaAck(channel, ackTimestamp);
  }
}

// ---- Service discovery --------------------------------------------------------------------

bool AASession::sendServiceDiscoveryResponse() {
  const bool identity = sdrIdentityWanted();
  SdrIdentity id;
  if (identity) {
    id.loadEnv();
    vyn_log(kTag, "ServiceDiscovery identity: %s %s %s (BT channel: %s)\n", id.carMake.c_str(),
            id.carModel.c_str(), id.carYear.c_str(),
            id.btAddress.empty() ? "none" : id.btAddress.c_str());
  }
  // A null identity tells the composer to leave the identity out.
  std::vector<uint8_t> body = composeServiceDiscovery(identity ? &id : nullptr, carConfig());

  for (int stream : kAudioLogOrder) {
    const uint8_t ch = audioChannelForStream(stream);
    // The formats are read back from the composed bytes, so the indexes in later start messages
    // refer to exactly the list the phone was sent. An empty result is stored too and merely skips
    // the log line.
    offeredAudio[ch % 32] = sdrAudioConfigs(body.data(), body.size(), ch);
    const std::vector<AaAudioConfig>& offers = offeredAudio[ch % 32];
    if (offers.empty()) continue;
    std::string line;
    // Holds one piece at a time; line collects them, so the number of offers is not bound by this
    // size.
    char item[96];
    std::snprintf(item, sizeof item, "ch %u audio sink offers:", ch);
    line += item;
    for (size_t i = 0; i < offers.size(); ++i) {
      std::snprintf(item, sizeof item, " [%u] %u Hz %u-bit %s", static_cast<uint32_t>(i),
                    offers[i].rate, offers[i].bits, offers[i].channels == 1 ? "mono" : "stereo");
      line += item;
    }
    vyn_log(kTag, "%s", line.c_str());
  }

  // The id, 0x0006 with the high byte first, goes in front of the body before encryption.
  std::vector<uint8_t> message = {0x00, 0x06};
  message.insert(message.end(), body.begin(), body.end());
  std::vector<uint8_t> record;
  // The size test comes first, so an oversized message is never encrypted.
  if (message.size() > kMaxFramePayload ||
      !tlsClient.encrypt(message.data(), static_cast<uint32_t>(message.size()), record)) {
    return false;
  }
  vyn_log(kTag,
          ">>> Sent Google DHU ServiceDiscoveryResponse (%u bytes: All Channels, Audio, Video, "
          "Sensors, Input)!\n",
          static_cast<uint32_t>(record.size()));
  // Encryption adds bytes, so a message that passed the first test can still exceed one frame as a
  // record.
  if (record.size() > kMaxFramePayload) return false;
  return sendFrame(kChControl, kFlagsEncrypted, record.data(), static_cast<uint32_t>(record.size()));
}

}  // namespace vyn
