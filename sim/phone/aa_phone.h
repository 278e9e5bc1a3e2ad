// Simulated Android phone, Android Auto side: the phone's protocol engine on a byte stream.
//
// The engine owns no descriptor and no thread. Whoever carries the bytes (the virtual USB bus,
// a socket pair in a test) hands it what the car sent with fromCar() and takes the phone's
// answer with toCar(). Every call is safe from any thread.
//
// What it speaks, in order:
//   1. the version exchange: the car's VersionRequest is answered with a VersionResponse;
//   2. the TLS handshake, carried in SSL-handshake messages (id 3) on channel 0: the phone is a
//      TLS 1.2 server (OpenSSL) that asks for the car's certificate;
//   3. the car's AuthComplete (id 4, in the clear), after which the phone sends its encrypted
//      ServiceDiscoveryRequest (id 5);
//   4. the authenticated phase: every message from the car is decrypted and reassembled, shown
//      to the message handler (if any), then handled here: a ServiceDiscoveryResponse is kept, a
//      ByeByeRequest is answered with a ByeByeResponse and ends the session, a ByeByeResponse
//      ends it too.
//
// Option defaults come from SIM_AA_* variables (see AaPhoneOptions), so the simulator programs
// that build the engine pick them up without options of their own. With an event log the engine
// writes one line per protocol event there (its only I/O), for tests that look from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class AaPhone;

// Faults the phone can be told to commit (SIM_AA_FAULTS: comma-separated words).
enum AaPhoneFault : uint32_t {
  kFaultNone = 0,
  kFaultHandshakeEncrypted = 1u << 0,  // "handshake-encrypted": handshake frames flagged 0x0B
  kFaultHandshakeId2 = 1u << 1,        // "handshake-id2": handshake messages carry id 0x0002
  kFaultDiscoveryId6 = 1u << 2,        // "discovery-id6": the request carries id 0x0006
  kFaultDiscoveryWireType3 = 1u << 3,  // "discovery-wiretype3": a field of wire type 3
  kFaultDiscoveryPlain = 1u << 4,      // "discovery-plain": the request goes in the clear
  kFaultNoDiscovery = 1u << 5,         // "no-discovery": no request after AuthComplete
  kFaultHandshakeFlood = 1u << 6,      // "handshake-flood": the first flight in 1-byte messages,
                                       // all in one transfer
};

// Parses SIM_AA_FAULTS words; unknown words are ignored.
uint32_t parseAaPhoneFaults(const std::string& words);

struct AaPhoneOptions {
  AaPhoneOptions();  // the defaults below, from the environment where it says so

  // VersionResponse: major, minor, status as the phone answers them.
  uint16_t versionMajor = 1;
  uint16_t versionMinor = 7;
  uint16_t versionStatus = 0;
  // When not empty: sent as the whole answer to the VersionRequest instead of a well-formed
  // frame (fault injection: truncated, wrong id, wrong flags ...).
  std::vector<uint8_t> versionAnswerRaw;
  // Do not answer the VersionRequest at all.
  bool versionSilent = false;
  // Most bytes one toCar() call hands out (0: no limit beyond the caller's capacity). Each call
  // hands out bytes of one frame only, as a phone writes one USB transfer per frame; with a limit
  // a frame is spread over several calls.
  size_t maxChunk = 0;

  // The phone's TLS identity and the CA the car's certificate must verify against
  // (SIM_AA_TLS_CERT, SIM_AA_TLS_KEY, SIM_AA_TLS_CA). Without them the phone refuses TLS.
  std::string tlsCert;
  std::string tlsKey;
  std::string tlsClientCa;
  bool requireClientCert = true;
  // TLS 1.2 cipher list (SIM_AA_TLS_CIPHERS); empty for OpenSSL's default.
  std::string tlsCiphers;
  // AaPhoneFault bits (SIM_AA_FAULTS).
  uint32_t faults = 0;
  // The ServiceDiscoveryRequest sent after AuthComplete, id included (a default one when empty).
  std::vector<uint8_t> discoveryRequest;
  // File that gets one line per protocol event (appended): SIM_AA_LOG, else "$SIM_DIR/aa-phone.log"
  // when SIM_DIR is set, else none.
  std::string eventLog;
};

