#include "aa_phone.h"

#include <cstring>
#include <deque>
#include <mutex>

namespace sim {

namespace {

constexpr uint8_t kFirst = 0x01;
constexpr uint8_t kLast = 0x02;
constexpr uint8_t kEncrypted = 0x08;

constexpr uint16_t kVersionRequest = 0x0001;
constexpr uint16_t kVersionResponse = 0x0002;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void putBe16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x & 0xFF));
}

}  // namespace

struct AaPhone::Impl {
  explicit Impl(const AaPhoneOptions& o) : opt(o) {}

  AaPhoneOptions opt;
  mutable std::recursive_mutex mu;
  std::function<void()> notify;

  std::vector<uint8_t> rx;                 // bytes from the car not yet parsed
  std::deque<std::vector<uint8_t>> tx;     // frames for the car, front partly taken
  size_t txOffset = 0;
  size_t queuedBytes = 0;
  bool queuedSinceNotify = false;

  bool isClosed = false;
  std::string reason;

  std::vector<AaFrameSeen> seen;
  unsigned versionCount = 0;
  uint16_t carMajor = 0;
  uint16_t carMinor = 0;

  void close(const std::string& why) {
    if (isClosed) return;
    isClosed = true;
    reason = why;
  }

  void queueRaw(std::vector<uint8_t> bytes) {
    if (bytes.empty()) return;
    queuedBytes += bytes.size();
    tx.push_back(std::move(bytes));
    queuedSinceNotify = true;
  }

  // One whole frame carrying a whole message.
  void queueFrame(uint8_t channel, uint8_t flags, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f;
    f.reserve(payload.size() + 4);
    f.push_back(channel);
    f.push_back(flags);
    putBe16(f, static_cast<uint16_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    queueRaw(std::move(f));
  }

  void parse() {
    while (!isClosed) {
      if (rx.size() < 4) return;
      uint8_t channel = rx[0];
      uint8_t flags = rx[1];
      uint16_t length = be16(&rx[2]);
      size_t header = ((flags & (kFirst | kLast)) == kFirst) ? 8 : 4;
      if (channel > 31 || length == 0) {
        close("invalid frame header from the car");
        return;
      }
      if (rx.size() < header + length) return;
      AaFrameSeen f;
      f.channel = channel;
      f.flags = flags;
      f.payload.assign(rx.begin() + static_cast<long>(header),
                       rx.begin() + static_cast<long>(header + length));
      if (!(flags & kEncrypted) && length >= 2) f.messageId = be16(f.payload.data());
      rx.erase(rx.begin(), rx.begin() + static_cast<long>(header + length));
      seen.push_back(f);
      onFrame(seen.back());
    }
  }

  void onFrame(const AaFrameSeen& f) {
    if (f.flags & kEncrypted) {
      close("encrypted frame before the link is up");
      return;
    }
    if (f.channel != 0 || (f.flags & (kFirst | kLast)) != (kFirst | kLast)) {
      close("unexpected frame before the link is up");
      return;
    }
    if (f.messageId == kVersionRequest) {
      onVersionRequest(f.payload);
      return;
    }
    close("unexpected message before the link is up");
  }

  void onVersionRequest(const std::vector<uint8_t>& p) {
    if (p.size() < 6) {
      close("short VersionRequest");
      return;
    }
    ++versionCount;
    carMajor = be16(&p[2]);
    carMinor = be16(&p[4]);
    if (opt.versionSilent) return;
    if (!opt.versionAnswerRaw.empty()) {
      queueRaw(opt.versionAnswerRaw);
      return;
    }
    std::vector<uint8_t> r;
    putBe16(r, kVersionResponse);
    putBe16(r, opt.versionMajor);
    putBe16(r, opt.versionMinor);
    putBe16(r, opt.versionStatus);
    queueFrame(0, kFirst | kLast, r);
  }
};

AaPhone::AaPhone(const AaPhoneOptions& o) : d_(new Impl(o)) {}
AaPhone::~AaPhone() = default;

void AaPhone::fromCar(const uint8_t* data, size_t len) {
  std::function<void()> notify;
  {
    std::lock_guard<std::recursive_mutex> g(d_->mu);
    if (d_->isClosed || data == nullptr || len == 0) return;
    d_->rx.insert(d_->rx.end(), data, data + len);
    d_->parse();
    if (d_->queuedSinceNotify) {
      d_->queuedSinceNotify = false;
      notify = d_->notify;
    }
  }
  if (notify) notify();
}

size_t AaPhone::toCar(uint8_t* out, size_t cap) {
  std::lock_guard<std::recursive_mutex> g(d_->mu);
  if (out == nullptr || cap == 0 || d_->tx.empty()) return 0;
  const std::vector<uint8_t>& front = d_->tx.front();
  size_t n = front.size() - d_->txOffset;
  if (n > cap) n = cap;
  if (d_->opt.maxChunk != 0 && n > d_->opt.maxChunk) n = d_->opt.maxChunk;
  std::memcpy(out, front.data() + d_->txOffset, n);
  d_->txOffset += n;
  d_->queuedBytes -= n;
  if (d_->txOffset == front.size()) {
    d_->tx.pop_front();
    d_->txOffset = 0;
  }
  return n;
}

size_t AaPhone::pendingToCar() const {
  std::lock_guard<std::recursive_mutex> g(d_->mu);
  return d_->queuedBytes;
}

bool AaPhone::closed() const {
  std::lock_guard<std::recursive_mutex> g(d_->mu);
  return d_->isClosed;
}

std::string AaPhone::closeReason() const {
  std::lock_guard<std::recursive_mutex> g(d_->mu);
  return d_->reason;
}

void AaPhone::setOutputNotify(std::function<void()> notify) {
  std::lock_guard<std::recursive_mutex> g(d_->mu);
  d_->notify = std::move(notify);
}

std::vector<AaFrameSeen> AaPhone::framesSeen() const {
  std::lock_guard<std::recursive_mutex> g(d_->mu);
  return d_->seen;
}

unsigned AaPhone::versionRequests() const {
  std::lock_guard<std::recursive_mutex> g(d_->mu);
  return d_->versionCount;
}

uint16_t AaPhone::carMajor() const {
  std::lock_guard<std::recursive_mutex> g(d_->mu);
  return d_->carMajor;
}

uint16_t AaPhone::carMinor() const {
  std::lock_guard<std::recursive_mutex> g(d_->mu);
  return d_->carMinor;
}

}  // namespace sim
