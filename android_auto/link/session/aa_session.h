// The Android Auto protocol engine of vyn_aa_native.
//
// An AASession owns one connected local stream socket (one end of the socket pair that the
// session runner bridges to the phone's USB accessory pipes) and one session thread that speaks
// the frame protocol over it: the version exchange, the TLS handshake through AACryptor, the
// authenticated phase in which every message is encrypted, control channel 0 and the service
// channels. Only the session thread reads or writes the socket and runs callbacks; every other
// thread reaches the session through the post operations, which queue work under a mutex and wake
// the session thread through a pipe.
//
// The frame format, flags, channel numbers and message ids are in protocol.h.
//
// Where the code lives (all of it in this folder's library): the core (lifecycle, wake pipe,
// receive path, framing, the ledger's senders) in aa_session.cpp; the reassembly in
// aa_reassembly.cpp and the ledger in audio_acks.cpp; the authentication phases and control
// channel 0 in aa_control.cpp; the receive diagnostics in aa_rx_diag.cpp. The service channels
// (the dispatch rules, media data, the service-discovery response) and the host events (key,
// rotary, touch, microphone and night-mode queues, their drain, video ack pacing and their
// message builders) are in aa_channels.cpp and host_events.cpp: the members marked "channel
// services" below.
//
// Lock order: lifecycleMutex first (held across a whole start or stop), then briefly socketMutex
// or stateMutex, never both at once. stateMutex is never held across a callback or a send. The
// ledger `acks` has its own mutex, taken with no session mutex held (except lifecycleMutex in
// start).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <vector>

#include "aa_cryptor.h"
#include "aa_reassembly.h"
#include "audio_acks.h"
#include "protocol.h"
#include "vyn_log.h"

namespace vyn {

// One offered audio format (defined with the service-discovery response).
struct AaAudioConfig;

// One touch report.
struct TouchEventOut {
  struct Pointer {
    int32_t id = 0;
    int32_t x = 0;
    int32_t y = 0;
  };
  int32_t pointerCount = 0;  // 0 to 5
  Pointer pointers[5];
  int32_t action = 0;        // 2: move
  int32_t actionIndex = 0;
};

// Receive time-out in ms from "VYN_RX_TIMEOUT_S" (seconds, clamped to 0..3600; 2000 ms when unset
// or empty; 0 disables the dead-session test). Pure: `text` is the variable's value or null.
uint32_t rxTimeoutFromText(const char* text);
// Minor version from "VYN_AA_MINOR" (decimal, 0x hexadecimal or leading-0 octal, clamped to
// 0..65535; 6 when unset, empty or not a number). Pure: `text` is the value or null.
uint16_t aaMinorFromText(const char* text);

// Phase of the authentication, held by the session thread.
enum class AuthPhase { kVersion, kHandshake, kAuthenticated };

class AASession {
 public:
  struct KeyOut {
    uint32_t code = 0;
    uint32_t down = 0;   // 1 pressed, 0 released (0 for rotary)
    int32_t delta = 0;   // rotary steps (0 for keys)
    bool relative = false;
  };

  using VideoFrameCallback = void (*)(uint32_t frameNumber, const uint8_t* data, uint32_t bytes,
                                      uint64_t pts, void* user);
  using CodecConfigCallback = void (*)(const uint8_t* data, uint32_t bytes, void* user);
  using AudioFrameCallback = void (*)(uint8_t channel, const uint8_t* pcm, uint32_t bytes,
                                      uint64_t pts, void* user);
  using AudioStateCallback = void (*)(uint8_t channel, bool started, uint32_t rate,
                                      uint32_t channels, void* user);
  using VideoFocusCallback = void (*)(bool projected, uint32_t reason, void* user);
  using MicRequestCallback = void (*)(bool open, void* user);
  using NavStatusCallback = void (*)(uint16_t messageId, const uint8_t* body, uint32_t bytes,
                                     void* user);
  using DisconnectCallback = void (*)(void* user);

  AASession();
  ~AASession();
  AASession(const AASession&) = delete;
  AASession& operator=(const AASession&) = delete;

  // Lifecycle (the runner's main thread).
  bool start(int fd);
  void stop();
  bool isRunning() const;

  // Callback setters, before start. Callbacks run on the session thread (the disconnect callback
  // also on the thread that calls start); none of them may call start or stop.
  void setVideoFrameCallback(VideoFrameCallback cb, void* user) { videoFrameCb = cb; videoFrameUser = user; }
  void setCodecConfigCallback(CodecConfigCallback cb, void* user) { codecConfigCb = cb; codecConfigUser = user; }
  void setAudioFrameCallback(AudioFrameCallback cb, void* user) { audioFrameCb = cb; audioFrameUser = user; }
  void setAudioStateCallback(AudioStateCallback cb, void* user) { audioStateCb = cb; audioStateUser = user; }
  void setVideoFocusCallback(VideoFocusCallback cb, void* user) { videoFocusCb = cb; videoFocusUser = user; }
  void setMicRequestCallback(MicRequestCallback cb, void* user) { micRequestCb = cb; micRequestUser = user; }
  void setNavStatusCallback(NavStatusCallback cb, void* user) { navStatusCb = cb; navStatusUser = user; }
  void setDisconnectCallback(DisconnectCallback cb, void* user) { disconnectCb = cb; disconnectUser = user; }

