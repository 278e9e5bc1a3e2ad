// The session core against the simulated phone (OpenSSL TLS server) on a socket pair: the bytes
// of the happy path, the authentication gate and header checks, ping, ByeBye both ways, the
// receive time-out and history, the record check, and restarts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "aa_session.h"
#include "aa_session_harness.h"
#include "pb.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The receive time-out is read once per process: every session of this binary gives up after
// 2 s of silence.
const bool kTimeoutSet = [] {
  setenv("VYN_RX_TIMEOUT_S", "2", 1);
  // The frame-log counts below assume the quiet log; the verbose child asks for the other one.
  if (getenv("AA_SESSION_TEST_VERBOSE") != nullptr) {
    setenv("VYN_VERBOSE", "", 1);
  } else {
    unsetenv("VYN_VERBOSE");
  }
  unsetenv("VYN_AA_MINOR");
  return true;
}();

Bytes frame(uint8_t channel, uint8_t flags, const Bytes& payload) {
  Bytes f = {channel, flags, static_cast<uint8_t>(payload.size() >> 8),
             static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::string hex(const Bytes& b) {
  std::string s;
  char x[4];
  for (uint8_t v : b) {
    snprintf(x, sizeof x, "%02X ", v);
    s += x;
  }
  return s;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.ok()) << h.error();
    unsetenv("VYN_AA_MINOR");
  }
  // A phone that takes the session through the whole authentication.
  void startAuthenticated(sim::AaPhoneOptions o) {
    ASSERT_TRUE(h.start(o));
    ASSERT_TRUE(h.waitAuthenticated()) << h.phone().tlsError();
  }
  aatest::SessionHarness h;
};

TEST_F(SessionTest, HappyPathBytes) {
  struct Case {
    const char* minorEnv;
    uint8_t minor;
    const char* line;
  } cases[] = {
      {nullptr, 6, "[AASession] Sending VersionRequest (v1.6)...\n"},
      {"0x7", 7, "[AASession] Sending VersionRequest (v1.7, VYN_AA_MINOR)...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.minorEnv != nullptr) {
      setenv("VYN_AA_MINOR", c.minorEnv, 1);
    } else {
      unsetenv("VYN_AA_MINOR");
    }
    size_t before = h.count(c.line);
    ASSERT_TRUE(h.restart(h.phoneOptions()));
    ASSERT_TRUE(h.waitFor([&] { return !h.phone().discoveryResponse().empty(); }))
        << h.phone().tlsError();
    EXPECT_EQ(h.count(c.line), before + 1);

    std::vector<sim::AaFrameSeen> frames = h.phone().framesSeen();
    ASSERT_GE(frames.size(), 4u);
    // VersionRequest: channel 0, flags 03, 00 01 | major 1 | minor | 00 00.
    EXPECT_EQ(frames[0].channel, 0);
    EXPECT_EQ(frames[0].flags, 0x03);
    EXPECT_EQ(hex(frames[0].payload), hex({0x00, 0x01, 0x00, 0x01, 0x00, c.minor, 0x00, 0x00}));
    EXPECT_EQ(h.phone().carMinor(), c.minor);

    // Then the handshake flights in the clear, the plain AuthComplete, and the encrypted answer.
    size_t i = 1;
    int handshakes = 0;
    for (; i < frames.size() && frames[i].messageId == 0x0003; ++i, ++handshakes) {
      EXPECT_EQ(frames[i].channel, 0);
      EXPECT_EQ(frames[i].flags, 0x03);
    }
    EXPECT_GE(handshakes, 2);  // ClientHello; certificate, key exchange, verify, finished
    ASSERT_LT(i + 1, frames.size());
    EXPECT_EQ(frames[i].flags, 0x03);
    EXPECT_EQ(hex(frames[i].payload), hex({0x00, 0x04, 0x08, 0x00}));
    EXPECT_EQ(frames[i + 1].channel, 0);
    EXPECT_EQ(frames[i + 1].flags, 0x0B);
    // The answer's content belongs to the discovery response; here only that it came whole.
    Bytes answer = h.phone().discoveryResponse();
    ASSERT_GT(answer.size(), 100u);
    EXPECT_EQ(answer[0], 0x00);
    EXPECT_EQ(answer[1], 0x06);
    EXPECT_EQ(h.phone().authCompleteStatus(), 0);
    EXPECT_EQ(h.phone().carCertificateSubject().find("car.test") != std::string::npos, true)
        << h.phone().carCertificateSubject();
    EXPECT_TRUE(h.session().isRunning());
  }
  EXPECT_TRUE(h.logHas("[Feature] aa_version: asked 1.6, phone 1.7, status 0\n"));
  EXPECT_TRUE(h.logHas("[Feature] aa_version: asked 1.7, phone 1.7, status 0\n"));
  EXPECT_TRUE(h.logHas("[AASession] >>> TLS Handshake Complete! Sending AuthCompleteNotification...\n"
                       "[AASession] Sent AuthCompleteNotification (Flags=0x03, 4 bytes).\n"
                       "[AASession] >>> Awaiting ServiceDiscoveryRequest from phone...\n"));
  EXPECT_TRUE(h.logHas("[AASession] >>> Received ServiceDiscoveryRequest from phone! Sending "
                       "ServiceDiscoveryResponse...\n"));
}

