// The mixers and the output pump in the process: ducking counted in frames, clamping, routing
// flags, the mono prompt output's conversion, and the main output through the stand-in audio
// library (loaded from the build) into its WAV file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "cp_audio_kit.h"
#include "cp_audio.h"
#include "stdout_capture.h"
#include "sandbox_runner.h"
#include "temp_dir.h"

namespace {

using vyn::test::TempDir;

void fill(int queue, int frames, int16_t left, int16_t right, uint64_t soundAt) {
  pthread_mutex_lock(&g_audio_lock);
  for (int i = 0; i < frames; ++i) q_put(&g_q[queue], left, right);
  g_q[queue].waiting = false;
  g_q[queue].last_fill = soundAt;
  g_q[queue].last_sound = soundAt;
  pthread_mutex_unlock(&g_audio_lock);
}

std::vector<int16_t> mixMain(unsigned frames, uint64_t now) {
  std::vector<int16_t> out(2 * frames);
  mix_main(out.data(), frames, now);
  return out;
}

class Mixing : public ::testing::Test {
 protected:
  void SetUp() override { cp_test::resetAudio(); }
  void TearDown() override {
    cp_test::resetAudio();
    audio_set_a2i(nullptr);
  }
};

// Prompts over media: the media gain falls to 0.25 in 1800 frames and comes back in 18000.
TEST_F(Mixing, DuckingCountedInFrames) {
  fill(Q_MEDIA, 40000, 10000, -10000, 1000);
  fill(Q_PROMPTS, 4000, 1000, 1000, 1000);
  std::vector<int16_t> out = mixMain(4000, 1000);
  int reached = -1;
  for (int f = 0; f < 4000 && reached < 0; ++f)
    if (out[size_t(2 * f)] == 1000 + 2500) reached = f;
  EXPECT_GE(reached, 1795);
  EXPECT_LE(reached, 1801);
  EXPECT_EQ(out[2 * 3999], 3500);
  EXPECT_EQ(out[2 * 3999 + 1], 1000 - 2500);
  out = mixMain(20000, 1000);  // the prompts are over
  int back = -1;
  for (int f = 0; f < 20000 && back < 0; ++f)
    if (out[size_t(2 * f)] == 10000) back = f;
  EXPECT_GE(back, 17990);
  EXPECT_LE(back, 18001);
  EXPECT_DOUBLE_EQ(mix_state().gain, 1.0);
}

TEST_F(Mixing, SumsAreClamped) {
  fill(Q_MEDIA, 10, 30000, -30000, 1);
  fill(Q_PROMPTS, 10, 30000, -30000, 1);
  ASSERT_DOUBLE_EQ(mix_state().gain, 1.0);  // as the reset leaves it
  std::vector<int16_t> out = mixMain(1, 1);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
  // prompts and alternate are summed unclipped before the mix
  fill(Q_ALTERNATE, 10, 30000, -30000, 1);
  out = mixMain(1, 1);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
}

// With the prompts routed elsewhere and their connection not yet there: the main output plays the
// media unducked, the prompt output silence, and the prompts wait in their queue.
TEST_F(Mixing, PromptsElsewhereNotReadyWait) {
  fill(Q_MEDIA, 3000, 8000, 8000, 1);
  fill(Q_PROMPTS, 3000, 500, 500, 1);
  g_elsewhere = true;
  g_ready = false;
  std::vector<int16_t> main = mixMain(3000, 2);
  for (int16_t v : main) ASSERT_EQ(v, 8000);
  std::vector<int16_t> prompt(2 * 1000);
  mix_prompt(prompt.data(), 1000, 2);
  for (int16_t v : prompt) ASSERT_EQ(v, 0);
  EXPECT_EQ(g_q[Q_PROMPTS].fill, 3000u);
  g_ready = true;  // the connection came: every prompt frame plays once, on the prompt output
  mix_prompt(prompt.data(), 1000, 3);
  for (int16_t v : prompt) ASSERT_EQ(v, 500);
  EXPECT_EQ(g_q[Q_PROMPTS].fill, 2000u);
  EXPECT_DOUBLE_EQ(mix_state().gain, 1.0);
}

// Navigation prompts mixed into the music: the alternate joins the main mix and ducks it while it
// sounds, Siri's prompts stay for the prompt output.
TEST_F(Mixing, AlternateIntoTheMusic) {
  fill(Q_MEDIA, 3000, 4000, 4000, 1);
  fill(Q_ALTERNATE, 3000, 100, 100, 1000);
  fill(Q_PROMPTS, 3000, 50, 50, 1000);
  g_alt_main = true;
  g_elsewhere = true;
  std::vector<int16_t> out = mixMain(2400, 1100);
  EXPECT_EQ(out[2 * 2399], 100 + 1000);
  EXPECT_EQ(g_q[Q_PROMPTS].fill, 3000u);
  // alternate frames that are old silence do not duck
  out = mixMain(600, 1400);
  EXPECT_GT(mix_state().gain, 0.25);
}

// A fake library for the mono output: hands out 1024-byte buffers and counts what the mixer gave.
std::vector<unsigned> g_mixed;
int16_t g_buf[512];
int fakeNotify(A2iHandle) { return 0; }
int fakeGet(A2iHandle, void** b, uint32_t* n) {
  *b = g_buf;
  *n = sizeof g_buf;
  return 0;
}
int fakeWrite(A2iHandle, void*, uint32_t, uint32_t) { return 0; }
void countingMixer(int16_t* frames, unsigned count, uint64_t) {
  g_mixed.push_back(count);
  for (unsigned i = 0; i < count; ++i) frames[2 * i] = frames[2 * i + 1] = 1000;
}

TEST_F(Mixing, MonoBufferTakes557Or558SourceFrames) {
  a2i_table fake{};
  fake.notification = fakeNotify;
  fake.get_buffer = fakeGet;
  fake.out_write = fakeWrite;
  audio_set_a2i(&fake);
  audio_output o = g_prompt;
  o.handle = 1;
  o.mono = true;
  o.rate = 44100;
  o.buffer_bytes = 1024;
  o.packet_ms = 11;
  o.packets = 0;
  o.position = 0;
  o.last_sample = 0;
  g_mixed.clear();
  uint64_t now = 1000;
  unsigned total = 0;
  for (int i = 0; i < 441; ++i, now += 12) {
    ASSERT_EQ(pump(&o, countingMixer, now), 1);
    total += g_mixed.back();
  }
  for (unsigned n : g_mixed) ASSERT_TRUE(n == 557 || n == 558) << n;
  // 441 buffers of 512 samples are 225792 samples at 44100 Hz: 245760 frames at 48000 Hz.
  EXPECT_NEAR(total, 245760u, 1u);
  EXPECT_EQ(g_buf[100], 1000);
  audio_set_a2i(nullptr);
}

// The main output through the stand-in: 48 kHz stereo media reaches the WAV sample for sample,
// one frame late (the first frame of a stream is the silence before it).
TEST_F(Mixing, MainOutputThroughTheStandIn) {
  TempDir sim("vyn-cp-mix");
  setenv("SIM_DIR", sim.path().c_str(), 1);
  setenv("SIM_A2I_INSTANT", "1", 1);
  void* lib = dlopen(VYN_A2I_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  a2i_table table{};
  ASSERT_EQ(a2i_bind(lib, &table), 0);
  audio_set_a2i(&table);
  vyn::test::StdoutCapture out(sim.file("out.txt"));
  audio_output stereo{};
  stereo.role = "main";
  snprintf(stereo.endpoint, sizeof stereo.endpoint, "input_stereo_1");
  ASSERT_EQ(out_open(&stereo), 0);
  EXPECT_EQ(stereo.packet_ms, 21u);
  audio_stream s;
  cp_test::bareStream(&s, 100, Q_MEDIA, 48000, 2);
  std::vector<int16_t> sent;
  for (int k = 0; k < 20; ++k) {
    std::vector<int16_t> pcm;
    for (int f = 0; f < 480; ++f) {
      int n = k * 480 + f;
      pcm.push_back(int16_t((n * 37) % 20000 - 10000));
      pcm.push_back(int16_t((n * 91) % 30000 - 15000));
    }
    sent.insert(sent.end(), pcm.begin(), pcm.end());
    auto p = cp_test::sealPacket(pcm, uint32_t(480 * k), uint64_t(k));
    ASSERT_EQ(stream_packet(&s, p.data(), unsigned(p.size()), 1000), 0);
  }
  uint64_t now = 1000;
  int written = 0;
  for (int i = 0; i < 400 && written < 9; ++i, now += 22) written += pump(&stereo, mix_main, now);
  ASSERT_EQ(written, 9);  // 9216 frames
  out_close(&stereo);
  out.restore();
  std::string wav = vyn::test::readFile(sim.path() + "/a2i/input_stereo_1-1.wav");
  ASSERT_EQ(wav.size(), 44u + 9u * 4096u);
  const int16_t* got = reinterpret_cast<const int16_t*>(wav.data() + 44);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 0);
  for (size_t f = 1; f < 9216; ++f) {
    ASSERT_EQ(got[2 * f], sent[2 * (f - 1)]) << f;
    ASSERT_EQ(got[2 * f + 1], sent[2 * (f - 1) + 1]) << f;
  }
  EXPECT_NE(out.text().find("audio: main output input_stereo_1 open\n"), std::string::npos);
  EXPECT_NE(out.text().find("audio: main output closed"), std::string::npos);
  audio_set_a2i(nullptr);
  unsetenv("SIM_A2I_INSTANT");
  unsetenv("SIM_DIR");
}

// Ducking as the car hears it: prompts over media in the stand-in's WAV, the media falling to a
// quarter within about 1800 frames and back within about 18000 after the prompts end.
TEST_F(Mixing, DuckingCountedInTheWavFrames) {
  TempDir sim("vyn-cp-duck");
  setenv("SIM_DIR", sim.path().c_str(), 1);
  setenv("SIM_A2I_INSTANT", "1", 1);
  void* lib = dlopen(VYN_A2I_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  a2i_table table{};
  ASSERT_EQ(a2i_bind(lib, &table), 0);
  audio_set_a2i(&table);
  vyn::test::StdoutCapture out(sim.file("out.txt"));
  audio_output stereo{};
  stereo.role = "main";
  snprintf(stereo.endpoint, sizeof stereo.endpoint, "input_stereo_1");
  ASSERT_EQ(out_open(&stereo), 0);
  audio_stream media, prompt;
  cp_test::bareStream(&media, 100, Q_MEDIA, 48000, 2);
  cp_test::bareStream(&prompt, 102, Q_PROMPTS, 48000, 2);
  for (int k = 0; k < 60; ++k) {  // 28800 frames of media at 8000
    auto p = cp_test::sealPacket(std::vector<int16_t>(960, 8000), uint32_t(480 * k), uint64_t(k));
    ASSERT_EQ(stream_packet(&media, p.data(), unsigned(p.size()), 1000), 0);
  }
  for (int k = 0; k < 10; ++k) {  // 4800 frames of a prompt at 400
    auto p = cp_test::sealPacket(std::vector<int16_t>(960, 400), uint32_t(480 * k), uint64_t(k));
    ASSERT_EQ(stream_packet(&prompt, p.data(), unsigned(p.size()), 1000), 0);
  }
  uint64_t now = 1000;
  int written = 0;
  for (int i = 0; i < 2000 && written < 28; ++i, now += 22) written += pump(&stereo, mix_main, now);
  out_close(&stereo);
  out.restore();
  std::string wav = vyn::test::readFile(sim.path() + "/a2i/input_stereo_1-1.wav");
  ASSERT_EQ(wav.size(), 44u + 28u * 4096u);
  const int16_t* s = reinterpret_cast<const int16_t*>(wav.data() + 44);
  size_t frames = 28 * 1024, ducked = 0, back = 0;
  for (size_t f = 1; f < frames && ducked == 0; ++f)
    if (s[2 * f] == 400 + 2000) ducked = f;
  for (size_t f = 4800; f < frames && back == 0; ++f)
    if (s[2 * f] == 8000) back = f;
  EXPECT_NEAR(double(ducked), 1800, 5) << "frames until a quarter";
  EXPECT_NEAR(double(back - 4800), 18000, 10) << "frames after the prompt until the full level";
  // the stream's first frame is the silence before it: the prompt sounds in frames 1..4799
  for (size_t f = ducked; f < 4800; ++f) ASSERT_EQ(s[2 * f], 2400) << f;
  EXPECT_EQ(s[2 * 4800 + 1], 2000);  // the prompt over: the media alone, still ducked
  audio_set_a2i(nullptr);
  unsetenv("SIM_A2I_INSTANT");
  unsetenv("SIM_DIR");
}

// Real-time priority is switched off by the setting (the tests run on a shared machine).
TEST(Priority, SettingOffAsksForNothing) {
  setenv("VYN_CP_AUDIO_RT", "0", 1);
  EXPECT_EQ(raise_priority(), 0);
  int policy = -1;
  sched_param p;
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &p), 0);
  EXPECT_EQ(policy, SCHED_OTHER);
  unsetenv("VYN_CP_AUDIO_RT");
}