  // Flag setters, before start; they take effect at the next start.
  void setDeferredAudioAcks(bool on) { acks.setDeferred(on); }
  void setUnderflowReports(bool on) { acks.setUnderflowReports(on); }
  void setDeferredVideoAcks(bool on) { deferredVideoAcks = on; }

  // Post operations, from any thread.
  void postAudioConsumed(uint8_t channel, uint32_t bytes);
  void postAudioUnderflow(uint8_t channel);
  void postVideoFocus(bool projected);
  void postByeBye();
  // Channel services:
  void postVideoConsumed(uint32_t frames);
  void postMicData(const uint8_t* pcm, uint32_t bytes);
  void postKeyEvent(uint32_t code, bool down);
  void postRelativeEvent(uint32_t code, int32_t delta);
  void postTouchEvent(const TouchEventOut& event);
  void postNightMode(bool night);

  // Session-thread operations used by the channel services.
  bool sendFrame(uint8_t channel, uint8_t flags, const uint8_t* payload, uint32_t length);
  // Encrypts a whole message and sends it as one frame (flags 0x0B unless given).
  bool sendEncrypted(uint8_t channel, const uint8_t* message, uint32_t length,
                     uint8_t flags = kFlagsEncrypted);
  bool sendEncrypted(uint8_t channel, const std::vector<uint8_t>& message,
                     uint8_t flags = kFlagsEncrypted) {
    return sendEncrypted(channel, message.data(), static_cast<uint32_t>(message.size()), flags);
  }
  bool readExact(uint8_t* buffer, uint32_t length);
  void wakeSessionThread();

  // Control-channel builders.
  bool sendAuthComplete();
  bool sendSslHandshake(const std::vector<uint8_t>& bytes);
  bool sendAudioFocusResponse(uint8_t state);

  // Acknowledgements through the ledger.
  void drainAcks();
  void drainUnderflows();
  bool sendAvMediaAck(uint8_t channel, uint64_t timestamp);
  static bool sendAckThunk(uint8_t channel, uint64_t timestamp, void* session);
  static bool sendUnderflowThunk(uint8_t channel, void* session);

  // Channel services: the rules of the service channels, tried before the generic ones; true when
  // the message was handled.
  bool dispatchServiceMessage(uint8_t channel, const std::vector<uint8_t>& message, uint16_t id);
  // Channel services: media data and codec configuration (ids 0 and 1).
  void handleMediaData(uint8_t channel, const std::vector<uint8_t>& message, uint16_t id);
  // Channel services: the ServiceDiscoveryResponse; false ends the session.
  bool sendServiceDiscoveryResponse();
  // Channel services: every posted host event but the acknowledgements.
  void drainTouch();
  // Channel services: deferred video acknowledgements, and their window.
  void drainVideoAcks();
  uint32_t videoWindow();

  // Receive diagnostics.
  void noteRx(uint8_t channel, uint8_t flags, uint16_t length);
  void noteRxMsg(uint16_t id);
  void dumpRxNotes();
  void checkRxRecord(uint8_t channel, uint8_t flags, const uint8_t* payload, uint32_t length);

  // What a session did (read after it ended, or from its callbacks).
  AuthPhase phase() const { return phase_; }
  uint16_t minorAsked() const { return aaMinor; }
  uint32_t framesReceived() const { return rxFrames; }
  uint32_t tlsRecordsChecked() const { return tlsRecords; }
  AudioAcks& ledger() { return acks; }

  static constexpr int kRxNotes = 12;
  struct RxNote {
    double time = 0;     // seconds since sessionStart
    uint8_t channel = 0;
    uint8_t flags = 0;
    uint16_t length = 0;
    uint16_t messageId = 0xFFFF;
  };

 private:
  static void* sessionThreadStub(void* self);
  void sessionLoop();
  void finishSession();
  // Ends the session thread (lifecycleMutex held); whether a session was running.
  bool endSessionThread();
  void releaseSocket();
  void shutdownSocket();
  bool sendAll(const uint8_t* data, size_t length);
  bool runningNow();
  // The session's clock is the ledger's (AudioAcks::setClock), the monotonic clock by default.
  uint64_t nowNs() const { return acks.nowNs(); }
  double nowS() const { return static_cast<double>(nowNs()) / 1e9; }

