// The audio sink of the Android Auto program: the glue feeds it the phone's PCM messages and
// stream notices on the session thread and tears it down when the session ends.
#pragma once

#include <stdint.h>

namespace vyn {

// The car microphone's capture stream and uplink as the backends see them; the car microphone
// itself is served by the glue, so these defaults are all a backend has.
class A2ICaptureStream {
 public:
  void stop() {}
};

class MicUplink {
 public:
  bool start();  // prints "AA_AUDIO car microphone not supported" and fails
  A2ICaptureStream capture;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() {}
  virtual void start() {}
  virtual void onSessionStarted() {}
  virtual void onFrame(uint8_t channel, const uint8_t* data, uint32_t len, uint64_t timestamp) = 0;
  virtual void onStreamState(uint8_t channel, bool started, uint32_t rate, uint32_t channels) = 0;
  virtual void onSessionEnded() = 0;
  virtual void onMicOpened() {}
  virtual void onMicClosed() {}
  virtual void setMicCallback(void (*)(const uint8_t* pcm, uint32_t len, void* arg), void*) {}
  virtual bool startMic(MicUplink& uplink) { return uplink.start(); }
  virtual void stopMic(MicUplink& uplink) { uplink.capture.stop(); }
  virtual void cancelPending() {}
  virtual void stop() = 0;
};

}  // namespace vyn
