/*
 * Plays the phone's end of a multiplexed pipe in memory. Each OUT transfer reaches fromHost as one
 * frame, which gets a version answer or goes to segment, a small TCP responder over the connection
 * table. Payload, decrypted first under TLS, gathers in Conn::got for serveLockdown or on_data,
 * and replies pass through send and queue into in_, which later IN transfers drain. Handlers run
 * inside the OUT transfer that triggered them, without a lock. MuxPump makes the same hostTransfer
 * calls from its own thread, cutting the link's byte stream into frames first.
 */
#include "iphone_mux.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <chrono>

namespace sim {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }

}  // namespace


// The length word counts the 16-byte header too: a bare 20-byte TCP segment gives 36, the least
// fromHost accepts for protocol 6.
Bytes muxFrame(uint32_t protocol, const Bytes& payload, uint16_t seq) {
  Bytes f(16 + payload.size());
  put32(f.data(), protocol);
  put32(f.data() + 4, static_cast<uint32_t>(f.size()));
  put32(f.data() + 8, 0xFEEDFACE);
  put16(f.data() + 12, seq);
  put16(f.data() + 14, 0);
  if (!payload.empty()) memcpy(f.data() + 16, payload.data(), payload.size());
  return f;
}

Bytes tcpSegment(uint16_t src, uint16_t dst, uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& data) {
  Bytes s(20 + data.size());
  put16(s.data(), src);
  put16(s.data() + 2, dst);
  put32(s.data() + 4, seq);
  put32(s.data() + 8, ack);
  // The high nibble is the header length in 32-bit words, 5 * 4 = 20 bytes; the checksum and
  // urgent pointer stay zero.
  s[12] = 0x50;
  s[13] = flags;
  put16(s.data() + 14, 512);
  if (!data.empty()) memcpy(s.data() + 20, data.data(), data.size());
  return s;
}

int IphoneMux::hostTransfer(int in, void* buf, uint32_t size, unsigned timeout_ms, uint32_t* done) {
  IphoneMux* t = this;
  *done = 0;
  if (!in) {
    t->fromHost(static_cast<const uint8_t*>(buf), size);
    *done = size;
    return 0;
  }
  ++t->in_reads;
  if (t->in_.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));  // as the pipe would
    return ETIMEDOUT;
  }
  Bytes& b = t->in_.front();
  // A short read takes the head and leaves the rest queued: 100 bytes read with size 60 come as
  // 60, then 40. Two queued transfers are never merged into one read, so their boundaries survive.
  uint32_t n = b.size() < size ? static_cast<uint32_t>(b.size()) : size;
  memcpy(buf, b.data(), n);
  b.erase(b.begin(), b.begin() + n);
  if (b.empty()) t->in_.pop_front();
  *done = n;
  return 0;
}

void IphoneMux::fromHost(const uint8_t* p, uint32_t n) {
  out.emplace_back(p, p + n);
  if (n >= 20 && get32(p) == 0 && get32(p + 4) == 20) {
    if (frame_before_version) queue(muxFrame(2, Bytes{0x07}, 0));
    if (answer_version) {
      Bytes v(20, 0);
      // Only this word follows version_length; the answer itself is 20 bytes whatever it says.
      put32(v.data() + 4, version_length);
      put32(v.data() + 8, version);
      queue(v);
    }
    return;
  }
  if (n >= 36 && get32(p) == 6 && get32(p + 8) == 0xFEEDFACE && auto_tcp) segment(p + 16, n - 16);
}

IphoneMux::Conn* IphoneMux::conn(uint16_t phone_port) {
  Conn* c = nullptr;
  for (auto& kv : conns)
    if (kv.second.phone_port == phone_port) c = &kv.second;
  return c;
}

void IphoneMux::send(Conn& c, const Bytes& data, bool fin) {
  size_t at = 0;
  // The body runs once even for empty data, so a bare ACK or FIN can be sent. 40000 bytes go as
  // 16000, 16000 and 8000, with FIN on the third only.
  do {
    size_t k = data.size() - at < 16000 ? data.size() - at : 16000;
    Bytes piece(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + k));
    at += k;
    uint8_t flags = 0x10 | (fin && at == data.size() ? 0x01 : 0);
    queue(muxFrame(6, tcpSegment(c.phone_port, c.host_port, c.seq, c.ack, flags, piece), seq_++));
    c.seq += static_cast<uint32_t>(k);
  } while (at < data.size());
}

void IphoneMux::reset(Conn& c) {
  queue(muxFrame(6, tcpSegment(c.phone_port, c.host_port, c.seq, c.ack, 0x04), seq_++));
}

