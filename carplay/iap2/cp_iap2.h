// iAP2 over the carkit stream: the link layer (checksummed packets with sequence numbers) and the
// control session on top of it, in which the accessory identifies itself, proves itself with the
// authentication chip, subscribes to the iPhone's updates and answers each CarPlay availability
// with the CarPlay start message (address, AirPlay port, MAC, key). The iPhone's now playing,
// call state and route guidance become the car side's files (cp_iap2_guide.cpp).
//
// Link packet: FF 5A, u16 length (9 without payload, else payload + 10), control (0x80 SYN,
// 0x40 ACK, 0x10 RST), sequence, acknowledgement, session (10 control, 0 link only), header
// checksum (bytes 0..8 sum to 0), payload, payload checksum. Control message: 40 40, u16 length
// with the 6 header bytes, u16 id, parameters (u16 length with its 4-byte head, u16 id, data).
//
// Threads: everything runs on the calling (main) thread, except `g_call_status`, which the input
// thread reads. `acp_sign` takes the chip's lock inside.
//
// Results: 0 for success, -1 for failure; nothing throws.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "vyn_clock.h"
#include "vyn_nav_record.h"

// What the iPhone needs to find the AirPlay server; filled by `main`.
struct carplay_start_info {
  std::string address;                   // link-local IPv6 address text
  unsigned port = 7000;                  // AirPlay port
  std::string mac;                       // "%02x:%02x:%02x:%02x:%02x:%02x"
  std::string public_key;                // the accessory's Ed25519 public key, hexadecimal
  std::string source_version = "950.7.1";
  unsigned ncm_interface = 0;            // the NCM communication interface number
};

// The byte stream the link runs on (the carkit stream in the program; a pipe in tests).
struct iap2_stream {
  void* ctx = nullptr;
  // Up to n bytes within timeout_ms: the count, 0 when nothing came in time, -1 when the stream
  // ended or failed.
  int (*read_some)(void* ctx, uint8_t* buf, unsigned n, unsigned timeout_ms) = nullptr;
  // Writes all n bytes: 0, or -1.
  int (*write)(void* ctx, const uint8_t* data, unsigned n) = nullptr;
};

// The places, clock and chip the session uses: the head unit's by default. Tests set their own
// before iap2_run; nothing else changes them.
struct iap2_env {
  std::string nav_state = kVynNavStatePath;
  std::string now_playing = kVynNowPlayingPath;
  std::string media_flag = "/fs/ram3/vyn-aa-media";
  std::string nav_rejected = "/fs/ram3/vyn-carplay-nav.rejected";
  std::string nav_off = "/var/opt/hmi/data/rw/CorvaneRT/carplay.nav.off";
  vyn_clock clock;                                                        // monotonic
  int (*chip_open)();                                                     // acp_open
  int (*chip_cert)(const uint8_t** cert, unsigned* len);                  // acp_cert
  int (*chip_sign)(const uint8_t* c, unsigned n, uint8_t* sig, unsigned* len);  // acp_sign
  iap2_env();
  uint64_t now() const { return static_cast<uint64_t>(clock.now()); }  // milliseconds
};
extern iap2_env g_iap2_env;

// The link and session state; cleared at the start of iap2_run.
struct iap2_link {
  const iap2_stream* stream = nullptr;
  const carplay_start_info* info = nullptr;
  uint8_t seq = 99;          // ours: the first SYN's; every data packet takes the next
  uint8_t last_rx = 0;       // the iPhone's last sequence number received in order
  bool synced = false;       // the iPhone's SYN came
  bool link_up = false;      // "link up" logged
  unsigned phone_max = 0;    // the iPhone's maximum packet length, 0 until known
  unsigned phone_ack = 0;    // the iPhone's acknowledgement setting
  std::vector<uint8_t> rx;   // link receive buffer
  std::vector<uint8_t> ctl;  // control receive buffer
  bool accepted = false;     // identification accepted
  bool authenticated = false;
  bool end = false;
  bool after_auth_sent = false;
  bool identification_sent = false;  // an identification went out in this session
  int starts = 0;            // CarPlay start messages sent
  uint64_t started_at = 0;
  bool syn_repeated = false;
};
extern iap2_link g_iap2;

constexpr unsigned kIap2BufferSize = 140000;
constexpr unsigned kIap2MaxPacket = 70000;

// The session on `stream` until the link ends, g_stop or a failure of the session; 0 when the
// iPhone authenticated the accessory, else -1.
int iap2_run(const iap2_stream* stream, const carplay_start_info* info);

// One packet with `n` payload bytes on the stream; -1 when it cannot be built or written.
int link_packet(uint8_t control, uint8_t seq, uint8_t session, const uint8_t* payload, unsigned n);
// One control message, cut into packets of the iPhone's maximum length - 10 (1000 bytes while
// that is unknown or 10 or less), each an ACK packet on session 10 with the next sequence number.
int csm_send(uint16_t id, const uint8_t* params, unsigned n);
inline int csm_send(uint16_t id, const std::vector<uint8_t>& params) {
  return csm_send(id, params.data(), static_cast<unsigned>(params.size()));
}

