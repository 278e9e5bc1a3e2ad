// The screen stream: listener, receiver thread, configuration record, frame conversion, FIFO.
#include "cp_screen.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "cp_crypto.h"
#include "cp_util.h"
#include "vyn_files.h"

namespace {

// A start code and an access unit delimiter, NAL type 9. Put behind each frame, it shows a decoder
// reading the byte stream that the frame is complete without waiting for the next one.
constexpr uint8_t kAud[6] = {0, 0, 0, 1, 0x09, 0xF0};
constexpr uint8_t kStart[4] = {0, 0, 0, 1};
constexpr uint64_t kRuleGapMs = 3000;     // stall and dropped-frame key-frame requests
constexpr uint64_t kRetryMs = 1000;       // FIFO open retry
constexpr uint64_t kNoProgressMs = 5000;  // a reader that takes nothing this long is given up
// The longest single wait in accept, receive and poll. stopping() is looked at between the waits,
// so this also bounds how long closing waits for an idle receiver thread.
constexpr int kSliceMs = 1000;

int lwip_listen(uint16_t* port) { return net_tcp_listen(0, port); }

const screen_net kLwip = {lwip_listen, net_accept, net_recv, net_close};

// The socket functions, the clock and the key-frame request can be replaced through the setters
// below. They are read without a lock, so they have to be set while no stream runs.
const screen_net* g_net = &kLwip;
vyn_clock g_clock;
uint64_t now_ms() { return static_cast<uint64_t>(g_clock.now()); }
int (*g_key_fn)() = airplay_key_frame;
char g_marker[CP_PATH_MAX] = "/fs/ram3/vyn-aa-native/keyframe.req";
bool g_marker_stuck = false;  // the marker's name holds what cannot be removed (said once)

// The receiver thread must not take this lock: close_locked joins the thread while holding it, and
// both would wait forever.
std::mutex g_open_lock;  // screen_open / screen_close

// Stream state. Written by screen_open/screen_close while no thread runs, by the thread while it
// runs.
int g_listen = -1;
int g_fifo = -1;
// Time before which the FIFO is not opened again. 0 means no attempt has failed yet, and only then
// is a failed open logged, so a missing decoder does not fill the log.
uint64_t g_fifo_retry = 0;
uint8_t g_key[32];
avcc_config g_cfg;  // g_params / g_params_n / g_nal_len
// Frames of the current stream; screen_open sets it back to zero, while the counters in g_count
// run on.
uint64_t g_frames = 0;
int g_dump = -1;
// The dump is opened once per process: later streams go on in the same file, and a failed open is
// not repeated.
bool g_dump_tried = false;
pthread_t g_thread;
bool g_on = false;
// Atomic because the closing thread sets it while the receiver thread reads it.
std::atomic<bool> g_closing{false};
net_addr g_peer;

// The receiver's buffers: payload, plaintext, and the output with room for the parameter sets in
// front of the units and the delimiter behind them.
uint8_t* g_payload = nullptr;
uint8_t* g_plain = nullptr;
uint8_t* g_out = nullptr;
// Size of the payload and plaintext buffers, each; 0 means the buffers cannot be used and must be
// allocated.
size_t g_cap = 0;

// Atomic because the receiver thread counts while screen_count may read from another thread.
struct Counters {
  std::atomic<uint64_t> messages{0}, frames{0}, dropped{0}, writes{0}, write_calls{0}, stalls{0}, opens{0},
      growths{0}, key_requests{0}, connections{0}, refused{0}, streams_ended{0};
} g_count;

void request_key_frame() {
  ++g_count.key_requests;
  g_key_fn();
}

bool stopping() { return g_closing.load() || g_stop.load() != 0; }

void fifo_drop(const char* why, bool log) {
  if (log) say("screen: FIFO: %s (the decoder went away)", why);
  close(g_fifo);
  g_fifo = -1;
  // A decoder that left gets a second before the next open; until then fifo_put drops what comes.
  g_fifo_retry = now_ms() + kRetryMs;
}

// All of it into the open FIFO, waiting for room in slices of at most a second.
int fifo_put_all(const uint8_t* p, size_t n) {
  ++g_count.writes;
  uint64_t moved_at = now_ms();
  while (n > 0) {
    const ssize_t r = write(g_fifo, p, n);
    ++g_count.write_calls;
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      moved_at = now_ms();
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // A reader that went away arrives here as EPIPE, because screen_open ignores SIGPIPE. A full
    // FIFO is EAGAIN and goes on to the wait.
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      fifo_drop(strerror(errno), true);
      return -1;
    }
    if (stopping()) {
      // The stream is being closed: the rest of the write is given up with it.
      fifo_drop("the stream is closing", false);
      return -1;
    }
    // Measured from the last byte taken, not from the start of the write, so a slow reader that
    // takes something every 4 s is kept.
    if (now_ms() - moved_at >= kNoProgressMs) {
      fifo_drop("nothing taken for 5 s", true);
      return -1;
    }
    ++g_count.stalls;
    pollfd pfd{g_fifo, POLLOUT, 0};
    // The result is not needed: whether there is room or the reader has gone, the next write
    // tells.
    poll(&pfd, 1, kSliceMs);
  }
  return 0;
}

