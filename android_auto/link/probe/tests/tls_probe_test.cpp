// The TLS and discovery probe against the simulated phone (its OpenSSL server), over an
// in-process transfer function that behaves like the bulk pipes.
#include "tls_probe.h"

#include "aa_phone.h"
#include "test_pki.h"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// carIdentity() and phoneOptions() dereference this. The varint and walk tests at the end have no
// fixture and must not call them.
sim::TestPki* pki = nullptr;  // the process's test certificates, set by each fixture

// The probe runs inside this process and reads these variables in vyn_tls_probe_init(), so call
// this before it. The values stay set after a test; a test that needs another peer has to set it
// again.
void carIdentity(const std::string& peer) {
  ::setenv("VYN_AA_TLS_CERT", pki->carCert().c_str(), 1);
  ::setenv("VYN_AA_TLS_KEY", pki->carKey().c_str(), 1);
  ::setenv("VYN_AA_TLS_CA", pki->caCert().c_str(), 1);
  ::setenv("VYN_AA_TLS_PEER", peer.c_str(), 1);
}

// The bulk pipes: OUT goes into the phone, IN takes what the phone has queued; a read with
// nothing queued fails as a timed-out transfer would.
struct Pipes {
  // Borrowed; the phone must outlive the run.
  sim::AaPhone* phone = nullptr;
  unsigned sends = 0;
  unsigned failSend = 0;  // ordinal of a send that fails (0: none)
  size_t chunkAfterAuth = 0;  // most bytes per read once the AuthComplete went (0: no limit)
};

// On entry *length is the number of bytes to send or the room for a read; after a successful read
// it is the number of bytes received. It is left alone on failure.
bool pipeTransfer(void* context, int direction, uint8_t* data, size_t* length) {
  Pipes* p = static_cast<Pipes*>(context);
  if (direction == 0) {
    // Counting comes first, so ordinals start at 1 and a failSend of 0 matches nothing. The
    // failing send is counted too, but its bytes never reach the phone.
    if (++p->sends == p->failSend) return false;
    p->phone->fromCar(data, *length);
    return true;
  }
  size_t cap = *length;
  // The limit waits for the AuthComplete so that only the discovery request is split and the
  // handshake reads keep their full size.
  if (p->chunkAfterAuth != 0 && p->phone->authCompleteSeen() && cap > p->chunkAfterAuth) {
    cap = p->chunkAfterAuth;
  }
  size_t n = p->phone->toCar(data, cap);
  if (n == 0) return false;
  *length = n;
  return true;
}

// Version exchange done by the caller of the probe.
void exchangeVersions(sim::AaPhone& phone) {
  // This goes straight into the phone and not through Pipes, so it is not counted in sends, yet it
  // is the first entry of framesSeen().
  const uint8_t req[] = {0x00, 0x03, 0x00, 0x08, 0x00, 0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00};
  phone.fromCar(req, sizeof req);
  uint8_t buf[64];
  // Empties the phone's queue. A version response left there would be the first thing the probe
  // reads where it expects the handshake.
  while (phone.toCar(buf, sizeof buf) != 0) {
  }
}

// Lines of the output that begin with "AA_" (the probe's), in order.
std::vector<std::string> statusLines(const std::string& out) {
  // The lines are stored without their newline, since they are matched one by one against
  // patterns.
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string l = out.substr(at, end - at);
    if (l.compare(0, 3, "AA_") == 0) lines.push_back(l);
    at = end + 1;
  }
  return lines;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

// None of these texts contains a character that fnmatch treats specially, so as patterns they
// match only themselves.
const char* kHandshakeOk = "AA_USB_TLS12_HANDSHAKE_OK peer_verified=1 no_auth_complete=1 no_projection=1";
const char* kAuthSent = "AA_AUTH_COMPLETE_SENT status=0 after_verified_tls=1";
const char* kProbeOk =
    "AA_DISCOVERY_PROBE_OK shutdown_request_sent=1 shutdown_ack_checked=0 no_projection=1";

// The last four members have defaults, so a row names only what it needs, but by position: a row
// that sets strangerPhone must also write out the two before it. With request left empty, the
// successful rows expect the phone's 32-byte request.
struct Case {
  const char* name;
  const char* faults;
  bool discover;
  int want;
  std::vector<std::string> lines;  // the status lines, as fnmatch patterns
  size_t chunkAfterAuth = 0;
  Bytes request = {};
  bool strangerPhone = false;
  bool wrongPin = false;
};

// The counts must agree, so an extra status line fails the case even if all the expected ones are
// there.
bool matches(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (::fnmatch(want[i].c_str(), got[i].c_str(), 0) != 0) return false;
  }
  return true;
}

