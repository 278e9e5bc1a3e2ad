// The audio glue on a session that is not started (the test calls the session's callbacks as its
// thread would): the mode lines, the prompt output, the routing decisions, the marker and the car
// microphone through the stand-in audio client library at its fixed path. Tests that need the head
// unit's paths run themselves again inside the sandbox.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "a2i_test_env.h"
#include "aa_audio.h"
#include "aa_audio_outputs.h"
#include "aa_session.h"
#include "browser_audio.h"
#include "child_process.h"
#include "hostile_files.h"
#include "manual_clock.h"
#include "sandbox_rerun.h"
#include "shell_command.h"
#include "stdout_capture.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using vyn::test::StdoutCapture;
using vyn::test::TempDir;
constexpr size_t kNpos = std::string::npos;

const char* const kGlueVars[] = {
    "VYN_AUDIO_MODE", "VYN_AUDIO_BT", "VYN_BROWSER_CONN", "VYN_PROMPT_CONN", "VYN_PROMPT_ENDPOINT",
    "VYN_MIC", "VYN_MIC_GAIN", "VYN_SNDLINK", "VYN_BROWSER_IDLE_S", "VYN_BROWSER_PROMPT_IDLE_MS",
    "VYN_AA_DEFER_ACKS", "VYN_AA_UNDERFLOW_REPORT", "SIM_A2I_CAPTURE", "SIM_A2I_CAPTURE_REFUSE",
    "SIM_A2I_CAPTURE_START_FAIL", "SIM_A2I_CAPTURE_EMPTY"};

vyn::test::ManualClock g_clock{1000000};  // the routing decisions' clock

bool waitUntil(const std::function<bool()>& done, int deadlineMs = 20000) {
  return vyn::test::waitUntil(done, deadlineMs, 2);
}

bool inside() { return vyn::test::insideSandbox(); }

// The glue's tests that need the head unit's paths: inside the sandbox with a SIM_DIR of their own.
#define GLUE_IN_SANDBOX() VYN_IN_SANDBOX(240000, "vyn-glue-sim")

class GlueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kGlueVars) unsetenv(v);
    vyn::test::clearA2iEnv();
    if (!inside()) {
      setenv("SIM_DIR", dir_.path().c_str(), 1);
      setenv("VYN_A2I_LIB", VYN_A2I_LIB_PATH, 1);
    }
    sim_ = getenv("SIM_DIR");
    setenv("SIM_A2I_INSTANT", "1", 1);
    setenv("VYN_BROWSER_RESAMPLER_FILE", "", 1);
    setenv("VYN_BROWSER_PRIO", "0", 1);
    aa_audio::setRouteClock(vyn_clock{});
    out_ = std::make_unique<StdoutCapture>(dir_.file("out.txt"));
  }
  void TearDown() override {
    aa_audio::shutdown();
    aa_audio::setRouteClock(vyn_clock{});
    out_->restore();
    if (HasFailure()) fprintf(stderr, "--- output of the test ---\n%s", out_->text().c_str());
    for (const char* v : kGlueVars) unsetenv(v);
    vyn::test::clearA2iEnv();
  }
  void browser(const char* conn, const char* prompt = nullptr) {
    setenv("VYN_AUDIO_MODE", "browser", 1);
    setenv("VYN_BROWSER_CONN", conn, 1);
    if (prompt) setenv("VYN_PROMPT_CONN", prompt, 1);
  }
  std::string a2iLog() const { return vyn::test::readFile(sim_ + "/a2i.log"); }
  // The phone's microphone request, as the session thread delivers it.
  void mic(vyn::AASession& s, bool open) {
    pthread_mutex_lock(&s.stateMutex);
    s.micIsOpen = open;
    pthread_mutex_unlock(&s.stateMutex);
    ASSERT_NE(s.micRequestCb, nullptr);
    s.micRequestCb(open, s.micRequestUser);
  }
  // Chunks the microphone thread posted, taken off the session's queue.
  static std::vector<std::vector<uint8_t>> takeMic(vyn::AASession& s) {
    pthread_mutex_lock(&s.stateMutex);
    std::vector<std::vector<uint8_t>> v(s.micQueue.begin(), s.micQueue.end());
    s.micQueue.clear();
    pthread_mutex_unlock(&s.stateMutex);
    return v;
  }
  void state(vyn::AASession& s, uint8_t ch, bool started) {
    s.audioStateCb(ch, started, started ? 16000 : 0, started ? 1 : 0, s.audioStateUser);
  }
  void frame(vyn::AASession& s, uint8_t ch) {
    std::vector<uint8_t> pcm(640, 0);
    s.audioFrameCb(ch, pcm.data(), uint32_t(pcm.size()), 0, s.audioFrameUser);
  }

  TempDir dir_{"vyn-glue"};
  std::string sim_;
  std::unique_ptr<StdoutCapture> out_;
};

