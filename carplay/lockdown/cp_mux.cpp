// usbmux frames, the tunnelled TCP and the byte streams over it.
#include <errno.h>
#include <string.h>
#include <time.h>

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include "cp_lockdown.h"
#include "cp_util.h"

namespace {

struct mux_state {
  const mux_link* link = nullptr;
  uint16_t seq = 0;       // our next frame sequence number
  uint16_t last_rx = 0;   // the last one the phone sent
  uint16_t next_port = 1;
  uint8_t buf[MUX_RX_BUFFER];
  uint32_t fill = 0;
  unsigned read_errors = 0;  // failed reads in a row
};

mux_state g_mux;
mux_tcp g_slots[MUX_SLOTS];
uint8_t g_frame[MUX_RX_BUFFER];  // the frame tcp_poll works on
unsigned g_recv_wait = 8000;     // bio_recv's wait; stream_read_some sets it for one TLS read

enum : unsigned { kDefaultRecvWait = 8000 };
// Failed reads of the multiplexor's IN pipe in a row before the link counts as lost.
enum : unsigned { kMuxReadErrors = 5 };

bool link_gone() { return g_mux.link == nullptr || (g_mux.link->gone && g_mux.link->gone(g_mux.link->ctx)); }

int xfer(int in, void* buf, uint32_t size, unsigned timeout_ms, uint32_t* done) {
  *done = 0;
  if (g_mux.link == nullptr || g_mux.link->xfer == nullptr) return EINVAL;
  return g_mux.link->xfer(g_mux.link->ctx, in, buf, size, timeout_ms, done);
}

void clear_slot(mux_tcp* c) {
  c->local_port = c->remote_port = 0;
  c->seq = c->ack = 0;
  c->open = 0;
  c->closed = TCP_OPEN_OR_CONNECTING;
  c->used = 0;
  c->rx_n = 0;
}

}  // namespace

void mux_reset(const mux_link* link) {
  g_mux.link = link;
  g_mux.seq = 0;
  g_mux.last_rx = 0;
  g_mux.next_port = 1;
  g_mux.fill = 0;
  g_mux.read_errors = 0;
  for (mux_tcp& c : g_slots) clear_slot(&c);
  g_recv_wait = kDefaultRecvWait;
}

mux_tcp* mux_slot(int slot) { return slot >= 0 && slot < MUX_SLOTS ? &g_slots[slot] : nullptr; }

int mux_send_raw(const void* bytes, uint32_t n) {
  uint32_t sent = 0;
  int rc = xfer(0, const_cast<void*>(bytes), n, 2000, &sent);
  if (rc != 0 || sent != n) {
    say("mux: send of %u bytes failed (%d, %u sent)", n, rc, sent);
    return -1;
  }
  return 0;
}

int mux_send(uint32_t protocol, const void* payload, uint32_t n) {
  if (n > MUX_MAX_PAYLOAD) return -1;
  uint8_t frame[MUX_HEADER + MUX_MAX_PAYLOAD];
  put32(frame, protocol);
  put32(frame + 4, MUX_HEADER + n);
  put32(frame + 8, MUX_MAGIC);
  put16(frame + 12, g_mux.seq);
  put16(frame + 14, g_mux.last_rx);
  if (n) memcpy(frame + MUX_HEADER, payload, n);
  if (mux_send_raw(frame, MUX_HEADER + n) != 0) return -1;
  g_mux.seq = static_cast<uint16_t>(g_mux.seq + 1);
  return 0;
}

