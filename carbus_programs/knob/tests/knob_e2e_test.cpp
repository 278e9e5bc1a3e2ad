// The car's controller reaches the phone: the supervisor starts vyn_knob and the session, the
// simulated phone streams and reports the keys it gets, the bus simulator plays the car.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "car_controls.h"
#include "carbus_sim.h"
#include "car_fixture.h"
#include "test_pki.h"

using svp::Bus;
using svp::Car;

// Three parts run together: the simulated phone, the bus simulator with a controller and a cluster
// list sink, and a Car that starts the real programs. Input goes from the carbus devices through
// vyn_knob and the session to the phone, which notes it in report.txt. Track data goes the other
// way, from the phone through the now-playing file to the sink. Each stage is awaited before the
// next, since all of them run on their own clocks.
TEST(KnobEndToEnd, ControllerAndClusterListReachThePhone) {
  VYN_REQUIRE_SANDBOX();
  std::string stream = svp::testStream();
  ASSERT_FALSE(stream.empty()) << "no test stream (ffmpeg and x264)";
  sim::TestPki& pki = sim::sharedTestPki();
  ASSERT_TRUE(pki.ok()) << pki.error();
  Bus phone({"--unplugged", "--bus", "1", "--dev", "4", "--video", stream, "--fps", "30",
             "--report", "report.txt", "--now-playing", "Caf\xC3\xA9|Band|Album"},
            {"SIM_AA_TLS_CERT=" + pki.phoneCert(), "SIM_AA_TLS_KEY=" + pki.phoneKey(),
             "SIM_AA_TLS_CA=" + pki.caCert()});
  vyn::sim::CarBus carbus(phone.dir());
  auto* controller = static_cast<vyn::sim::KivoController*>(
      carbus.addDevice(std::make_unique<vyn::sim::KivoController>()));
  auto* sink = static_cast<vyn::sim::ClusterListSink*>(
      carbus.addDevice(std::make_unique<vyn::sim::ClusterListSink>()));
  ASSERT_TRUE(carbus.start());

  Car car;
  ASSERT_TRUE(car.installIdentity(pki.carCert(), pki.carKey(), pki.caCert()));
  car.installPhonePrograms(svp::captureNoted(phone.dir()));
  car.link("vyn_gpu_video", svp::absBin("vyn_gpu_video"));
  car.link("vyn_knob", svp::absBin("vyn_knob"));
  car.touch("gpusw.mode");
  car.start({phone.env()});
  ASSERT_TRUE(car.waitFor("waiting_for_phone/0", 10000)) << car.logs();
  ASSERT_GE(carbus.waitLog("register name=VYNPROJ_KNOB", 20000), 0) << car.logs();
  phone.plug();
  ASSERT_TRUE(car.waitFor("running/1", 30000)) << car.joined() << car.logs() << phone.log();
  std::string report = phone.dir() + "/report.txt";
  // Searches the whole report written so far, not just what is new, so each step must wait for a
  // text that no earlier step could have produced.
  auto waitReport = [&](const std::string& text) {
    for (int64_t end = svp::monoMs() + 20000; svp::monoMs() < end; usleep(20000))
      if (vyn::test::readFile(report).find(text) != std::string::npos) return true;
    return false;
  };
  // The now-playing file the list reads comes from the phone through the session.
  std::string nowPlaying = car.host("/fs/ram3/vyn-aa-nowplaying");
  // Running out of time is not an error here: the file is then still empty and the comparison
  // below fails with the car's logs.
  for (int64_t end = svp::monoMs() + 20000;
       svp::monoMs() < end && vyn::test::readFile(nowPlaying).empty(); usleep(20000)) {
  }
  EXPECT_EQ(vyn::test::readFile(nowPlaying), "Caf\xC3\xA9\nBand\nAlbum\n") << car.logs();

  controller->turn(carbus, 0);
  // ROTARY events carry code 0x10000, which the report shows as 65536.
  controller->turn(carbus, 3);
  controller->keys(carbus, 0x02);
  controller->keys(carbus, 0x00);
  EXPECT_TRUE(waitReport("rotary 65536 3\n")) << vyn::test::readFile(report) << car.logs();
  EXPECT_TRUE(waitReport("key 4 1\nkey 4 0\n")) << vyn::test::readFile(report);

  // The cluster list: the phone's media is the source; a push on the first row is previous track.
  vyn::sim::car::phoneButton(carbus, true);
  vyn::sim::car::phoneButton(carbus, false);
  vyn::sim::car::entertainmentSource(carbus, 0xF6);
  // Two ticks make one step. This step opens the list on row 2, the song, so two ticks back down
  // reach row 1.
  for (int i = 0; i < 2; ++i) vyn::sim::car::wheelTick(carbus, +1);
  bool opened = false;
  for (int64_t end = svp::monoMs() + 20000; svp::monoMs() < end && !opened; usleep(20000)) {
    auto r = sink->received();
    // The rows come in the second of the three opening messages, so index 1 may be read only after
    // this.
    opened = r.size() >= 3;
  }
  ASSERT_TRUE(opened) << car.logs();
  // The two UTF-8 bytes C3 A9 arrive as the single byte E9, and the album has no row.
  EXPECT_EQ(sink->received()[1].rows,
            (std::vector<std::pair<int, std::string>>{{2, "Caf\xE9"}, {3, "Band"}}));
  for (int i = 0; i < 2; ++i) vyn::sim::car::wheelTick(carbus, -1);
  // The push acts on the selected row, so it must wait for row 1. On a timeout the test goes on
  // and the missing key 88 fails it.
  for (int64_t end = svp::monoMs() + 20000; svp::monoMs() < end; usleep(20000)) {
    auto r = sink->received();
    if (r.back().fkt == 0xC03 && r.back().selected == 1) break;
  }
  vyn::sim::car::wheelPush(carbus);
  EXPECT_TRUE(waitReport("key 88 1\nkey 88 0\n")) << vyn::test::readFile(report) << car.logs();
  // The button was pressed before the wheel push, so once key 88 is in the report an earlier key
  // 79 would be expected there too.
  EXPECT_EQ(vyn::test::readFile(report).find("key 79"), std::string::npos)
      << "the phone button is not a phone key";
  EXPECT_NE(vyn::test::readFile(car.rt("knob.log")).find("[Knob] phone button pressed -> key 79"),
            std::string::npos);
  EXPECT_EQ(car.stop(20000), 0) << car.logs();
}