// Each case drives the session into a phase and sends what that phase must refuse.
TEST_F(SessionTest, GateAndHeaderCasesEndTheSession) {
  const std::string kInvalid = "[AASession] Invalid channel, empty frame or premature encryption.\n";
  const std::string kRejected = "[AASession] Message rejected in current authentication phase.\n";
  struct Case {
    const char* name;
    bool authenticate;                 // go through the handshake first
    Bytes raw;                         // frame bytes injected (version phase)
    Bytes encrypted;                   // or a message the phone sends encrypted (authenticated)
    Bytes plain;                       // or a message the phone sends in the clear (authenticated)
    std::string line;
  } cases[] = {
      {"plain message after authentication", true, {}, {}, {0x00, 0x05}, kRejected},
      {"one-byte message after authentication", true, {}, {0x00}, {}, kRejected},
      {"SSL handshake after authentication", true, {}, {0x00, 0x03, 0x16}, {}, kRejected},
      {"encrypted frame in the version phase", false, frame(0, 0x0B, {0x00, 0x0B}), {}, {}, kInvalid},
      {"channel 32", false, frame(32, 0x03, {0x00, 0x0B}), {}, {}, kInvalid},
      {"zero length", false, {0x00, 0x03, 0x00, 0x00}, {}, {}, kInvalid},
      {"service message before authentication", false, frame(3, 0x03, {0x80, 0x00}), {}, {}, kRejected},
      {"fragment before authentication", false,
       {0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x0B},  {}, {},
       "[AASession] Fragmented message on channel 0 before authentication: refused.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::AaPhoneOptions o = h.phoneOptions();
    if (!c.authenticate) o.versionSilent = true;
    int ends = h.disconnects();
    size_t lines = h.count(c.line);
    ASSERT_TRUE(h.restart(o));
    if (c.authenticate) {
      ASSERT_TRUE(h.waitAuthenticated()) << h.phone().tlsError();
      ASSERT_TRUE(h.waitFor([&] { return !h.phone().discoveryResponse().empty(); }));
      if (!c.encrypted.empty()) {
        ASSERT_TRUE(h.phone().sendEncrypted(0, c.encrypted.data(), c.encrypted.size()));
      } else {
        ASSERT_TRUE(h.phone().sendPlain(0, 0x03, c.plain.data(), c.plain.size()));
      }
    } else {
      ASSERT_TRUE(h.waitFor([&] { return h.phone().versionRequests() == 1; }));
      h.injectRaw(c.raw);
    }
    ASSERT_TRUE(h.waitFor([&] { return h.disconnects() == ends + 1; }));
    EXPECT_EQ(h.count(c.line), lines + 1);
    EXPECT_FALSE(h.session().isRunning());
  }
}

TEST_F(SessionTest, VersionResponseRefusals) {
  struct Case {
    const char* name;
    uint16_t major, status;
    Bytes raw;  // a whole answer instead of the phone's
    const char* line;  // null: the session ends without a line of its own
  } cases[] = {
      {"major 2", 2, 0, {}, "[AASession] Protocol refused: 2.7 status=0\n"},
      {"status 1", 1, 1, {}, "[AASession] Protocol refused: 1.7 status=1\n"},
      {"seven bytes", 1, 0, frame(0, 0x03, {0x00, 0x02, 0x00, 0x01, 0x00, 0x07, 0x00}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::AaPhoneOptions o = h.phoneOptions();
    o.versionMajor = c.major;
    o.versionStatus = c.status;
    o.versionAnswerRaw = c.raw;
    int ends = h.disconnects();
    size_t refused = h.count("Protocol refused");
    size_t terminated = h.count("[AASession] Session loop terminated.\n");
    ASSERT_TRUE(h.restart(o));
    ASSERT_TRUE(h.waitFor([&] { return h.disconnects() == ends + 1; }));
    EXPECT_EQ(h.count("[AASession] Session loop terminated.\n"), terminated + 1);
    if (c.line != nullptr) {
      EXPECT_EQ(h.count(c.line), 1u);
    } else {
      EXPECT_EQ(h.count("Protocol refused"), refused);
    }
    EXPECT_EQ(h.plainFrames(0x0003).size(), 0u) << "no handshake after a refused version";
  }
}

TEST_F(SessionTest, TlsFailuresEndTheSession) {
  struct Case {
    const char* name;
    bool noPeerSetting;  // the car's TLS settings are incomplete
    bool strangerPhone;  // the phone's certificate comes from another CA
    const char* line;
  } cases[] = {
      {"no peer setting", true, false,
       "[AASession] TLS initialization failed: VYN_AA_TLS_CERT/KEY/CA/PEER are required (no "
       "fallback identity)\n"},
      {"phone from an unknown CA", false, true, "[AASession] TLS handshake failed: TLS handshake: -9984 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::AaPhoneOptions o = h.phoneOptions();
    if (c.strangerPhone) {
      o.tlsCert = h.pki().strangerCert();
      o.tlsKey = h.pki().strangerKey();
    }
    if (c.noPeerSetting) unsetenv("VYN_AA_TLS_PEER");
    int ends = h.disconnects();
    ASSERT_TRUE(h.restart(o));
    bool ended = h.waitFor([&] { return h.disconnects() == ends + 1; });
    setenv("VYN_AA_TLS_PEER", "chain", 1);
    ASSERT_TRUE(ended);
    EXPECT_EQ(h.count(c.line), 1u);
    EXPECT_EQ(h.plainFrames(0x0004).size(), 0u) << "no AuthComplete after a TLS failure";
  }
}

TEST_F(SessionTest, PingAnsweredInTheClearInEveryPhase) {
  struct Case {
    Bytes ping;
    Bytes answer;
  } cases[] = {
      {{0x00, 0x0B, 0x08, 0x96, 0x01}, {0x00, 0x0C, 0x08, 0x96, 0x01}},
      {{0x00, 0x0B}, {0x00, 0x0C}},
      {{0x00, 0x0B, 0x10, 0x01}, {0x00, 0x0C}},  // field 2 first: the id alone
      // A varint that never ends is cut at 16 bytes.
      {{0x00, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF},
       {0x00, 0x0C, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF}},
  };
  // Version phase: the phone stays silent, the ping comes as a raw plain frame. (The simulated
  // phone gives up on anything but its own messages before the link is up, so one ping each.)
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.ping));
    sim::AaPhoneOptions silent = h.phoneOptions();
    silent.versionSilent = true;
    ASSERT_TRUE(h.restart(silent));
    ASSERT_TRUE(h.waitFor([&] { return h.phone().versionRequests() == 1; }));
    h.injectRaw(frame(0, 0x03, c.ping));
    ASSERT_TRUE(h.waitFor([&] { return h.plainFrames(0x000C).size() == 1; }));
    EXPECT_EQ(h.plainFrames(0x000C)[0].flags, 0x03);
    EXPECT_EQ(hex(h.plainFrames(0x000C)[0].payload), hex(c.answer));
    EXPECT_TRUE(h.session().isRunning());
  }

  // Handshake phase: a phone without a TLS identity never answers the ClientHello.
  sim::AaPhoneOptions noTls = h.phoneOptions();
  noTls.tlsCert.clear();
  ASSERT_TRUE(h.restart(noTls));
  ASSERT_TRUE(h.waitFor([&] { return h.session().phase() == vyn::AuthPhase::kHandshake; }));
  size_t pings = h.count(">>> Received PingRequest");
  h.injectRaw(frame(0, 0x03, cases[0].ping));
  ASSERT_TRUE(h.waitFor([&] { return h.count(">>> Received PingRequest") == pings + 1; }));
  EXPECT_TRUE(h.session().isRunning());

  // Authenticated phase: an encrypted ping is answered in the clear too.
  ASSERT_TRUE(h.restart(h.phoneOptions()));
  ASSERT_TRUE(h.waitAuthenticated()) << h.phone().tlsError();
  ASSERT_TRUE(h.phone().sendEncrypted(0, cases[0].ping.data(), cases[0].ping.size()));
  ASSERT_TRUE(h.waitFor([&] { return h.plainFrames(0x000C).size() == 1; }));
  EXPECT_EQ(hex(h.plainFrames(0x000C)[0].payload), hex(cases[0].answer));
  EXPECT_EQ(h.plainFrames(0x000C)[0].flags, 0x03);
  EXPECT_TRUE(h.session().isRunning());
}

// However the socket cuts the phone's bytes, every frame is taken whole and once: several frames
// in one write, a frame one byte per write, a frame whose header closes a write.
TEST_F(SessionTest, FramesAreTakenWholeHoweverTheBytesArrive) {
  sim::AaPhoneOptions noTls = h.phoneOptions();
  noTls.tlsCert.clear();
  ASSERT_TRUE(h.restart(noTls));
  ASSERT_TRUE(h.waitFor([&] { return h.session().phase() == vyn::AuthPhase::kHandshake; }));
  const size_t pings = h.count(">>> Received PingRequest");
  const Bytes ping = frame(0, 0x03, {0x00, 0x0B, 0x08, 0x96, 0x01});
  Bytes three;
  for (int k = 0; k < 3; ++k) three.insert(three.end(), ping.begin(), ping.end());
  h.injectRaw(three);
  for (uint8_t b : ping) h.injectRaw({b});
  Bytes tail = ping;
  tail.insert(tail.end(), ping.begin(), ping.begin() + 4);  // a whole frame and the next header
  h.injectRaw(tail);
  h.injectRaw(Bytes(ping.begin() + 4, ping.end()));
  ASSERT_TRUE(h.waitFor([&] { return h.count(">>> Received PingRequest") >= pings + 6; }));
  EXPECT_EQ(h.count(">>> Received PingRequest"), pings + 6);
  // Large frames in one write of more than the receive buffer holds, so that frames end past
  // its end (the largest payload too): each is still taken whole, its own timestamp answered.
  Bytes burst;
  const size_t sizes[] = {60005, 65535, 50000, 65535, 61111, 65535, 7};
  for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; ++k) {
    Bytes big = {0x00, 0x0B, 0x08, static_cast<uint8_t>(0x10 + k)};
    big.resize(sizes[k], static_cast<uint8_t>(0xA0 + k));
    const Bytes f = frame(0, 0x03, big);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  h.injectRaw(Bytes(burst.begin(), burst.begin() + 3));
  h.injectRaw(Bytes(burst.begin() + 3, burst.end()));
  ASSERT_TRUE(h.waitFor([&] { return h.count(">>> Received PingRequest") >= pings + 13; }));
  EXPECT_EQ(h.count(">>> Received PingRequest"), pings + 13);
  EXPECT_TRUE(h.session().isRunning());
}

TEST_F(SessionTest, ControlMessagesAndTheirAnswers) {
  struct Case {
    Bytes request;
    Bytes answer;  // encrypted answer on channel 0; empty: none
    const char* line;
  } cases[] = {
      {{0x00, 0x12, 0x08, 0x04}, {0x00, 0x13, 0x08, 0x03},
       "[AASession] >>> Received AudioFocusRequest on Channel 0 (request=4)! Sending "
       "AudioFocusResponse(state=3)...\n[AASession] >>> Sent AudioFocusResponse (state=3)!\n"},
      {{0x00, 0x12, 0x08, 0x01}, {0x00, 0x13, 0x08, 0x01},
       "(request=1)! Sending AudioFocusResponse(state=1)...\n"},
      {{0x00, 0x12}, {0x00, 0x13, 0x08, 0x01}, "(request=0)! Sending AudioFocusResponse(state=1)...\n"},
      {{0x00, 0x0D, 0x08, 0x01}, {0x00, 0x0E, 0x08, 0x02},
       "[AASession] >>> NavigationFocusRequest (type=1) -> NavigationFocusResponse(PROJECTED) sent\n"},
      {{0x00, 0x0D}, {0x00, 0x0E, 0x08, 0x02}, "NavigationFocusRequest (type=-1)"},
      {{0x00, 0x11, 0x08, 0x01}, {}, "[AASession] >>> VoiceSessionRequest: START\n"},
      {{0x00, 0x11, 0x08, 0x02}, {}, "[AASession] >>> VoiceSessionRequest: STOP\n"},
      {{0x00, 0x11, 0x08, 0x07}, {}, "[AASession] >>> VoiceSessionRequest: ?\n"},
      {{0x00, 0x42, 0x01}, {}, "[AASession] Control Message RX: ID=0x0042, Len=3\n"},
  };
  startAuthenticated(h.phoneOptions());
  ASSERT_TRUE(h.waitFor([&] { return !h.phone().discoveryResponse().empty(); }));
  auto answers = [&] {
    std::vector<Bytes> out;
    for (const sim::AaMessageSeen& m : h.phone().messagesSeen()) {
      if (m.channel == 0 && m.encrypted && m.id != 0x0006) out.push_back(m.message);
    }
    return out;
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.request));
    size_t lines = h.count(c.line);
    ASSERT_TRUE(h.phone().sendEncrypted(0, c.request.data(), c.request.size()));
    ASSERT_TRUE(h.waitFor([&] { return h.count(c.line) == lines + 1; }));
    if (!c.answer.empty()) {
      ++expected;
      ASSERT_TRUE(h.waitFor([&] { return answers().size() == expected; }));
      EXPECT_EQ(hex(answers().back()), hex(c.answer));
    }
  }
  // Nothing else went back, and the session goes on.
  ASSERT_TRUE(h.phone().sendEncrypted(0, cases[0].request.data(), cases[0].request.size()));
  ASSERT_TRUE(h.waitFor([&] { return answers().size() == expected + 1; }));
  EXPECT_TRUE(h.session().isRunning());
}

