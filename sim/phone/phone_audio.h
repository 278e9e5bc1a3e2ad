// The simulated phone's sound: once the car has answered a channel's AV setup (and the phone has
// started the stream), a PCM file is streamed on that audio channel (9 media, 8 guidance, 16
// system) in the format the stream started with (the car's offered configuration at the start's
// index, from its service-discovery response), one message per `msgMs` with its timestamp (the
// stream's time in microseconds), at the real rate and never more unacknowledged messages than
// the car's window; a stop indication follows once the last message was acknowledged (the car
// has played it; at most 2 s after it was sent), and a later track on the same
// channel starts the stream again (configuration index 0). The microphone is opened and
// closed at set times after the car opened its channel, and every chunk the car sends is
// appended to a raw file.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aa_phone.h"
#include "aa_phone_channels.h"

namespace sim {

struct PhoneAudioTrack {
  uint8_t channel = 9;
  std::string file;      // raw 16-bit little-endian PCM in the started format
  unsigned startMs = 0;  // after the channel's setup answer
  unsigned msgMs = 20;
};

// "CH:FILE[:START_MS]", false for anything else.
bool parseAudioTrack(const std::string& text, PhoneAudioTrack* out);

struct PhoneAudioOptions {
  std::vector<PhoneAudioTrack> tracks;
  int micOpenMs = -1;   // after the car opened channel 14 (-1: never)
  int micCloseMs = -1;  // -1: never
  std::string micFile;  // the car's microphone PCM (empty: not written)
};

class PhoneAudio {
 public:
  PhoneAudio(AaPhone& phone, AaPhoneChannels& channels, const PhoneAudioOptions& o);
  ~PhoneAudio();  // stops the thread
  PhoneAudio(const PhoneAudio&) = delete;
  PhoneAudio& operator=(const PhoneAudio&) = delete;

  // Report lines, one per track and one for the microphone:
  //   audio ch=N format=RATE/BITS/CHANNELS messages=N bytes=N acks=N done=0|1 (1: stopped)
  // (acks: every acknowledgement on the track's channel so far)
  //   mic opened=0|1 closed=0|1 chunks=N bytes=N
  std::string report() const;

 private:
  struct Track {
    PhoneAudioTrack opt;
    std::string pcm;
    uint32_t rate = 0, bits = 16, channels = 0;
    bool started = false, done = false;
    bool restart = false;  // a later track of its channel: starts the stream again
    bool stopped = false;
    uint64_t sentAllUs = 0;  // when the last message went out
    uint64_t t0Us = 0;
    size_t offset = 0;
    unsigned messages = 0;
  };
  void run();
  bool format(Track& t);
  void step(Track& t, uint64_t nowUs);
  unsigned sentOn(uint8_t channel) const;  // messages of every track on the channel

  AaPhone& phone_;
  AaPhoneChannels& channels_;
  PhoneAudioOptions opt_;
  std::vector<Track> tracks_;
  mutable std::mutex mu_;
  bool micOpened_ = false, micClosed_ = false;
  uint64_t micChannelUs_ = 0;
  size_t micSeen_ = 0;
  uint64_t micBytes_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sim
