// The whole audio side started and stopped in the sandbox (the stand-in audio library at its fixed
// path, real time): the open records the library is given, the media of the Python iPhone through
// a stream, the outputs and the stand-in's WAV, and the threads' settings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cp_audio_kit.h"
#include "child_process.h"
#include "cp_audio.h"
#include "cp_audio_sandbox.h"
#include "sandbox_runner.h"
#include "shell_command.h"
#include "stdout_capture.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "cp_audio_net.h"

namespace {

using vyn::test::StdoutCapture;
constexpr size_t kNpos = std::string::npos;
const char* const kVars[] = {"VYN_SNDLINK", "VYN_BROWSER_CONN", "VYN_PROMPT_CONN",
                             "VYN_CP_PROMPT_CONN", "VYN_CP_PROMPT_OUT", "VYN_CP_AUDIO_RT",
                             "SIM_A2I_INSTANT"};

bool waitUntil(const std::function<bool()>& done) { return vyn::test::waitUntil(done, 30000, 2); }

// The "open words=..." of the stand-in's log, in order.
std::vector<std::string> opens(const std::string& log) {
  std::vector<std::string> out;
  for (size_t at = log.find("open words="); at != kNpos; at = log.find("open words=", at + 1)) {
    if (at >= 8 && log.compare(at - 8, 8, "capture ") == 0) continue;
    size_t end = log.find(" endpoint=", at);
    out.push_back(log.substr(at + 11, end - at - 11));
  }
  return out;
}

class AudioSide : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    if (!cp_test::insideSandbox()) return;
    sim_ = getenv("SIM_DIR");
    setenv("VYN_CP_AUDIO_RT", "0", 1);
    g_opt.media_out = "input_stereo_1";
    g_opt.prompt_out.clear();
    g_opt.aux_source = 0xF6;
    out_ = std::make_unique<StdoutCapture>(sim_ + "/out.txt");
  }
  void TearDown() override {
    if (!cp_test::insideSandbox()) return;
    audio_stop();
    audio_set_net(nullptr);
    out_->restore();
    if (HasFailure())
      fprintf(stderr, "--- output ---\n%s--- a2i\n%s", out_->text().c_str(), a2iLog().c_str());
    for (const char* v : kVars) unsetenv(v);
    g_opt.prompt_out.clear();
  }
  std::string a2iLog() const { return vyn::test::readFile(sim_ + "/a2i.log"); }
  std::string sim_;
  std::unique_ptr<StdoutCapture> out_;
};

// The main output's record, then the mono prompt output's, first with 0x5555555 and then with
// 0xABABABA, opened around two prompts while another source plays (no prompt connection).
TEST_F(AudioSide, OpenRecordsExactly) {
  CP_IN_SANDBOX();
  g_opt.prompt_out = "input_mono_nav";
  std::ofstream("/fs/ram3/vyn-aa-source") << "30\n";
  std::ofstream("/fs/ram3/vyn-aa-prompt-ready") << "";  // the navigation channel is there
  ASSERT_EQ(audio_start(), 0);
  EXPECT_EQ(audio_start(), 0);  // a second start while running
  EXPECT_TRUE(out_->has("audio: media on input_stereo_1 (connection 0x0), prompts on "
                        "input_mono_nav (connection 0x0)"));
  audio_stream s;
  cp_test::bareStream(&s, 102, Q_PROMPTS, 48000, 2);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(out_->waitFor("audio: main output input_stereo_1 open"));
    usleep(900000);  // the prompt thread's idle check (800 ms) sees the other source
    for (int k = 0; k < 12; ++k) {
      auto p = cp_test::sealPacket(std::vector<int16_t>(960, 2000), 480u * k, uint64_t(k));
      stream_packet(&s, p.data(), unsigned(p.size()), ms_now());
    }
    ASSERT_TRUE(out_->waitFor("audio: prompt over, b8 released", size_t(round), 60000));
  }
  audio_stop();
  std::vector<std::string> o = opens(a2iLog());
  ASSERT_EQ(o.size(), 3u) << a2iLog();
  EXPECT_EQ(o[0], "0x2000000,0x0,0x1,0x3,0x1000,0x2,0x2,0xbb80,0x0,*,0x1,0x0,0x0,0x5555555,0x7d0,"
                  "0x0,0x0,0x0,0x0");
  EXPECT_EQ(o[1], "0x2000000,0x0,0x1,0x4,0x400,0x1,0x2,0xac44,0x0,*,0x1,0x0,0x0,0x5555555,0x7d0,"
                  "0x0,0x0,0x0,0x0");
  EXPECT_EQ(o[2], "0x2000000,0x0,0x1,0x4,0x400,0x1,0x2,0xac44,0x0,*,0x1,0x0,0x0,0xabababa,0x7d0,"
                  "0x0,0x0,0x0,0x0");
  EXPECT_TRUE(out_->has("audio: prompt output input_mono_nav: prompt 1, 44100 Hz mono, "
                        "512-sample packages, cookie legacy 05555555"));
  EXPECT_TRUE(out_->has("audio: prompt output input_mono_nav: prompt 2, 44100 Hz mono, "
                        "512-sample packages, cookie factory 0ABABABA"));
  EXPECT_TRUE(out_->has("audio: prompt output input_mono_nav open (mono)"));
  EXPECT_EQ(out_->count("audio: main output closed"), 1u);
  // the prompts played on the prompt output, not twice on the main one
  std::string main = vyn::test::readFile(sim_ + "/a2i/input_stereo_1-1.wav");
  ASSERT_GT(main.size(), 44u);
  const int16_t* m = reinterpret_cast<const int16_t*>(main.data() + 44);
  for (size_t i = 0; i < (main.size() - 44) / 2; ++i) ASSERT_EQ(m[i], 0) << i;
  std::string nav = vyn::test::readFile(sim_ + "/a2i/input_mono_nav-2.wav");
  size_t loud = 0;
  for (size_t i = 44; i + 1 < nav.size(); i += 2)
    if (int16_t(uint8_t(nav[i]) | uint8_t(nav[i + 1]) << 8) == 2000) ++loud;
  EXPECT_GT(loud, 5000u);
}

