/*
 * Plays the phone's end of a mux_link in process: each host write is parsed inside the transfer
 * call itself, and the answers wait in a queue of IN transfers until the host reads. Version
 * requests are answered directly, while TCP frames go to a small state machine that keeps its
 * connections by host port. Received data passes through TLS where the connection has it, then to
 * the lockdown framing or to on_data. Handlers therefore run within the host's own write, and what
 * they send is seen at its next read.
 */
#include "phone_link.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "cp_util.h"

namespace vyn::test {

// The length field counts the header too: 100 payload bytes give 116.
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
  // The high four bits give the header length in 32-bit words: 5 * 4 = 20 bytes, no options. The
  // checksum and urgent pointer stay zero.
  s[12] = 0x50;
  s[13] = flags;
  put16(s.data() + 14, 512);
  if (!data.empty()) memcpy(s.data() + 20, data.data(), data.size());
  return s;
}

TestPhone::TestPhone() {
  link_.xfer = xferCb;
  link_.gone = goneCb;
  // Binds the callbacks to this object's address, which must stay valid as long as the link is
  // used.
  link_.ctx = this;
}

bool TestPhone::goneCb(void* ctx) { return static_cast<TestPhone*>(ctx)->gone; }

int TestPhone::xferCb(void* ctx, int in, void* buf, uint32_t size, unsigned timeout_ms, uint32_t* done) {
  TestPhone* t = static_cast<TestPhone*>(ctx);
  *done = 0;
  if (!in) {
    t->fromHost(static_cast<const uint8_t*>(buf), size);
    *done = size;
    return 0;
  }
  ++t->in_reads;
  if (t->in_.empty()) {
    sleep_ms(timeout_ms);  // as the pipe would: nothing within the time-out
    return ETIMEDOUT;
  }
  // A read never joins two queued transfers. What doesn't fit stays at the front: 116 bytes read
  // with a size of 100 come out as 100, then 16.
  Bytes& b = t->in_.front();
  uint32_t n = b.size() < size ? static_cast<uint32_t>(b.size()) : size;
  memcpy(buf, b.data(), n);
  b.erase(b.begin(), b.begin() + n);
  if (b.empty()) t->in_.pop_front();
  *done = n;
  return 0;
}

// Expects one whole frame per write; nothing is reassembled here.
void TestPhone::fromHost(const uint8_t* p, uint32_t n) {
  out.emplace_back(p, p + n);
  if (n >= 20 && get32(p) == 0 && get32(p + 4) == 20) {
    if (answer_version) {
      Bytes v(20, 0);
      put32(v.data() + 4, 20);
      put32(v.data() + 8, version);
      queue(v);
    }
    return;
  }
  // 36 is the mux header plus a minimal TCP header, so segment can read its fixed fields. Other
  // frames are only recorded in out.
  if (n >= 36 && get32(p) == 6 && get32(p + 8) == 0xFEEDFACE && auto_tcp) segment(p + 16, n - 16);
}

// The map is ordered by host port, so with several connections to one phone port the highest host
// port wins.
TestPhone::Conn* TestPhone::conn(uint16_t phone_port) {
  Conn* c = nullptr;
  for (auto& kv : conns)
    if (kv.second.phone_port == phone_port) c = &kv.second;
  return c;
}

void TestPhone::send(Conn& c, const Bytes& data, bool fin) {
  size_t at = 0;
  // Runs once even for empty data, so a bare ACK or FIN can be sent. 40000 bytes go as 16000,
  // 16000 and 8000, with the FIN on the last alone.
  do {
    size_t k = data.size() - at < 16000 ? data.size() - at : 16000;
    Bytes piece(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + k));
    at += k;
    uint8_t flags = 0x10 | (fin && at == data.size() ? 0x01 : 0);
    queue(muxFrame(6, tcpSegment(c.phone_port, c.host_port, c.seq, c.ack, flags, piece), seq_++));
    c.seq += static_cast<uint32_t>(k);
  } while (at < data.size());
}

void TestPhone::reset(Conn& c) {
  queue(muxFrame(6, tcpSegment(c.phone_port, c.host_port, c.seq, c.ack, 0x04), seq_++));
}

void TestPhone::segment(const uint8_t* s, uint32_t n) {
  const uint16_t src = get16(s), dst = get16(s + 2);
  const uint8_t flags = s[13];
  const uint32_t hlen = (s[12] >> 4) * 4u;
  if (flags & 0x02) {
    if (silent.count(dst)) return;
    if (!listening.count(dst)) {
      // RST with ACK; the SYN counts as one sequence number, hence the + 1.
      queue(muxFrame(6, tcpSegment(dst, src, 0, get32(s + 4) + 1, 0x14), seq_++));
      return;
    }
    Conn c;
    c.host_port = src;
    c.phone_port = dst;
    c.ack = get32(s + 4) + 1;
    if (tls_ports.count(dst)) c.tls = std::make_shared<sim::TlsServer>(tls_options);
    // A new SYN from the same host port replaces the old connection and its unread data.
    conns[src] = c;
    queue(muxFrame(6, tcpSegment(dst, src, c.seq, c.ack, 0x12), seq_++));
    // Only after the SYN+ACK was built with 5000: the phone's SYN takes that number, so its data
    // starts at 5001.
    conns[src].seq += 1;
    return;
  }
  auto it = conns.find(src);
  if (it == conns.end() || it->second.phone_port != dst) return;
  Conn& c = it->second;
  const uint32_t len = n - hlen;
  if (len > 0) {
    data_segments.push_back(len);
    // Advanced before any handler runs, so that the answers acknowledge this data. No bare ACK is
    // queued for it.
    c.ack += len;
    if (c.tls) {
      Bytes plain;
      bool ok = c.tls->fromClient(s + hlen, len, plain);
      Bytes flight = c.tls->takeOutput();
      // Sent before the result is checked, so output from a failed TLS step still reaches the
      // host.
      if (!flight.empty()) send(c, flight);
      if (!ok) {
        fprintf(stderr, "test phone: TLS failed: %s\n", c.tls->error().c_str());
        return;
      }
      c.got.insert(c.got.end(), plain.begin(), plain.end());
    } else {
      c.got.insert(c.got.end(), s + hlen, s + n);
    }
    if (c.phone_port == LOCKDOWN_PORT)
      serveLockdown(c);
    else if (on_data)
      on_data(c);
  }
  if (flags & 0x01) {
    c.fin = true;
    c.ack += 1;
  }
}

void TestPhone::serveLockdown(Conn& c) {
  // A request is a 4-byte length and that many bytes. One segment may hold several or only part of
  // one; a partial request stays in got until more data arrives.
  while (c.got.size() >= 4) {
    uint32_t n = get32(c.got.data());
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
    // Only after the answer was written, so that it still goes out in plain text and TLS starts
    // with the next byte.
    if (c.start_tls) {
      c.start_tls = false;
      c.tls = std::make_shared<sim::TlsServer>(tls_options);
    }
  }
}

void TestPhone::write(Conn& c, const Bytes& data) {
  if (!c.tls) {
    send(c, data);
    return;
  }
  c.tls->write(data.data(), data.size());
  Bytes out = c.tls->takeOutput();
  if (!out.empty()) send(c, out);
}

}  // namespace vyn::test