// Needs at least 20 readable bytes, which fromHost's check for 36 ensures. src is the program's
// port and dst the phone's, so replies swap them.
void IphoneMux::segment(const uint8_t* s, uint32_t n) {
  const uint16_t src = get16(s), dst = get16(s + 2);
  const uint8_t flags = s[13];
  const uint32_t hlen = (s[12] >> 4) * 4u;
  if (flags & 0x02) {
    if (silent.count(dst)) return;
    if (!listening.count(dst)) {
      // RST+ACK; a SYN takes up one sequence number, so one with 1000 is answered with ack 1001.
      queue(muxFrame(6, tcpSegment(dst, src, 0, get32(s + 4) + 1, 0x14), seq_++));
      return;
    }
    Conn c;
    c.host_port = src;
    c.phone_port = dst;
    c.ack = get32(s + 4) + 1;
    if (tls_ports.count(dst)) c.tls = std::make_shared<sim::TlsServer>(tls_options);
    // The map holds a copy and replaces an earlier connection from the same host port, so later
    // steps must use conns[src], not c.
    conns[src] = c;
    queue(muxFrame(6, tcpSegment(dst, src, c.seq, c.ack, 0x12), seq_++));
    // The SYN+ACK used 5000; moving to 5001 before on_connect lets that hook send data at once.
    conns[src].seq += 1;
    if (on_connect) on_connect(conns[src]);
    return;
  }
  auto it = conns.find(src);
  if (it == conns.end() || it->second.phone_port != dst) return;
  Conn& c = it->second;
  const uint32_t len = n - hlen;
  if (len > 0) {
    data_segments.push_back(len);
    if (on_segment) on_segment(c, len);
    // Advanced before any handler runs, so that replies acknowledge these bytes.
    c.ack += len;
    if (c.tls) {
      Bytes plain;
      bool ok = c.tls->fromClient(s + hlen, len, plain);
      Bytes flight = c.tls->takeOutput();
      // Sent before ok is checked, so output produced by a failing handshake still goes out.
      if (!flight.empty()) send(c, flight);
      if (!ok) {
        fprintf(stderr, "test phone: TLS failed: %s\n", c.tls->error().c_str());
        return;
      }
      c.got.insert(c.got.end(), plain.begin(), plain.end());
    } else {
      c.got.insert(c.got.end(), s + hlen, s + n);
    }
    if (c.phone_port == kLockdownPort)
      serveLockdown(c);
    else if (on_data)
      on_data(c);
  }
  // Comes after the payload, so data in the same segment is handled before on_close. A repeated
  // FIN is counted once.
  if ((flags & 0x01) && !c.fin) {
    c.fin = true;
    c.ack += 1;
    if (on_close) on_close(c);
  }
}

void IphoneMux::serveLockdown(Conn& c) {
  while (c.got.size() >= 4) {
    uint32_t n = get32(c.got.data());
    // An incomplete request stays in got until more data arrives; several in one segment are
    // answered in turn.
    if (c.got.size() < 4 + n) return;
    std::string req(c.got.begin() + 4, c.got.begin() + 4 + n);
    c.got.erase(c.got.begin(), c.got.begin() + 4 + n);
    requests.push_back(req);
    std::string ans = lockdown ? lockdown(c, req) : "";
    if (!ans.empty()) {
      Bytes b(4 + ans.size());
      put32(b.data(), static_cast<uint32_t>(ans.size()));
      memcpy(b.data() + 4, ans.data(), ans.size());
      write(c, b);
    }
    // Done after the answer is written, so that answer still leaves in plain text.
    if (c.start_tls) {
      c.start_tls = false;
      c.tls = std::make_shared<sim::TlsServer>(tls_options);
    }
  }
}

void IphoneMux::write(Conn& c, const Bytes& data) {
  if (!c.tls) {
    send(c, data);
    return;
  }
  c.tls->write(data.data(), data.size());
  Bytes out = c.tls->takeOutput();
  // send would queue an empty segment for no bytes.
  if (!out.empty()) send(c, out);
}

}  // namespace sim

namespace sim {

MuxPump::MuxPump(std::shared_ptr<IphoneLink> link, IphoneMux* phone, std::function<void()> tick)
    : link_(link), phone_(phone), tick_(std::move(tick)) {
  thread_ = std::thread([this] { run(); });
}

void MuxPump::stop() {
  // The loop finishes its current pass before the join returns; a second call, as from the
  // destructor, finds nothing to join.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void MuxPump::run() {
  Bytes from;
  std::vector<uint8_t> buf(65536);
  while (!stop_) {
    Bytes got = link_->takeFromHost(IphoneLink::kMux);
    from.insert(from.end(), got.begin(), got.end());
    // Every frame carries its whole length at offset 4 (the version frame too).
    while (from.size() >= 8) {
      uint32_t n = get32(from.data() + 4), done = 0;
      if (n < 8) {
        from.clear();  // no frame: nothing after it can be found again
        break;
      }
      if (from.size() < n) break;
      phone_->hostTransfer(0, from.data(), n, 0, &done);
      from.erase(from.begin(), from.begin() + n);
    }
    if (tick_) tick_();
    uint32_t n = 0;
    // With a zero timeout an empty queue ends this loop at once.
    while (phone_->hostTransfer(1, buf.data(), static_cast<uint32_t>(buf.size()), 0, &n) == 0 && n > 0)
      link_->toHost(IphoneLink::kMux, Bytes(buf.begin(), buf.begin() + n));
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace sim
