// The iPhone's sound through the CarPlay program, one sandbox run checked part by part
// (audio_program_run.py): vyn_sim_iphone over the TAP, the iPhone's AirPlay side sending a 1 kHz
// media stream with a prompt over it and taking the car's microphone, the program playing through
// the stand-in audio library into its WAV and capturing a sox-made tone from SIM_A2I_CAPTURE.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "json_field.h"
#include "sandbox_runner.h"
#include "shell_command.h"
#include "tap_run.h"
#include "text_count.h"
#include "usb_sim_fixture.h"

namespace {

using vyn::test::readFile;
constexpr size_t kNpos = std::string::npos;
const auto field = vyn::test::jsonField;

struct ProgramRun {
  std::unique_ptr<vyn::test::TapRun> tap;
  vyn::test::Sandbox::Result result;
  std::string dir;  // the runner's OUT_DIR on the host
  std::string program, a2i, logs;
};

// The run; its sandbox (and the files left there) lives as long as the result.
ProgramRun runProgram() {
  ProgramRun run;
  run.tap = std::make_unique<vyn::test::TapRun>("ap");
  vyn::test::TapRun& tap = *run.tap;
  if (!tap.error().empty()) {
    run.result.err = tap.error();
    return run;
  }
  // The car's microphone: 1 kHz at 0.2 and 0.1 of full scale on channels 0 and 1, 3 kHz on the
  // others, 22050 Hz four channels as the capture endpoint delivers it.
  vyn::test::runShell("sox -D -n -r 22050 -c 4 -b 16 -e signed-integer -t raw '" +
                      tap.host("capture.raw") +
                      "' synth 8 sine 1000 sine 1000 sine 3000 sine 3000 remix "
                      "1v0.2 2v0.1 3v0.5 4v0.5");
  run.result = tap.run("carplay/audio/tests/audio_program_run.py", vyn::test::absBin("vyn_carplay"),
                       {tap.inside("capture.raw")});
  run.dir = tap.outDir();
  run.program = readFile(run.dir + "/program.log");
  run.a2i = readFile(run.dir + "/sim/a2i.log");
  run.logs = run.result.out + run.result.err + "\n--- program\n" + run.program +
             "--- iphone\n" + readFile(run.dir + "/iphone.log") + "--- client\n" +
             readFile(run.dir + "/sim/iphone/airplay.log");
  return run;
}

// "level_db" and "thdn_db" of one channel in sine_fit's report.
void fitOf(const std::string& fit, int channel, double* level, double* thdn) {
  size_t at = fit.find("channel=" + std::to_string(channel));
  ASSERT_NE(at, kNpos) << fit;
  *level = atof(fit.c_str() + fit.find("level_db=", at) + 9);
  *thdn = atof(fit.c_str() + fit.find("thdn_db=", at) + 8);
}

// The main output's WAV as the car played it: stereo frames after the 44-byte header.
std::vector<int16_t> mainWav(const ProgramRun& r) {
  std::string wav = readFile(r.dir + "/sim/a2i/input_stereo_1-1.wav");
  std::vector<int16_t> s(wav.size() > 44 ? (wav.size() - 44) / 2 : 0);
  if (!s.empty()) memcpy(s.data(), wav.data() + 44, s.size() * 2);
  return s;
}

// The left channel per 48-frame window (one period of 1 kHz at 48 kHz): its mean (the prompt's
// constant) and half its swing (the media's amplitude).
struct Window {
  double mean, amplitude;
};
std::vector<Window> windows(const std::vector<int16_t>& s, size_t from) {
  std::vector<Window> w;
  for (size_t f = from; f + 48 <= s.size() / 2; f += 48) {
    double sum = 0;
    int lo = 32767, hi = -32768;
    for (size_t k = f; k < f + 48; ++k) {
      int v = s[2 * k];
      sum += v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    w.push_back({sum / 48, (hi - lo) / 2.0});
  }
  return w;
}

size_t mediaStart(const std::vector<int16_t>& s) {
  size_t f = 0;
  while (2 * f < s.size() && std::abs(s[2 * f]) < 200) ++f;
  return f;
}

// The records the stand-in was opened with: the main output and the microphone's capture.
void openRecords(const ProgramRun& r) {
  EXPECT_NE(r.a2i.find("open words=0x2000000,0x0,0x1,0x3,0x1000,0x2,0x2,0xbb80,0x0,*,0x1,"
                           "0x0,0x0,0x5555555,0x7d0,0x0,0x0,0x0,0x0 endpoint=input_stereo_1"),
            kNpos)
      << r.a2i;
  EXPECT_EQ(vyn::test::countOf(r.a2i, "capture open words=0x2000000,0x1,0x1,0x8,0x800,0x4,"
                                          "0x2,0x5622,0x0,*,0x1,0x0,0x0,0xabababa,0x7d0,0x0,0x0,"
                                          "0x0,0x0 result=0"),
            1u)
      << r.a2i;
  EXPECT_NE(r.program.find("audio: media on input_stereo_1 (connection 0x0), prompts with "
                               "the media (connection 0x0)"),
            kNpos)
      << r.logs;
}

// 44.1 kHz media comes out of the main output at 48 kHz at its level and clean.
void mediaAtItsLevel(const ProgramRun& r) {
  EXPECT_EQ(field(r.result.out, "media_sent"), "375") << r.logs;  // 3 s of 352-frame packets
  std::vector<int16_t> s = mainWav(r);
  size_t first = mediaStart(s);
  ASSERT_LT(first + 9600 + 24000, s.size() / 2) << "media in the WAV";
  std::string raw = r.dir + "/media.raw";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(s.data() + 2 * (first + 9600)), 24000 * 4);
  std::string fit = vyn::test::runShell("/usr/bin/python3 '" VYN_SINE_FIT "' '" + raw +
                                        "' 48000 2 --freq 1000 --skip 0 --length 0.5");
  for (int ch = 0; ch < 2; ++ch) {
    double level = 0, thdn = 0;
    fitOf(fit, ch, &level, &thdn);
    EXPECT_NEAR(level, -6.0, 0.2) << fit;
    EXPECT_LE(thdn, -50) << fit;
  }
}

// The prompt over the media: the media falls to a quarter within about 1800 frames of the
// prompt's start and is back at its level about 18000 frames after the prompt's end.
void promptDucksTheMedia(const ProgramRun& r) {
  EXPECT_EQ(field(r.result.out, "prompt"), "sent 60 packets") << r.logs;
  std::vector<int16_t> s = mainWav(r);
  std::vector<Window> w = windows(s, mediaStart(s));
  size_t onset = 0;
  while (onset < w.size() && w[onset].mean < 1000) ++onset;
  ASSERT_LT(onset, w.size()) << "no prompt in the WAV";
  ASSERT_GT(onset, 100u);
  std::vector<double> before;
  for (size_t i = 20; i + 20 < onset; ++i) before.push_back(w[i].amplitude);
  std::sort(before.begin(), before.end());
  const double full = before[before.size() / 2];
  EXPECT_NEAR(full, 32767 * std::pow(10.0, -6.0 / 20), 100);
  size_t ducked = onset;
  while (ducked < w.size() && w[ducked].amplitude > 0.26 * full) ++ducked;
  size_t end = ducked;
  while (end < w.size() && w[end].mean > 1000) ++end;
  ASSERT_LT(end, w.size()) << "the prompt does not end in the WAV";
  EXPECT_NEAR(double(ducked - onset) * 48, 1800, 150) << "frames until a quarter";
  // a quarter of the media under the prompt's 2000 while the prompt lasts
  for (size_t i = ducked + 1; i + 1 < end; ++i) {
    ASSERT_NEAR(w[i].amplitude / full, 0.25, 0.01) << i;
    ASSERT_NEAR(w[i].mean, 2000, 40) << i;
  }
  EXPECT_GT(double(end - ducked) * 48, 0.5 * 28800) << "most of the prompt's 0.6 s";
  size_t back = end;
  while (back < w.size() && w[back].amplitude < 0.99 * full) ++back;
  ASSERT_LT(back, w.size()) << "the media does not come back in the WAV";
  // 0.25 to 0.99 at 1/24000 a frame
  EXPECT_NEAR(double(back - end) * 48, 17760, 300) << "frames after the prompt until the level";
}

// The car's microphone reaches the iPhone's mic.wav at the stream's 44.1 kHz stereo with the
// level of (ch0 + ch1) / 2 x 4, every packet opened and checked by the iPhone.
void microphoneToneReachesTheIPhone(const ProgramRun& r) {
  EXPECT_EQ(field(r.result.out, "mic_running"), "true") << r.logs;
  EXPECT_EQ(field(r.result.out, "mic_errors"), "0") << r.logs;
  std::string wav = r.dir + "/sim/iphone/mic.wav";
  EXPECT_NE(vyn::test::runShell("soxi '" + wav + "'").find("Sample Rate    : 44100"), kNpos);
  std::string raw = r.dir + "/mic.raw";
  vyn::test::runShell("sox '" + wav + "' -t raw '" + raw + "'");
  std::string fit = vyn::test::runShell("/usr/bin/python3 '" VYN_SINE_FIT "' '" + raw +
                                        "' 44100 2 --freq 1000 --skip 0.2 --length 1");
  for (int ch = 0; ch < 2; ++ch) {
    double level = 0, thdn = 0;
    fitOf(fit, ch, &level, &thdn);
    EXPECT_NEAR(level, 20 * std::log10((0.2 + 0.1) / 2 * 4), 0.5) << fit;
  }
}

// TEARDOWN of the main stream stops the microphone first: its capture and "vyn-aa-mic" end, every
// packet it sent arrived and no more came; then the stream closes.
void teardownStopsTheMicrophoneFirst(const ProgramRun& r) {
  EXPECT_EQ(field(r.result.out, "teardown"), "200") << r.logs;
  EXPECT_EQ(field(r.result.out, "mic_flag_while_running"), "true") << r.logs;
  EXPECT_EQ(field(r.result.out, "mic_flag_after_teardown"), "false") << r.logs;
  EXPECT_EQ(field(r.result.out, "mic_all_arrived"), "true") << r.logs;
  EXPECT_EQ(field(r.result.out, "mic_received"), field(r.result.out, "mic_sent")) << r.logs;
  const std::string& p = r.program;
  size_t teardown = p.find("airplay: TEARDOWN of stream 100");
  size_t mic = p.find("mic: closed after ");
  size_t media = p.find("audio: audio 100 (media): closed after ");
  ASSERT_NE(teardown, kNpos) << r.logs;
  ASSERT_NE(mic, kNpos) << r.logs;
  ASSERT_NE(media, kNpos) << r.logs;
  EXPECT_LT(teardown, mic);
  EXPECT_LT(mic, media);
  EXPECT_NE(r.a2i.find("capture stop handle="), kNpos) << r.a2i;
  EXPECT_EQ(field(r.result.out, "program_status"), "0") << r.logs;
}

TEST(AudioProgram, MediaPromptAndMicrophoneThroughTheProgram) {
  VYN_REQUIRE_TAP();
  const ProgramRun r = runProgram();
  ASSERT_EQ(r.result.status, 0) << r.logs;
  // one run of the program (about 20 s in the sandbox) for all of them
  const struct {
    const char* what;
    void (*check)(const ProgramRun&);
  } parts[] = {{"the open records", openRecords},
               {"media at its level", mediaAtItsLevel},
               {"the prompt ducks the media", promptDucksTheMedia},
               {"the microphone's tone reaches the iPhone", microphoneToneReachesTheIPhone},
               {"TEARDOWN of the main stream stops the microphone first",
                teardownStopsTheMicrophoneFirst}};
  for (const auto& p : parts) {
    SCOPED_TRACE(p.what);
    p.check(r);
  }
}

}  // namespace
