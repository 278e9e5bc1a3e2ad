// The audio streams and the microphone behind a verified session's stream SETUP, TEARDOWN and
// /feedback, as the control connection hands the requests over: the answer's elements, packets
// sealed under the stream's own key reaching its queue, the microphone started only once the
// answer went out and stopped by TEARDOWN of 100 first. The sockets are datagram pairs in the
// process; the microphone's capture needs the stand-in audio library, so those cases run in the
// sandbox.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cp_audio_kit.h"
#include "cp_airplay.h"
#include "cp_audio.h"
#include "cp_audio_hooks.h"
#include "cp_mic.h"
#include "cp_audio_sandbox.h"
#include "stdout_capture.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "cp_audio_net.h"

namespace {

using vyn::test::StdoutCapture;

bool waitUntil(const std::function<bool()>& done) { return vyn::test::waitUntil(done, 20000, 2); }

struct Stream {
  int type;
  const char* audioType;  // null: none
  int64_t format;         // -1: none
  uint64_t id;
  int64_t dataPort;       // the iPhone's; -1: none
  int64_t frames;         // framesPerPacket; -1: none
};

bp_node* answerOf(const airplay_response& resp) {
  return resp.body != nullptr ? bp_decode(resp.body, uint32_t(resp.body_len)) : nullptr;
}

class AudioHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cp_test::insideSandbox() && needsSandbox()) return;
    cp_test::resetAudio();
    audio_set_net(&cp_test::kPairNet);
    airplay_stream_hooks h{};
    airplay_audio_hooks(&h);
    airplay_set_stream_hooks(h);
    g_opt.audio = g_opt.mic = true;
    std::string dir = getenv("SIM_DIR") != nullptr ? getenv("SIM_DIR") : tmp_.path();
    out_ = std::make_unique<StdoutCapture>(dir + "/out.txt");
    s_ = airplay_session_new();
    ASSERT_NE(s_, nullptr);
    s_->pair_verified = true;
    s_->generation = 7;
    for (int i = 0; i < 32; ++i) s_->shared[i] = uint8_t(0xA0 + i);
  }
  void TearDown() override {
    if (s_ != nullptr) {
      streams_end(s_);
      airplay_session_free(s_);
    }
    mic_stop();
    audio_stream_close(-1);
    audio_set_net(nullptr);
    airplay_set_stream_hooks(airplay_stream_hooks{});
    if (out_) {
      out_->restore();
      if (HasFailure()) fprintf(stderr, "--- output ---\n%s", out_->text().c_str());
    }
  }
  virtual bool needsSandbox() const { return false; }
  airplay_response request(const char* method, const char* url, bp_node* body) {
    uint32_t n = 0;
    uint8_t* enc = body != nullptr ? bp_encode(body, &n) : nullptr;
    bp_free(body);
    airplay_request req{};
    snprintf(req.method, sizeof req.method, "%s", method);
    snprintf(req.url, sizeof req.url, "%s", url);
    req.body = enc;
    req.body_len = n;
    airplay_response resp{200, nullptr, nullptr, 0};
    handle(s_, &req, &resp);
    free(enc);
    return resp;
  }
  bp_node* setup(const std::vector<Stream>& streams, bool answerSent = true) {
    bp_node* body = bp_dict();
    bp_node* list = bp_set(body, "streams", bp_array());
    for (const Stream& st : streams) {
      bp_node* e = bp_dict();
      bp_set(e, "type", bp_int(st.type));
      if (st.audioType) bp_set(e, "audioType", bp_str(st.audioType));
      if (st.format >= 0) bp_set(e, "audioFormat", bp_int(st.format));
      bp_set(e, "streamConnectionID", bp_uint(st.id));
      if (st.dataPort >= 0) bp_set(e, "dataPort", bp_int(st.dataPort));
      if (st.frames >= 0) bp_set(e, "framesPerPacket", bp_int(st.frames));
      bp_add(list, e);
    }
    airplay_response resp = request("SETUP", "rtsp://fe80::1/1", body);
    if (answerSent) stream_after_answer(s_);
    bp_node* a = answerOf(resp);
    free(resp.body);
    return a;
  }
  void teardown(std::vector<int> types) {
    bp_node* body = nullptr;
    if (!types.empty()) {
      body = bp_dict();
      bp_node* list = bp_set(body, "streams", bp_array());
      for (int t : types) {
        bp_node* e = bp_dict();
        bp_set(e, "type", bp_int(t));
        bp_add(list, e);
      }
    }
    airplay_response resp = request("TEARDOWN", "rtsp://fe80::1/1", body);
    free(resp.body);
  }
  vyn::test::TempDir tmp_{"vyn-cp-hooks"};
  std::unique_ptr<StdoutCapture> out_;
  airplay_session* s_ = nullptr;
};

