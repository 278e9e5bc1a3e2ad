// The service channels and host events of a whole session: the session on a socket pair against
// the simulated phone (OpenSSL TLS server) with its channel side.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "aa_channels.h"
#include "aa_phone_channels.h"
#include "aa_session_harness.h"
#include "audio_acks.h"
#include "protoc_decode.h"
#include "sdp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every session of this binary runs without the dead-phone time-out and with a video ack force
// time of 300 ms (both read once per process).
const bool kEnvSet = [] {
  setenv("VYN_RX_TIMEOUT_S", "0", 1);
  unsetenv("VYN_NIGHT_MODE");
  unsetenv("VYN_DRIVING_STATUS");
  unsetenv("VYN_AA_VIDEO_WINDOW");
  setenv("VYN_AA_ACK_FORCE_MS", "300", 1);
  unsetenv("VYN_AA_MINOR");
  return true;
}();

struct Seen {
  std::mutex mu;
  std::vector<std::tuple<uint8_t, bool, uint32_t, uint32_t>> audioStates;
  std::vector<std::pair<uint8_t, uint32_t>> audioFrames;  // channel, bytes
  std::vector<std::pair<uint32_t, Bytes>> videoFrames;    // frame number, data
  std::vector<Bytes> codecConfigs;
  std::vector<std::pair<bool, uint32_t>> focus;
  std::vector<bool> mic;
  std::vector<std::pair<uint16_t, Bytes>> nav;
  bool navNullBody = false;

  static void audioState(uint8_t ch, bool started, uint32_t rate, uint32_t chans, void* u) {
    auto* s = static_cast<Seen*>(u);
    std::lock_guard<std::mutex> g(s->mu);
    s->audioStates.emplace_back(ch, started, rate, chans);
  }
  static void audioFrame(uint8_t ch, const uint8_t*, uint32_t bytes, uint64_t, void* u) {
    auto* s = static_cast<Seen*>(u);
    std::lock_guard<std::mutex> g(s->mu);
    s->audioFrames.emplace_back(ch, bytes);
  }
  static void videoFrame(uint32_t n, const uint8_t* d, uint32_t bytes, uint64_t, void* u) {
    auto* s = static_cast<Seen*>(u);
    std::lock_guard<std::mutex> g(s->mu);
    s->videoFrames.emplace_back(n, Bytes(d, d + bytes));
  }
  static void codec(const uint8_t* d, uint32_t bytes, void* u) {
    auto* s = static_cast<Seen*>(u);
    std::lock_guard<std::mutex> g(s->mu);
    s->codecConfigs.emplace_back(d, d + bytes);
  }
  static void videoFocus(bool projected, uint32_t reason, void* u) {
    auto* s = static_cast<Seen*>(u);
    std::lock_guard<std::mutex> g(s->mu);
    s->focus.emplace_back(projected, reason);
  }
  static void micRequest(bool open, void* u) {
    auto* s = static_cast<Seen*>(u);
    std::lock_guard<std::mutex> g(s->mu);
    s->mic.push_back(open);
  }
  static void navStatus(uint16_t id, const uint8_t* body, uint32_t bytes, void* u) {
    auto* s = static_cast<Seen*>(u);
    std::lock_guard<std::mutex> g(s->mu);
    if (body == nullptr) s->navNullBody = true;
    s->nav.emplace_back(id, body ? Bytes(body, body + bytes) : Bytes());
  }
  size_t videoCount() {
    std::lock_guard<std::mutex> g(mu);
    return videoFrames.size();
  }
};

// The program logs the first five keys of the process that it drops, then no more. The tests of
// this binary count the drops they cause, so that each knows which of its own are logged
// whatever ran before it: the number of the next `drops` drops that are within the five.
unsigned gKeyDropsSoFar = 0;
unsigned loggedKeyDrops(unsigned drops) {
  unsigned logged = 0;
  for (unsigned i = 0; i < drops; ++i) logged += gKeyDropsSoFar++ < 5;
  return logged;
}

bool contains(const std::vector<sim::AaMessageSeen>& list, const Bytes& message) {
  for (const sim::AaMessageSeen& m : list) {
    if (m.message == message) return true;
  }
  return false;
}

