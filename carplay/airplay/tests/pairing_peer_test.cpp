// Pairing against an iPhone side written apart from the accessory: pairing_client.py (SRP-6a of
// RFC 5054 with hashlib and pow, the rest with python3-cryptography) drives cp_airplay_driver, one
// control connection per process, through pair-setup, pair-verify and sealed requests. Each
// "connect" is a fresh process, so whatever passes across connections passes across restarts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "acp_chip_fixture.h"
#include "cp_crypto.h"
#include "shell_command.h"
#include "sandbox_runner.h"
#include "temp_dir.h"

namespace {

using vyn::test::readFile;

class PairingPeer : public ::testing::Test {
 protected:
  std::string state() const { return dir_.path() + "/state"; }
  std::string log() const { return readFile(dir_.path() + "/driver.log"); }
  std::string pairings() const { return readFile(state() + "/airplay-pairings"); }
  // The result lines of one client run.
  std::vector<std::string> run(const std::vector<std::string>& steps) {
    std::string cmd = "/usr/bin/python3 " + vyn::test::sourceDir() +
                      "/carplay/airplay/tests/pairing_client.py " + vyn::test::buildDir() +
                      "/tests/cp_airplay_driver " + state() + " " + dir_.path() + " " +
                      dir_.path() + "/driver.log";
    for (const std::string& s : steps) cmd += " '" + s + "'";
    std::istringstream out(vyn::test::runShell(cmd + " 2>&1"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(out, l);) lines.push_back(l);
    return lines;
  }
  // The public key of one of the client's identities, as the pairings file writes it.
  std::string publicHex(const std::string& name) const {
    const std::string seed = readFile(dir_.path() + "/" + name + ".seed");
    EXPECT_EQ(seed.size(), 32u);
    uint8_t sk[64], pk[32];
    ed25519_keys(reinterpret_cast<const uint8_t*>(seed.data()), sk, pk);
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (uint8_t b : pk) h += {d[b >> 4], d[b & 15]};
    return h;
  }
  void writeState(const std::string& name, const std::string& text) {
    mkdir(state().c_str(), 0700);
    ASSERT_TRUE(vyn::test::writeFile(state() + "/" + name, text));
    chmod((state() + "/" + name).c_str(), 0600);
  }
  vyn::test::TempDir dir_{"cp-airplay-peer"};
};

using Lines = std::vector<std::string>;

TEST_F(PairingPeer, PairVerifySealAndReconnect) {
  const Lines got = run({"connect", "info", "pair:phone-1:k1:6172", "verify:phone-1:k1", "info",
                         "flip", "connect", "verify:phone-1:k1", "info"});
  const Lines want = {"connected", "status 200", "paired B=255+129", "verified",
                      "status 200 frames=16384,16384,16384,13068", "closed", "connected", "verified",
                      "status 200 frames=16384,16384,16384,13068"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(pairings(), "phone-1 " + publicHex("k1") + "\n");
  struct stat st;
  ASSERT_EQ(stat((state() + "/airplay-pairings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(log().find("airplay: control frame not authentic"), std::string::npos);
  EXPECT_EQ(log().find("6172"), std::string::npos) << "the setup code is never logged";
}

TEST_F(PairingPeer, CodeFileReplacesTheDefault) {
  writeState("airplay-setup-code", "4321\n");
  EXPECT_EQ(run({"connect", "pair:phone-1:k1:6172", "pair:phone-1:k1:4321", "verify:phone-1:k1"}),
            (Lines{"connected", "error 4", "paired B=255+129", "verified"}));
  EXPECT_NE(log().find("airplay: pair-setup M3: wrong proof"), std::string::npos);
  EXPECT_EQ(log().find("4321"), std::string::npos);
}

TEST_F(PairingPeer, UnknownIphoneIsToldToPairAgain) {
  EXPECT_EQ(run({"connect", "verify:stranger:k9", "info"}),
            (Lines{"connected", "error 4", "status 200"}));
  EXPECT_NE(log().find("airplay: pair-verify: iPhone stranger is not paired with us (it pairs again)"),
            std::string::npos);
}

TEST_F(PairingPeer, SeventeenthIphonePushesOutTheFirstAndARepairKeepsItsPlace) {
  std::vector<std::string> steps = {"connect"};
  Lines want = {"connected"};
  for (int i = 1; i <= 17; ++i) {
    steps.push_back("pair:phone-" + std::to_string(i) + ":k" + std::to_string(i) + ":6172");
    want.push_back("paired B=255+129");
  }
  // phone-5 pairs again with another key.
  steps.push_back("pair:phone-5:k5b:6172");
  want.push_back("paired B=255+129");
  steps.push_back("verify:phone-1:k1");
  want.push_back("error 4");
  steps.push_back("connect");
  want.push_back("connected");
  steps.push_back("verify:phone-5:k5b");
  want.push_back("verified");
  ASSERT_EQ(run(steps), want);
  std::string expected;
  for (int i = 2; i <= 17; ++i)
    expected += "phone-" + std::to_string(i) + " " + publicHex(i == 5 ? "k5b" : "k" + std::to_string(i)) + "\n";
  EXPECT_EQ(pairings(), expected);
}

TEST_F(PairingPeer, IdentifierWithANewlineIsRefused) {
  ASSERT_EQ(run({"connect", "pair:phone-1:k1:6172"}), (Lines{"connected", "paired B=255+129"}));
  const std::string before = pairings();
  EXPECT_EQ(run({"connect", "pair:evil\\nphone-x:k2:6172", "pair:blank id:k3:6172"}),
            (Lines{"connected", "error 6", "error 6"}));
  EXPECT_EQ(pairings(), before);
}

TEST_F(PairingPeer, M5AfterAFailedM3StoresNothing) {
  // The M5 is sealed and signed with the K of the good M3 before it.
  EXPECT_EQ(run({"connect", "pairretry:phone-1:k1:6172", "verify:phone-1:k1"}),
            (Lines{"connected", "error 6", "error 4"}));
  EXPECT_EQ(pairings(), "");
}

TEST_F(PairingPeer, PairingsLineWithA63CharacterKeyIsSkipped) {
  // Make the identities, then a file with a bad middle line.
  ASSERT_EQ(run({"connect", "pair:a:ka:6172", "pair:b:kb:6172", "pair:c:kc:6172"}).size(), 4u);
  writeState("airplay-pairings", "a " + publicHex("ka") + "\nb " + publicHex("kb").substr(1) +
                                     "\nc " + publicHex("kc") + "\n");
  EXPECT_EQ(run({"connect", "verify:c:kc", "connect", "verify:b:kb", "connect", "verify:a:ka"}),
            (Lines{"connected", "verified", "connected", "error 4", "connected", "verified"}));
}

TEST_F(PairingPeer, BrokenIdentityIsReplaced) {
  ASSERT_EQ(run({"connect", "pair:phone-1:k1:6172"}), (Lines{"connected", "paired B=255+129"}));
  const std::string first = readFile(state() + "/airplay-identity");
  const std::string id = first.substr(first.find("id="));
  writeState("airplay-identity", "seed=" + std::string(62, 'a') + "\n" + id);
  // The client checks every answer against the key the accessory now has.
  EXPECT_EQ(run({"connect", "pair:phone-1:k1:6172", "verify:phone-1:k1"}),
            (Lines{"connected", "paired B=255+129", "verified"}));
  const std::string now = readFile(state() + "/airplay-identity");
  EXPECT_NE(now, first);
  EXPECT_EQ(now.rfind("seed=", 0), 0u);
  EXPECT_EQ(now.find('\n'), 69u);
  struct stat st;
  ASSERT_EQ(stat((state() + "/airplay-identity").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

namespace {

// auth-setup with the chip's stand-in mounted in a sandbox; the client (running there too) checks
// the decrypted signature with the certificate's key. No peer written apart from us knows
// auth-setup: the client follows the documented exchange.
TEST(AuthSetupPeer, ChipSignatureVerifies) {
  VYN_REQUIRE_ACP_CHIP();
  struct Case {
    const char* version;
    const char* digest;
  } cases[] = {{"2.0C", "sha1"}, {"3.0", "sha256"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    vyn::test::AcpChip chip;
    ASSERT_EQ(chip.error(), "");
    vyn::test::Sandbox box;
    const std::string d = chip.dir();
    auto r = chip.run(box,
                      {"/usr/bin/python3", vyn::test::sourceDir() + "/carplay/airplay/tests/pairing_client.py",
                       vyn::test::buildDir() + "/tests/cp_airplay_driver", d + "/state", d,
                       d + "/driver.log", "connect", std::string("auth:") + c.digest,
                       "authbody:01" + std::string(62, 'a'), "authbody:01" + std::string(66, 'a'),
                       "authbody:00" + std::string(64, 'a')},
                      {std::string("SIM_ACP_VERSION=") + c.version});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "connected\nauth ok cert=" + std::to_string(chip.cert().size()) +
                         "\nstatus 400\nstatus 400\nstatus 400\n")
        << r.err << readFile(d + "/driver.log");
  }
}

}  // namespace