int mux_frame(uint8_t* frame, uint32_t* length, unsigned timeout_ms) {
  const uint64_t start = ms_now();
  for (;;) {
    if (g_mux.fill >= 8) {
      uint32_t len = get32(g_mux.buf + 4);
      if (len < 8 || len > MUX_RX_BUFFER) {
        say("mux: bad frame length %u", len);
        return -1;
      }
      if (g_mux.fill >= len) {
        memcpy(frame, g_mux.buf, len);
        *length = len;
        memmove(g_mux.buf, g_mux.buf + len, g_mux.fill - len);
        g_mux.fill -= len;
        if (len >= MUX_HEADER) g_mux.last_rx = get16(frame + 12);
        return 1;
      }
    }
    const uint64_t spent = ms_now() - start;
    if (spent >= timeout_ms) return 0;
    if (link_gone()) return -1;
    uint64_t left = timeout_ms - spent;
    unsigned wait = static_cast<unsigned>(left < 200 ? 200 : left > 1000 ? 1000 : left);
    uint8_t in[MUX_IN_READ];
    uint32_t got = 0;
    int rc = xfer(1, in, sizeof in, wait, &got);
    if (got > 0) {
      if (got > MUX_RX_BUFFER - g_mux.fill) {
        say("mux: receive buffer overflow (%u bytes more)", got);
        return -1;
      }
      memcpy(g_mux.buf + g_mux.fill, in, got);
      g_mux.fill += got;
    } else if (rc != 0 && rc != ETIMEDOUT) {
      // A stalled pipe or a completion during an abort is not a lost phone: the read is tried
      // again, a few times in a row at most (an unplug ends it through link_gone).
      if (++g_mux.read_errors > kMuxReadErrors) {
        say("mux: read failed (%d), %u times in a row", rc, g_mux.read_errors);
        return -1;
      }
      if (g_mux.read_errors == 1) say("mux: read failed (%d): trying again", rc);
      continue;
    }
    if (got > 0 || rc == 0) g_mux.read_errors = 0;
  }
}

int mux_version_exchange() {
  uint8_t v[MUX_VERSION_FRAME] = {};
  put32(v, MUX_PROTO_VERSION);
  put32(v + 4, MUX_VERSION_FRAME);
  put32(v + 8, 2);
  put32(v + 12, 0);
  if (mux_send_raw(v, sizeof v) != 0) return -1;
  for (;;) {
    uint32_t len = 0;
    int rc = mux_frame(g_frame, &len, 5000);
    if (rc < 0) return -1;
    if (rc == 0) {
      say("mux: no version answer");
      return -1;
    }
    if (len == MUX_VERSION_FRAME && get32(g_frame) == MUX_PROTO_VERSION) break;
  }
  say("mux: version %u", get32(g_frame + 8));
  const uint8_t setup = 0x07;
  if (mux_send(MUX_PROTO_SETUP, &setup, 1) != 0) return -1;
  mux_pick_port();
  return 0;
}

void mux_pick_port() { g_mux.next_port = static_cast<uint16_t>((time(nullptr) % 1000) * 16 + 1); }

int tcp_send(mux_tcp* c, uint8_t flags, const void* data, uint32_t n) {
  if (n > TCP_MAX_DATA) return -1;
  uint8_t seg[TCP_HEADER + TCP_MAX_DATA];
  put16(seg, c->local_port);
  put16(seg + 2, c->remote_port);
  put32(seg + 4, c->seq);
  put32(seg + 8, c->ack);
  seg[12] = 0x50;
  seg[13] = flags;
  put16(seg + 14, 512);
  put16(seg + 16, 0);
  put16(seg + 18, 0);
  if (n) memcpy(seg + TCP_HEADER, data, n);
  if (mux_send(MUX_PROTO_TCP, seg, TCP_HEADER + n) != 0) return -1;
  c->seq += n;
  return 0;
}