// Parameter builders: append one parameter to `b` and return the new length. A parameter whose
// data would not fit its u16 length is not appended.
size_t prm(std::vector<uint8_t>& b, uint16_t id, const void* data, size_t n);
size_t prm_u16(std::vector<uint8_t>& b, uint16_t id, uint16_t value);
size_t prm_u16s(std::vector<uint8_t>& b, uint16_t id, const std::vector<uint16_t>& list);
size_t prm_str(std::vector<uint8_t>& b, uint16_t id, const char* text);  // with its NUL
// The first parameter `id` in a list: its data and data length. A head below 4 bytes or a
// parameter running past the list ends the search (false).
bool prm_find(const uint8_t* list, size_t len, uint16_t id, const uint8_t** data, size_t* n);
// Walks a list: the parameter at `*at` (its id, data and data length), then `*at` moves past it.
// False at the end of the list or at a broken head.
bool prm_next(const uint8_t* list, size_t len, size_t* at, uint16_t* id, const uint8_t** data,
              size_t* n);

// Whether route guidance is offered now: not withdrawn in this session, and neither the switch
// file "carplay.nav.off" nor the flag "vyn-carplay-nav.rejected" exists (anything at the flag's
// name, a link too, counts).
bool iap2_guidance_offered();
// 0x1D01 with or without route guidance.
int send_identification();

// 0x1D01 with route guidance offered or not.
int send_identification_as(bool guidance);

// The link's opening: our 6-byte marker; the SYN (sequence g_iap2.seq, session 0).
int iap2_send_marker();
int iap2_send_syn();

// What a caller with lines of its own (the probe) sees of the parsing; each hook may be null.
struct iap2_hooks {
  void (*marker)(const uint8_t* marker6) = nullptr;          // the iPhone's marker, before it is skipped
  void (*syn)(const uint8_t* payload, unsigned n) = nullptr;  // every SYN from the iPhone
  // An in-order data packet on a session other than the control session (not delivered).
  void (*other_session)(unsigned n, uint8_t session) = nullptr;
  // Takes every control message instead of handle_message.
  void (*message)(uint16_t id, const uint8_t* params, unsigned n) = nullptr;
};
extern iap2_hooks g_iap2_hooks;

// Incoming bytes: packets out of the link buffer, control messages out of the control buffer.
void iap2_parse_packets();
void iap2_parse_messages();
// One control message: `params` holds its `n` parameter bytes.
void handle_message(uint16_t id, const uint8_t* params, unsigned n);

// --- now playing, call state, route guidance (cp_iap2_guide.cpp) ----------------------------

// The call status byte from the iPhone (0 disconnected .. 6 disconnecting); the input thread reads
// it to choose the phone key.
extern std::atomic<int> g_call_status;

struct rg_slot {
  bool used = false;
  unsigned index = 0;
  int type = -1;          // CarPlay maneuver type, -1 until told
  int angle = 1000;       // raw, 1000 not given
  int side = 0;
  bool has_lanes = false;
  unsigned lane_index = 0;
  std::string road;
};
struct rg_lane {
  unsigned position = 0;
  int status = 1;
  int angle = 1000;
};
struct rg_lanes {
  bool used = false;
  unsigned index = 0;
  std::vector<rg_lane> lanes;  // at most 10, by position
};
struct rg_state {
  bool offered = false, started = false;
  int sends = 0;
  uint64_t last_send = 0;
  bool received = false, withdrawn = false, written = false;
  bool flip = false, flip_known = false;
  int route_state = -1;
  int lane_flag = -1;
  int count = 0;
  unsigned current = 0, next = 0, lane_guidance = 0;
  long long dist = -1;
  std::string dist_text;
  uint64_t zero_at = 0, last_write = 0;
  std::string last_body, last_log, app;
  rg_slot slots[16];
  rg_lanes lanes[8];
  unsigned seq = 0;
  bool restart = false;
  int restarts = 0;
  int raw_dumps = 30;
  std::string title, artist;  // now playing
};
extern rg_state g_rg;

void rg_reset();
int rg_start();
rg_slot* rg_find(unsigned index, bool create);
void rg_write();
// The now-playing, call-state and route-guidance cases of handle_message.
void iap2_now_playing(const uint8_t* params, unsigned n);
void iap2_call_state(const uint8_t* params, unsigned n);
void iap2_route_message(uint16_t id, const uint8_t* params, unsigned n);
// The distance text's number and unit as the record writes them ("1,2 km" -> "1.2", 3), from the
// metres when the text has no number or no known unit.
void rg_distance(const std::string& text, long long metres, std::string* number, int* unit);
