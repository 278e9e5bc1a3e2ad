// The iPhone's own services through the usbmux multiplexor: the usbmux frame and version exchange,
// a small TCP of our own tunnelled in it (no retransmission, no reordering: the bulk pipes are
// reliable and in order), byte streams over it (plain or TLS), and on top the lockdown service:
// pairing, the pair record in the state directory, the lockdown session and the carkit service.
//
// Threads: everything here runs on one thread (the main thread, before and during the iAP2
// session): the mux state, the three connection slots, the streams, the pair record and the TLS
// identity are file-local and unlocked.
//
// The multiplexor pipes are reached through a `mux_link`: two transfer calls with the contract of
// the USB layer's synchronous transfer (0, or an errno value; ETIMEDOUT = nothing yet).
//
// Results: 0 for success and -1 for failure unless stated otherwise; every failure is one log
// line. No key or certificate text is ever logged.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mbedtls/ssl.h>

#include "vyn_clock.h"

// --- the multiplexor pipes -----------------------------------------------------------------------

struct mux_link {
  // One transfer on the IN (in = 1) or OUT pipe of at most `size` bytes.
  int (*xfer)(void* ctx, int in, void* buf, uint32_t size, unsigned timeout_ms,
              uint32_t* transferred) = nullptr;
  // True once the phone is gone.
  bool (*gone)(void* ctx) = nullptr;
  void* ctx = nullptr;
};

// --- usbmux frames -------------------------------------------------------------------------------

enum : uint32_t {
  MUX_PROTO_VERSION = 0,
  MUX_PROTO_SETUP = 2,
  MUX_PROTO_TCP = 6,
  MUX_MAGIC = 0xFEEDFACE,
  MUX_HEADER = 16,
  MUX_MAX_PAYLOAD = 16368,
  MUX_RX_BUFFER = 70000,
  MUX_VERSION_FRAME = 20,
  MUX_IN_READ = 16384,
};

// Clears the mux state and the three slots and takes the link (kept by pointer).
void mux_reset(const mux_link* link);
// Sends the version frame, waits for the answer ("mux: version %u", or "mux: no version answer"),
// sends the setup frame and picks the first local port.
int mux_version_exchange();

// The first local port of the tunnelled TCP: (seconds since 1970 modulo 1000) x 16 + 1, as
// mux_version_exchange picks it (for callers that run the exchange with their own lines).
void mux_pick_port();

int mux_send_raw(const void* bytes, uint32_t n);
int mux_send(uint32_t protocol, const void* payload, uint32_t n);
// 1: a whole frame in `frame` (room for MUX_RX_BUFFER bytes) with its length; 0: none in time;
// -1: bad length, read failure, overflow or the phone gone (each with its line).
int mux_frame(uint8_t* frame, uint32_t* length, unsigned timeout_ms);

// --- tunnelled TCP ---------------------------------------------------------------------------------

enum : uint8_t { TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_ACK = 0x10 };
enum : uint32_t { TCP_HEADER = 20, TCP_MAX_DATA = 16000, TCP_RX_BUFFER = 131072 };
enum : int { TCP_OPEN_OR_CONNECTING = 0, TCP_CLOSED = 1, TCP_FAILED = 2 };
enum : int { MUX_SLOT_LOCKDOWN = 0, MUX_SLOT_SERVICE = 1, MUX_SLOT_SPARE = 2, MUX_SLOTS = 3 };

struct mux_tcp {
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  int open = 0;    // the phone answered the SYN
  int closed = 0;  // TCP_OPEN_OR_CONNECTING, TCP_CLOSED or TCP_FAILED
  int used = 0;    // the slot was opened (a SYN went out)
  uint8_t rx[TCP_RX_BUFFER];
  uint32_t rx_n = 0;
};

// The slot's connection (for tests and the stream layer).
mux_tcp* mux_slot(int slot);

int tcp_send(mux_tcp* c, uint8_t flags, const void* data, uint32_t n);
// Reads one frame and applies it: 1 (a frame was read, whatever it held), 0 (none in time), -1.
int tcp_poll(unsigned timeout_ms);
mux_tcp* tcp_open(int slot, uint16_t remote_port);
void tcp_close(mux_tcp* c);
void carkit_close();
int tcp_take(mux_tcp* c, uint32_t n, void* out, unsigned timeout_ms);

