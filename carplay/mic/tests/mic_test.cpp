// The car's microphone to the iPhone: the conversion and the packets in the process, then the
// whole thread in the sandbox with the stand-in audio library capturing (its tone, or a sox-made
// file through SIM_A2I_CAPTURE) and the Python iPhone receiving, opening and checking the packets.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cp_audio_kit.h"
#include "child_process.h"
#include "cp_audio.h"
#include "cp_crypto.h"
#include "cp_mic.h"
#include "cp_util.h"
#include "cp_audio_sandbox.h"
#include "sandbox_runner.h"
#include "shell_command.h"
#include "stdout_capture.h"
#include "temp_dir.h"
#include "cp_audio_net.h"

namespace {

using vyn::test::StdoutCapture;
using vyn::test::TempDir;
// The same path as in cp_mic.cpp, where it is private; the two have to be changed together.
constexpr const char* kMicFlag = "/fs/ram3/vyn-aa-mic";
// Cleared before and after each run, so that neither the caller's environment nor an earlier test
// alters the defaults.
const char* const kMicVars[] = {"VYN_MIC_ENDPOINT", "VYN_MIC_RATE", "VYN_MIC_CHANNELS",
                                "VYN_MIC_GAIN", "SIM_A2I_CAPTURE"};

bool exists(const char* p) { return access(p, F_OK) == 0; }

// 0 and 17 lie just outside the range, 1 and 16 are its ends. The text rows show that a number
// followed by a letter or written in hexadecimal is refused as a whole, not read up to the bad
// character.
TEST(MicSettings, GainOutsideTheRangeOrNoNumberGivesFour) {
  struct Row {
    const char* value;
    int gain;
  } rows[] = {{nullptr, 4}, {"", 4},    {"0", 4},  {"17", 4}, {"abc", 4}, {"-1", 4},
              {"4x", 4},    {"1", 1},   {"16", 16}, {"8", 8},  {"0x8", 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value != nullptr ? r.value : "(unset)");
    // setenv needs a string, so the null row stands for the variable not being set.
    if (r.value != nullptr)
      setenv("VYN_MIC_GAIN", r.value, 1);
    else
      unsetenv("VYN_MIC_GAIN");
    EXPECT_EQ(mic_gain_setting(), r.gain);
  }
  unsetenv("VYN_MIC_GAIN");
}

// One channel from the first two, the others ignored; the rate by linear interpolation; the gain
// clamped to 16 bits; every output sample on each of the iPhone's channels.
TEST(MicConvert, MonoRateGainAndClamp) {
  // In order: capture rate, output rate, output channels, capture channels, gain, phase, previous
  // sample.
  mic_converter c = {22050, 16000, 1, 4, 1, 0, 0};
  int16_t out[16];
  unsigned made = 0;
  std::vector<int16_t> first;
  for (int i = 0; i < 22050; ++i) {
    int16_t f[4] = {int16_t(1000 * (i % 7)), int16_t(-300), int16_t(i), int16_t(-i)};
    unsigned n = mic_convert(&c, f, out, 8);
    for (unsigned k = 0; k < n && first.size() < 4; ++k) first.push_back(out[k]);
    made += n;
  }
  // One second in gives exactly one second out: 22050 inputs take off as much phase as 16000
  // outputs add, so nothing is left over.
  EXPECT_EQ(made, 16000u);
  // The first frame averages 0 and -300 to -150, so a 0 here can come just from the initial
  // previous sample.
  EXPECT_EQ(first[0], 0);                    // from the silence before
  mic_converter d = {22050, 16000, 1, 4, 1, 0, 0};
  for (int i = 0; i < 200; ++i) {  // channels 3 and 4 never reach the iPhone
    int16_t f[4] = {int16_t(1000 * (i % 7)), int16_t(-300), int16_t(9999), int16_t(-9999)};
    int16_t o2[16];
    // Copied before the call, so both converters start from the same phase and previous sample and
    // differ in channels 3 and 4 alone.
    mic_converter e = d;
    unsigned n = mic_convert(&d, f, o2, 8);
    int16_t g[4] = {f[0], f[1], 0, 0};
    int16_t o3[16];
    ASSERT_EQ(mic_convert(&e, g, o3, 8), n);
    for (unsigned k = 0; k < n; ++k) ASSERT_EQ(o2[k], o3[k]);
  }
  // Two samples, a gain and the expected output. The first two rows clamp at either end, the 3 and
  // 4 rows show the average cut towards zero, and 1000 with 3000 averages 2000, doubled to 4000.
  struct Row {
    int16_t a, b;
    int gain;
    int16_t expect;
  } rows[] = {{10000, 10000, 4, 32767}, {-10000, -10000, 4, -32768}, {3, 4, 1, 3},
              {-3, -4, 1, -3},          {1000, 3000, 2, 4000},       {100, 100, 16, 1600}};
  for (const Row& r : rows) {
    // With equal rates each frame makes one output at phase 0, which is the previous sample. The
    // value of a frame therefore shows in the output of the next call, and the second call is the
    // one checked.
    mic_converter s = {16000, 16000, 2, 2, r.gain, 0, r.a};
    int16_t f[2] = {r.a, r.b};
    mic_convert(&s, f, out, 8);  // prev becomes the mono value
    ASSERT_EQ(mic_convert(&s, f, out, 8), 1u);
    EXPECT_EQ(out[0], r.expect);
    EXPECT_EQ(out[1], r.expect);
  }
}

TEST(MicPacket, LayoutAndSeal) {
  std::vector<int16_t> pcm(160);
  // Runs from -8000 to 7900, so both signs pass through the conversion to bytes and back.
  for (int i = 0; i < 160; ++i) pcm[size_t(i)] = int16_t(i * 100 - 8000);
  std::vector<uint8_t> p(160 * 2 + 36);
  // Sequence, timestamp and counter have different values, so a field written in another's place
  // would show.
  ASSERT_EQ(mic_packet(p.data(), pcm.data(), 160, 1, 0x1234, 320, 2, cp_test::streamKey()), 356u);
  EXPECT_EQ(p[0], 0x80);
  EXPECT_EQ(p[1], 0x64);
  EXPECT_EQ(get16(&p[2]), 0x1234);
  EXPECT_EQ(get32(&p[4]), 320u);
  EXPECT_EQ(get32(&p[8]), 0u);
  // 12 header bytes, 320 sample bytes and the 16-byte tag put the counter at 348. It is read as
  // two little-endian halves, the upper one being 0.
  EXPECT_EQ(get32le(&p[348]), 2u);
  EXPECT_EQ(get32le(&p[352]), 0u);
  uint8_t nonce[12] = {0};
  // The nonce is four zero bytes and the counter as it stands in the packet, so a receiver can
  // open a packet without having seen those before it.
  memcpy(nonce + 4, &p[348], 8);
  uint8_t plain[320];
  // 336 is the 320 sample bytes plus the tag; the associated data is again the 8 bytes from offset
  // 4.
  ASSERT_EQ(aead_open(cp_test::streamKey(), nonce, &p[4], 8, &p[12], 336, plain), 0);
  for (int i = 0; i < 160; ++i) ASSERT_EQ(int16_t(get16(plain + 2 * i)), pcm[size_t(i)]);
}

TEST(MicStart, RefusedFormats) {
  TempDir d("vyn-cp-mic");
  StdoutCapture out(d.file("out.txt"));
  // Left unfilled: a refused format returns before mic_start copies the address.
  net_addr to;
  mic_start(&to, cp_test::streamKey(), 0, 0, 100, 0);
  EXPECT_FALSE(mic_running());
  // Here the rate is good and the channel count is not; the next call turns this round, with a
  // rate just 1 Hz too low.
  mic_start(&to, cp_test::streamKey(), 44100, 3, 100, 0);
  EXPECT_FALSE(mic_running());
  mic_start(&to, cp_test::streamKey(), 7999, 1, 100, 0);
  EXPECT_FALSE(mic_running());
  EXPECT_TRUE(out.has("mic: the iPhone's format 0 Hz 0 ch is not taken"));
  EXPECT_TRUE(out.has("mic: the iPhone's format 44100 Hz 3 ch is not taken"));
  EXPECT_TRUE(out.has("mic: the iPhone's format 7999 Hz 1 ch is not taken"));
}

class MicRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kMicVars) unsetenv(v);
    // Outside the sandbox no output is captured and out_ stays null, which is why TearDown tests
    // it.
    if (!cp_test::insideSandbox()) return;
    sim_ = getenv("SIM_DIR");
    out_ = std::make_unique<StdoutCapture>(sim_ + "/out.txt");
  }
  void TearDown() override {
    // Joins the thread before the network table is reset, since the thread keeps the table's
    // pointer while it runs. It also cleans up after an assertion that left a test early.
    mic_stop();
    audio_set_net(nullptr);
    for (const char* v : kMicVars) unsetenv(v);
    if (out_) {
      out_->restore();
      if (HasFailure()) fprintf(stderr, "--- output ---\n%s", out_->text().c_str());
    }
  }
  // Packets sent to a port of the test (datagram pairs).
  std::vector<std::vector<uint8_t>> receive(int fd, size_t n) {
    std::vector<std::vector<uint8_t>> got;
    while (got.size() < n) {
      // Gives up after 20 s without a packet and returns what has arrived, so the callers check
      // the count.
      if (cp_test::waitReadable(fd, 20000) <= 0) break;
      // Larger than the biggest packet sent here, 8228 bytes, so recv cuts nothing off.
      std::vector<uint8_t> p(9000);
      ssize_t len = recv(fd, p.data(), p.size(), 0);
      if (len < 0) break;
      p.resize(size_t(len));
      got.push_back(p);
    }
    return got;
  }
  std::string sim_;
  std::unique_ptr<StdoutCapture> out_;
};