// fifo_write with the knowledge whether the bytes start with the parameter sets.
int fifo_put(const uint8_t* bytes, size_t len, bool starts_with_params) {
  // The dump comes before any FIFO check, so it also gets the frames that no decoder takes. A
  // failed write to it does not hold up the stream.
  if (g_dump >= 0) {
    const uint8_t* p = bytes;
    size_t n = len;
    while (n > 0) {
      const ssize_t r = write(g_dump, p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      p += r;
      n -= static_cast<size_t>(r);
    }
  }
  const char* path = g_opt.video_fifo.c_str();
  if (g_opt.video_fifo.empty()) return 0;
  if (g_fifo < 0) {
    const uint64_t now = now_ms();
    if (now < g_fifo_retry) return -1;
    ++g_count.opens;
    // With O_NONBLOCK, opening a FIFO that has no reader fails at once with ENXIO; without it the
    // receiver thread would hang here until a decoder came.
    const int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      const bool first = g_fifo_retry == 0;
      g_fifo_retry = now + kRetryMs;
      if (first) say("screen: %s: %s (frames dropped until the decoder reads it)", path, strerror(err));
      return -1;
    }
    // Stays non-blocking: writes wait with poll so that a closing stream is seen.
    g_fifo = fd;
    g_fifo_retry = 0;
    say("screen: writing into %s", path);
    // A decoder that joins in mid-stream can show nothing before it has the parameter sets and a
    // key frame. Bytes that already start with the sets skip this, or they would be sent twice.
    if (g_cfg.params_n > 0 && !starts_with_params) {
      if (fifo_put_all(g_cfg.params, g_cfg.params_n) != 0) return -1;
      request_key_frame();
    }
  }
  return fifo_put_all(bytes, len);
}

// The working buffers hold a payload of `len` bytes; false when memory is short.
bool buffers_for(size_t len) {
  // Must run before the payload is read, since growing does not keep the old contents. The extra
  // 64 KiB avoid growing at each slightly larger frame: 100000 bytes give a capacity of 165536,
  // enough for up to 165472.
  if (g_cap >= len + 64) return true;
  const size_t cap = len + 65536;
  free(g_payload);
  free(g_plain);
  free(g_out);
  g_payload = static_cast<uint8_t*>(malloc(cap));
  g_plain = static_cast<uint8_t*>(malloc(cap));
  // Start codes can make the units longer than the input. With 1-byte lengths a 2-byte unit grows
  // from 3 to 6 bytes, which twice the capacity just holds; a stream of 1-byte units (2 to 5) can
  // exceed it, and annexb_convert then returns -1.
  g_out = static_cast<uint8_t*>(malloc(kScreenParamsMax + 2 * cap + sizeof kAud));
  ++g_count.growths;
  if (!g_payload || !g_plain || !g_out) {
    // Capacity 0 makes the next call free whatever was allocated and try again.
    g_cap = 0;
    return false;
  }
  g_cap = cap;
  return true;
}

void buffers_free() {
  free(g_payload);
  free(g_plain);
  free(g_out);
  // Cleared because the next stream's buffers_for frees these pointers again before it allocates.
  g_payload = g_plain = g_out = nullptr;
  g_cap = 0;
}

