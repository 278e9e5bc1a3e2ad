// The simulated phone's video against the real car side: vyn_sim_phone on the virtual bus streams
// a file whose picture size changes, vyn_aa_native --capture-video writes what it gets into the
// video FIFO, and what the FIFO delivered must decode to exactly the file's pictures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h264_streams.h"
#include "sandbox_runner.h"
#include "temp_dir.h"
#include "test_pki.h"
#include "usb_sim_fixture.h"

namespace {

using vyn::test::Sandbox;
using vyn::test::SimPhone;

TEST(PhoneVideoE2e, APictureThatGrowsAndShrinksReachesTheFifoWhole) {
  VYN_REQUIRE_SANDBOX();
  sim::TestPki& pki = sim::sharedTestPki();
  ASSERT_TRUE(pki.ok()) << pki.error();
  vyn::test::TempDir dir("vyn-phone-sizes");
  const struct {
    int w, h, frames;
  } parts[] = {{160, 96, 8}, {320, 240, 6}, {160, 96, 6}};
  std::string all;
  for (int i = 0; i < 3; ++i) {
    vyn::test::X264Stream x;
    x.width = parts[i].w;
    x.height = parts[i].h;
    x.frames = parts[i].frames;
    x.x264 = "--profile baseline --preset veryfast --keyint 4 --min-keyint 4";
    std::string why, f = dir.file("part" + std::to_string(i) + ".h264");
    ASSERT_TRUE(vyn::test::makeX264Stream(f, x, &why)) << why;
    all += vyn::test::readFile(f);
  }
  const std::string stream = dir.file("phone.h264");
  ASSERT_TRUE(vyn::test::writeFile(stream, all));
  const std::vector<std::string> want = vyn::test::ffmpegFrameMd5s(stream);
  ASSERT_EQ(want.size(), 20u);

  SimPhone phone({"--accessory", "--video", stream, "--fps", "0", "--report", "phone.report"}, true,
                 {"SIM_AA_TLS_CERT=" + pki.phoneCert(), "SIM_AA_TLS_KEY=" + pki.phoneKey(),
                  "SIM_AA_TLS_CA=" + pki.caCert()});
  const std::string ids = phone.dir();  // bound into the sandbox, unlike our /tmp
  ASSERT_EQ(std::system(("cp '" + pki.carCert() + "' '" + pki.carKey() + "' '" + pki.caCert() +
                         "' '" + ids + "/'")
                            .c_str()),
            0);
  const std::string report = phone.dir() + "/phone.report";
  Sandbox box;
  vyn::test::plantStockPrograms(box);
  std::string s =
      "cd /fs/ram3/vyn-aa-native; '" + vyn::test::absBin("vyn_aoa_guard") +
      "' --owned-window >window.log 2>&1 & g=$!; "
      "while ! grep -q READY window.log; do sleep 0.01; done; "
      "mkfifo annexb.fifo input.fifo; "
      // The reader holds the FIFO open before the program looks for one, then reads to the end.
      "python3 -c \"import os\n"
      "h = os.open('annexb.fifo', os.O_RDONLY | os.O_NONBLOCK)\n"
      "open('reader.ready', 'w').close()\n"
      "f = os.open('annexb.fifo', os.O_RDONLY)\n"
      "os.close(h)\n"
      "with open('/fs/ram3/fifo.out', 'wb') as out:\n"
      "  while True:\n"
      "    b = os.read(f, 65536)\n"
      "    if not b: break\n"
      "    out.write(b)\n\" & rd=$!; "
      "while [ ! -e reader.ready ]; do sleep 0.01; done; "
      "'" + vyn::test::absBin("vyn_aa_native") + "' --capture-video 1 2 > aa.log 2>&1 & a=$!; "
      // Until the phone has sent every picture and the car acknowledged each message.
      "n=0; while ! grep -q 'frames_sent=20 configs_sent=3 acks=23 ' '" + report +
      "' 2>/dev/null && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); "
      "kill -0 $a 2>/dev/null || break; done; "
      "kill -TERM $a 2>/dev/null; wait $a; rc=$?; "
      // A reader still waiting for a writer (the program never opened the FIFO) is let go.
      "kill -0 $rd 2>/dev/null && timeout 2 sh -c ': > annexb.fifo'; "
      "wait $rd; kill $g; wait $g; exit $rc";
  box.run({"sh", "-c", s},
                              {phone.env(), "VYN_AA_TLS_CERT=" + ids + "/car.pem",
                               "VYN_AA_TLS_KEY=" + ids + "/car.key", "VYN_AA_TLS_CA=" + ids + "/ca.pem",
                               "VYN_AA_TLS_PEER=chain", "VYN_RX_TIMEOUT_S=10",
                               "VYN_AA_LIVE_FIFO=/fs/ram3/vyn-aa-native/annexb.fifo",
                               "VYN_AA_CAPTURE_PREFIX=/fs/ram3/vyn-aa-native/capture"},
                              60000);
  const std::string log = vyn::test::readFile(box.host("/fs/ram3/vyn-aa-native/aa.log"));
  const std::string seen = vyn::test::readFile(report);
  EXPECT_NE(seen.find("frames_sent=20 configs_sent=3 acks=23 "), std::string::npos)
      << seen << log;
  // The FIFO's bytes decode to the same pictures, in both sizes, none lost or damaged.
  const std::string fifo = dir.file("fifo.h264");
  ASSERT_TRUE(vyn::test::writeFile(fifo, vyn::test::readFile(box.host("/fs/ram3/fifo.out"))));
  EXPECT_EQ(vyn::test::ffmpegFrameMd5s(fifo), want) << log;
  EXPECT_NE(log.find("AA_BYEBYE session ended cleanly"), std::string::npos) << log;
}

}  // namespace