// Format 0x14 (8000 Hz mono: the lowest bit wins) without framesPerPacket: 160 frames, 356 bytes,
// timestamps 0, 160, 320, counters from 0; the flag file exists exactly while capture runs.
TEST_F(MicRun, PacketsOfTheIPhonesFormat) {
  CP_IN_SANDBOX();
  // Has to come before mic_start, because the thread fetches the table once, when it starts.
  audio_set_net(&cp_test::kPairNet);
  // The second round shows that a restart begins again with sequence, timestamp and counter at 0
  // and that the flag file comes back.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int fd = -1;
    net_addr to;
    to.port = cp_test::openTestPort(&fd);
    ASSERT_GE(fd, 0);
    uint32_t channels = 0;
    int rate = int(audio_rate(0x14, &channels));
    EXPECT_FALSE(exists(kMicFlag));
    mic_start(&to, cp_test::streamKey(), rate, int(channels), 100, 0);
    ASSERT_TRUE(mic_running());
    // The thread creates the flag file some time after mic_start returns. Waiting for packets
    // first makes the check below certain, as they are sent after the file is made.
    auto packets = receive(fd, 3);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_TRUE(exists(kMicFlag));
    for (size_t i = 0; i < 3; ++i) {
      const auto& p = packets[i];
      ASSERT_EQ(p.size(), 356u);
      EXPECT_EQ(get16(&p[2]), i);
      EXPECT_EQ(get32(&p[4]), 160u * i);
      EXPECT_EQ(get32le(&p[348]), i);
      uint8_t nonce[12] = {0};
      memcpy(nonce + 4, &p[348], 8);
      uint8_t plain[320];
      EXPECT_EQ(aead_open(cp_test::streamKey(), nonce, &p[4], 8, &p[12], 336, plain), 0);
    }
    mic_stop();
    EXPECT_FALSE(mic_running());
    EXPECT_FALSE(exists(kMicFlag));
    cp_test::pairClose(fd);
  }
  EXPECT_EQ(out_->count("mic: /output_multich_0 22050 Hz 4 ch -> 8000 Hz 1 ch, 160 frames per "
                        "packet, gain 4"),
            2u);
  EXPECT_EQ(out_->count("mic: closed after "), 2u);
  std::string log = vyn::test::readFile(sim_ + "/a2i.log");
  EXPECT_EQ(vyn::test::countOf(log, "capture open words=0x2000000,0x1,0x1,0x8,0x800,0x4,0x2,0x5622,"
                                    "0x0,*,0x1,0x0,0x0,0xabababa,0x7d0,0x0,0x0,0x0,0x0 result=0"),
            2u)
      << log;
  EXPECT_EQ(vyn::test::countOf(log, "capture start handle="), 2u);
  EXPECT_EQ(vyn::test::countOf(log, "capture stop handle="), 2u);
}