TEST_F(SessionTest, ByeByeFromThePhone) {
  startAuthenticated(h.phoneOptions());
  const Bytes bye = {0x00, 0x0F, 0x08, 0x01};
  ASSERT_TRUE(h.phone().sendEncrypted(0, bye.data(), bye.size()));
  ASSERT_TRUE(h.waitEnded());
  EXPECT_TRUE(h.logHas("[AASession] >>> ByeByeRequest from the phone (reason=1 = quit, 0 media "
                       "frames this session): ByeByeResponse sent, ending the session\n"));
  ASSERT_TRUE(h.waitFor([&] {
    for (const sim::AaMessageSeen& m : h.phone().messagesSeen()) {
      if (m.id == 0x0010 && m.encrypted) return true;
    }
    return false;
  }));
  EXPECT_EQ(h.disconnects(), 1);
  h.stop();
  EXPECT_EQ(h.disconnects(), 1);
}

TEST_F(SessionTest, ByeByeFromTheCar) {
  // Before the handshake nothing can be sent.
  sim::AaPhoneOptions silent = h.phoneOptions();
  silent.versionSilent = true;
  ASSERT_TRUE(h.start(silent));
  ASSERT_TRUE(h.waitFor([&] { return h.phone().versionRequests() == 1; }));
  h.session().postByeBye();
  ASSERT_TRUE(h.waitFor([&] { return h.logHas("ByeByeRequest -> phone: not sent (no encrypted session)"); }));

  ASSERT_TRUE(h.restart(h.phoneOptions()));
  ASSERT_TRUE(h.waitAuthenticated()) << h.phone().tlsError();
  int ends = h.disconnects();
  h.session().postByeBye();
  ASSERT_TRUE(h.waitFor([&] { return h.disconnects() == ends + 1; }));
  EXPECT_EQ(h.phone().byeByeReason(), 1);
  EXPECT_TRUE(h.logHas("[AASession] ByeByeRequest -> phone: sent\n"));
  EXPECT_TRUE(h.logHas("[AASession] >>> ByeByeResponse from the phone: ending the session cleanly\n"));
}

