// Lockdown requests and answers, pairing and the pair record's files, the session and carkit
// streams (TLS against OpenSSL's server), all against the test phone.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cp_lockdown.h"
#include "cp_util.h"
#include "carkit_service.h"
#include "iphone_lockdown.h"
#include "manual_clock.h"
#include "test_phone.h"
#include "shell_command.h"
#include "temp_dir.h"

namespace {

using vyn::test::Bytes;
using vyn::test::TestPhone;

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// --- answers and their lookup ------------------------------------------------------------------------

TEST(LockdownAnswer, ValuesAreFoundAsThePhoneWritesThem) {
  lockdown_set_answer(
      "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>EnableServiceSSL</key>\n\t<false/>\n"
      "\t<key>EnableSessionSSL</key>\r\n  <true/>\n"
      "\t<key>Port</key>\n\t<integer>49152</integer>\n"
      "\t<key>Value</key>\n\t<data>\n\tAAAA\n\tBBBB\n\t</data>\n"
      "\t<key>Empty</key>\n\t<string></string>\n"
      "\t<key>Twice</key><string>first</string><key>Twice</key><string>second</string>\n"
      "\t<key>Long</key>\n\t<string>0123456789</string>\n"
      "\t<key>Open</key>\n\t<string\n"
      "</dict>\n</plist>\n");
  struct Case {
    const char* key;
    size_t size;
    int found;
    const char* value;
  } cases[] = {
      {"EnableServiceSSL", 16, 1, "false"},
      {"EnableSessionSSL", 16, 1, "true"},
      {"Port", 16, 1, "49152"},
      {"Value", 64, 1, "\n\tAAAA\n\tBBBB\n\t"},
      {"Empty", 16, 1, ""},
      {"Twice", 16, 1, "first"},
      {"Long", 11, 1, "0123456789"},
      {"Long", 10, 0, ""},  // does not fit
      {"Missing", 16, 0, ""},
      {"Port</key>", 16, 0, ""},
  };
  for (const Case& c : cases) {
    char out[64] = "";
    EXPECT_EQ(plist_value(c.key, out, c.size), c.found) << c.key;
    if (c.found) {
      EXPECT_STREQ(out, c.value) << c.key;
    }
  }
  char err[64];
  EXPECT_EQ(lockdown_error(err, sizeof err), 0);
}

TEST(LockdownAnswer, DevicePublicKeyDecodesThroughAnyWhiteSpace) {
  const std::string pem = "-----BEGIN RSA PUBLIC KEY-----\nMIIBCgKCAQEA\n-----END RSA PUBLIC KEY-----\n";
  char b64[256];
  ASSERT_EQ(base64_text(pem.c_str(), b64, sizeof b64), 0);
  std::string broken;
  for (size_t i = 0; b64[i]; ++i) {
    broken += b64[i];
    if (i % 13 == 12) broken += "\n\t";
    if (i % 29 == 28) broken += " \r\n";
  }
  struct Case {
    std::string value;
    size_t size;
    int rc;
  } cases[] = {
      {broken, 256, 0},
      {std::string("\t") + b64 + "\n", 256, 0},
      {broken, pem.size() + 1, 0},
      {broken, pem.size(), -1},  // one byte short
      {"not*base64", 256, -1},
      {"", 256, -1},
      {"AAEC", 256, -1},  // bytes that are no text
  };
  for (const Case& c : cases) {
    char out[256];
    EXPECT_EQ(device_key_decode(c.value.c_str(), out, c.size), c.rc) << c.value;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(out), pem);
    }
  }
}

TEST(LockdownRequest, Base64OfACertificateFailsWhenItDoesNotFit) {
  const std::string text(1500, 'A');  // 2000 characters of Base64
  struct Case {
    size_t size;
    int rc;
  } cases[] = {{3001, 0}, {2001, 0}, {2000, -1}, {10, -1}};
  for (const Case& c : cases) {
    std::vector<char> out(c.size);
    EXPECT_EQ(base64_text(text.c_str(), out.data(), c.size), c.rc) << c.size;
    EXPECT_EQ(strlen(out.data()), c.rc == 0 ? 2000u : 0u) << c.size;
  }
}

TEST(LockdownRequest, HeadLinesAndTail) {
  char out[LOCKDOWN_MAX_REQUEST + 1];
  int n = lockdown_build("<key>Request</key>\n<string>GetValue</string>\n", out, sizeof out);
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n<key>Label</key>\n<string>vyn</string>\n"
      "<key>Request</key>\n<string>GetValue</string>\n</dict>\n</plist>\n";
  EXPECT_EQ(std::string(out), want);
  EXPECT_EQ(n, static_cast<int>(want.size()));
  std::string huge(LOCKDOWN_MAX_REQUEST, 'x');
  EXPECT_EQ(lockdown_build(huge.c_str(), out, sizeof out), -1);
}

