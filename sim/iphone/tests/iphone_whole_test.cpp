// The whole simulated iPhone from its one command line against the program side over the TAP, in
// one sandbox run (iphone_whole_run.py): vyn_sim_iphone starts its own AirPlay client at the
// program's CarPlay start and the x264 stream reaches the video FIFO, every picture as the
// original's; an unplug ends the client (process group reaped) and the program; after the re-plug
// the program is started again and the second session uses the stored records: one lockdown Pair
// request and one pair-setup in all, pair-verify in both sessions, the picture again. SIGTERM
// ends the client and vyn_sim_iphone (exit 0).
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
                     "/fs/ram3/wi/out", absBin("vyn_sim_iphone"), vyn::test::absTestBin("cp_link_check"),
                     "/fs/ram3/wi/in.264"},
                    {}, {}, 280000);
  const std::string out_dir = box.host("/fs/ram3/wi/out");
  const std::string logs = readFile(out_dir + "/iphone.log") + readFile(out_dir + "/steps.log") +
                           readFile(out_dir + "/sim/iphone/airplay-client.log");
  const std::string& out = r.out;
  ASSERT_EQ(r.status, 0) << out << r.err << logs;
  for (const char* k : {"s1_client_started", "s1_up", "s1_screen_sent", "s1_fifo",
                        "s2_client_started", "s2_up", "s2_screen_sent", "s2_fifo"})
    EXPECT_EQ(field(out, k), "true") << k << "\n" << out << logs;
  // Both sessions carried the whole stream, each picture decoding as the original's.
  for (const char* f : {"/fifo1.264", "/fifo2.264"})
    EXPECT_EQ(vyn::test::ffmpegFrameMd5s(out_dir + f), ref) << f;
  // The unplug ended the client and its group, and the program (usb gone, not authenticated
  // again: it had authenticated, so 0).
  EXPECT_EQ(field(out, "client_stopped_at_unplug"), "true") << logs;
  EXPECT_EQ(field(out, "client1_gone"), "true") << out;
  EXPECT_EQ(field(out, "program_status_at_unplug"), "0") << logs;
  // The second session on the stored records: no second Pair request, no second pair-setup.
  EXPECT_EQ(field(out, "pair_requests"), "1") << logs;
  EXPECT_EQ(field(out, "start_sessions"), "2") << logs;
  EXPECT_EQ(field(out, "pair_setups"), "1") << logs;
  EXPECT_EQ(field(out, "accessory_pair_setups"), "1") << logs;
  EXPECT_EQ(field(out, "verified"), "2") << logs;
  EXPECT_EQ(field(out, "accessory_verifies"), "2") << logs;
  // SIGTERM: the client stopped and reaped, vyn_sim_iphone's status 0.
  EXPECT_EQ(field(out, "phone_status"), "0") << logs;
  EXPECT_EQ(field(out, "client_stopped_at_end"), "true") << logs;
  EXPECT_EQ(field(out, "client2_gone"), "true") << out;
}

}  // namespace
