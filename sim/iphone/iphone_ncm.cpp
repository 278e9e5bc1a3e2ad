#include "iphone_ncm.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

void le16(std::vector<uint8_t>* b, size_t at, unsigned v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}
unsigned rd16(const uint8_t* p) { return p[0] | p[1] << 8; }

bool writeFile(const std::string& path, const char* text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
  close(fd);
  return ok;
}

void pause(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

IphoneNcm::IphoneNcm(std::shared_ptr<IphoneLink> link, IphoneNcmOptions o)
    : link_(std::move(link)), o_(std::move(o)) {}

IphoneNcm::~IphoneNcm() { stop(); }

std::vector<uint8_t> IphoneNcm::block(const std::vector<std::vector<uint8_t>>& frames,
                                      uint16_t seq, size_t perNdp) {
  if (perNdp == 0) perNdp = frames.size();
  std::vector<uint8_t> b(12, 0);
  std::vector<std::pair<size_t, size_t>> at;  // datagram offsets and lengths
  for (const auto& f : frames) {
    while (b.size() % 4) b.push_back(0);
    at.push_back({b.size(), f.size()});
    b.insert(b.end(), f.begin(), f.end());
  }
  size_t first = 0;
  size_t prevNext = 0;
  for (size_t k = 0; k < at.size() || (at.empty() && k == 0); k += perNdp) {
    while (b.size() % 4) b.push_back(0);
    size_t n = at.empty() ? 0 : std::min(perNdp, at.size() - k);
    size_t ndp = b.size();
    size_t len = 8 + 4 * (n + 1);
    b.resize(ndp + len, 0);
    memcpy(&b[ndp], "NCM0", 4);
    le16(&b, ndp + 4, static_cast<unsigned>(len));
    for (size_t i = 0; i < n; ++i) {
      le16(&b, ndp + 8 + 4 * i, static_cast<unsigned>(at[k + i].first));
      le16(&b, ndp + 10 + 4 * i, static_cast<unsigned>(at[k + i].second));
    }
    if (first == 0) first = ndp;
    if (prevNext != 0) le16(&b, prevNext, static_cast<unsigned>(ndp));
    prevNext = ndp + 6;
    if (at.empty()) break;
  }
  memcpy(b.data(), "NCMH", 4);
  le16(&b, 4, 12);
  le16(&b, 6, seq);
  le16(&b, 8, static_cast<unsigned>(b.size()));
  le16(&b, 10, static_cast<unsigned>(first));
  if (b.size() % 512 == 0) b.push_back(0);
  return b;
}

std::vector<std::vector<uint8_t>> IphoneNcm::frames(std::vector<uint8_t>* stream, uint64_t* bad) {
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  std::vector<uint8_t>& s = *stream;
  while (s.size() - at >= 12) {
    if (memcmp(&s[at], "NCMH", 4) != 0) {
      if (s[at] != 0) ++*bad;  // the zero after a block of 512 x k is no fault
      ++at;
      continue;
    }
    size_t len = rd16(&s[at + 8]);
    if (len < 12) {
      ++*bad;
      ++at;
      continue;
    }
    if (s.size() - at < len) break;
    const uint8_t* b = &s[at];
    for (size_t ndp = rd16(b + 10), hops = 0; ndp != 0 && ndp + 8 <= len && hops < 16; ++hops) {
      size_t ndpLen = rd16(b + ndp + 4);
      for (size_t e = ndp + 8; e + 4 <= ndp + ndpLen && e + 4 <= len; e += 4) {
        size_t i = rd16(b + e), n = rd16(b + e + 2);
        if (i == 0 || n == 0) break;
        if (i + n <= len) out.emplace_back(b + i, b + i + n);
      }
      ndp = rd16(b + ndp + 6);
    }
    at += len;
  }
  s.erase(s.begin(), s.begin() + static_cast<long>(at));
  return out;
}

bool IphoneNcm::start(std::string* why) {
  tap_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tap_ < 0) {
    *why = std::string("/dev/net/tun: ") + strerror(errno);
    return false;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", o_.tap.c_str());
  if (ioctl(tap_, TUNSETIFF, &ifr) != 0) {
    *why = std::string("TUNSETIFF: ") + strerror(errno);
    return false;
  }
  // The kernel's address is usable at once: no duplicate-address wait on a link of two.
  writeFile("/proc/sys/net/ipv6/conf/" + o_.tap + "/accept_dad", "0");
  int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) close(s);
  if (!up) {
    *why = std::string("cannot set ") + o_.tap + " up: " + strerror(errno);
    return false;
  }
  in_ = std::thread([this] { fromAccessory(); });
  out_ = std::thread([this] { toAccessory(); });
  return true;
}

