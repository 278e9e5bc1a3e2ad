// vyn_aa_native against the simulated phone on the virtual USB bus, in the sandbox, with the real
// accessory guard.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "usb_sim_fixture.h"

namespace {

using vyn::test::Sandbox;
using vyn::test::SimPhone;

// Every id=52 count is the string's length plus its NUL: Android is 7 + 1 = 8 and 2.0.1 is 5 + 1 =
// 6. Request 51 reads the two version bytes, and request 53 carries no data.
const char kSwitchLines[] =
    "AOA_REQUEST id=51 index=0 result=0 status=01000000 bytes=2\n"
    "AOA_PROTOCOL_OK version=2 identity=22d9:2764 bus=1 device=2\n"
    "AOA_REQUEST id=52 index=0 result=0 status=01000000 bytes=8\n"
    "AOA_REQUEST id=52 index=1 result=0 status=01000000 bytes=13\n"
    "AOA_REQUEST id=52 index=2 result=0 status=01000000 bytes=13\n"
    "AOA_REQUEST id=52 index=3 result=0 status=01000000 bytes=6\n"
    "AOA_REQUEST id=52 index=4 result=0 status=01000000 bytes=1\n"
    "AOA_REQUEST id=52 index=5 result=0 status=01000000 bytes=12\n"
    "AOA_REQUEST id=53 index=0 result=0 status=01000000 bytes=0\n"
    "AOA_START_SENT_INSPECT_USB\n"
    "AOA_PROBE_END result=0\n";

const char kVersionLines[] =
    "AA_VERSION_WRITE result=0 status=01000000 bytes=12\n"
    "AA_VERSION_READ result=0 status=01000000 bytes=12\n"
    "AA_VERSION_RESPONSE major=1 minor=7 status=0\n"
    "AA_USB_VERSION_OK no_tls_no_projection=1\n"
    "AOA_PROBE_END result=0\n";

TEST(AaUsbSwitch, PhoneComesBackAsTheAccessoryAndAnswersTheVersion) {
  VYN_REQUIRE_SANDBOX();
  SimPhone phone({});
  Sandbox box;
  auto r = vyn::test::runWithGuard(box, {"--switch-aa", "1", "2"}, {phone.env()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSwitchLines);
  // The six strings as the phone recorded them, then START.
  std::string log = phone.log();
  size_t at = 0;
  for (const char* s : {"index=0 value=\"Android\"", "index=1 value=\"Android Auto\"",
                        "index=2 value=\"Android Auto\"", "index=3 value=\"2.0.1\"",
                        "index=4 value=\"\"", "index=5 value=\"VYN-AA-TEST\"", "start dev=2"}) {
    // Each search starts at the previous hit, so the entries must appear in this order. After a
    // miss, at is npos and the searches that follow fail as well.
    at = log.find(s, at);
    EXPECT_NE(at, std::string::npos) << s << "\n" << log;
  }
  // Waits for the accessory to appear, since the program ends after START without waiting for it.
  // ASSERT stops the test here because the next run needs device 3.
  ASSERT_TRUE(phone.waitBus("bus=1 dev=3 vid=18d1 pid=2d00")) << phone.busFile();
  EXPECT_EQ(phone.busFile().find("pid=2764"), std::string::npos);

  // The accessory, at its new device number, does the version exchange.
  auto v = vyn::test::runWithGuard(box, {"--version", "1", "3"}, {phone.env()});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, kVersionLines);
}

// One run of the program: sim sets up the simulated phone, args and env go to the program. Rows
// with status 0 belong here too; they pin down which identity was chosen.
struct Failure {
  const char* what;
  std::vector<std::string> sim;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::string tail;  // the last lines of the output
  const char* absentFromBus;  // must not be in the simulator's log
};

// GoogleTest prints the parameter through this overload; without it a failing row would be shown
// as raw bytes.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.what; }

class AaUsbFailures : public testing::TestWithParam<Failure> {};

TEST_P(AaUsbFailures, LinesAndStatus) {
  VYN_REQUIRE_SANDBOX();
  const Failure& f = GetParam();
  SimPhone phone(f.sim);
  Sandbox box;
  std::vector<std::string> env = f.env;
  env.push_back(phone.env());
  auto r = vyn::test::runWithGuard(box, f.args, env);
  EXPECT_EQ(r.status, f.status) << r.out << r.err;
  // Needed before the subtraction below: with output shorter than the tail the unsigned difference
  // would wrap and substr would throw.
  ASSERT_GE(r.out.size(), f.tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - f.tail.size()), f.tail) << r.out;
  if (f.absentFromBus) {
    EXPECT_EQ(phone.log().find(f.absentFromBus), std::string::npos) << phone.log();
  }
}