void configuration(const uint8_t* payload, size_t len) {
  // Parsed into a local record, so a configuration that cannot be read leaves the previous
  // parameter sets in use.
  avcc_config cfg;
  if (avcc_parse(payload, len, &cfg) != 0) {
    say("screen: configuration without an avcC record (%u bytes); HEVC is not offered",
        static_cast<unsigned>(len));
    hexdump("configuration", payload, static_cast<unsigned>(len < 64 ? len : 64));
    return;
  }
  g_cfg = cfg;
  say("screen: H.264 profile %u level %u, %u-byte NAL lengths, %u bytes of SPS/PPS", cfg.profile,
      cfg.level, cfg.nal_len, static_cast<unsigned>(cfg.params_n));
  // Passes true because the bytes are the sets themselves; a FIFO opened by this call must not get
  // them a second time.
  if (g_cfg.params_n > 0) fifo_put(g_cfg.params, g_cfg.params_n, true);
}

// State of one connection. It lives on the receiver thread's stack, so each stream starts with a
// nonce counter of 0.
struct Receiver {
  int sock = -1;
  uint64_t opened = 0;  // nonce counter: frames opened on this connection
  uint64_t last_video = 0;
  uint64_t last_rule_request = 0;
  bool rule_requested = false;
  bool type2_logged = false;
  uint64_t report_at = 0, report_frames = 0, report_bytes = 0;

  // A key frame for the stall and dropped-frame rules, at most once per 3 s.
  void rule_request(uint64_t now) {
    // The flag lets the first request through whatever the clock says. Requests from the marker
    // file and from a newly opened FIFO do not pass here and are not limited.
    if (rule_requested && now - last_rule_request < kRuleGapMs) return;
    rule_requested = true;
    last_rule_request = now;
    request_key_frame();
  }

  // False when the stream ends.
  bool video(const uint8_t* header, size_t len) {
    const uint64_t now = now_ms();
    last_video = now;
    const uint8_t* plain = g_payload;
    size_t n = len;
    if (len > 15) {
      uint8_t nonce[12];
      nonce_counter(nonce, opened);
      // The message header is authenticated along with the payload, so a changed header fails as
      // well.
      if (aead_open(g_key, nonce, header, kScreenHeader, g_payload, len, g_plain) != 0) {
        say("screen: frame %llu not authentic: stopping", static_cast<unsigned long long>(opened));
        return false;
      }
      // Counted only after a frame has opened, since the count is the next frame's nonce and has
      // to stay in step with the sender.
      ++opened;
      plain = g_plain;
      // The last 16 bytes are the authentication tag: a payload of 1000 bytes holds 984 of video.
      n = len - 16;
    }
    // Converted behind a gap of kScreenParamsMax bytes, so that the parameter sets can go in front
    // without moving the frame.
    uint8_t* units = g_out + kScreenParamsMax;
    bool key = false;
    const long conv = annexb_convert(plain, n, g_cfg.nal_len, units, 2 * g_cap, &key);
    if (conv < 0) {
      ++g_count.dropped;
      say("screen: frame of %u bytes does not fit once converted: dropped",
          static_cast<unsigned>(n));
      // The frames that follow may refer to the lost one, so a key frame is asked for; the stream
      // itself goes on.
      rule_request(now);
      return true;
    }
    size_t total = static_cast<size_t>(conv);
    memcpy(units + total, kAud, sizeof kAud);
    total += sizeof kAud;
    const uint8_t* start = units;
    const bool with_params = key && g_cfg.params_n > 0;
    if (with_params) {
      // Cannot reach in front of g_out, because avcc_parse keeps params_n within kScreenParamsMax.
      start -= g_cfg.params_n;
      memcpy(const_cast<uint8_t*>(start), g_cfg.params, g_cfg.params_n);
      total += g_cfg.params_n;
    }
    // The result is ignored: a frame that the FIFO did not take is still counted below, as
    // received and converted.
    fifo_put(start, total, with_params);
    ++g_frames;
    ++g_count.frames;
    if (g_frames == 1)
      say("screen: first frame (%u bytes, %s)", static_cast<unsigned>(conv),
          key ? "key frame" : "not a key frame");
    ++report_frames;
    report_bytes += static_cast<uint64_t>(conv);
    // At least 10 s per report, with the rates taken over the time really passed: 12500000 bytes
    // in 10000 ms print as 10.0 Mbit/s.
    if (now - report_at > 9999) {
      const double ms = static_cast<double>(now - report_at);
      say("screen: %llu frames (%.1f/s), %.1f Mbit/s", static_cast<unsigned long long>(g_frames),
          static_cast<double>(report_frames) * 1000.0 / ms,
          static_cast<double>(report_bytes) * 8.0 / 1000.0 / ms);
      report_at = now;
      report_frames = report_bytes = 0;
    }
    if (g_frames > 59) cp_reached(CP_STEP_VIDEO);
    return true;
  }

