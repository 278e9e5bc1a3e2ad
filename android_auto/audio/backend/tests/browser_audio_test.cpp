// The browser-audio backend with the stand-in output: set-up, crediting, dry spells, output
// failures and a second session, and the statistics and resampler supervision on an injected
// clock.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "browser_audio.h"
#include "feeder.h"
#include "manual_clock.h"
#include "stdout_capture.h"
#include "a2i_test_env.h"
#include "sandbox_runner.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using vyn::BrowserAudio;
using vyn::PcmResampler;
using vyn::test::Feeder;
using vyn::test::StdoutCapture;
using vyn::test::TempDir;


// Where the tests' hand-moved clock starts.
constexpr int64_t kClockStartMs = 100000;

// Tests wrap this in ASSERT_TRUE, so a state that is not reached in time ends the test there
// instead of letting later checks run on a half-finished session.
bool waitUntil(const std::function<bool()>& done, int deadlineMs = 20000) {
  return vyn::test::waitUntil(done, deadlineMs, 2);
}

// Gives each test its own directory for the output's WAV files and the captured log. Backends are
// locals of the test bodies, so they are gone before TearDown hands stdout back and clears the
// environment.
class BrowserAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing comes first so that only the settings made here, and those a test adds itself, are
    // in force.
    vyn::test::clearA2iEnv();
    setenv("SIM_DIR", dir_.path().c_str(), 1);
    setenv("VYN_A2I_LIB", VYN_A2I_LIB_PATH, 1);
    setenv("SIM_A2I_INSTANT", "1", 1);
    // 4096 bytes are 1024 frames of 16-bit stereo, 21.3 ms at 48 kHz, which matches the
    // 1024-frame, 21 ms blocks in the log lines expected below.
    setenv("VYN_A2I_BUF", "4096", 1);
    out_ = std::make_unique<StdoutCapture>(dir_.file("out.txt"));
  }
  void TearDown() override {
    // stdout is handed back before anything else here, so that what the test framework prints
    // about the result is not captured too.
    out_->restore();
    if (HasFailure()) fprintf(stderr, "--- output of the test ---\n%s", out_->text().c_str());
    vyn::test::clearA2iEnv();
    unsetenv("SIM_DIR");
  }
  // The WAV files written so far, in name order.
  std::vector<std::string> wavs() const {
    std::vector<std::string> names;
    // The folder may not exist while no output has been opened yet. The list is then empty, which
    // lets tests poll wavs().size() from the start.
    if (DIR* d = opendir(dir_.file("a2i").c_str())) {
      while (dirent* e = readdir(d))
        if (strstr(e->d_name, ".wav") != nullptr) names.push_back(dir_.file("a2i") + "/" + e->d_name);
      closedir(d);
    }
    // readdir returns entries in no fixed order. The tests take wavs()[1] as the file of the
    // second opened output, so the sort is what makes that index meaningful.
    std::sort(names.begin(), names.end());
    return names;
  }
  static bool hasSound(const std::string& wav) {
    std::string w = vyn::test::readFile(wav);
    // Samples start after the 44-byte header of a plain PCM WAV. The i + 1 bound leaves out a
    // half-written last sample, and a file with nothing beyond the header counts as silent.
    for (size_t i = 44; i + 1 < w.size(); i += 2) {
      int16_t s;
      memcpy(&s, w.data() + i, 2);
      // The limit is an eighth of the 8000 that tone() uses, so a faded or ducked tone still
      // counts while near-silence does not.
      if (s > 1000 || s < -1000) return true;
    }
    return false;
  }
  // Builds interleaved 16-bit PCM with the same square wave in every channel. The sign changes
  // every 24 frames, so a period is 48 frames: 1 kHz at 48000 Hz, about 333 Hz at 16000 Hz.
  static std::string tone(uint32_t frames, uint32_t channels) {
    std::string pcm(size_t(frames) * channels * 2, '\0');
    for (uint32_t i = 0; i < frames * channels; ++i) {
      int16_t v = int16_t(((i / channels) % 48) < 24 ? 8000 : -8000);
      memcpy(&pcm[size_t(i) * 2], &v, 2);
    }
    return pcm;
  }

  // Declared before out_, so the capture, whose file lies in this directory, is destroyed before
  // the directory object.
  TempDir dir_{"vyn-browser"};
  std::unique_ptr<StdoutCapture> out_;
};

