// The screen stream set up and torn down through the AirPlay server's stream hooks: the stream
// SETUP of type 110 opens it with the stream key and answers its port, TEARDOWN closes it, and only
// the session that set it up last can close it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cp_airplay.h"
#include "cp_screen.h"
#include "cp_util.h"
#include "screen_fixture.h"
#include "temp_dir.h"

namespace {

// The request as it comes on the control connection (parsed from its text), handled; the answer's
// list, or null.
bp_node* answered(airplay_session* s, const char* method, bp_node* body, int* status) {
  uint32_t n = 0;
  uint8_t* enc = body ? bp_encode(body, &n) : nullptr;
  bp_free(body);
  std::string text = std::string(method) + " rtsp://fe80::1/1 RTSP/1.0\r\nCSeq: 4\r\n" +
                     "Content-Length: " + std::to_string(n) + "\r\n\r\n";
  text.append(reinterpret_cast<const char*>(enc), n);
  free(enc);
  airplay_request req;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  EXPECT_EQ(parse_request(bytes, text.size(), &req), static_cast<long>(text.size()));
  airplay_response resp{200, nullptr, nullptr, 0};
  handle(s, &req, &resp);
  *status = resp.status;
  bp_node* list = nullptr;
  if (resp.body_len) list = bp_decode(resp.body, static_cast<uint32_t>(resp.body_len));
  free(resp.body);
  return list;
}

// {"streams": [{"type": type, "streamConnectionID": id}]}
bp_node* streams(long long type, uint64_t id) {
  bp_node* body = bp_dict();
  bp_node* list = bp_set(body, "streams", bp_array());
  bp_node* st = bp_add(list, bp_dict());
  bp_set(st, "type", bp_int(type));
  bp_set(st, "streamConnectionID", bp_int(id));
  return body;
}

class ScreenSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_opt;
    g_opt.video_fifo.clear();
    stest::installSeams(dir_.file("keyframe.req"));
    airplay_stream_hooks hooks{};
    screen_hooks(&hooks);
    airplay_set_stream_hooks(hooks);
    uint64_t generation = 1000;
    for (airplay_session*& s : s_) {
      s = airplay_session_new();
      ASSERT_NE(s, nullptr);
      s->pair_verified = true;
      s->generation = ++generation;
      s->peer_addr = stest::iphoneAddr();
      for (int i = 0; i < 32; ++i) s->shared[i] = static_cast<uint8_t>(i + 1);
    }
  }
  void TearDown() override {
    for (airplay_session* s : s_) streams_end(s);
    airplay_set_stream_hooks(airplay_stream_hooks{});
    screen_close();
    for (airplay_session* s : s_) airplay_session_free(s);
    g_opt = saved_;
  }
  // SETUP of the screen on session `i`; the port answered (0 when there is no element).
  long long setup(int i, uint64_t id) {
    int status = 0;
    bp_node* a = answered(s_[i], "SETUP", streams(110, id), &status);
    EXPECT_EQ(status, 200);
    const bp_node* list = bp_get(a, "streams");
    long long port = 0;
    if (list && list->count == 1) {
      EXPECT_EQ(bp_num_or(list->items[0], "type", -1), 110);
      port = static_cast<long long>(bp_num_or(list->items[0], "dataPort", 0));
    }
    bp_free(a);
    return port;
  }
  vyn::test::TempDir dir_{"vyn-screen-setup"};
  cp_options saved_;
  airplay_session* s_[2] = {nullptr, nullptr};
};

TEST_F(ScreenSetup, SetupOpensTheStreamUnderItsKeyAndTeardownClosesIt) {
  EXPECT_EQ(setup(0, 0x1122334455667788ull), 49152);
  EXPECT_TRUE(s_[0]->screen_open);
  EXPECT_TRUE(screen_running());
  // The iPhone's frame sealed with the stream key of that connection id is opened.
  uint8_t key[32];
  stream_key(s_[0], 0x1122334455667788ull, "DataStream-Output-Encryption-Key", key);
  const screen_counters c0 = screen_count();
  const int phone = stest::connectStream(stest::iphoneAddr());
  ASSERT_TRUE(stest::sendAll(phone, stest::sealedFrame(key, 0, stest::prefixed({{0x41, 0x9A}}, 4))));
  ASSERT_TRUE(stest::waitFor([&] { return screen_count().frames == c0.frames + 1; }));
  EXPECT_EQ(screen_count().streams_ended, c0.streams_ended) << "authentic";

  int status = 0;
  bp_free(answered(s_[0], "TEARDOWN", streams(110, 0), &status));
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(s_[0]->screen_open);
  EXPECT_FALSE(screen_running());
  close(phone);

  // TEARDOWN of everything too.
  EXPECT_GT(setup(0, 1), 0);
  bp_free(answered(s_[0], "TEARDOWN", nullptr, &status));
  EXPECT_FALSE(screen_running());
}

TEST_F(ScreenSetup, AnotherSessionsTeardownOrEndLeavesTheStream) {
  EXPECT_GT(setup(0, 5), 0);
  int status = 0;
  bp_free(answered(s_[1], "TEARDOWN", nullptr, &status));
  EXPECT_TRUE(screen_running()) << "session 1 does not own the screen";
  // The newer session's SETUP replaces the stream and owns it; the older one ending leaves it.
  EXPECT_GT(setup(1, 6), 0);
  bp_free(answered(s_[0], "TEARDOWN", streams(110, 0), &status));
  EXPECT_TRUE(screen_running());
  bp_free(answered(s_[1], "TEARDOWN", streams(110, 0), &status));
  EXPECT_FALSE(screen_running());
}

TEST_F(ScreenSetup, TheStreamComesOnlyFromTheControlConnectionsAddress) {
  s_[0]->peer_addr = stest::otherAddr();
  EXPECT_GT(setup(0, 7), 0);
  const screen_counters c0 = screen_count();
  const int phone = stest::connectStream(stest::iphoneAddr());
  ASSERT_TRUE(stest::waitFor([&] { return screen_count().refused == c0.refused + 1; }));
  close(phone);
}

TEST_F(ScreenSetup, AKeyFrameRequestIsForceKeyFrameOnTheEventConnection) {
  // Without an event connection airplay_key_frame fails: the request is made and nothing breaks.
  screen_set_key_frame(nullptr);
  EXPECT_GT(setup(0, 8), 0);
  ASSERT_TRUE(vyn::test::writeFile(dir_.file("keyframe.req"), ""));
  const screen_counters c0 = screen_count();
  const int phone = stest::connectStream(stest::iphoneAddr());
  ASSERT_TRUE(stest::sendAll(phone, stest::message(2, stest::Bytes(4))));
  ASSERT_TRUE(stest::waitFor([&] { return screen_count().messages == c0.messages + 1; }));
  EXPECT_EQ(screen_count().key_requests, c0.key_requests + 1);
  close(phone);
}

}  // namespace
