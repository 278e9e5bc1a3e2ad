/*
 * Turns messages into bytes for a stream socket and back, with every number big-endian. A message
 * is a four-byte length, a type byte, a four-byte sequence number and the body. Senders build a
 * body with Writer, and encode puts the header in front. On the receiving side Assembler collects
 * bytes however the stream cuts them and yields whole messages, whose bodies Reader can then take
 * apart in the order they were written.
 */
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

// Like the other reads, checks the bytes left first, so a failed read leaves both the position and
// the output untouched.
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

bool Reader::skip(size_t n) {
  if (left() < n) return false;
  at_ += n;
  return true;
}

void putDevice(Writer& w, const DeviceRecord& d) {
  w.u8(d.bus).u8(d.devno).u16(d.generation).u16(d.vendor).u16(d.product);
  w.u8(d.cls).u8(d.subclass).u8(d.protocol).u8(d.config);
  w.u8(static_cast<uint8_t>(d.interfaces.size()));
  for (const Interface& i : d.interfaces) w.u8(i.number).u8(i.cls).u8(i.subclass).u8(i.protocol);
}

// Must read the fields in the order putDevice writes them. On false, *d may already be partly
// overwritten.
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

// The length counts type, sequence number and body but not itself: a 2-byte body gives length 7
// and 11 bytes in all.
std::vector<uint8_t> encode(uint8_t type, uint32_t seq, const std::vector<uint8_t>& body) {
  Writer w;
  w.u32(static_cast<uint32_t>(body.size() + 5)).u8(type).u32(seq).bytes(body.data(), body.size());
  return std::move(w.data());
}

bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE. A send may take only
    // part of the bytes, hence the loop.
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

void Assembler::feed(const uint8_t* p, size_t n) {
  if (n == 0) return;
  std::memcpy(space(n), p, n);
  commit(n);
}

// Returns room for n bytes after the unread ones; the pointer holds only until the next call,
// which may move or reallocate the buffer. With 100 bytes, start_ 60 and end_ 90, a request for 50
// moves the 30 unread bytes down and needs no growth.
uint8_t* Assembler::space(size_t n) {
  if (start_ == end_) start_ = end_ = 0;
  if (buf_.size() - end_ < n) {
    // Move the unread rest to the front first; grow only when that is not enough.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  }
  return buf_.data() + end_;
}

void Assembler::commit(size_t n) { end_ += n; }

// Returns 1 for a message, 0 when more bytes are needed, -1 for an impossible length. Nothing is
// consumed on -1, so the stream cannot resume after it.
int Assembler::next(Msg* out) {
  const size_t have = end_ - start_;
  if (have < 4) return 0;
  const uint8_t* b = buf_.data() + start_;
  uint32_t len = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                 (static_cast<uint32_t>(b[2]) << 8) | b[3];
  if (len < 5 || len > kMaxBody + 5) return -1;
  if (have < 4 + static_cast<size_t>(len)) return 0;
  out->type = b[4];
  out->seq = (static_cast<uint32_t>(b[5]) << 24) | (static_cast<uint32_t>(b[6]) << 16) |
             (static_cast<uint32_t>(b[7]) << 8) | b[8];
  out->body.assign(b + 9, b + 4 + len);
  start_ += 4 + len;
  return 1;
}

// Tries buffered bytes before reading, since one read can bring several messages; otherwise it
// could block with one already waiting. Leftovers stay in the assembler, so keep the same one for
// a connection.
bool receive(int fd, Assembler& a, Msg* out) {
  // Reads take as much as the socket holds, up to a whole largest message.
  constexpr size_t kRead = kMaxBody + 9;
  for (;;) {
    int r = a.next(out);
    if (r == 1) return true;
    if (r < 0) return false;
    ssize_t n = ::recv(fd, a.space(kRead), kRead, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    a.commit(static_cast<size_t>(n));
  }
}

std::string socketPath() {
  const char* dir = std::getenv("SIM_DIR");
  if (dir == nullptr || *dir == '\0') return "";
  return std::string(dir) + "/usb-bus.sock";
}

}  // namespace usbd_wire
