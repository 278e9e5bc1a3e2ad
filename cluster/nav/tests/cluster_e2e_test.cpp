// The phone's guidance in the instrument cluster, end to end in the head unit's sandbox: the
// supervisor runs the session with the simulated phone (which navigates by a script) through the
// real vyn_aa_native, which writes the navigation state record; vyn_cluster, started beside the
// supervisor as the car's script does, draws it into the simulated J40 cluster on the car bus.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "carbus_sim.h"
#include "cluster_reference.h"
#include "file_wait.h"
#include "hud_terminal.h"
#include "png_check.h"
#include "car_fixture.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace {

using vyn::test::readFile;

using vyn::cluster::test::differing;
using vyn::cluster::test::kH;
using vyn::cluster::test::kW;

bool waitFor(const std::string& path, const std::string& needle, int timeoutMs = 30000) {
  return vyn::test::waitForText(path, needle, timeoutMs);
}

// The picture the whole chain must end in: the drawing modules' for the right turn of type 8
// onto the A 66 with the lanes, no turn angle given (cluster_reference.h).
std::vector<uint32_t> referencePicture(std::string* why) {
  return vyn::cluster::test::turnOntoA66(1000, why);
}

TEST(ClusterEndToEnd, ThePhonesTurnReachesTheClusterAndLeavesWithTheSession) {
  VYN_REQUIRE_SANDBOX();
  const std::string stream = svp::testStream();
  ASSERT_FALSE(stream.empty()) << "no test stream (ffmpeg and x264)";
  sim::TestPki& pki = sim::sharedTestPki();
  ASSERT_TRUE(pki.ok()) << pki.error();

  // The phone navigates: a right turn onto the motorway 800 m ahead, with lanes.
  vyn::test::TempDir scripts("cluster-e2e");
  const std::string nav = scripts.file("nav.txt");
  ASSERT_TRUE(vyn::test::writeFile(nav, "0 status 1\n"
                                        "50 step type=8 lanes=1o,5h,5h road=A 66 Frankfurt\n"
                                        "100 distance 800 800 1\n"));
  svp::Bus phone({"--unplugged", "--bus", "1", "--dev", "4", "--video", stream, "--nav", nav},
                 {"SIM_AA_TLS_CERT=" + pki.phoneCert(), "SIM_AA_TLS_KEY=" + pki.phoneKey(),
                  "SIM_AA_TLS_CA=" + pki.caCert()});
  // The car bus with the J40 cluster, in the same SIM_DIR.
  vyn::sim::registerHudTerminal();
  vyn::sim::CarBus carBus(phone.dir());
  std::string err;
  ASSERT_TRUE(carBus.command("hud j40", &err)) << err;
  ASSERT_TRUE(carBus.start());

  svp::Car car;
  ASSERT_TRUE(car.installIdentity(pki.carCert(), pki.carKey(), pki.caCert()));
  car.installPhonePrograms(svp::captureNoted(phone.dir()));
  car.link("vyn_gpu_video", svp::absBin("vyn_gpu_video"));
  car.touch("gpusw.mode");
  ASSERT_EQ(0, system(("mkdir -p '" + car.host("/var/opt/hmi/data/rw/CorvaneRT") + "'").c_str()));
  car.start({phone.env()});
  const std::string clusterLog = car.box().root() + "/cluster.log";
  const pid_t cluster = car.box().start({svp::absBin("vyn_cluster")}, {phone.env()}, clusterLog);

  ASSERT_TRUE(car.waitFor("waiting_for_phone/0", 10000)) << car.logs();
  ASSERT_TRUE(waitFor(clusterLog, "[cluster] KLAVO with instance 0x17: J40 layout"))
      << readFile(clusterLog);
  phone.plug();
  ASSERT_TRUE(car.waitFor("running/1", 30000)) << car.joined() << car.logs() << phone.log();

  // The record reaches the cluster: the area, the arrow, the lanes, the shield, the texts, the bar.
  const std::string stateFile = phone.dir() + "/cluster/state.txt";
  ASSERT_TRUE(waitFor(stateFile, "35 visible=1")) << readFile(clusterLog) << car.logs();
  const std::string record = readFile(car.rt("nav.state"));
  EXPECT_NE(std::string::npos, record.find("type=8\n")) << record;
  const std::string out = readFile(clusterLog);
  // (The loop may have drawn a record from before the step or the distance came first.)
  EXPECT_NE(std::string::npos, out.find("[cluster] big arrow: type 8 turn -1 (")) << out;
  EXPECT_NE(std::string::npos, out.find("[cluster] top-line picture A66|0")) << out;
  const std::string state = readFile(stateFile);
  for (const char* want : {"17 visible=1", "18 visible=1 bitmap=13420", "19 visible=1 bitmap=13420",
                           "1a visible=1 bitmap=0 bar=-1 text='Frankfurt'\n",
                           "1b visible=1 bitmap=0 bar=-1 text='800'\n",
                           "1c visible=1 bitmap=0 bar=-1 text='m'\n", "1f visible=1", "23 visible=1",
                           "35 visible=1 bitmap=0 bar=204"})
    EXPECT_NE(std::string::npos, state.find(want)) << want << "\n" << state;
  EXPECT_NE(std::string::npos, state.find("20 visible=0")) << state;

  std::string why;
  const std::vector<uint32_t> want = referencePicture(&why);
  ASSERT_EQ(static_cast<size_t>(kW) * kH, want.size()) << why;
  std::vector<uint32_t> shown;
  ASSERT_TRUE(vyn::sim::ffmpegArgb(phone.dir() + "/cluster/last.png", kW, kH, &shown, &why)) << why;
  EXPECT_EQ(0u, differing(want, shown)) << "cluster/last.png is not the drawing modules' picture";
  // Not just an empty picture equal to another empty one: the arrow, the shield and the bar are lit.
  size_t lit = 0;
  for (uint32_t p : shown) lit += p != 0xFF000000;
  EXPECT_GT(lit, 5000u);
  EXPECT_EQ("", vyn::sim::writeCheckedPng("e2e-turn-onto-a66.png", kW, kH, shown));

  // The session ends when the phone leaves: the record goes and the cluster is hidden.
  phone.unplug();
  ASSERT_TRUE(waitFor(clusterLog, "[cluster] hide")) << readFile(clusterLog) << car.logs();
  ASSERT_TRUE(waitFor(stateFile, "17 visible=0")) << readFile(stateFile);
  const std::string after = readFile(stateFile);
  for (const char* gone : {"18 visible=0", "19 visible=0", "23 visible=0", "35 visible=0"})
    EXPECT_NE(std::string::npos, after.find(gone)) << gone << "\n" << after;
  ASSERT_TRUE(vyn::sim::ffmpegArgb(phone.dir() + "/cluster/last.png", kW, kH, &shown, &why)) << why;
  EXPECT_EQ(0u, differing(std::vector<uint32_t>(kW * kH, 0xFF000000), shown)) << "nothing shown";

  EXPECT_EQ(0, car.stop(20000)) << car.logs();
  ASSERT_TRUE(car.box().signal(cluster, SIGTERM));
  EXPECT_EQ(0, car.box().wait(cluster, 20000)) << readFile(clusterLog);
  EXPECT_NE(std::string::npos, readFile(clusterLog).find("[cluster] end\n"));
}

}  // namespace