TEST_F(SessionTest, LedgerAcksAndUnderflowsGoOutEncrypted) {
  h.session().setDeferredAudioAcks(true);
  h.session().setUnderflowReports(true);
  startAuthenticated(h.phoneOptions());
  ASSERT_TRUE(h.waitFor([&] { return !h.phone().discoveryResponse().empty(); }));
  uint64_t before = vyn::wallNs();
  ASSERT_TRUE(h.session().ledger().onFrame(9, 3840));
  uint64_t after = vyn::wallNs();
  auto seen = [&](uint16_t id) {
    std::vector<sim::AaMessageSeen> out;
    for (const sim::AaMessageSeen& m : h.phone().messagesSeen()) {
      if (m.id == id && m.channel == 9 && m.encrypted) out.push_back(m);
    }
    return out;
  };
  h.session().postAudioConsumed(9, 3000);  // not yet played: nothing due
  h.session().postAudioUnderflow(9);
  ASSERT_TRUE(h.waitFor([&] { return seen(0x800B).size() == 1; }));
  EXPECT_EQ(hex(seen(0x800B)[0].message), hex({0x80, 0x0B, 0x08, 0x00}));
  EXPECT_TRUE(seen(0x8004).empty());
  h.session().postAudioConsumed(9, 840);
  ASSERT_TRUE(h.waitFor([&] { return seen(0x8004).size() == 1; }));
  const Bytes ack = seen(0x8004)[0].message;
  uint64_t session = 99, count = 0, ts = 0;
  ASSERT_TRUE(vyn::firstVarintField(ack.data() + 2, ack.size() - 2, 1, session));
  ASSERT_TRUE(vyn::firstVarintField(ack.data() + 2, ack.size() - 2, 2, count));
  ASSERT_TRUE(vyn::firstVarintField(ack.data() + 2, ack.size() - 2, 3, ts));
  EXPECT_EQ(session, 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_GE(ts + 1000000, before);  // the frame's receive time on the wall clock
  EXPECT_LE(ts, after + 1000000);
  EXPECT_TRUE(h.logHas("[AASession] media ran dry: AudioUnderflowNotification (0x800b) #1 to the "
                       "phone sent\n"));
}

TEST_F(SessionTest, StartOnARunningSessionReplacesIt) {
  sim::AaPhoneOptions silent = h.phoneOptions();
  silent.versionSilent = true;
  ASSERT_TRUE(h.start(silent));
  ASSERT_TRUE(h.waitFor([&] { return h.phone().versionRequests() == 1; }));
  h.session().nightMode = 1;
  h.session().mediaFrames = 7;
  ASSERT_TRUE(h.restart(h.phoneOptions()));
  EXPECT_EQ(h.disconnects(), 1);  // called by start, once
  ASSERT_TRUE(h.waitAuthenticated()) << h.phone().tlsError();
  EXPECT_EQ(h.session().mediaFrames, 0u);
  EXPECT_EQ(h.session().nightMode, 1);  // the car's day/night outlives sessions
  h.stop();
  EXPECT_EQ(h.disconnects(), 1);  // stop never calls it
  h.stop();                       // idempotent
  EXPECT_FALSE(h.session().isRunning());
}

TEST_F(SessionTest, SilentPhoneEndsDespitePostsFromOtherThreads) {
  // The phone answers nothing but a few pings; another thread keeps waking the session.
  struct Case {
    int pings;
    const char* historyLine;
    size_t entries;
  } cases[] = {
      {5, "[AASession] last 5 of 5 frames from the phone (s since the session started):\n", 5},
      {20, "[AASession] last 12 of 20 frames from the phone (s since the session started):\n", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pings);
    sim::AaPhoneOptions silent = h.phoneOptions();
    silent.versionSilent = true;
    h.session().setUnderflowReports(true);
    int ends = h.disconnects();
    size_t before = h.count(" ch 0 flags 0x03 len 2 msg 0x000B\n");
    ASSERT_TRUE(h.restart(silent));
    ASSERT_TRUE(h.waitFor([&] { return h.phone().versionRequests() == 1; }));
    for (int i = 0; i < c.pings; ++i) h.injectRaw(frame(0, 0x03, {0x00, 0x0B}));
    auto started = std::chrono::steady_clock::now();
    std::atomic<bool> posting{true};
    std::thread poster([&] {
      while (posting) {
        h.session().postAudioUnderflow(9);
        h.session().wakeSessionThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    bool ended = h.waitFor([&] { return h.disconnects() == ends + 1; }, 8000);
    posting = false;
    poster.join();
    ASSERT_TRUE(ended) << "wake-ups kept a silent session alive";
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 4.0);
    EXPECT_TRUE(h.logHas("[AASession] No data from phone for 2 s: treating session as dead.\n"));
    EXPECT_TRUE(h.logHas(c.historyLine));
    EXPECT_EQ(h.count(" ch 0 flags 0x03 len 2 msg 0x000B\n"), before + c.entries);
  }
}

TEST_F(SessionTest, BytesThatArriveWhileTheSessionIsBusyAreNotSilence) {
  // A callback holds the session thread past the receive time-out while the phone keeps talking.
  static std::atomic<int> calls{0};
  calls = 0;
  h.session().setNavStatusCallback(
      [](uint16_t, const uint8_t*, uint32_t, void*) {
        if (calls++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2600));
      },
      nullptr);
  startAuthenticated(h.phoneOptions());
  const Bytes nav = {0x80, 0x01, 0x08, 0x01};
  const Bytes ping = {0x00, 0x0B, 0x08, 0x05};
  ASSERT_TRUE(h.phone().sendEncrypted(10, nav.data(), nav.size()));
  ASSERT_TRUE(h.waitFor([&] { return calls.load() == 1; }));
  ASSERT_TRUE(h.phone().sendEncrypted(0, ping.data(), ping.size()));
  ASSERT_TRUE(h.waitFor([&] { return h.plainFrames(0x000C).size() == 1; }));
  EXPECT_FALSE(h.logHas("treating session as dead"));
  EXPECT_TRUE(h.session().isRunning());
}

// Run by SessionFrameLog.LargeMessageReassembledOnceAndStreamChannelsLogLimited in a process of
// its own: the frame-log counters count the frames of the whole process.
TEST_F(SessionTest, DISABLED_LargeMessageChild) {
  sim::AaPhoneOptions o = h.phoneOptions();
  o.tlsCiphers = "ECDHE-ECDSA-AES128-GCM-SHA256";  // explicit nonce: the record sequence
  startAuthenticated(o);
  // 40000 bytes go as FIRST (with the total), a middle and a LAST frame, one record each.
  Bytes big(40000, 0x5A);
  big[0] = 0x12;
  big[1] = 0x34;
  ASSERT_TRUE(h.phone().sendEncrypted(3, big.data(), big.size()));
  // 301 small messages on the video channel.
  const Bytes small = {0x81, 0x23, 0x08, 0x01};
  for (int i = 0; i < 301; ++i) ASSERT_TRUE(h.phone().sendEncrypted(6, small.data(), small.size()));
  ASSERT_TRUE(h.waitFor([&] { return h.count("Channel 6 Message: ID=0x8123, Len=4\n") == 301; }));
  EXPECT_EQ(h.count("[AASession] Channel 3 Message: ID=0x1234, Len=40000\n"), 1u);
  EXPECT_EQ(h.count("[AASession] Frame RX (EXTENDED FIRST): Ch=3, Flags=0x09, Len="), 1u);
  EXPECT_EQ(h.count("[AASession] Frame RX: Ch=6, Flags=0x0B, Len="), 31u);  // 1-30 and the 301st
  // Every record after the first 32 has the expected header and sequence: no line.
  EXPECT_EQ(h.count("[AASession] TLS record "), 32u);
  EXPECT_EQ(h.count("SEQUENCE JUMP"), 0u);
  EXPECT_EQ(h.count("[AASession] TLS records of "), 1u);
  EXPECT_EQ(h.count("-AES-128-GCM-SHA256 carry their sequence: checked\n"), 1u);
  EXPECT_GE(h.session().tlsRecordsChecked(), 305u);
  // The message dump of a logged frame: 16 bytes and "...".
  EXPECT_TRUE(h.logHas("            Data: 12 34 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A ...\n"));
}

// Run by VerboseLogsEveryFrame in a process of its own (the switch is read once per process).
TEST_F(SessionTest, DISABLED_VerboseChild) {
  ASSERT_STREQ(getenv("VYN_VERBOSE"), "");
  startAuthenticated(h.phoneOptions());
  const Bytes small = {0x81, 0x23, 0x08, 0x01};
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(h.phone().sendEncrypted(6, small.data(), small.size()));
  ASSERT_TRUE(h.waitFor([&] { return h.count("Channel 6 Message: ID=0x8123, Len=4\n") == 40; }));
  EXPECT_EQ(h.count("[AASession] Frame RX: Ch=6, Flags=0x0B, Len="), 40u);
}

// Runs one disabled test of this binary in a fresh process (the verbose switch and the frame-log
// counters belong to the process), so that it sees the same counts however often and in whatever
// order this binary runs its tests; its output is shown when it fails.
void runInFreshProcess(const std::string& test, const std::string& env = "") {
  std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
  char out[] = "/tmp/vyn-aa-session-child-XXXXXX";
  int fd = mkstemp(out);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string cmd = env + " '" + self + "' --gtest_also_run_disabled_tests --gtest_repeat=1 " +
                    "--gtest_filter=" + test + " > '" + out + "' 2>&1";
  int status = system(cmd.c_str());
  std::ifstream f(out);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  unlink(out);
  EXPECT_EQ(status, 0) << cmd << "\n" << text;
}

TEST(SessionFrameLog, LargeMessageReassembledOnceAndStreamChannelsLogLimited) {
  runInFreshProcess("SessionTest.DISABLED_LargeMessageChild");
}

TEST(SessionVerbose, VerboseLogsEveryFrame) {
  runInFreshProcess("SessionTest.DISABLED_VerboseChild", "AA_SESSION_TEST_VERBOSE=1");
}

// ChaCha20-Poly1305 records carry ciphertext where a GCM record carries its sequence: no record
// is a jump, the kind is said once, and only the first 32 records print their line.
TEST_F(SessionTest, RecordsWithoutExplicitSequenceAreNoJumps) {
  sim::AaPhoneOptions o = h.phoneOptions();
  o.tlsCiphers = "ECDHE-ECDSA-CHACHA20-POLY1305";
  startAuthenticated(o);
  EXPECT_NE(h.phone().tlsCipher().find("CHACHA20"), std::string::npos) << h.phone().tlsCipher();
  const Bytes small = {0x81, 0x23, 0x08, 0x01};
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(h.phone().sendEncrypted(5, small.data(), small.size()));
  ASSERT_TRUE(h.waitFor([&] { return h.count("Channel 5 Message: ID=0x8123, Len=4\n") == 400; }));
  EXPECT_EQ(h.count("SEQUENCE JUMP"), 0u);
  EXPECT_EQ(h.count("[AASession] TLS record "), 32u);
  EXPECT_EQ(h.count("[AASession] TLS records of "), 1u);
  EXPECT_EQ(h.count("-CHACHA20-POLY1305-SHA256 carry no explicit sequence: only their headers are "
                    "checked\n"),
            1u);
}

TEST_F(SessionTest, ShortEncryptedRecordIsReported) {
  startAuthenticated(h.phoneOptions());
  // The discovery request (the phone's first record) has been handled once the answer is there.
  ASSERT_TRUE(h.waitFor([&] { return !h.phone().discoveryResponse().empty(); }));
  size_t checked = h.session().tlsRecordsChecked();
  h.injectRaw(frame(0, 0x0B, Bytes(12, 0x17)));
  std::string line = "[AASession] TLS record " + std::to_string(checked + 1) + " on ch 0: only 12 bytes\n";
  ASSERT_TRUE(h.waitFor([&] { return h.logHas(line); }));
}

TEST(SessionWithoutWakePipe, ByeByeAndFocusAreDroppedWithTheirLines) {
  // No descriptor left for the pipe while the session is built.
  int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  close(lowest);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  vyn::AASession session;
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(session.wakeRead, -1);
  EXPECT_EQ(session.wakeWrite, -1);

  testing::internal::CaptureStdout();
  session.postByeBye();
  session.postVideoFocus(true);
  session.postVideoFocus(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[AASession] ByeByeRequest not sent (no wake pipe)\n"
            "[AASession] video focus PROJECTED not sent (no wake pipe: VYN_TOUCH_FWD=0)\n"
            "[AASession] video focus NATIVE not sent (no wake pipe: VYN_TOUCH_FWD=0)\n");
  EXPECT_FALSE(session.byeByeRequested);
  EXPECT_EQ(session.videoFocusRequest, 0);
}

TEST(SessionSettings, ReceiveTimeOut) {
  struct Case {
    const char* text;
    uint32_t ms;
  } cases[] = {{nullptr, 2000}, {"", 2000},        {"10", 10000},  {"0", 0},
               {"-5", 0},       {"3600", 3600000}, {"3601", 3600000},
               {"99999999999999999999999", 3600000}, {"-99999999999999999999", 0},
               {"abc", 0},      {"5x", 5000},      {" 7", 7000}};
  for (const Case& c : cases) {
    EXPECT_EQ(vyn::rxTimeoutFromText(c.text), c.ms) << (c.text ? c.text : "(unset)");
  }
}

TEST(SessionSettings, MinorVersion) {
  struct Case {
    const char* text;
    uint16_t minor;
  } cases[] = {{nullptr, 6}, {"", 6}, {"0x7", 7}, {"abc", 6}, {"70000", 65535},
               {"-5", 0},    {"010", 8}, {"12", 12}, {"99999999999999999999", 65535}};
  for (const Case& c : cases) {
    EXPECT_EQ(vyn::aaMinorFromText(c.text), c.minor) << (c.text ? c.text : "(unset)");
  }
}

}  // namespace