// Without a prompt output no prompt thread runs: prompts mix into the main output.
TEST_F(AudioSide, NoPromptOutputNoPromptThread) {
  CP_IN_SANDBOX();
  std::ofstream("/fs/ram3/vyn-aa-source") << "30\n";
  ASSERT_EQ(audio_start(), 0);
  EXPECT_TRUE(out_->has("prompts with the media (connection 0x0)"));
  audio_stream s;
  cp_test::bareStream(&s, 102, Q_PROMPTS, 48000, 2);
  for (int k = 0; k < 12; ++k) {
    auto p = cp_test::sealPacket(std::vector<int16_t>(960, 2000), 480u * k, uint64_t(k));
    stream_packet(&s, p.data(), unsigned(p.size()), ms_now());
  }
  ASSERT_TRUE(waitUntil([] {
    pthread_mutex_lock(&g_audio_lock);
    uint64_t out = g_q[Q_PROMPTS].out;
    pthread_mutex_unlock(&g_audio_lock);
    return out >= 5760;
  }));
  audio_stop();
  EXPECT_FALSE(out_->has("b8 requested"));
  EXPECT_EQ(access("/fs/ram3/vyn-aa-prompt", F_OK), -1);
  EXPECT_EQ(opens(a2iLog()).size(), 1u);
}

// 44.1 kHz media from the Python iPhone (a sox-made 1 kHz tone at -6 dBFS, sent at its real rate
// as sealed packets over the sandbox's loopback) comes out of the main output at 48 kHz at its
// level and clean.
TEST_F(AudioSide, Media44100ComesOutAtItsLevel) {
  CP_IN_SANDBOX();
  audio_set_net(&cp_test::kLoopNet);
  ASSERT_EQ(audio_start(), 0);
  uint16_t data = 0, control = 0;
  ASSERT_EQ(audio_stream_open(100, "media", 0x800, 3, cp_test::streamKey(), &data, &control), 0);
  std::string pcm = sim_ + "/tone.raw";
  vyn::test::runShell("sox -D -n -r 44100 -c 2 -b 16 -e signed-integer -t raw '" + pcm +
                      "' synth 2.5 sine 1000 gain -6");
  char hex[65];
  tohex(hex, cp_test::streamKey(), 32);
  vyn::test::ChildProcess iphone;
  ASSERT_TRUE(iphone.start({"/usr/bin/python3", VYN_IPHONE_AUDIO, "send", "--port",
                            std::to_string(data), "--key", hex, "--rate", "44100", "--channels",
                            "2", "--pcm", pcm},
                           {}, sim_ + "/iphone.txt"));
  ASSERT_EQ(iphone.wait(60000), 0) << iphone.output();
  EXPECT_NE(iphone.output().find("sent packets="), kNpos);
  ASSERT_TRUE(waitUntil([] {
    pthread_mutex_lock(&g_audio_lock);
    bool empty = g_q[Q_MEDIA].fill == 0;
    pthread_mutex_unlock(&g_audio_lock);
    return empty;
  }));
  audio_stop();
  EXPECT_TRUE(out_->has("audio: audio 100 (media): 44100 Hz, 2 channel(s) -> media"));
  EXPECT_TRUE(out_->has("audio: audio 100 (media): first packet, 44100 Hz 2 channel(s), 1408 bytes"));
  std::string wav = vyn::test::readFile(sim_ + "/a2i/input_stereo_1-1.wav");
  ASSERT_GT(wav.size(), 44u + 48000u * 4 * 2);
  const int16_t* s = reinterpret_cast<const int16_t*>(wav.data() + 44);
  size_t frames = (wav.size() - 44) / 4, first = 0;
  while (first < frames && std::abs(s[2 * first]) < 200) ++first;
  ASSERT_LT(first + 48000 + 9600, frames);
  std::string raw = sim_ + "/out.raw";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(s + 2 * (first + 9600)), 48000 * 4);
  std::string fit = vyn::test::runShell("/usr/bin/python3 '" VYN_SINE_FIT "' '" + raw +
                                        "' 48000 2 --freq 1000");
  for (const char* ch : {"channel=0", "channel=1"}) {
    size_t at = fit.find(ch);
    ASSERT_NE(at, kNpos) << fit;
    double level = atof(fit.c_str() + fit.find("level_db=", at) + 9);
    double thdn = atof(fit.c_str() + fit.find("thdn_db=", at) + 8);
    EXPECT_NEAR(level, 20 * std::log10(std::pow(10.0, -6.0 / 20)), 0.2) << fit;
    EXPECT_LE(thdn, -50) << fit;
  }
}

}  // namespace