// Types 100..102 answered with their ports and connection ids; format 0 and type 111 get none.
TEST_F(AudioHooks, SetupAnswersAndKeys) {
  bp_node* a = setup({{100, "media", 0x800, 0x1111, -1, -1},
                      {101, nullptr, 0x10, 0x2222, -1, -1},
                      {102, "alert", 0x8000, 0x3333, -1, -1},
                      {111, nullptr, 0x8000, 4, -1, -1}});
  ASSERT_NE(a, nullptr);
  const bp_node* list = bp_get(a, "streams");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count, 3u);
  const int types[] = {100, 101, 102};
  const uint64_t ids[] = {0x1111, 0x2222, 0x3333};
  for (uint32_t i = 0; i < 3; ++i) {
    const bp_node* e = list->items[i];
    EXPECT_EQ(bp_num_or(e, "type", -1), types[i]);
    uint64_t v = 0;
    ASSERT_EQ(bp_num(bp_get(e, "streamConnectionID"), &v), 0);
    EXPECT_EQ(v, ids[i]);
    EXPECT_GT(bp_num_or(e, "dataPort", 0), 0);
    EXPECT_GT(bp_num_or(e, "controlPort", 0), 0);
    EXPECT_TRUE(s_->audio_open[i]);
  }
  EXPECT_TRUE(out_->has("audio: audio 101 (default): 16000 Hz, 1 channel(s) -> alternate"));
  EXPECT_TRUE(out_->has("airplay: stream type 111 not offered"));
  EXPECT_FALSE(s_->mic_pending);  // no data port of the iPhone's
  // a packet sealed under the stream's own key reaches its queue
  uint8_t key[32];
  stream_key(s_, 0x1111, "DataStream-Output-Encryption-Key", key);
  int fd = cp_test::peerOf(uint16_t(bp_num_or(list->items[0], "dataPort", 0)));
  auto p = cp_test::sealPacket(std::vector<int16_t>(882, 1000), 0, 0, key);
  ASSERT_EQ(send(fd, p.data(), p.size(), 0), ssize_t(p.size()));
  auto q = cp_test::sealPacket(std::vector<int16_t>(882, 1000), 0, 1);  // another key
  ASSERT_EQ(send(fd, q.data(), q.size(), 0), ssize_t(q.size()));
  EXPECT_TRUE(out_->waitFor("audio: audio 100: packet not authentic"));
  EXPECT_EQ(audio_stream_state(100).packets, 1u);
  bp_free(a);

  a = setup({{100, "media", 0, 5, -1, -1}});  // not LPCM: no element
  EXPECT_EQ(bp_get(a, "streams")->count, 0u);
  EXPECT_TRUE(out_->has("audio: audio 100 (media): format 0x0 not taken (not LPCM)"));
  bp_free(a);
}

// A second SETUP of a type replaces the first; TEARDOWN per type closes just that one.
TEST_F(AudioHooks, ReopenAndTeardownPerType) {
  bp_free(setup({{101, nullptr, 0x8000, 1, -1, -1}, {102, "alert", 0x8000, 2, -1, -1}}));
  bp_free(setup({{101, nullptr, 0x800, 3, -1, -1}}));
  EXPECT_EQ(out_->count("audio: audio 101 (default): closed after 0 packets"), 1u);
  EXPECT_EQ(audio_stream_state(101).rate, 44100u);
  teardown({102});
  EXPECT_TRUE(out_->has("airplay: TEARDOWN of stream 102"));
  EXPECT_FALSE(audio_stream_state(102).in_use);
  EXPECT_TRUE(audio_stream_state(101).in_use);
  teardown({});
  EXPECT_FALSE(audio_stream_state(101).in_use);
}

