// The session's receive path fed arbitrary bytes from the phone's side.
//
// An input goes to a fresh session on a socket pair before any authentication (the frame parser,
// the header checks, the gate, the version exchange and the control channel), and as frames to
// the reassembly of the authenticated phase.
//
// An input whose first byte is 0xA5 goes instead to a session that is already authenticated: the
// simulated phone (its OpenSSL TLS server with the throw-away test identities made at start-up)
// has done the version exchange, the TLS handshake and service discovery, and has opened and set
// up its channels. The rest of the input is a list of items, each
//   kind (1) | channel (1) | flags (1) | length (2, big-endian) | bytes
// sent in order:
//   kind % 4 == 0  the bytes as one whole message, encrypted and framed by the phone (control
//                  flag from `flags`)
//   kind % 4 == 1  the bytes encrypted as one TLS write, framed with `flags` | 0x08 exactly as
//                  given (a FIRST without LAST takes its total from the first four bytes)
//   kind % 4 == 2  the bytes as the payload of an encrypted frame: forged TLS records
//   kind % 4 == 3  the bytes as the payload of a frame in the clear (flags without 0x08)
// except that a kind of 0xF0 and above is an event of the head unit, posted from outside the
// session thread (kind & 7: 0 key, 1 rotary, 2 touch, 3 night mode, 4 video focus, 5 audio
// underflow on `channel`, 6 microphone PCM (the bytes), 7 video frames consumed), and then a
// PingRequest whose answer shows the session has taken everything. A session that ended (or took
// too long to answer) is replaced by a fresh authenticated one.
//
// The session's consumers are registered as the runner's are: audio frames and stream states,
// the microphone request, video frames, codec configuration, focus and guidance. Every audio
// frame is credited back after the item that brought it (with the ledger deferred on every
// other session, and underflow reports on), every video frame is consumed, and an open
// microphone gets PCM.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "aa_phone.h"
#include "aa_phone_channels.h"
#include "aa_reassembly.h"
#include "aa_session.h"
#include "test_pki.h"

namespace {

// Frames as the phone would send them: header, total when FIRST without LAST, payload (cut at the
// end of the input). Every frame goes to the reassembly of an authenticated session.
void feedReassembly(const uint8_t* data, size_t size) {
  vyn::AaReassembly r;
  std::vector<uint8_t> plain, message;
  size_t pos = 0;
  while (pos + 4 <= size) {
    uint8_t channel = data[pos] & 31;
    uint8_t flags = data[pos + 1];
    uint32_t length = (static_cast<uint32_t>(data[pos + 2]) << 8) | data[pos + 3];
    pos += 4;
    uint32_t total = 0;
    if ((flags & 3) == 1) {
      if (pos + 4 > size) break;
      total = (static_cast<uint32_t>(data[pos]) << 24) | (static_cast<uint32_t>(data[pos + 1]) << 16) |
              (static_cast<uint32_t>(data[pos + 2]) << 8) | data[pos + 3];
      pos += 4;
    }
    size_t take = length < size - pos ? length : size - pos;
    plain.assign(data + pos, data + pos + take);
    pos += take;
    // A length byte with its top bit set stands for a large fragment, to reach the limits.
    if (length & 0x8000) plain.resize(static_cast<size_t>(length & 0x7FFF) << 8, 0x5A);
    r.feed(channel, flags, total, length, (flags & 0x10) == 0, plain, message);
  }
}

struct SessionRig {
  SessionRig() {
    // The session prints a line per frame: keep the fuzzer's output readable.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
    unsetenv("VYN_AA_TLS_CERT");  // a valid VersionResponse ends at the TLS set-up
  }
  vyn::AASession session;
};

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void putBe16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

// A session that is authenticated, with the phone on the other end of its socket.
class AuthRig {
 public:
  AuthRig() {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }

  bool live() const { return live_; }