TEST_F(GlueTest, OffModesRegisterNothing) {
  struct Case {
    const char* mode;
    const char* bt;
    const char* word;
  } cases[] = {{nullptr, nullptr, "bt"}, {nullptr, "off", "a2i"}, {nullptr, "on", "bt"},
               {"a2i", nullptr, "a2i"},  {"bt", "off", "bt"},     {"Browser", nullptr, "bt"},
               {"", "0", "a2i"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode ? c.mode : "(unset)") + " / " + (c.bt ? c.bt : "(unset)"));
    if (c.mode) setenv("VYN_AUDIO_MODE", c.mode, 1);
    else unsetenv("VYN_AUDIO_MODE");
    if (c.bt) setenv("VYN_AUDIO_BT", c.bt, 1);
    else unsetenv("VYN_AUDIO_BT");
    size_t from = out_->text().size();
    vyn::AASession s;
    EXPECT_FALSE(aa_audio::setup(s));
    EXPECT_EQ(out_->text().substr(from),
              std::string("AA_AUDIO off (Bluetooth; VYN_AUDIO_MODE=") + c.word + ")\n");
    EXPECT_EQ(s.audioFrameCb, nullptr);
    EXPECT_EQ(s.audioStateCb, nullptr);
    EXPECT_EQ(s.micRequestCb, nullptr);
    EXPECT_EQ(aa_audio::mediaOutput(), nullptr);
    aa_audio::shutdown();
  }
}

TEST_F(GlueTest, PromptOutputTable) {
  struct Case {
    const char* media;
    const char* prompt;
    const char* endpoint;
    const char* split;  // the split line, or null: one output only
  } cases[] = {
      {"0xf6", "0xb8", nullptr,
       "AA_AUDIO split: media -> 0xf6, prompts / system / Assistant -> 0xb8 on input_stereo_3\n"},
      {"0xf9", "184", "input_stereo_2",
       "AA_AUDIO split: media -> 0xf9, prompts / system / Assistant -> 0xb8 on input_stereo_2\n"},
      {"0xf6", "0xf6", nullptr, nullptr},
      {"0xf6", "246", nullptr, nullptr},
      {"0xf6", "0x10000", nullptr, nullptr},
      {"0xf6", "0", nullptr, nullptr},
      {"0xf6", "letters", nullptr, nullptr},
      {"0xf6", "", nullptr, nullptr},
      {"0", "0xb8", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.media) + " / " + c.prompt);
    browser(c.media, c.prompt);
    if (c.endpoint) setenv("VYN_PROMPT_ENDPOINT", c.endpoint, 1);
    else unsetenv("VYN_PROMPT_ENDPOINT");
    setenv("VYN_BROWSER_IDLE_S", "0", 1);
    setenv("VYN_BROWSER_PROMPT_IDLE_MS", "0", 1);
    size_t from = out_->text().size();
    vyn::AASession s;
    ASSERT_TRUE(aa_audio::setup(s));
    std::string o = out_->text().substr(from);
    ASSERT_NE(aa_audio::mediaOutput(), nullptr);
    if (c.split) {
      EXPECT_NE(o.find(c.split), kNpos) << o;
      ASSERT_NE(aa_audio::promptOutput(), nullptr);
      EXPECT_EQ(aa_audio::promptOutput()->idleReleaseSec, 10);
      EXPECT_EQ(aa_audio::promptOutput()->promptIdleMs, 1000);
      EXPECT_EQ(aa_audio::promptOutput()->connection, 0xb8u);
      EXPECT_STREQ(aa_audio::promptOutput()->device.endpoint(),
                   c.endpoint ? c.endpoint : "input_stereo_3");
    } else {
      EXPECT_EQ(o.find("split"), kNpos) << o;
      EXPECT_EQ(aa_audio::promptOutput(), nullptr);
    }
    EXPECT_EQ(aa_audio::mediaOutput()->idleReleaseSec, 0);
    EXPECT_EQ(aa_audio::mediaOutput()->promptIdleMs, 0);
    EXPECT_STREQ(aa_audio::mediaOutput()->device.endpoint(), "input_stereo_3");
    bool routed = strcmp(c.media, "0") != 0;
    EXPECT_NE(o.find(std::string("AA_AUDIO browser mode: connection ") +
                     (routed ? std::string(c.media) : std::string("0x0 (not routed: plays only if "
                                                                  "the car already listens to "
                                                                  "input_stereo_3)")) +
                     ", acks once played, underflow reports on\n"),
              kNpos)
        << o;
    aa_audio::shutdown();
    EXPECT_NE(out_->text().find("AA_AUDIO stopped\n", from), kNpos);
  }
}