// Runs init once with a working library and once with a path that does not exist, then looks for
// the lines of both in one log. The 0xb8 lines come from the first backend, the 0x0 and "could not
// load" lines from the second.
TEST_F(BrowserAudioTest, InitLogsAndReportsTheLibrary) {
  vyn::BrowserConfig c = vyn::test::testConfig();
  c.connection = 0xb8;
  c.prerollMs = 0;
  c.switchFile = "/tmp/vyn_resampler";
  {
    BrowserAudio b;
    EXPECT_TRUE(b.init(c));
    // Connection 0xb8 is set but sndlink is not found here, so no grant can ever come. Playback
    // must then go ahead without one, or the backend would stay silent.
    EXPECT_TRUE(b.routedForPlayback());
  }
  setenv("VYN_A2I_LIB", dir_.file("none.so").c_str(), 1);
  {
    BrowserAudio b;
    EXPECT_FALSE(b.init(vyn::test::testConfig()));
  }
  std::string t = out_->text();
  for (const char* line : {
           "[Browser] pre-roll 0 ms per stream (off), late-input wait up to 30 ms "
           "(VYN_BROWSER_PREROLL_MS / VYN_BROWSER_WAIT_MS)\n",
           "[Browser] resampler: speexdsp, quality 5 (VYN_BROWSER_RESAMPLER / VYN_BROWSER_SPEEX_Q)\n",
           "[Browser] switch it while playing: echo linear > /tmp/vyn_resampler (or speex); rm "
           "/tmp/vyn_resampler = back to the setting\n",
           "[Browser] media drift loop: proportional-integral (VYN_BROWSER_DRIFT_LOOP)\n",
           "[Browser] connection 0xb8, release after 10 s without media / 1000 ms after a prompt "
           "or sound alone, ducking -12 dB (attack 80 / hold 600 / release 500 ms)\n",
           "[AudioRoute] sndlink not found; automatic routing disabled.\n",
           "[Browser] sndlink not found: connection 0xb8 cannot be built\n",
           "[Browser] connection 0x0 (VYN_BROWSER_CONN=0: not routed),",
           "[Browser] could not load "}) {
    EXPECT_NE(t.find(line), std::string::npos) << line;
  }
}

// The duration is bytes / 4 frames at 48000 Hz, rounded down: 8192 bytes are 2048 frames, 42666
// us. Bytes times 1000000 no longer fits in 32 bits from 4295 bytes on, so 4296, the next whole
// stereo frame, is the first length that would wrap.
TEST_F(BrowserAudioTest, MediaFrameDurationIsComputedIn64Bits) {
  struct Case {
    uint32_t len;
    uint32_t us;
  } cases[] = {{3840, 20000}, {4296, 22375}, {8192, 42666}, {19200, 100000}, {192000, 1000000}};
  setenv("SIM_A2I_REFUSE", "all", 1);  // no output: frames are credited on arrival
  BrowserAudio b;
  ASSERT_TRUE(b.init(vyn::test::testConfig()));
  for (const Case& c : cases) {
    std::string pcm(c.len, '\0');
    b.onFrame(9, reinterpret_cast<const uint8_t*>(pcm.data()), c.len, 0);
    EXPECT_EQ(b.mediaFrameUs.load(), c.us) << c.len;
  }
  b.onSessionEnded();
}

// The deferred acknowledgements hold a window of media messages queued: the drift target's cap
// follows the window, from message lengths above 4294 bytes too.
TEST_F(BrowserAudioTest, DriftTargetCapFollowsTheAckWindow) {
  BrowserAudio b;
  ASSERT_TRUE(b.init(vyn::test::testConfig()));
  Feeder f(b);
  // Set by hand before any audio arrives. With 8192-byte messages the window holds 16 x 42.666 ms
  // = 682 ms, and the expected cap of 742 ms lies 60 ms above that.
  b.ackWindow = 16;
  b.onStreamState(9, true, 48000, 2);
  std::string pcm = tone(2048, 2);  // 8192 bytes: 42.7 ms
  for (int i = 0; i < 4; ++i)
    f.send(9, reinterpret_cast<const uint8_t*>(pcm.data()), uint32_t(pcm.size()), 0);
  ASSERT_TRUE(out_->waitFor("[Browser] media drift: target cap raised to 742 ms (deferred acks: "
                            "window 16 x 42.7 ms frames)\n"));
  b.onSessionEnded();
  // The cap is read after the session's end, so it has to outlast it. Four equal frames were sent,
  // yet the raise is logged once because the window and the frame length did not change.
  EXPECT_EQ(b.drift.config().targetMaxMs, 742u);
  EXPECT_EQ(out_->count("target cap raised"), 1u);
}

