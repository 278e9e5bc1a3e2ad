// The whole simulated iPhone from its one command line against the program side over the TAP, in
// one sandbox run (iphone_whole_run.py): vyn_sim_iphone starts its own AirPlay client at the
// program's CarPlay start and the x264 stream reaches the video FIFO, every picture as the
// original's; an unplug ends the client (process group reaped) and the program; after the re-plug
// the program is started again and the second session uses the stored records: one lockdown Pair
// request and one pair-setup in all, pair-verify in both sessions, the picture again; a third
// after the accessory lost its AirPlay pairings pairs again. SIGTERM ends the client and
// vyn_sim_iphone (exit 0).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "acp_chip_fixture.h"
#include "h264_streams.h"
#include "json_field.h"
#include "sandbox_runner.h"
#include "shell_command.h"
#include "temp_dir.h"
#include "usb_sim_fixture.h"

namespace {

using vyn::test::absBin;
using vyn::test::readFile;
const auto field = vyn::test::jsonField;

TEST(SimIphoneWhole, PictureFromItsOwnClientThenUnplugAndReplugOnStoredRecords) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun here";
  vyn::test::Sandbox box;
  vyn::test::AcpChip chip;
  ASSERT_EQ(chip.error(), "");
  ASSERT_EQ(system(("mkdir -p '" + box.host("/fs/ram3/wi") + "'").c_str()), 0);
  vyn::test::X264Stream s;
  s.width = 1280;
  s.height = 480;
  s.frames = 45;
  const std::string in = box.host("/fs/ram3/wi/in.264");
  std::string why;
  ASSERT_TRUE(vyn::test::makeX264Stream(in, s, &why)) << why;
  const std::vector<std::string> ref = vyn::test::ffmpegFrameMd5s(in);
  ASSERT_EQ(ref.size(), 45u);
  auto r = chip.run(box,
                    {"/usr/bin/python3",
                     vyn::test::sourceDir() + "/sim/iphone/tests/iphone_whole_run.py",
                     "/fs/ram3/wi/out", absBin("vyn_sim_iphone"), absBin("vyn_carplay"),
                     "/fs/ram3/wi/in.264"},
                    {}, {}, 280000);
  const std::string out_dir = box.host("/fs/ram3/wi/out");
  const std::string logs = readFile(out_dir + "/iphone.log") + readFile(out_dir + "/steps.log") +
                           readFile(out_dir + "/sim/iphone/airplay-client.log");
  const std::string& out = r.out;
  ASSERT_EQ(r.status, 0) << out << r.err << logs;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("session " + std::to_string(n));
    const std::string p = "s" + std::to_string(n) + "_";
    for (const char* k : {"client_started", "up", "screen_sent", "fifo"})
      EXPECT_EQ(field(out, p + k), "true") << k << "\n" << out << logs;
    // Each session carried the whole stream, every picture decoding as the original's.
    EXPECT_EQ(vyn::test::ffmpegFrameMd5s(out_dir + "/fifo" + std::to_string(n) + ".264"), ref);
    if (n == 3) break;
    // The unplug ended the client and its group, and the program (the iPhone gone after it had
    // authenticated the accessory: 0).
    EXPECT_EQ(field(out, p + "client_stopped_at_unplug"), "true") << logs;
    EXPECT_EQ(field(out, p + "client_gone"), "true") << out;
    EXPECT_EQ(field(out, p + "program_status_at_unplug"), "0") << logs;
  }
  // The car's controller reached the first session's iPhone through its event connection: 300
  // steps as wheel reports, the voice key as Siri's button down and up.
  std::string hid = field(out, "s1_hid_log");
  for (size_t at; (at = hid.find(" cseq ")) != std::string::npos;)
    hid.erase(at, hid.find("\\n", at) - at);
  EXPECT_EQ(hid, "hid 2a2a2a2b 0000007f\\nhid 2a2a2a2b 0000007f\\nhid 2a2a2a2b 0000002e\\n"
                 "hid 2a2a2a2b 00000000\\nsiri 2\\nsiri 3\\n")
      << out;
  // The second session on the stored records: no second Pair request, no second pair-setup,
  // pair-verify in both.
  EXPECT_EQ(field(out, "s2_pair_requests"), "1") << logs;
  EXPECT_EQ(field(out, "s2_start_sessions"), "2") << logs;
  EXPECT_EQ(field(out, "s2_pair_setups"), "1") << logs;
  EXPECT_EQ(field(out, "s2_accessory_pair_setups"), "1") << logs;
  EXPECT_EQ(field(out, "s2_verified"), "2") << logs;
  EXPECT_EQ(field(out, "s2_accessory_verifies"), "2") << logs;
  // The accessory that lost its AirPlay pairings: refused once, paired again, verified.
  EXPECT_EQ(field(out, "s3_pair_requests"), "1") << logs;
  EXPECT_EQ(field(out, "s3_verify_refused"), "1") << logs;
  EXPECT_EQ(field(out, "s3_pair_setups"), "2") << logs;
  EXPECT_EQ(field(out, "s3_verified"), "3") << logs;
  // SIGTERM: the client stopped and reaped, vyn_sim_iphone's status 0.
  EXPECT_EQ(field(out, "phone_status"), "0") << logs;
  EXPECT_EQ(field(out, "client_stopped_at_end"), "true") << logs;
  EXPECT_EQ(field(out, "s3_client_gone"), "true") << out;
}

}  // namespace
