// Requests and answers of the control connection, the sealed framing, and what a connection is
// served before pair-verify, over a socket pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "cp_airplay.h"
#include "cp_util.h"
#include "temp_dir.h"

namespace {

std::string str(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
// A view into the string, valid only while the string lives unchanged.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A positive result is the number of bytes consumed, 0 means that more input is needed and -1 that
// the request is refused. The fields after result are compared only when it is positive.
struct ParseCase {
  const char* name;
  std::string input;
  long result;  // -2: the whole input
  const char* method;
  const char* url;
  const char* protocol;
  bool has_cseq;
  uint32_t cseq;
  size_t body;
};

TEST(ParseRequest, Table) {
  // Neither head has its closing blank line, so both are unfinished. The limit lies between the
  // two sizes: below it the parser waits for more, above it the parser refuses instead of waiting
  // on.
  const std::string big_head = "GET /info RTSP/1.0\r\nX: " + std::string(17000, 'a');
  const std::string wait_head = "GET /info RTSP/1.0\r\nX: " + std::string(16000, 'a');
  // The CSeq after the long line shows that cutting a line does not lose the place where the next
  // one starts.
  const std::string long_line = "GET /x RTSP/1.0\r\nX-Long: " + std::string(600, 'b') +
                                "\r\nCSeq: 9\r\n\r\n";
  const ParseCase cases[] = {
      {"info with cseq", "GET /info RTSP/1.0\r\nCSeq: 3\r\n\r\n", -2, "GET", "/info", "RTSP/1.0",
       true, 3, 0},
      {"no protocol", "GET /info\r\n\r\n", -2, "GET", "/info", "RTSP/1.0", false, 0, 0},
      {"only a method", "GET\r\n\r\n", -1, "", "", "", false, 0, 0},
      {"fewer than four bytes", "GET", 0, "", "", "", false, 0, 0},
      {"head not ended", "GET /info RTSP/1.0\r\n", 0, "", "", "", false, 0, 0},
      {"headers in any case", "POST /pair-setup HTTP/1.1\r\ncontent-LENGTH: 3\r\ncseq: 12\r\n\r\nabc",
       -2, "POST", "/pair-setup", "HTTP/1.1", true, 12, 3},
      {"body not all there", "POST /x RTSP/1.0\r\nContent-Length: 5\r\n\r\nab", 0, "", "", "", false,
       0, 0},
      {"content length at the limit waits",
       "POST /x RTSP/1.0\r\nContent-Length: 4194304\r\n\r\n", 0, "", "", "", false, 0, 0},
      {"content length above the limit", "POST /x RTSP/1.0\r\nContent-Length: 4194305\r\n\r\n", -1,
       "", "", "", false, 0, 0},
      {"17000 bytes of head", big_head, -1, "", "", "", false, 0, 0},
      {"16000 bytes of head wait", wait_head, 0, "", "", "", false, 0, 0},
      {"a line over 511 characters is cut", long_line, -2, "GET", "/x", "RTSP/1.0", true, 9, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    airplay_request req;
    const long r = parse_request(bytes(c.input), c.input.size(), &req);
    EXPECT_EQ(r, c.result == -2 ? static_cast<long>(c.input.size()) : c.result);
    // Without a whole request the fields of req are not looked at.
    if (r <= 0) continue;
    EXPECT_STREQ(req.method, c.method);
    EXPECT_STREQ(req.url, c.url);
    EXPECT_STREQ(req.protocol, c.protocol);
    EXPECT_EQ(req.has_cseq, c.has_cseq);
    EXPECT_EQ(req.cseq, c.cseq);
    EXPECT_EQ(req.body_len, c.body);
  }
}

TEST(ParseRequest, PipelinedRequestsAreTakenOneAfterTheOther) {
  const std::string a = "POST /a RTSP/1.0\r\nContent-Length: 2\r\nCSeq: 1\r\n\r\nxy";
  const std::string b = "GET /b RTSP/1.0\r\nCSeq: 2\r\n\r\n";
  const std::string both = a + b;
  airplay_request req;
  // The return value covers the first request and its two body bytes only, so it is the offset at
  // which the next call has to start.
  ASSERT_EQ(parse_request(bytes(both), both.size(), &req), static_cast<long>(a.size()));
  EXPECT_EQ(str(req.body, req.body_len), "xy");
  ASSERT_EQ(parse_request(bytes(both) + a.size(), b.size(), &req), static_cast<long>(b.size()));
  EXPECT_STREQ(req.url, "/b");
  EXPECT_EQ(req.cseq, 2u);
}

// The request is parsed first because the answer repeats its protocol and CSeq. "SETUP /x" names
// no protocol and gets RTSP/1.0. The Content-Type and CSeq lines are left out when there is
// nothing to put in them, while Content-Length is there even for an empty body.
TEST(BuildResponse, HeadLines) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* type;
    std::string body;
    std::string expected;
  } cases[] = {
      {"info", "GET /info RTSP/1.0\r\nCSeq: 3\r\n\r\n", 200, "application/x-apple-binary-plist",
       "bplist", "RTSP/1.0 200 OK\r\nContent-Type: application/x-apple-binary-plist\r\nCSeq: 3\r\n"
       "Content-Length: 6\r\n\r\nbplist"},
      {"no cseq, empty body", "GET /x HTTP/1.1\r\n\r\n", 200, nullptr, "",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"bad request", "SETUP /x\r\nCSeq: 7\r\n\r\n", 400, nullptr, "",
       "RTSP/1.0 400 Bad Request\r\nCSeq: 7\r\nContent-Length: 0\r\n\r\n"},
      {"not found", "GET /x RTSP/1.0\r\n\r\n", 404, nullptr, "",
       "RTSP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"other status", "GET /x RTSP/1.0\r\n\r\n", 500, nullptr, "",
       "RTSP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    airplay_request req;
    ASSERT_GT(parse_request(bytes(c.request), c.request.size(), &req), 0);
    // The body still belongs to the case; the cast only satisfies the field's non-const type. What
    // build_response returns is a separate allocation, freed below.
    airplay_response resp{c.status, c.type, const_cast<uint8_t*>(bytes(c.body)),
                          c.body.size()};
    size_t n = 0;
    uint8_t* out = build_response(&req, &resp, &n);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(str(out, n), c.expected);
    free(out);
  }
}

// The same bytes serve as read and write key, so what one set seals another set with the same fill
// can open. The empty initializer starts both counters at zero.
channel_keys pairedKeys(uint8_t fill) {
  channel_keys k{};
  memset(k.read_key, fill, 32);
  memset(k.write_key, fill, 32);
  return k;
}

TEST(SealedFrames, FortyThousandBytesMakeThreeFramesWithConsecutiveNonces) {
  std::string msg(40000, '\0');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7);
  channel_keys out = pairedKeys(5), in = pairedKeys(5);
  size_t n = 0;
  uint8_t* sealed = seal_frames(&out, bytes(msg), msg.size(), &n);
  ASSERT_NE(sealed, nullptr);
  // 40000 bytes split into 16384 + 16384 + 7232. Each frame adds 18 bytes: a two-byte length in
  // front and a 16-byte tag behind.
  ASSERT_EQ(n, 40000u + 3 * 18);
  // The length is little-endian and counts the plaintext only, without the tag. The second frame
  // therefore starts at 16384 + 18 = 16402.
  EXPECT_EQ(get16le(sealed), 16384);
  EXPECT_EQ(get16le(sealed + 16384 + 18), 16384);
  EXPECT_EQ(get16le(sealed + 2 * (16384 + 18)), 7232);
  EXPECT_EQ(out.write_counter, 3u);
  // Each frame opens alone with its own counter: frame 1 with nonce 1.
  uint8_t nonce[12], plain[16384];
  nonce_counter(nonce, 1);
  // The two length bytes are the additional data, so they are authenticated though not encrypted.
  // Only the key is taken from `in`; its counter stays at 0 for open_frames below.
  EXPECT_EQ(aead_open(in.read_key, nonce, sealed + 16402, 2, sealed + 16404, 16384 + 16, plain), 0);

  // Split over two receives: nothing until the last byte is there.
  std::vector<uint8_t> buf(sealed, sealed + n), plainbuf(kPlainControlCap);
  // With the last byte held back, two frames open and give 2 * 16384 = 32768 bytes. The third
  // stays in buf with 7232 + 18 - 1 = 7249 bytes, and the call still returns 0, as a partial frame
  // is no error.
  size_t sfill = n - 1, pfill = 0;
  ASSERT_EQ(open_frames(&in, buf.data(), &sfill, plainbuf.data(), &pfill, plainbuf.size()), 0);
  EXPECT_EQ(pfill, 32768u);
  EXPECT_EQ(sfill, 7232u + 18 - 1);
  // open_frames has moved the unopened rest to the front of buf, so the missing byte goes right at
  // sfill. The second call appends at pfill and goes on with the third nonce, which makes the
  // whole message comparable at the end.
  buf[sfill++] = sealed[n - 1];
  ASSERT_EQ(open_frames(&in, buf.data(), &sfill, plainbuf.data(), &pfill, plainbuf.size()), 0);
  EXPECT_EQ(sfill, 0u);
  EXPECT_EQ(str(plainbuf.data(), pfill), msg);
  free(sealed);
}

TEST(SealedFrames, EmptyMessageAndRefusals) {
  channel_keys out = pairedKeys(9);
  size_t n = 0;
  uint8_t* sealed = seal_frames(&out, nullptr, 0, &n);
  ASSERT_NE(sealed, nullptr);
  // An empty message still makes one frame: a zero length and the tag.
  EXPECT_EQ(n, 18u);
  free(sealed);

  const std::string msg = "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    // The ciphertext starts at offset 2 and the tag at msg.size() + 2, so the offsets 0, 5 and
    // msg.size() + 10 hit one part of the frame each.
    size_t flip;  // byte whose low bit is flipped; SIZE_MAX none
    size_t cap;
  } cases[] = {{"length bit", 0, 1024}, {"ciphertext bit", 5, 1024}, {"tag bit", msg.size() + 10, 1024},
               {"too big for the plain buffer", SIZE_MAX, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh keys for each case keep both counters at zero, so a nonce mismatch cannot be what
    // causes the refusal.
    channel_keys w = pairedKeys(3), r = pairedKeys(3);
    uint8_t* f = seal_frames(&w, bytes(msg), msg.size(), &n);
    ASSERT_NE(f, nullptr);
    if (c.flip != SIZE_MAX) f[c.flip] ^= 1;
    // A length made shorter leaves a whole "frame" in the buffer, a longer one waits: give enough
    // trailing bytes that either way a frame is tried.
    std::vector<uint8_t> buf(f, f + n);
    // The message has 38 bytes and its frame 56. Flipping the length's low bit turns 38 into 39,
    // which asks for 57 bytes; without the padding open_frames would wait and return 0.
    buf.resize(n + 64, 0);
    size_t sfill = buf.size(), pfill = 0;
    std::vector<uint8_t> plain(1024);
    EXPECT_EQ(open_frames(&r, buf.data(), &sfill, plain.data(), &pfill, c.cap), -1);
    // A refused frame must not count as plaintext, whether the tag or the buffer size stopped it.
    EXPECT_EQ(pfill, 0u);
    free(f);
  }
}

// One connection served on a thread over a socket pair; the test is the iPhone.
class Served : public ::testing::Test {
 protected:
  // sv_[0] is the test's end and sv_[1] the server's. Everything the serving thread uses, from the
  // identity to io_, must be in place before the thread starts as the last step.
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    g_opt.state_dir = dir_.path() + "/state";
    const std::string voice = dir_.path() + "/voice", oem = dir_.path() + "/oem";
    airplay_set_flag_paths(voice.c_str(), oem.c_str());
    airplay_identity();
    s_ = airplay_session_new();
    ASSERT_NE(s_, nullptr);
    // The context is the address of the array element, so the fixture has to outlive the thread.
    io_ = airplay_io{&recvSock, &sendSock, &sv_[1]};
    th_ = std::thread([this] {
      airplay_serve(s_, &io_);
      // Gives the test's blocking read its end of stream once serving is over. The descriptor
      // itself stays open until TearDown.
      shutdown(sv_[1], SHUT_RDWR);
    });
  }
  void TearDown() override {
    // Closing the test's end gives the server an end of stream, so that the join can finish. Only
    // after the join may sv_[1] and the session go, as the thread uses both. A test that has
    // already joined the thread skips that step.
    if (sv_[0] >= 0) close(sv_[0]);
    if (th_.joinable()) th_.join();
    close(sv_[1]);
    airplay_session_free(s_);
  }
  // Returns the byte count, 0 at the end of the stream, -1 on an error and -2 when nothing came
  // within ms milliseconds.
  static int recvSock(void* ctx, uint8_t* buf, size_t n, unsigned ms) {
    const int fd = *static_cast<int*>(ctx);
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(ms));
    if (r == 0) return -2;
    const ssize_t got = read(fd, buf, n);
    return got < 0 ? -1 : static_cast<int>(got);
  }
  static int sendSock(void* ctx, const uint8_t* buf, size_t n) {
    // A short write counts as a failure; the rest is not retried.
    return write(*static_cast<int*>(ctx), buf, n) == static_cast<ssize_t>(n) ? 0 : -1;
  }
  void put(const std::string& s) { ASSERT_EQ(write(sv_[0], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // One whole answer (head and Content-Length body).
  std::string answer() {
    while (true) {
      airplay_request req;
      // parse_request also fits an answer: its first line has three words as well, and
      // Content-Length marks the end of the body.
      const long r = parse_request(bytes(pending_), pending_.size(), &req);
      if (r > 0) {
        std::string a = pending_.substr(0, r);
        // One read may bring more than one answer. The surplus stays in pending_ for the next
        // call, which looks there before it reads again.
        pending_.erase(0, r);
        return a;
      }
      char b[4096];
      const ssize_t n = read(sv_[0], b, sizeof b);
      // An empty string stands for a closed or failed connection; no real answer is empty.
      if (n <= 0) return "";
      pending_.append(b, n);
    }
  }
  // Reads until the server closes its side.
  bool closedByServer() {
    char b[256];
    // Blocks until there is something to report. Unread bytes from the server would make this
    // false, so it suits only a connection with no answer outstanding.
    return read(sv_[0], b, sizeof b) == 0;
  }
  vyn::test::TempDir dir_{"cp-airplay"};
  int sv_[2] = {-1, -1};
  airplay_session* s_ = nullptr;
  airplay_io io_{};
  std::thread th_;
  std::string pending_;
};

TEST_F(Served, PipelinedRequestsAreAnsweredInOrder) {
  // Both requests go out in one write, so the server has to keep what follows the first. Only the
  // CSeq is checked, whatever the status.
  put("GET /a RTSP/1.0\r\nCSeq: 1\r\n\r\nGET /b RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  EXPECT_NE(answer().find("CSeq: 1\r\n"), std::string::npos);
  EXPECT_NE(answer().find("CSeq: 2\r\n"), std::string::npos);
}

TEST_F(Served, InfoIsAnsweredBeforePairing) {
  put("GET /info RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  const std::string a = answer();
  // rfind from position 0 can match only at the start, so this compares the beginning of the
  // answer.
  EXPECT_EQ(a.rfind("RTSP/1.0 200 OK\r\nContent-Type: application/x-apple-binary-plist\r\nCSeq: 3\r\n", 0), 0u) << a;
}

TEST_F(Served, UnverifiedRequestsThatChangeStateAreRefused) {
  const char* requests[] = {
      "SETUP /x RTSP/1.0\r\nCSeq: 1\r\n\r\n", "RECORD /x RTSP/1.0\r\nCSeq: 1\r\n\r\n",
      "TEARDOWN /x RTSP/1.0\r\nCSeq: 1\r\n\r\n", "POST /command RTSP/1.0\r\nCSeq: 1\r\n\r\n",
      "POST /feedback RTSP/1.0\r\nCSeq: 1\r\n\r\n"};
  // All five go over the same connection, so a refusal must leave it open for the next request.
  for (const char* r : requests) {
    SCOPED_TRACE(r);
    put(r);
    EXPECT_EQ(answer().rfind("RTSP/1.0 400 Bad Request\r\n", 0), 0u);
  }
  EXPECT_FALSE(s_->pair_verified);
}

TEST_F(Served, UnreadableRequestEndsTheSession) {
  put("GET\r\n\r\n");
  EXPECT_TRUE(closedByServer());
  // Joining first makes the thread's last write to the session visible here.
  th_.join();
  EXPECT_TRUE(s_->closed);
}

}  // namespace

namespace {

// SETUP on a verified session, in process: the session's answer and streams that are not offered.
bp_node* answered(airplay_session* s, const char* method, bp_node* body, int* status) {
  // Takes over body: the tree is encoded into a buffer of its own and freed at once. That buffer
  // must last until handle returns. A null body sends a request without one. The returned tree
  // belongs to the caller and is null when the answer has no body.
  uint32_t n = 0;
  uint8_t* enc = body ? bp_encode(body, &n) : nullptr;
  bp_free(body);
  airplay_request req{};
  snprintf(req.method, sizeof req.method, "%s", method);
  snprintf(req.url, sizeof req.url, "rtsp://fe80::1/1");
  req.body = enc;
  req.body_len = n;
  airplay_response resp{200, nullptr, nullptr, 0};
  handle(s, &req, &resp);
  free(enc);
  *status = resp.status;
  bp_node* out = resp.body_len ? bp_decode(resp.body, static_cast<uint32_t>(resp.body_len)) : nullptr;
  free(resp.body);
  return out;
}

TEST(Setup, VerifiedSessionSetupAndStreamsNotOffered) {
  airplay_session* s = airplay_session_new();
  ASSERT_NE(s, nullptr);
  // Set by hand in place of a pair-verify exchange; without it SETUP is refused with 400.
  s->pair_verified = true;
  int status = 0;
  bp_node* body = bp_dict();
  bp_set(body, "timingPort", bp_int(50123));
  // bp_set returns the node it has put in, so the array is filled while it already belongs to
  // body.
  bp_node* f = bp_set(body, "features", bp_array());
  bp_add(f, bp_str("viewAreas"));
  bp_add(f, bp_str("other"));
  bp_node* a = answered(s, "SETUP", body, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(s->peer_timing_port, 50123);
  const bp_node* feats = bp_get(a, "enabledFeatures");
  ASSERT_NE(feats, nullptr);
  // Two features were offered and only the known one comes back.
  ASSERT_EQ(feats->count, 1u);
  EXPECT_STREQ(feats->items[0]->text, "viewAreas");
  EXPECT_EQ(bp_get(a, "keepAlivePort"), nullptr);
  bp_free(a);

  bp_node* streams = bp_dict();
  bp_node* list = bp_set(streams, "streams", bp_array());
  bp_node* st = bp_dict();
  // Type 111 is not offered here. That is no error for the request: the status stays 200 and the
  // stream is merely missing from the list.
  bp_set(st, "type", bp_int(111));
  bp_add(list, st);
  a = answered(s, "SETUP", streams, &status);
  EXPECT_EQ(status, 200);
  const bp_node* got = bp_get(a, "streams");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->count, 0u);
  bp_free(a);

  // No body, or one that is no property list: 400.
  airplay_request req{};
  snprintf(req.method, sizeof req.method, "SETUP");
  const uint8_t junk[] = "not a list";
  // First a null body of length 0, then the 11 bytes of junk, terminator included.
  for (size_t len : {size_t{0}, sizeof junk}) {
    req.body = len ? junk : nullptr;
    req.body_len = len;
    airplay_response resp{200, nullptr, nullptr, 0};
    handle(s, &req, &resp);
    EXPECT_EQ(resp.status, 400);
    free(resp.body);
  }
  // The flags are set by hand, with no stream behind them. A TEARDOWN without a body covers
  // everything, so the screen and audio slot 1 are both cleared.
  s->screen_open = true;
  s->audio_open[1] = true;
  a = answered(s, "TEARDOWN", nullptr, &status);
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(s->screen_open);
  EXPECT_FALSE(s->audio_open[1]);
  airplay_session_free(s);
}

}  // namespace
