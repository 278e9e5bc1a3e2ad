// Simulated Android phone, Android Auto side: the phone's protocol engine on a byte stream.
//
// The engine owns no descriptor and no thread. Whoever carries the bytes (the virtual USB bus,
// a socket pair in a test) hands it what the car sent with fromCar() and takes the phone's
// answer with toCar(). Every call is safe from any thread.
//
// What it speaks, in order: the version exchange (the car's VersionRequest is answered with a
// VersionResponse built from the options).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct AaPhoneOptions {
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
};

// One frame the phone received from the car, as it came off the stream.
struct AaFrameSeen {
  uint8_t channel = 0;
  uint8_t flags = 0;
  uint16_t messageId = 0;         // first two payload bytes, plain frames only; 0 otherwise
  std::vector<uint8_t> payload;   // the frame's payload as received (still encrypted if it was)
};

class AaPhone {
 public:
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

  // What the phone saw.
  std::vector<AaFrameSeen> framesSeen() const;
  unsigned versionRequests() const;   // well-formed VersionRequests received
  uint16_t carMajor() const;          // from the last VersionRequest
  uint16_t carMinor() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace sim