// The glue's settings as read once: the prompt connection in any base C reads (a sign or a value
// outside 1..65535 gives none), the endpoint's default for an empty one, the gain's fallback.
TEST_F(GlueTest, SettingsRecordTable) {
  struct Case {
    const char* mode;
    const char* prompt;
    const char* endpoint;
    const char* mic;
    const char* gain;
    bool browser;
    uint32_t promptConn;
    const char* wantEndpoint;
    bool micOff;
    int32_t micGain;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr, false, 0, "input_stereo_3", false, 4},
      {"browser", "0xb8", "", "1", "16", true, 0xb8, "input_stereo_3", false, 16},
      {"Browser", "0270", "input_stereo_2", "0", "8x", false, 0xb8, "input_stereo_2", true, 8},
      {"browser", " 184", nullptr, "00", "-3", true, 0xb8, "input_stereo_3", false, 4},
      {"browser", "-1", nullptr, nullptr, "0", true, 0, "input_stereo_3", false, 4},
      {"browser", "65535", nullptr, nullptr, "17", true, 65535, "input_stereo_3", false, 4},
      {"browser", "65536", nullptr, nullptr, "", true, 0, "input_stereo_3", false, 4},
  };
  auto put = [](const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prompt ? c.prompt : "-") + " / " + (c.gain ? c.gain : "-"));
    put("VYN_AUDIO_MODE", c.mode);
    put("VYN_PROMPT_CONN", c.prompt);
    put("VYN_PROMPT_ENDPOINT", c.endpoint);
    put("VYN_MIC", c.mic);
    put("VYN_MIC_GAIN", c.gain);
    const aa_audio::GlueSettings g = aa_audio::readGlueSettings();
    EXPECT_EQ(g.browser, c.browser);
    EXPECT_EQ(g.promptConn, c.promptConn);
    EXPECT_EQ(g.promptEndpoint, c.wantEndpoint);
    EXPECT_EQ(g.micOff, c.micOff);
    EXPECT_EQ(g.micGain, c.micGain);
  }
}

