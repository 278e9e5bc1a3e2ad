// The iPhone's screen stream into the video FIFO: a TCP listener for the stream, one receiver
// thread that opens each sealed frame, rewrites its length-prefixed NAL units as Annex-B (the
// parameter sets before key frames, the access-unit delimiter 00 00 00 01 09 F0 after every frame)
// and writes it into the video FIFO (and the --dump file), key-frame requests when the presenter
// asks ("keyframe.req"), when the stream stalls, when a reader starts and when a frame had to be
// dropped.
//
// Stream messages: a 128-byte header (payload length u32 little-endian, type byte: 0 video frame,
// 1 codec configuration, 2 the once-a-second message), then the payload. A video payload of more
// than 15 bytes is ChaCha20-Poly1305 ciphertext and tag under the stream key, the header being the
// additional data and the nonce the count of frames opened on this connection.
//
// The AirPlay server reaches it through its stream hooks (`screen_hooks`): a stream SETUP of type
// 110 opens it, and TEARDOWN or the end of the session that owns it closes it (the server keeps
// the owner).
//
// Seams: the stream's sockets (`screen_net`; the program's TCP/IP stack by default), the
// millisecond clock (the monotonic one by default), the key-frame request (airplay_key_frame,
// forceKeyFrame on the current session's event connection, by default) and the marker path are set
// before a stream is opened.
//
// Threads and locks: one stream per process. `screen_open` and `screen_close` may be called from
// any AirPlay session thread (the server calls them under its units lock); one lock inside (the
// open/close lock) serialises them, and screen_close joins the receiver thread while holding it.
// The receiver thread owns the buffers, the FIFO descriptor, the parameter sets and the dump file
// while it runs; it calls the key-frame function (which takes the AirPlay lock `g_m`) with no lock
// of ours held. So neither screen_open nor screen_close may be called while holding `g_m`: the
// join would wait for a thread that waits for it (the units lock comes before `g_m`, so holding
// that one is fine). Every wait of the receiver thread (accept, receive, a FIFO write that does not
// move) lasts at most 1 s before it looks at the closing and stop flags, so screen_close ends
// within about a second.
//
// Results: 0 for success and -1 for failure unless stated otherwise; nothing throws.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cp_airplay.h"
#include "cp_net_lwip.h"
#include "vyn_clock.h"

// --- seams -------------------------------------------------------------------------------------------

struct screen_net {
  // A TCP listener on any port, its port in *port; -1 on failure.
  int (*listen)(uint16_t* port);
  // A connection with its peer, -2 after the time-out, -1 on an error.
  int (*accept)(int listener, net_addr* peer, int timeout_ms);
  // One receive: bytes, 0 when the peer closed, -2 after the time-out, -1 on an error.
  int (*recv)(int s, void* buf, unsigned size, int timeout_ms);
  void (*close)(int s);
};
// Null: the program's stack (net_tcp_listen, net_accept, net_recv, net_close).
void screen_set_net(const screen_net* net);
// The millisecond clock of the stream's time-outs; a default vyn_clock is the monotonic clock.
void screen_set_clock(vyn_clock clock);
// The function that asks the iPhone for a key frame; null: airplay_key_frame.
void screen_set_key_frame(int (*request)());
// The presenter's key-frame marker; default "/fs/ram3/vyn-aa-native/keyframe.req".
void screen_set_marker(const char* keyframe_req);

// --- the stream ----------------------------------------------------------------------------------------

// Replaces any running stream: keeps the key, opens the listener (failure "screen: no port", -1),
// opens the --dump file on first use (mode 0600; a failure is logged and the stream runs without
// it), ignores SIGPIPE, and starts the receiver thread, which accepts only a connection from
// `peer`'s address (the iPhone of the control connection). The listener's port in *port.
int screen_open(const uint8_t key[32], const net_addr* peer, uint16_t* port);
// Closes the running stream, if any: the closing flag, the thread joined, the listener and the
// FIFO closed, the dump file synced.
void screen_close();
// Whether a stream is open (between screen_open and screen_close).
bool screen_running();

// Writes the bytes into the dump file (when there is one) and the FIFO. With no FIFO (--fifo
// none): 0. A closed FIFO is opened at most once a second (on the clock seam); a reader that takes
// nothing for 5 s, or goes away, has the FIFO closed and retried a second later. On opening, the
// parameter sets go first (unless these bytes are them) and a key frame is requested. -1 when the
// bytes were dropped.
int fifo_write(const uint8_t* bytes, size_t len);
// Exactly `len` bytes of the stream socket, waiting in steps of 1000 ms; a closed connection, an
// error, the closing flag or the stop flag: -1.
int read_all(int s, void* buf, size_t len);

// --- the AirPlay server's hooks ------------------------------------------------------------------------

// The stream SETUP hook: screen_open with the key of the element's "streamConnectionID" (its
// integer value, else 0) and the session's peer; adds {"type": 110, "dataPort": port} to the
// answer's streams and logs "airplay: screen stream on port %u". -1 when the stream could not open.
int screen_stream_setup(airplay_session* s, const bp_node* stream, bp_node* answer_streams);
// Fills the screen's hooks (setup and close) into `hooks`.
void screen_hooks(airplay_stream_hooks* hooks);

// --- the pieces, pure (also for the fuzz target) -------------------------------------------------------

enum : size_t { kScreenParamsMax = 4096, kScreenHeader = 128, kScreenMessageMax = 0x800000 };

struct avcc_config {
  unsigned profile = 0, level = 0;
  unsigned nal_len = 4;  // 1..4
  uint8_t params[kScreenParamsMax];
  size_t params_n = 0;  // the SPS and PPS, each after 00 00 00 01
};
// The configuration payload: the record after the text "avcC" (the whole payload when it does not
// occur). -1 when the record is 6 bytes or shorter or does not start with 1. A set whose length or
// bytes run past the record ends the lists; one that would take the sets beyond 4096 bytes ends
// its own list.
int avcc_parse(const uint8_t* payload, size_t len, avcc_config* out);

// Rewrites length-prefixed NAL units (`nal_len`-byte big-endian lengths) as Annex-B units into
// `out`: stops at a zero length, a unit running past the end, or fewer than `nal_len` bytes left.
// *key tells whether an IDR slice was among them. The bytes written, or -1 when they would not
// fit `cap` (nothing of the frame is to be used then).
long annexb_convert(const uint8_t* in, size_t len, unsigned nal_len, uint8_t* out, size_t cap,
                    bool* key);

// --- counters, for tests and the benchmark ---------------------------------------------------------------

struct screen_counters {
  uint64_t messages;        // messages handled by the receiver thread (since the process started)
  uint64_t frames;          // video frames written (converted and handed to fifo_write)
  uint64_t dropped;         // frames dropped because their Annex-B form would not fit
  uint64_t writes;          // fifo_write calls that reached an open FIFO
  uint64_t write_calls;     // write(2) calls on the FIFO
  uint64_t stalls;          // writes that found no room in the FIFO and waited
  uint64_t opens;           // attempts to open the FIFO
  uint64_t growths;         // working-buffer allocations
  uint64_t key_requests;    // key frames requested
  uint64_t connections;     // stream connections accepted
  uint64_t refused;         // stream connections refused (another address)
  uint64_t streams_ended;   // receiver connections that ended
};
screen_counters screen_count();