  // A fresh session, authenticated and with the phone's channels set up.
  bool begin() {
    end();
    registerConsumers();
    sim::TestPki& pki = sim::sharedTestPki();
    if (!pki.ok()) return false;
    setenv("VYN_AA_TLS_CERT", pki.carCert().c_str(), 1);
    setenv("VYN_AA_TLS_KEY", pki.carKey().c_str(), 1);
    setenv("VYN_AA_TLS_CA", pki.caCert().c_str(), 1);
    setenv("VYN_AA_TLS_PEER", "chain", 1);
    unsetenv("SIM_DIR");
    unsetenv("SIM_AA_LOG");
    sim::AaPhoneOptions o;
    o.tlsCert = pki.phoneCert();
    o.tlsKey = pki.phoneKey();
    o.tlsClientCa = pki.caCert();
    o.eventLog.clear();
    phone_.reset(new sim::AaPhone(o));
    channels_.reset(new sim::AaPhoneChannels(*phone_));
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    fd_ = sv[1];
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    if (!session_.start(sv[0])) {
      end();
      return false;
    }
    live_ = pump(
        [&] {
          return channels_->setupMaxUnacked(6) >= 0 && channels_->bindingAnswered(7) &&
                 channels_->setupMaxUnacked(9) >= 0 && channels_->setupMaxUnacked(8) >= 0 &&
                 channels_->setupMaxUnacked(16) >= 0;
        },
        10000);
    inputs_ = 0;
    static bool told = false;
    if (live_ && !told) {
      told = true;
      std::fprintf(stderr, "aa_session_fuzz: an authenticated session is ready\n");
    } else if (!live_) {
      std::fprintf(stderr, "aa_session_fuzz: no authenticated session (%s)\n",
                   phone_->closed() ? phone_->closeReason().c_str() : "no answer in time");
    }
    if (!live_) end();
    return live_;
  }

  void end() {
    if (fd_ >= 0) {
      session_.stop();
      close(fd_);
      fd_ = -1;
    }
    channels_.reset();
    phone_.reset();
    out_.clear();
    live_ = false;
  }

  // One fuzz input (without its first byte).
  void run(const uint8_t* d, size_t n) {
    size_t pos = 0;
    while (live_ && pos + 5 <= n) {
      uint8_t kind = d[pos], channel = d[pos + 1] & 31, flags = d[pos + 2];
      size_t len = (static_cast<size_t>(d[pos + 3]) << 8) | d[pos + 4];
      pos += 5;
      if (len > n - pos) len = n - pos;
      if (kind >= 0xF0) hostEvent(kind & 7, channel, flags, d + pos, len);
      else item(kind % 4, channel, flags, d + pos, len);
      pos += len;
      if (!pump([] { return true; }, 0)) live_ = false;  // one pass: false only when it ended
      creditConsumers(flags);
    }
    if (live_) creditConsumers(0);
    // Every session ends after a while: the phone keeps all it saw.
    if (live_ && (!sync() || ++inputs_ >= 64)) end();
    // What the session handed on while it answered is credited too (acknowledged next time).
    if (live_) creditConsumers(0);
  }

 private:
  // What the consumers were handed on the session thread, for the fuzzer's thread to answer.
  struct Handed {
    std::mutex mu;
    std::vector<std::pair<uint8_t, uint32_t>> audio;  // channel, bytes
    uint32_t videoFrames = 0;
    bool micOpen = false;
    uint64_t sink = 0;  // touches what the consumers were handed
  };