// Channels 7 and 10 are the direct neighbours of guidance (8) and media (9), and 0 and 255 are the
// ends of the uint8_t range. Neither a start nor a frame on such a channel may start the mixer.
TEST_F(BrowserAudioTest, OtherChannelsAreIgnoredAndCreditNothing) {
  BrowserAudio b;
  ASSERT_TRUE(b.init(vyn::test::testConfig()));
  Feeder f(b);
  std::string pcm = tone(480, 2);
  for (uint8_t ch : {0, 7, 10, 15, 17, 255}) {
    b.onStreamState(ch, true, 48000, 2);
    f.send(ch, reinterpret_cast<const uint8_t*>(pcm.data()), uint32_t(pcm.size()), 0);
  }
  EXPECT_FALSE(b.mixerRunning);
  EXPECT_EQ(f.creditedTotal(), 0u);
  b.onSessionEnded();
}

// Media at once in a large burst: the ring keeps the newest 2 s and credits what it dropped; what
// the mixer read is credited as read; after the mixer stops, credits = fed - queued.
TEST_F(BrowserAudioTest, CreditingOverflowAndWhatStaysQueued) {
  BrowserAudio b;
  ASSERT_TRUE(b.init(vyn::test::testConfig()));
  Feeder f(b);
  b.onStreamState(9, true, 48000, 2);
  std::string pcm = tone(48000 * 3, 2);  // 576000 bytes into a 384000-byte ring
  f.send(9, reinterpret_cast<const uint8_t*>(pcm.data()), uint32_t(pcm.size()), 0);
  // One write of 3 s goes into a ring of 2 s, so at least 192000 bytes, the oldest second, have to
  // be dropped.
  EXPECT_GE(b.streams[0].ring->droppedBytes(), 576000u - 384000u);
  // Waiting for some blocks makes sure that the credits checked below include bytes the mixer
  // read, not just the dropped ones.
  ASSERT_TRUE(waitUntil([&] { return b.blocksWritten >= 5; }));
  // The mixer has to stand still before the ring size is read. Otherwise it could take another
  // block between the two reads and the sum below would not add up.
  b.stopMixer();
  uint64_t queued = b.streams[0].ring->size();
  EXPECT_GT(queued, 0u);
  EXPECT_EQ(f.credited(9), f.fed(9) - queued);
  b.onSessionEnded();
  EXPECT_EQ(f.credited(9), f.fed(9) - queued);  // what was left queued is not credited
}

// Contrasts the two kinds of stop: a media stop throws its queue away, while a guidance stop lets
// the prompt finish. Either way each byte is credited in the end, so the phone gets its whole
// window back.
TEST_F(BrowserAudioTest, MediaStopCreditsItsQueueAtOnceGuidanceStopPlaysItOut) {
  BrowserAudio b;
  ASSERT_TRUE(b.init(vyn::test::testConfig()));
  Feeder f(b);
  b.onStreamState(9, true, 48000, 2);
  std::string media = tone(48000, 2);
  f.send(9, reinterpret_cast<const uint8_t*>(media.data()), uint32_t(media.size()), 0);
  b.onStreamState(9, false, 0, 0);
  // The ring is empty as soon as the stop returns, but the credits may arrive a little later,
  // hence the wait on the next line.
  EXPECT_EQ(b.streams[0].ring->size(), 0u);
  ASSERT_TRUE(waitUntil([&] { return f.credited(9) == f.fed(9); }));

  b.onStreamState(8, true, 16000, 1);
  std::string prompt = tone(16000, 1);  // 1 s
  f.send(8, reinterpret_cast<const uint8_t*>(prompt.data()), uint32_t(prompt.size()), 0);
  b.onStreamState(8, false, 0, 0);
  EXPECT_GT(b.streams[1].ring->size(), 0u);  // kept for playing
  ASSERT_TRUE(waitUntil([&] { return f.credited(8) == f.fed(8); }));
  EXPECT_EQ(b.streams[1].ring->size(), 0u);
  b.onSessionEnded();
  EXPECT_EQ(f.underflows(8), 0u);  // a stopped stream playing out is not active
}

