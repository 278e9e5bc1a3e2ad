// The iPhone's side of the multiplexor pipes for tests, in process: it answers the version frame,
// runs its side of the tunnelled TCP (SYN+ACK or RST, data, ACKs, FIN) and hands each whole
// lockdown request on port 62078 to a handler. Tests queue raw IN transfers to shape what the
// program reads (frames split or joined, bad lengths, stray segments).
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cp_lockdown.h"
#include "tls_server.h"

namespace vyn::test {

using Bytes = std::vector<uint8_t>;

Bytes muxFrame(uint32_t protocol, const Bytes& payload, uint16_t seq = 0);
Bytes tcpSegment(uint16_t src, uint16_t dst, uint32_t seq, uint32_t ack, uint8_t flags,
                 const Bytes& data = {});

class TestPhone {
 public:
  struct Conn {
    uint16_t host_port = 0, phone_port = 0;
    uint32_t seq = 5000, ack = 0;
    Bytes got;        // data the program sent, not yet taken by a handler
    bool fin = false; // the program closed it
    bool start_tls = false;  // set by a handler: TLS from the next byte on
    std::shared_ptr<sim::TlsServer> tls;
  };

  TestPhone();
  const mux_link* link() const { return &link_; }

  // One IN transfer as it stands.
  void queue(const Bytes& transfer) { in_.push_back(transfer); }
  // Data from the phone on a connection, in segments of at most 16000 bytes, with FIN on the last.
  void send(Conn& c, const Bytes& data, bool fin = false);
  void reset(Conn& c);
  Conn* conn(uint16_t phone_port);  // the last one to that port

  bool answer_version = true;
  uint32_t version = 2;
  bool auto_tcp = true;               // run the phone's TCP
  std::set<uint16_t> listening{LOCKDOWN_PORT};
  std::set<uint16_t> silent;           // SYNs to these get nothing
  // A whole lockdown request (XML text) and its answer (XML text, "" for none); the handler may
  // set the connection's start_tls.
  std::function<std::string(Conn&, const std::string&)> lockdown;
  // The phone's TLS server: its certificate and key, and the CA the program's must verify against.
  sim::TlsServerOptions tls_options;
  std::set<uint16_t> tls_ports;        // connections to these run TLS from their SYN on
  // Application data to the program on a connection (through TLS when it runs).
  void write(Conn& c, const Bytes& data);
  // Called after data arrived on a connection other than lockdown's.
  std::function<void(Conn&)> on_data;

  std::vector<Bytes> out;                       // every frame the program sent, whole
  std::vector<uint32_t> data_segments;          // sizes of the data segments it sent
  std::vector<std::string> requests;            // every lockdown request
  std::map<uint16_t, Conn> conns;               // by the program's port
  bool gone = false;
  int in_reads = 0;                             // IN transfers asked for

 private:
  static int xferCb(void* ctx, int in, void* buf, uint32_t size, unsigned timeout_ms, uint32_t* done);
  static bool goneCb(void* ctx);
  void fromHost(const uint8_t* p, uint32_t n);
  void segment(const uint8_t* s, uint32_t n);
  void serveLockdown(Conn& c);

  mux_link link_;
  std::deque<Bytes> in_;
  uint16_t seq_ = 0;
};

}  // namespace vyn::test
