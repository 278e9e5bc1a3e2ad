// The iPhone's AirPlay side: the control connection's requests and answers, the sealed framing
// after pair-verify, the dispatcher, pairing (pair-setup, pair-verify, auth-setup) with the
// accessory's identity and the list of paired iPhones, the commands of the event channel and the
// NTP-style clock of the timing channel.
//
// Transport: a session reads and writes its connection only through an `airplay_io` (receive with
// a time-out, send whole), so the request handling runs over any byte stream; the program wires it
// to its TCP/IP stack's sockets, tests to pipes and socket pairs.
//
// Network (cp_server.cpp): `airplay_start` listens on the TCP/IP stack's sockets; each accepted
// connection gets a session thread running `airplay_serve` over the socket. A session's first
// SETUP binds its event listener (TCP), timing socket (UDP) and, when asked, a keep-alive socket,
// and starts its event thread and one or two timing threads. Without `airplay_start` (tests over
// pipes) SETUP answers port 0 and starts nothing.
//
// Threads: the listener; per connection the session thread, which owns its `airplay_session`
// (keys, buffers, pairing state) and joins the session's event and timing threads before it ends;
// the listener joins every session thread and frees the records (`airplay_stop` joins the
// listener, so nothing outlives it). The event and timing threads read what SETUP set before
// starting them and poll the closed flag; every wait is at most 1000 ms.
//
// Locks, in the order they may be taken: `g_units` (cp_streams.cpp: the owners of the screen,
// audio slots and microphone, held around a module's open or close and the owner change), then
// `g_m` (cp_server.cpp: the current session, every session's event socket and each command's
// sealing and sending), then the pairings lock (cp_pairing.cpp, around each whole load / change /
// write / look-up) or the timing clock's. The accessory identity is written once by
// `airplay_identity` before any session exists and only read afterwards.
//
// Results: 0 for success and -1 for failure unless stated otherwise; nothing throws.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "cp_bplist.h"
#include "cp_crypto.h"
#include "cp_net_lwip.h"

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
  int control_socket;  // -1 when the connection is not a socket of the stack (tests)
  char peer[64];       // the iPhone's address and port as text, for the log
  net_addr peer_addr;  // its address and port; the event connection must come from it
  uint64_t generation; // a number no other session of the process has (1, 2, ...)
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
  uint32_t event_seq;     // under g_m
  uint16_t event_port;  // the ports answered by the first session SETUP (0 none)
  uint16_t timing_port;
  bool event_thread_started;
  int timing_socket;  // -1 none
  uint16_t peer_timing_port;  // the latest SETUP's "timingPort"
  uint16_t timing_to_port;    // the one the timing send thread uses (set before it starts)
  int timing_threads;         // 0, 1 (receive) or 2 (receive and send)
  bool screen_open;
  bool audio_open[3];  // stream types 100, 101, 102
  // A microphone start made by a stream SETUP, done once its answer went out.
  bool mic_pending;
  net_addr mic_peer;
  uint8_t mic_key[32];
  int mic_rate, mic_channels, mic_frames;
  int keepalive_socket;  // -1 none
  uint16_t keepalive_port;
  uint8_t* sealed_in;  // kSealedControlCap
  size_t sealed_fill;
  uint8_t* plain_in;  // kPlainControlCap
  size_t plain_fill;
  uint8_t* event_sealed_in;  // kEventInputCap each, used by the event thread only
  size_t event_sealed_fill;
  uint8_t* event_plain_in;
  size_t event_plain_fill;
  pthread_t event_thread;
  pthread_t timing_rx_thread, timing_tx_thread;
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

// Makes the session the current one, serves the connection until the peer closes it, a frame or
// request is unreadable, a send fails, the session is closed or g_stop; then ends the session:
// closed flag, no longer current, what it owns of the screen, audio and microphone closed, its
// event and timing threads joined and their sockets and the control socket closed, the voice flag
// file removed. The record is not freed.
void airplay_serve(airplay_session* s, const airplay_io* io);

// --- network -----------------------------------------------------------------------------------------