class Channels : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.ok()) << h.error(); }
  void TearDown() override {
    h.stop();
    ch.reset();
  }
  void registerAll() {
    vyn::AASession& s = h.session();
    s.setAudioStateCallback(Seen::audioState, &seen);
    s.setAudioFrameCallback(Seen::audioFrame, &seen);
    s.setVideoFrameCallback(Seen::videoFrame, &seen);
    s.setCodecConfigCallback(Seen::codec, &seen);
    s.setVideoFocusCallback(Seen::videoFocus, &seen);
    s.setMicRequestCallback(Seen::micRequest, &seen);
    s.setNavStatusCallback(Seen::navStatus, &seen);
  }
  // Starts the session with the phone's channel side; true once the phone has opened its
  // channels and the car answered every one.
  bool start(const sim::AaChannelsOptions& o = sim::AaChannelsOptions()) {
    if (!h.start(h.phoneOptions())) return false;
    ch.reset(new sim::AaPhoneChannels(h.phone(), o));
    if (!h.waitAuthenticated()) return false;
    return h.waitFor([&] {
      for (uint8_t c : o.open) {
        if (!ch->channelOpened(c)) return false;
      }
      return true;
    });
  }

  aatest::SessionHarness h;
  std::unique_ptr<sim::AaPhoneChannels> ch;
  Seen seen;
};

TEST_F(Channels, SetupAnswersCarryTheWindows) {
  registerAll();
  ASSERT_TRUE(start());
  ASSERT_TRUE(h.waitFor([&] {
    return ch->setupMaxUnacked(6) >= 0 && ch->setupMaxUnacked(9) >= 0 && ch->setupMaxUnacked(8) >= 0;
  }));
  const uint8_t audioWindow = static_cast<uint8_t>(h.session().ledger().windowFrames());
  // Video without deferred acknowledgements: 10; audio: the ledger's window.
  EXPECT_TRUE(contains(ch->messagesOn(6), {0x80, 0x03, 0x08, 0x02, 0x10, 0x0A, 0x18, 0x00}));
  EXPECT_TRUE(contains(ch->messagesOn(6), {0x80, 0x08, 0x08, 0x01, 0x10, 0x00}));
  EXPECT_TRUE(contains(ch->messagesOn(9), {0x80, 0x03, 0x08, 0x02, 0x10, audioWindow, 0x18, 0x00}));
  // The session logs a sent answer after sending it: the phone may hold it first.
  EXPECT_TRUE(h.waitFor([&] {
    return h.logHas(">>> Received AV SETUP_REQUEST on Channel 6! Sending SETUP_RESPONSE and "
                    "VIDEO_FOCUS...");
  }));
  EXPECT_TRUE(h.waitFor([&] {
    return h.logHas(">>> Sent AV SETUP_RESPONSE on Channel 9 (max_unacked=" +
                    std::to_string(audioWindow));
  }));
  // A channel that is neither video nor audio is answered with 10.
  ASSERT_TRUE(ch->avSetup(14));
  ASSERT_TRUE(h.waitFor([&] { return ch->setupMaxUnacked(14) == 10; }));

  // Every channel the phone asked for was opened with flags 0x0F.
  unsigned openFrames = 0;
  for (const sim::AaFrameSeen& f : h.phone().framesSeen()) {
    if (f.channel == 12 && f.flags == 0x0F) ++openFrames;
  }
  EXPECT_EQ(openFrames, 1u);
  EXPECT_TRUE(h.logHas(">>> Received ChannelOpenRequest on Channel 12! Sending ChannelOpenResponse"));
}