TEST_F(MicRun, FramesPerPacketAndGainSettings) {
  CP_IN_SANDBOX();
  audio_set_net(&cp_test::kPairNet);
  // 5000 is above the limit of 4096 and 0 is below 1, so both become 16000 / 50 = 320 frames. The
  // sizes are frames times 2 plus 36: 676, 236 and 8228.
  struct Row {
    int frames;
    const char* gain;
    const char* line;
    size_t bytes;
  } rows[] = {
      {5000, "0", "-> 16000 Hz 1 ch, 320 frames per packet, gain 4", 676},
      {0, "17", "-> 16000 Hz 1 ch, 320 frames per packet, gain 4", 676},
      {100, "letters", "-> 16000 Hz 1 ch, 100 frames per packet, gain 4", 236},
      {4096, "16", "-> 16000 Hz 1 ch, 4096 frames per packet, gain 16", 8228},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    setenv("VYN_MIC_GAIN", r.gain, 1);
    int fd = -1;
    net_addr to;
    to.port = cp_test::openTestPort(&fd);
    mic_start(&to, cp_test::streamKey(), 16000, 1, 100, r.frames);
    auto packets = receive(fd, 1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].size(), r.bytes);
    mic_stop();
    cp_test::pairClose(fd);
    EXPECT_TRUE(out_->has(r.line));
  }
}