// Listens on `port` of the TCP/IP stack (net_init done) and starts the listener thread:
// "airplay: listening on port %u"; "airplay: port %u not available" and -1 when the port is taken.
// Once per process.
int airplay_start(uint16_t port);
// Stops the listener and every session (each sees its closed flag within a second) and joins all
// their threads. Safe without a start and more than once.
void airplay_stop();
// The session's event listener, timing socket and (with `keepalive`) keep-alive socket, each only
// when it is not there yet, with their threads; nothing without a running server. Called by the
// session SETUP.
void airplay_open_channels(airplay_session* s, bool keepalive);
// Joins the session's event and timing threads and closes all its sockets (ignoring those that
// are -1).
void airplay_close_channels(airplay_session* s);
// The current session: the most recently started one still serving (g_m).
void airplay_make_current(airplay_session* s);
void airplay_leave_current(airplay_session* s);

// Thread bodies of the session's channels.
void* event_thread(void* session);
void* timing_rx(void* session);
void* timing_tx(void* session);

// Sends one command on the current session's event connection (CSeq one up); always frees the
// list. -1 without a current session or event connection, or when encoding or the send fails.
int event_send(bp_node* list);
// event_send of {"type": type, "params": params or an empty dictionary}.
int send_simple(const char* type, bp_node* params);
// True while the current session has its event connection open.
bool airplay_connected();
int airplay_key_frame();
void airplay_siri();
int airplay_hid(uint32_t device_id, const uint8_t* report, size_t len);

// --- streams: screen, audio and microphone ---------------------------------------------------------

// The screen, the three audio slots (stream types 100, 101, 102) and the microphone exist once per
// process. Each remembers the session (by its generation) that opened it last, and only that
// session's close (TEARDOWN or its end) reaches the module: when an older connection ends, what a
// newer one set up keeps running.
enum airplay_unit : int {
  UNIT_SCREEN = 0,
  UNIT_AUDIO_100 = 1,  // UNIT_AUDIO_100 + type - 100 for the three audio types
  UNIT_MIC = 4,
  UNIT_COUNT = 5,
};
// Records `s` as the owner of the unit, for a module that opened it outside the hooks below (the
// stream SETUP records the owners of what its hooks open itself). Takes the units lock: never
// called from inside a hook, which runs under it.
void unit_opened(int unit, const airplay_session* s);
// True when `s` owns the unit. Takes the units lock, as above.
bool unit_owned_by(int unit, const airplay_session* s);

// What the screen, audio and microphone modules plug in; every hook may be null. All but
// `feedback` run under the units lock (so an open and its owner change, or an owner's check and
// its close, are one step for other sessions); the setup hooks run on the session thread. Each
// setup hook opens its stream (the key from `stream_key` with "DataStream-Output-Encryption-Key"),
// adds its element to `answer_streams` and returns 0, or returns -1 when it could not (it logs
// why). A setup hook that is not set answers the type as not offered. On success the session's
// flag is set and the session becomes the unit's owner.
struct airplay_stream_hooks {
  int (*screen_setup)(airplay_session* s, const bp_node* stream, bp_node* answer_streams);
  // Types 100..102; may make a microphone start pending (s->mic_pending and its fields).
  int (*audio_setup)(airplay_session* s, int type, const bp_node* stream, bp_node* answer_streams);
  void (*screen_close)();
  void (*audio_close)(int type);  // 100..102
  // After the answer of the SETUP that made it pending; 0 makes the session the microphone's owner.
  int (*mic_start)(airplay_session* s);
  void (*mic_stop)();
  // The "streams" array of a /feedback answer at the NTP time `now`, or null / empty for none.
  bp_node* (*feedback)(uint64_t now);
};
// Set before the server starts.
void airplay_set_stream_hooks(const airplay_stream_hooks& hooks);
// Stream SETUP, TEARDOWN and /feedback of one session, and the closes at its end.
void stream_setup(airplay_session* s, const bp_node* streams, airplay_response* resp);
void stream_teardown(airplay_session* s, const bp_node* list);
void stream_feedback(airplay_response* resp);
void stream_after_answer(airplay_session* s);
// Closes what the session owns (microphone, screen, audio); clears its flags.
void streams_end(airplay_session* s);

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
