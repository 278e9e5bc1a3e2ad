// Socket layer on lwIP's socket interface (the lwip_ names only).
#include "cp_net_lwip.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "cp_util.h"
#include "lwip/inet.h"
#include "lwip/ip6_addr.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"

namespace {

// Gives the program blocking IPv6 sockets whose calls return a few plain results instead of errno.
// Each descriptor from lwip_socket or lwip_accept passes through take, which keeps it within
// g_timeout and clears its entry there. Receives and accepts go through set_timeout first, then
// make the lwIP call, and timed_out splits a failure into -2 or -1. net_init has to return before
// the socket calls are used, because they need the stack's running thread.
enum : int { kMaxSocket = 63 };

// Receive time-out last set per socket, in ms plus one; 0: nothing set yet.
int g_timeout[kMaxSocket + 1];
std::atomic<unsigned> g_timeout_sets{0};

// Socket numbers are reused after a close. With the old entry left in place, set_timeout could
// take a new socket's time-out as already set and skip lwip_setsockopt, and a receive would then
// wait without limit.
void cache_clear(int s) {
  if (s >= 0 && s <= kMaxSocket) g_timeout[s] = 0;
}

// Sockets the program cannot track are not used.
int take(int s) {
  if (s < 0) return -1;
  if (s > kMaxSocket) {
    // The caller gets only -1 and has no number to close, so the socket is closed here.
    lwip_close(s);
    return -1;
  }
  cache_clear(s);
  return s;
}

// For 1500 ms, tv is 1 s and 500000 us and the entry becomes 1501. 0 ms is stored as 1, which
// keeps it apart from an entry with nothing set.
int set_timeout(int s, int ms) {
  if (s < 0 || s > kMaxSocket) return -1;
  if (ms < 0) ms = 0;
  if (g_timeout[s] == ms + 1) return 0;
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (lwip_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -1;
  // Stored only after success, so that a failed call is tried again next time.
  g_timeout[s] = ms + 1;
  g_timeout_sets.fetch_add(1);
  return 0;
}

// Reads errno, so it must directly follow the failed lwip_ call.
bool timed_out() { return errno == EWOULDBLOCK || errno == EAGAIN; }

void to_addr(const struct sockaddr_in6& sa, net_addr* out) {
  memcpy(out->addr, &sa.sin6_addr, 16);
  out->port = lwip_ntohs(sa.sin6_port);
}

struct sockaddr_in6 from_addr(const net_addr& a) {
  struct sockaddr_in6 sa;
  memset(&sa, 0, sizeof sa);
  sa.sin6_len = sizeof sa;
  sa.sin6_family = AF_INET6;
  sa.sin6_port = lwip_htons(a.port);
  memcpy(&sa.sin6_addr, a.addr, 16);
  return sa;
}

int bound_socket(int type, uint16_t port, uint16_t* bound) {
  int s = take(lwip_socket(AF_INET6, type, 0));
  if (s < 0) return -1;
  int on = 1;
  lwip_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The address bytes keep their zero default, which is the unspecified address.
  net_addr any;
  any.port = port;
  struct sockaddr_in6 sa = from_addr(any);
  if (lwip_bind(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    lwip_close(s);
    return -1;
  }
  // With port 0 the stack picks the port during the bind, so the real number is read back.
  socklen_t len = sizeof sa;
  if (lwip_getsockname(s, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) {
    lwip_close(s);
    return -1;
  }
  if (bound != nullptr) *bound = lwip_ntohs(sa.sin6_port);
  return s;
}

void ready(void* flag) { static_cast<std::atomic<int>*>(flag)->store(1); }

}  // namespace

int net_init() {
  // started picks the one caller that starts the stack; up tells every caller that it runs. up is
  // static because the stack's thread writes it through a pointer.
  static std::atomic<int> up{0};
  static std::atomic<bool> started{false};
  if (started.exchange(true)) {  // a second call waits for the first start only
    while (up.load() == 0) sleep_ms(5);
    return 0;
  }
  tcpip_init(ready, &up);
  while (up.load() == 0) sleep_ms(5);
  return 0;
}

int net_tcp_listen(uint16_t port, uint16_t* bound) {
  int s = bound_socket(SOCK_STREAM, port, bound);
  if (s < 0) return -1;
  if (lwip_listen(s, 4) != 0) {
    lwip_close(s);
    return -1;
  }
  return s;
}

int net_udp(uint16_t port, uint16_t* bound) { return bound_socket(SOCK_DGRAM, port, bound); }

int net_accept(int listener, net_addr* peer, int timeout_ms) {
  if (set_timeout(listener, timeout_ms) != 0) return -1;
  struct sockaddr_in6 sa;
  socklen_t len = sizeof sa;
  int s = lwip_accept(listener, reinterpret_cast<struct sockaddr*>(&sa), &len);
  if (s < 0) return timed_out() ? -2 : -1;
  if (take(s) < 0) return -1;
  int on = 1;
  lwip_setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (peer != nullptr) to_addr(sa, peer);
  return s;
}

int net_send(int s, const void* data, unsigned len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Goes on after a partial send. When this ends in -1, some of the bytes may already be out.
  while (len > 0) {
    ssize_t n = lwip_send(s, p, len, 0);
    if (n <= 0) return -1;
    p += n;
    len -= static_cast<unsigned>(n);
  }
  return 0;
}

int net_recv(int s, void* buf, unsigned size, int timeout_ms) {
  if (set_timeout(s, timeout_ms) != 0) return -1;
  ssize_t n = lwip_recv(s, buf, size, 0);
  if (n >= 0) return static_cast<int>(n);
  return timed_out() ? -2 : -1;
}

int net_recv_all(int s, void* buf, unsigned n, int timeout_ms) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    int got = net_recv(s, p, n, timeout_ms);
    // Pieces already read are gone from the stream, so after -1 the caller cannot simply repeat
    // the call.
    if (got <= 0) return -1;
    p += got;
    n -= static_cast<unsigned>(got);
  }
  return 0;
}

int net_sendto(int s, const void* data, unsigned len, const net_addr* to) {
  struct sockaddr_in6 sa = from_addr(*to);
  ssize_t n = lwip_sendto(s, data, len, 0, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
  return n == static_cast<ssize_t>(len) ? 0 : -1;
}

int net_recvfrom(int s, void* buf, unsigned size, int timeout_ms, net_addr* from) {
  if (set_timeout(s, timeout_ms) != 0) return -1;
  struct sockaddr_in6 sa;
  memset(&sa, 0, sizeof sa);
  socklen_t len = sizeof sa;
  ssize_t n = lwip_recvfrom(s, buf, size, 0, reinterpret_cast<struct sockaddr*>(&sa), &len);
  if (n < 0) return timed_out() ? -2 : -1;
  if (from != nullptr) to_addr(sa, from);
  return static_cast<int>(n);
}

int net_peer(int s, net_addr* peer) {
  struct sockaddr_in6 sa;
  socklen_t len = sizeof sa;
  if (lwip_getpeername(s, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) return -1;
  to_addr(sa, peer);
  return 0;
}

// The time-out entry is left as it is; take clears it when the number comes back.
void net_close(int s) {
  if (s < 0) return;
  lwip_shutdown(s, SHUT_RDWR);
  lwip_close(s);
}

char* net_text(const net_addr* a, char* buf, unsigned size) {
  if (size == 0) return buf;
  ip6_addr_t ip;
  memcpy(&ip.addr, a->addr, 16);
  char text[48];
  const char* t = ip6addr_ntoa_r(&ip, text, sizeof text);
  if (t != nullptr) {
    // lwIP writes hex digits in upper case. Address fe80::1 with port 7000 ends up as
    // [fe80::1]:7000.
    for (char* c = text; *c != '\0'; ++c) *c = static_cast<char>(tolower(*c));
  }
  snprintf(buf, size, "[%s]:%u", t != nullptr ? t : "?", a->port);
  return buf;
}

unsigned net_timeout_sets() { return g_timeout_sets.load(); }
