// The iPhone's guidance in the instrument cluster, end to end in the head unit's sandbox: the
// iAP2 session (cp_iap2_sim_driver: the real session code with the chip's stand-in, against the
// simulated iPhone's iAP2 side, which navigates by a script) writes the navigation state record;
// vyn_cluster draws it into the simulated J40 cluster on the car bus while the session state says
// "state=running".
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "acp_chip_fixture.h"
#include "cluster_program_fixture.h"
#include "cluster_reference.h"

namespace vyn::cluster::program {
namespace {

using vyn::cluster::test::differing;
using vyn::cluster::test::kH;
using vyn::cluster::test::kW;

class CarplayClusterEndToEnd : public ProgramTest {};

TEST_F(CarplayClusterEndToEnd, TheIphonesTurnReachesTheClusterAndLeavesWithTheSession) {
  VYN_REQUIRE_ACP_CHIP();
  vyn::test::AcpChip chip(sim);
  ASSERT_EQ(chip.error(), "");
  startBus({"hud j40"});
  ASSERT_TRUE(vyn::test::writeFile(box.host("/fs/ram3/vyn-aa-state"),
                                   "state=running\nphone=1\nsession=1\n"));
  const pid_t cluster = start();
  ASSERT_TRUE(waitFor(log(), "[cluster] KLAVO with instance 0x17: J40 layout")) << readFile(log());

  // The iPhone guides: a right turn (no angle) onto the motorway 800 m ahead, with lanes; the
  // session ends when the test says so.
  const std::string script = sim + "/nav.txt";
  ASSERT_TRUE(vyn::test::writeFile(script,
                                   "0 maneuver index=0 type=2 road=\"A 66 Frankfurt\" lanes=0\n"
                                   "0 lanes index=0 lane=0:0:0 lane=1:1:90 lane=2:1:90\n"
                                   "0 route state=1 dist=800 text=\"800 m\" index=0\n"
                                   "0 wait session.end\n"
                                   "0 end\n"));
  const std::string driverLog = box.root() + "/driver.log";
  const pid_t driver = chip.start(box, {vyn::test::buildDir() + "/tests/cp_iap2_sim_driver", "--nav", script},
                                  {}, {}, driverLog);

  const std::string nav = box.host("/fs/ram3/vyn-aa-native/nav.state");
  const std::string record =
      "status=1\ntype=8\nangle=0\nhas_angle=0\ndist_m=800\ndist_text=800\nunit=1\n"
      "road=A 66 Frankfurt\ntype2=-1\nroad2=\nlanes=1o,5h,5h\nturn_deg=90\nsrc=carplay\n";
  ASSERT_TRUE(waitFor(nav, record)) << readFile(driverLog);
  const std::string written = readFile(nav);
  EXPECT_EQ(written.substr(written.find('\n') + 1), record);
  EXPECT_EQ(written.rfind("seq=", 0), 0u) << written;

  const std::string stateFile = sim + "/cluster/state.txt";
  ASSERT_TRUE(waitFor(stateFile, "35 visible=1")) << readFile(log());
  const std::string out = readFile(log());
  EXPECT_NE(std::string::npos, out.find("[cluster] big arrow: type 8 ")) << out;
  EXPECT_NE(std::string::npos, out.find("[cluster] top-line picture A66|0")) << out;
  const std::string state = readFile(stateFile);
  for (const char* want : {"17 visible=1", "1a visible=1 bitmap=0 bar=-1 text='Frankfurt'\n",
                           "1b visible=1 bitmap=0 bar=-1 text='800'\n",
                           "1c visible=1 bitmap=0 bar=-1 text='m'\n", "1f visible=1", "23 visible=1",
                           "35 visible=1 bitmap=0 bar=204"})
    EXPECT_NE(std::string::npos, state.find(want)) << want << "\n" << state;

  std::string why;
  const std::vector<uint32_t> want = vyn::cluster::test::turnOntoA66(90, &why);
  ASSERT_EQ(static_cast<size_t>(kW) * kH, want.size()) << why;
  std::vector<uint32_t> shown;
  ASSERT_TRUE(vyn::sim::ffmpegArgb(sim + "/cluster/last.png", kW, kH, &shown, &why)) << why;
  EXPECT_EQ(0u, differing(want, shown)) << "cluster/last.png is not the drawing modules' picture";
  // Not just an empty picture equal to another empty one: the arrow, the shield and the bar are lit.
  size_t lit = 0;
  for (uint32_t p : shown) lit += p != 0xFF000000;
  EXPECT_GT(lit, 5000u);

  // The iPhone ends the session: the record goes and the cluster hides.
  ASSERT_TRUE(vyn::test::writeFile(sim + "/session.end", ""));
  EXPECT_EQ(0, box.wait(driver, 20000)) << readFile(driverLog);
  const std::string driverOut = readFile(driverLog);
  EXPECT_NE(std::string::npos, driverOut.find("run -> 0\n")) << driverOut;
  EXPECT_NE(std::string::npos, driverOut.find("iphone: verified 1, starts 1, faults 0\n")) << driverOut;
  EXPECT_NE(0, access(nav.c_str(), F_OK));
  ASSERT_TRUE(waitFor(log(), "[cluster] hide")) << readFile(log());
  ASSERT_TRUE(waitFor(stateFile, "17 visible=0")) << readFile(stateFile);
  ASSERT_TRUE(vyn::sim::ffmpegArgb(sim + "/cluster/last.png", kW, kH, &shown, &why)) << why;
  EXPECT_EQ(0u, differing(std::vector<uint32_t>(kW * kH, 0xFF000000), shown)) << "nothing shown";

  ASSERT_TRUE(box.signal(cluster, SIGTERM));
  EXPECT_EQ(0, box.wait(cluster, 20000)) << readFile(log());
}

}  // namespace
}  // namespace vyn::cluster::program