TEST_F(Channels, AudioStartResolvesTheOfferedFormat) {
  registerAll();
  ASSERT_TRUE(start());
  // The guidance channel: it offers two formats in the default audio mode. The automatic start
  // used index 0.
  ASSERT_TRUE(h.waitFor([&] {
    std::lock_guard<std::mutex> g(seen.mu);
    for (auto& s : seen.audioStates) {
      if (std::get<0>(s) == 8) return true;
    }
    return false;
  }));
  std::vector<vyn::AaAudioConfig> offers = h.session().offeredAudio[8];
  ASSERT_FALSE(offers.empty());
  const uint32_t n = static_cast<uint32_t>(offers.size());
  const uint32_t last = n - 1;
  ASSERT_TRUE(ch->avStart(8, 7, static_cast<int32_t>(last)));
  ASSERT_TRUE(ch->avStart(8, 8, static_cast<int32_t>(n)));
  ASSERT_TRUE(ch->avStart(8, 9, -1));
  ASSERT_TRUE(ch->avStop(8));
  // The other audio channels start by themselves too: count channel 8's states alone.
  ASSERT_TRUE(h.waitFor([&] {
    std::lock_guard<std::mutex> g(seen.mu);
    size_t mine = 0;
    for (auto& s : seen.audioStates) mine += std::get<0>(s) == 8;
    return mine >= 5;
  }));
  std::vector<std::tuple<uint8_t, bool, uint32_t, uint32_t>> states;
  {
    std::lock_guard<std::mutex> g(seen.mu);
    for (auto& s : seen.audioStates) {
      if (std::get<0>(s) == 8) states.push_back(s);
    }
  }
  ASSERT_EQ(states.size(), 5u);
  EXPECT_EQ(states[0], std::make_tuple(uint8_t{8}, true, offers[0].rate, offers[0].channels));
  EXPECT_EQ(states[1], std::make_tuple(uint8_t{8}, true, offers[last].rate, offers[last].channels));
  EXPECT_EQ(states[2], std::make_tuple(uint8_t{8}, true, 0u, 0u));
  EXPECT_EQ(states[3], std::make_tuple(uint8_t{8}, true, 0u, 0u));
  EXPECT_EQ(states[4], std::make_tuple(uint8_t{8}, false, 0u, 0u));
  char line[160];
  snprintf(line, sizeof line, "ch 8 audio start: config %u = %u Hz %u-bit %s (%u offered)", last,
           offers[last].rate, offers[last].bits, offers[last].channels == 1 ? "mono" : "stereo", n);
  EXPECT_TRUE(h.logHas(line)) << line;
  snprintf(line, sizeof line,
           "ch 8 audio start with configuration index %u, but %u offered: format unknown", n, n);
  EXPECT_TRUE(h.logHas(line)) << line;
  snprintf(line, sizeof line,
           "ch 8 audio start without a configuration index (%u offered): format unknown", n);
  EXPECT_TRUE(h.logHas(line)) << line;
  EXPECT_TRUE(h.logHas(">>> Received AV START_INDICATION on Channel 8 (session 7)! Projection ACTIVE!"));
  EXPECT_TRUE(h.logHas(">>> Received AV STOP_INDICATION on Channel 8."));
  EXPECT_TRUE(h.logHas("[AASession] ch 8 audio sink offers: [0] "));

  // Audio frames: delivered with their PCM and acknowledged with the last start's session id; a
  // frame without PCM is acknowledged and not delivered.
  ASSERT_TRUE(ch->audioFrame(8, 42, Bytes(64, 1)));
  ASSERT_TRUE(ch->message(8, 0x0000, Bytes(8, 0)));
  ASSERT_TRUE(h.waitFor([&] { return ch->acks(8) == 2; }));
  {
    std::lock_guard<std::mutex> g(seen.mu);
    ASSERT_EQ(seen.audioFrames.size(), 1u);
    EXPECT_EQ(seen.audioFrames[0], std::make_pair(uint8_t{8}, 64u));
  }
  EXPECT_EQ(ch->ackSessions(8), std::vector<uint32_t>({9, 9}));
  std::vector<uint64_t> stamps = ch->ackTimestamps(8);
  EXPECT_EQ(stamps[0] != 0, h.session().ledger().ackTimestamps());
  EXPECT_EQ(stamps[1], 0u);  // no PCM: no timestamp
  EXPECT_TRUE(h.logHas("audio speech(ch8) frame #1: 64 bytes PCM, pts=42"));
}

// A clock the test moves by hand: the session and its ledger measure every time on it.
struct ManualClock {
  std::atomic<uint64_t> ns{1000000000000ull};
  static uint64_t now(void* self) { return static_cast<ManualClock*>(self)->ns.load(); }
  void advanceMs(uint64_t ms) { ns += ms * 1000000ull; }
};

