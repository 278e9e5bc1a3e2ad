// The control connection: request parsing, answers, sealed frames, the dispatcher and the
// session's receive loop.
#include "cp_airplay.h"

#include <ctype.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "cp_info.h"
#include "cp_util.h"

namespace {

constexpr size_t kHeadMax = 16384;
constexpr size_t kBodyMax = 0x400000;

bool starts_nocase(const char* line, const char* prefix) {
  return strncasecmp(line, prefix, strlen(prefix)) == 0;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    default: return "Internal Server Error";
  }
}

}  // namespace

airplay_session* airplay_session_new() {
  airplay_session* s = new (std::nothrow) airplay_session();
  if (!s) return nullptr;
  // Clears only the members declared before closed; that one and those after it keep what
  // construction gave them. A member that must not be overwritten with raw zero bytes therefore
  // belongs after closed.
  memset(static_cast<void*>(s), 0, offsetof(airplay_session, closed));
  s->closed = false;
  // 0 is a valid descriptor, so the zeroed sockets need -1 to count as not open.
  s->control_socket = s->event_listener = s->event_socket = -1;
  s->timing_socket = s->keepalive_socket = -1;
  s->sealed_in = static_cast<uint8_t*>(malloc(kSealedControlCap));
  s->plain_in = static_cast<uint8_t*>(malloc(kPlainControlCap));
  s->event_sealed_in = static_cast<uint8_t*>(malloc(kEventInputCap));
  s->event_plain_in = static_cast<uint8_t*>(malloc(kEventInputCap));
  if (!s->sealed_in || !s->plain_in || !s->event_sealed_in || !s->event_plain_in) {
    airplay_session_free(s);
    return nullptr;
  }
  return s;
}

// Also takes a session whose buffers were only partly allocated, as airplay_session_new passes it
// when a malloc fails; free ignores the null ones.
void airplay_session_free(airplay_session* s) {
  if (!s) return;
  free(s->sealed_in);
  free(s->plain_in);
  free(s->event_sealed_in);
  free(s->event_plain_in);
  delete s;
}

// Returns the bytes the first request in buf takes up, 0 while it is incomplete and -1 when it is
// unreadable. With a 40-byte head and Content-Length 10 the total is 54, so 50 bytes still give 0
// and the next call parses from the start again. req->body points into buf and is good only until
// the caller moves those bytes.
long parse_request(const uint8_t* buf, size_t len, airplay_request* req) {
  if (len < 4) return 0;
  const uint8_t* end = nullptr;
  for (size_t i = 0; i + 4 <= len; ++i) {
    if (buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n') {
      end = buf + i;
      break;
    }
  }
  // Without a blank line the head may still be growing; past 16384 bytes the wait is given up.
  if (!end) return len > kHeadMax ? -1 : 0;
  memset(req, 0, sizeof *req);
  const size_t head = static_cast<size_t>(end - buf);
  size_t pos = 0;
  bool first = true;
  while (pos < head) {
    size_t e = pos;
    while (e < head && buf[e] != '\r') ++e;
    char line[512];
    // A longer line is cut to 511 characters for parsing, while pos still moves past the whole
    // line.
    size_t n = e - pos < sizeof line - 1 ? e - pos : sizeof line - 1;
    memcpy(line, buf + pos, n);
    line[n] = '\0';
    // Lines end at CR; the LF after it begins the next one and is skipped here.
    char* l = line;
    if (*l == '\n') ++l;
    if (first) {
      first = false;
      char proto[16] = "";
      int got = sscanf(l, "%15s %127s %15s", req->method, req->url, proto);
      if (got < 2) return -1;
      // The protocol is kept because build_response repeats it in the status line; a request line
      // of only two words counts as RTSP/1.0.
      snprintf(req->protocol, sizeof req->protocol, "%s", got == 3 ? proto : "RTSP/1.0");
    } else if (starts_nocase(l, "content-length:")) {
      req->content_length = strtoull(l + 15, nullptr, 10);
      // The limit is applied before the length enters the sum for total, which keeps that sum
      // small.
      if (req->content_length > kBodyMax) return -1;
    } else if (starts_nocase(l, "cseq:")) {
      req->cseq = static_cast<uint32_t>(strtoul(l + 5, nullptr, 10));
      req->has_cseq = true;
    }
    pos = e + 1;
  }
  // Still true only when the head is empty, that is when buf begins with the blank line.
  if (first) return -1;
  const size_t total = head + 4 + req->content_length;
  if (len < total) return 0;
  req->body = buf + head + 4;
  req->body_len = req->content_length;
  return static_cast<long>(total);
}