// --- the phone's lockdown ------------------------------------------------------------------------------

// The program's and the phone's clock, moved on by every pause of the program.
vyn::test::ManualClock g_clock;
void fakeSleep(unsigned ms) { g_clock.ms += ms; }

// The simulated iPhone's lockdown service (its own key, its records in its folder) on the test
// phone's multiplexor side, with the carkit service's echo.
class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    g_opt.state_dir = dir.file("state");
    lockdown_set_clock(g_clock.source(), fakeSleep);
    lockdown_set_trust_flag(dir.file("trust").c_str());
    g_clock.ms = 1000;
    memset(&g_pair, 0, sizeof g_pair);
    sim::IphoneLockdownOptions o;
    o.dir = dir.file("iphone");
    o.carkit_port = carkit_port;
    o.now = g_clock.source();
    ld = std::make_unique<sim::IphoneLockdown>(o);
    std::string why;
    ASSERT_TRUE(ld->start(&why)) << why;
    ld->seen = [this](const std::string& kind) {
      if (kind != "Pair") return;
      trust_while_asking = trust_while_asking && exists(dir.file("trust"));
      if (old_done_kept_while_locked && !exists(state("pair-done"))) old_done_kept_while_locked = false;
    };
    attach(&phone);
    capture();
  }
  void capture() {
    testing::internal::CaptureStdout();
    capturing = true;
  }
  void TearDown() override {
    lockdown_set_clock(vyn_clock{}, nullptr);
    lockdown_set_trust_flag(nullptr);
    mux_reset(nullptr);  // the phone may be gone: nothing is sent
    if (capturing) log();
  }
  std::string log() {
    capturing = false;
    std::string text = testing::internal::GetCapturedStdout();
    if (HasFailure()) printf("%s", text.c_str());  // gtest's own lines were captured too
    EXPECT_EQ(text.find("BEGIN"), std::string::npos) << text;
    EXPECT_EQ(text.find("PRIVATE"), std::string::npos) << text;
    return text;
  }
  void attach(TestPhone* p) {
    ld->attach(p);
    sim::attachCarkit(*p, carkit_port, &echo);
  }
  int connect() {
    mux_stream* s = nullptr;
    int rc = carkit_connect_link(phone.link(), &s);
    stream = s;
    return rc;
  }
  // The phone of a new connection: it keeps what it knows (its key, the hosts it trusts).
  void restart(TestPhone* fresh) {
    attach(fresh);
    ld->kinds.clear();
    ld->pair_times.clear();
    memset(&g_pair, 0, sizeof g_pair);
  }
  size_t count(const std::string& kind) const {
    size_t n = 0;
    for (const std::string& k : ld->kinds) n += k == kind;
    return n;
  }
  std::string state(const std::string& name) const { return g_opt.state_dir + "/" + name; }

  vyn::test::TempDir dir{"vyn-lockdown"};
  const uint16_t carkit_port = 49200;
  TestPhone phone;
  std::unique_ptr<sim::IphoneLockdown> ld;
  sim::EchoCarkitService echo;
  bool capturing = false;
  mux_stream* stream = nullptr;
  bool trust_while_asking = true;
  bool old_done_kept_while_locked = false;
};

const char* const kRecordFiles[] = {"pair-host-id",       "pair-buid",          "pair-root-key.pem",
                                    "pair-root-cert.pem", "pair-host-key.pem",  "pair-host-cert.pem",
                                    "pair-device-cert.pem", "pair-escrow.b64",  "pair-done"};