// The last field shows how far a run may get: no "string index" means that no identity string was
// sent, no "request=53" that START was held back, no "attach" or "connect" that the run ended even
// earlier. A failed START gives 4, the USB failures before it 3. The stored ClientHello row
// expects 2 and no AOA_PROBE_END, because usb_mode returns before it connects. Of the two
// VYN_AOA_PRODUCT values, 2D01 falls back to 0x2D00 and only 2d01 selects 0x2D01.
INSTANTIATE_TEST_SUITE_P(
    Switch, AaUsbFailures,
    testing::Values(
        Failure{"protocol 3", {"--protocol", "3"}, {"--switch-aa", "1", "2"}, {}, 3,
                "AOA_REQUEST id=51 index=0 result=0 status=01000000 bytes=2\n"
                "AOA_PROTOCOL_UNSUPPORTED\nAOA_PROBE_END result=3\n",
                "string index"},
        Failure{"protocol answer of 1 byte", {"--protocol-bytes", "1"}, {"--switch-aa", "1", "2"},
                {}, 3,
                "AOA_REQUEST id=51 index=0 result=0 status=01000000 bytes=1\n"
                "AOA_PROBE_END result=3\n",
                "string index"},
        Failure{"fourth string fails", {"--fail-string", "3"}, {"--switch-aa", "1", "2"}, {}, 3,
                "AOA_REQUEST id=52 index=2 result=0 status=01000000 bytes=13\n"
                "AOA_REQUEST id=52 index=3 result=0 status=02000004 bytes=0\n"
                "AOA_PROBE_END result=3\n",
                "request=53"},
        Failure{"START fails", {"--fail-start"}, {"--switch-aa", "1", "2"}, {}, 4,
                "AOA_REQUEST id=52 index=5 result=0 status=01000000 bytes=12\n"
                "AOA_REQUEST id=53 index=0 result=0 status=02000004 bytes=0\n"
                "AOA_START_OUTCOME_UNKNOWN_INSPECT_USB_NO_RETRY\nAOA_PROBE_END result=4\n",
                nullptr},
        Failure{"two matching reports", {"--twin"}, {"--switch-aa", "1", "2"}, {}, 3,
                "AOA_TARGET_REFUSED matches=2 removed=0 expected=22d9:2764 bus=1 device=2\n"
                "AOA_PROBE_END result=3\n",
                "attach"},
        Failure{"removed in the settle second", {"--vanish"}, {"--switch-aa", "1", "2"}, {}, 3,
                "AOA_TARGET_REFUSED matches=1 removed=1 expected=22d9:2764 bus=1 device=2\n"
                "AOA_PROBE_END result=3\n",
                "attach"},
        Failure{"another device number", {}, {"--switch-aa", "1", "5"}, {}, 3,
                "AOA_TARGET_REFUSED matches=0 removed=0 expected=22d9:2764 bus=1 device=5\n"
                "AOA_PROBE_END result=3\n",
                "attach"},
        Failure{"own phone identity", {"--id", "1234:abcd"}, {"--query", "1", "2"},
                {"VYN_PHONE_ID=1234:abcd"}, 0,
                "AOA_PROTOCOL_OK version=2 identity=1234:abcd bus=1 device=2\n"
                "AOA_PROBE_END result=0\n",
                "string index"},
        Failure{"phone identity with a zero field", {}, {"--query", "1", "2"},
                {"VYN_PHONE_ID=1234:0000"}, 0,
                "AOA_PROTOCOL_OK version=2 identity=22d9:2764 bus=1 device=2\n"
                "AOA_PROBE_END result=0\n",
                nullptr},
        Failure{"phone is no accessory yet", {}, {"--version", "1", "2"}, {}, 3,
                "AOA_TARGET_REFUSED matches=0 removed=0 expected=18d1:2d00 bus=1 device=2\n"
                "AOA_PROBE_END result=3\n",
                nullptr},
        Failure{"version major 2", {"--accessory", "--version-major", "2"}, {"--version", "1", "2"},
                {}, 3,
                "AA_VERSION_READ result=0 status=01000000 bytes=12\n"
                "AA_VERSION_RESPONSE major=2 minor=7 status=0\nAOA_PROBE_END result=3\n",
                nullptr},
        Failure{"upper-case 2D01 keeps 2d00", {"--accessory"}, {"--version", "1", "2"},
                {"VYN_AOA_PRODUCT=2D01"}, 0, kVersionLines, nullptr},
        Failure{"2d01 accessory", {"--accessory", "--adb"}, {"--version", "1", "2"},
                {"VYN_AOA_PRODUCT=2d01"}, 0, kVersionLines, nullptr},
        Failure{"silent phone", {"--accessory", "--version-silent"}, {"--version", "1", "2"}, {}, 3,
                "AA_VERSION_WRITE result=0 status=01000000 bytes=12\n"
                "AA_VERSION_READ result=0 status=02000010 bytes=0\nAOA_PROBE_END result=3\n",
                nullptr},
        Failure{"invalid stored ClientHello", {"--accessory"}, {"--tls-inspect", "1", "2"},
                {"VYN_AA_CLIENT_HELLO=/fs/ram3/none"}, 2, "AA_TLS_INVALID_CLIENT_HELLO\n",
                "connect"}),
    [](const testing::TestParamInfo<Failure>& i) {
      std::string n;
      // Test names may not contain spaces, so "protocol 3" becomes protocol_3; two descriptions
      // that differ only in such characters would collide. The cast keeps isalnum within its valid
      // range for negative char values.
      for (const char* p = i.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

TEST(AaUsbSwitch, WithoutTheGuardTheBusIsNeverTouched) {
  VYN_REQUIRE_SANDBOX();
  SimPhone phone({});
  Sandbox box;
  vyn::test::plantStockPrograms(box);  // present but not held closed
  // No guard runs here, so the planted programs exist but window_active() reports false, and
  // usb_mode returns before connect_and_attach.
  auto r = vyn::test::runAlone(box, {"--switch-aa", "1", "2"}, {phone.env()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "AOA_SWITCH_REFUSED_NO_VYN_AOA_GUARD\n");
  EXPECT_EQ(phone.log().find("connect"), std::string::npos) << phone.log();
}

TEST(AaUsbSwitch, NormalUserIsRefusedEvenWithTheGuardRunning) {
  VYN_REQUIRE_SANDBOX();
  SimPhone phone({});
  Sandbox box;
  // The program file must be reachable for uid 65534; otherwise the run would fail at exec and say
  // nothing about the guard check.
  VYN_REQUIRE_REACHABLE_AS_NOBODY(box, vyn::test::absBin("vyn_aa_native"));
  auto r = vyn::test::runWithGuard(box, {"--switch-aa", "1", "2"}, {phone.env()}, 30000,
                                   "setpriv --reuid=65534 --regid=65534 --clear-groups");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "AOA_SWITCH_REFUSED_NO_VYN_AOA_GUARD\n");
  EXPECT_EQ(phone.log().find("connect"), std::string::npos) << phone.log();
}

TEST(AaUsbSwitch, QueryNeedsNoGuard) {
  VYN_REQUIRE_SANDBOX();
  SimPhone phone({});
  Sandbox box;
  // The --query row in kModes has stack_check false, so the run reaches the bus with no guard.
  auto r = vyn::test::runAlone(box, {"--query", "1", "2"}, {phone.env()});
  EXPECT_EQ(r.status, 0);
  // Compared in full: no id=52 or id=53 line may appear, since --query returns right after the
  // protocol line.
  EXPECT_EQ(r.out,
            "AOA_REQUEST id=51 index=0 result=0 status=01000000 bytes=2\n"
            "AOA_PROTOCOL_OK version=2 identity=22d9:2764 bus=1 device=2\nAOA_PROBE_END result=0\n");
}

TEST(AaUsbSwitch, NoBusGivesTheConnectFailure) {
  VYN_REQUIRE_SANDBOX();
  SimPhone nobody({}, /*start=*/false);
  Sandbox box;
  auto r = vyn::test::runAlone(box, {"--query", "1", "2"}, {nobody.env()});
  EXPECT_EQ(r.status, 3);
  // AOA_PROBE_END still appears because usb_mode does its cleanup after a failed connect too, with
  // result at its initial 3.
  EXPECT_EQ(r.out, "AOA_CONNECT_FAILED code=3\nAOA_PROBE_END result=3\n");
}

// Bulk faults on the version exchange: forced completion, no completion at all, refused issue,
// failing set-up.
TEST(AaUsbBulk, CompletionThatNeverComesIsAbortedThenEndsTheProcess) {
  VYN_REQUIRE_SANDBOX();
  {
    // The first bulk read never completes by itself, but its abort does: the read returns 260 with
    // an error status, and the program goes on to its normal cleanup.
    SimPhone phone({"--accessory", "--bulk-fault", "in:1:hang"});
    Sandbox box;
    auto r = vyn::test::runWithGuard(box, {"--version", "1", "2"}, {phone.env()});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out,
              "AA_VERSION_WRITE result=0 status=01000000 bytes=12\n"
              "AA_BULK_CALLBACK_TIMEOUT_ABORTING_NO_RETRY\n"
              "AA_VERSION_READ result=260 status=02000100 bytes=0\nAOA_PROBE_END result=3\n");
  }
  {
    // Here the abort is not confirmed either, so the process ends inside the transfer with status
    // 6. That is why neither AA_VERSION_READ nor AOA_PROBE_END is expected.
    SimPhone phone({"--accessory", "--bulk-fault", "in:1:hang-noabort"});
    Sandbox box;
    auto r = vyn::test::runWithGuard(box, {"--version", "1", "2"}, {phone.env()});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out,
              "AA_VERSION_WRITE result=0 status=01000000 bytes=12\n"
              "AA_BULK_CALLBACK_TIMEOUT_ABORTING_NO_RETRY\n"
              "AA_BULK_ABORT_UNCONFIRMED_EXITING_NO_RETRY\n");
  }
}

TEST(AaUsbBulk, RefusedIssueAndFailingSetUpGiveTheLibraryCode) {
  VYN_REQUIRE_SANDBOX();
  // Both faults hit the version request, one per run. rc is then not zero, so version_probe stops
  // after the write line and never reads.
  for (const auto& c : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--accessory", "--bulk-fault", "out:1:refuse"}, "result=5"},
           {{"--accessory", "--setup-fault", "1"}, "result=22"}}) {
    SimPhone phone(c.first);
    Sandbox box;
    auto r = vyn::test::runWithGuard(box, {"--version", "1", "2"}, {phone.env()});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "AA_VERSION_WRITE " + c.second +
                         " status=00000000 bytes=0\nAOA_PROBE_END result=3\n");
  }
}

