/*
 * Cuts the caller's frame blocks into the library's packages. open() loads the library if needed
 * and gets a handle; write() then copies into a borrowed buffer that nextPackage() obtains and
 * flushPackage() gives back. package_, packageSize_ and filled_ describe the one package in
 * progress, and a null package_ means there is none. A null lib_ means not loaded and a zero
 * handle_ means closed. Close before unloading, because unload() clears the function pointers that
 * close() calls.
 */
#include "asound_device.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vyn_clock.h"

namespace vyn {

namespace {

const char* g_next_endpoint = nullptr;

// The order is fixed: load() casts each result by its index here. The last name is optional, the
// first five are required.
const char* const kFnNames[6] = {
    "A2I_Client_Open",      "A2I_Client_Close",     "A2I_Client_GetNotification",
    "A2I_Client_GetBuffer", "A2I_Client_Out_Write", "A2I_Client_GetErrorDescription"};

// An unsigned whole number with base detection, or `fallback` when unset or not all a number.
uint32_t envUnsigned(const char* name, uint32_t fallback) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(v, &end, 0);
  // strtoull accepts a minus sign and wraps the value, so a leading one is refused here. Base 0
  // reads "0x800" as 2048 and "010" as 8.
  if (errno != 0 || end == v || *end != '\0' || v[0] == '-' || n > UINT32_MAX) return fallback;
  return uint32_t(n);
}

void sleepMs(uint32_t ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the remaining time back into ts, so the loop sleeps only the
  // rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

void asoundSetNextEndpoint(const char* name) { g_next_endpoint = name; }

AsoundDevice::AsoundDevice() {
  if (g_next_endpoint != nullptr) {
    // Copies at most 47 characters plus the terminator and cuts longer names. Clearing the pointer
    // afterwards leaves later devices to the environment or the default.
    snprintf(endpoint_, sizeof endpoint_, "%s", g_next_endpoint);
    g_next_endpoint = nullptr;
  }
}

void AsoundDevice::configure(const char*, uint32_t rateHz, uint32_t forceRateHz, const char*, int,
                             int) {
  // Read by the next openWith(); a handle that is already open keeps its rate.
  rate = rateHz;
  forceRate = forceRateHz;
}

const char* AsoundDevice::endpoint() const {
  if (endpoint_[0] != '\0') return endpoint_;
  // Read again on each call, so a device without its own name follows later changes of the
  // environment.
  const char* env = getenv("VYN_A2I_ENDPOINT");
  if (env != nullptr && *env != '\0') return env;
  return "input_stereo_3";
}

const char* AsoundDevice::describe(int result) const {
  if (getErrorDescription_ == nullptr) return "";
  const char* text = getErrorDescription_(result);
  return text != nullptr ? text : "";
}

bool AsoundDevice::load() {
  if (lib_ != nullptr) return true;
  const char* env = getenv("VYN_A2I_LIB");
  const char* path = env != nullptr && *env != '\0' ? env : "/opt/sys/lib/liba2i_client.so";
  // RTLD_NOW makes unresolved symbols fail here instead of during playback.
  lib_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib_ == nullptr) {
    const char* err = dlerror();
    printf("[Browser] could not load %s: %s\n", path, err != nullptr ? err : "");
    return false;
  }
  void* fns[6];
  for (int i = 0; i < 6; ++i) {
    fns[i] = dlsym(lib_, kFnNames[i]);
    // A missing required function undoes the load, so lib_ is null again and a later call starts
    // afresh. Without the sixth, describe() returns empty text.
    if (fns[i] == nullptr && i < 5) {
      printf("[Browser] %s has no %s\n", path, kFnNames[i]);
      dlclose(lib_);
      lib_ = nullptr;
      return false;
    }
  }
  open_ = reinterpret_cast<A2iOpenFn>(fns[0]);
  close_ = reinterpret_cast<A2iCloseFn>(fns[1]);
  getNotification_ = reinterpret_cast<A2iGetNotificationFn>(fns[2]);
  getBuffer_ = reinterpret_cast<A2iGetBufferFn>(fns[3]);
  outWrite_ = reinterpret_cast<A2iOutWriteFn>(fns[4]);
  getErrorDescription_ = reinterpret_cast<A2iGetErrorDescriptionFn>(fns[5]);
  printf("[Browser] A2I output: %s loaded, endpoint %s\n", path, endpoint());
  return true;
}

void AsoundDevice::unload() {
  if (lib_ == nullptr) return;
  dlclose(lib_);
  lib_ = nullptr;
  open_ = nullptr;
  close_ = nullptr;
  getNotification_ = nullptr;
  getBuffer_ = nullptr;
  outWrite_ = nullptr;
  getErrorDescription_ = nullptr;
}

bool AsoundDevice::open() {
  if (handle_ != 0) return true;
  if (lib_ == nullptr && !load()) return false;
  uint32_t bytes = envUnsigned("VYN_A2I_BUF", kDefaultPackageBytes);
  uint32_t packages = envUnsigned("VYN_A2I_PACKAGES", kDefaultPackages);
  if (bytes < 32 || bytes > 65536) bytes = kDefaultPackageBytes;
  // Doubles top while it is at most half of bytes, which gives the largest power of two not above
  // it: for 3000 the last step is 1024 to 2048, since 2048 exceeds 1500.
  uint32_t top = 1;
  while (top <= bytes / 2) top <<= 1;
  bytes = top;
  if (packages < 1 || packages > 256) packages = kDefaultPackages;
  if (openWith(bytes, packages)) return true;
  // The fall-back would repeat the attempt that was just refused, so there is no second one.
  if (bytes == kFallbackPackageBytes && packages == kFallbackPackages) return false;
  printf("[Browser] trying the car-proven A2I setup: 1024-byte packages x2\n");
  return openWith(kFallbackPackageBytes, kFallbackPackages);
}

bool AsoundDevice::openWith(uint32_t bytes, uint32_t packages) {
  if (lib_ == nullptr) return false;
  const char* name = endpoint();
  uint32_t openRate = forceRate != 0 ? forceRate : 48000;
  A2iOpenRecord record;
  memset(&record, 0, sizeof record);
  record.format = A2I_RECORD_FORMAT;
  record.direction = A2I_DIRECTION_OUTPUT;
  record.word2 = A2I_RECORD_WORD2;
  record.packages = packages;
  record.packageBytes = bytes;
  record.channels = kChannels;
  record.sampleFormat = A2I_SAMPLE_FORMAT_S16;
  record.rate = openRate;
  record.endpoint = name;
  record.word10 = A2I_RECORD_WORD10;
  record.word13 = A2I_RECORD_WORD13;
  record.word14 = A2I_RECORD_WORD14;
  A2iHandle handle = 0;
  int result = open_(&handle, &record);
  // Zero marks a closed device in handle_, so a zero handle counts as a failure even with a good
  // result.
  if (result != 0 || handle == 0) {
    printf("[Browser] A2I_Client_Open('%s', %u Hz, %u bytes x%u) failed: %d %s\n", name, openRate,
           bytes, packages, result, describe(result));
    return false;
  }
  handle_ = handle;
  openRate_ = openRate;
  packageBytes_ = bytes;
  // Resetting packagesWritten_ makes a reopened endpoint take its first two packages without
  // waiting again. The error and time-out counters carry on across opens.
  package_ = nullptr;
  packageSize_ = 0;
  filled_ = 0;
  packagesWritten_ = 0;
  // Four bytes make one stereo frame: 2 packages of 4096 bytes are 2048 frames, 42 ms at 48000 Hz.
  // The largest settings, 65536 x256, still fit 32 bits in this product.
  printf("[Browser] A2I output open: %s, %u Hz x%u, %u-byte packages x%u (%u ms)\n", name,
         openRate, kChannels, bytes, packages, uint32_t(packages * bytes / 4 * 1000u) / openRate);
  if (rate != 0 && rate != openRate)
    printf("[Browser] note: configured rate %u Hz, A2I runs at %u Hz (the mixer resamples)\n",
           rate, openRate);
  return true;
}

bool AsoundDevice::write(const int16_t* frames, uint32_t frameCount) {
  if (handle_ == 0) return false;
  uint32_t bytes = frameCount * 4;
  if (bytes == 0) return true;
  if (frames == nullptr) return false;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(frames);
  uint32_t done = 0;
  while (done < bytes) {
    if (package_ == nullptr && !nextPackage()) return false;
    uint32_t n = bytes - done;
    if (n > packageSize_ - filled_) n = packageSize_ - filled_;
    memcpy(package_ + filled_, src + done, n);
    filled_ += n;
    done += n;
    // A full package leaves at once, so a package in progress has room left and each pass copies
    // at least one byte. On failure, earlier parts of the block may already be queued.
    if (filled_ == packageSize_ && !flushPackage()) return false;
  }
  return true;
}

bool AsoundDevice::nextPackage() {
  // One deadline covers both the notification polls and the buffer retries for this package.
  int64_t deadline = vyn_clock_ms() + kPackageTimeoutMs;
  // Only successful writes are counted, so after failed ones the next package may still be taken
  // without waiting.
  bool await = packagesWritten_ >= 2;
  for (;;) {
    while (await) {
      if (getNotification_(handle_) == 0) {
        await = false;
        break;
      }
      if (vyn_clock_ms() >= deadline) {
        ++packageTimeouts_;
        return false;
      }
      sleepMs(1);
    }
    void* buffer = nullptr;
    uint32_t size = 0;
    int result = getBuffer_(handle_, &buffer, &size);
    if (result == 0 && buffer != nullptr && size != 0) {
      package_ = static_cast<uint8_t*>(buffer);
      packageSize_ = size;
      filled_ = 0;
      return true;
    }
    if (vyn_clock_ms() >= deadline) {
      ++packageTimeouts_;
      return false;
    }
    // Once two packages are out, a failed buffer request needs a fresh notification before the
    // next try.
    await = packagesWritten_ >= 2;
    sleepMs(result == A2I_RESULT_BUSY ? 2 : 1);
  }
}

bool AsoundDevice::flushPackage() {
  int result = outWrite_(handle_, package_, packageSize_, 0);
  // The package is given up before the result is checked, so a failed one is dropped and not sent
  // again.
  package_ = nullptr;
  packageSize_ = 0;
  filled_ = 0;
  if (result != 0) {
    ++writeErrors_;
    if (writeErrors_ <= 5 || writeErrors_ % 500 == 0)
      printf("[Browser] A2I Out_Write failed: %d %s (%u so far)\n", result, describe(result),
             writeErrors_);
    return false;
  }
  ++packagesWritten_;
  if (packagesWritten_ == 2) printf("[Browser] A2I stream started (2 packages queued)\n");
  return true;
}

void AsoundDevice::close() {
  if (handle_ == 0) return;
  if (package_ != nullptr) {
    // Silence fills the rest, so no stale buffer content is played. The flush result is ignored:
    // the endpoint is closed either way.
    memset(package_ + filled_, 0, packageSize_ - filled_);
    flushPackage();
  }
  close_(&handle_);
  handle_ = 0;
  printf("[Browser] A2I output closed (%u packages written)\n", packagesWritten_);
}

}  // namespace vyn
