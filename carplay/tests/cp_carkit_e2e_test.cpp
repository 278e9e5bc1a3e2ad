// The carkit connection end to end: cp_link_check in the sandbox (its state directory the program's)
// against vyn_sim_iphone on the host, whose multiplexor side runs the iPhone's lockdown and its
// echoing carkit service. What the lockdown and multiplexor tests prove in process in full is
// only looked at here as far as it shows the two programs are wired: pairing, the record kept by
// both across restarts, TLS, the plain carkit stream and the faults the simulator can play.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "acp_chip_fixture.h"
#include "child_process.h"
#include "sandbox_runner.h"
#include "shell_command.h"
#include "temp_dir.h"
#include "text_count.h"
#include "usb_sim_fixture.h"

namespace {

using vyn::test::absBin;
using vyn::test::absTestBin;
using vyn::test::AcpChip;
using vyn::test::countOf;
using vyn::test::has;
using vyn::test::readFile;
using vyn::test::Sandbox;
using vyn::test::SimIphone;

const char kState[] = "/var/opt/hmi/data/rw/CorvaneRT/carplay";

// One run of cp_link_check in `box` with the chip mounted; its whole output.
std::string steps(Sandbox& box, const SimIphone& phone, const AcpChip& chip, const std::string& echo,
                  int* status) {
  std::vector<std::string> env = {phone.env()};
  if (!echo.empty()) env.push_back("CP_LINK_CARKIT_ECHO=" + echo);
  auto r = chip.run(box, {absTestBin("cp_link_check")}, {}, env, 120000);
  *status = r.status;
  const std::string all = r.out + r.err;
  EXPECT_FALSE(has(all, "BEGIN")) << all;
  EXPECT_FALSE(has(all, "PRIVATE")) << all;
  return r.out;
}

const char* const kRecord[] = {"pair-host-id",       "pair-buid",          "pair-root-key.pem",
                               "pair-root-cert.pem", "pair-host-key.pem",  "pair-host-cert.pem",
                               "pair-device-cert.pem", "pair-escrow.b64",  "pair-done"};

// The requests the simulator kept are property lists with the keys and values they must carry.
const char kCheckRequests[] = R"PY(
import glob, plistlib, sys
phone, state = sys.argv[1], sys.argv[2]
certs = {n: open(state + '/pair-%s-cert.pem' % n, 'rb').read() for n in ('root', 'host', 'device')}
kinds = []
for f in sorted(glob.glob(phone + '/iphone/lockdown/*.plist')):
    p = plistlib.load(open(f, 'rb'))
    assert p['Label'] == 'vyn', f
    kinds.append(p['Request'])
    if p['Request'] == 'Pair':
        assert p['ProtocolVersion'] == '2', f
        assert p['PairingOptions'] == {'ExtendedPairingErrors': True}, f
        rec = p['PairRecord']
        assert rec['HostID'] == open(state + '/pair-host-id').read(), f
        for k, n in (('DeviceCertificate', 'device'), ('HostCertificate', 'host'), ('RootCertificate', 'root')):
            assert rec[k] == certs[n], k
print(' '.join(kinds))
)PY";