  void stream() {
    uint8_t header[kScreenHeader];
    while (!stopping()) {
      if (read_all(sock, header, sizeof header) != 0) break;
      const uint32_t len = get32le(header);
      // Checked before the buffers are sized, so a wrong length cannot lead to a huge allocation.
      if (len > kScreenMessageMax) {
        say("screen: message of %u bytes: stopping", len);
        break;
      }
      if (!buffers_for(len)) {
        say("screen: no memory for a message of %u bytes: stopping", len);
        break;
      }
      if (len > 0 && read_all(sock, g_payload, len) != 0) break;
      const unsigned type = header[4];
      const uint64_t now = now_ms();
      // Type 0 is video. The stall rule runs only when some other message arrives, so it needs the
      // connection to keep talking while the video has stopped.
      if (type != 0 && now - last_video >= kRuleGapMs) rule_request(now);
      if (vyn_marker_take(g_marker)) {
        g_marker_stuck = false;
        say("screen: the decoder asked for a key frame");
        request_key_frame();
      } else if (errno != ENOENT) {
        // A folder (or a name we may not remove) would be taken for no request at every message.
        if (!g_marker_stuck)
          say("screen: cannot take %s: %s", g_marker, vyn_shared_file_error(errno));
        g_marker_stuck = true;
      } else {
        g_marker_stuck = false;
      }
      bool go_on = true;
      if (type == 1) {
        configuration(g_payload, len);
      } else if (type == 2) {
        if (!type2_logged)
          say("screen: message type %u (%u bytes) ignored%s", type, len, " (comes every second)");
        type2_logged = true;
      } else if (type != 0) {
        say("screen: message type %u (%u bytes) ignored%s", type, len, "");
      } else {
        go_on = video(header, len);
      }
      ++g_count.messages;
      if (!go_on) break;
    }
  }
};

// Serves a single connection and then ends; a further stream needs another screen_open. g_on stays
// set until close_locked has joined the thread.
void* screen_thread(void*) {
  Receiver r;
  r.last_video = r.report_at = now_ms();
  int s = -1;
  while (!stopping()) {
    net_addr peer;
    const int c = g_net->accept(g_listen, &peer, kSliceMs);
    if (c == -2) continue;
    if (c < 0) break;
    if (memcmp(peer.addr, g_peer.addr, sizeof peer.addr) != 0) {
      char text[80];
      say("screen: connection from %s refused (not the iPhone's address)",
          net_text(&peer, text, sizeof text));
      ++g_count.refused;
      g_net->close(c);
      // A connection from elsewhere does not use up the listener: the thread goes on waiting for
      // the expected peer.
      continue;
    }
    s = c;
    break;
  }
  if (s < 0) return nullptr;
  ++g_count.connections;
  say("screen: the iPhone connected");
  r.sock = s;
  r.stream();
  say("screen: stream ended after %llu frames", static_cast<unsigned long long>(g_frames));
  buffers_free();
  g_net->close(s);
  ++g_count.streams_ended;
  return nullptr;
}

// The caller holds g_open_lock. The descriptors are closed only after the join, because the thread
// uses g_listen and g_fifo until it ends.
void close_locked() {
  if (!g_on) return;
  g_closing = true;
  pthread_join(g_thread, nullptr);
  g_on = false;
  g_net->close(g_listen);
  g_listen = -1;
  if (g_fifo >= 0) close(g_fifo);
  g_fifo = -1;
  g_fifo_retry = 0;
  // Synced but left open, as the next stream writes on into the same dump.
  if (g_dump >= 0) fdatasync(g_dump);
}

}  // namespace

