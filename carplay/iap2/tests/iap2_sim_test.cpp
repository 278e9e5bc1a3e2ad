// The iAP2 session against the simulated iPhone's iAP2 side as the simulator plays it: over a
// socket pair, on the real clock, with the head unit's files and the chip's stand-in
// (cp_iap2_sim_driver in a sandbox). What the in-process tests cannot show: the iPhone's own
// checks (signature, sequence numbers), its order of authentication and identification, its
// script with link faults reaching the shared files, and the start information it keeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "acp_chip_fixture.h"
#include "file_wait.h"
#include "iphone_iap2.h"
#include "sandbox_runner.h"
#include "text_count.h"

namespace vyn::test {
namespace {

class Iap2Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    VYN_REQUIRE_ACP_CHIP();
    ASSERT_EQ(chip.error(), "");
    for (const char* d : {"/fs/ram3/vyn-aa-native", "/var/opt/hmi/data/rw/CorvaneRT"})
      ASSERT_EQ(0, system(("mkdir -p '" + box.host(d) + "'").c_str()));
  }
  pid_t start(const std::string& script, std::vector<std::string> args) {
    EXPECT_TRUE(writeFile(chip.dir() + "/nav.txt", script));
    std::vector<std::string> argv = {buildDir() + "/tests/cp_iap2_sim_driver", "--nav", chip.dir() + "/nav.txt"};
    argv.insert(argv.end(), args.begin(), args.end());
    unlink((chip.dir() + "/iphone/iap2.log").c_str());
    return chip.start(box, argv, {}, {}, out());
  }
  std::string out() const { return box.root() + "/driver.log"; }
  std::string iphoneLog() const { return readFile(chip.dir() + "/iphone/iap2.log"); }
  bool gone(const std::string& inside) const { return access(box.host(inside).c_str(), F_OK) != 0; }

  AcpChip chip;
  Sandbox box;
};

using vyn::test::has;

