// The iAP2 session end to end through both programs: cp_link_check in the sandbox (with the chip's
// stand-in) runs iap2_run on the carkit stream it built through usbmux, lockdown and TLS, against
// vyn_sim_iphone, whose carkit service is the iPhone's iAP2 side with a guidance script. What the
// iAP2 tests prove in process is only looked at here as far as it shows the programs are wired.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "acp_chip_fixture.h"
#include "file_wait.h"
#include "iphone_iap2.h"
#include "sandbox_runner.h"
#include "text_count.h"
#include "usb_sim_fixture.h"

namespace {

using vyn::test::absBin;
using vyn::test::absTestBin;
using vyn::test::AcpChip;
using vyn::test::has;
using vyn::test::readFile;
using vyn::test::Sandbox;
using vyn::test::SimIphone;

// The text after `prefix` up to `end` in `text` ("" when not there).
std::string after(const std::string& text, const std::string& prefix, char end) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  const size_t from = at + prefix.size();
  return text.substr(from, text.find(end, from) - from);
}

TEST(CpIap2, TheIphoneAuthenticatesTheAccessoryAndGetsTheCarplayStart) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  vyn::test::TempDir scripts("cp-iap2-e2e");
  const std::string script = scripts.file("nav.txt");
  ASSERT_TRUE(vyn::test::writeFile(script, "0 maneuver index=0 type=2 road=\"A 66 Frankfurt\"\n"
                                           "0 route state=1 dist=800 text=\"800 m\" index=0\n"
                                           "0 wait go\n"
                                           "0 end\n"));
  SimIphone phone({"--nav", script});
  AcpChip chip(phone.dir());
  ASSERT_EQ(chip.error(), "");
  Sandbox box;
  ASSERT_EQ(0, system(("mkdir -p '" + box.host("/fs/ram3/vyn-aa-native") + "'").c_str()));
  const std::string log = box.root() + "/steps.log";
  const pid_t pid = chip.start(box, {absTestBin("cp_link_check")}, {}, {phone.env()}, log);
  ASSERT_GT(pid, 0);

  // The guidance reaches the record while the session runs; then the iPhone ends the session.
  const std::string nav = box.host("/fs/ram3/vyn-aa-native/nav.state");
  ASSERT_TRUE(vyn::test::waitForText(nav, "type=8\n", 60000)) << readFile(log) << phone.output();
  EXPECT_TRUE(has(readFile(nav), "road=A 66 Frankfurt\n")) << readFile(nav);
  ASSERT_TRUE(vyn::test::writeFile(phone.dir() + "/go", ""));
  EXPECT_EQ(box.wait(pid, 60000), 0) << readFile(log);
  const std::string out = readFile(log);
  for (const char* line : {"cp_link_check: carkit_connect: 0\n", "iap2: link up\n", "iap2: <- aa00 (6 bytes)\n",
                           "iap2: authentication succeeded\n", "iap2: identification accepted\n",
                           "iap2: CarPlay available over USB: yes\n", "iap2: the iPhone reset the link\n",
                           "iap2: over (identification accepted, authentication succeeded, 1 CarPlay start(s))\n",
                           "cp_link_check: iap2_run: 0\n", "vyn_carplay: over\n"})
    EXPECT_TRUE(has(out, line)) << line << "\n" << out;
  EXPECT_NE(0, access(nav.c_str(), F_OK));  // gone with the session

  // The start information the iPhone kept: the program's link-local address and MAC, port 7000.
  const std::string mac = after(out, "cp_link_check: MAC ", ' ');
  const std::string address = after(out, ", address ", '\n');
  ASSERT_FALSE(mac.empty()) << out;
  ASSERT_EQ(address.rfind("fe80::", 0), 0u) << out;
  EXPECT_TRUE(has(out, "iap2: CarPlayStartSession: [" + address + "]:7000, " + mac + "\n")) << out;
  sim::CarplayStart s;
  ASSERT_TRUE(sim::parseCarplayStart(readFile(phone.dir() + "/iphone/carplay-start.txt"), &s));
  EXPECT_EQ(s.starts, 1u);
  EXPECT_EQ(s.address, address);
  EXPECT_EQ(s.port, 7000u);
  EXPECT_EQ(s.mac, mac);
  EXPECT_EQ(s.key.size(), 64u);
  EXPECT_EQ(s.version, "950.7.1");

  // The iPhone's side: the certificate it got verified the signature; the identification decoded.
  const std::string iap2 = readFile(phone.dir() + "/iphone/iap2.log");
  for (const char* want : {"signature over the 20-byte challenge verified against the certificate (",
                           "accessory -> 1d01 IdentificationInformation (", "  1: 'VYN'\n",
                           // the NCM communication interface of the descriptors
                           "    1: 'USBHostTransport'\n    2: (empty)\n    3: 02 (2)\n",
                           "session ready: identification accepted, authentication succeeded",
                           "accessory -> 4301 CarPlayStartSession (", "waited for go"})
    EXPECT_TRUE(has(iap2, want)) << want << "\n" << iap2;
  EXPECT_FALSE(has(out, "BEGIN")) << out;
}

}  // namespace