// Joins head and body in one allocation that the caller frees. Null means the head did not fit or
// memory ran out, and airplay_serve then ends the session.
uint8_t* build_response(const airplay_request* req, const airplay_response* resp, size_t* out_len) {
  char head[512];
  int n = snprintf(head, sizeof head, "%s %d %s\r\n", req->protocol, resp->status,
                   reason(resp->status));
  if (resp->content_type)
    n += snprintf(head + n, sizeof head - n, "Content-Type: %s\r\n", resp->content_type);
  if (req->has_cseq) n += snprintf(head + n, sizeof head - n, "CSeq: %u\r\n", req->cseq);
  // Written for an empty body too, so that the peer can tell where the answer ends.
  n += snprintf(head + n, sizeof head - n, "Content-Length: %u\r\n\r\n",
                static_cast<unsigned>(resp->body_len));
  // snprintf returns the length it wanted to write, so a total of 512 or more means the head was
  // cut.
  if (n >= static_cast<int>(sizeof head)) return nullptr;
  uint8_t* out = static_cast<uint8_t*>(malloc(n + resp->body_len + 1));
  if (!out) return nullptr;
  memcpy(out, head, n);
  if (resp->body_len) memcpy(out + n, resp->body, resp->body_len);
  *out_len = n + resp->body_len;
  return out;
}

// A frame is a 2-byte little-endian length, the ciphertext and a 16-byte tag, hence 18 bytes on
// top of the data. A message one byte over kFrameMax becomes two frames with 36 extra bytes, and
// an empty one still becomes a single frame of 18. The length bytes are authenticated along with
// the data. The caller frees the result.
uint8_t* seal_frames(channel_keys* keys, const uint8_t* msg, size_t len, size_t* out_len) {
  const size_t frames = len == 0 ? 1 : (len + kFrameMax - 1) / kFrameMax;
  uint8_t* out = static_cast<uint8_t*>(malloc(len + frames * 18));
  if (!out) return nullptr;
  size_t o = 0, i = 0;
  for (size_t f = 0; f < frames; ++f) {
    const size_t l = len - i < kFrameMax ? len - i : kFrameMax;
    put16le(out + o, static_cast<uint16_t>(l));
    uint8_t nonce[12];
    // A nonce must not repeat under one key, so the counter moves on with each frame, even one
    // that fails to seal. Frames have to be sent in the order they were sealed, as the reader
    // counts along.
    nonce_counter(nonce, keys->write_counter++);
    if (aead_seal(keys->write_key, nonce, out + o, 2, msg + i, l, out + o + 2) != 0) {
      free(out);
      return nullptr;
    }
    o += l + 18;
    i += l;
  }
  *out_len = o;
  return out;
}

// Opens as many complete frames as sealed holds, appends their contents to plain and moves the
// unopened rest to the front for the next receive. -1 means a frame was not authentic or plain had
// no room for it.
int open_frames(channel_keys* keys, uint8_t* sealed, size_t* sealed_fill, uint8_t* plain,
                size_t* plain_fill, size_t plain_cap) {
  size_t pos = 0;
  int rc = 0;
  while (*sealed_fill - pos >= 2) {
    const size_t l = get16le(sealed + pos);
    // A length of 100 needs 118 bytes in the buffer; with fewer the frame waits for the next
    // receive.
    if (*sealed_fill - pos < l + 18) break;
    if (*plain_fill + l > plain_cap) {
      rc = -1;
      break;
    }
    uint8_t nonce[12];
    nonce_counter(nonce, keys->read_counter);
    if (aead_open(keys->read_key, nonce, sealed + pos, 2, sealed + pos + 2, l + 16,
                  plain + *plain_fill) != 0) {
      rc = -1;
      break;
    }
    // Advanced only after a frame has opened, so it equals the number of frames accepted under
    // this key.
    ++keys->read_counter;
    *plain_fill += l;
    pos += l + 18;
  }
  // Runs after a failure as well, so frames already opened and counted are not left in the buffer.
  if (pos > 0) {
    memmove(sealed, sealed + pos, *sealed_fill - pos);
    *sealed_fill -= pos;
  }
  return rc;
}

