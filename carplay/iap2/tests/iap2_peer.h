// An in-process iPhone for the iAP2 link, written from the link's formats: it reads what the
// accessory writes (marker, packets, control messages, every checksum checked), answers as the
// test scripts it, and hands the accessory its bytes when the accessory reads. It runs on the
// accessory's own thread: a read with nothing to hand over moves the peer's clock on by the read's
// time-out, so timers run on that clock and a test never waits for real time.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "cp_iap2.h"

namespace iap2test {

using Bytes = std::vector<uint8_t>;

// Parameter builders of the peer's own.
Bytes P(uint16_t id, const Bytes& data);
Bytes P8(uint16_t id, uint8_t v);
Bytes P16(uint16_t id, uint16_t v);
Bytes P32(uint16_t id, uint32_t v);
Bytes PS(uint16_t id, const std::string& text);  // with its NUL
Bytes cat(std::initializer_list<Bytes> parts);

struct Packet {
  uint8_t control, seq, ack, session;
  Bytes payload;
};
struct Message {
  uint16_t id;
  Bytes params;
};

// A decoded parameter list: (id, data) in order.
std::vector<std::pair<uint16_t, Bytes>> params(const Bytes& list);

class Peer {
 public:
  Peer();
  ~Peer();
  iap2_stream stream();

  // The iPhone's SYN settings.
  uint16_t max_packet = 65535;
  uint8_t ack_setting = 1;

  uint64_t now = 1000000;       // the clock the accessory runs on (ms)
  uint64_t end_at = 0;          // the stream ends at this time (0: 200 s after the start)

  // Called for every complete message from the accessory.
  std::function<void(Peer&, const Message&)> on_message;
  // Actions at a time on the peer's clock.
  void at(uint64_t ms, std::function<void(Peer&)> action);

  // What the peer sends.
  void send_raw(const Bytes& b);
  void send_packet(uint8_t control, uint8_t seq, uint8_t session, const Bytes& payload);
  void send_syn();
  // A control message, cut into packets of at most `piece` bytes (0: one packet).
  void send_message(uint16_t id, const Bytes& params, size_t piece = 0);
  uint8_t next_seq() { return ++seq_; }
  uint8_t seq() const { return seq_; }

  // What the accessory sent.
  bool marker_first = false;
  std::vector<Packet> packets;
  std::vector<Message> messages;
  std::vector<std::string> faults;  // checksum and order faults the peer saw
  std::vector<uint64_t> syn_times;
  std::vector<uint64_t> message_times;
  int bare_acks = 0;
  const Message* first(uint16_t id) const;
  int count(uint16_t id) const;

  // The accessory's side of the stream.
  int read(uint8_t* buf, unsigned n, unsigned timeout_ms);
  int write(const uint8_t* p, unsigned n);

 private:
  void parse();
  Bytes in_, out_, ctl_;
  bool saw_marker_ = false;
  uint8_t seq_ = 0;
  uint8_t acc_last_ = 0;
  bool acc_synced_ = false;
  uint64_t start_ = 0;
  struct Timed {
    uint64_t at;
    std::function<void(Peer&)> action;
  };
  std::vector<Timed> timed_;
};

// The peer's clock for g_iap2_env.now (the one peer that is current).
uint64_t peer_now();
extern Peer* g_peer;

// Test places for the session's files inside `dir`, the peer's clock, and a chip that is open
// with a fixed certificate and signs by reversing the challenge (the real chip's tests use the
// chip's stand-in).
void use_test_env(const std::string& dir, Peer* peer);

}  // namespace iap2test
