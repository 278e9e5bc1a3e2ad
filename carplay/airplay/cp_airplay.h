// The iPhone's AirPlay side: the control connection's requests and answers, the sealed framing
// after pair-verify, the dispatcher, pairing (pair-setup, pair-verify, auth-setup) with the
// accessory's identity and the list of paired iPhones, the commands of the event channel and the
// NTP-style clock of the timing channel.
//
// Transport: a session reads and writes its connection only through an `airplay_io` (receive with
// a time-out, send whole), so the request handling runs over any byte stream; the program wires it
// to its TCP/IP stack's sockets, tests to pipes and socket pairs.
//
// Threads and locks: one session thread per connection owns its `airplay_session` (keys, buffers,
// pairing state). Shared are the accessory identity (written once by `airplay_identity` before any
// session exists, read-only afterwards), the pairings list (one lock, `g_pairings_lock` inside
// cp_pairing.cpp, held around each whole load / change / write / look-up), and the timing clock
// (its own lock around the offset). No lock is held while another is taken, but the log's.
//
// Results: 0 for success and -1 for failure unless stated otherwise; nothing throws.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "cp_bplist.h"
#include "cp_crypto.h"

// --- transport -------------------------------------------------------------------------------------

struct airplay_io {
  // Up to `n` bytes within `ms` milliseconds: the count, 0 when the peer closed, -1 on an error,
  // -2 on a time-out.
  int (*recv)(void* ctx, uint8_t* buf, size_t n, unsigned ms);
  // All `n` bytes, or -1.
  int (*send)(void* ctx, const uint8_t* buf, size_t n);
  void* ctx;
};

// --- records ---------------------------------------------------------------------------------------

struct channel_keys {
  uint8_t read_key[32];
  uint8_t write_key[32];
  uint64_t read_counter;
  uint64_t write_counter;
};

enum : size_t {
  kSealedControlCap = 128 * 1024,
  kPlainControlCap = 256 * 1024,
  kEventInputCap = 64 * 1024,
  kFrameMax = 16384,
};

struct airplay_session {
  int control_socket;
  char peer[64];  // the iPhone's address and port as text, for the log
  srp_state srp;
  bool srp_started;
  uint8_t K[64];
  bool srp_verified;
  uint8_t own_secret[32], own_public[32], peer_public[32], shared[32];
  uint8_t verify_key[32];
  bool pair_verified;
  bool sealed;
  bool seal_after_answer;
  channel_keys control;
  int event_listener;  // -1 none
  int event_socket;    // -1 none
  channel_keys event;
  uint32_t event_seq;
  uint16_t event_port;  // the ports answered by the first session SETUP (0 none)
  uint16_t timing_port;
  int timing_socket;  // -1 none
  uint16_t peer_timing_port;
  bool screen_open;
  bool audio_open[3];  // stream types 100, 101, 102
  int keepalive_socket;  // -1 none
  uint16_t keepalive_port;
  uint8_t* sealed_in;  // kSealedControlCap
  size_t sealed_fill;
  uint8_t* plain_in;  // kPlainControlCap
  size_t plain_fill;
  std::atomic<bool> closed;
};

// A zeroed session with every socket -1 and its buffers; null when memory is short.
airplay_session* airplay_session_new();
void airplay_session_free(airplay_session* s);

struct airplay_request {
  char method[16];
  char url[128];
  char protocol[16];
  uint32_t cseq;
  bool has_cseq;
  size_t content_length;
  const uint8_t* body;
  size_t body_len;
};

struct airplay_response {
  int status;
  const char* content_type;  // static text or null
  uint8_t* body;             // malloc'ed, owned
  size_t body_len;
};

// --- requests and answers --------------------------------------------------------------------------

// Bytes of the whole request at the start of `buf`, 0 while it is incomplete, -1 when unreadable
// (a head over 16384 bytes, a first line without method and URL, a Content-Length above 4 MiB).
long parse_request(const uint8_t* buf, size_t len, airplay_request* req);
// The answer as one malloc'ed buffer (head and body); null when memory is short.
uint8_t* build_response(const airplay_request* req, const airplay_response* resp, size_t* out_len);

// --- sealed framing ----------------------------------------------------------------------------------

// Frames of at most 16384 plaintext bytes under the write key: u16 little-endian length, the
// ciphertext, the 16-byte tag; the two length bytes are the additional data and the nonce is the
// write counter, one up per frame. An empty message is one frame of length 0. Null when memory is
// short.
uint8_t* seal_frames(channel_keys* keys, const uint8_t* msg, size_t len, size_t* out_len);
// Opens every whole frame of `sealed` into `plain` (appended), then moves the unused sealed rest to
// the start. -1 for a wrong tag or a plaintext that would not fit `plain_cap`.
int open_frames(channel_keys* keys, uint8_t* sealed, size_t* sealed_fill, uint8_t* plain,
                size_t* plain_fill, size_t plain_cap);