TEST_F(MicRun, NoCaptureChannelsNoMicrophone) {
  CP_IN_SANDBOX();
  // 0 is a whole number, so it is taken as set and does not fall back to 4; the thread then
  // refuses it.
  setenv("VYN_MIC_CHANNELS", "0", 1);
  audio_set_net(&cp_test::kPairNet);
  net_addr to;
  int fd = -1;
  to.port = cp_test::openTestPort(&fd);
  mic_start(&to, cp_test::streamKey(), 16000, 1, 100, 0);
  // The refusal comes from the thread and not from mic_start, so the test waits for its line.
  ASSERT_TRUE(out_->waitFor("mic: no microphone (A2I library or memory)"));
  mic_stop();
  EXPECT_FALSE(exists(kMicFlag));
  // Both the start line and the line of a failed open begin like this, so its absence shows that
  // no capture was opened.
  EXPECT_FALSE(out_->has("mic: /output_multich_0"));
  cp_test::pairClose(fd);
}

// A capture of 10000 on the first two channels with gain 4 reaches the iPhone as 32767.
TEST_F(MicRun, LoudCaptureIsClamped) {
  CP_IN_SANDBOX();
  std::string cap = sim_ + "/loud.raw";
  std::string data;
  for (int f = 0; f < 22050; ++f) {
    // The third and fourth channels are loud with opposite signs, so mixing either in would change
    // the result.
    const int16_t frame[4] = {10000, 10000, -20000, 20000};
    data.append(reinterpret_cast<const char*>(frame), sizeof frame);
  }
  ASSERT_TRUE(vyn::test::writeFile(cap, data));
  setenv("SIM_A2I_CAPTURE", cap.c_str(), 1);
  audio_set_net(&cp_test::kPairNet);
  int fd = -1;
  net_addr to;
  to.port = cp_test::openTestPort(&fd);
  mic_start(&to, cp_test::streamKey(), 16000, 1, 100, 0);
  auto packets = receive(fd, 3);
  mic_stop();
  ASSERT_EQ(packets.size(), 3u);
  // The first packet is left out because its first sample is interpolated from silence and is 0.
  for (size_t i = 1; i < 3; ++i) {
    const auto& p = packets[i];
    uint8_t nonce[12] = {0};
    memcpy(nonce + 4, &p[p.size() - 8], 8);
    // 36 bytes are not samples. The sealed part handed to aead_open is 20 bytes shorter than the
    // packet, without the 12-byte header and the 8-byte counter.
    std::vector<uint8_t> plain(p.size() - 36);
    ASSERT_EQ(aead_open(cp_test::streamKey(), nonce, &p[4], 8, &p[12], p.size() - 20,
                        plain.data()),
              0);
    for (size_t k = 0; k < plain.size(); k += 2) ASSERT_EQ(get16(&plain[k]), 32767u) << k;
  }
  cp_test::pairClose(fd);
}

