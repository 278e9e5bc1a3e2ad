// The simulated iPhone's iAP2 side (test equipment), written from the link's formats: it reads
// what the accessory writes on the carkit stream (the marker, packets and control messages, every
// checksum, sequence number and packet size checked), acknowledges as the accessory's SYN asks,
// and answers.
//
// Two ways to drive it:
// - as a bare peer, scripted by the test: `on_message`, `at`, `send_message`, ... (the link tests);
// - as an iPhone (`behave`): it answers the accessory's SYN, asks for the identification and
//   authenticates the accessory in the order set (authentication first by default, as iPhones
//   do), accepts the identification or rejects it naming parameters, sends a random 20- or
//   32-byte challenge and checks the signature with OpenSSL against the certificate it got
//   (0xAA05 when it verifies, else 0xAA04), announces CarPlay (0x4300) at set times, keeps the
//   start information of each 0x4301 in a file, and plays a script of now-playing, call-state,
//   route-guidance messages and link faults (`parseIap2Script`).
//
// The byte-stream seam: the accessory side calls `write` with what it sends and `read` for what
// it receives. In process (`read`) the peer runs on the accessory's thread and its clock `now`
// moves by each read's time-out when there is nothing to hand over, so no test waits for real
// time; on a descriptor (`serveFd`) it runs on its own thread on the monotonic clock; a carrier
// with a thread of its own pushes bytes in (`write`), runs its clock (`tick`) and takes the
// answers (`take`).
//
// Log: with `log_path` set, "<s>.<ms> <text>" lines on the peer's clock: every message both ways
// as "accessory -> 1d01 IdentificationInformation (332 bytes)" or "iphone -> ...", followed by its
// parameters decoded, two blanks deeper per group level ("  0: 'ZEM VYN'", "  9: 00 14 (20)",
// "  10: group"), and what the iPhone did ("signature over the 20-byte challenge verified ...",
// "session ready: ...", "fault: ...", "waited for ...").
//
// Threads: one thread at a time drives a peer (the caller's, or serveFd's).
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// Parameter builders: u16 length with the 4-byte head, u16 id, data; numbers big-endian.
Bytes P(uint16_t id, const Bytes& data);
Bytes P8(uint16_t id, uint8_t v);
Bytes P16(uint16_t id, uint16_t v);
Bytes P32(uint16_t id, uint32_t v);
Bytes PS(uint16_t id, const std::string& text);  // with its NUL
Bytes cat(std::initializer_list<Bytes> parts);
// A decoded parameter list: (id, data) in order, up to a broken head.
std::vector<std::pair<uint16_t, Bytes>> params(const Bytes& list);

struct Iap2Packet {
  uint8_t control, seq, ack, session;
  Bytes payload;
};
struct Iap2Message {
  uint16_t id;
  Bytes params;
};

// One timed line of the iPhone's script (below).
struct Iap2ScriptLine {
  unsigned at_ms = 0;       // after the previous wait, or after the session was ready
  enum Kind { kMessage, kFault, kWait, kEnd } kind = kMessage;
  uint16_t id = 0;          // kMessage
  Bytes params;             // kMessage
  std::string fault;        // kFault: garbage, bad-header, bad-payload, duplicate, split, rst
  unsigned split = 0;       // kFault split: piece size
  std::string wait_for;     // kWait: a file (relative: in the peer's `dir`)
};

