// The whole simulated iPhone from its one command line against the program side over the TAP, in
// one sandbox run (iphone_whole_run.py): vyn_sim_iphone starts its own AirPlay client at the
// program's CarPlay start: the x264 stream reaches the video FIFO, every picture as the
// original's, its 1 kHz media the car's main output at its level, the car's microphone tone its
// mic.wav, the car's controller its hid.log; an unplug ends the client (process group reaped) and the program; after the re-plug
// the program is started again and the second session uses the stored records: one lockdown Pair
// request and one pair-setup in all, pair-verify in both sessions, the picture again; a third
// after the accessory lost its AirPlay pairings pairs again. SIGTERM ends the client and
// vyn_sim_iphone (exit 0).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "h264_streams.h"
#include "json_field.h"
#include "shell_command.h"
#include "tap_run.h"
#include "text_count.h"
#include "usb_sim_fixture.h"

namespace {

using vyn::test::absBin;
using vyn::test::readFile;
const auto field = vyn::test::jsonField;

struct Fit {
  double level_db, thdn_db;
};

// The sine fit of each channel of a 16-bit WAV file: `seconds` from 0.2 s after its first sample
// of at least 200; empty when the file is missing or has too little sound.
std::vector<Fit> fitWav(const std::string& path, const std::string& scratch, int rate,
                        int channels, double seconds) {
  const std::string wav = readFile(path);
  const size_t data = wav.find("data");
  if (data == std::string::npos || wav.size() < data + 8) return {};
  const int16_t* s = reinterpret_cast<const int16_t*>(wav.data() + data + 8);
  const size_t frames = (wav.size() - data - 8) / (2 * channels);
  size_t first = 0;
  while (first < frames && std::abs(s[channels * first]) < 200) ++first;
  const size_t skip = static_cast<size_t>(rate / 5), take = static_cast<size_t>(rate * seconds);
  if (first + skip + take > frames) return {};
  std::ofstream(scratch, std::ios::binary)
      .write(reinterpret_cast<const char*>(s + channels * (first + skip)),
             static_cast<std::streamsize>(take * 2 * channels));
  const std::string out = vyn::test::runShell("/usr/bin/python3 '" VYN_SINE_FIT "' '" + scratch +
                                              "' " + std::to_string(rate) + " " +
                                              std::to_string(channels) + " --freq 1000");
  std::vector<Fit> fits;
  for (int c = 0; c < channels; ++c) {
    const size_t at = out.find("channel=" + std::to_string(c));
    if (at == std::string::npos) return {};
    fits.push_back({std::atof(out.c_str() + out.find("level_db=", at) + 9),
                    std::atof(out.c_str() + out.find("thdn_db=", at) + 8)});
  }
  return fits;
}

TEST(SimIphoneWhole, PictureSoundAndMicFromItsOwnClientThenReplugsOnStoredRecords) {
  VYN_REQUIRE_TAP();
  vyn::test::TapRun run("wi");
  std::vector<std::string> ref;
  ASSERT_TRUE(run.makeStream(45, &ref)) << run.error();
  const auto& r =
      run.run("sim/iphone/tests/iphone_whole_run.py", absBin("vyn_carplay"), {run.stream()});
  const std::string out_dir = run.outDir();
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
    // Its 1 kHz media at -6 dBFS came out of the car's main output (48 kHz stereo) at its level
    // and clean; the car's microphone (the stand-in's 1 kHz at -20 dBFS, gain 4) reached the
    // iPhone whole and checked.
    EXPECT_EQ(field(out, p + "media_sent"), "true") << logs;
    const std::vector<Fit> car = fitWav(out_dir + "/car" + std::to_string(n) + ".wav",
                                        out_dir + "/fit.raw", 48000, 2, 1.0);
    ASSERT_EQ(car.size(), 2u) << logs;
    for (const Fit& f : car) {
      EXPECT_NEAR(f.level_db, -6.0, 0.2);
      EXPECT_LE(f.thdn_db, -50);
    }
    const std::vector<Fit> mic = fitWav(out_dir + "/mic" + std::to_string(n) + ".wav",
                                        out_dir + "/fit.raw", 44100, 2, 1.0);
    ASSERT_EQ(mic.size(), 2u) << logs;
    for (const Fit& f : mic) {
      EXPECT_NEAR(f.level_db, -20.0 + 20 * std::log10(4.0), 0.2);
      EXPECT_LE(f.thdn_db, -40);
    }
    if (n == 3) break;
    // The unplug ended the client and its group, and the program (the iPhone gone after it had
    // authenticated the accessory: 0).
    EXPECT_EQ(field(out, p + "client_stopped_at_unplug"), "true") << logs;
    EXPECT_EQ(field(out, p + "client_gone"), "true") << out;
    EXPECT_EQ(field(out, p + "program_status_at_unplug"), "0") << logs;
  }
  // Every microphone packet the iPhone got opened and was in order (sequence, timestamp,
  // counter), in each of the three sessions.
  const std::string client = readFile(out_dir + "/sim/iphone/airplay-client.log");
  EXPECT_EQ(vyn::test::countOf(client, "; mic packets="), 3u) << client;
  EXPECT_EQ(vyn::test::countOf(client, " errors=0\n"), 3u) << client;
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
  // Promptly: the client ends at once and the rest within about a second, far inside the 5 s
  // the client would be given before SIGKILL.
  EXPECT_LT(std::atoi(field(out, "phone_stop_ms").c_str()), 3000) << out << logs;
  EXPECT_EQ(field(out, "client_stopped_at_end"), "true") << logs;
  EXPECT_EQ(field(out, "s3_client_gone"), "true") << out;
}

}  // namespace