TEST_F(GlueTest, MicrophoneSettingsTable) {
  struct Case {
    const char* mic;
    const char* gain;
    const char* line;
  } cases[] = {
      {nullptr, nullptr, "AA_MIC ready (car microphone on request, gain x4)\n"},
      {nullptr, "0", "AA_MIC ready (car microphone on request, gain x4)\n"},
      {nullptr, "17", "AA_MIC ready (car microphone on request, gain x4)\n"},
      {nullptr, "letters", "AA_MIC ready (car microphone on request, gain x4)\n"},
      {nullptr, "16", "AA_MIC ready (car microphone on request, gain x16)\n"},
      {nullptr, "1", "AA_MIC ready (car microphone on request, gain x1)\n"},
      {nullptr, "8x", "AA_MIC ready (car microphone on request, gain x8)\n"},
      {"off", nullptr, "AA_MIC ready (car microphone on request, gain x4)\n"},
      {"0", "8", "AA_MIC off (VYN_MIC=0)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mic ? c.mic : "-") + " / " + (c.gain ? c.gain : "-"));
    browser("0");
    if (c.mic) setenv("VYN_MIC", c.mic, 1);
    else unsetenv("VYN_MIC");
    if (c.gain) setenv("VYN_MIC_GAIN", c.gain, 1);
    else unsetenv("VYN_MIC_GAIN");
    size_t from = out_->text().size();
    vyn::AASession s;
    ASSERT_TRUE(aa_audio::setup(s));
    EXPECT_NE(out_->text().find(c.line, from), kNpos);
    EXPECT_EQ(s.micRequestCb == nullptr, c.mic != nullptr && strcmp(c.mic, "0") == 0);
    aa_audio::shutdown();
  }
}

// Guidance and system sound go into the music while the car listens to the phone's media
// connection and the assistant is not in use; otherwise on the prompt connection.
TEST_F(GlueTest, RoutingDecisionsTable) {
  GLUE_IN_SANDBOX();
  struct Case {
    const char* name;
    const char* source;  // "/fs/ram3/vyn-aa-source", null: missing
    int64_t openedAgo;   // -1: never
    int64_t closedAgo;   // -1: never (with openedAgo: still open)
    uint8_t channel;
    const char* line;    // null: no decision
  } cases[] = {
      {"closed 10 s ago", "f6\n", 30000, 10000, 8,
       "AA_AUDIO channel 8: into the music (ducking) (source f6)\n"},
      {"closed 5 s ago", "f6\n", 25000, 5000, 8,
       "AA_AUDIO channel 8: on the prompt connection (source f6, Assistant)\n"},
      {"open now", "f6\n", 30000, -1, 16,
       "AA_AUDIO channel 16: on the prompt connection (source f6, Assistant)\n"},
      {"opened 19 s ago", "f6\n", 19000, 9000, 8,
       "AA_AUDIO channel 8: on the prompt connection (source f6, Assistant)\n"},
      {"opened 21 s ago", "f6\n", 21000, 9000, 8,
       "AA_AUDIO channel 8: into the music (ducking) (source f6)\n"},
      {"never used, system sound", "f6", -1, -1, 16,
       "AA_AUDIO channel 16: into the music (ducking) (source f6)\n"},
      {"another source", "b8\n", -1, -1, 8,
       "AA_AUDIO channel 8: on the prompt connection (source b8)\n"},
      {"no source file", nullptr, -1, -1, 8,
       "AA_AUDIO channel 8: on the prompt connection (source ff)\n"},
      {"no number", "zz\n", -1, -1, 8, "AA_AUDIO channel 8: on the prompt connection (source ff)\n"},
      {"media channel", "f6\n", -1, -1, 9, nullptr},
  };
  setenv("SIM_A2I_CAPTURE_REFUSE", "all", 1);  // the requests only set the times here
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink("/fs/ram3/vyn-aa-source");
    if (c.source) {
      ASSERT_TRUE(vyn::test::writeFile("/fs/ram3/vyn-aa-source", c.source));
    }
    browser("0xf6", "0xb8");
    vyn::AASession s;
    ASSERT_TRUE(aa_audio::setup(s));
    ASSERT_NE(aa_audio::promptOutput(), nullptr);
    aa_audio::setRouteClock(g_clock.source());
    const int64_t now = 5000000;
    if (c.openedAgo >= 0) {
      g_clock.ms = now - c.openedAgo;
      mic(s, true);
    }
    if (c.closedAgo >= 0) {
      g_clock.ms = now - c.closedAgo;
      mic(s, false);
    }
    g_clock.ms = now;
    size_t from = out_->text().size();
    state(s, c.channel, true);
    std::string o = out_->text().substr(from);
    if (c.line) {
      EXPECT_EQ(o.find("AA_AUDIO channel"), o.find(c.line)) << o;
      EXPECT_NE(o.find(c.line), kNpos) << o;
    } else {
      EXPECT_EQ(o.find("AA_AUDIO channel"), kNpos) << o;
    }
    aa_audio::shutdown();
  }
  unlink("/fs/ram3/vyn-aa-source");
}