  void registerConsumers() {
    session_.setAudioFrameCallback(
        [](uint8_t channel, const uint8_t* pcm, uint32_t bytes, uint64_t pts, void* u) {
          Handed& h = *static_cast<Handed*>(u);
          std::lock_guard<std::mutex> g(h.mu);
          for (uint32_t i = 0; i < bytes; i += 97) h.sink += pcm[i];
          h.sink += pts;
          h.audio.emplace_back(channel, bytes);
        },
        &handed_);
    session_.setAudioStateCallback(
        [](uint8_t channel, bool started, uint32_t rate, uint32_t channels, void* u) {
          Handed& h = *static_cast<Handed*>(u);
          std::lock_guard<std::mutex> g(h.mu);
          h.sink += channel + (started ? 1u : 0u) + rate + channels;
        },
        &handed_);
    session_.setMicRequestCallback(
        [](bool open, void* u) {
          Handed& h = *static_cast<Handed*>(u);
          std::lock_guard<std::mutex> g(h.mu);
          h.micOpen = open;
        },
        &handed_);
    session_.setVideoFrameCallback(
        [](uint32_t number, const uint8_t* data, uint32_t bytes, uint64_t pts, void* u) {
          Handed& h = *static_cast<Handed*>(u);
          std::lock_guard<std::mutex> g(h.mu);
          h.sink += number + pts + (bytes ? data[bytes - 1] : 0);
          ++h.videoFrames;
        },
        &handed_);
    session_.setCodecConfigCallback(
        [](const uint8_t* data, uint32_t bytes, void* u) {
          Handed& h = *static_cast<Handed*>(u);
          std::lock_guard<std::mutex> g(h.mu);
          h.sink += bytes ? data[0] : 0;
        },
        &handed_);
    session_.setVideoFocusCallback(
        [](bool projected, uint32_t reason, void* u) {
          Handed& h = *static_cast<Handed*>(u);
          std::lock_guard<std::mutex> g(h.mu);
          h.sink += (projected ? 1u : 0u) + reason;
        },
        &handed_);
    session_.setNavStatusCallback(
        [](uint16_t id, const uint8_t* body, uint32_t bytes, void* u) {
          Handed& h = *static_cast<Handed*>(u);
          std::lock_guard<std::mutex> g(h.mu);
          h.sink += id + (bytes ? body[bytes - 1] : 0);
        },
        &handed_);
    ++sessions_;
    session_.setDeferredAudioAcks(sessions_ % 2 == 0);
    session_.setDeferredVideoAcks(sessions_ % 2 == 0);
    session_.setUnderflowReports(true);
    std::lock_guard<std::mutex> g(handed_.mu);
    handed_.audio.clear();
    handed_.videoFrames = 0;
    handed_.micOpen = false;
  }

  // Credits what was played; the flags' top bit leaves it for the next item.
  void creditConsumers(uint8_t flags) {
    if (flags & 0x80) return;
    std::vector<std::pair<uint8_t, uint32_t>> audio;
    uint32_t frames = 0;
    {
      std::lock_guard<std::mutex> g(handed_.mu);
      audio.swap(handed_.audio);
      std::swap(frames, handed_.videoFrames);
    }
    for (const auto& a : audio) session_.postAudioConsumed(a.first, a.second);
    if (frames) session_.postVideoConsumed(frames);
  }

  void hostEvent(int what, uint8_t channel, uint8_t flags, const uint8_t* b, size_t len) {
    uint32_t word = 0;
    for (size_t i = 0; i < len && i < 4; ++i) word = word << 8 | b[i];
    switch (what) {
      case 0:
        session_.postKeyEvent(word, flags & 1);
        break;
      case 1:
        session_.postRelativeEvent(word & 0xFFFF, static_cast<int8_t>(flags));
        break;
      case 2: {
        vyn::TouchEventOut t;
        t.pointerCount = flags % 7;  // up to 6: one more than a report holds
        if (t.pointerCount > 5) t.pointerCount = 5;
        for (int i = 0; i < t.pointerCount; ++i) {
          size_t at = static_cast<size_t>(i) * 4;
          t.pointers[i].id = i;
          t.pointers[i].x = at + 1 < len ? (b[at] << 8 | b[at + 1]) - 100 : 0;
          t.pointers[i].y = at + 3 < len ? (b[at + 2] << 8 | b[at + 3]) - 100 : 0;
        }
        t.action = static_cast<int32_t>(word & 7);
        t.actionIndex = channel % 6;
        session_.postTouchEvent(t);
        break;
      }
      case 3:
        session_.postNightMode(flags & 1);
        break;
      case 4:
        session_.postVideoFocus(flags & 1);
        break;
      case 5:
        session_.postAudioUnderflow(channel);
        break;
      case 6: {
        bool open;
        {
          std::lock_guard<std::mutex> g(handed_.mu);
          open = handed_.micOpen;
        }
        if (open || (flags & 1)) session_.postMicData(b, static_cast<uint32_t>(len));
        break;
      }
      default:
        session_.postVideoConsumed(flags);
        break;
    }
  }

