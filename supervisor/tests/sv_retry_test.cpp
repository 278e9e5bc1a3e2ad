// A session that ends other than by a pull, with the phone left on the bus: the supervisor's next
// try runs on the same accessory and, with a phone whose projection restarts, brings the picture
// back by itself. Everything runs for real (the phone over TLS, vyn_aa_native, the presenter);
// the fault is made by a wrapper that kills the program once the first picture is on the screen,
// or by the phone's bus holding one IN transfer for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "car_fixture.h"
#include "test_pki.h"

using svp::Bus;
using svp::Car;

namespace {

int countLines(const std::string& path) {
  std::string s = vyn::test::readFile(path);
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// Waits (bounded) until `path` holds at least `n` lines.
bool waitLines(const std::string& path, int n, int ms) {
  return vyn::test::waitUntil([&] { return countLines(path) >= n; }, ms, 20);
}

// A shell body that runs `bin` with the script's arguments; the first time (no `marker` yet) it
// kills the program with SIGKILL once `frames` has `n` lines, and ends with it.
std::string killedOnce(const std::string& bin, const std::string& marker,
                       const std::string& frames, int n) {
  return "if [ ! -e '" + marker + "' ]; then\n"
         "  touch '" + marker + "'\n"
         "  '" + bin + "' \"$@\" & p=$!\n"
         "  while kill -0 $p 2>/dev/null && [ \"$(cat '" + frames + "' 2>/dev/null | wc -l)\" -lt " +
         std::to_string(n) + " ]; do sleep 0.05; done\n"
         "  kill -KILL $p; wait $p; exit 137\n"
         "fi\n"
         "exec '" + bin + "' \"$@\"";
}

enum class Fault { kSessionKilled, kPresenterKilled, kInTransferHangs };

struct Row {
  const char* name;
  Fault fault;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class SupervisorRetry : public ::testing::TestWithParam<Row> {};

TEST_P(SupervisorRetry, ThePictureComesBackOnALaterTry) {
  VYN_REQUIRE_SANDBOX();
  const Row& r = GetParam();
  std::string stream = svp::testStream();
  ASSERT_FALSE(stream.empty()) << "no test stream (ffmpeg and x264)";
  sim::TestPki& pki = sim::sharedTestPki();
  ASSERT_TRUE(pki.ok()) << pki.error();
  // The stream runs far longer than any session here: the picture is new frames, not a rest.
  std::vector<std::string> opts = {"--accessory", "--projection-restarts", "--video", stream,
                                   "--frames", "100000"};
  // The IN transfer well after the first pictures never completes (nor times out).
  if (r.fault == Fault::kInTransferHangs) opts.insert(opts.end(), {"--bulk-fault", "in:120:hang"});
  Bus bus(opts, {"SIM_AA_TLS_CERT=" + pki.phoneCert(), "SIM_AA_TLS_KEY=" + pki.phoneKey(),
                 "SIM_AA_TLS_CA=" + pki.caCert()});
  Car car;
  ASSERT_TRUE(car.installIdentity(pki.carCert(), pki.carKey(), pki.caCert()));
  const std::string frames = bus.dir() + "/screen/frames.txt";
  const std::string marker = bus.dir() + "/killed";
  car.installPhonePrograms(r.fault == Fault::kSessionKilled
                               ? killedOnce(svp::absBin("vyn_aa_native"), marker, frames, 10)
                               : "  exec '" + svp::absBin("vyn_aa_native") + "' \"$@\"");
  if (r.fault == Fault::kPresenterKilled)
    car.script("vyn_gpu_video", killedOnce(svp::absBin("vyn_gpu_video"), marker, frames, 10));
  else
    car.link("vyn_gpu_video", svp::absBin("vyn_gpu_video"));
  car.touch("gpusw.mode");
  car.start({bus.env()});

  ASSERT_TRUE(car.waitFor("running/1", 30000)) << car.joined() << car.logs() << bus.log();
  ASSERT_TRUE(waitLines(frames, 10, 30000)) << car.logs();
  // The fault ends the first session; the phone stays plugged in and nobody touches it.
  ASSERT_TRUE(car.waitFor("draining/1", 60000)) << car.joined() << car.logs() << bus.log();
  const int before = countLines(frames);
  bool back = false;
  for (unsigned s = 2; s <= 3 && !back; ++s) {
    if (!car.waitFor("running/" + std::to_string(s), 60000)) break;
    back = waitLines(frames, before + 10, 30000) && car.saw("running/" + std::to_string(s));
  }
  EXPECT_TRUE(back) << "no picture after the fault: " << car.joined() << car.logs() << bus.log();
  EXPECT_FALSE(car.saw("replug_required/3")) << car.joined();
  EXPECT_NE(bus.log().find("projection restarts"), std::string::npos) << bus.log();
  EXPECT_EQ(car.stop(20000), 0) << car.logs();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SupervisorRetry,
    ::testing::Values(Row{"session_program_killed", Fault::kSessionKilled},
                      Row{"presenter_killed", Fault::kPresenterKilled},
                      Row{"in_transfer_hangs", Fault::kInTransferHangs}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