void screen_set_net(const screen_net* net) { g_net = net ? net : &kLwip; }
void screen_set_clock(vyn_clock clock) { g_clock = clock; }
void screen_set_key_frame(int (*request)()) { g_key_fn = request ? request : airplay_key_frame; }
void screen_set_marker(const char* keyframe_req) {
  snprintf(g_marker, sizeof g_marker, "%s", keyframe_req);
  g_marker_stuck = false;
}

int screen_open(const uint8_t key[32], const net_addr* peer, uint16_t* port) {
  std::lock_guard<std::mutex> hold(g_open_lock);
  close_locked();
  memcpy(g_key, key, sizeof g_key);
  g_peer = *peer;
  uint16_t bound = 0;
  g_listen = g_net->listen(&bound);
  if (g_listen < 0) {
    say("screen: no port");
    return -1;
  }
  if (!g_dump_tried && !g_opt.dump.empty()) {
    g_dump_tried = true;
    // The dump holds the decrypted screen: the owner's alone.
    g_dump = vyn_open_shared(g_opt.dump.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The mode given to open counts only for a file that is created; fchmod also narrows one that
    // was there before.
    if (g_dump < 0 || fchmod(g_dump, 0600) != 0) {
      say("screen: %s: %s", g_opt.dump.c_str(), vyn_shared_file_error(errno));
      if (g_dump >= 0) close(g_dump);
      g_dump = -1;
    }
  }
  // Without this, writing into a FIFO whose reader has gone would end the process instead of
  // returning EPIPE to fifo_put_all. It holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  g_frames = 0;
  // No parameter sets from the previous stream may reach this one. Until its configuration
  // arrives, unit lengths are read as 4 bytes.
  g_cfg.params_n = 0;
  g_cfg.nal_len = 4;
  // Must come before pthread_create: close_locked leaves the flag set, and the new thread would
  // end at once.
  g_closing = false;
  if (pthread_create(&g_thread, nullptr, screen_thread, nullptr) != 0) {
    say("screen: the receiver thread could not start");
    g_net->close(g_listen);
    g_listen = -1;
    return -1;
  }
  g_on = true;
  *port = bound;
  return 0;
}

void screen_close() {
  std::lock_guard<std::mutex> hold(g_open_lock);
  close_locked();
}

int screen_stream_setup(airplay_session* s, const bp_node* stream, bp_node* answer_streams) {
  const bp_node* idn = bp_get(stream, "streamConnectionID");
  uint64_t id = 0;
  // A missing or non-integer ID counts as 0, and the key is then derived with that.
  if (!idn || idn->type != BP_INT || bp_num(idn, &id) != 0) id = 0;
  uint8_t key[32];
  stream_key(s, id, "DataStream-Output-Encryption-Key", key);
  uint16_t port = 0;
  const int rc = screen_open(key, &s->peer_addr, &port);
  memset(key, 0, sizeof key);
  if (rc != 0) return -1;
  bp_node* e = bp_add(answer_streams, bp_dict());
  bp_set(e, "type", bp_int(110));
  bp_set(e, "dataPort", bp_int(port));
  say("airplay: screen stream on port %u", static_cast<unsigned>(port));
  return 0;
}

void screen_hooks(airplay_stream_hooks* hooks) {
  hooks->screen_setup = screen_stream_setup;
  hooks->screen_close = screen_close;
}

// Stays true after the phone has ended the stream, until screen_close or the next screen_open
// collects the thread.
bool screen_running() {
  std::lock_guard<std::mutex> hold(g_open_lock);
  return g_on;
}

int fifo_write(const uint8_t* bytes, size_t len) {
  // Compares the pointer, not the contents: only g_cfg.params itself counts as starting with the
  // sets, a copy of it does not.
  return fifo_put(bytes, len, bytes == g_cfg.params);
}

// Returns 0 only with all `len` bytes read. A time-out keeps what has arrived and goes on; a
// closed connection, an error or a stop gives -1.
int read_all(int s, void* buf, size_t len) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < len) {
    if (stopping()) return -1;
    const size_t want = len - got;
    // Limits one request to 1 GiB, so the byte count returned fits an int.
    const int r = g_net->recv(s, p + got, want > 0x40000000u ? 0x40000000u : static_cast<unsigned>(want),
                              kSliceMs);
    if (r == -2) continue;
    if (r <= 0) return -1;
    got += static_cast<size_t>(r);
  }
  return 0;
}

