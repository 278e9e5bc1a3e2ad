// The socket layer of the CarPlay program on its own TCP/IP stack: the stack's start and IPv6 TCP
// and UDP sockets with receive time-outs, for the AirPlay, screen, audio and microphone parts.
//
// Results: -1 on error, -2 when a receive or accept time-out passed. Time-outs are in ms; 0 or
// less waits without limit. Nothing here logs. Socket numbers are the stack's (0..63), not the
// system's: never hand them to the C library.
//
// Threads: any thread may call these; each socket is used by one thread at a time (the receive
// time-out cache relies on it). Every calling thread gets its own semaphore from the port.
//
// No lwIP header here: files that include the system's socket headers may include this one.
#pragma once

#include <stdint.h>

// An IPv6 socket address: the 16 address bytes and the port in host byte order (no scope).
struct net_addr {
  uint8_t addr[16] = {};
  uint16_t port = 0;
};

// Starts the stack and waits until its thread has initialised it. Once per process. 0.
int net_init();
// A listening IPv6 TCP socket on the unspecified address and `port` (0: any), SO_REUSEADDR on,
// backlog 4; the bound port in *bound (when not null).
int net_tcp_listen(uint16_t port, uint16_t* bound);
// An IPv6 UDP socket, bound the same way.
int net_udp(uint16_t port, uint16_t* bound);
// A connection from the listener (TCP_NODELAY on), its peer in *peer (when not null); -2 after
// the time-out.
int net_accept(int listener, net_addr* peer, int timeout_ms);
// Everything out; -1 when a send takes nothing.
int net_send(int s, const void* data, unsigned len);
// One receive: the bytes, 0 when the peer closed, -2 after the time-out, -1 on error.
int net_recv(int s, void* buf, unsigned size, int timeout_ms);
// Exactly `n` bytes (each piece with the full time-out); a time-out, close or error is -1.
int net_recv_all(int s, void* buf, unsigned n, int timeout_ms);
// One datagram; -1 unless all of it was taken.
int net_sendto(int s, const void* data, unsigned len, const net_addr* to);
// One datagram: its length, -2 after the time-out, -1 on error; its sender in *from.
int net_recvfrom(int s, void* buf, unsigned size, int timeout_ms, net_addr* from);
// The connected peer.
int net_peer(int s, net_addr* peer);
// Shuts both directions and closes; a negative socket is ignored.
void net_close(int s);
// "[<address>]:<port>" in standard IPv6 text ("?" for an address that cannot be written).
char* net_text(const net_addr* a, char* buf, unsigned size);

// For tests: how many times a receive time-out was set on a socket (SO_RCVTIMEO calls).
unsigned net_timeout_sets();
