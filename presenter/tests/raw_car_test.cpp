// The raw frame path on the simulated car: the supervisor in its gpuraw mode with the FIFO-to-HTTP
// server, the media player's stand-in decoding the phone's stream into "raw.fifo", and the
// presenter with "--raw 800 480" on that FIFO.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "stream_util.h"
#include "car_fixture.h"

namespace {

using svp::Bus;
using svp::Car;

TEST(RawOnTheCar, EveryShownPictureEqualsFfmpegsDecodeOfThePhoneStream) {
  VYN_REQUIRE_SANDBOX();
  std::string stream = svp::testStream();
  if (stream.empty()) GTEST_SKIP() << "no ffmpeg and x264 to make the phone's stream";
  std::vector<std::string> ref = vyn::test::ffmpegFrameMd5s(stream);
  ASSERT_EQ(ref.size(), 300u);
  Bus bus({"--accessory"});
  Car car;
  std::string phone_stream = bus.dir() + "/phone.h264";
  ASSERT_EQ(system(("cp '" + stream + "' '" + phone_stream + "'").c_str()), 0);
  car.installPhonePrograms(svp::captureStandIn(phone_stream, bus.dir(), "30"));
  car.link("vyn_pipe_server", svp::absBin("vyn_pipe_server"));
  car.link("vyn_player_runner", svp::absBin("vyn_player_runner"));
  car.link("vyn_gpu_video", svp::absBin("vyn_gpu_video"));
  char buf[4096];
  std::string pbin = vyn::test::platformBinDir();
  car.link("NmeCmdLine", std::string(realpath(pbin.c_str(), buf) ? buf : pbin.c_str()) + "/NmeCmdLine");
  car.touch("gpuraw.mode");
  car.touch("gpu.bootwait", "0\n");
  car.start({bus.env()});
  ASSERT_TRUE(car.waitFor("running/1", 30000)) << car.joined() << car.logs();
  // Wait for a good run of pictures on the screen.
  for (int64_t end = svp::monoMs() + 60000;
       ptest::shownFrames(bus.dir()).size() < 60 && svp::monoMs() < end;)
    usleep(50000);
  EXPECT_EQ(car.stop(20000), 0) << car.logs();
  std::vector<ptest::Shown> shown = ptest::shownFrames(bus.dir());
  ASSERT_GE(shown.size(), 60u) << car.logs();
  size_t next = 0;
  for (const auto& s : shown) {
    EXPECT_EQ(s.width, 800);
    EXPECT_EQ(s.height, 480);
    auto it = std::find(ref.begin() + static_cast<long>(next), ref.end(), s.md5);
    ASSERT_NE(it, ref.end()) << "picture " << s.n << " is not ffmpeg's (or out of order)\n"
                             << car.logs();
    next = static_cast<size_t>(it - ref.begin()) + 1;
  }
  std::string log = vyn::test::readFile(car.rt("gpuraw-1.log"));
  EXPECT_NE(log.find("raw: first frame shown after "), std::string::npos) << log;
  EXPECT_NE(log.find("raw stop (SIGTERM from vyn_supervisor): "), std::string::npos) << log;
}

}  // namespace