// A stranger phone gets another certificate and key but still accepts the car's CA, so the
// handshake fails on the car's check of the phone and not the other way round.
sim::AaPhoneOptions phoneOptions(bool stranger = false) {
  sim::AaPhoneOptions o;
  o.tlsCert = stranger ? pki->strangerCert() : pki->phoneCert();
  o.tlsKey = stranger ? pki->strangerKey() : pki->phoneKey();
  o.tlsClientCa = pki->caCert();
  return o;
}

// result stays -1 when the client could not be made, which no case expects.
struct ProbeRun {
  int result = -1;
  std::string out;  // everything the probe and the client printed
};

// A fresh client, one run over the pipes, the client freed again.
ProbeRun runProbe(Pipes& pipes, bool discover) {
  ProbeRun r;
  ::testing::internal::CaptureStdout();
  bool made = vyn_tls_probe_init();
  if (made) r.result = vyn_tls_probe_run(pipeTransfer, &pipes, discover);
  // The capture ends before the EXPECT below, because a failure message printed during the capture
  // would land in r.out and not in the test log.
  r.out = ::testing::internal::GetCapturedStdout();
  vyn_tls_probe_free();
  EXPECT_TRUE(made) << r.out;
  return r;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki = &sim::sharedTestPki();
    ASSERT_TRUE(pki->ok()) << pki->error();
  }
  // Frees the client of a test that calls init itself. After runProbe() it is a second call in a
  // row, so vyn_tls_probe_free() has to accept having no client.
  void TearDown() override { vyn_tls_probe_free(); }
};

TEST_F(ProbeTest, AgainstTheSimulatedPhone) {
  const std::string request32 =
      "AA_SERVICE_DISCOVERY_REQUEST_OK encrypted=1 protobuf_bytes=32 fields=2 "
      "no_capabilities_sent=1";
  // The frames number in the failure lines includes a frame refused for its content or number: the
  // flood gives 17 with a limit of 16, the wrong message id gives 1. The encrypted frame is
  // refused before it is counted and gives 0. In the empty request, the two bytes are the message
  // id alone, which leaves 0 protobuf bytes and 0 fields.
  const std::vector<Case> cases = {
      {"discover", "", true, 0, {kHandshakeOk, kAuthSent, request32, kProbeOk}},
      {"handshake only", "", false, 0, {kHandshakeOk}},
      {"request split over many reads", "", true, 0, {kHandshakeOk, kAuthSent, request32, kProbeOk},
       7},
      {"empty request", "", true, 0,
       {kHandshakeOk, kAuthSent,
        "AA_SERVICE_DISCOVERY_REQUEST_OK encrypted=1 protobuf_bytes=0 fields=0 "
        "no_capabilities_sent=1",
        kProbeOk},
       0, {0x00, 0x05}},
      {"encrypted handshake frame", "handshake-encrypted", true, 3,
       {"AA_TLS_FRAME_REFUSED", "AA_USB_TLS_FAILED frames=0 bytes=*"}},
      {"handshake message with id 2", "handshake-id2", true, 3,
       {"AA_USB_TLS_FAILED frames=1 bytes=*"}},
      {"more than 16 handshake frames", "handshake-flood", false, 3,
       {"AA_USB_TLS_FAILED frames=17 bytes=* detail="}},
      {"discovery message id 6", "discovery-id6", true, 3,
       {kHandshakeOk, kAuthSent, "AA_DISCOVERY_MESSAGE_REFUSED"}},
      {"field of wire type 3", "discovery-wiretype3", true, 3,
       {kHandshakeOk, kAuthSent, "AA_DISCOVERY_MESSAGE_REFUSED"}},
      {"request in the clear", "discovery-plain", true, 3,
       {kHandshakeOk, kAuthSent, "AA_DISCOVERY_FRAME_REFUSED expected_encrypted_control=1"}},
      {"no request at all", "no-discovery", true, 3, {kHandshakeOk, kAuthSent}},
      {"phone of an unknown CA", "", true, 3,
       {"AA_USB_TLS_FAILED frames=1 bytes=* detail=TLS handshake: -9984 *"}, 0, {}, true},
      {"wrong pin", "", true, 3, {"AA_USB_TLS_FAILED frames=1 bytes=* detail=TLS handshake: -9984 *"},
       0, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pin is that of the car's own certificate while the phone shows its usual one, which the
    // CA does vouch for. The -9984 in that case therefore comes from the pin alone.
    carIdentity(c.wrongPin ? pki->pin(pki->carCert()) : "phone.test");
    sim::AaPhoneOptions o = phoneOptions(c.strangerPhone);
    o.faults = sim::parseAaPhoneFaults(c.faults);
    o.discoveryRequest = c.request;
    sim::AaPhone phone(o);
    // Must come before runProbe(), which starts directly with the TLS handshake.
    exchangeVersions(phone);
    Pipes pipes;
    pipes.phone = &phone;
    pipes.chunkAfterAuth = c.chunkAfterAuth;

    ProbeRun r = runProbe(pipes, c.discover);
    EXPECT_EQ(r.result, c.want) << r.out;
    std::vector<std::string> got = statusLines(r.out);
    EXPECT_TRUE(matches(got, c.lines)) << "got:\n" << join(got) << "want:\n" << join(c.lines);
    // The probe does not wait for an answer to its shutdown request, so only the phone can tell
    // whether the request arrived and could be decrypted.
    if (c.discover && c.want == 0) {
      EXPECT_EQ(phone.byeByeReason(), 1) << "the phone decrypts the ByeByeRequest";
      EXPECT_TRUE(phone.closed());
    }
    // Asks the phone itself and does not rely on the no_auth_complete=1 that the probe prints.
    if (!c.discover) {
      EXPECT_FALSE(phone.authCompleteSeen());
    }
  }
}

TEST_F(ProbeTest, FramesAsThePhoneSawThem) {
  carIdentity("chain");
  sim::AaPhone phone(phoneOptions());
  exchangeVersions(phone);
  Pipes pipes;
  pipes.phone = &phone;
  EXPECT_EQ(runProbe(pipes, true).result, 0);
  auto frames = phone.framesSeen();
  // Fatal because the indexing from the end below needs these frames.
  ASSERT_GE(frames.size(), 5u);  // version, ClientHello, client flight, AuthComplete, bye-bye
  // Covers the handshake frames only: with 5 frames, i takes the values 1 and 2, leaving the
  // version request in front and the AuthComplete and bye-bye behind. Writing i + 2 avoids an
  // unsigned subtraction.
  for (size_t i = 1; i + 2 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].flags, 0x03);
    EXPECT_EQ(frames[i].messageId, 0x0003);
  }
  const auto& auth = frames[frames.size() - 2];
  // The AuthComplete carries the same flags as the handshake frames and its payload is readable as
  // it stands: it is sent in the clear although TLS is up. The bye-bye after it has 0x0B, which is
  // 0x03 with 0x08 added, and is encrypted.
  EXPECT_EQ(auth.flags, 0x03);
  EXPECT_EQ(auth.payload, (Bytes{0x00, 0x04, 0x08, 0x00}));
  EXPECT_EQ(frames.back().flags, 0x0B);
  EXPECT_EQ(phone.authCompleteStatus(), 0);
}