// Without the audio library: the line, -1, and the streams still fill their queues.
TEST(AudioStart, WithoutTheLibrary) {
  TempDir d("vyn-cp-nolib");
  vyn::test::StdoutCapture out(d.file("out.txt"));
  EXPECT_EQ(audio_start(), -1);
  EXPECT_NE(out.text().find("audio: no liba2i_client.so: the streams are taken but not played"),
            std::string::npos);
  audio_stream s;
  cp_test::bareStream(&s, 100, Q_MEDIA, 48000, 2);
  auto p = cp_test::sealPacket(std::vector<int16_t>(96, 1), 0, 0);
  EXPECT_EQ(stream_packet(&s, p.data(), unsigned(p.size()), 1), 0);
  EXPECT_EQ(g_q[Q_MEDIA].in, 48u);
  audio_stop();
}

// A table given through audio_set_a2i is what the outputs use: audio_start loads no library over
// it (none could be found here) and opens and closes the main output through it; cleared, the
// start looks for the library again.
int g_opens = 0;
int countOpen(A2iHandle* h, A2iOpenRecord*) {
  ++g_opens;
  *h = 7;
  return 0;
}
int fakeClose(A2iHandle* h) {
  *h = 0;
  return 0;
}

TEST(AudioStart, WithAGivenTable) {
  TempDir d("vyn-cp-given");
  unsetenv("VYN_SNDLINK");
  a2i_table t{};
  t.open = countOpen;
  t.close = fakeClose;
  t.notification = fakeNotify;
  t.get_buffer = fakeGet;
  t.out_write = fakeWrite;
  audio_set_a2i(&t);
  g_opens = 0;
  vyn::test::StdoutCapture out(d.file("out.txt"));
  EXPECT_EQ(audio_start(), 0);
  audio_stop();
  EXPECT_EQ(g_opens, 1);
  EXPECT_NE(out.text().find("audio: main output input_stereo_1 open\n"), std::string::npos);
  EXPECT_NE(out.text().find("audio: main output closed"), std::string::npos);
  audio_set_a2i(nullptr);
  EXPECT_EQ(audio_start(), -1);
  EXPECT_NE(out.text().find("audio: no liba2i_client.so"), std::string::npos);
  EXPECT_EQ(g_opens, 1);
  audio_stop();
}

}  // namespace
