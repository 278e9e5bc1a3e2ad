// The owners of the screen, the audio slots and the microphone: with two live sessions that set
// up the same units, the end (or a TEARDOWN) of the older one closes nothing the newer one opened.
// The modules are stand-ins that count opens and closes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "cp_airplay.h"

namespace {

std::vector<std::string> g_calls;

int screen_setup(airplay_session*, const bp_node*, bp_node* answer) {
  g_calls.push_back("screen open");
  bp_node* el = bp_dict();
  bp_set(el, "type", bp_int(110));
  bp_add(answer, el);
  return 0;
}
int audio_setup(airplay_session* s, int type, const bp_node*, bp_node* answer) {
  g_calls.push_back("audio open " + std::to_string(type));
  bp_node* el = bp_dict();
  bp_set(el, "type", bp_int(type));
  bp_add(answer, el);
  if (type == 100) s->mic_pending = true;
  return 0;
}
int audio_refused(airplay_session*, int, const bp_node*, bp_node*) { return -1; }
void screen_close() { g_calls.push_back("screen close"); }
void audio_close(int type) { g_calls.push_back("audio close " + std::to_string(type)); }
int mic_start(airplay_session*) {
  g_calls.push_back("mic start");
  return 0;
}
void mic_stop() { g_calls.push_back("mic stop"); }

airplay_stream_hooks hooks() {
  airplay_stream_hooks h{};
  h.screen_setup = screen_setup;
  h.audio_setup = audio_setup;
  h.screen_close = screen_close;
  h.audio_close = audio_close;
  h.mic_start = mic_start;
  h.mic_stop = mic_stop;
  return h;
}

airplay_session* verified(uint64_t generation) {
  airplay_session* s = airplay_session_new();
  s->pair_verified = true;
  s->generation = generation;
  return s;
}

// A stream SETUP (or TEARDOWN) of these types, as the control connection hands it over; the
// answer's "streams" count.
unsigned request(airplay_session* s, const char* method, std::vector<int> types) {
  bp_node* body = bp_dict();
  bp_node* list = bp_set(body, "streams", bp_array());
  for (int t : types) {
    bp_node* el = bp_dict();
    bp_set(el, "type", bp_int(t));
    bp_add(list, el);
  }
  uint32_t n = 0;
  uint8_t* enc = bp_encode(body, &n);
  bp_free(body);
  airplay_request req{};
  snprintf(req.method, sizeof req.method, "%s", method);
  snprintf(req.url, sizeof req.url, "rtsp://fe80::1/1");
  req.body = enc;
  req.body_len = n;
  airplay_response resp{200, nullptr, nullptr, 0};
  handle(s, &req, &resp);
  stream_after_answer(s);  // the answer went out
  free(enc);
  unsigned count = 0;
  if (resp.body_len) {
    bp_node* a = bp_decode(resp.body, static_cast<uint32_t>(resp.body_len));
    const bp_node* st = bp_get(a, "streams");
    count = st ? st->count : 0;
    bp_free(a);
  }
  free(resp.body);
  return count;
}

using Calls = std::vector<std::string>;

TEST(StreamOwners, TheOlderSessionsEndLeavesTheNewerOnesStreams) {
  airplay_set_stream_hooks(hooks());
  airplay_session* older = verified(1);
  airplay_session* newer = verified(2);
  g_calls.clear();
  EXPECT_EQ(request(older, "SETUP", {110, 100, 101}), 3u);
  EXPECT_EQ(request(newer, "SETUP", {110, 100}), 2u);
  EXPECT_EQ(g_calls, (Calls{"screen open", "audio open 100", "audio open 101", "mic start",
                            "screen open", "audio open 100", "mic start"}));
  EXPECT_TRUE(unit_owned_by(UNIT_SCREEN, newer));
  EXPECT_TRUE(unit_owned_by(UNIT_AUDIO_100 + 1, older));
  g_calls.clear();
  // The older one tears the screen down and ends: only what it still owns (audio 101) closes.
  request(older, "TEARDOWN", {110});
  EXPECT_FALSE(older->screen_open);
  streams_end(older);
  EXPECT_EQ(g_calls, (Calls{"audio close 101"}));
  EXPECT_TRUE(newer->screen_open);
  g_calls.clear();
  // The newer one's TEARDOWN of type 100 stops the microphone first; its end closes the screen.
  request(newer, "TEARDOWN", {100});
  EXPECT_EQ(g_calls, (Calls{"mic stop", "audio close 100"}));
  g_calls.clear();
  streams_end(newer);
  EXPECT_EQ(g_calls, (Calls{"screen close"}));
  g_calls.clear();
  streams_end(newer);  // nothing owned any more
  EXPECT_EQ(g_calls, Calls{});
  airplay_session_free(older);
  airplay_session_free(newer);
  airplay_set_stream_hooks(airplay_stream_hooks{});
}

TEST(StreamOwners, ATeardownOfEverythingClosesOnlyWhatTheSessionOwns) {
  airplay_set_stream_hooks(hooks());
  airplay_session* a = verified(11);
  airplay_session* b = verified(12);
  g_calls.clear();
  request(a, "SETUP", {110, 102});
  request(b, "SETUP", {102});
  g_calls.clear();
  airplay_request req{};
  snprintf(req.method, sizeof req.method, "TEARDOWN");
  airplay_response resp{200, nullptr, nullptr, 0};
  handle(a, &req, &resp);  // no body: everything
  EXPECT_EQ(g_calls, (Calls{"screen close"}));
  EXPECT_FALSE(a->audio_open[2]);
  EXPECT_TRUE(unit_owned_by(UNIT_AUDIO_100 + 2, b));
  streams_end(b);
  airplay_session_free(a);
  airplay_session_free(b);
  airplay_set_stream_hooks(airplay_stream_hooks{});
}

TEST(StreamOwners, ARefusedOpenOrAMissingModuleOwnsNothing) {
  airplay_stream_hooks h = hooks();
  h.audio_setup = audio_refused;
  h.screen_setup = nullptr;  // not offered
  airplay_set_stream_hooks(h);
  airplay_session* s = verified(21);
  g_calls.clear();
  EXPECT_EQ(request(s, "SETUP", {110, 101, 111}), 0u);
  EXPECT_FALSE(s->screen_open);
  EXPECT_FALSE(s->audio_open[1]);
  EXPECT_FALSE(unit_owned_by(UNIT_SCREEN, s));
  streams_end(s);
  EXPECT_EQ(g_calls, Calls{});
  airplay_session_free(s);
  airplay_set_stream_hooks(airplay_stream_hooks{});
}

}  // namespace
