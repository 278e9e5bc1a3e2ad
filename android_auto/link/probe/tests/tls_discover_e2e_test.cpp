// vyn_aa_native --tls-handshake and --discover against the simulated phone on the virtual USB bus,
// in the sandbox, with the real accessory guard: the phone is a real OpenSSL TLS 1.2 server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_pki.h"
#include "usb_sim_fixture.h"

namespace {

using vyn::test::Sandbox;
using vyn::test::SimPhone;

// The car's files go where the head unit installs them (the sandbox's runtime directory); the
// phone's stay on the host, where the simulator runs.
std::vector<std::string> installCarIdentity(Sandbox& box, const sim::TestPki& pki,
                                            const std::string& peer) {
  // File operations go through box.host(), since the test writes from the host, while the returned
  // variables keep the plain path, since vyn_aa_native opens the files from inside the sandbox.
  const std::string dir = "/fs/ram3/vyn-aa-native/";
  std::error_code ec;
  std::filesystem::create_directories(box.host(dir), ec);
  auto copy = [&](const std::string& from, const std::string& name) {
    vyn::test::writeFile(box.host(dir + name), vyn::test::readFile(from));
  };
  copy(pki.carCert(), "car.pem");
  copy(pki.carKey(), "car.key");
  copy(pki.caCert(), "ca.pem");
  // Mode 0600: a key that group or others can read makes the client print a "[TLS] warning" line,
  // and the discover test expects none.
  std::filesystem::permissions(box.host(dir + "car.key"), std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write,
                               ec);
  return {"VYN_AA_TLS_CERT=" + dir + "car.pem", "VYN_AA_TLS_KEY=" + dir + "car.key",
          "VYN_AA_TLS_CA=" + dir + "ca.pem", "VYN_AA_TLS_PEER=" + peer};
}

// Status lines (no transport or verification lines), in order.
std::string statusLines(const std::string& out) {
  // Each kept line gets its newline back, also a last line that had none, so the result compares
  // directly with expected text built from whole lines.
  std::string kept;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string l = out.substr(at, end - at);
    // 11 and 6 are the lengths of the two prefixes, with their trailing space. A line shorter than
    // a prefix compares unequal and is kept, and "AA_USB_TLS_FAILED" stays because it differs from
    // "AA_TLS_USB " at the fourth character.
    if (l.compare(0, 11, "AA_TLS_USB ") != 0 && l.compare(0, 6, "[TLS] ") != 0) kept += l + "\n";
    // After an unterminated last line this gives out.size() + 1, which still ends the loop.
    at = end + 1;
  }
  return kept;
}

// An array and not a pointer, because the parameterized test takes its length from sizeof, less
// one for the terminating zero.
const char kVersion[] =
    "AA_VERSION_WRITE result=0 status=01000000 bytes=12\n"
    "AA_VERSION_READ result=0 status=01000000 bytes=12\n"
    "AA_VERSION_RESPONSE major=1 minor=7 status=0\n"
    "AA_USB_VERSION_OK no_tls_no_projection=1\n";

// Construct this before the SimPhone that needs it: a process gets its environment when it starts,
// so values set later would not reach the simulator.
class PhoneEnv {
 public:
  // The simulator inherits the test's environment: its TLS identity and faults.
  PhoneEnv(const sim::TestPki& pki, const std::string& faults) {
    ::setenv("SIM_AA_TLS_CERT", pki.phoneCert().c_str(), 1);
    ::setenv("SIM_AA_TLS_KEY", pki.phoneKey().c_str(), 1);
    ::setenv("SIM_AA_TLS_CA", pki.caCert().c_str(), 1);
    ::setenv("SIM_AA_FAULTS", faults.c_str(), 1);
  }
  // The variables are removed, not restored, so a fault set for one test cannot leak into a
  // simulator started by the next one.
  ~PhoneEnv() {
    for (const char* n : {"SIM_AA_TLS_CERT", "SIM_AA_TLS_KEY", "SIM_AA_TLS_CA", "SIM_AA_FAULTS"})
      ::unsetenv(n);
  }
};

// A fatal failure in SetUp() makes gtest skip the test body, so the bodies can use pki without
// checking it.
class AaTlsUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    VYN_REQUIRE_SANDBOX();
    pki = &sim::sharedTestPki();
    ASSERT_TRUE(pki->ok()) << pki->error();
  }
  // Borrowed from sharedTestPki(); the fixture never frees it.
  sim::TestPki* pki = nullptr;
};