// A 1 kHz capture (channel 0 at 0.2, channel 1 at 0.1 of full scale, 3 kHz on the others) reaches
// the iPhone's mic.wav at 16 kHz mono with the level of (ch0 + ch1) / 2 x 4, through the
// machine's UDP on the sandbox's loopback to the Python iPhone, which checks every packet.
TEST_F(MicRun, ToneReachesTheIPhoneAtItsLevel) {
  CP_IN_SANDBOX();
  std::string cap = sim_ + "/tone.raw";
  // Makes four sine channels, then scales each by its remix factor. The 3 kHz on the last two
  // would show up as distortion if it leaked into the result.
  vyn::test::runShell("sox -D -n -r 22050 -c 4 -b 16 -e signed-integer -t raw '" + cap +
                      "' synth 2 sine 1000 sine 1000 sine 3000 sine 3000 remix 1v0.2 2v0.1 "
                      "3v0.5 4v0.5");
  setenv("SIM_A2I_CAPTURE", cap.c_str(), 1);
  audio_set_net(&cp_test::kLoopNet);
  mkdir((sim_ + "/iphone").c_str(), 0755);
  std::string wav = sim_ + "/iphone/mic.wav";
  char hex[65];
  // 32 key bytes make 64 digits, plus the terminating null.
  tohex(hex, cp_test::streamKey(), 32);
  vyn::test::ChildProcess iphone;
  ASSERT_TRUE(iphone.start({"/usr/bin/python3", VYN_IPHONE_AUDIO, "mic", "--key", hex, "--rate",
                            "16000", "--channels", "1", "--out", wav, "--packets", "60",
                            "--frames", "320", "--seconds", "60"},
                           {}, sim_ + "/iphone.txt"));
  // Waits until the receiver has named its port, so no packet is sent before there is a socket to
  // take it.
  size_t at = iphone.waitFor("ready port=");
  ASSERT_NE(at, std::string::npos) << iphone.output();
  net_addr to;
  to.addr[15] = 1;  // ::1
  to.port = uint16_t(atoi(iphone.output().c_str() + at));
  uint32_t channels = 0;
  int rate = int(audio_rate(0x10, &channels));
  mic_start(&to, cp_test::streamKey(), rate, int(channels), 100, 0);
  // The microphone keeps running until the receiver has its 60 packets and exits; stopping earlier
  // could leave it short.
  EXPECT_EQ(iphone.wait(120000), 0) << iphone.output();
  mic_stop();
  // 60 packets of 676 bytes are 40560 bytes, and 60 times 320 frames are 19200, which is 1.2 s at
  // 16000 Hz.
  EXPECT_NE(iphone.output().find("mic packets=60 bytes=40560 frames=19200 errors=0"),
            std::string::npos)
      << iphone.output();
  std::string raw = sim_ + "/mic.raw";
  vyn::test::runShell("sox '" + wav + "' -t raw '" + raw + "'");
  // The 1.2 s received leave room for the skipped 0.1 and the measured length of 1; the skip keeps
  // the start out of the fit.
  std::string fit = vyn::test::runShell("/usr/bin/python3 '" VYN_SINE_FIT "' '" + raw +
                                        "' 16000 1 --freq 1000 --skip 0.1 --length 1");
  double level = 0, thdn = 0;
  size_t l = fit.find("level_db=");
  ASSERT_NE(l, std::string::npos) << fit;
  // 9 is the length of "level_db=", so atof starts at the number; the 8 below does the same for
  // "thdn_db=".
  level = atof(fit.c_str() + l + 9);
  size_t t = fit.find("thdn_db=");
  ASSERT_NE(t, std::string::npos) << fit;
  thdn = atof(fit.c_str() + t + 8);
  // The average of 0.2 and 0.1 is 0.15, and times 4 it is 0.6 of full scale, about -4.4 dB.
  double expect = 20 * std::log10((0.2 + 0.1) / 2 * 4 * 32767 / 32768);
  EXPECT_NEAR(level, expect, 0.5) << fit;
  EXPECT_LT(thdn, -30) << fit;
}

}  // namespace