TEST_F(Channels, VideoAckedAsTheConsumerReportsAndShortMessagesAtOnce) {
  ManualClock clock;  // never moved: no acknowledgement is forced here
  h.session().ledger().setClock({ManualClock::now, ManualClock::now, &clock});
  registerAll();
  h.session().setDeferredVideoAcks(true);
  ASSERT_TRUE(start());
  ASSERT_TRUE(h.waitFor([&] { return ch->setupMaxUnacked(6) >= 0; }));
  EXPECT_EQ(ch->setupMaxUnacked(6), 4);
  EXPECT_TRUE(h.logHas("video acks: once handed to the decoder (window 4 frames"));

  const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
  ASSERT_TRUE(ch->codecConfig(sps));
  ASSERT_TRUE(h.waitFor([&] { return ch->acks(6) == 1; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch->videoFrame(100 + i, {0, 0, 0, 1, 0x65, uint8_t(i)}));
  ASSERT_TRUE(h.waitFor([&] { return seen.videoCount() == 3; }));
  // Frames and short messages are read in order: once the short one is acknowledged, the frames
  // before it had their chance; they stay unacknowledged until consumed.
  ASSERT_TRUE(ch->message(6, 0x0000, Bytes(8, 0)));  // id and timestamp only
  ASSERT_TRUE(ch->message(6, 0x0001, Bytes()));      // id only
  ASSERT_TRUE(h.waitFor([&] { return ch->acks(6) == 3; }));
  EXPECT_EQ(h.count("Dropping truncated/empty video message 0x0000 (10 bytes)."), 1u);
  EXPECT_EQ(h.count("Dropping truncated/empty video message 0x0001 (2 bytes)."), 1u);
  EXPECT_EQ(ch->videoUnacked(), 3u);
  {
    std::lock_guard<std::mutex> g(seen.mu);
    ASSERT_EQ(seen.codecConfigs.size(), 1u);
    EXPECT_EQ(seen.codecConfigs[0], sps);
    EXPECT_EQ(seen.videoFrames[0].second, Bytes({0, 0, 0, 1, 0x65, 0}));
    EXPECT_LT(seen.videoFrames[0].first, seen.videoFrames[1].first);
  }
  EXPECT_EQ(h.session().codecConfig, sps);

  // Five consumed, three pending: three acknowledgements, no more.
  h.session().postVideoConsumed(5);
  ASSERT_TRUE(h.waitFor([&] { return ch->acks(6) == 6; }));
  ASSERT_TRUE(ch->videoFrame(200, {0, 0, 0, 1, 0x41}));
  ASSERT_TRUE(h.waitFor([&] { return seen.videoCount() == 4; }));
  h.session().postVideoConsumed(1);
  ASSERT_TRUE(h.waitFor([&] { return ch->acks(6) == 7; }));
  EXPECT_EQ(ch->videoUnacked(), 0u);
  EXPECT_EQ(h.session().videoAcksSent, 4u);
  EXPECT_EQ(h.session().forcedVideoAcks, 0u);
}

TEST_F(Channels, StalledConsumerGetsOneForcedAckPerForceTime) {
  ManualClock clock;
  vyn::AASession& session = h.session();
  session.ledger().setClock({ManualClock::now, ManualClock::now, &clock});
  registerAll();
  session.setDeferredVideoAcks(true);
  ASSERT_TRUE(start());
  ASSERT_TRUE(h.waitFor([&] { return ch->setupMaxUnacked(6) >= 0; }));
  unsigned expected = ch->acks(6);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ch->videoFrame(i, {0, 0, 0, 1, 0x65}));
  ASSERT_TRUE(h.waitFor([&] { return seen.videoCount() == 4; }));

  // Moves the clock, lets the session thread look at its acknowledgements, then sends a short
  // video message (acknowledged at once): once its acknowledgement is back, the session thread
  // has done everything the move asked for.
  auto moveAndLook = [&](uint64_t ms) {
    clock.advanceMs(ms);
    session.wakeSessionThread();
    if (!ch->message(6, 0x0000, Bytes(8, 0))) return false;
    ++expected;
    return h.waitFor([&] { return ch->acks(6) >= expected; });
  };
  auto forced = [&] {
    pthread_mutex_lock(&session.stateMutex);
    const uint32_t n = session.forcedVideoAcks;
    pthread_mutex_unlock(&session.stateMutex);
    return n;
  };

  // Nobody consumes: one acknowledgement per force time, never before it is due.
  ASSERT_TRUE(moveAndLook(299));
  EXPECT_EQ(forced(), 0u);
  EXPECT_EQ(ch->acks(6), expected);
  ASSERT_TRUE(moveAndLook(2));  // just past the force time since the frames came
  EXPECT_TRUE(h.waitFor([&] { return ch->acks(6) == expected + 1; }));
  ++expected;
  EXPECT_EQ(forced(), 1u);
  EXPECT_TRUE(h.logHas("video ack forced after 300 ms (decoder stalled?), 1 forced so far"));
  ASSERT_TRUE(moveAndLook(299));
  EXPECT_EQ(forced(), 1u);
  ASSERT_TRUE(moveAndLook(2));
  EXPECT_TRUE(h.waitFor([&] { return ch->acks(6) == expected + 1; }));
  ++expected;
  EXPECT_EQ(forced(), 2u);
  EXPECT_TRUE(h.logHas("video ack forced after 300 ms (decoder stalled?), 2 forced so far"));

  // The consumer wakes up and reports the first frame written: it was acked by force already, so
  // its credit is absorbed and acknowledges no other frame that was not written yet.
  session.postVideoConsumed(1);
  pthread_mutex_lock(&session.stateMutex);
  const uint32_t credit = session.videoConsumed;
  pthread_mutex_unlock(&session.stateMutex);
  EXPECT_EQ(credit, 0u);
  // The other three are written: every frame ends up acknowledged exactly once.
  session.postVideoConsumed(3);
  ASSERT_TRUE(h.waitFor([&] { return ch->acks(6) == expected + 2; }));
  expected += 2;
  // Two force times more: nothing is pending, so nothing more is forced.
  ASSERT_TRUE(moveAndLook(300));
  ASSERT_TRUE(moveAndLook(300));
  EXPECT_EQ(ch->acks(6), expected);
  EXPECT_EQ(ch->videoUnacked(), 0u);
  EXPECT_EQ(forced(), 2u);
  EXPECT_EQ(session.videoAcksSent, 4u);
}

TEST_F(Channels, InputBeforeAndAfterTheBinding) {
  registerAll();
  sim::AaChannelsOptions o;
  o.open = {1, 6, 8, 9};  // input later
  ASSERT_TRUE(start(o));
  unsigned downs = 0, ups = 0;
  for (int i = 0; i < 6; ++i) {
    h.session().postKeyEvent(23, i % 2 == 0);
    (i % 2 == 0 ? downs : ups) += loggedKeyDrops(1);
  }
  h.session().postRelativeEvent(65536, 2);
  EXPECT_EQ(h.count("key 23 down dropped (input channel not bound)"), downs);
  EXPECT_EQ(h.count("key 23 up dropped (input channel not bound)"), ups);
  EXPECT_EQ(h.count("rotary 2 dropped (input channel not bound)"), 1u);

  ASSERT_TRUE(ch->openChannel(7));
  ASSERT_TRUE(h.waitFor([&] { return ch->bindingAnswered(7); }));
  ASSERT_TRUE(h.waitFor([&] { return h.logHas("Touch forwarding armed."); }));
  EXPECT_TRUE(h.logHas(">>> Input BindingRequest on Channel 7: accepting."));
  h.session().postKeyEvent(23, true);
  h.session().postKeyEvent(23, false);
  h.session().postRelativeEvent(65536, -1);
  ASSERT_TRUE(h.waitFor([&] { return ch->inputs().size() == 3; }));
  std::vector<sim::AaInputSeen> in = ch->inputs();
  EXPECT_EQ(in[0].kind, sim::AaInputSeen::kKey);
  EXPECT_EQ(in[0].code, 23u);
  EXPECT_EQ(in[0].down, 1u);
  EXPECT_EQ(in[1].down, 0u);
  EXPECT_EQ(in[2].kind, sim::AaInputSeen::kRotary);
  EXPECT_EQ(in[2].delta, -1);
  EXPECT_LE(in[0].timestamp, in[2].timestamp);
  // protoc's reading of the report bodies, timestamp line aside.
  auto fields = [](const Bytes& m) {
    std::string d = vyn::test::protocDecodeRaw(Bytes(m.begin() + 2, m.end()));
    return d.substr(d.find('\n') + 1);
  };
  EXPECT_EQ(fields(in[0].message), "4 {\n  1 {\n    1: 23\n    2: 1\n    3: 0\n    4: 0\n  }\n}\n");
  EXPECT_EQ(fields(in[2].message), "6 {\n  1 {\n    1: 65536\n    2: 18446744073709551615\n  }\n}\n");
  EXPECT_TRUE(h.logHas("key -> phone: key=23 down (sent)"));
  EXPECT_TRUE(h.logHas("rotary -> phone: key=65536 delta=-1 (sent)"));
  // A binding on channel 5 is answered but arms nothing more.
  ASSERT_TRUE(ch->openChannel(5));
  ASSERT_TRUE(ch->bindInput(5));
  ASSERT_TRUE(h.waitFor([&] { return ch->bindingAnswered(5); }));
}

// The host-event queues of a session that has ended (posts then stay queued), one behaviour per
// row.
struct QueueCase {
  const char* name;
  void (*run)(vyn::AASession& s, aatest::SessionHarness& h);
};

class ChannelQueues : public Channels, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(ChannelQueues, AfterTheSession) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(h.waitFor([&] { return h.logHas("Touch forwarding armed."); }));
  h.stop();
  GetParam().run(h.session(), h);
}