TEST_F(Iap2Sim, GuidanceThroughLinkFaultsInBothOrders) {
  // Every message of the script but the first two goes out with a fault the link must survive.
  const std::string script =
      "0 fault garbage\n"
      "0 nowplaying title=\"Title\\nTwo\" artist=\"Artist\" state=1\n"
      "0 fault split=7\n"
      "0 maneuver index=0 type=1 road=\"Hauptweg\\nstatus=1\" angle=-30 lanes=0\n"
      "0 fault duplicate\n"
      "0 call status=2 direction=1\n"
      "0 fault bad-payload\n"
      "0 lanes index=0 lane=0:0:-90 lane=1:1:0 lane=2:0:45\n"
      "0 fault bad-header\n"
      "0 route state=1 dist=1234 index=0\n"
      "0 wait go\n"
      "0 end\n";
  const std::string record =
      "status=1\ntype=7\nangle=0\nhas_angle=0\ndist_m=1234\ndist_text=1.2\nunit=3\n"
      "road=Hauptweg status=1\ntype2=-1\nroad2=\nlanes=4o,1h,3o\nturn_deg=-60\nsrc=carplay\n";
  struct Case {
    const char* order;
    const char* challenge;
  } cases[] = {{"auth", "20"}, {"ident", "32"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    unlink((chip.dir() + "/go").c_str());
    const pid_t pid = start(script, {"--iap2-order", c.order, "--iap2-challenge", c.challenge});
    const std::string nav = box.host("/fs/ram3/vyn-aa-native/nav.state");
    ASSERT_TRUE(waitForText(nav, record, 20000)) << readFile(out()) << iphoneLog();
    EXPECT_EQ(readFile(box.host("/fs/ram3/vyn-aa-nowplaying")), "TitleTwo\nArtist\n");
    EXPECT_EQ(readFile(box.host("/fs/ram3/vyn-aa-media")), "2\n");
    ASSERT_TRUE(writeFile(chip.dir() + "/go", ""));
    EXPECT_EQ(box.wait(pid, 20000), 0);
    const std::string o = readFile(out());
    EXPECT_TRUE(has(o, "run -> 0\n")) << o;
    EXPECT_TRUE(has(o, "iphone: verified 1, starts 1, faults 0\n")) << o;
    EXPECT_FALSE(has(o, "iphone: bare ACKs 1\n")) << o;  // one for each packet of the iPhone's
    EXPECT_TRUE(has(o, "iap2: call ringing (incoming)")) << o;
    EXPECT_TRUE(has(o, " with a bad payload checksum (ignored)")) << o;
    EXPECT_TRUE(has(o, "iap2: over (identification accepted, authentication succeeded, 1 CarPlay start(s))")) << o;
    for (const char* f : {"/fs/ram3/vyn-aa-native/nav.state", "/fs/ram3/vyn-aa-nowplaying", "/fs/ram3/vyn-aa-media"})
      EXPECT_TRUE(gone(f)) << f;

    sim::CarplayStart s;
    ASSERT_TRUE(sim::parseCarplayStart(readFile(chip.dir() + "/iphone/carplay-start.txt"), &s));
    EXPECT_EQ(s.starts, 1u);
    EXPECT_EQ(s.address, "fe80::a0e9:1cff:fe52:6b01");
    EXPECT_EQ(s.port, 7000u);
    EXPECT_EQ(s.mac, "a2:e9:1c:52:6b:01");
    EXPECT_EQ(s.key.size(), 64u);
    EXPECT_EQ(s.version, "950.7.1");

    // The iPhone's log: every message decoded, its checks, and its order.
    const std::string l = iphoneLog();
    for (const char* want : {"accessory -> 1d01 IdentificationInformation (", "\n  0: 'ZEM VYN'\n",
                             "accessory -> aa01 AuthenticationCertificate (", "-byte challenge verified",
                             "route guidance updates started", "iphone -> 5202 RouteGuidanceManeuverUpdate (",
                             "accessory -> 4301 CarPlayStartSession (", "fault: duplicate on the next message",
                             "waited for go", "the iPhone ends the stream"})
      EXPECT_TRUE(has(l, want)) << want << "\n" << l;
    EXPECT_TRUE(has(l, std::string("over the ") + c.challenge + "-byte challenge verified")) << l;
    const size_t auth = l.find("iphone -> aa00 "), ident = l.find("iphone -> 1d00 ");
    ASSERT_NE(auth, std::string::npos);
    ASSERT_NE(ident, std::string::npos);
    EXPECT_EQ(auth < ident, std::string(c.order) == "auth");
  }
}

// How sessions end, by what the iPhone does.
TEST_F(Iap2Sim, SessionOutcomes) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string script;
    const char* run;
    std::vector<std::string> out;   // lines the session or the driver prints
    std::vector<std::string> log;   // lines in the iPhone's log
  };
  const std::vector<Case> cases = {
      {"one rejection", {"--iap2-reject", "1:30,7"}, "300 end\n", "run -> 0",
       {"iap2: route guidance switched off, identification again without it", "iap2:   parameter 7",
        "iap2: identification without route guidance"},
       {"identification rejected"}},
      // Authenticated first: the session counts as a success even so.
      {"two rejections", {"--iap2-reject", "2"}, "", "run -> 0",
       {"iap2: identification REJECTED", "identification not accepted"}, {}},
      {"refused", {"--iap2-refuse"}, "", "run -> -1",
       {"iap2: authentication FAILED", "iphone: verified 1, starts 0"}, {"iphone -> aa04"}},
      {"reset", {}, "100 fault rst\n", "run -> 0", {"iap2: the iPhone reset the link"}, {"fault: reset"}},
      {"two starts", {"--iap2-carplay-at", "0,200", "--iap2-max", "200", "--iap2-ack", "0"}, "400 end\n",
       "run -> 0", {"2 CarPlay start(s)", "iphone: verified 1, starts 2, faults 0\n", "iphone: bare ACKs 1\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(box.host("/fs/ram3/vyn-carplay-nav.rejected").c_str());
    const pid_t pid = start(c.script, c.args);
    EXPECT_EQ(box.wait(pid, 20000), 0);
    const std::string o = readFile(out()), l = iphoneLog();
    EXPECT_TRUE(has(o, std::string(c.run) + "\n")) << o;
    for (const std::string& want : c.out) EXPECT_TRUE(has(o, want)) << want << "\n" << o;
    for (const std::string& want : c.log) EXPECT_TRUE(has(l, want)) << want << "\n" << l;
    EXPECT_EQ(gone("/fs/ram3/vyn-carplay-nav.rejected"), c.args.empty() || c.args[0] != "--iap2-reject");
  }
}

}  // namespace
}  // namespace vyn::test
