#include "usbd_wire.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace usbd_wire {

Writer& Writer::u8(uint8_t v) {
  d_.push_back(v);
  return *this;
}
Writer& Writer::u16(uint16_t v) {
  d_.push_back(static_cast<uint8_t>(v >> 8));
  d_.push_back(static_cast<uint8_t>(v));
  return *this;
}
Writer& Writer::u32(uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) d_.push_back(static_cast<uint8_t>(v >> s));
  return *this;
}
Writer& Writer::bytes(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  if (n) d_.insert(d_.end(), b, b + n);
  return *this;
}

bool Reader::u8(uint8_t* v) {
  if (left() < 1) return false;
  *v = p_[at_++];
  return true;
}
bool Reader::u16(uint16_t* v) {
  if (left() < 2) return false;
  *v = static_cast<uint16_t>((p_[at_] << 8) | p_[at_ + 1]);
  at_ += 2;
  return true;
}
bool Reader::u32(uint32_t* v) {
  if (left() < 4) return false;
  *v = (static_cast<uint32_t>(p_[at_]) << 24) | (static_cast<uint32_t>(p_[at_ + 1]) << 16) |
       (static_cast<uint32_t>(p_[at_ + 2]) << 8) | p_[at_ + 3];
  at_ += 4;
  return true;
}
bool Reader::bytes(void* out, size_t n) {
  if (left() < n) return false;
  if (n) std::memcpy(out, p_ + at_, n);
  at_ += n;
  return true;
}

void putDevice(Writer& w, const DeviceRecord& d) {
  w.u8(d.bus).u8(d.devno).u16(d.generation).u16(d.vendor).u16(d.product);
  w.u8(d.cls).u8(d.subclass).u8(d.protocol).u8(d.config);
  w.u8(static_cast<uint8_t>(d.interfaces.size()));
  for (const Interface& i : d.interfaces) w.u8(i.number).u8(i.cls).u8(i.subclass).u8(i.protocol);
}

bool getDevice(Reader& r, DeviceRecord* d) {
  uint8_t n = 0;
  if (!r.u8(&d->bus) || !r.u8(&d->devno) || !r.u16(&d->generation) || !r.u16(&d->vendor) ||
      !r.u16(&d->product) || !r.u8(&d->cls) || !r.u8(&d->subclass) || !r.u8(&d->protocol) ||
      !r.u8(&d->config) || !r.u8(&n))
    return false;
  d->interfaces.clear();
  for (uint8_t k = 0; k < n; ++k) {
    Interface i;
    if (!r.u8(&i.number) || !r.u8(&i.cls) || !r.u8(&i.subclass) || !r.u8(&i.protocol)) return false;
    d->interfaces.push_back(i);
  }
  return true;
}

std::vector<uint8_t> encode(uint8_t type, uint32_t seq, const std::vector<uint8_t>& body) {
  Writer w;
  w.u32(static_cast<uint32_t>(body.size() + 5)).u8(type).u32(seq).bytes(body.data(), body.size());
  return std::move(w.data());
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += static_cast<size_t>(n);
  }
  return true;
}

bool send(int fd, uint8_t type, uint32_t seq, const std::vector<uint8_t>& body) {
  return sendAll(fd, encode(type, seq, body));
}

void Assembler::feed(const uint8_t* p, size_t n) { buf_.insert(buf_.end(), p, p + n); }

int Assembler::next(Msg* out) {
  if (buf_.size() < 4) return 0;
  uint32_t len = (static_cast<uint32_t>(buf_[0]) << 24) | (static_cast<uint32_t>(buf_[1]) << 16) |
                 (static_cast<uint32_t>(buf_[2]) << 8) | buf_[3];
  if (len < 5 || len > kMaxBody + 5) return -1;
  if (buf_.size() < 4 + static_cast<size_t>(len)) return 0;
  out->type = buf_[4];
  out->seq = (static_cast<uint32_t>(buf_[5]) << 24) | (static_cast<uint32_t>(buf_[6]) << 16) |
             (static_cast<uint32_t>(buf_[7]) << 8) | buf_[8];
  out->body.assign(buf_.begin() + 9, buf_.begin() + 4 + len);
  buf_.erase(buf_.begin(), buf_.begin() + 4 + len);
  return 1;
}

bool receive(int fd, Assembler& a, Msg* out) {
  for (;;) {
    int r = a.next(out);
    if (r == 1) return true;
    if (r < 0) return false;
    uint8_t tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    a.feed(tmp, static_cast<size_t>(n));
  }
}

std::string socketPath() {
  const char* dir = std::getenv("SIM_DIR");
  if (dir == nullptr || *dir == '\0') return "";
  return std::string(dir) + "/usb-bus.sock";
}

}  // namespace usbd_wire