// A ClientHello as OpenSSL's client sends it, caught on a local socket.
bool grabClientHello(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  if (std::system(("mkdir -p '" + dir + "'").c_str()) != 0) return false;
  // Listens on a port the system picks, lets openssl connect and reads until the first record is
  // whole: 5 head bytes plus the big-endian length in bytes 3 and 4, for example 5 + 512 = 517.
  // The file gets exactly that one record, as valid_hello refuses trailing bytes.
  const std::string script = R"PY(
import socket, subprocess, sys
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
p = subprocess.Popen(['openssl', 's_client', '-connect', '127.0.0.1:%d' % s.getsockname()[1],
                      '-tls1_2'], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
c, _ = s.accept()
data = b''
while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], 'big'):
    chunk = c.recv(65536)
    if not chunk: break
    data += chunk
open(sys.argv[1], 'wb').write(data[:5 + int.from_bytes(data[3:5], 'big')])
c.close(); p.kill(); p.wait()
)PY";
  std::vector<std::string> argv = {"python3", "-c", script, path};
  std::string cmd;
  for (const auto& a : argv) {
    std::string q;
    // Shell quoting: each argument is put in single quotes, and a quote inside it closes them,
    // adds an escaped quote and opens them again. The script is full of such quotes and would
    // break without this.
    for (char ch : a) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    cmd += "'" + q + "' ";
  }
  return std::system(cmd.c_str()) == 0;
}