void rotaryStepsCoalesceAndSaturate(vyn::AASession& s, aatest::SessionHarness&) {
  s.postRelativeEvent(65536, 1);
  s.postRelativeEvent(65536, 1);
  s.postRelativeEvent(65536, -1);
  ASSERT_EQ(s.keyQueue.size(), 1u);
  EXPECT_EQ(s.keyQueue[0].delta, 1);
  EXPECT_TRUE(s.keyQueue[0].relative);
  s.postKeyEvent(23, true);
  s.postRelativeEvent(65536, 5);  // not after a rotary entry: a new one
  EXPECT_EQ(s.keyQueue.size(), 3u);
  s.postRelativeEvent(65536, INT32_MAX);
  EXPECT_EQ(s.keyQueue.back().delta, INT32_MAX);  // saturates, never wraps
}

void keyQueueHoldsSixtyFour(vyn::AASession& s, aatest::SessionHarness& h) {
  for (int i = 0; i < 64; ++i) s.postKeyEvent(19, true);
  s.postKeyEvent(20, true);  // the 65th: dropped with its line
  EXPECT_EQ(s.keyQueue.size(), 64u);
  EXPECT_EQ(h.count("key 20 down dropped (input channel not bound)"), loggedKeyDrops(1));
}

void releasesOfPressedKeysGoBeyondTheLimit(vyn::AASession& s, aatest::SessionHarness& h) {
  for (int i = 0; i < 64; ++i) s.postKeyEvent(19, true);
  // Releases of a key that is pressed still go in; a second one does not.
  s.postKeyEvent(19, false);
  s.postKeyEvent(19, false);
  s.postKeyEvent(21, false);  // its press may have been sent already
  ASSERT_EQ(s.keyQueue.size(), 66u);
  EXPECT_EQ(s.keyQueue[64].code, 19u);
  EXPECT_EQ(s.keyQueue[64].down, 0u);
  EXPECT_EQ(s.keyQueue[65].code, 21u);
  EXPECT_EQ(h.count("key 19 up dropped (input channel not bound)"), loggedKeyDrops(1));
  // The reserve is bounded: it fills up, and the release after it is dropped.
  for (uint32_t c = 100; c < 100 + vyn::kKeyReleaseReserve - 1; ++c) s.postKeyEvent(c, false);
  EXPECT_EQ(s.keyQueue.size(), 64u + vyn::kKeyReleaseReserve);
  loggedKeyDrops(1);
}