TEST_F(Pairing, PendingThreeTimesThenTrustedGivesTheWholeRecord) {
  ld->options().pending = 3;
  ASSERT_EQ(connect(), 0);
  std::string text = log();
  EXPECT_EQ(ld->kinds, (std::vector<std::string>{"SetValue", "GetValue", "Pair", "Pair", "Pair", "Pair",
                                             "StartSession", "StartService"}));
  const std::vector<uint64_t>& pair_times = ld->pair_times;
  ASSERT_EQ(pair_times.size(), 4u);
  for (size_t i = 1; i < pair_times.size(); ++i) EXPECT_EQ(pair_times[i] - pair_times[i - 1], 1000u);
  EXPECT_TRUE(trust_while_asking);
  EXPECT_FALSE(exists(dir.file("trust")));
  for (const char* name : kRecordFiles) {
    struct stat st;
    ASSERT_EQ(stat(state(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(readAll(state("pair-done")), "1\n");
  EXPECT_EQ(readAll(state("pair-escrow.b64")), "QUJDREVG");
  EXPECT_EQ(readAll(state("pair-host-id")), ld->last_host);
  EXPECT_EQ(readAll(state("pair-root-key.pem")).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  for (const char* line : {"pair: asking the iPhone", "pair: paired\n", "tls: TLSv1.2, ", "carkit: port 49200, TLS\n",
                           "carkit: connected\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

  // Every request the phone kept is a property list with the keys and values it must carry.
  EXPECT_EQ(phone.requests.size(), 8u);
  std::string script = dir.file("check.py");
  vyn::test::writeFile(script,
                       "import base64, glob, plistlib, sys\n"
                       "d = sys.argv[1]\n"
                       "certs = {n: open(d + '/state/pair-%s-cert.pem' % n, 'rb').read() for n in ('root', 'host', 'device')}\n"
                       "ids = (open(d + '/state/pair-host-id').read(), open(d + '/state/pair-buid').read())\n"
                       "files = sorted(glob.glob(d + '/iphone/lockdown/*.plist'))\n"
                       "assert len(files) == 8, files\n"
                       "for f in files:\n"
                       "    p = plistlib.load(open(f, 'rb'))\n"
                       "    assert p['Label'] == 'vyn', f\n"
                       "    r = p['Request']\n"
                       "    if r == 'SetValue':\n"
                       "        assert p['Key'] == 'UntrustedHostBUID' and p['Value'] == ids[1], p\n"
                       "    elif r == 'GetValue':\n"
                       "        assert p['Key'] == 'DevicePublicKey', p\n"
                       "    elif r == 'Pair':\n"
                       "        assert p['ProtocolVersion'] == '2' and p['PairingOptions'] == {'ExtendedPairingErrors': True}, p\n"
                       "        rec = p['PairRecord']\n"
                       "        assert rec['HostID'] == ids[0] and rec['SystemBUID'] == ids[1]\n"
                       "        for k, n in (('DeviceCertificate', 'device'), ('HostCertificate', 'host'), ('RootCertificate', 'root')):\n"
                       "            assert rec[k] == certs[n], k\n"
                       "    elif r == 'StartSession':\n"
                       "        assert p['HostID'] == ids[0] and p['SystemBUID'] == ids[1], p\n"
                       "    elif r == 'StartService':\n"
                       "        assert p['Service'] == 'com.apple.carkit.service', p\n"
                       "    else:\n"
                       "        raise SystemExit('unknown request ' + r)\n"
                       "print('ok')\n");
  EXPECT_EQ(vyn::test::runShell("/usr/bin/python3 " + script + " " + dir.path()), "ok\n");

  // The carkit stream runs TLS end to end.
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->tls, 1);
  ASSERT_EQ(stream_write(stream, "ping", 4), 0);
  char back[4];
  ASSERT_EQ(stream_read_all(stream, back, 4), 0);
  EXPECT_EQ(std::string(back, 4), "ping");
}

TEST_F(Pairing, ThePhoneNeverAnsweringEndsAfterTwoMinutes) {
  ld->options().pending = 1000000;
  EXPECT_EQ(connect(), -1);
  std::string text = log();
  const std::vector<uint64_t>& pair_times = ld->pair_times;
  EXPECT_EQ(pair_times.size(), 120u);
  EXPECT_EQ(pair_times.back() - pair_times.front(), 119000u);
  EXPECT_NE(text.find("pair: no answer on the iPhone within 2 minutes\n"), std::string::npos);
  EXPECT_FALSE(exists(dir.file("trust")));
  EXPECT_FALSE(exists(state("pair-done")));
}

TEST_F(Pairing, ALockedPhonePairsOnceUnlockedAndTheOldRecordSurvivesUntilThen) {
  // A first pairing leaves a record; the phone then forgets it and is locked for 10 s.
  ASSERT_EQ(connect(), 0);
  const std::string old_host = readAll(state("pair-host-id"));
  carkit_close();
  log();
  capture();
  TestPhone again;
  restart(&again);
  ld->options().forget = 1;
  ld->options().locked_ms = 10000;
  old_done_kept_while_locked = true;
  mux_stream* s = nullptr;
  ASSERT_EQ(carkit_connect_link(again.link(), &s), 0);
  std::string text = log();
  EXPECT_TRUE(old_done_kept_while_locked);
  const std::vector<uint64_t>& pair_times = ld->pair_times;
  EXPECT_EQ(pair_times.size(), 11u);
  EXPECT_EQ(pair_times.back() - pair_times.front(), 10000u);
  size_t first = text.find("pair: the iPhone is locked");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("pair: the iPhone is locked", first + 1), std::string::npos);
  EXPECT_NE(text.find("pair: the iPhone does not know this record any more: pairing again\n"), std::string::npos);
  EXPECT_NE(readAll(state("pair-host-id")), old_host);
  EXPECT_EQ(readAll(state("pair-done")), "1\n");
}

TEST_F(Pairing, InvalidHostIdPairsOnceAndASecondOneEnds) {
  ASSERT_EQ(connect(), 0);  // a stored record
  carkit_close();
  TestPhone again;
  restart(&again);
  ld->pairings = 0;
  ld->options().forget = 2;
  mux_stream* s = nullptr;
  EXPECT_EQ(carkit_connect_link(again.link(), &s), -1);
  log();
  EXPECT_EQ(ld->pairings, 1);
  EXPECT_EQ(count("StartSession"), 2u);
  EXPECT_EQ(count("StartService"), 0u);
}

TEST_F(Pairing, ARefusalEndsWithItsLine) {
  ld->options().refuse = "UserDeniedPairing";
  EXPECT_EQ(connect(), -1);
  EXPECT_NE(log().find("pair: refused: UserDeniedPairing\n"), std::string::npos);
  EXPECT_EQ(count("Pair"), 1u);
  EXPECT_FALSE(exists(dir.file("trust")));
  EXPECT_FALSE(exists(state("pair-done")));
}

TEST_F(Pairing, TheStoredRecordConnectsWithoutPairingAndOneWithoutItsMarkPairsAgain) {
  ASSERT_EQ(connect(), 0);
  carkit_close();
  const std::string host = ld->last_host;
  // A new process on both sides: the phone keeps the host it knows.
  struct Case {
    bool drop_done;
    size_t pairs;
  } cases[] = {{false, 0}, {true, 1}};
  for (const Case& c : cases) {
    if (c.drop_done) {
      ASSERT_EQ(unlink(state("pair-done").c_str()), 0);
    }
    TestPhone fresh;
    restart(&fresh);
    mux_stream* s = nullptr;
    ASSERT_EQ(carkit_connect_link(fresh.link(), &s), 0) << c.drop_done;
    EXPECT_EQ(count("Pair"), c.pairs) << c.drop_done;
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(stream_write(s, "abc", 3), 0);
    char back[3];
    ASSERT_EQ(stream_read_all(s, back, 3), 0);
    carkit_close();
  }
  std::string text = log();
  EXPECT_NE(text.find("pair: record from the state directory (HostID " + host + ")\n"), std::string::npos);
}

TEST_F(Pairing, AWriteFailingMidRecordLeavesNoMark) {
  // A directory in the way of one file: that write fails, no later one is made. In the way of
  // "pair-done" it cannot be removed, and nothing is written at all.
  for (size_t bad : {size_t(0), size_t(3), size_t(6), size_t(7), size_t(8)}) {
    const size_t written = bad == 8 ? 0 : bad;
    SCOPED_TRACE(kRecordFiles[bad]);
    vyn::test::removeTree(g_opt.state_dir);
    ASSERT_EQ(mkdir(g_opt.state_dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(state(kRecordFiles[bad]).c_str(), 0700), 0);
    TestPhone fresh;
    restart(&fresh);
    mux_stream* s = nullptr;
    EXPECT_EQ(carkit_connect_link(fresh.link(), &s), -1);
    for (size_t i = 0; i < sizeof kRecordFiles / sizeof kRecordFiles[0]; ++i)
      if (i != bad) {
        EXPECT_EQ(exists(state(kRecordFiles[i])), i < written) << kRecordFiles[i];
      }
    EXPECT_EQ(count("StartSession"), 0u);
  }
  std::string text = log();
  EXPECT_NE(text.find(" could not be written"), std::string::npos);
  EXPECT_NE(text.find("/pair-done could not be removed"), std::string::npos);
}

TEST_F(Pairing, WithoutServiceTlsTheCarkitStreamIsPlain) {
  for (const char* ssl : {"", "false"}) {
    ld->options().service_ssl = ssl;
    ld->options().session_ssl = false;
    TestPhone fresh;
    restart(&fresh);
    mux_stream* s = nullptr;
    ASSERT_EQ(carkit_connect_link(fresh.link(), &s), 0) << ssl;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->tls, 0);
    ASSERT_EQ(stream_write(s, "plain", 5), 0);
    char back[5];
    ASSERT_EQ(stream_read_all(s, back, 5), 0);
    EXPECT_EQ(std::string(back, 5), "plain");
    carkit_close();
  }
  std::string text = log();
  EXPECT_NE(text.find("lockdown: session without TLS\n"), std::string::npos);
  EXPECT_NE(text.find("carkit: port 49200\n"), std::string::npos);
}

TEST_F(Pairing, AServerWithAnotherKeyFailsTheHandshake) {
  ld->options().other_key = true;
  std::string why;
  ASSERT_TRUE(ld->start(&why)) << why;
  EXPECT_EQ(connect(), -1);
  std::string text = log();
  EXPECT_NE(text.find("tls: handshake: -0x"), std::string::npos) << text;
  EXPECT_EQ(count("StartService"), 0u);
}

}  // namespace