TEST(AaUsbTlsInspect, StoredHelloGetsThePhonesFirstFlightAsHex) {
  VYN_REQUIRE_SANDBOX();
  // Not started; it only supplies a directory for the key and certificate, which have to exist
  // before the real phone gets their paths.
  SimPhone keys({}, /*start=*/false);
  std::string k = keys.dir();
  std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + k + "/key.pem -out " + k +
                     "/cert.pem -days 2 -subj /CN=phone >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  SimPhone phone({"--accessory"}, true,
                 {"SIM_AA_TLS_CERT=" + k + "/cert.pem", "SIM_AA_TLS_KEY=" + k + "/key.pem",
                  "SIM_AA_TLS_CA=" + k + "/cert.pem"});
  Sandbox box;
  // host() gives the path on the test's side; the program gets the same file as /fs/ram3/hello.bin
  // inside the sandbox.
  ASSERT_TRUE(grabClientHello(box.host("/fs/ram3/hello.bin")));
  std::string hello = vyn::test::readFile(box.host("/fs/ram3/hello.bin"));
  ASSERT_GT(hello.size(), 44u);
  auto r = vyn::test::runWithGuard(box, {"--tls-inspect", "1", "2"},
                                   {phone.env(), "VYN_AA_CLIENT_HELLO=/fs/ram3/hello.bin"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("AA_TLS_HELLO_WRITE result=0 status=01000000 bytes=" +
                       std::to_string(hello.size() + 6) + "\n"),
            std::string::npos)
      << r.out;
  // The answer is a plain control frame (channel 0, first and last, message 3) with the server's
  // handshake records: ServerHello first.
  size_t hex = r.out.find("AA_TLS_PUBLIC_FLIGHT_HEX=");
  ASSERT_NE(hex, std::string::npos) << r.out;
  // 25 is the length of the label AA_TLS_PUBLIC_FLIGHT_HEX=, and 24 hex digits are the first 12
  // bytes.
  std::string first = r.out.substr(hex + 25, 24);
  EXPECT_EQ(first.substr(0, 4), "0003");
  // Digits 4 to 7, the frame length, are skipped because they can vary with the certificate. Then
  // come message id 0003, record type 16, version 0303, record length 0041 = 65 and handshake type
  // 02.
  EXPECT_EQ(first.substr(8, 16), "0003160303004102") << first;
  size_t end = r.out.find("AA_TLS_CAPTURE_END bytes=");
  ASSERT_NE(end, std::string::npos);
  // The digits on the first hex line, halved, must equal the total, so the whole flight has to
  // arrive in one read.
  EXPECT_EQ(r.out.substr(end), "AA_TLS_CAPTURE_END bytes=" +
                                   std::to_string((r.out.find('\n', hex) - hex - 25) / 2) +
                                   " authenticated=0 no_auth_complete=1 no_projection=1\n"
                                   "AOA_PROBE_END result=0\n");
}

TEST(AaUsbTlsInspect, PhoneThatDoesNotAnswerTheHelloGivesZeroBytes) {
  VYN_REQUIRE_SANDBOX();
  SimPhone phone({"--accessory"});  // no TLS identity: the phone stays silent
  Sandbox box;
  ASSERT_TRUE(grabClientHello(box.host("/fs/ram3/hello.bin")));
  auto r = vyn::test::runWithGuard(box, {"--tls-inspect", "1", "2"},
                                   {phone.env(), "VYN_AA_CLIENT_HELLO=/fs/ram3/hello.bin"});
  EXPECT_EQ(r.status, 3);
  // The first read brings no data, so the loop ends, the total stays 0 and tls_inspect returns 3.
  // The AA_TLS_CAPTURE_END line is printed even so.
  const std::string tail =
      "AA_TLS_FLIGHT_READ result=0 status=02000010 bytes=0\n"
      "AA_TLS_CAPTURE_END bytes=0 authenticated=0 no_auth_complete=1 no_projection=1\n"
      "AOA_PROBE_END result=3\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
}

}  // namespace