// Calls the check directly, with no mixer, so that each dry spell is exact. A spell starts with
// the first short block of an active stream and ends when the stream is no longer active; only its
// first block is reported.
TEST_F(BrowserAudioTest, CheckUnderflowReportsOncePerDrySpell) {
  BrowserAudio b;
  ASSERT_TRUE(b.init(vyn::test::testConfig()));
  Feeder f(b);
  // A stream that has not delivered since its start never reports.
  b.checkUnderflow(1, true, 0, 2048, 1000);
  EXPECT_EQ(f.underflows(8), 0u);
  // Stands in for delivered frames. While this is zero, as in the call above, a short block is not
  // an underflow because the stream has yet to begin.
  b.streams[1].framesSinceStart = 3;
  for (uint32_t spell = 1; spell <= 100; ++spell) {
    // The amounts are samples of both channels: 100 of 2048 is logged as 50 of 1024 frames.
    b.checkUnderflow(1, true, 100, 2048, 1000 + spell);
    b.checkUnderflow(1, true, 0, 2048, 1000 + spell);  // same spell
    b.checkUnderflow(1, false, 0, 2048, 1000 + spell);  // not active: the spell ends
  }
  EXPECT_EQ(f.underflows(8), 100u);
  EXPECT_EQ(b.streams[1].underflows, 100u);
  std::string t = out_->text();
  // All 100 spells are reported to the phone, but only the first five and every 50th are logged: 1
  // to 5, 50 and 100 make seven lines.
  EXPECT_EQ(out_->count("[Browser] guidance ran dry: a block got 50 of 1024 frames; underflow #"), 7u);
  for (int n : {1, 2, 3, 4, 5, 50, 100})
    EXPECT_NE(t.find("underflow #" + std::to_string(n) + " reported to the phone\n"),
              std::string::npos) << n;
  EXPECT_EQ(t.find("underflow #6 reported"), std::string::npos);
}

TEST_F(BrowserAudioTest, UnderflowFollowUpOnTheInjectedClock) {
  BrowserAudio b;
  ASSERT_TRUE(b.init(vyn::test::testConfig()));
  vyn::StreamInput& m = b.streams[0];
  std::string pcm(19200 * 2, '\0');  // 200 ms of 48 kHz stereo
  m.ring->write(reinterpret_cast<const uint8_t*>(pcm.data()), 19200);
  // The mark is taken between two writes of 19200 bytes. The follow-up must therefore report 100
  // ms sent since the underflow, but 200 ms queued, as nothing reads the ring here.
  m.writtenAtUnderflow = m.ring->writtenBytes();
  m.ring->write(reinterpret_cast<const uint8_t*>(pcm.data()), 19200);
  m.underflowAtMs = 1000;
  m.underflows = 1;
  // 5999 - 1000 is 4999 ms, one short of the 5 s wait, so the follow-up stays pending. At 6200 it
  // runs and reports the real 5200 ms.
  b.logUnderflowFollowUp(5999);
  EXPECT_EQ(m.underflowAtMs, 1000u);
  b.logUnderflowFollowUp(6200);
  EXPECT_EQ(m.underflowAtMs, 0u);
  EXPECT_TRUE(out_->has("[Browser] 5 s after media underflow #1: the phone sent 100 ms of audio in "
                        "5200 ms, queue now 200 ms\n")) << out_->text();
  struct Case {
    uint32_t count;
    bool logged;
  } cases[] = {{5, true}, {6, false}, {49, false}, {50, true}, {51, false}, {100, true}};
  for (const Case& c : cases) {
    m.underflowAtMs = 2000;
    m.underflows = c.count;
    b.logUnderflowFollowUp(7000);
    // The pending mark is cleared even when the count is one that is not logged. Exactly 5000 ms
    // have passed here, which is enough.
    EXPECT_EQ(m.underflowAtMs, 0u);
    EXPECT_EQ(out_->has("underflow #" + std::to_string(c.count) + ": the phone sent"), c.logged)
        << c.count;
  }
  b.onSessionEnded();
}