int tcp_poll(unsigned timeout_ms) {
  uint32_t len = 0;
  int rc = mux_frame(g_frame, &len, timeout_ms);
  if (rc <= 0) return rc;
  if (get32(g_frame) != MUX_PROTO_TCP || len < MUX_HEADER + TCP_HEADER) return 1;
  const uint8_t* seg = g_frame + MUX_HEADER;
  const uint16_t src = get16(seg), dst = get16(seg + 2);
  // A segment belongs to the open or connecting slot of both its ports.
  mux_tcp* c = nullptr;
  for (mux_tcp& s : g_slots)
    if (s.used && s.closed == TCP_OPEN_OR_CONNECTING && s.local_port == dst && s.remote_port == src)
      c = &s;
  const uint32_t hlen = (seg[12] >> 4) * 4u;
  if (c == nullptr || hlen < TCP_HEADER || len < MUX_HEADER + hlen) return 1;
  const uint8_t flags = seg[13];
  if (flags & TCP_RST) {
    say("tcp %u: reset by the iPhone", c->remote_port);
    c->closed = TCP_FAILED;
    return 1;
  }
  if ((flags & (TCP_SYN | TCP_ACK)) == (TCP_SYN | TCP_ACK)) {
    // Only an answer to our SYN: a connection already open keeps its numbers.
    if (!c->open) {
      c->seq += 1;
      c->ack = get32(seg + 4) + 1;
      c->open = 1;
      tcp_send(c, TCP_ACK, nullptr, 0);
    }
    return 1;
  }
  const uint32_t n = len - MUX_HEADER - hlen;
  if (n > 0) {
    if (n > TCP_RX_BUFFER - c->rx_n) {
      say("tcp %u: receive buffer full", c->remote_port);
      c->closed = TCP_FAILED;
      return 1;
    }
    memcpy(c->rx + c->rx_n, seg + hlen, n);
    c->rx_n += n;
    c->ack += n;
    tcp_send(c, TCP_ACK, nullptr, 0);
  }
  if (flags & TCP_FIN) {
    c->ack += 1;
    tcp_send(c, TCP_ACK, nullptr, 0);
    c->closed = TCP_CLOSED;
  }
  return 1;
}

mux_tcp* tcp_open(int slot, uint16_t remote_port) {
  mux_tcp* c = mux_slot(slot);
  if (c == nullptr) return nullptr;
  clear_slot(c);
  c->local_port = g_mux.next_port;
  g_mux.next_port = static_cast<uint16_t>(g_mux.next_port + 1);
  c->remote_port = remote_port;
  c->used = 1;
  const char* why = "did not answer";
  if (tcp_send(c, TCP_SYN, nullptr, 0) == 0) {
    const uint64_t start = ms_now();
    while (!c->open && c->closed == TCP_OPEN_OR_CONNECTING && ms_now() - start < 5000) {
      if (tcp_poll(200) < 0) break;
    }
    if (c->open && c->closed == TCP_OPEN_OR_CONNECTING) return c;
    if (c->closed == TCP_FAILED) why = "refused";
  }
  say("tcp: port %u %s", remote_port, why);
  c->closed = TCP_FAILED;
  return nullptr;
}

void tcp_close(mux_tcp* c) {
  if (c == nullptr) return;
  if (c->used && c->open && c->closed == TCP_OPEN_OR_CONNECTING) tcp_send(c, TCP_FIN | TCP_ACK, nullptr, 0);
  c->closed = TCP_CLOSED;
}

void carkit_close() {
  for (mux_tcp& c : g_slots) tcp_close(&c);
}

int tcp_take(mux_tcp* c, uint32_t n, void* out, unsigned timeout_ms) {
  if (n > TCP_RX_BUFFER) return -1;
  const uint64_t start = ms_now();
  while (c->rx_n < n) {
    if (c->closed != TCP_OPEN_OR_CONNECTING) return -1;
    if (ms_now() - start >= timeout_ms) return -1;
    if (tcp_poll(200) < 0) return -1;
  }
  memcpy(out, c->rx, n);
  memmove(c->rx, c->rx + n, c->rx_n - n);
  c->rx_n -= n;
  return 0;
}

// --- streams -------------------------------------------------------------------------------------

void stream_clear(mux_stream* s) {
  if (s->tls_ready) {
    mbedtls_ssl_free(&s->ssl);
    mbedtls_ssl_config_free(&s->conf);
  }
  s->tls_ready = 0;
  s->tls = 0;
  s->conn = nullptr;
}

int lockdown_connect(mux_stream* s) {
  stream_clear(s);
  s->conn = tcp_open(MUX_SLOT_LOCKDOWN, LOCKDOWN_PORT);
  return s->conn ? 0 : -1;
}

