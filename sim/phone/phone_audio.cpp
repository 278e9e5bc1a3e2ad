/*
 * Plays PCM files to the car at the pace of the clock and collects the microphone sound that comes
 * back. One thread takes every track through step() about every 2 ms: wait for the setup answer,
 * read the format from the discovery response, send timed messages within the acknowledgement
 * window, then stop the stream. The same loop times the microphone requests and writes the
 * received sound to a file. The lock covers the progress that report() reads from other threads.
 */
#include "phone_audio.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

uint64_t nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// Seven bits per byte, lowest group first: AC 02 gives 44 + 2 * 128 = 300. Fails when the input
// ends, or ten bytes pass, without a byte whose top bit is clear.
bool varint(const uint8_t* p, size_t n, size_t& pos, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10 && pos < n; ++i) {
    uint8_t b = p[pos++];
    v |= uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Calls `f(number, wireType, value, data, length)` for each field; false on a malformed body.
template <typename F>
bool eachField(const uint8_t* p, size_t n, F f) {
  size_t pos = 0;
  while (pos < n) {
    uint64_t key = 0, v = 0;
    if (!varint(p, n, pos, key)) return false;
    // The low three bits are the wire type and the rest the field number: key 0x1A is field 3,
    // type 2.
    switch (key & 7) {
      case 0:
        if (!varint(p, n, pos, v)) return false;
        f(uint32_t(key >> 3), 0, v, nullptr, 0);
        break;
      case 2:
        // Compares the length with the bytes left rather than adding it to pos, where a huge
        // 64-bit length could wrap round.
        if (!varint(p, n, pos, v) || v > n - pos) return false;
        f(uint32_t(key >> 3), 2, 0, p + pos, size_t(v));
        pos += size_t(v);
        break;
      // Fixed-width fields are stepped over without a call to f.
      case 1:
        if (n - pos < 8) return false;
        pos += 8;
        break;
      case 5:
        if (n - pos < 4) return false;
        pos += 4;
        break;
      default:
        return false;
    }
  }
  return true;
}

struct Config {
  uint32_t rate = 0, bits = 0, channels = 0;
};

// The audio configurations the car offers on `channel` (services: field 1 {1: id, 3: sink
// {3: config {1: rate, 2: bits, 3: channels}}}).
std::vector<Config> offered(const std::vector<uint8_t>& response, uint8_t channel) {
  std::vector<Config> list;
  // The first two bytes are the message id. A response with nothing after them gives an empty
  // list.
  const uint8_t* body = response.size() > 2 ? response.data() + 2 : nullptr;
  size_t n = response.size() > 2 ? response.size() - 2 : 0;
  eachField(body, n, [&](uint32_t num, int type, uint64_t, const uint8_t* d, size_t len) {
    if (num != 1 || type != 2) return;
    uint64_t id = UINT64_MAX;
    const uint8_t* sink = nullptr;
    size_t sinkLen = 0;
    eachField(d, len, [&](uint32_t m, int t, uint64_t v, const uint8_t* sd, size_t sl) {
      if (m == 1 && t == 0) id = v;
      if (m == 3 && t == 2) {
        sink = sd;
        sinkLen = sl;
      }
    });
    // Checked only after the whole service is read, because protobuf fields may come in any order.
    if (id != channel || sink == nullptr) return;
    eachField(sink, sinkLen, [&](uint32_t m, int t, uint64_t, const uint8_t* cd, size_t cl) {
      if (m != 3 || t != 2) return;
      Config c;
      eachField(cd, cl, [&](uint32_t k, int kt, uint64_t v, const uint8_t*, size_t) {
        if (kt != 0) return;
        if (k == 1) c.rate = uint32_t(v);
        if (k == 2) c.bits = uint32_t(v);
        if (k == 3) c.channels = uint32_t(v);
      });
      // step() divides by the rate, so a configuration without one must not reach it.
      if (c.rate != 0) list.push_back(c);
    });
  });
  return list;
}

}  // namespace

