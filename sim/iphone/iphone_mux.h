// The iPhone's side of its multiplexor pipe (test equipment): it answers the version frame, runs
// its side of the tunnelled TCP (SYN+ACK or RST, data, ACKs, FIN), runs TLS on a connection when
// asked (OpenSSL's server) and hands each whole lockdown request on port 62078 to a handler
// (IphoneLockdown, iphone_lockdown.h); other connections go to the on_connect / on_data / on_close
// hooks (the carkit service, carkit_service.h). The host's transfers come in through
// `hostTransfer`, directly (tests in process) or through `MuxPump` from the simulated iPhone's
// pipe. Tests queue raw IN transfers to shape what the program reads (frames split or joined, bad
// lengths, stray segments).
//
// Threads: one thread at a time uses an IphoneMux (the caller's, or the pump's while it runs).
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "iphone.h"
#include "tls_server.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

enum : uint16_t { kLockdownPort = 62078 };

Bytes muxFrame(uint32_t protocol, const Bytes& payload, uint16_t seq = 0);
Bytes tcpSegment(uint16_t src, uint16_t dst, uint32_t seq, uint32_t ack, uint8_t flags,
                 const Bytes& data = {});

class IphoneMux {
 public:
  struct Conn {
    uint16_t host_port = 0, phone_port = 0;
    uint32_t seq = 5000, ack = 0;
    Bytes got;        // data the program sent, not yet taken by a handler
    bool fin = false; // the program closed it
    bool start_tls = false;  // set by a handler: TLS from the next byte on
    std::shared_ptr<sim::TlsServer> tls;
  };

  // One transfer of the host on the multiplexor pipe, with the USB layer's results: an OUT
  // transfer (in = 0) is taken whole; an IN transfer hands out what is queued, or after
  // `timeout_ms` (slept) ETIMEDOUT.
  int hostTransfer(int in, void* buf, uint32_t size, unsigned timeout_ms, uint32_t* done);

  // One IN transfer as it stands.
  void queue(const Bytes& transfer) { in_.push_back(transfer); }
  // Data from the phone on a connection, in segments of at most 16000 bytes, with FIN on the last.
  void send(Conn& c, const Bytes& data, bool fin = false);
  void reset(Conn& c);
  Conn* conn(uint16_t phone_port);  // the last one to that port

  bool answer_version = true;
  bool frame_before_version = false;  // a setup frame (protocol 2) goes ahead of the answer
  uint32_t version = 2;
  uint32_t version_length = 20;       // the length word of its version answer (else: a bad frame)
  bool auto_tcp = true;               // run the phone's TCP
  std::set<uint16_t> listening{kLockdownPort};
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
  // Called once a connection to a listening port was accepted (its SYN+ACK is queued).
  std::function<void(Conn&)> on_connect;
  // Called when the program closed a connection (FIN).
  std::function<void(Conn&)> on_close;
  // Called for every data segment the program sent (its size as it came, before any TLS).
  std::function<void(const Conn&, uint32_t)> on_segment;

  std::vector<Bytes> out;                       // every frame the program sent, whole
  std::vector<uint32_t> data_segments;          // sizes of the data segments it sent
  std::vector<std::string> requests;            // every lockdown request
  std::map<uint16_t, Conn> conns;               // by the program's port
  bool gone = false;
  int in_reads = 0;                             // IN transfers asked for

 private:
  void fromHost(const uint8_t* p, uint32_t n);
  void segment(const uint8_t* s, uint32_t n);
  void serveLockdown(Conn& c);

  std::deque<Bytes> in_;
  uint16_t seq_ = 0;
};

}  // namespace sim

namespace sim {

// Carries the multiplexor bytes between the simulated iPhone's pipe and an IphoneMux on a thread
// of its own: what the host wrote, frame by frame, into the phone; what the phone answers onto the
// IN pipe.
class MuxPump {
 public:
  // `tick`, when given, runs on the pump's thread on every pass (about once a millisecond when
  // idle): services with timers of their own write from there.
  MuxPump(std::shared_ptr<IphoneLink> link, IphoneMux* phone, std::function<void()> tick = nullptr);
  ~MuxPump() { stop(); }
  void stop();

 private:
  void run();
  std::shared_ptr<IphoneLink> link_;
  IphoneMux* phone_;
  std::function<void()> tick_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sim