void touchMovesReplaceTheTailUpTo256(vyn::AASession& s, aatest::SessionHarness&) {
  vyn::TouchEventOut move;
  move.action = 2;
  move.pointerCount = 1;
  s.postTouchEvent(move);
  move.pointers[0].x = 9;
  s.postTouchEvent(move);
  ASSERT_EQ(s.touchQueue.size(), 1u);
  EXPECT_EQ(s.touchQueue[0].pointers[0].x, 9);
  vyn::TouchEventOut down;
  for (int i = 0; i < 300; ++i) s.postTouchEvent(down);
  EXPECT_EQ(s.touchQueue.size(), 256u);
}

void microphoneChunksOnlyWhileOpen(vyn::AASession& s, aatest::SessionHarness&) {
  // 1 to 8192 bytes, at most 64 chunks.
  Bytes pcm(8193, 0);
  s.postMicData(pcm.data(), 100);
  EXPECT_TRUE(s.micQueue.empty());
  s.micIsOpen = true;
  s.postMicData(pcm.data(), 8193);
  s.postMicData(pcm.data(), 0);
  s.postMicData(nullptr, 10);
  EXPECT_TRUE(s.micQueue.empty());
  for (int i = 0; i < 70; ++i) s.postMicData(pcm.data(), 8192);
  EXPECT_EQ(s.micQueue.size(), 64u);
  s.micIsOpen = false;
}