bool parseAudioTrack(const std::string& text, PhoneAudioTrack* out) {
  size_t a = text.find(':');
  if (a == std::string::npos) return false;
  const std::string chText = text.substr(0, a);
  char* end = nullptr;
  unsigned long ch = std::strtoul(chText.c_str(), &end, 10);
  if (chText.empty() || *end != '\0' || (ch != 8 && ch != 9 && ch != 16)) return false;
  const std::string rest = text.substr(a + 1);
  // Splits at the last colon, so a path may hold colons itself. "8:a.pcm:500" gives file a.pcm
  // starting at 500 ms, while "8:a:b.pcm" keeps a:b.pcm as the file, because b.pcm is not a
  // number.
  size_t b = rest.rfind(':');
  PhoneAudioTrack t;
  t.channel = uint8_t(ch);
  t.file = rest;
  if (b != std::string::npos && b + 1 < rest.size()) {
    const std::string msText = rest.substr(b + 1);
    unsigned long ms = std::strtoul(msText.c_str(), &end, 10);
    if (*end == '\0') {
      t.file = rest.substr(0, b);
      t.startMs = unsigned(ms);
    }
  }
  if (t.file.empty()) return false;
  *out = t;
  return true;
}

PhoneAudio::PhoneAudio(AaPhone& phone, AaPhoneChannels& channels, const PhoneAudioOptions& o)
    : phone_(phone), channels_(channels), opt_(o) {
  for (const PhoneAudioTrack& t : o.tracks) {
    Track k;
    k.opt = t;
    std::ifstream in(t.file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    k.pcm = s.str();
    // True when an earlier track uses the same channel: for channels 8, 9, 8 only the third track
    // is marked.
    for (const Track& before : tracks_) k.restart = k.restart || before.opt.channel == t.channel;
    tracks_.push_back(k);
  }
  // Started last, once tracks_ is complete, since the thread works on references to its elements.
  if (!tracks_.empty() || o.micOpenMs >= 0) thread_ = std::thread(&PhoneAudio::run, this);
}

// The thread uses phone_ and channels_ by reference, so both must outlive this object; the join
// ends that use.
PhoneAudio::~PhoneAudio() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Called with mu_ held. Refusing zero channels and sample sizes other than 16 bits protects
// step(), which divides by the frame size and counts two bytes per sample.
bool PhoneAudio::format(Track& t) {
  std::vector<Config> offers = offered(phone_.discoveryResponse(), t.opt.channel);
  // The phone starts every audio stream with configuration index 0 (AaChannelsOptions).
  if (offers.empty() || offers[0].channels == 0 || offers[0].bits != 16) return false;
  t.rate = offers[0].rate;
  t.bits = offers[0].bits;
  t.channels = offers[0].channels;
  return true;
}

// Acks are counted per channel and not per track, so tracks that share a channel have to be summed
// before the two can be compared.
unsigned PhoneAudio::sentOn(uint8_t channel) const {
  unsigned sent = 0;
  for (const Track& k : tracks_) sent += k.opt.channel == channel ? k.messages : 0;
  return sent;
}

void PhoneAudio::step(Track& t, uint64_t now) {
  if (t.stopped) return;
  if (t.done) {
    // The stream ends once the car has played it (or 2 s after the last message).
    if (channels_.acks(t.opt.channel) >= sentOn(t.opt.channel) || now - t.sentAllUs > 2000000) {
      channels_.avStop(t.opt.channel);
      std::lock_guard<std::mutex> g(mu_);
      t.stopped = true;
    }
    return;
  }
  if (!t.started) {
    if (channels_.setupMaxUnacked(t.opt.channel) < 0) return;  // no setup answer yet
    // The start delay counts from the first pass that sees the setup answer; zero means not yet
    // set.
    if (t.t0Us == 0) t.t0Us = now + uint64_t(t.opt.startMs) * 1000;
    if (now < t.t0Us) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!format(t)) {
        t.done = true;
        return;
      }
      t.started = true;
    }
    // The first track on a channel relies on the start indication AaPhoneChannels sends by itself.
    // A later one follows an avStop() and needs its own.
    if (t.restart) channels_.avStart(t.opt.channel, 1, 0);
  }
  const size_t frameBytes = size_t(t.channels) * 2;
  // Rounded down to whole frames before the multiplication, so a message never splits a frame. At
  // 48000 Hz, stereo and 20 ms this is 960 frames of 4 bytes, 3840 bytes.
  const size_t msgBytes = size_t(t.rate) * t.opt.msgMs / 1000 * frameBytes;
  unsigned window = unsigned(channels_.setupMaxUnacked(t.opt.channel));
  // A window of zero would hold back the first message forever.
  if (window == 0) window = 1;
  while (!t.done) {
    // Worked out from the position in the track, not from the last send, so delays do not add up:
    // offset 3840 in the stereo 48000 Hz case is due 20000 us after the start. After a stall the
    // loop catches up as far as the window allows.
    uint64_t dueUs = t.t0Us + uint64_t(t.offset / frameBytes) * 1000000u / t.rate;
    if (now < dueUs) return;
    if (sentOn(t.opt.channel) >= channels_.acks(t.opt.channel) + window) return;  // window full
    // The last message takes what is left. An empty file gives n = 0, which ends the track without
    // sending.
    size_t n = t.pcm.size() - t.offset < msgBytes ? t.pcm.size() - t.offset : msgBytes;
    uint64_t pts = uint64_t(t.offset / frameBytes) * 1000000u / t.rate;
    std::vector<uint8_t> pcm(t.pcm.begin() + long(t.offset), t.pcm.begin() + long(t.offset + n));
    bool sent = n != 0 && channels_.audioFrame(t.opt.channel, pts, pcm);
    // Taken only after audioFrame() has returned, so report() does not wait on a send.
    std::lock_guard<std::mutex> g(mu_);
    if (!sent) {
      t.done = true;
    } else {
      t.offset += n;
      ++t.messages;
      t.done = t.offset >= t.pcm.size();
    }
    // Starts the 2 s limit after which the stream is stopped even if acks are still owed.
    if (t.done) t.sentAllUs = now;
  }
}