TEST_F(BrowserAudioTest, SwitchFileOnTheInjectedClock) {
  vyn::BrowserConfig c = vyn::test::testConfig();
  c.switchFile = dir_.file("switch");
  BrowserAudio b;
  ASSERT_TRUE(b.init(c));
  uint64_t now = 10000;
  // Puts the file in the wanted state (null removes it), then looks exactly one second after the
  // last look, the shortest spacing at which the file is read again. A failed ASSERT inside leaves
  // only the lambda, not the test.
  auto check = [&](const char* content) {
    if (content != nullptr)
      ASSERT_TRUE(vyn::test::writeFile(c.switchFile, content));
    else
      unlink(c.switchFile.c_str());
    now += 1000;
    b.checkResamplerSwitch(now);
  };
  check("linear\n");
  EXPECT_EQ(b.engine, PcmResampler::kLinear);
  // The backend's engine field alone is not enough: the switch must also reach the resamplers of
  // the streams.
  EXPECT_EQ(b.streams[2].resampler.engine(), PcmResampler::kLinear);
  EXPECT_TRUE(out_->has("[Browser] resampler -> linear (switch file)\n"));
  ASSERT_TRUE(vyn::test::writeFile(c.switchFile, "speex"));
  b.checkResamplerSwitch(now + 999);  // less than a second since the last look
  EXPECT_EQ(b.engine, PcmResampler::kLinear);
  // This look comes 1000 ms after the last one that counted and 1 ms after the skipped one. It
  // works only because a skipped look does not restart the second.
  check("speex");
  EXPECT_EQ(b.engine, PcmResampler::kSpeex);
  EXPECT_TRUE(out_->has("[Browser] resampler -> speexdsp (switch file)\n"));
  check("linear");
  check(nullptr);
  EXPECT_EQ(b.engine, PcmResampler::kSpeex);
  EXPECT_TRUE(out_->has("[Browser] resampler -> speexdsp (switch file removed: back to "
                        "VYN_BROWSER_RESAMPLER)\n"));
  check("linearly");  // not the word: the configured engine
  EXPECT_EQ(b.engine, PcmResampler::kSpeex);
  // Leading blanks and anything after the first word are ignored, whereas "linearly" above is a
  // different word and selects the configured engine.
  check("  linear  and more text");
  EXPECT_EQ(b.engine, PcmResampler::kLinear);
  check("");
  EXPECT_EQ(b.engine, PcmResampler::kSpeex);

  // After a fallback "speex" changes nothing; "linear" is still allowed.
  b.speexFellBack = true;
  b.setResampler(PcmResampler::kLinear, "fallback");
  check("speex");
  EXPECT_EQ(b.engine, PcmResampler::kLinear);
  b.onSessionEnded();
  EXPECT_EQ(b.engine, PcmResampler::kSpeex);
  EXPECT_FALSE(b.speexFellBack);
}