int avcc_parse(const uint8_t* payload, size_t len, avcc_config* out) {
  const uint8_t* rec = payload;
  size_t n = len;
  for (size_t i = 0; i + 4 <= len; ++i) {
    // The record may sit inside a larger box structure, so its tag is searched for byte by byte.
    // Without a tag the payload itself is tried as the record.
    if (memcmp(payload + i, "avcC", 4) == 0) {
      rec = payload + i + 4;
      n = len - i - 4;
      break;
    }
  }
  if (n <= 6 || rec[0] != 1) return -1;
  out->profile = rec[1];
  out->level = rec[3];
  // The low two bits hold the length size minus one: 3 means 4-byte lengths.
  out->nal_len = (rec[4] & 3u) + 1;
  out->params_n = 0;
  size_t pos = 5;
  bool lost = false;  // a set ran past the record: nothing after it can be found
  for (int list = 0; list < 2 && !lost; ++list) {
    if (pos >= n) break;
    // The SPS count is only the low five bits of its byte, the PPS count the whole byte.
    const unsigned count = list == 0 ? (rec[pos] & 0x1Fu) : rec[pos];
    ++pos;
    bool full = false;
    for (unsigned i = 0; i < count; ++i) {
      if (pos + 2 > n) {
        lost = true;
        break;
      }
      const size_t l = get16(rec + pos);
      if (pos + 2 + l > n) {
        lost = true;
        break;
      }
      // A set that does not fit ends the copying for its list, but its bytes are still stepped
      // over so that the next list is found. `full` starts anew there, so a small PPS can still go
      // in after an SPS that was too long.
      if (!full && out->params_n + 4 + l > kScreenParamsMax) full = true;
      if (!full) {
        memcpy(out->params + out->params_n, kStart, 4);
        memcpy(out->params + out->params_n + 4, rec + pos + 2, l);
        out->params_n += 4 + l;
      }
      pos += 2 + l;
    }
  }
  return 0;
}

long annexb_convert(const uint8_t* in, size_t len, unsigned nal_len, uint8_t* out, size_t cap,
                    bool* key) {
  *key = false;
  size_t pos = 0, o = 0;
  // Stops when too few bytes are left for another length field. For example 00 00 00 02 65 88
  // becomes 00 00 00 01 65 88, and as 0x65 & 0x1F is 5, it sets *key.
  while (len - pos >= nal_len) {
    size_t l = 0;
    for (unsigned i = 0; i < nal_len; ++i) l = l << 8 | in[pos + i];
    pos += nal_len;
    // A zero length or one past the end stops the conversion without an error; the units before it
    // are still returned.
    if (l == 0 || l > len - pos) break;
    // Written with subtractions so that no sum can wrap: with cap - 4 known to be valid and l
    // within it, cap - 4 - l is the last offset where the unit fits.
    if (cap < 4 || l > cap - 4 || o > cap - 4 - l) return -1;
    memcpy(out + o, kStart, 4);
    memcpy(out + o + 4, in + pos, l);
    // NAL type 5 is a slice of an IDR picture, from which a decoder can start.
    if ((in[pos] & 0x1F) == 5) *key = true;
    o += 4 + l;
    pos += l;
  }
  return static_cast<long>(o);
}

// The values are read one after another while the receiver may be counting, so they need not
// belong to the same moment.
screen_counters screen_count() {
  screen_counters c;
  c.messages = g_count.messages;
  c.frames = g_count.frames;
  c.dropped = g_count.dropped;
  c.writes = g_count.writes;
  c.write_calls = g_count.write_calls;
  c.stalls = g_count.stalls;
  c.opens = g_count.opens;
  c.growths = g_count.growths;
  c.key_requests = g_count.key_requests;
  c.connections = g_count.connections;
  c.refused = g_count.refused;
  c.streams_ended = g_count.streams_ended;
  return c;
}
