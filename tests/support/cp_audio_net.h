// Sockets for the audio streams and the microphone in tests, in place of the program's stack:
//  - datagram socket pairs inside the process (no network at all): the "port" of a socket names
//    the pair, and the test writes the iPhone's packets into the other end (send) or reads what
//    was sent to a port it made (receive);
//  - the machine's UDP on the IPv6 loopback, for tests that run in the sandbox's own network
//    namespace with a peer in another process (the Python iPhone).
#pragma once

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "cp_audio.h"

namespace cp_test {

inline std::mutex& netLock() {
  static std::mutex m;
  return m;
}
// port -> the test's end of the pair
inline std::map<uint16_t, int>& peers() {
  static std::map<uint16_t, int> m;
  return m;
}
inline std::map<int, uint16_t>& portOf() {
  static std::map<int, uint16_t> m;
  return m;
}

inline int waitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
  } while (r < 0 && errno == EINTR);
  return r;
}

inline int pairUdp(uint16_t, uint16_t* bound) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  std::lock_guard<std::mutex> lock(netLock());
  uint16_t port = static_cast<uint16_t>(40000 + sv[0]);
  peers()[port] = sv[1];
  portOf()[sv[0]] = port;
  if (bound != nullptr) *bound = port;
  return sv[0];
}
inline int pairRecv(int s, void* buf, unsigned size, int timeout_ms, net_addr*) {
  int r = waitReadable(s, timeout_ms);
  if (r == 0) return -2;
  if (r < 0) return -1;
  ssize_t n = recv(s, buf, size, 0);
  return n < 0 ? -1 : int(n);
}
// To a port of a pair: written into the test's end of it.
inline int pairSend(int s, const void* data, unsigned len, const net_addr* to) {
  (void)s;
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(netLock());
    auto it = peers().find(to->port);
    if (it != peers().end()) fd = it->second;
  }
  if (fd < 0) return -1;
  return send(fd, data, len, MSG_DONTWAIT) == ssize_t(len) ? 0 : -1;
}
inline void pairClose(int s) {
  if (s < 0) return;
  std::lock_guard<std::mutex> lock(netLock());
  auto it = portOf().find(s);
  if (it != portOf().end()) {
    auto p = peers().find(it->second);
    if (p != peers().end()) {
      close(p->second);
      peers().erase(p);
    }
    portOf().erase(it);
  }
  close(s);
}
inline const audio_net kPairNet = {pairUdp, pairRecv, pairSend, pairClose};

// The test's end of the pair behind `port` (-1 when none).
inline int peerOf(uint16_t port) {
  std::lock_guard<std::mutex> lock(netLock());
  auto it = peers().find(port);
  return it == peers().end() ? -1 : it->second;
}
// A port of its own for the test to receive on (what a sender sends to it arrives on the
// returned descriptor); pairClose(-returned port's socket) is not needed: closeTestPort.
inline uint16_t openTestPort(int* fd) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  std::lock_guard<std::mutex> lock(netLock());
  uint16_t port = static_cast<uint16_t>(40000 + sv[0]);
  peers()[port] = sv[1];
  portOf()[sv[0]] = port;
  *fd = sv[0];
  return port;
}

// The machine's UDP on [::1].
inline int loopUdp(uint16_t port, uint16_t* bound) {
  int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return -1;
  }
  if (bound != nullptr) *bound = ntohs(a.sin6_port);
  return s;
}
inline int loopRecv(int s, void* buf, unsigned size, int timeout_ms, net_addr* from) {
  int r = waitReadable(s, timeout_ms);
  if (r == 0) return -2;
  if (r < 0) return -1;
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  ssize_t n = recvfrom(s, buf, size, 0, reinterpret_cast<sockaddr*>(&a), &len);
  if (n < 0) return -1;
  if (from != nullptr) {
    memcpy(from->addr, &a.sin6_addr, 16);
    from->port = ntohs(a.sin6_port);
  }
  return int(n);
}
inline int loopSend(int s, const void* data, unsigned len, const net_addr* to) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  memcpy(&a.sin6_addr, to->addr, 16);
  a.sin6_port = htons(to->port);
  return sendto(s, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(len) ? 0
                                                                                            : -1;
}
inline void loopClose(int s) {
  if (s >= 0) close(s);
}
inline const audio_net kLoopNet = {loopUdp, loopRecv, loopSend, loopClose};

}  // namespace cp_test
