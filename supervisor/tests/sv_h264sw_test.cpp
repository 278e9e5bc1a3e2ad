// The simulated car on the own decoder: vyn_supervisor in the GPU-software mode with the
// "sw.h264sw" switch, the simulated phone streaming over TLS through vyn_aa_native, and the
// presenter showing the phone's pictures; each shown picture equals libavcodec's decoding of the
// phone's stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "car_fixture.h"
#include "test_pki.h"

using svp::Bus;
using svp::Car;

namespace {

struct Shown {
  unsigned long n = 0;
  int stream = 0, width = 0, height = 0, visible = 0;
  std::string md5;
};

std::vector<Shown> shownFrames(const std::string& sim_dir) {
  std::vector<Shown> out;
  std::istringstream in(vyn::test::readFile(sim_dir + "/screen/frames.txt"));
  for (std::string line; std::getline(in, line);) {
    Shown s;
    std::istringstream f(line);
    if (f >> s.n >> s.stream >> s.width >> s.height >> s.visible >> s.md5) out.push_back(s);
  }
  return out;
}

TEST(SupervisorOwnDecoder, ThePhonesPictureIsShownBitExactly) {
  VYN_REQUIRE_SANDBOX();
  const std::string stream = svp::testStream();
  ASSERT_FALSE(stream.empty()) << "no test stream (ffmpeg and x264)";
  const std::vector<std::string> ref = vyn::test::ffmpegFrameMd5s(stream, "-flags2 +ignorecrop");
  ASSERT_EQ(ref.size(), 300u);
  sim::TestPki& pki = sim::sharedTestPki();
  ASSERT_TRUE(pki.ok()) << pki.error();
  Bus bus({"--unplugged", "--bus", "1", "--dev", "4", "--video", stream},
          {"SIM_AA_TLS_CERT=" + pki.phoneCert(), "SIM_AA_TLS_KEY=" + pki.phoneKey(),
           "SIM_AA_TLS_CA=" + pki.caCert()});
  Car car;
  ASSERT_EQ(system(("cp '" + pki.carCert() + "' '" + car.rt("cert.pem") + "' && cp '" +
                    pki.carKey() + "' '" + car.rt("key.pem") + "' && cp '" + pki.caCert() +
                    "' '" + car.rt("ca.pem") + "' && chmod 600 '" + car.rt("key.pem") + "'")
                       .c_str()),
            0);
  car.installPhonePrograms(svp::captureNoted(bus.dir()));
  car.link("vyn_gpu_video", svp::absBin("vyn_gpu_video"));
  car.touch("gpusw.mode");
  car.touch("sw.h264sw");
  car.start({bus.env()});
  ASSERT_TRUE(car.waitFor("waiting_for_phone/0", 10000)) << car.logs();
  bus.plug();
  ASSERT_TRUE(car.waitFor("running/1", 30000)) << car.joined() << car.logs() << bus.log();
  std::vector<Shown> shown;
  for (int i = 0; i < 400; ++i) {
    shown = shownFrames(bus.dir());
    if (shown.size() >= 30) break;
    usleep(50000);
  }
  ASSERT_GE(shown.size(), 30u) << car.logs();
  // In order, each one of the phone's pictures (a picture waiting for upload may be replaced by
  // the next one).
  size_t next = 0;
  for (const Shown& s : shown) {
    EXPECT_EQ(s.width, 800);
    EXPECT_EQ(s.height, 480);
    auto it = std::find(ref.begin() + static_cast<long>(next), ref.end(), s.md5);
    ASSERT_NE(it, ref.end()) << "picture " << s.n << " is not the phone's (or out of order)";
    next = static_cast<size_t>(it - ref.begin()) + 1;
  }
  const std::string presenter = vyn::test::readFile(car.rt("gpuvideo-1.log"));
  EXPECT_NE(presenter.find("sw: first picture 800x480 decoded"), std::string::npos) << presenter;
  EXPECT_EQ(presenter.find("ff: "), std::string::npos) << "FFmpeg decoded instead\n" << presenter;
  EXPECT_EQ(car.stop(20000), 0) << car.logs();
}

}  // namespace