TEST_F(ProbeTest, TransportFailures) {
  // 1: the ClientHello cannot be sent; 3: the AuthComplete cannot be sent (no line after the
  // handshake); 4: the ByeByeRequest cannot be sent.
  struct T {
    unsigned failSend;
    int want;
    std::vector<std::string> lines;
  };
  const std::string request32 =
      "AA_SERVICE_DISCOVERY_REQUEST_OK encrypted=1 protobuf_bytes=32 fields=2 "
      "no_capabilities_sent=1";
  // A full run makes four sends; the second, not tried here, is the client's remaining handshake
  // flight. Each row expects the lines of the steps completed before the failing send, so failing
  // the fourth still shows the discovery request as received.
  const T cases[] = {
      {1, 3, {"AA_USB_TLS_FAILED frames=0 bytes=0 detail="}},
      {3, 3, {kHandshakeOk}},
      {4, 3, {kHandshakeOk, kAuthSent, request32}},
  };
  for (const T& t : cases) {
    SCOPED_TRACE(t.failSend);
    carIdentity("chain");
    sim::AaPhone phone(phoneOptions());
    exchangeVersions(phone);
    Pipes pipes;
    pipes.phone = &phone;
    pipes.failSend = t.failSend;
    ProbeRun r = runProbe(pipes, true);
    EXPECT_EQ(r.result, t.want);
    // An exact comparison without patterns: in the first row the byte count must be 0 and the
    // detail empty.
    EXPECT_EQ(statusLines(r.out), t.lines) << r.out;
  }
}