// The script (`--nav SCRIPT` of vyn_sim_iphone). One line each, `#` starts a comment; times in ms,
// in order, after the session is ready (identification accepted and authentication succeeded)
// or after the last `wait`. Values are words, or "..." with \n \t \\ \" \xHH escapes.
//   <ms> route state=<n> [dist=<m>] [text="..."] [index=<i>[,<j>]] [lane_index=<n>]
//              [lane_flag=<0|1>] [app="..."]
//        0x5201 {1: u8 state, 10: u32 dist, 11: text, 13: u16 list, 16: u16, 18: u8, 19: app}
//   <ms> maneuver index=<i> type=<t> [road="..."] [side=<s>] [angle=<a>] [lanes=<n>]
//        0x5202 {1: u16 index, 3: u8 type, 4: road, 8: u8 side, 11: s16 angle, 12: u16 lanes}
//   <ms> lanes index=<n> lane=<position>:<status>[:<angle>] ...   (up to 10 lanes, in order)
//        0x5204 {1: u16 index, 2: {0: u16 position, 1: u8 status, 2: s16 angle}...}
//   <ms> nowplaying [title="..."] [artist="..."] [state=<n>]
//        0x5001 {0: {1: title, 12: artist}, 1: {0: u8 state}}
//   <ms> call status=<n> [direction=<1 incoming|2 outgoing>]      0x4155 {2: u8, 3: u8}
//   <ms> carplay [available=<0|1>]                                0x4300 {0: {0: u8 available}}
//   <ms> fault garbage|bad-header|bad-payload|duplicate|split=<n>|rst
//        the next message from the iPhone starts with 7 stray bytes / goes out first with a
//        broken header checksum, then intact / first with a broken payload checksum, then
//        intact / twice with the same sequence number / in packets of n payload bytes;
//        rst resets the link at once
//   <ms> wait <file>      nothing more until the file exists
//   <ms> end              the iPhone closes the stream
// False with the line and the reason for a bad script.
bool parseIap2Script(const std::string& text, std::vector<Iap2ScriptLine>* out, std::string* why);

struct CarplayStart;

// How the iPhone behaves (behave()).
struct Iap2PhoneOptions {
  uint16_t max_packet = 65535;       // its SYN's maximum packet length
  uint8_t ack_setting = 1;           // its SYN's acknowledgement setting
  bool auth_first = true;            // authentication before the identification
  int rejects = 0;                   // identifications rejected (0x1D03) before one is accepted
  std::vector<uint16_t> reject_params = {30};  // the parameters a rejection names
  unsigned challenge = 20;           // challenge length, 20 or 32
  bool refuse = false;               // 0xAA04 whatever the signature
  unsigned ignore_syns = 0;          // the accessory's first SYNs left unanswered
  std::vector<unsigned> carplay_at = {0};  // 0x4300 this many ms after the session is ready
  std::vector<Iap2ScriptLine> script;
  std::string start_path;            // where each 0x4301 is kept (empty: nowhere)
  // Called with each 0x4301's start information once it is kept (on the peer's thread).
  std::function<void(const CarplayStart&)> on_start;
};

// Options of the iPhone's iAP2 side on a command line (vyn_sim_iphone, drivers): true when
// argv[*i] is one (then *i is on its last word); false with *why set when it is one but bad; false
// with *why empty when it is none of them.
//   --iap2-max N        SYN maximum packet length (10..65535)
//   --iap2-ack N        SYN acknowledgement setting (0..255)
//   --iap2-order auth|ident     which comes first (default auth)
//   --iap2-reject N[:ID,ID...]  reject N identifications naming those parameters (default 30)
//   --iap2-challenge 20|32
//   --iap2-refuse       authentication fails whatever the signature
//   --iap2-ignore-syn N the accessory's first N SYNs get no answer
//   --iap2-carplay-at MS[,MS...]  0x4300 after the session is ready (default 0; "none": never)
//   --nav SCRIPT        the script file (above)
bool parseIap2Option(int argc, char** argv, int* i, Iap2PhoneOptions* o, std::string* why);
// The start information file: one line per key, in this order, replaced whole at each 0x4301:
//   starts=<count of 0x4301 so far>
//   address=<link-local IPv6 address>
//   port=<AirPlay port>
//   mac=<MAC address text>
//   key=<the accessory's public key, hexadecimal>
//   version=<source version>
struct CarplayStart {
  unsigned starts = 0;
  std::string address, mac, key, version;
  unsigned port = 0;
};
// The file's text for `s`, and back; false for a text that is not such a file.
std::string carplayStartText(const CarplayStart& s);
bool parseCarplayStart(const std::string& text, CarplayStart* s);