  void item(int kind, uint8_t channel, uint8_t flags, const uint8_t* b, size_t len) {
    std::vector<uint8_t> frame = {channel, 0, 0, 0};
    std::vector<uint8_t> payload;
    uint32_t total = 0;
    switch (kind) {
      case 0:
        if (len > 0) phone_->sendEncrypted(channel, b, len, flags & 0x04);
        return;
      case 1:
        if ((flags & 3) == 1 && len >= 4) {
          total = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                  (static_cast<uint32_t>(b[2]) << 8) | b[3];
          b += 4;
          len -= 4;
        }
        if (len == 0 || !phone_->encryptRecords(b, len > 16384 ? 16384 : len, &payload)) return;
        flags |= 0x08;
        break;
      case 2:
        payload.assign(b, b + len);
        flags |= 0x08;
        break;
      default:
        payload.assign(b, b + len);
        flags &= static_cast<uint8_t>(~0x08);
        break;
    }
    if (payload.empty() || payload.size() > 0xFFFF) return;
    frame[1] = flags;
    frame.resize(2);
    putBe16(frame, static_cast<uint32_t>(payload.size()));
    if ((flags & 3) == 1) {
      putBe16(frame, total >> 16);
      putBe16(frame, total & 0xFFFF);
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    phone_->sendRaw(frame.data(), frame.size());
  }

  // A PingRequest with a fresh number, and its answer.
  bool sync() {
    const uint32_t seq = ++ping_ & 0x7F;
    const uint8_t ping[] = {0x00, 0x0B, 0x08, static_cast<uint8_t>(seq)};
    size_t from = phone_->messageCount();
    if (!phone_->sendEncrypted(0, ping, sizeof ping, 0)) return false;
    return pump(
        [&] {
          for (const sim::AaMessageSeen& m : phone_->messagesSince(from)) {
            if (m.channel == 0 && m.id == 0x000C && m.message.size() == 4 && m.message[3] == seq)
              return true;
          }
          from = phone_->messageCount();
          return false;
        },
        1000);
  }

  // Carries bytes both ways until `done` holds (true), the session ends or `ms` pass (false).
  bool pump(const std::function<bool()>& done, int ms) {
    const int64_t deadline = nowMs() + ms;
    uint8_t buf[65536];
    for (;;) {
      for (size_t got; out_.size() < (1u << 20) && (got = phone_->toCar(buf, sizeof buf)) > 0;)
        out_.insert(out_.end(), buf, buf + got);
      while (!out_.empty()) {
        ssize_t w = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0) break;
        out_.erase(out_.begin(), out_.begin() + w);
      }
      bool progress = false;
      ssize_t r;
      while ((r = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        phone_->fromCar(buf, static_cast<size_t>(r));
        progress = true;
      }
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      if (done()) return true;
      if (nowMs() >= deadline) return false;
      if (!progress) {
        pollfd p = {fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
        poll(&p, 1, 2);
      }
    }
  }

  vyn::AASession session_;
  Handed handed_;
  unsigned sessions_ = 0;
  std::unique_ptr<sim::AaPhone> phone_;
  std::unique_ptr<sim::AaPhoneChannels> channels_;
  std::vector<uint8_t> out_;  // bytes for the session not yet sent
  int fd_ = -1;
  bool live_ = false;
  unsigned inputs_ = 0;
  uint32_t ping_ = 0;
};

constexpr uint8_t kAuthenticated = 0xA5;

void feedAuthenticated(const uint8_t* data, size_t size) {
  static AuthRig* rig = new AuthRig();
  if (!rig->live() && !rig->begin()) return;
  rig->run(data, size);
}

void feedSession(const uint8_t* data, size_t size) {
  static SessionRig* rig = new SessionRig();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  if (!rig->session.start(sv[0])) {
    close(sv[1]);
    return;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = send(sv[1], data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);
  // The session reads until the end of the input (or gives up earlier) and ends by itself.
  uint8_t sink[4096];
  while (recv(sv[1], sink, sizeof sink, 0) > 0) {
  }
  rig->session.stop();
  close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == kAuthenticated) {
    feedAuthenticated(data + 1, size - 1);
    return 0;
  }
  feedReassembly(data, size);
  feedSession(data, size);
  return 0;
}
