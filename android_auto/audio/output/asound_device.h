// The sound output of one browser-audio backend: 16-bit stereo PCM played on an endpoint of the
// head unit's audio service through "liba2i_client.so", loaded at run time.
//
// The library hands out packages one at a time; write() copies the caller's frames straight into
// the current package and hands it back when it is full, so blocks of any size can be written.
// After an open the first two packages are taken without waiting; every later one waits for a
// notification first. No package within 1 s counts a time-out and fails the write (its data is
// dropped). A refused open is tried once more with 1024-byte packages x2, a setup known to work
// in the car.
//
// Settings: VYN_A2I_LIB (library path, default "/opt/sys/lib/liba2i_client.so"),
// VYN_A2I_ENDPOINT (default "input_stereo_3"), VYN_A2I_BUF (package bytes, 32..65536, rounded
// down to a power of two, default 4096), VYN_A2I_PACKAGES (1..256, default 2); a value that is not
// a whole number (base detected) keeps the default.
//
// Threads: no lock. open, write and close run on the backend's mixer thread; load in the
// backend's init (and from open); unload after the mixer thread was joined. The one-shot endpoint
// is set and consumed on the session runner's thread.
#pragma once

#include <stdint.h>

#include "a2i_client.h"

namespace vyn {

// The endpoint of the next device to be constructed (one-shot; null clears it). The text must
// stay valid until then.
void asoundSetNextEndpoint(const char* name);

class AsoundDevice {
 public:
  static constexpr uint32_t kChannels = 2;
  static constexpr uint32_t kEndpointChars = 48;
  static constexpr uint32_t kDefaultPackageBytes = 4096;
  static constexpr uint32_t kDefaultPackages = 2;
  static constexpr uint32_t kFallbackPackageBytes = 1024;
  static constexpr uint32_t kFallbackPackages = 2;
  static constexpr uint32_t kPackageTimeoutMs = 1000;

  AsoundDevice();  // takes the one-shot endpoint when one is set
  ~AsoundDevice() {}  // the owner closes and unloads
  AsoundDevice(const AsoundDevice&) = delete;
  AsoundDevice& operator=(const AsoundDevice&) = delete;

  // Keeps rate (for a log line) and forceRate (0: open at 48000 Hz); the rest is not used.
  void configure(const char* library, uint32_t rate, uint32_t forceRate, const char* pcm,
                 int fragmentBytes, int fragments);
  // The device's own endpoint, else VYN_A2I_ENDPOINT when set and not empty, else
  // "input_stereo_3".
  const char* endpoint() const;

  bool load();    // true when loaded (already or now)
  void unload();
  bool open();    // configured geometry, then the fall-back; true when open (already or now)
  bool openWith(uint32_t packageBytes, uint32_t packages);  // one attempt
  // Queues frameCount stereo frames; true when all were taken.
  bool write(const int16_t* frames, uint32_t frameCount);
  void close();   // pads and returns the package in progress, closes the endpoint

  bool loaded() const { return lib_ != nullptr; }
  bool isOpen() const { return handle_ != 0; }
  uint32_t openRate() const { return openRate_; }
  uint32_t packageBytes() const { return packageBytes_; }
  uint32_t packagesWritten() const { return packagesWritten_; }
  uint32_t writeErrors() const { return writeErrors_; }
  uint32_t packageTimeouts() const { return packageTimeouts_; }
  uint32_t filled() const { return filled_; }

  uint32_t rate = 48000;
  uint32_t forceRate = 0;

  // Write statistics kept here for the backend's mixer loop; the device never touches them.
  uint32_t writes = 0;
  uint32_t blockedWrites = 0;
  int64_t minLeadMs = 0;
  int64_t maxLeadMs = 0;
  bool leadSeen = false;

 private:
  bool nextPackage();
  bool flushPackage();
  const char* describe(int result) const;

  char endpoint_[kEndpointChars] = {};
  void* lib_ = nullptr;
  A2iOpenFn open_ = nullptr;
  A2iCloseFn close_ = nullptr;
  A2iGetNotificationFn getNotification_ = nullptr;
  A2iGetBufferFn getBuffer_ = nullptr;
  A2iOutWriteFn outWrite_ = nullptr;
  A2iGetErrorDescriptionFn getErrorDescription_ = nullptr;
  A2iHandle handle_ = 0;
  uint32_t openRate_ = 0;
  uint32_t packageBytes_ = 0;
  uint8_t* package_ = nullptr;
  uint32_t packageSize_ = 0;
  uint32_t filled_ = 0;
  uint32_t packagesWritten_ = 0;
  uint32_t writeErrors_ = 0;
  uint32_t packageTimeouts_ = 0;
};

}  // namespace vyn