void control_keys(const uint8_t shared[32], channel_keys* keys) {
  // The labels are from the peer's side: what it writes is read here, so the Write label gives
  // read_key. Both counters can start at 0 because the keys are new.
  hkdf512(shared, 32, "Control-Salt", "Control-Write-Encryption-Key", keys->read_key, 32);
  hkdf512(shared, 32, "Control-Salt", "Control-Read-Encryption-Key", keys->write_key, 32);
  keys->read_counter = keys->write_counter = 0;
}

void event_keys(const uint8_t shared[32], channel_keys* keys) {
  // Paired the other way round from control_keys: here the Read label gives read_key.
  hkdf512(shared, 32, "Events-Salt", "Events-Read-Encryption-Key", keys->read_key, 32);
  hkdf512(shared, 32, "Events-Salt", "Events-Write-Encryption-Key", keys->write_key, 32);
  keys->read_counter = keys->write_counter = 0;
}

void stream_key(const airplay_session* s, uint64_t connection_id, const char* info,
                uint8_t key[32]) {
  char salt[64];
  // The id is appended in decimal, 5 giving "DataStream-Salt5", so streams with different ids get
  // different keys. The longest id has 20 digits, which makes 35 characters.
  snprintf(salt, sizeof salt, "DataStream-Salt%" PRIu64, connection_id);
  hkdf512(s->shared, 32, salt, info, key, 32);
}

void log_plist(const char* label, const bp_node* list) {
  char text[1201];
  bp_print(list, text, sizeof text);
  say("airplay: %s %s", label, text);
}

// Takes over list and frees it whether or not encoding works; a null list or a failed encoding
// turns the answer into a 500. The encoded body belongs to resp and is freed in airplay_serve once
// the answer is built.
void plist_answer(airplay_response* resp, bp_node* list) {
  uint32_t n = 0;
  uint8_t* body = list ? bp_encode(list, &n) : nullptr;
  bp_free(list);
  if (!body) {
    resp->status = 500;
    return;
  }
  free(resp->body);
  resp->body = body;
  resp->body_len = n;
  resp->content_type = "application/x-apple-binary-plist";
}

namespace {

// Accepts a boolean or an integer, since a flag may come as either; a missing key counts as false.
bool is_true(const bp_node* n) {
  uint64_t v = 0;
  return n && (n->type == BP_BOOL || n->type == BP_INT) && bp_num(n, &v) == 0 && v != 0;
}

void session_setup(airplay_session* s, const bp_node* list, airplay_response* resp) {
  if (bp_get(list, "name") || bp_get(list, "model")) {
    const char* name = bp_text(list, "name");
    const char* model = bp_text(list, "model");
    const char* id = bp_text(list, "deviceID");
    say("airplay: iPhone \"%s\" (%s, %s)", name ? name : "?", model ? model : "?", id ? id : "?");
  }
  s->peer_timing_port = static_cast<uint16_t>(bp_num_or(list, "timingPort", 0));
  // The event and timing channels and the keep-alive socket are bound once per connection; a
  // later SETUP answers the ports already bound (0 while none is).
  airplay_open_channels(s, is_true(bp_get(list, "keepAliveLowPower")));
  bp_node* answer = bp_dict();
  bp_set(answer, "timingPort", bp_int(s->timing_port));
  bp_set(answer, "eventPort", bp_int(s->event_port));
  // The key is left out altogether when the iPhone did not ask for it or no socket is bound.
  if (is_true(bp_get(list, "keepAliveLowPower")) && s->keepalive_socket >= 0)
    bp_set(answer, "keepAlivePort", bp_int(s->keepalive_port));
  bp_node* features = bp_set(answer, "enabledFeatures", bp_array());
  const bp_node* asked = bp_get(list, "features");
  // Only viewAreas is confirmed; other requested features are dropped, and without a request the
  // array stays empty.
  if (asked && asked->type == BP_ARRAY) {
    for (uint32_t i = 0; i < asked->count; ++i) {
      const bp_node* f = asked->items[i];
      if (f->type == BP_STRING && strcmp(f->text, "viewAreas") == 0)
        bp_add(features, bp_str("viewAreas"));
    }
  }
  // Logged first, because plist_answer frees the list.
  log_plist("SETUP answer", answer);
  plist_answer(resp, answer);
}

// Requests that start, change or stop what only a verified iPhone may: answered 400 before.
bool needs_verify(const airplay_request* req) {
  if (strcmp(req->method, "SETUP") == 0 || strcmp(req->method, "RECORD") == 0 ||
      strcmp(req->method, "TEARDOWN") == 0)
    return true;
  return strcmp(req->method, "POST") == 0 &&
         (strstr(req->url, "/command") || strstr(req->url, "/feedback"));
}

}  // namespace