// Frames follow the decision of their stream: undecided guidance goes to the prompt output,
// media always to the media output; a stop reaches the output of the stream's frames and the
// next start decides again.
TEST_F(GlueTest, FramesAndStopsFollowTheDecision) {
  GLUE_IN_SANDBOX();
  browser("0xf6", "0xb8");
  ASSERT_TRUE(vyn::test::writeFile("/fs/ram3/vyn-aa-source", "f6\n"));
  vyn::AASession s;
  ASSERT_TRUE(aa_audio::setup(s));
  vyn::BrowserAudio* media = aa_audio::mediaOutput();
  vyn::BrowserAudio* prompt = aa_audio::promptOutput();
  ASSERT_NE(prompt, nullptr);
  frame(s, 8);
  frame(s, 9);
  EXPECT_EQ(prompt->streams[1].framesTotal, 1u);
  EXPECT_EQ(media->streams[1].framesTotal, 0u);
  EXPECT_EQ(media->streams[0].framesTotal, 1u);
  EXPECT_EQ(prompt->streams[0].framesTotal, 0u);

  state(s, 8, true);  // into the music
  EXPECT_TRUE(media->streams[1].started.load());
  EXPECT_FALSE(prompt->streams[1].started.load());
  frame(s, 8);
  EXPECT_EQ(media->streams[1].framesTotal, 1u);
  state(s, 9, true);
  frame(s, 9);
  EXPECT_EQ(media->streams[0].framesTotal, 2u);
  state(s, 8, false);  // the stop goes where the frames went
  EXPECT_FALSE(media->streams[1].started.load());
  EXPECT_EQ(prompt->streams[1].startCount.load(), 0u);

  ASSERT_TRUE(vyn::test::writeFile("/fs/ram3/vyn-aa-source", "b8\n"));
  state(s, 8, true);  // decided again: the prompt connection
  EXPECT_TRUE(prompt->streams[1].started.load());
  EXPECT_EQ(media->streams[1].startCount.load(), 1u);
  frame(s, 8);
  EXPECT_EQ(prompt->streams[1].framesTotal, 2u);
  std::string o = out_->text();
  EXPECT_NE(o.find("AA_AUDIO channel 8: into the music (ducking) (source f6)\n"), kNpos);
  EXPECT_NE(o.find("AA_AUDIO channel 8: on the prompt connection (source b8)\n"), kNpos);
  aa_audio::shutdown();
  // Without an endpoint line both outputs play on "input_stereo_3": one WAV per open.
  for (const char* wav : {"/a2i/input_stereo_3-1.wav", "/a2i/input_stereo_3-2.wav"}) {
    std::string w = vyn::test::readFile(sim_ + wav);
    ASSERT_GE(w.size(), 44u) << wav;
    EXPECT_EQ(w.compare(0, 4, "RIFF"), 0) << wav;
    EXPECT_EQ(uint8_t(w[22]), 2u) << wav << ": stereo";
  }
  EXPECT_EQ(vyn::test::countOf(a2iLog(), "endpoint=input_stereo_3 result=0"), 2u) << a2iLog();
  unlink("/fs/ram3/vyn-aa-source");
}