TEST_F(ProbeTest, InitFailureAndMissingClient) {
  ::unsetenv("VYN_AA_TLS_CERT");
  ::testing::internal::CaptureStdout();
  // One missing variable is enough to fail, whatever earlier tests left in the other three.
  EXPECT_FALSE(vyn_tls_probe_init());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "AA_TLS_INIT_FAILED VYN_AA_TLS_CERT/KEY/CA/PEER are required (no fallback identity)\n");
  Pipes pipes;
  // pipes.phone is still null here, so a transfer that got as far as the phone would crash the
  // test; the sends counter confirms that none was tried.
  EXPECT_EQ(vyn_tls_probe_run(pipeTransfer, &pipes, true), 3);  // no client: nothing is sent
  EXPECT_EQ(pipes.sends, 0u);
  carIdentity("chain");
  ASSERT_TRUE(vyn_tls_probe_init());
  // Now a client exists but there is no transfer function, and the result is the same 3.
  // TearDown() frees this client.
  EXPECT_EQ(vyn_tls_probe_run(nullptr, &pipes, false), 3);
}

TEST(ProbeVarint, Table) {
  struct T {
    Bytes bytes;
    bool ok;
    uint64_t value;
    size_t end;
  };
  // Seven bits per byte, lowest first: 0x96 0x01 is 22 + 1 * 128 = 150. Nine bytes carry 63 bits,
  // so the tenth may add only one more: 0x01 completes the largest 64-bit value and 0x02
  // overflows. An eleventh byte is refused even when it adds nothing, and so is input that ends
  // while more bytes are announced.
  const T cases[] = {
      {{0x00}, true, 0, 1},
      {{0x96, 0x01}, true, 150, 2},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, true, ~uint64_t{0}, 10},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, false, 0, 0},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, 0, 0},
      {{0x80}, false, 0, 0},
      {{}, false, 0, 0},
  };
  for (const T& t : cases) {
    size_t pos = 0;
    // A start value that no row expects, so the 0x00 row proves that zero was really stored. For
    // refused input, pos and v are not checked.
    uint64_t v = 12345;
    EXPECT_EQ(vyn::tls_probe::varint(t.bytes, pos, v), t.ok);
    if (t.ok) {
      EXPECT_EQ(v, t.value);
      EXPECT_EQ(pos, t.end);
    }
  }
}

TEST(ProbeWalk, Table) {
  // 256 times field 1 with the value 1, two bytes each. The limit counts occurrences and not
  // different field numbers, so one more pair is too many.
  Bytes many;
  for (int i = 0; i < 256; ++i) {
    many.push_back(0x08);
    many.push_back(0x01);
  }
  Bytes tooMany = many;
  tooMany.push_back(0x08);
  tooMany.push_back(0x01);
  struct T {
    const char* name;
    Bytes bytes;
    bool ok;
    unsigned fields;
  };
  // A key is the field number times 8 plus the wire type: 0x1A is field 3 with type 2, followed by
  // its length. The largest field number, 2^29 - 1, gives the key 0xFFFFFFF8. The key of 2^35
  // would become 0 if cut to 32 bits, and the huge length is 2^32 - 1, which would wrap a 32-bit
  // sum with the position.
  const T cases[] = {
      {"empty", {}, true, 0},
      {"all four wire types", {0x08, 0x96, 0x01, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0x1A, 0x02, 'h', 'i',
                              0x25, 1, 2, 3, 4}, true, 4},
      {"256 fields", many, true, 256},
      {"257 fields", tooMany, false, 0},
      {"field number 0", {0x00, 0x01}, false, 0},
      {"largest field number", {0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, true, 1},
      {"key of 2^35", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}, false, 0},
      {"wire type 3", {0x0B}, false, 0},
      {"wire type 4", {0x0C}, false, 0},
      {"short fixed64", {0x09, 1, 2, 3}, false, 0},
      {"short fixed32", {0x0D, 1, 2, 3}, false, 0},
      {"length past the end", {0x0A, 0x05, 'a'}, false, 0},
      {"huge length", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false, 0},
      {"truncated varint value", {0x08, 0x80}, false, 0},
  };
  for (const T& t : cases) {
    // The vector starts out zeroed, so only the second id byte needs setting. The walk begins at
    // offset 2, behind the id.
    Bytes msg(2 + t.bytes.size());  // message id 0x0005, then the case's fields
    msg[1] = 0x05;
    std::copy(t.bytes.begin(), t.bytes.end(), msg.begin() + 2);
    // 999 is no expected count, so the empty row shows that the walk stores 0 itself. After a
    // refusal, fields is not checked.
    unsigned fields = 999;
    EXPECT_EQ(vyn::tls_probe::walkMessage(msg, 2, fields), t.ok) << t.name;
    if (t.ok) {
      EXPECT_EQ(fields, t.fields) << t.name;
    }
  }
}

}  // namespace