class IphoneIap2 {
 public:
  IphoneIap2();
  ~IphoneIap2();
  IphoneIap2(const IphoneIap2&) = delete;
  IphoneIap2& operator=(const IphoneIap2&) = delete;

  // The iPhone's SYN settings (behave() sets them from its options).
  uint16_t max_packet = 65535;
  uint8_t ack_setting = 1;

  uint64_t now = 1000000;  // the clock (ms); serveFd sets it from the monotonic clock
  uint64_t end_at = 0;     // in process: the stream ends at this time (0: 200 s after the start)
  std::string log_path;    // the decoded log (empty: none)
  std::string dir;         // relative files of `wait` lines

  // Plays the iPhone (above) from now on.
  void behave(const Iap2PhoneOptions& o);

  // Called for every complete message from the accessory (a bare peer's script).
  std::function<void(IphoneIap2&, const Iap2Message&)> on_message;
  // An action at a time on the peer's clock.
  void at(uint64_t ms, std::function<void(IphoneIap2&)> action);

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
  std::vector<Iap2Packet> packets;
  std::vector<Iap2Message> messages;
  std::vector<std::string> faults;  // checksum, order and size faults the peer saw
  std::vector<uint64_t> syn_times;
  std::vector<uint64_t> message_times;
  int bare_acks = 0;
  const Iap2Message* first(uint16_t id) const;
  int count(uint16_t id) const;

  // As the iPhone (behave): the certificate it got, whether the signature verified, the starts.
  std::string certificate;
  Bytes challenge, signature;  // the last challenge sent and the signature that came back
  int verified = -1;  // -1 not yet, 0 refused, 1 verified
  bool ready = false;
  CarplayStart last_start;
  bool closed = false;  // the iPhone ended the stream (end line, RST)

  // The accessory's side of the stream, in process: up to n bytes, 0 when nothing came within
  // timeout_ms (the clock moves on by it), -1 when the stream ended.
  int read(uint8_t* buf, unsigned n, unsigned timeout_ms);
  int write(const uint8_t* p, unsigned n);

  // The same seam pushed from outside (a carrier that calls in on its own thread): bytes from the
  // accessory are `write`; `tick` runs what is due at `now_ms`; `take` hands over what the iPhone
  // has for the accessory.
  void tick(uint64_t now_ms);
  Bytes take();

  // Serves the accessory on a connected descriptor until it closes, `end`, an RST or *stop.
  // Returns 0 when the accessory closed or the script ended it, -1 on a read or write error.
  int serveFd(int fd, const std::atomic<bool>* stop);

 private:
  void parse();
  void run_due();
  void on_accessory(const Iap2Message& m);
  void become_ready();
  void script_step();
  void log_message(const char* who, uint16_t id, const Bytes& params);
  void log_line(const std::string& text);
  Bytes in_, out_, ctl_;
  bool saw_marker_ = false;
  uint8_t seq_ = 0;
  uint8_t acc_last_ = 0;
  bool acc_synced_ = false;
  uint8_t acc_ack_ = 0;  // the accessory's acknowledgement setting, from its SYN
  uint64_t start_ = 0;
  struct Timed {
    uint64_t at;
    std::function<void(IphoneIap2&)> action;
  };
  std::vector<Timed> timed_;
  // behave()
  bool behaving_ = false;
  bool greeted_ = false;
  Iap2PhoneOptions opt_;
  bool accepted_ = false, authenticated_ = false;
  size_t script_at_ = 0;
  uint64_t script_base_ = 0;
  std::string fault_;  // the fault for the next message
  unsigned split_ = 0;
};

}  // namespace sim