// resp arrives with status 200 and no body, so a branch that leaves it alone, such as RECORD,
// answers an empty 200. Methods are compared before URLs, and URLs by substring, so the order of
// the branches decides when a request fits more than one.
void handle(airplay_session* s, const airplay_request* req, airplay_response* resp) {
  if (!s->pair_verified && needs_verify(req)) {
    say("airplay: %s %s before pair-verify: answered 400", req->method, req->url);
    resp->status = 400;
    return;
  }
  const uint32_t blen = static_cast<uint32_t>(req->body_len);
  if (strcmp(req->method, "SETUP") == 0) {
    bp_node* list = blen ? bp_decode(req->body, blen) : nullptr;
    // SETUP needs a readable body; TEARDOWN below passes null on to stream_teardown instead.
    if (!list) {
      resp->status = 400;
      return;
    }
    log_plist("SETUP", list);
    const bp_node* streams = bp_get(list, "streams");
    // The same method serves two steps: with a streams array it sets up streams, without one the
    // session itself.
    if (streams && streams->type == BP_ARRAY) {
      stream_setup(s, streams, resp);
    } else {
      session_setup(s, list, resp);
    }
    bp_free(list);
  } else if (strcmp(req->method, "RECORD") == 0) {
    say("airplay: RECORD");
  } else if (strcmp(req->method, "TEARDOWN") == 0) {
    bp_node* list = blen ? bp_decode(req->body, blen) : nullptr;
    stream_teardown(s, list);
    bp_free(list);
  } else if (strstr(req->url, "/pair-setup")) {
    pair_setup(s, req, resp);
  } else if (strstr(req->url, "/pair-verify")) {
    pair_verify(s, req, resp);
  } else if (strstr(req->url, "/auth-setup")) {
    auth_setup(req, resp);
  } else if (strstr(req->url, "/info")) {
    say("airplay: /info (%ux%u, %u fps)", static_cast<unsigned>(g_opt.width),
        static_cast<unsigned>(g_opt.height), static_cast<unsigned>(g_opt.fps));
    plist_answer(resp, info_plist());
  } else if (strcmp(req->method, "POST") == 0 && strstr(req->url, "/command")) {
    bp_node* list = blen ? bp_decode(req->body, blen) : nullptr;
    bp_node* reply = handle_command(list);
    bp_free(list);
    if (reply) event_send(reply);  // goes out on the event connection
  } else if (strcmp(req->method, "POST") == 0 && strstr(req->url, "/feedback")) {
    stream_feedback(resp);
  } else {
    say("airplay: %s %s (%u bytes): answered 200", req->method, req->url, blen);
  }
}