// /feedback with two streams of which one is silent: two dictionaries, the second without
// "sampleTime"; with no stream an empty answer.
TEST_F(AudioHooks, FeedbackBody) {
  airplay_response none = request("POST", "/feedback", nullptr);
  EXPECT_EQ(none.body, nullptr);
  bp_node* a = setup({{100, "media", 0x8000, 9, -1, -1}, {101, nullptr, 0x8000, 10, -1, -1}});
  uint8_t key[32];
  stream_key(s_, 9, "DataStream-Output-Encryption-Key", key);
  int fd = cp_test::peerOf(uint16_t(bp_num_or(bp_get(a, "streams")->items[0], "dataPort", 0)));
  bp_free(a);
  auto p = cp_test::sealPacket(std::vector<int16_t>(960, 100), 777, 0, key);
  ASSERT_EQ(send(fd, p.data(), p.size(), 0), ssize_t(p.size()));
  ASSERT_TRUE(waitUntil([] { return audio_stream_state(100).first_seen; }));
  airplay_response resp = request("POST", "/feedback", nullptr);
  bp_node* fb = answerOf(resp);
  free(resp.body);
  ASSERT_NE(fb, nullptr);
  const bp_node* streams = bp_get(fb, "streams");
  ASSERT_NE(streams, nullptr);
  ASSERT_EQ(streams->count, 2u);
  EXPECT_NE(bp_get(streams->items[0], "sampleTime"), nullptr);
  EXPECT_NE(bp_get(streams->items[0], "timestamp"), nullptr);
  EXPECT_EQ(bp_get(streams->items[1], "sampleTime"), nullptr);
  EXPECT_EQ(bp_num_or(streams->items[1], "type", -1), 101);
  bp_free(fb);
}

class AudioHooksMic : public AudioHooks {
 protected:
  bool needsSandbox() const override { return true; }
};

// The microphone: pending with the SETUP of 100 that names the iPhone's data port, no packet
// before the answer went out, packets of the iPhone's format under the input key after it;
// TEARDOWN of 100 stops it first and "vyn-aa-mic" goes.
TEST_F(AudioHooksMic, StartsAfterTheAnswerStopsWithTeardownOf100) {
  CP_IN_SANDBOX();
  int fd = -1;
  uint16_t port = cp_test::openTestPort(&fd);
  bp_free(setup({{100, "telephony", 0x14, 0x55, port, -1}}, false));
  ASSERT_TRUE(s_->mic_pending);
  EXPECT_FALSE(mic_running());
  EXPECT_EQ(cp_test::waitReadable(fd, 300), 0);  // nothing before the answer
  stream_after_answer(s_);
  ASSERT_TRUE(mic_running());
  ASSERT_GT(cp_test::waitReadable(fd, 20000), 0);
  std::vector<uint8_t> p(2000);
  ssize_t n = recv(fd, p.data(), p.size(), 0);
  ASSERT_EQ(n, 356);
  uint8_t key[32];
  stream_key(s_, 0x55, "DataStream-Input-Encryption-Key", key);
  uint8_t nonce[12] = {0};
  memcpy(nonce + 4, &p[348], 8);
  uint8_t plain[320];
  EXPECT_EQ(aead_open(key, nonce, &p[4], 8, &p[12], 336, plain), 0);
  EXPECT_EQ(access("/fs/ram3/vyn-aa-mic", F_OK), 0);
  teardown({100});
  EXPECT_FALSE(mic_running());
  EXPECT_EQ(access("/fs/ram3/vyn-aa-mic", F_OK), -1);
  EXPECT_FALSE(audio_stream_state(100).in_use);
  std::string t = out_->text();
  EXPECT_LT(t.find("mic: closed after"), t.find("audio: audio 100 (telephony): closed after"));
  cp_test::pairClose(fd);
  // --no-mic: nothing pending
  g_opt.mic = false;
  bp_free(setup({{100, "media", 0x14, 0x56, port, -1}}, false));
  EXPECT_FALSE(s_->mic_pending);
  g_opt.mic = true;
}

}  // namespace