// The control keys from the pair-verify shared secret; counters 0.
void control_keys(const uint8_t shared[32], channel_keys* keys);
// The event connection's keys from the pair-verify shared secret; counters 0.
void event_keys(const uint8_t shared[32], channel_keys* keys);
// The 32-byte key of a stream: HKDF-SHA512 of the shared secret, salt "DataStream-Salt<id>".
void stream_key(const airplay_session* s, uint64_t connection_id, const char* info,
                uint8_t key[32]);

// --- dispatch --------------------------------------------------------------------------------------

// Answers one request; `resp` starts at status 200 with no body.
void handle(airplay_session* s, const airplay_request* req, airplay_response* resp);
// "airplay: <label> <list>", the list printed into at most 1200 characters.
void log_plist(const char* label, const bp_node* list);
// Encodes the list as the body (binary property list) and frees it; status 500 when that fails.
void plist_answer(airplay_response* resp, bp_node* list);

// Serves the connection until the peer closes it, a frame or request is unreadable, a send fails,
// the session is closed or g_stop; then ends the session (closed flag, the voice flag file
// removed) without freeing it.
void airplay_serve(airplay_session* s, const airplay_io* io);

// --- pairing and identity --------------------------------------------------------------------------

// Loads "airplay-identity" from the state directory or makes and writes a new one; always 0.
int airplay_identity();
const char* airplay_public_hex();
const char* airplay_pairing_id();
const uint8_t* airplay_public_key();  // 32 bytes

void pair_setup(airplay_session* s, const airplay_request* req, airplay_response* resp);
void pair_verify(airplay_session* s, const airplay_request* req, airplay_response* resp);
void auth_setup(const airplay_request* req, airplay_response* resp);
// Body 06 01 <state> 07 01 02, Content-Type "application/pairing+tlv8", status unchanged.
void tlv_error(airplay_response* resp, uint8_t state);

// The setup code in force: "airplay-setup-code" in the state directory (mode 0600 or stricter, 4
// to 8 digits, one newline allowed) when it is good, else g_opt.setup_code. Read at every M1.
void airplay_setup_code(char out[9]);

// For tests: forget the loaded pairings (the next use reads the file again).
void pairings_forget();

// --- event channel commands --------------------------------------------------------------------------

// The flag files the commands drive; the defaults are "/fs/ram3/vyn-aa-voice" and
// "/fs/ram3/vyn-aa-oem". Set before any session runs.
void airplay_set_flag_paths(const char* voice, const char* oem);
const char* airplay_voice_flag();

// A command request as sent on the event connection: the head with `seq` as CSeq and the encoded
// list as body (the list is freed); null when encoding or memory fails.
uint8_t* command_message(bp_node* list, uint32_t seq, size_t* out_len);
// {"type": type, "params": params or an empty dictionary}.
bp_node* command_simple(const char* type, bp_node* params);
// {"type": "hidSendReport", "uuid": the id in lower-case hexadecimal, "hidReport": the report}.
bp_node* command_hid(uint32_t device_id, const uint8_t* report, size_t len);
// Reacts to one command of the iPhone. Returns the command to send back (updateViewArea for a
// requestViewArea with params), or null.
bp_node* handle_command(const bp_node* cmd);

// --- timing ------------------------------------------------------------------------------------------

// The real-time clock in nanoseconds since the Unix epoch behind `ntp_now`; the system's unless a
// test sets its own. Null restores it.
void timing_set_clock(uint64_t (*realtime_ns)());
// Real time plus the offset as NTP: seconds since 1900 (mod 2^32) high, fraction low.
uint64_t ntp_now();
void put_ntp(uint8_t* p, uint64_t v);
uint64_t get_ntp(const uint8_t* p);

// A request of ours (32 bytes) with ntp_now as transmit time, which becomes the pending one.
void timing_request(uint8_t out[32]);
// One datagram received on the timing socket. For a request of the iPhone (kind 0xD2, 32 bytes or
// more) writes the reply into `reply` and returns 1; a reply to our pending request is used for
// the offset; anything else is ignored. 0 when nothing is to be sent.
int timing_input(const uint8_t* pkt, size_t len, uint8_t reply[32]);
int64_t timing_offset_ns();
bool timing_synced();
// Back to the start state (offset 0, unsynchronised, nothing pending): for tests.
void timing_reset();
