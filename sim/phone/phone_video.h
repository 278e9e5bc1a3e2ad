// The simulated phone's camera roll: streams an H.264 file on the video channel once the car has
// set the channel up (codec configuration first, then one access unit per message, and a new
// codec configuration wherever the stream changes its parameter sets, as a phone does when its
// picture size changes; configurations and frames together keep within the car's unacknowledged
// window), and writes what the phone saw of the car into a report file.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "aa_phone.h"
#include "aa_phone_channels.h"
#include "h264_units.h"

namespace sim {

struct PhoneVideoOptions {
  std::string file;       // Annex-B H.264 (empty: no video)
  unsigned frames = 0;    // access units to send (0: every one in the file, once)
  unsigned fps = 30;      // 0: as fast as the window allows
  std::string report;     // report file, rewritten every 100 ms and at the end (empty: none)
  unsigned nativeFocusAfter = 0;  // after this many frames ask for the car's own screen (0: never)
  // Title, artist and album sent once as media metadata (channel 12, id 0x8003) when the car has
  // opened that channel (all empty: none).
  std::string nowTitle, nowArtist, nowAlbum;
  bool nowPlaying = false;
  // More report lines (the phone's sound), appended to every report (empty: none).
  std::function<std::string()> moreReport;
  // One line "<frame number> <monotonic microseconds>" per frame, taken just before it is sent
  // (empty: none); for latency benchmarks.
  std::string sendLog;
};

class PhoneVideo {
 public:
  PhoneVideo(AaPhone& phone, AaPhoneChannels& channels, const PhoneVideoOptions& o);
  ~PhoneVideo();  // stops the thread and writes the last report
  PhoneVideo(const PhoneVideo&) = delete;
  PhoneVideo& operator=(const PhoneVideo&) = delete;

  bool loaded() const { return loaded_; }
  unsigned framesSent() const { return sent_.load(); }
  // The report's text now:
  //   frames_sent=N configs_sent=N acks=N byebye_reason=N closed=0|1
  //   key CODE DOWN / rotary CODE DELTA / focus MODE UNREQUESTED   (one line each, in order)
  std::string report() const;

 private:
  void run();
  void writeReport() const;

  AaPhone& phone_;
  AaPhoneChannels& channels_;
  PhoneVideoOptions opt_;
  H264Stream stream_;
  bool loaded_ = false;
  bool nowPlayingSent_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> sent_{0};
  std::atomic<unsigned> configs_{0};
  std::thread thread_;
};

}  // namespace sim