// Runs one connection until it ends. Before pair-verify completes, bytes are received straight
// into plain_in; afterwards they go to sealed_in and open_frames fills plain_in, so requests are
// parsed from the same buffer in both states. The session is not freed here.
void airplay_serve(airplay_session* s, const airplay_io* io) {
  airplay_make_current(s);
  while (!g_stop && !s->closed) {
    uint8_t* buf = s->sealed ? s->sealed_in : s->plain_in;
    size_t* fill = s->sealed ? &s->sealed_fill : &s->plain_fill;
    const size_t cap = s->sealed ? kSealedControlCap : kPlainControlCap;
    // A full buffer that still lacks the end of a request or frame can never be completed, so the
    // session ends.
    if (*fill >= cap) {
      say("airplay: the iPhone closed the connection");
      break;
    }
    const int n = io->recv(io->ctx, buf + *fill, cap - *fill, 1000);
    // Nothing arrived this time; going round again looks at g_stop and closed.
    if (n == -2) continue;
    if (n <= 0) {
      say("airplay: the iPhone closed the connection");
      break;
    }
    *fill += static_cast<size_t>(n);
    if (s->sealed && open_frames(&s->control, s->sealed_in, &s->sealed_fill, s->plain_in,
                                 &s->plain_fill, kPlainControlCap) != 0) {
      say("airplay: control frame not authentic");
      break;
    }
    bool end = false;
    // One receive can complete several requests, which are answered in order; an incomplete last
    // one stays in plain_in.
    while (!end) {
      airplay_request req;
      const long used = parse_request(s->plain_in, s->plain_fill, &req);
      if (used == 0) break;
      if (used < 0) {
        say("airplay: unreadable request");
        end = true;
        break;
      }
      airplay_response resp{200, nullptr, nullptr, 0};
      if (!strstr(req.url, "/feedback"))
        say("airplay: <- %s %s (%u bytes)", req.method, req.url,
            static_cast<unsigned>(req.body_len));
      handle(s, &req, &resp);
      size_t alen = 0;
      uint8_t* answer = build_response(&req, &resp, &alen);
      // The body was copied into answer, so it is released even when building failed.
      free(resp.body);
      if (!answer) {
        end = true;
        break;
      }
      int rc;
      // The answer that completes pair-verify still goes out in the clear, since sealed is
      // switched on only after it was sent.
      if (s->sealed) {
        size_t slen = 0;
        uint8_t* sealed = seal_frames(&s->control, answer, alen, &slen);
        rc = sealed ? io->send(io->ctx, sealed, slen) : -1;
        free(sealed);
      } else {
        rc = io->send(io->ctx, answer, alen);
      }
      free(answer);
      if (rc != 0) {
        end = true;
        break;
      }
      stream_after_answer(s);
      // Must come after handle, because req.body points into these bytes.
      memmove(s->plain_in, s->plain_in + used, s->plain_fill - used);
      s->plain_fill -= used;
      if (s->seal_after_answer) {
        // Every byte after the answer that completes pair-verify is sealed, also those that came
        // in the same receive.
        s->seal_after_answer = false;
        s->sealed = true;
        if (s->plain_fill > kSealedControlCap) {
          say("airplay: control frame not authentic");
          end = true;
          break;
        }
        // If 300 bytes came in and the request took 200, the other 100 are sealed frames: they
        // move to sealed_in, and plain_fill returns to 0 so that their contents land at the start
        // of plain_in.
        memcpy(s->sealed_in, s->plain_in, s->plain_fill);
        s->sealed_fill = s->plain_fill;
        s->plain_fill = 0;
        // Opened at once, as a whole request may already be here and waiting for another receive
        // could stall; the inner loop then parses it.
        if (open_frames(&s->control, s->sealed_in, &s->sealed_fill, s->plain_in, &s->plain_fill,
                        kPlainControlCap) != 0) {
          say("airplay: control frame not authentic");
          end = true;
          break;
        }
      }
    }
    if (end) break;
  }
  // Every way out of the loop leads here, so the clean-up runs once for each session.
  s->closed = true;
  airplay_leave_current(s);
  streams_end(s);
  airplay_close_channels(s);
  flag_clear(airplay_voice_flag());
  say("airplay: session over");
}