TEST_F(AaTlsUsb, DiscoverRunsEveryStageAndThePhoneDecryptsTheByeBye) {
  PhoneEnv penv(*pki, "");
  SimPhone phone({"--accessory"});
  Sandbox box;
  std::vector<std::string> env = installCarIdentity(box, *pki, "phone.test");
  env.push_back(phone.env());
  auto r = vyn::test::runWithGuard(box, {"--discover", "1", "2"}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(statusLines(r.out),
            std::string(kVersion) +
                "AA_USB_TLS12_HANDSHAKE_OK peer_verified=1 no_auth_complete=1 no_projection=1\n"
                "AA_AUTH_COMPLETE_SENT status=0 after_verified_tls=1\n"
                "AA_SERVICE_DISCOVERY_REQUEST_OK encrypted=1 protobuf_bytes=32 fields=2 "
                "no_capabilities_sent=1\n"
                "AA_DISCOVERY_PROBE_OK shutdown_request_sent=1 shutdown_ack_checked=0 "
                "no_projection=1\n"
                "AOA_PROBE_END result=0\n")
      << r.out;
  // These checks read r.out itself because statusLines() removes the transport and verification
  // lines.
  EXPECT_NE(r.out.find("AA_TLS_USB direction=out result=0 status=01000000"), std::string::npos);
  EXPECT_NE(r.out.find("[TLS] depth 0 flags 0x0 subject 'CN=phone.test'"), std::string::npos);
  EXPECT_EQ(r.out.find("[TLS] warning"), std::string::npos) << "the installed key is 0600";
  std::string events = vyn::test::readFile(phone.dir() + "/aa-phone.log");
  // Each search starts where the previous text was found, so the loop checks the order as well as
  // the presence. Once a text is missing, at is npos and every later search fails too; the first
  // failure reported is the one that counts.
  size_t at = 0;
  for (const char* want : {"tls established TLSv1.2", "car='/CN=car.test'",
                           "auth complete status=0", "discovery request sent",
                           "message channel=0 id=0x000f bytes=4 encrypted",
                           "byebye request reason=1"}) {
    at = events.find(want, at);
    EXPECT_NE(at, std::string::npos) << want << " in\n" << events;
  }
}

// One row of the table. status is the process's exit status, and the AOA_PROBE_END line in tail
// repeats the same number. tail may hold one "bytes=*", which stands for a byte count that the
// test does not compare.
struct Case {
  const char* what;
  const char* faults;
  const char* mode;
  const char* peer;
  int status;
  std::string tail;  // status lines after the version exchange
};

// gtest finds this overload by argument type and prints the row's description instead of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class AaTlsUsbCases : public AaTlsUsb, public ::testing::WithParamInterface<Case> {};

TEST_P(AaTlsUsbCases, LinesAndStatus) {
  const Case& c = GetParam();
  PhoneEnv penv(*pki, c.faults);
  SimPhone phone({"--accessory"});
  Sandbox box;
  std::vector<std::string> env = installCarIdentity(box, *pki, c.peer);
  env.push_back(phone.env());
  auto r = vyn::test::runWithGuard(box, {c.mode, "1", "2"}, env);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  std::string lines = statusLines(r.out);
  // This has to be fatal: with output shorter than kVersion, the substr() below would throw.
  ASSERT_EQ(lines.compare(0, sizeof kVersion - 1, kVersion), 0) << r.out;
  std::string tail = lines.substr(sizeof kVersion - 1);
  // "bytes=<n> detail=" varies with the certificates: compare up to it, then the rest.
  size_t cut = c.tail.find("bytes=*");
  if (cut == std::string::npos) {
    EXPECT_EQ(tail, c.tail) << r.out;
  } else {
    // Everything before the marker must match exactly. If tail is shorter than cut, the compare is
    // unequal and reports a failure.
    EXPECT_EQ(tail.compare(0, cut, c.tail, 0, cut), 0) << r.out;
    // 7 is the length of "bytes=*", so rest begins with " detail=". For the encrypted frame case
    // it is " detail=", a newline and the AOA_PROBE_END line.
    std::string rest = c.tail.substr(cut + 7);
    // Finding " detail=" again in the real output steps over however many digits the count has.
    // The assertion keeps npos from being used as a position in the next compare, which would
    // throw.
    size_t at = tail.find(" detail=", cut);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(tail.compare(at, rest.size(), rest), 0) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tls, AaTlsUsbCases,
    ::testing::Values(
        Case{"handshake only", "", "--tls-handshake", "chain", 0,
             "AA_USB_TLS12_HANDSHAKE_OK peer_verified=1 no_auth_complete=1 no_projection=1\n"
             "AOA_PROBE_END result=0\n"},
        Case{"encrypted frame during the handshake", "handshake-encrypted", "--discover", "chain",
             3, "AA_TLS_FRAME_REFUSED\nAA_USB_TLS_FAILED frames=0 bytes=* detail=\n"
                "AOA_PROBE_END result=3\n"},
        Case{"wrong pin", "", "--tls-handshake",
             "sha256:0000000000000000000000000000000000000000000000000000000000000000", 3,
             "AA_USB_TLS_FAILED frames=1 bytes=* detail=TLS handshake: -9984 X509 - Certificate "
             "verification failed, e.g. CRL, CA or signature check failed\n"
             "AOA_PROBE_END result=3\n"},
        Case{"request with id 6", "discovery-id6", "--discover", "chain", 3,
             "AA_USB_TLS12_HANDSHAKE_OK peer_verified=1 no_auth_complete=1 no_projection=1\n"
             "AA_AUTH_COMPLETE_SENT status=0 after_verified_tls=1\n"
             "AA_DISCOVERY_MESSAGE_REFUSED\nAOA_PROBE_END result=3\n"}),
    [](const ::testing::TestParamInfo<Case>& i) {
      // gtest accepts only letters, digits and underscores here, so "wrong pin" becomes
      // "wrong_pin". Descriptions must still differ after this replacement, because duplicate test
      // names are rejected.
      std::string n;
      // The cast is needed because std::isalnum is undefined for negative char values.
      for (const char* p = i.param.what; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

TEST_F(AaTlsUsb, MissingIdentityRefusesBeforeTheBus) {
  SimPhone phone({"--accessory"});
  Sandbox box;
  // Only the phone's variable is passed, so all four identity variables are absent. Exit status 2
  // marks this refusal, while a run that fails on the bus ends with 3.
  auto r = vyn::test::runWithGuard(box, {"--discover", "1", "2"}, {phone.env()});
  EXPECT_EQ(r.status, 2);
  // The whole output is compared, which also shows that no version exchange took place and no
  // AOA_PROBE_END line was printed.
  EXPECT_EQ(r.out,
            "AA_TLS_INIT_FAILED VYN_AA_TLS_CERT/KEY/CA/PEER are required (no fallback identity)\n");
  EXPECT_EQ(phone.log().find("connect"), std::string::npos) << phone.log();
}

}  // namespace