namespace {

uint32_t take_buffered(mux_tcp* c, void* buf, uint32_t n) {
  uint32_t k = c->rx_n < n ? c->rx_n : n;
  memcpy(buf, c->rx, k);
  memmove(c->rx, c->rx + k, c->rx_n - k);
  c->rx_n -= k;
  return k;
}

}  // namespace

int stream_read_some(mux_stream* s, void* buf, uint32_t n, unsigned timeout_ms) {
  if (s->conn == nullptr) return -1;
  if (!s->tls) {
    if (s->conn->rx_n == 0) {
      if (s->conn->closed != TCP_OPEN_OR_CONNECTING) return -1;
      if (tcp_poll(timeout_ms) < 0) return -1;
      if (s->conn->rx_n == 0) return s->conn->closed != TCP_OPEN_OR_CONNECTING ? -1 : 0;
    }
    return static_cast<int>(take_buffered(s->conn, buf, n));
  }
  g_recv_wait = timeout_ms;
  int rc = mbedtls_ssl_read(&s->ssl, static_cast<unsigned char*>(buf), n);
  g_recv_wait = kDefaultRecvWait;
  if (rc > 0) return rc;
  if (rc == MBEDTLS_ERR_SSL_TIMEOUT || rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE)
    return 0;
  tls_error("read", rc);
  return -1;
}

int stream_write(mux_stream* s, const void* bytes, uint32_t n) {
  if (s->conn == nullptr) return -1;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  if (!s->tls) {
    while (n > 0) {
      uint32_t k = n < TCP_MAX_DATA ? n : TCP_MAX_DATA;
      if (s->conn->closed != TCP_OPEN_OR_CONNECTING || tcp_send(s->conn, TCP_ACK, p, k) != 0) return -1;
      p += k;
      n -= k;
    }
    return 0;
  }
  while (n > 0) {
    int rc = mbedtls_ssl_write(&s->ssl, p, n);
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (rc < 0) {
      tls_error("write", rc);
      return -1;
    }
    p += rc;
    n -= static_cast<uint32_t>(rc);
  }
  return 0;
}

int stream_read_all(mux_stream* s, void* buf, uint32_t n) {
  if (s->conn == nullptr) return -1;
  if (!s->tls) return tcp_take(s->conn, n, buf, 10000);
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    int rc = mbedtls_ssl_read(&s->ssl, p, n);
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (rc == MBEDTLS_ERR_SSL_TIMEOUT) return -1;
    if (rc <= 0) {
      tls_error("read", rc == 0 ? MBEDTLS_ERR_SSL_CONN_EOF : rc);
      return -1;
    }
    p += rc;
    n -= static_cast<uint32_t>(rc);
  }
  return 0;
}

int bio_send(void* ctx, const unsigned char* buf, size_t len) {
  mux_tcp* c = static_cast<mux_tcp*>(ctx);
  if (c->closed != TCP_OPEN_OR_CONNECTING) return MBEDTLS_ERR_NET_CONN_RESET;
  uint32_t k = len < TCP_MAX_DATA ? static_cast<uint32_t>(len) : TCP_MAX_DATA;
  if (tcp_send(c, TCP_ACK, buf, k) != 0) return MBEDTLS_ERR_NET_SEND_FAILED;
  return static_cast<int>(k);
}

int bio_recv(void* ctx, unsigned char* buf, size_t len) {
  mux_tcp* c = static_cast<mux_tcp*>(ctx);
  const unsigned wait = g_recv_wait;
  const uint64_t start = ms_now();
  while (c->rx_n == 0) {
    if (c->closed != TCP_OPEN_OR_CONNECTING) return MBEDTLS_ERR_NET_CONN_RESET;
    if (ms_now() - start >= wait)
      return wait < kDefaultRecvWait ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_SSL_TIMEOUT;
    if (tcp_poll(200) < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
  }
  uint32_t n = len < TCP_RX_BUFFER ? static_cast<uint32_t>(len) : TCP_RX_BUFFER;
  return static_cast<int>(take_buffered(c, buf, n));
}