void aFailedSendDropsWhatIsQueued(vyn::AASession& s, aatest::SessionHarness& h) {
  // A pass on a session that cannot send: the first key fails and drops the rest of the keys
  // and every touch report; the microphone's first failure drops its queue.
  s.postKeyEvent(19, true);
  s.postKeyEvent(20, true);
  vyn::TouchEventOut down;
  s.postTouchEvent(down);
  s.postTouchEvent(down);
  Bytes pcm(320, 0);
  s.micIsOpen = true;
  for (int i = 0; i < 3; ++i) s.postMicData(pcm.data(), 320);
  s.micIsOpen = false;
  s.drainTouch();
  EXPECT_TRUE(s.keyQueue.empty());
  EXPECT_TRUE(s.touchQueue.empty());
  EXPECT_TRUE(s.micQueue.empty());
  EXPECT_EQ(h.count("mic -> phone: SEND FAILED"), 1u);
  EXPECT_EQ(h.count("key -> phone: key=19 down (SEND FAILED)"), 1u);
  EXPECT_EQ(h.count("key -> phone:"), 1u);
  EXPECT_EQ(h.count("touch -> phone:"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChannelQueues,
    ::testing::Values(QueueCase{"rotary_steps_coalesce_and_saturate", rotaryStepsCoalesceAndSaturate},
                      QueueCase{"key_queue_holds_64", keyQueueHoldsSixtyFour},
                      QueueCase{"releases_of_pressed_keys_go_beyond_the_limit",
                                releasesOfPressedKeysGoBeyondTheLimit},
                      QueueCase{"touch_moves_replace_the_tail_up_to_256",
                                touchMovesReplaceTheTailUpTo256},
                      QueueCase{"microphone_chunks_only_while_open", microphoneChunksOnlyWhileOpen},
                      QueueCase{"a_failed_send_drops_what_is_queued", aFailedSendDropsWhatIsQueued}),
    [](const ::testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

TEST_F(Channels, MicrophoneOpenDataAndClose) {
  registerAll();
  ASSERT_TRUE(start());
  ASSERT_TRUE(ch->micRequest(true, 5));
  ASSERT_TRUE(h.waitFor([&] { return ch->micOpenAnswered(); }));
  EXPECT_TRUE(h.logHas(">>> Microphone OPEN request (max_unacked=5)"));
  EXPECT_TRUE(contains(ch->messagesOn(14), {0x80, 0x06, 0x08, 0x00, 0x10, 0x00}));
  Bytes pcm(320);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 3; ++i) h.session().postMicData(pcm.data(), 320);
  ASSERT_TRUE(h.waitFor([&] { return ch->micFrames().size() == 3; }));
  for (const Bytes& f : ch->micFrames()) {
    ASSERT_EQ(f.size(), 2u + 8u + 320u);
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(f[1], 0);
    EXPECT_EQ(Bytes(f.begin() + 10, f.end()), pcm);
  }
  EXPECT_EQ(h.count("mic -> phone: 1 chunks sent (320 bytes each)"), 1u);
  EXPECT_EQ(h.count("mic -> phone: "), 1u);
  ASSERT_TRUE(ch->micRequest(false, 5));
  ASSERT_TRUE(h.waitFor([&] { return h.logHas(">>> Microphone CLOSE request (max_unacked=5)"); }));
  ASSERT_TRUE(h.waitFor([&] {
    std::lock_guard<std::mutex> g(seen.mu);
    return seen.mic.size() == 2;
  }));
  h.session().postMicData(pcm.data(), 320);
  EXPECT_TRUE(h.session().micQueue.empty());
  unsigned answers = 0;
  for (const sim::AaMessageSeen& m : ch->messagesOn(14)) answers += m.id == 0x8006;
  EXPECT_EQ(answers, 1u);
  std::lock_guard<std::mutex> g(seen.mu);
  EXPECT_EQ(seen.mic, std::vector<bool>({true, false}));
}

TEST_F(Channels, SensorsNightModeAndDrivingStatus) {
  setenv("VYN_DRIVING_STATUS", "200", 1);
  ASSERT_TRUE(start());
  ASSERT_TRUE(h.waitFor([&] { return ch->sensorEvents().size() == 2; }));
  std::vector<Bytes> events = ch->sensorEvents();
  EXPECT_EQ(events[0], Bytes({0x80, 0x03, 0x52, 0x02, 0x08, 0x00}));
  EXPECT_EQ(vyn::test::protocDecodeRaw(Bytes(events[1].begin() + 2, events[1].end())),
            "13 {\n  1: 200\n}\n");
  EXPECT_TRUE(h.logHas(">>> SensorStartRequest (type=10)"));
  EXPECT_TRUE(h.logHas(">>> Sensor NIGHT_MODE event (is_night=0, car state unknown yet: day)"));
  EXPECT_TRUE(h.logHas(">>> Sensor DRIVING_STATUS event (status=200)"));
  EXPECT_TRUE(contains(ch->messagesOn(1), {0x80, 0x02, 0x08, 0x00}));

  // The car turns to night: the armed sensor reports it.
  h.session().postNightMode(true);
  ASSERT_TRUE(h.waitFor([&] { return ch->sensorEvents().size() == 3; }));
  EXPECT_EQ(ch->sensorEvents()[2], Bytes({0x80, 0x03, 0x52, 0x02, 0x08, 0x01}));
  EXPECT_TRUE(h.logHas(">>> Sensor NIGHT_MODE event (is_night=1, car day/night)"));
  h.session().postNightMode(true);  // unchanged: nothing more
  // Another sensor type: only the start response.
  ASSERT_TRUE(ch->sensorStart(7));
  ASSERT_TRUE(h.waitFor([&] { return h.logHas(">>> SensorStartRequest (type=7)"); }));
  ASSERT_TRUE(ch->message(1, 0x8001, Bytes()));
  ASSERT_TRUE(h.waitFor([&] { return h.logHas(">>> SensorStartRequest (type=4294967295)"); }));
  // One more request as a fence: once its answer is here, whatever the session sent for the
  // requests before it has arrived.
  ASSERT_TRUE(ch->sensorStart(7));
  auto responses = [&] {
    unsigned n = 0;
    for (const sim::AaMessageSeen& m : ch->messagesOn(1)) n += m.id == 0x8002;
    return n;
  };
  ASSERT_TRUE(h.waitFor([&] { return responses() == 5; }));
  EXPECT_EQ(ch->sensorEvents().size(), 3u);
}

TEST_F(Channels, NavigationFocusMediaStatusAndGoodbye) {
  registerAll();
  ASSERT_TRUE(start());
  ASSERT_TRUE(ch->message(10, 0x8003, {0x08, 0x01}));
  ASSERT_TRUE(ch->message(10, 0x8006, {}));
  ASSERT_TRUE(ch->message(10, 0x8003, {0x08, 0x02}));
  ASSERT_TRUE(h.waitFor([&] {
    std::lock_guard<std::mutex> g(seen.mu);
    return seen.nav.size() == 3;
  }));
  {
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_EQ(seen.nav[0], std::make_pair(uint16_t{0x8003}, Bytes({0x08, 0x01})));
    EXPECT_EQ(seen.nav[1], std::make_pair(uint16_t{0x8006}, Bytes()));
    EXPECT_TRUE(seen.navNullBody);
  }
  EXPECT_TRUE(h.logHas("nav status ch10: msg 0x8003 (4 bytes) guidance ACTIVE"));
  EXPECT_TRUE(h.logHas("nav status ch10: msg 0x8003 (4 bytes) guidance inactive"));
  EXPECT_FALSE(h.logHas("msg 0x8006"));  // the second message of the process: not a 50th

  ASSERT_TRUE(ch->videoFocusRequest(2, 7));
  ASSERT_TRUE(h.waitFor([&] {
    std::lock_guard<std::mutex> g(seen.mu);
    return !seen.focus.empty();
  }));
  EXPECT_TRUE(h.logHas(">>> VideoFocusRequest on Channel 6: mode=2 (native / exit to car) reason=7"));
  h.session().postVideoFocus(true);
  ASSERT_TRUE(h.waitFor([&] { return ch->focusIndications().size() == 3; }));
  std::vector<std::pair<uint32_t, uint32_t>> f = ch->focusIndications();
  EXPECT_EQ(f[0], std::make_pair(1u, 0u));  // after the video setup
  EXPECT_EQ(f[1], std::make_pair(2u, 0u));  // the answer to the request
  EXPECT_EQ(f[2], std::make_pair(1u, 1u));  // the car's own, unrequested
  // The session logs the send after it: the phone may hold the frame before the line is written.
  EXPECT_TRUE(h.waitFor([&] { return h.logHas("video focus -> phone: FOCUSED/projected (unrequested) sent"); }));
  {
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_EQ(seen.focus[0], std::make_pair(false, 7u));
  }

  ASSERT_TRUE(ch->message(12, 0x8001, {0x08, 0x03}));
  ASSERT_TRUE(h.waitFor([&] { return h.logHas("media status ch12: state 3"); }));
  ASSERT_TRUE(ch->message(3, 0x8009, {}));
  ASSERT_TRUE(h.waitFor([&] { return h.logHas("Channel 3 Message: ID=0x8009, Len=2"); }));

  h.session().postByeBye();
  ASSERT_TRUE(h.waitFor([&] { return h.phone().closed(); }));
  EXPECT_TRUE(h.waitFor([&] { return h.logHas("ByeByeRequest -> phone: sent"); }));
  EXPECT_EQ(h.phone().byeByeReason(), 1);
}

TEST_F(Channels, DiscoveryResponseAndOffers) {
  setenv("VYN_WIRELESS", "0", 1);
  unsetenv("VYN_SDR_IDENTITY");
  ASSERT_TRUE(start());
  Bytes response = h.phone().discoveryResponse();
  ASSERT_GT(response.size(), 2u);
  EXPECT_EQ(response[0], 0x00);
  EXPECT_EQ(response[1], 0x06);
  EXPECT_FALSE(h.logHas("ServiceDiscovery identity:"));
  EXPECT_TRUE(h.logHas(">>> Sent Google DHU ServiceDiscoveryResponse ("));
  // The offers the session keeps are those of the body it sent.
  Bytes body(response.begin() + 2, response.end());
  for (uint32_t c : {8u, 9u, 16u}) {
    std::vector<vyn::AaAudioConfig> a = vyn::sdrAudioConfigs(body.data(), body.size(), c);
    std::vector<vyn::AaAudioConfig> b = h.session().offeredAudio[c];
    ASSERT_EQ(a.size(), b.size()) << c;
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].rate, b[i].rate);
  }
  EXPECT_NE(vyn::test::protocDecodeRaw(body).find("<protoc failed"), 0u);
}

TEST_F(Channels, DiscoveryIdentityWhenAskedForWhateverTheWirelessWord) {
  setenv("VYN_WIRELESS", "0", 1);
  setenv("VYN_SDR_IDENTITY", "", 1);
  setenv("VYN_CAR_MAKE", "Testa", 1);
  ASSERT_TRUE(start());
  EXPECT_TRUE(h.logHas("ServiceDiscovery identity: Testa "));
  EXPECT_TRUE(h.logHas("(BT channel: none)"));
}

}  // namespace