// One frame the phone received from the car, as it came off the stream.
struct AaFrameSeen {
  uint8_t channel = 0;
  uint8_t flags = 0;
  uint16_t messageId = 0;         // first two payload bytes, plain frames only; 0 otherwise
  std::vector<uint8_t> payload;   // the frame's payload as received (still encrypted if it was)
};

// One whole message of the authenticated phase (decrypted and reassembled).
struct AaMessageSeen {
  uint8_t channel = 0;
  bool encrypted = false;
  uint16_t id = 0;                // 0 when shorter than 2 bytes
  std::vector<uint8_t> message;   // id and body
};

class AaPhone {
 public:
  // Called for every message of the authenticated phase, before the phone's own handling, with
  // the phone's lock held (the handler may call send...() and the accessors). Returning true
  // means the handler took the message and the phone does nothing more with it.
  using MessageHandler = std::function<bool(AaPhone& phone, const AaMessageSeen& m)>;

  explicit AaPhone(const AaPhoneOptions& o);
  ~AaPhone();
  AaPhone(const AaPhone&) = delete;
  AaPhone& operator=(const AaPhone&) = delete;

  // Bytes the car sent (bulk OUT / socket), in any split.
  void fromCar(const uint8_t* data, size_t len);
  // Bytes for the car (bulk IN); 0 when none are queued.
  size_t toCar(uint8_t* out, size_t cap);
  // Bytes queued for the car.
  size_t pendingToCar() const;
  // The phone ended the session (a protocol fault, or a goodbye).
  bool closed() const;
  // Why the phone closed; empty while it is open.
  std::string closeReason() const;

  // Called (without the phone's lock held) whenever new bytes for the car were queued.
  void setOutputNotify(std::function<void()> notify);
  void setMessageHandler(MessageHandler handler);

  // Sending, from a handler or any thread. sendEncrypted() needs the authenticated phase; a
  // message of more than 16384 bytes goes as a FIRST frame (with the total), middle frames and
  // a LAST frame, one TLS record each. extraFlags is or-ed into every frame (0x04 control).
  bool sendEncrypted(uint8_t channel, const uint8_t* msg, size_t len, uint8_t extraFlags = 0);
  // One frame in the clear carrying a whole message (flags as given).
  bool sendPlain(uint8_t channel, uint8_t flags, const uint8_t* msg, size_t len);
  // Test equipment for faults: the TLS records of one application-data write of `len` bytes
  // (1..16384) in the authenticated phase, unframed; false when the phone cannot encrypt.
  bool encryptRecords(const uint8_t* plain, size_t len, std::vector<uint8_t>* records);
  // Bytes queued for the car exactly as given (any framing, or none).
  bool sendRaw(const uint8_t* bytes, size_t len);

  // What the phone saw.
  std::vector<AaFrameSeen> framesSeen() const;
  std::vector<AaMessageSeen> messagesSeen() const;
  size_t messageCount() const;
  // The messages from number `from` on (counted from 0 in the order they came).
  std::vector<AaMessageSeen> messagesSince(size_t from) const;
  unsigned versionRequests() const;   // well-formed VersionRequests received
  uint16_t carMajor() const;          // from the last VersionRequest
  uint16_t carMinor() const;
  bool tlsEstablished() const;        // the TLS handshake completed on the phone's side
  std::string tlsError() const;       // why the TLS server failed; empty when it did not
  std::string tlsCipher() const;
  std::string carCertificateSubject() const;
  bool authCompleteSeen() const;
  int authCompleteStatus() const;     // field 1 of the AuthComplete, -1 before one
  bool authenticated() const;         // AuthComplete seen and the discovery request sent
  bool discoveryRequestSent() const;
  std::vector<uint8_t> discoveryResponse() const;  // the car's ServiceDiscoveryResponse, if any
  int byeByeReason() const;           // field 1 of the car's ByeByeRequest, -1 before one

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace sim