// Without the output library the session still runs; the marker is written through no link.
TEST_F(GlueTest, MissingOutputLibraryLeavesTheMarker) {
  GLUE_IN_SANDBOX();
  const char* marker = "/fs/ram3/vyn-aa-native/audio-route.failed";
  const char* victim = "/fs/ram3/victim";
  ASSERT_TRUE(vyn::test::writeFile(victim, "keep\n"));
  ASSERT_EQ(symlink(victim, marker), 0);
  browser("0xb8");
  setenv("VYN_A2I_LIB", "/opt/sys/lib/none.so", 1);
  vyn::AASession s;
  EXPECT_TRUE(aa_audio::setup(s));
  EXPECT_NE(s.audioFrameCb, nullptr);
  EXPECT_NE(out_->text().find("AA_AUDIO WARNING: A2I output (liba2i_client) not loaded: Android "
                              "Auto audio will be silent\n"),
            kNpos);
  struct stat st;
  ASSERT_EQ(lstat(marker, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(vyn::test::readFile(marker), "A2I output not loaded\n");
  EXPECT_EQ(vyn::test::readFile(victim), "keep\n");
  aa_audio::shutdown();
  unlink(marker);
}

// The car's source file and the marker, each planted as a FIFO, a link to a file outside, a 1 GiB
// file and a folder: nothing hangs, nothing is written through the link, what was planted stays,
// and a name that cannot be used is said (the source file once, however often it is read).
TEST_F(GlueTest, HostileSourceFileAndMarker) {
  GLUE_IN_SANDBOX();
  using vyn::test::Hostile;
  const char* source = "/fs/ram3/vyn-aa-source";
  const char* marker = "/fs/ram3/vyn-aa-native/audio-route.failed";
  const std::string markerTmp = std::string(marker) + ".tmp";
  const char* victim = "/fs/ram3/victim";
  const char* lib = getenv("VYN_A2I_LIB");
  const std::string library = lib ? lib : "";
  setenv("SIM_A2I_CAPTURE_REFUSE", "all", 1);
  for (Hostile kind : vyn::test::kHostileKinds) {
    SCOPED_TRACE(vyn::test::hostileName(kind));
    ASSERT_TRUE(vyn::test::writeFile(victim, "keep\n"));
    const bool unusable = kind == Hostile::fifo || kind == Hostile::folder;

    // Read on each start of a guidance or system sound stream.
    ASSERT_TRUE(vyn::test::plantHostile(kind, source, victim));
    browser("0xf6", "0xb8");
    size_t from = out_->text().size();
    {
      vyn::AASession s;
      ASSERT_TRUE(aa_audio::setup(s));
      for (uint8_t ch : {uint8_t(8), uint8_t(16), uint8_t(8)}) {
        state(s, ch, true);
        state(s, ch, false);
      }
      aa_audio::shutdown();
    }
    std::string o = out_->text().substr(from);
    EXPECT_EQ(vyn::test::countOf(o, "vyn-aa-source cannot be read"), unusable ? 1u : 0u) << o;
    EXPECT_EQ(vyn::test::countOf(o, "on the prompt connection (source ff)"), 3u) << o;
    EXPECT_TRUE(vyn::test::hostileStillThere(kind, source));
    ASSERT_EQ(system("rm -rf /fs/ram3/vyn-aa-source"), 0);

    // Written when the output library is missing: the marker replaced through its temporary
    // name, which is planted in a second round.
    setenv("VYN_A2I_LIB", "/opt/sys/lib/none.so", 1);
    for (const std::string& at : {std::string(marker), markerTmp}) {
      SCOPED_TRACE(at);
      ASSERT_TRUE(vyn::test::plantHostile(kind, at, victim));
      from = out_->text().size();
      vyn::AASession s;
      EXPECT_TRUE(aa_audio::setup(s));
      aa_audio::shutdown();
      o = out_->text().substr(from);
      // At the marker itself only a folder stops the rename; at the temporary name nothing but a
      // regular file can be written.
      const bool refused = at == marker ? kind == Hostile::folder : kind != Hostile::sparse;
      EXPECT_EQ(o.find("audio-route.failed cannot be written") != std::string::npos, refused) << o;
      if (at == markerTmp || kind == Hostile::folder) {
        EXPECT_TRUE(vyn::test::hostileStillThere(kind, at));
      }
      if (!refused) {
        EXPECT_EQ(vyn::test::readFile(marker), "A2I output not loaded\n");
      }
      ASSERT_EQ(system(("rm -rf '" + std::string(marker) + "' '" + markerTmp + "'").c_str()), 0);
    }
    if (library.empty()) {
      unsetenv("VYN_A2I_LIB");
    } else {
      setenv("VYN_A2I_LIB", library.c_str(), 1);
    }
    EXPECT_EQ(vyn::test::readFile(victim), "keep\n");
  }
}

// A 1 kHz capture reaches the phone as 16 kHz mono in 512-byte chunks at (ch0 + ch1) / 2 x gain;
// a close drops the partial chunk.
TEST_F(GlueTest, MicrophoneCaptureReachesTheSession) {
  GLUE_IN_SANDBOX();
  std::string cap = sim_ + "/capture.raw";
  // Channel 0 at a quarter, channel 1 at an eighth of full scale, 3 kHz on the two unused ones.
  vyn::test::runShell("sox -D -n -r 22050 -c 4 -b 16 -e signed-integer -t raw '" + cap +
                      "' synth 3 sine 1000 sine 1000 sine 3000 sine 3000 remix 1v0.25 2v0.125 "
                      "3v0.5 4v0.5");
  setenv("SIM_A2I_CAPTURE", cap.c_str(), 1);
  browser("0");
  vyn::AASession s;
  ASSERT_TRUE(aa_audio::setup(s));
  mic(s, true);
  ASSERT_TRUE(out_->waitFor("AA_MIC car microphone open (22050 Hz 4 ch -> 16 kHz mono, gain x4)\n"));
  std::vector<uint8_t> pcm;
  size_t chunks = 0;
  ASSERT_TRUE(waitUntil([&] {
    for (auto& c : takeMic(s)) {
      EXPECT_EQ(c.size(), 512u);
      pcm.insert(pcm.end(), c.begin(), c.end());
      ++chunks;
    }
    return chunks >= 100;
  }));
  mic(s, false);
  ASSERT_TRUE(out_->waitFor("AA_MIC car microphone closed ("));
  for (auto& c : takeMic(s)) {
    pcm.insert(pcm.end(), c.begin(), c.end());
    ++chunks;
  }
  std::string o = out_->text();
  unsigned long framesIn = 0, chunksOut = 0;
  size_t at = o.find("AA_MIC car microphone closed (");
  ASSERT_EQ(sscanf(o.c_str() + at,
                   "AA_MIC car microphone closed (%lu frames in, %lu chunks to the phone, stop "
                   "rc=0, close rc=0)\n", &framesIn, &chunksOut),
            2)
      << o.substr(at);
  EXPECT_EQ(framesIn % 256, 0ul) << "whole buffers of 256 frames";
  EXPECT_EQ(chunksOut, chunks);
  unsigned long samples = (framesIn - 1) * 16000 / 22050 + 1;
  EXPECT_EQ(chunksOut, samples / 256) << "the partial chunk is dropped";
  EXPECT_NE(a2iLog().find("capture open words=0x2000000,0x1,0x1,0x8,0x800,0x4,0x2,0x5622,0x0,*,"
                          "0x1,0x0,0x0,0xabababa,0x84,0x0,0x0,0x0,0x0 result=0"),
            kNpos)
      << a2iLog();

  std::string raw = sim_ + "/mic.raw";
  ASSERT_TRUE(vyn::test::writeFile(raw, std::string(pcm.begin(), pcm.end())));
  std::string fit = vyn::test::runShell("python3 '" VYN_SINE_FIT "' '" + raw +
                                        "' 16000 1 --freq 1000 --skip 0.5 --length 1");
  double freq = 0, level = 0, thdn = 0;
  ASSERT_EQ(sscanf(fit.c_str(), "channel=0 freq=%lf level_db=%lf thdn_db=%lf", &freq, &level, &thdn),
            3)
      << fit;
  EXPECT_NEAR(freq, 1000.0, 0.5);
  EXPECT_NEAR(level, 20 * std::log10((0.25 + 0.125) / 2 * 4), 0.5);
  EXPECT_LE(thdn, -40.0);
  aa_audio::shutdown();
}

// A refused open or Start logs its line; the next request tries again.
TEST_F(GlueTest, RefusedCaptureIsTriedAgainAtTheNextRequest) {
  GLUE_IN_SANDBOX();
  struct Case {
    const char* fault;
    const char* line;
  } cases[] = {
      {"SIM_A2I_CAPTURE_REFUSE", "AA_MIC A2I_Client_Open(/output_multich_0) rc=16: no car "
                                 "microphone this time\n"},
      {"SIM_A2I_CAPTURE_START_FAIL", "AA_MIC A2I_Client_Start rc=5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    setenv(c.fault, "1", 1);
    browser("0");
    vyn::AASession s;
    ASSERT_TRUE(aa_audio::setup(s));
    size_t from = out_->text().size();
    size_t closes = vyn::test::countOf(a2iLog(), "capture close ");
    const std::string opened = "AA_MIC car microphone open (", closed = "AA_MIC car microphone closed (";
    size_t opens = out_->count(opened), closedLines = out_->count(closed);
    const size_t refusals = out_->count(c.line);  // counted before the request that logs one
    mic(s, true);
    ASSERT_TRUE(out_->waitFor(c.line, refusals + 1));
    EXPECT_EQ(out_->text().find("car microphone open", from), kNpos);
    mic(s, false);
    mic(s, true);
    ASSERT_TRUE(out_->waitFor(opened, opens + 1));
    ASSERT_TRUE(waitUntil([&] { return !takeMic(s).empty(); }));
    mic(s, false);
    ASSERT_TRUE(out_->waitFor(closed, closedLines + 1));
    // A handle that was opened is closed, whichever way the capture ended.
    size_t handles = strcmp(c.fault, "SIM_A2I_CAPTURE_START_FAIL") == 0 ? 2 : 1;
    EXPECT_EQ(vyn::test::countOf(a2iLog(), "capture close ") - closes, handles) << a2iLog();
    aa_audio::shutdown();
    unsetenv(c.fault);
    // The faults count per SIM_DIR: the next case starts its count afresh.
    std::string fresh = sim_ + "/" + c.fault;
    mkdir(fresh.c_str(), 0755);
    setenv("SIM_DIR", fresh.c_str(), 1);
    sim_ = fresh;
  }
}

// Notifications without a buffer: the loop pauses between them instead of spinning.
TEST_F(GlueTest, NotificationsWithoutABufferDoNotSpin) {
  GLUE_IN_SANDBOX();
  setenv("SIM_A2I_CAPTURE_EMPTY", "all", 1);
  browser("0");
  vyn::AASession s;
  ASSERT_TRUE(aa_audio::setup(s));
  mic(s, true);
  ASSERT_TRUE(out_->waitFor("AA_MIC car microphone open ("));
  usleep(300000);  // a while of empty notifications
  mic(s, false);
  ASSERT_TRUE(out_->waitFor("AA_MIC car microphone closed (0 frames in, 0 chunks"));
  std::string log = a2iLog();
  unsigned long long startUs = 0, closeUs = 0;
  unsigned calls = 0;
  size_t a = log.find("capture start ");
  size_t b = log.find("capture close ");
  ASSERT_NE(a, kNpos);
  ASSERT_NE(b, kNpos);
  ASSERT_EQ(sscanf(log.c_str() + log.find("t_us=", a), "t_us=%llu", &startUs), 1);
  ASSERT_EQ(sscanf(log.c_str() + log.find("getbuffer=", b), "getbuffer=%u", &calls), 1);
  ASSERT_EQ(sscanf(log.c_str() + log.find("t_us=", b), "t_us=%llu", &closeUs), 1);
  EXPECT_GT(calls, 0u);
  // At most one call per millisecond (a 1 ms pause follows each): a busy loop makes thousands.
  EXPECT_LE(calls, (closeUs - startUs) / 1000 + 2) << log;
  EXPECT_TRUE(takeMic(s).empty());
  aa_audio::shutdown();
}

}  // namespace