// Root reads the switch file in a folder anyone can write: a FIFO or a link planted at the path
// changes nothing and never stalls the mixer.
TEST_F(BrowserAudioTest, SwitchFileIgnoresFifosAndLinks) {
  vyn::BrowserConfig c = vyn::test::testConfig();
  c.switchFile = dir_.file("switch");
  BrowserAudio b;
  ASSERT_TRUE(b.init(c));
  ASSERT_EQ(mkfifo(c.switchFile.c_str(), 0666), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. The call runs on its own
  // thread so that such a stall shows up as a failed check and not as a hung test.
  auto pending = std::async(std::launch::async, [&] { b.checkResamplerSwitch(5000); });
  bool returned = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) {  // unblock the reader so the test can end
    int fd = open(c.switchFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
  }
  // The other thread must be done before b.engine is read and before the future is destroyed,
  // since the destructor of a std::async future waits for it anyway.
  pending.wait();
  EXPECT_TRUE(returned);
  EXPECT_EQ(b.engine, PcmResampler::kSpeex);
  // symlink fails if the path exists, so the FIFO has to go first.
  unlink(c.switchFile.c_str());

  ASSERT_TRUE(vyn::test::writeFile(dir_.file("target"), "linear\n"));
  ASSERT_EQ(symlink(dir_.file("target").c_str(), c.switchFile.c_str()), 0);
  // The link's target holds a valid "linear", so only the link itself can be the reason that the
  // engine stays. The time is 2 s after the first look, so this one is not skipped as too early.
  b.checkResamplerSwitch(7000);
  EXPECT_EQ(b.engine, PcmResampler::kSpeex);
  EXPECT_FALSE(out_->has("resampler -> "));
}

// A guidance stream without a declared rate is read at its assumed 48000 Hz until its timestamps
// show 16000 Hz. The pull that meets the measured rate sets the resampler up for it and re-arms
// the pre-roll, so that the stream builds its cushion again at that rate (what was queued went
// out three times too fast); while the rate stays, pulls leave the gate open.
TEST_F(BrowserAudioTest, MeasuredRateReArmsThePreRoll) {
  BrowserAudio b;
  ASSERT_TRUE(b.init(vyn::test::testConfig()));
  // Opens the output without starting the mixer, so the test thread is the only one that calls
  // pull and can change the stream's fields between two pulls.
  ASSERT_TRUE(b.openPcm());
  vyn::StreamInput& g = b.streams[1];
  ASSERT_EQ(g.resamplerRate, 48000u);
  g.preroll.configure(2880, 60);  // what the mixer sets for 60 ms at 48000 Hz
  g.started = true;
  std::string pcm = tone(16000, 1);
  g.ring->write(reinterpret_cast<const uint8_t*>(pcm.data()), uint32_t(pcm.size()));
  // 16000 queued frames are well over the 2880 needed, so the gate opens and the first pull can
  // read.
  ASSERT_TRUE(g.preroll.ready(true, 16000, 1000));
  std::vector<int16_t> buf(2048);
  bool audible = false;
  uint32_t got = 0;
  ASSERT_TRUE(b.pull(1, 1024, buf.data(), &audible, &got));
  // The count is in samples: 1024 stereo frames, a full block, although the input is mono.
  EXPECT_EQ(got, 2048u);
  EXPECT_TRUE(g.preroll.open());

  g.rate = 16000;  // what the rate meter found
  ASSERT_TRUE(b.pull(1, 1024, buf.data(), &audible, &got));
  EXPECT_EQ(g.resamplerRate, 16000u);
  EXPECT_FALSE(g.preroll.open());
  // The threshold is still the 2880 configured above: one frame fewer keeps the gate shut, and
  // exactly 2880 opens it.
  EXPECT_FALSE(g.preroll.ready(true, 2879, 2000));  // held until 60 ms are queued again
  EXPECT_TRUE(g.preroll.ready(true, 2880, 2001));
  ASSERT_TRUE(b.pull(1, 1024, buf.data(), &audible, &got));
  EXPECT_TRUE(g.preroll.open());
  b.device.close();
}

// Each case feeds the guidance resampler and the CPU counter by hand, then judges a period of
// 10000 ms. 2600000 us in 10 s is 260 ms per second, 26 %, and too much; 100000 us is 1 % and
// fine.
TEST_F(BrowserAudioTest, ResamplerHealthFallsBackToLinear) {
  struct Case {
    const char* name;
    uint64_t cpuUs;
    uint32_t guidanceRate;  // the rate the guidance resampler is believed to run at
    uint32_t frames;        // guidance input frames
    bool fallback;
    const char* text;
  } cases[] = {
      {"fine", 100000, 48000, 48000, false, "-/+0.000 %/-"},
      {"too much CPU", 2600000, 48000, 48000, true, "used too much CPU"},
      {"wrong frame count", 0, 46000, 48000, true, "produced the wrong number of frames"},
      {"under a second of input", 0, 46000, 45000, false, "-/-/-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserAudio b;
    ASSERT_TRUE(b.init(vyn::test::testConfig()));
    ASSERT_TRUE(b.openPcm());
    std::vector<int16_t> in(c.frames, 1000), out;
    b.streams[1].resampler.setEngine(PcmResampler::kLinear, 5);  // exact counts
    b.streams[1].resampler.process(in.data(), c.frames, out);
    // Only the believed rate changes, not the resampling. At 46000 Hz, 48000 input frames should
    // give about 50087 at 48000 Hz, so the 48000 produced are about 4 % short. 45000 frames are
    // under a second at that rate and are not judged.
    b.streams[1].resamplerRate = c.guidanceRate;
    b.resamplerCpuUs = c.cpuUs;
    b.checkResamplerHealth(10000);
    EXPECT_EQ(b.speexFellBack, c.fallback);
    EXPECT_EQ(b.engine, c.fallback ? PcmResampler::kLinear : PcmResampler::kSpeex);
    EXPECT_TRUE(out_->has(c.text)) << out_->text();
    // Both counters start again after each check, so one bad period cannot weigh on the next.
    EXPECT_EQ(b.resamplerCpuUs, 0u);
    EXPECT_EQ(b.streams[1].resampler.inputFrames(), 0u);
    b.device.close();
  }
  EXPECT_TRUE(out_->has("[Browser] WARNING: speexdsp resampler used too much CPU: falling back to "
                        "linear for this session\n"));
  EXPECT_TRUE(out_->has("[Browser] resampler speexdsp: 260.0 ms CPU per s (26.00 %), output/input "
                        "vs rates media/guidance/system -/+0.000 %/-\n"));
  EXPECT_TRUE(out_->has("[Browser] resampler -> linear (fallback)\n"));
}

// Runs with and without a pre-roll, because the line about pre-roll holds may appear only when
// there is one, while the [Feature] line is printed for both.
TEST_F(BrowserAudioTest, StatisticsOnTheInjectedClock) {
  for (uint32_t preroll : {60u, 0u}) {
    SCOPED_TRACE(preroll);
    vyn::BrowserConfig c = vyn::test::testConfig();
    c.prerollMs = preroll;
    vyn::test::ManualClock clock{kClockStartMs};
    BrowserAudio b;
    b.setClock(clock.source());
    ASSERT_TRUE(b.init(c));
    ASSERT_TRUE(b.openPcm());
    b.lastStatsMs = uint64_t(clock.ms);
    // A capture per round keeps the counts below to this round's lines. It has to be restored at
    // the end of the round so that stdout goes back to the fixture's capture.
    StdoutCapture local(dir_.file("stats.txt"));
    // 9999 ms after the last statistics nothing is printed; the next millisecond completes the 10
    // s period.
    clock.ms += 9999;
    b.logStats(false);
    EXPECT_EQ(local.text(), "");
    clock.ms += 1;
    b.logStats(false);
    EXPECT_TRUE(local.has("[Browser] blocks 0, AA frames in media/guidance/system 0/0/0, queued "
                          "bytes 0/0/0, dropped 0/0/0, duck 100%, route idle, write errors 0, "
                          "re-prepares 0\n")) << local.text();
    EXPECT_TRUE(local.has("[Browser] gaps media/guidance/system: short 0/0/0, empty 0/0/0 of "
                          "0/0/0 blocks, lowest fill -/-/-; session gaps 0/0/0; waited for late "
                          "input 0 ms over 0 blocks, waits timed out (session) 0/0/0\n"));
    EXPECT_TRUE(local.has("[Browser] mixer timing: block 21 ms, longest gap between writes 0 ms, "
                          "late gaps (> 42 ms) 0, session 0, thread priority -1\n"));
    EXPECT_FALSE(local.has("[Feature]"));
    clock.ms += 5;
    // The output's figures are set by hand, as no block is written here. They must show up in the
    // "wait room" line and be back at their start values after the forced pass.
    b.device.leadSeen = true;
    b.device.minLeadMs = -3;
    b.device.maxLeadMs = 140;
    b.device.writes = 7;
    b.device.blockedWrites = 2;
    b.logStats(true);  // printed although the last pass was 5 ms ago
    EXPECT_TRUE(local.has("[Browser] wait room: writes that blocked 2 of 7, lead over real time "
                          "-3..140 ms (a wait needs 71 ms)\n"));
    EXPECT_EQ(local.count("[Browser] blocks 0,"), 2u);
    char feature[200];
    snprintf(feature, sizeof feature,
             "[Feature] preroll=%u ms holds media/guidance/system=0/0/0; late_input_wait=30 ms "
             "waited_blocks=0 timeouts=0/0/0\n", preroll);
    EXPECT_TRUE(local.has(feature)) << local.text();
    EXPECT_EQ(local.has("[Browser] pre-roll holds media/guidance/system: 0/0/0 (60 ms each at "
                        "most)\n"), preroll != 0);
    EXPECT_FALSE(local.has("drift"));  // media not started, still learning
    EXPECT_EQ(b.device.writes, 0u);
    EXPECT_FALSE(b.device.leadSeen);
    local.restore();
    b.device.close();
  }
}

// With the loop disabled, the statistics say so and init leaves out its line about the kind of
// loop.
TEST_F(BrowserAudioTest, DriftOffLine) {
  vyn::BrowserConfig c = vyn::test::testConfig();
  c.driftEnabled = false;
  BrowserAudio b;
  ASSERT_TRUE(b.init(c));
  b.logStats(true);
  EXPECT_TRUE(out_->has("[Browser] media drift correction off (VYN_BROWSER_DRIFT=0)\n"));
  EXPECT_FALSE(out_->has("media drift loop:"));
}

TEST_F(BrowserAudioTest, FiftyFailedWritesReopenAndSoundComesBack) {
  // 50 failures of 1024 frames use up 51200 frames, more than the 48000 sent first. That is why a
  // second lot of audio is needed to hear anything after the reopen.
  setenv("SIM_A2I_WRITE_FAIL", "50", 1);
  BrowserAudio b;
  ASSERT_TRUE(b.init(vyn::test::testConfig()));
  Feeder f(b);
  b.onStreamState(9, true, 48000, 2);
  std::string pcm = tone(48000, 2);
  f.send(9, reinterpret_cast<const uint8_t*>(pcm.data()), uint32_t(pcm.size()), 0);
  ASSERT_TRUE(out_->waitFor("[Browser] 50 failed writes in a row: reopening the device\n"));
  // The failing blocks took the first second; the next one plays after the reopen.
  f.send(9, reinterpret_cast<const uint8_t*>(pcm.data()), uint32_t(pcm.size()), 0);
  // The second file belongs to the reopened output. Waiting for sound in it, not just for its
  // existence, shows that audio really came back.
  ASSERT_TRUE(waitUntil([&] { return wavs().size() == 2 && hasSound(wavs()[1]); }));
  EXPECT_FALSE(b.outputFailed);
  b.onSessionEnded();
  // The error count is kept across the reopen, and staying at 50 shows that no later write failed.
  EXPECT_EQ(b.device.writeErrors(), 50u);
  EXPECT_EQ(out_->count("[Browser] A2I output open:"), 2u);
}

TEST_F(BrowserAudioTest, RefusedReopenDropsTheSessionThenASecondSessionPlays) {
  setenv("SIM_A2I_WRITE_FAIL", "all", 1);
  // One open is allowed: the first succeeds, its writes all fail, and the reopen is refused.
  setenv("SIM_A2I_OPENS", "1", 1);
  vyn::BrowserConfig c = vyn::test::testConfig();
  c.switchFile = dir_.file("switch");
  BrowserAudio b;
  ASSERT_TRUE(b.init(c));
  Feeder f(b);
  b.onStreamState(9, true, 48000, 2);
  std::string pcm = tone(4800, 2);
  f.send(9, reinterpret_cast<const uint8_t*>(pcm.data()), uint32_t(pcm.size()), 0);
  ASSERT_TRUE(out_->waitFor("[Browser] reopen failed: AA audio is dropped for this session\n"));
  // The log line alone does not show that the flag is set, so the test waits for the flag too. The
  // credits are then checked without a wait: the queue must have been discarded by that time.
  ASSERT_TRUE(waitUntil([&] { return b.outputFailed.load(); }));
  EXPECT_EQ(f.credited(9), f.fed(9));  // the queue was discarded and credited
  f.send(8, reinterpret_cast<const uint8_t*>(pcm.data()), 960, 0);
  EXPECT_EQ(f.credited(8), 960u);  // credited on arrival
  EXPECT_EQ(b.streams[1].ring->size(), 0u);
  // The speexdsp fallback and a switch-file engine last only for the session.
  ASSERT_TRUE(vyn::test::writeFile(c.switchFile, "linear"));
  // 5 s ahead of the backend's clock, so that the look is not skipped for coming within a second
  // of an earlier one.
  b.checkResamplerSwitch(b.nowMs() + 5000);
  EXPECT_EQ(b.engine, PcmResampler::kLinear);

  b.onSessionEnded();
  // The file has to be gone before the next session, or the mixer would read "linear" from it
  // again and hide whether the session's end restored the engine.
  unlink(c.switchFile.c_str());
  unsetenv("SIM_A2I_WRITE_FAIL");
  unsetenv("SIM_A2I_OPENS");
  EXPECT_FALSE(b.outputFailed);
  EXPECT_EQ(b.engine, PcmResampler::kSpeex);
  EXPECT_TRUE(out_->has("[Browser] resampler -> speexdsp (new session)\n"));
  for (const vyn::StreamInput& s : b.streams) {
    EXPECT_EQ(s.ring->size(), 0u);
    EXPECT_EQ(s.framesTotal, 0u);
  }
  // Guidance goes back to its assumed 48000 Hz, so a rate measured in one session is not carried
  // into the next.
  EXPECT_EQ(b.streams[1].rate.load(), 48000u);
  b.onStreamState(9, true, 48000, 2);
  std::string more = tone(48000, 2);
  f.send(9, reinterpret_cast<const uint8_t*>(more.data()), uint32_t(more.size()), 0);
  // Two files, one per session: the refused reopen left none, so the second must come from the new
  // session's output.
  ASSERT_TRUE(waitUntil([&] { return wavs().size() == 2 && hasSound(wavs()[1]); }));
  b.onSessionEnded();
}

// The first frame reaches the backend before it knows that there is no output, so its credit is
// waited for. The second comes after the failure and must be credited by the time send returns.
TEST_F(BrowserAudioTest, NoOutputDeviceDropsTheSession) {
  setenv("SIM_A2I_REFUSE", "all", 1);
  BrowserAudio b;
  ASSERT_TRUE(b.init(vyn::test::testConfig()));
  Feeder f(b);
  std::string pcm = tone(480, 2);
  f.send(9, reinterpret_cast<const uint8_t*>(pcm.data()), uint32_t(pcm.size()), 0);
  ASSERT_TRUE(out_->waitFor("[Browser] no output device: AA audio is dropped for this session\n"));
  ASSERT_TRUE(waitUntil([&] { return f.credited(9) == f.fed(9); }));
  f.send(9, reinterpret_cast<const uint8_t*>(pcm.data()), uint32_t(pcm.size()), 0);
  EXPECT_EQ(f.credited(9), f.fed(9));
  b.onSessionEnded();
  b.stop();
}

}  // namespace