// --- streams ---------------------------------------------------------------------------------------

struct mux_stream {
  mux_tcp* conn = nullptr;
  int tls = 0;
  int tls_ready = 0;  // ssl and conf were set up (and are freed by stream_clear)
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
};

// Frees a stream's TLS state and detaches it from its connection.
void stream_clear(mux_stream* s);
int lockdown_connect(mux_stream* s);
int stream_read_some(mux_stream* s, void* buf, uint32_t n, unsigned timeout_ms);
int stream_write(mux_stream* s, const void* bytes, uint32_t n);
int stream_read_all(mux_stream* s, void* buf, uint32_t n);
int bio_send(void* ctx, const unsigned char* buf, size_t len);
int bio_recv(void* ctx, unsigned char* buf, size_t len);

// --- lockdown ------------------------------------------------------------------------------------

enum : unsigned { LOCKDOWN_MAX_REQUEST = 16379, LOCKDOWN_MAX_ANSWER = 65535, LOCKDOWN_PORT = 62078 };

// The whole request text for the given key/value lines (empty when it would be too long).
int lockdown_build(const char* lines, char* out, size_t size);
// Sends one request and reads its answer (the "last answer" below).
int lockdown_request(mux_stream* s, const char* lines);
// The last answer's text (empty when the last request got none).
const char* lockdown_answer();
// Makes `text` (a NUL-terminated property list, at most LOCKDOWN_MAX_ANSWER bytes) the last answer.
void lockdown_set_answer(const char* text);
// 1 with the value of `key` in the last answer, 0 when absent, malformed or too long.
int plist_value(const char* key, char* out, size_t size);
// 1 (and "lockdown: error %s") when the last answer holds an "Error".
int lockdown_error(char* out, size_t size);

// The phone's DevicePublicKey value (Base64 of its PEM text, white space anywhere) decoded into
// `pem` (NUL-terminated); -1 when it is no Base64 or too long.
int device_key_decode(const char* value, char* pem, size_t size);

// --- pair record -----------------------------------------------------------------------------------

struct pair_record {
  char host_id[40];
  char buid[40];
  char root_key[4096];
  char root_cert[4096];
  char host_key[4096];
  char host_cert[4096];
  char device_cert[4096];
};
extern pair_record g_pair;

// The three certificates and two keys of a new record for the phone's public key (PEM text):
// fills every key and certificate field of `rec`. Logs the key times; a failure logs tls_error.
int make_pair_certificates(const char* device_key_pem, pair_record* rec);
// The Base64 of `text` (NUL-terminated) into `out`; -1 when it does not fit.
int base64_text(const char* text, char* out, size_t size);

// On a lockdown connection of its own: SetValue UntrustedHostBUID `buid`, then the phone's
// DevicePublicKey decoded into `pem` (at most `size` - 1 characters). -1 with "pair: no
// DevicePublicKey" when any of it fails.
int fetch_device_key(const char* buid, char* pem, size_t size);

// The key/value lines of the Pair request for record `r` (its certificates as Base64 data, its
// HostID and SystemBUID) into `out`; -1 (with its line) when they do not fit.
int pair_request_lines(const pair_record& r, char* out, size_t size);

int get_text(const char* name, char* buf, size_t size);
int put_text(const char* name, const char* text);
// Loads the record from the state directory: 0 when every file is there and "pair-done" too.
int pair_record_load();
int load_tls_identity();
int stream_tls(mux_stream* s);
int start_session();
int pair();

// The session stream of lockdown (slot 0), open for the life of the process after start_session.
mux_stream* lockdown_session_stream();

// Whole connection: version exchange, pair record (or pairing), session, carkit service.
int carkit_connect_link(const mux_link* link, mux_stream** out);

// --- for tests -------------------------------------------------------------------------------------

// The clock and the sleep of the pairing loop: a default vyn_clock is the monotonic one, a null
// sleep is sleep_ms.
void lockdown_set_clock(vyn_clock now, void (*sleep)(unsigned ms));
// The trust flag file ("/fs/ram3/vyn-carplay-trust" unless replaced; null restores it).
void lockdown_set_trust_flag(const char* path);