void PhoneAudio::run() {
  FILE* micOut = nullptr;
  if (!opt_.micFile.empty()) micOut = std::fopen(opt_.micFile.c_str(), "wbe");
  while (!stop_ && !phone_.closed()) {
    uint64_t now = nowUs();
    for (Track& t : tracks_) step(t, now);
    if (opt_.micOpenMs >= 0 && channels_.channelOpened(14)) {
      // Both microphone times count from the first pass that sees channel 14 open, not from the
      // start of the thread.
      if (micChannelUs_ == 0) micChannelUs_ = now;
      uint64_t since = (now - micChannelUs_) / 1000;
      if (!micOpened_ && since >= uint64_t(opt_.micOpenMs)) {
        channels_.micRequest(true, 4);
        std::lock_guard<std::mutex> g(mu_);
        micOpened_ = true;
      }
      // Needs micOpened_, so the close request cannot go before the open one, though both can go
      // in the same pass.
      if (micOpened_ && !micClosed_ && opt_.micCloseMs >= 0 && since >= uint64_t(opt_.micCloseMs)) {
        channels_.micRequest(false, 4);
        std::lock_guard<std::mutex> g(mu_);
        micClosed_ = true;
      }
    }
    std::vector<std::vector<uint8_t>> frames = channels_.micFrames();
    // micFrames() hands back everything received so far on each pass; micSeen_ marks where the new
    // messages begin.
    for (size_t i = micSeen_; i < frames.size(); ++i) {
      const std::vector<uint8_t>& m = frames[i];  // id, 64-bit timestamp, PCM
      // The header is 2 + 8 bytes, so a 650-byte message holds 640 bytes of sound. Shorter
      // messages count as zero.
      size_t pcm = m.size() > 10 ? m.size() - 10 : 0;
      if (micOut && pcm) std::fwrite(m.data() + 10, 1, pcm, micOut);
      std::lock_guard<std::mutex> g(mu_);
      micBytes_ += pcm;
      micSeen_ = i + 1;
    }
    if (micOut) std::fflush(micOut);
    timespec ts{0, 2000000};
    nanosleep(&ts, nullptr);
  }
  if (micOut) std::fclose(micOut);
}

// The printed done value is the stopped flag: it turns 1 when the stop indication has been issued,
// not when the last message went out.
std::string PhoneAudio::report() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string r;
  char line[160];
  for (const Track& t : tracks_) {
    std::snprintf(line, sizeof line,
                  "audio ch=%u format=%u/%u/%u messages=%u bytes=%zu acks=%u done=%d\n",
                  unsigned(t.opt.channel), t.rate, t.bits, t.channels, t.messages, t.offset,
                  channels_.acks(t.opt.channel), t.stopped ? 1 : 0);
    r += line;
  }
  if (opt_.micOpenMs >= 0) {
    std::snprintf(line, sizeof line, "mic opened=%d closed=%d chunks=%zu bytes=%llu\n",
                  micOpened_ ? 1 : 0, micClosed_ ? 1 : 0, micSeen_,
                  static_cast<unsigned long long>(micBytes_));
    r += line;
  }
  return r;
}

}  // namespace sim
