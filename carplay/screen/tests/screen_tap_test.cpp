// The screen stream through the whole program side that is built: cp_link_check's AirPlay server with
// the screen hooks, over the simulated iPhone's NCM link in one sandbox run (screen_tap_run.py).
// The Python iPhone pairs, sets up its session and event connection and sends a 1280x480 x264
// stream; the video FIFO carries every picture it sent, decodable as the original, and the
// decoder's key-frame marker midway becomes forceKeyFrame, after which the iPhone jumps to its next
// IDR picture.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "h264_streams.h"
#include "json_field.h"
#include "shell_command.h"
#include "tap_run.h"
#include "usb_sim_fixture.h"

namespace {

using vyn::test::absTestBin;
using vyn::test::jsonField;
using vyn::test::readFile;

TEST(ScreenTap, StreamThroughTheProgramIntoTheFifo) {
  VYN_REQUIRE_TAP();
  vyn::test::TapRun run("sc");
  std::vector<std::string> ref;
  ASSERT_TRUE(run.makeStream(120, &ref)) << run.error();
  const auto& r =
      run.run("carplay/screen/tests/screen_tap_run.py", absTestBin("cp_link_check"), {run.stream()});
  const std::string steps = run.file("steps.log");
  const std::string& out = r.out;
  ASSERT_EQ(r.status, 0) << out << r.err << steps;
  EXPECT_EQ(jsonField(out, "verify"), "verified") << out;
  EXPECT_EQ(jsonField(out, "event"), "event open") << out;
  EXPECT_EQ(jsonField(out, "port_logged"), "true") << steps;
  EXPECT_EQ(jsonField(out, "connected_logged"), "true") << steps;
  EXPECT_EQ(jsonField(out, "reader_ended"), "true") << "TEARDOWN closes the FIFO\n" << steps;
  // The simulated iPhone ended on its SIGTERM at the end, its own clean-up run.
  EXPECT_EQ(jsonField(out, "phone_status"), "0") << out;
  // The marker is served: removed, logged, and forceKeyFrame reached the iPhone.
  EXPECT_EQ(jsonField(out, "marker_gone"), "true") << out;
  EXPECT_EQ(jsonField(out, "asked_logged"), "true") << steps;
  EXPECT_NE(out.find("forceKeyFrame"), std::string::npos) << out;
  // What the iPhone sent: the indices after "screen sent N pictures: ".
  const std::string sent_line = jsonField(out, "screen");
  const size_t colon = sent_line.find(": ");
  ASSERT_NE(colon, std::string::npos) << out;
  std::istringstream list(sent_line.substr(colon + 2));
  std::vector<int> sent;
  for (int i; list >> i;) sent.push_back(i);
  ASSERT_FALSE(sent.empty());
  size_t jump = 1;
  while (jump < sent.size() && sent[jump] == sent[jump - 1] + 1) ++jump;
  ASSERT_LT(jump, sent.size()) << "the iPhone jumped after forceKeyFrame: " << sent_line;
  EXPECT_EQ(sent[jump] % 30, 0) << "to an IDR picture";
  // The FIFO carried every picture sent, each decoding as the original's.
  const std::string fifo = run.outDir() + "/fifo.264";
  const std::string n = vyn::test::runShell(
      "(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
      "-of csv=p=0 '" + fifo + "' 2>/dev/null)");
  EXPECT_EQ(std::atoi(n.c_str()), static_cast<int>(sent.size()));
  std::vector<std::string> want;
  for (int i : sent) want.push_back(ref[static_cast<size_t>(i)]);
  EXPECT_EQ(vyn::test::ffmpegFrameMd5s(fifo), want);
  const std::string bytes = readFile(fifo);
  ASSERT_GE(bytes.size(), 6u);
  EXPECT_EQ(bytes.substr(bytes.size() - 6), std::string("\0\0\0\1\x09\xF0", 6));
}

}  // namespace
