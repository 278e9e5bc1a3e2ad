#include "phone_video.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace sim {

namespace {
constexpr uint8_t kVideoChannel = 6;
constexpr uint8_t kMediaStatusChannel = 12;
}

PhoneVideo::PhoneVideo(AaPhone& phone, AaPhoneChannels& channels, const PhoneVideoOptions& o)
    : phone_(phone), channels_(channels), opt_(o) {
  if (!opt_.file.empty()) loaded_ = loadH264(opt_.file, &stream_);
  if (loaded_ || !opt_.report.empty() || opt_.nowPlaying) thread_ = std::thread(&PhoneVideo::run, this);
}

PhoneVideo::~PhoneVideo() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  writeReport();
}

void PhoneVideo::run() {
  using clock = std::chrono::steady_clock;
  auto next_report = clock::now();
  auto tick = [&] {
    if (opt_.nowPlaying && !nowPlayingSent_ && channels_.channelOpened(kMediaStatusChannel)) {
      std::vector<uint8_t> body;
      auto text = [&body](uint8_t field, const std::string& t) {
        body.push_back(static_cast<uint8_t>(field << 3 | 2));
        body.push_back(static_cast<uint8_t>(t.size()));  // texts below 128 bytes
        body.insert(body.end(), t.begin(), t.end());
      };
      text(1, opt_.nowTitle);
      text(2, opt_.nowArtist);
      text(3, opt_.nowAlbum);
      nowPlayingSent_ = channels_.message(kMediaStatusChannel, 0x8003, body);
    }
    if (clock::now() >= next_report) {
      writeReport();
      next_report = clock::now() + std::chrono::milliseconds(100);
    }
  };
  // Wait for the car's answer to the video set-up (the phone sends its start indication then).
  while (!stop_ && loaded_ && channels_.setupMaxUnacked(kVideoChannel) < 0 && !phone_.closed()) {
    tick();
    usleep(5000);
  }
  unsigned total = opt_.frames ? opt_.frames : static_cast<unsigned>(stream_.accessUnits.size());
  const std::vector<uint8_t>* lastConfig = nullptr;  // the configuration the car has
  if (!stop_ && loaded_ && !phone_.closed()) {
    usleep(20000);  // the start indication goes first
    if (channels_.codecConfig(stream_.config)) configs_ += 1;
    lastConfig = &stream_.config;
  }
  std::FILE* send_log = opt_.sendLog.empty() ? nullptr : std::fopen(opt_.sendLog.c_str(), "we");
  auto next_frame = clock::now();
  const auto period = opt_.fps ? std::chrono::microseconds(1000000 / opt_.fps)
                               : std::chrono::microseconds(0);
  unsigned i = 0;
  while (!stop_ && loaded_ && i < total && !phone_.closed()) {
    tick();
    // A phone waits for the car's acknowledgements: every media message (configuration or
    // frame) counts against the window.
    int window = channels_.setupMaxUnacked(kVideoChannel);
    if (window > 0 && channels_.videoUnacked() >= static_cast<unsigned>(window)) {
      usleep(2000);
      continue;
    }
    const size_t k = i % stream_.accessUnits.size();
    // A new configuration (the encoder started again, e.g. with another picture size) goes first,
    // also when the stream starts over with a configuration other than the last one.
    const std::vector<uint8_t>& config = stream_.configBefore[k];
    if (i > 0 && !config.empty() && (lastConfig == nullptr || config != *lastConfig)) {
      if (!channels_.codecConfig(config)) break;
      configs_ += 1;
      lastConfig = &config;
      continue;  // the frame waits for room in the window
    }
    if (clock::now() < next_frame) {
      usleep(1000);
      continue;
    }
    next_frame += period;
    const auto& au = stream_.accessUnits[k];
    uint64_t pts = static_cast<uint64_t>(i) * 33333;
    struct timespec sent_at;
    clock_gettime(CLOCK_MONOTONIC, &sent_at);
    if (!channels_.videoFrame(pts, au)) break;
    if (send_log) {
      std::fprintf(send_log, "%u %lld\n", i,
                   static_cast<long long>(sent_at.tv_sec) * 1000000 + sent_at.tv_nsec / 1000);
      std::fflush(send_log);
    }
    sent_ += 1;
    ++i;
    if (opt_.nativeFocusAfter != 0 && i == opt_.nativeFocusAfter) channels_.videoFocusRequest(2, 7);
  }
  if (send_log) std::fclose(send_log);
  while (!stop_) {
    tick();
    usleep(20000);
  }
}

std::string PhoneVideo::report() const {
  std::ostringstream s;
  s << "frames_sent=" << sent_.load() << " configs_sent=" << configs_.load()
    << " acks=" << channels_.acks(kVideoChannel) << " byebye_reason=" << phone_.byeByeReason()
    << " closed=" << (phone_.closed() ? 1 : 0) << "\n";
  for (const AaInputSeen& in : channels_.inputs()) {
    if (in.kind == AaInputSeen::kKey) s << "key " << in.code << " " << in.down << "\n";
    if (in.kind == AaInputSeen::kRotary) s << "rotary " << in.code << " " << in.delta << "\n";
  }
  for (const auto& f : channels_.focusIndications())
    s << "focus " << f.first << " " << f.second << "\n";
  if (opt_.moreReport) s << opt_.moreReport();
  return s.str();
}

void PhoneVideo::writeReport() const {
  if (opt_.report.empty()) return;
  std::string tmp = opt_.report + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << report();
    if (!f) return;
  }
  std::rename(tmp.c_str(), opt_.report.c_str());
}

}  // namespace sim