TEST(CpCarkit, PairsOnceAndBothProgramsKeepTheRecordAcrossRestarts) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  // Its carkit service echoes (--carkit-echo) where the test sends an echo; where it does not,
  // the iAP2 side answers and refuses the accessory, so the session ends at once.
  SimIphone phone({"--pending", "3", "--carkit-echo"});
  AcpChip chip(phone.dir());
  ASSERT_EQ(chip.error(), "");
  Sandbox box;
  int status = 0;

  // First plug: Pending three times, then trusted; session and carkit streams in TLS.
  std::string out = steps(box, phone, chip, "40000", &status);
  EXPECT_EQ(status, 1) << out;
  for (const char* line : {"mux: version 2\n", "pair: asking the iPhone", "pair: paired\n",
                           "carkit: port 49152, TLS\n", "carkit: connected\n", "cp_link_check: carkit_connect: 0\n",
                           "cp_link_check: carkit echo of 40000 bytes: ok\n", "vyn_carplay: over\n"})
    EXPECT_TRUE(has(out, line)) << line << "\n" << out;
  EXPECT_EQ(countOf(out, "tls: TLSv1.2, "), 2u) << out;
  EXPECT_EQ(countOf(phone.output(), "vyn_sim_iphone: lockdown Pair\n"), 4u) << phone.output();
  for (const char* name : kRecord) {
    struct stat st;
    ASSERT_EQ(stat((box.host(kState) + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  vyn::test::TempDir tmp{"vyn-carkit-e2e"};
  ASSERT_TRUE(vyn::test::writeFile(tmp.file("check.py"), kCheckRequests));
  EXPECT_EQ(vyn::test::runShell("/usr/bin/python3 " + tmp.file("check.py") + " " + phone.dir() + " " +
                                box.host(kState)),
            "SetValue GetValue Pair Pair Pair Pair StartSession StartService\n");
  const std::string host = readFile(box.host(kState) + "/pair-host-id");

  // Both restarted: the stored record, no pairing; a plain carkit stream (EnableServiceSSL false)
  // whose 40000 bytes reach the phone as segments of 16000, 16000 and 8000.
  phone.restart({"--service-ssl", "false", "--carkit-echo"});
  out = steps(box, phone, chip, "40000", &status);
  EXPECT_EQ(status, 1) << out;
  for (const char* line : {"carkit: port 49152\n", "cp_link_check: carkit echo of 40000 bytes: ok\n"})
    EXPECT_TRUE(has(out, line)) << line << "\n" << out;
  EXPECT_TRUE(has(out, "pair: record from the state directory (HostID " + host + ")\n")) << out;
  EXPECT_FALSE(has(out, "pair: asking")) << out;
  EXPECT_EQ(countOf(out, "tls: TLSv1.2, "), 1u) << out;  // the session only
  std::string sim = phone.output();
  EXPECT_FALSE(has(sim, "lockdown Pair")) << sim;
  EXPECT_TRUE(has(sim, "port 49152: data segment of 16000 bytes\nvyn_sim_iphone: port 49152: data segment of "
                       "16000 bytes\nvyn_sim_iphone: port 49152: data segment of 8000 bytes\n"))
      << sim;

  // The phone forgot the record: InvalidHostID, exactly one new pairing, connected.
  phone.restart({"--forget", "1", "--iap2-refuse"});
  out = steps(box, phone, chip, "", &status);
  EXPECT_TRUE(has(out, "pair: the iPhone does not know this record any more: pairing again\n")) << out;
  EXPECT_EQ(countOf(out, "pair: paired\n"), 1u) << out;
  EXPECT_TRUE(has(out, "cp_link_check: carkit_connect: 0\n")) << out;
  EXPECT_NE(readFile(box.host(kState) + "/pair-host-id"), host);

  // It forgets the new one too: the second InvalidHostID ends the connection.
  phone.restart({"--forget", "2", "--iap2-refuse"});
  out = steps(box, phone, chip, "", &status);
  EXPECT_EQ(countOf(out, "pair: paired\n"), 1u) << out;
  EXPECT_EQ(countOf(phone.output(), "vyn_sim_iphone: lockdown StartSession\n"), 2u) << phone.output();
  EXPECT_FALSE(has(phone.output(), "lockdown StartService")) << phone.output();
  EXPECT_TRUE(has(out, "cp_link_check: carkit_connect: -1\n")) << out;
}

TEST(CpCarkit, ALockedIphonePairsOnceItIsUnlocked) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  SimIphone phone({"--locked-ms", "2500", "--iap2-refuse"});
  AcpChip chip(phone.dir());
  ASSERT_EQ(chip.error(), "");
  Sandbox box;
  int status = 0;
  std::string out = steps(box, phone, chip, "", &status);
  EXPECT_EQ(countOf(out, "pair: the iPhone is locked: unlock it to answer \"Trust\""), 1u) << out;
  EXPECT_TRUE(has(out, "pair: paired\n")) << out;
  EXPECT_TRUE(has(out, "cp_link_check: carkit_connect: 0\n")) << out;
  EXPECT_GE(countOf(phone.output(), "vyn_sim_iphone: lockdown Pair\n"), 3u) << phone.output();
}

// Each fault the simulator plays ends the connection (or the stream) with its line.
TEST(CpCarkit, EachFaultEndsWithItsLine) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  struct Row {
    const char* name;
    std::vector<std::string> phone;
    const char* echo;
    std::vector<std::string> lines;
  } rows[] = {
      {"no version answer", {"--no-version"}, "", {"mux: no version answer", "cp_link_check: carkit_connect: -1\n"}},
      {"a bad frame length", {"--bad-length", "4"}, "", {"mux: bad frame length 4\n", "cp_link_check: carkit_connect: -1\n"}},
      {"a server with another key", {"--other-key"}, "", {"tls: handshake: -0x", "cp_link_check: carkit_connect: -1\n"}},
      {"a carkit port that never answers",
       {"--silent-carkit", "--service-ssl", "false"},
       "",
       {"tcp: port 49152 did not answer\n", "cp_link_check: carkit_connect: -1\n"}},
      {"a reset mid-stream",
       {"--rst", "--service-ssl", "false", "--carkit-echo"},
       "100",
       {"tcp 49152: reset by the iPhone\n", "cp_link_check: carkit echo of 100 bytes failed\n"}},
      {"128 KB on the lockdown session",
       {"--flood", "--service-ssl", "false", "--carkit-echo"},
       "100",
       {"tcp 62078: receive buffer full\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimIphone phone(row.phone);
    AcpChip chip(phone.dir());
    ASSERT_EQ(chip.error(), "");
    Sandbox box;
    int status = 0;
    std::string out = steps(box, phone, chip, row.echo, &status);
    EXPECT_EQ(status, 1) << out;
    for (const std::string& line : row.lines) EXPECT_TRUE(has(out, line)) << line << "\n" << out;
    EXPECT_TRUE(has(out, "vyn_carplay: over\n")) << out;
  }
}

}  // namespace