  // One whole frame from the phone: header, optional total, payload. The payload is left where
  // it was received (`payload` points at its `length` bytes in rxBuffer, valid until the next
  // read). False ends the session.
  bool readFrame(uint8_t& channel, uint8_t& flags, uint32_t& total, const uint8_t*& payload,
                 uint32_t& length, bool& logged);
  // Waits until at least `need` (at most kRxBufferSize) received bytes follow rxHead in rxBuffer;
  // false when the session ends first.
  bool fillRx(uint32_t need);
  bool frameLogged(uint8_t channel);
  void dumpMessage(const std::vector<uint8_t>& message);
  // Authentication gate; false refuses (the session ends).
  bool gate(uint8_t channel, uint16_t id, size_t length, bool encrypted);
  // Dispatch of an accepted message; false ends the session.
  bool dispatch(uint8_t channel, const std::vector<uint8_t>& message, uint16_t id);
  // Control channel 0; false ends the session.
  bool handleControl(const std::vector<uint8_t>& message, uint16_t id);
  bool sendVersionRequest();

 public:
  // Fields, in order.
  std::deque<KeyOut> keyQueue;
  int32_t videoFocusRequest = 0;
  bool byeByeRequested = false;
  bool deferredVideoAcks = false;
  bool deferredVideoAcksActive = false;
  uint32_t videoPending = 0;
  uint32_t videoConsumed = 0;
  double lastVideoAck = 0;
  uint32_t forcedVideoAcks = 0;
  uint32_t videoAcksSent = 0;
  int32_t nightMode = -1;
  bool nightSensorArmed = false;
  bool nightModePending = false;
  VideoFocusCallback videoFocusCb = nullptr;
  void* videoFocusUser = nullptr;
  MicRequestCallback micRequestCb = nullptr;
  void* micRequestUser = nullptr;
  NavStatusCallback navStatusCb = nullptr;
  void* navStatusUser = nullptr;
  bool micIsOpen = false;
  std::deque<std::vector<uint8_t>> micQueue;
  uint32_t micChunksSent = 0;
  std::deque<TouchEventOut> touchQueue;
  pthread_mutex_t stateMutex;
  bool inputBound = false;
  bool touchForwarding = true;
  int32_t wakeRead = -1;
  int32_t wakeWrite = -1;
  int32_t socketFd = -1;
  bool running = false;
  pthread_t thread;
  bool hasThread = false;
  pthread_mutex_t lifecycleMutex;
  mutable pthread_mutex_t socketMutex;
  AACryptor tlsClient;
  DisconnectCallback disconnectCb = nullptr;
  void* disconnectUser = nullptr;
  VideoFrameCallback videoFrameCb = nullptr;
  void* videoFrameUser = nullptr;
  CodecConfigCallback codecConfigCb = nullptr;
  void* codecConfigUser = nullptr;
  AudioFrameCallback audioFrameCb = nullptr;
  void* audioFrameUser = nullptr;
  AudioStateCallback audioStateCb = nullptr;
  void* audioStateUser = nullptr;
  uint32_t audioFrames[3] = {0, 0, 0};
  uint16_t aaMinor = kDefaultMinor;
  AudioAcks acks;
  uint32_t sessionIds[32] = {};
  std::vector<AaAudioConfig> offeredAudio[32];
  AaReassembly reassembly;  // per channel: bytes so far, announced total, wire bytes
  uint32_t mediaFrames = 0;
  std::vector<uint8_t> codecConfig;
  uint64_t expectedRecordSeq = 0;
  bool recordSeqKnown = false;
  // Whether this session's records carry their sequence (the explicit nonce of the AEAD suites in
  // GCM or CCM mode): 0 not known yet, 1 they do and it is checked, 2 they do not
  // (ChaCha20-Poly1305, CBC) and only the header is checked.
  uint8_t recordSeqKind = 0;
  uint32_t tlsRecords = 0;
  RxNote rxNotes[kRxNotes];
  uint32_t rxFrames = 0;
  double sessionStart = 0;

 private:
  std::atomic<AuthPhase> phase_{AuthPhase::kVersion};
  // Monotonic ns of the last byte received from the phone.
  uint64_t lastRxNs = 0;
  // Bytes received from the socket and not yet taken by readExact or readFrame (session thread
  // only): one recv fills it with as many frames as the socket holds, so a frame costs no system
  // call of its own, and a frame's payload is used where it arrived (a partial frame is moved to
  // the front only when the rest would not fit behind it; the largest frame is 65543 bytes).
  // Emptied at the start of every session loop.
  static constexpr uint32_t kRxBufferSize = 262144;
  std::vector<uint8_t> rxBuffer;
  uint32_t rxHead = 0;
  uint32_t rxTail = 0;
  // Record-check lines that report a jump or an odd header, limited per session.
  VynRateLimit recordLineLimit{30, 300, 0};
};

}  // namespace vyn