void IphoneNcm::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Nothing new from the TAP; what the phone queued goes to the host first (while it reads).
  stopTap_ = true;
  if (out_.joinable()) out_.join();
  // Only while the host takes it: a host that stopped reading (the program ended, the bus went
  // down) would hold the stop for the whole bound.
  size_t left = link_->pendingToHost(kIphoneNcmIn);
  for (int i = 0, still = 0; i < 5000 && left > 0 && still < 200; ++i) {
    pause(1);
    const size_t now = link_->pendingToHost(kIphoneNcmIn);
    still = now < left ? 0 : still + 1;
    left = now;
  }
  stop_ = true;
  if (in_.joinable()) in_.join();
  if (tap_ >= 0) close(tap_);
  tap_ = -1;
}

void IphoneNcm::fromAccessory() {
  std::vector<uint8_t> stream;
  bool noted = false;
  for (bool last = false; !last;) {
    last = stop_;  // one more round after the stop: what the host sent before it counts
    if (replugged_.exchange(false)) {
      stream.clear();
      noted = false;
    }
    std::vector<uint8_t> got = link_->takeFromHost(IphoneLink::kNcm);
    if (got.empty()) {
      if (!last) pause(1);
      continue;
    }
    stream.insert(stream.end(), got.begin(), got.end());
    uint64_t bad = 0;
    for (const auto& f : frames(&stream, &bad)) {
      ++toTap_;
      if (write(tap_, f.data(), f.size()) != static_cast<ssize_t>(f.size())) ++tapDrops_;
    }
    bad_ += bad;
    if (!noted) {
      noted = true;
      // The phone's notifications once the link carries data: connection and speed.
      for (unsigned i = 0; i < o_.notifications; ++i) {
        link_->notify({0xA1, static_cast<uint8_t>(i == 0 ? 0x00 : 0x2A), 1, 0, 2, 0, 0, 0});
      }
    }
  }
}

void IphoneNcm::waitTaken() {
  // No bound: on a busy machine the host may take longer than any bound, and two faults in one
  // transfer would read as something else (a fault block's frame taken as a good one). The stop
  // ends the wait.
  while (link_->pendingToHost(kIphoneNcmIn) > 0 && !stopTap_ && !stop_) pause(1);
}

void IphoneNcm::sendFaults() {
  uint32_t in = link_->inputSize() ? link_->inputSize() : 16384;
  auto send = [&](const std::vector<uint8_t>& bytes) {
    link_->toHost(IphoneLink::kNcm, bytes);
    waitTaken();  // each fault in a transfer of its own
  };
  for (const std::string& f : o_.faults) {
    if (f == "gap") {
      send({0x55, 0x66, 0x77});
    } else if (f == "badlen") {
      std::vector<uint8_t> b = block({std::vector<uint8_t>(60, 0xEE)}, 0, 0);
      le16(&b, 8, 11);
      send(b);
    } else if (f == "long") {
      std::vector<uint8_t> b = block({std::vector<uint8_t>(60, 0xEE)}, 0, 0);
      le16(&b, 8, in + 4);
      send(b);
    } else if (f == "odd") {
      send(block({std::vector<uint8_t>(13, 0xEE), std::vector<uint8_t>(1601, 0xEE)}, 0, 0));
    }
  }
}

void IphoneNcm::toAccessory() {
  uint16_t seq = 0;
  bool faulted = false, split = false;
  for (const std::string& f : o_.faults) split = split || f == "split";
  std::vector<uint8_t> frame(2048);
  while (!stopTap_) {
    struct pollfd p = {tap_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint32_t most = link_->inputSize() ? link_->inputSize() : 16384;
    std::vector<std::vector<uint8_t>> batch;
    size_t bytes = 12 + 16;
    // Whatever the kernel has ready, as far as one block takes it.
    while (bytes + 1514 + 8 < most && batch.size() < 40) {
      ssize_t n = read(tap_, frame.data(), frame.size());
      if (n <= 0) break;
      batch.emplace_back(frame.begin(), frame.begin() + n);
      bytes += static_cast<size_t>(n) + 4 + 4;
      struct pollfd more = {tap_, POLLIN, 0};
      if (poll(&more, 1, 0) <= 0) break;
    }
    if (batch.empty()) continue;
    if (!faulted) {
      faulted = true;
      sendFaults();
    }
    fromTap_ += batch.size();
    std::vector<uint8_t> b = block(batch, seq++, 3);
    if (split) {
      split = false;
      size_t half = b.size() / 2;
      link_->toHost(IphoneLink::kNcm, std::vector<uint8_t>(b.begin(), b.begin() + half));
      waitTaken();
      link_->toHost(IphoneLink::kNcm, std::vector<uint8_t>(b.begin() + half, b.end()));
    } else {
      link_->toHost(IphoneLink::kNcm, b);
    }
  }
}

}  // namespace sim
