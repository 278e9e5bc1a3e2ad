// The car audio route with the real sndlink, run in the head unit's sandbox against the bus
// simulator's ConnectionMaster (0x0110), and the route timers on an injected clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "a2i_test_env.h"
#include "audio_route.h"
#include "browser_audio.h"
#include "carbus_sim.h"
#include "connmaster_device.h"
#include "feeder.h"
#include "manual_clock.h"
#include "sandbox_runner.h"
#include "stdout_capture.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using vyn::BrowserAudio;
using vyn::sim::ConnectionMaster;
using vyn::test::Feeder;
using vyn::test::StdoutCapture;
using vyn::test::TempDir;
using Policy = ConnectionMaster::Policy;

constexpr size_t kNpos = std::string::npos;
const char* const kRouteVars[] = {"VYN_SNDLINK", "VYN_SNDLINK_SUFFIX", "VYN_SNDLINK_RETRIES",
                                  "VYN_SNDLINK_RETRY_S", "VYN_PROMPT_CONN", "VYN_SNDLINK_ANY",
                                  "VYN_BROWSER_IDLE_S", "VYN_BROWSER_PROMPT_IDLE_MS"};

// Where the tests' hand-moved clock starts.
constexpr int64_t kClockStartMs = 1000000;

bool waitUntil(const std::function<bool()>& done, int deadlineMs = 30000) {
  return vyn::test::waitUntil(done, deadlineMs, 5);
}

Policy grant(uint32_t delayMs = 0) { return {Policy::kGrant, 0, {}, delayMs, 0}; }
Policy refuse() { return {Policy::kErrorAck, 0, {0x12, 0x34, 0x05}, 0, 0}; }

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VYN_REQUIRE_SANDBOX();
    for (const char* v : kRouteVars) unsetenv(v);
    vyn::test::clearA2iEnv();
    setenv("SIM_DIR", dir_.path().c_str(), 1);
    setenv("VYN_A2I_LIB", VYN_A2I_LIB_PATH, 1);
    setenv("SIM_A2I_INSTANT", "1", 1);
    // sndlink runs in a sandbox of its own for each run, all sharing one root (its markers).
    std::string wrapper = dir_.file("sndlink");
    std::ofstream(wrapper) << "#!/bin/sh\nexec '" << vyn::test::sourceDir()
                           << "/tests/sandbox' --root '" << box_.root() << "' --lib '"
                           << vyn::test::platformLibDir() << "' --bin '"
                           << vyn::test::platformBinDir() << "' -- '" << vyn::test::binDir()
                           << "/sndlink' \"$@\"\n";
    chmod(wrapper.c_str(), 0755);
    setenv("VYN_SNDLINK", wrapper.c_str(), 1);
    auto cm = std::make_unique<ConnectionMaster>(0x0110);
    master_ = cm.get();
    master_->setPolicy(0x053, grant());
    master_->setPolicy(0x054, grant());
    bus_.addDevice(std::move(cm));
    ASSERT_TRUE(bus_.start());
    out_ = std::make_unique<StdoutCapture>(dir_.file("out.txt"));
  }
  void TearDown() override {
    // No worker may outlive the test (its program, its log lines).
    EXPECT_TRUE(waitUntil([] { return vyn::routeWorkersRunning() == 0; }, 60000));
    if (out_) {
      out_->restore();
      if (HasFailure()) fprintf(stderr, "--- output of the test ---\n%s--- bus\n%s",
                                out_->text().c_str(), busLog().c_str());
    }
    for (const char* v : kRouteVars) unsetenv(v);
    vyn::test::clearA2iEnv();
    unsetenv("SIM_DIR");
  }

  std::string busLog() const {
    std::string s;
    for (auto& l : bus_.log()) s += l + "\n";
    return s;
  }
  // Requests to the ConnectionMaster with this function ("053" build, "054" remove).
  size_t requests(const char* fkt) const {
    size_t n = 0;
    for (auto& l : bus_.log())
      if (l.find(" message client=") != kNpos && l.find(std::string("fkt=") + fkt) != kNpos &&
          l.find("->0110 03/") != kNpos)
        ++n;
    return n;
  }
  // The most bus clients (sndlink runs) connected at once.
  int mostAtOnce() const {
    int now = 0, most = 0;
    for (auto& l : bus_.log()) {
      if (l.compare(0, 5, "conn ") != 0) continue;
      if (l.find(" connected") != kNpos) most = std::max(most, ++now);
      if (l.find(" closed") != kNpos) --now;
    }
    return most;
  }
  vyn::RouteState state(BrowserAudio& b) {
    pthread_mutex_lock(&b.routeLock);
    vyn::RouteState s = b.routeState;
    pthread_mutex_unlock(&b.routeLock);
    return s;
  }
  // A backend on the real program for connection `conn` (0xb8 unless given).
  std::unique_ptr<BrowserAudio> backend(uint32_t conn = 0xb8, bool routed = true) {
    vyn::BrowserConfig c = vyn::readBrowserConfig();
    c.connection = conn;
    c.switchFile = "";
    c.priority = 0;
    auto b = std::make_unique<BrowserAudio>();
    EXPECT_TRUE(b->init(c));
    if (routed) {
      EXPECT_FALSE(b->route.path.empty());
    }
    return b;
  }
  bool waitState(BrowserAudio& b, vyn::RouteState s) {
    return waitUntil([&] { return state(b) == s; });
  }

  TempDir dir_{"vyn-route"};
  vyn::test::Sandbox box_;
  vyn::sim::CarBus bus_{dir_.path()};
  ConnectionMaster* master_ = nullptr;
  std::unique_ptr<StdoutCapture> out_;
};

// Audio that arrives before the grant waits in the ring while silence plays; once granted it is
// played whole, from its oldest byte.
TEST_F(RouteTest, GrantPlaysTheQueuedAudioFromItsOldestByteAfterSilence) {
  master_->setPolicy(0x053, grant(1500));
  auto b = backend();
  b->prerollMs = 0;
  Feeder feeder(*b);
  const uint32_t kMs = 600;
  std::string pcm(48 * kMs * 4, '\0');
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    int16_t v = int16_t((i / 2) % 48 < 24 ? 9000 : -9000);
    memcpy(&pcm[i * 2], &v, 2);
  }
  Feeder::Track t;
  t.pcm = pcm;
  t.stopAtEnd = false;  // a media stop would discard what is queued
  feeder.play({t});
  EXPECT_EQ(feeder.credited(9), 0u) << "nothing is taken before the grant";
  ASSERT_TRUE(waitState(*b, vyn::kRouteGranted)) << out_->text();
  ASSERT_TRUE(waitUntil([&] { return feeder.credited(9) == feeder.fed(9); }));
  Feeder::sleepMs(200);  // the last block reaches the output
  b->onStreamState(9, false, 0, 0);
  b->onSessionEnded();
  b->stop();
  ASSERT_TRUE(waitState(*b, vyn::kRouteIdle));

  std::string wav = vyn::test::readFile(dir_.file("a2i/input_stereo_3-1.wav"));
  ASSERT_GT(wav.size(), 44u);
  std::vector<int16_t> s((wav.size() - 44) / 2);
  memcpy(s.data(), wav.data() + 44, s.size() * 2);
  auto loud = [&](size_t f) { return std::abs(s[f * 2]) > 64 || std::abs(s[f * 2 + 1]) > 64; };
  size_t frames = s.size() / 2, first = 0, last = 0;
  while (first < frames && !loud(first)) ++first;
  for (size_t f = first; f < frames; ++f)
    if (loud(f)) last = f;
  ASSERT_LT(first, frames) << "nothing audible was played";
  EXPECT_GE(first, 48u * 1000) << "at least a second of silence while the car was asked";
  // Every queued frame is played (the fades at both ends aside): none was dropped.
  EXPECT_NEAR(double(last - first + 1), 48.0 * kMs, 48.0 * 2);
  size_t gap = 0, run = 0;
  for (size_t f = first; f <= last; ++f) {
    run = loud(f) ? 0 : run + 1;
    gap = std::max(gap, run);
  }
  EXPECT_LE(gap, 24u) << "the queued audio plays in one piece";
  std::string o = out_->text();
  EXPECT_NE(o.find("[Browser] requesting the browser audio source: sndlink -b 0xb8 (AA stream "
                   "started)\n"), kNpos);
  EXPECT_NE(o.find("[Browser] connection 0xb8 granted: AA audio is playing through the browser "
                   "source\n"), kNpos);
  EXPECT_NE(o.find("[Browser] releasing the browser audio source: sndlink -r 0xb8 (session "
                   "ended)\n"), kNpos);
  EXPECT_EQ(requests("053"), 1u);
  EXPECT_EQ(requests("054"), 1u);
}

// Failed builds are retried with growing delays: a car that answers on the third request, and
// one that keeps refusing with the supervisor's two retries.
TEST_F(RouteTest, RetriesTable) {
  struct Case {
    const char* name;
    const char* retries;  // VYN_SNDLINK_RETRIES, null: unset (6)
    int refusals;         // requests refused before the car grants (-1: never grants)
    std::vector<const char*> lines;
    size_t builds;
    vyn::RouteState end;
  } cases[] = {
      {"refuse, refuse, grant",
       nullptr,
       2,
       {"[AudioRoute] request failed: retry 1/6 in 1 s\n",
        "[AudioRoute] request failed: retry 2/6 in 3 s\n",
        "[AudioRoute] request granted on attempt 3\n",
        "[Browser] connection 0xb8 granted: AA audio is playing through the browser source\n"},
       3,
       vyn::kRouteGranted},
      {"two retries, only refusals",
       "2",
       -1,
       {"[AudioRoute] request failed: retry 1/2 in 1 s\n",
        "[AudioRoute] request failed: retry 2/2 in 3 s\n",
        "[AudioRoute] request still failing after 2 retries: select Bluetooth audio in Kivo "
        "manually\n"},
       3,
       vyn::kRouteRequested},
  };
  setenv("VYN_SNDLINK_RETRY_S", "1", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.retries) setenv("VYN_SNDLINK_RETRIES", c.retries, 1);
    else unsetenv("VYN_SNDLINK_RETRIES");
    master_->setPolicy(0x053, refuse());
    size_t before = requests("053");
    size_t from = out_->text().size();
    auto b = backend();
    b->requestRoute("test");
    if (c.refusals >= 0) {
      // The car grants the next request (runs are at least a second apart).
      ASSERT_TRUE(waitUntil([&] {
        return out_->text().find("retry " + std::to_string(c.refusals) + "/", from) != kNpos;
      }));
      master_->setPolicy(0x053, grant());
    }
    ASSERT_TRUE(waitUntil([&] { return vyn::routeWorkersRunning() == 0; }));
    std::string o = out_->text().substr(from);
    size_t at = 0;
    for (const char* line : c.lines) {
      size_t found = o.find(line, at);
      EXPECT_NE(found, kNpos) << line << o;
      if (found != kNpos) at = found;
    }
    EXPECT_EQ(requests("053") - before, c.builds);
    EXPECT_EQ(state(*b), c.end);
    if (c.end != vyn::kRouteGranted) {
      EXPECT_EQ(o.find("granted"), kNpos) << o;
    }
    b->onSessionEnded();
    b->stop();
    ASSERT_TRUE(waitState(*b, vyn::kRouteIdle));
  }
}

// A release while a build waits for its retry cancels the build: the remove goes out and no grant
// follows.
TEST_F(RouteTest, ReleaseDuringARetryDelayCancelsTheBuild) {
  setenv("VYN_SNDLINK_RETRY_S", "20", 1);
  master_->setPolicy(0x053, refuse());
  auto b = backend();
  b->requestRoute("test");
  ASSERT_TRUE(out_->waitFor("[AudioRoute] request failed: retry 1/6 in 20 s\n"));
  master_->setPolicy(0x053, grant());
  b->releaseRoute("session ended");
  ASSERT_TRUE(waitState(*b, vyn::kRouteIdle));
  ASSERT_TRUE(waitUntil([] { return vyn::routeWorkersRunning() == 0; }));
  std::string o = out_->text();
  EXPECT_NE(o.find("[AudioRoute] session ended: cancelling the pending sndlink request\n"), kNpos);
  EXPECT_NE(o.find("[AudioRoute] " + b->route.path + " -b 0xb8 2>&1 cancelled (the session that "
                   "asked for it ended)\n"), kNpos) << o;
  EXPECT_EQ(requests("053"), 1u);
  EXPECT_EQ(requests("054"), 1u);
  EXPECT_EQ(o.find("granted"), kNpos) << o;
}

// A grant that comes back after the release is ignored; the remove queued by the release runs
// after it.
TEST_F(RouteTest, LateGrantIsIgnoredAndTheRemoveFollows) {
  master_->setPolicy(0x053, grant(1500));
  auto b = backend();
  b->requestRoute("test");
  ASSERT_TRUE(out_->waitFor(" -b 0xb8 2>&1\n"));  // the run has started: it is not interrupted
  b->releaseRoute("session ended");
  ASSERT_TRUE(out_->waitFor("[Browser] connection 0xb8 granted after it was released: ignored "
                            "(the remove follows)\n"));
  ASSERT_TRUE(waitState(*b, vyn::kRouteIdle));
  std::string log = busLog();
  size_t build = log.find("fkt=053"), remove = log.find("fkt=054");
  ASSERT_NE(remove, kNpos) << log;
  EXPECT_LT(build, remove);
  EXPECT_EQ(requests("054"), 1u);
}

// The media and the prompt backend share one exec slot: their runs never overlap on the bus.
TEST_F(RouteTest, MediaAndPromptNeverRunSndlinkAtOnce) {
  setenv("VYN_SNDLINK_ANY", "1", 1);
  master_->setPolicy(0x053, grant(300));
  master_->setPolicy(0x054, grant(300));
  auto media = backend(0xf6);
  auto prompt = backend(0xb8);
  for (int round = 0; round < 2; ++round) {
    media->requestRoute("test");
    prompt->requestRoute("test");
    ASSERT_TRUE(waitState(*media, vyn::kRouteGranted));
    ASSERT_TRUE(waitState(*prompt, vyn::kRouteGranted));
    media->releaseRoute("session ended");
    prompt->releaseRoute("session ended");
    ASSERT_TRUE(waitState(*media, vyn::kRouteIdle));
    ASSERT_TRUE(waitState(*prompt, vyn::kRouteIdle));
  }
  EXPECT_EQ(requests("053"), 4u);
  EXPECT_EQ(requests("054"), 4u);
  EXPECT_EQ(mostAtOnce(), 1) << busLog();
}

// Without a connection or without a program nothing is ever run and playback needs no grant.
TEST_F(RouteTest, NoCommandWithoutAConnectionOrAProgram) {
  struct Case {
    const char* name;
    uint32_t conn;
    const char* program;  // VYN_SNDLINK, null: the test's
  } cases[] = {{"connection 0", 0, nullptr},
               {"no program", 0xb8, "/nonexistent/sndlink"},
               {"not executable", 0xb8, "plain"}};
  std::string plain = dir_.file("plain-sndlink");
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  chmod(plain.c_str(), 0644);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.program) setenv("VYN_SNDLINK", strcmp(c.program, "plain") == 0 ? plain.c_str() : c.program, 1);
    auto b = backend(c.conn, false);
    b->requestRoute("test");
    b->refocus("test");
    EXPECT_TRUE(b->routedForPlayback());
    EXPECT_FALSE(b->route.build(c.conn, nullptr, nullptr, 0));
    b->releaseRoute("session ended");
    b->stop();
    EXPECT_EQ(state(*b), vyn::kRouteIdle);
  }
  EXPECT_EQ(out_->count("exec: "), 0u);
  EXPECT_EQ(bus_.log().size(), 0u) << busLog();
  EXPECT_EQ(out_->count("[AudioRoute] sndlink not found; automatic routing disabled.\n"), 2u);
  EXPECT_EQ(out_->count("[Browser] sndlink not found: connection 0xb8 cannot be built\n"), 2u);
}

// A backend deleted while its build runs: the run's result reaches nothing, and the remove that
// its stop queued still goes out after it.
TEST_F(RouteTest, WorkersNeverCallIntoADeletedBackend) {
  master_->setPolicy(0x053, grant(1500));
  auto b = backend();
  b->requestRoute("test");
  ASSERT_TRUE(out_->waitFor(" -b 0xb8 2>&1\n"));
  b->onSessionEnded();
  b->stop();
  b.reset();
  EXPECT_EQ(out_->count("exit status "), 0u) << "the stop does not wait for the car";
  ASSERT_TRUE(waitUntil([] { return vyn::routeWorkersRunning() == 0; }));
  std::string o = out_->text();
  EXPECT_EQ(o.find("[Browser] connection 0xb8 granted"), kNpos) << o;
  EXPECT_EQ(requests("053"), 1u);
  EXPECT_EQ(requests("054"), 1u) << busLog();
  EXPECT_EQ(out_->count("exit status 0\n"), 2u) << o;
}

// The route's own queue: an identical build is not started twice, and an output line of line
// ends only is neither logged nor counted while the 21st line is read but not logged.
TEST_F(RouteTest, PendingBuildAndOutputLines) {
  std::string prog = dir_.file("talker");
  std::ofstream(prog) << "#!/bin/sh\nprintf '\\r\\n\\n'\nfor i in $(seq 1 25); do echo line$i; "
                         "done\nexit 1\n";
  chmod(prog.c_str(), 0755);
  setenv("VYN_SNDLINK", prog.c_str(), 1);
  setenv("VYN_SNDLINK_RETRIES", "0", 1);
  vyn::AudioRoute r;
  ASSERT_TRUE(r.configure());
  EXPECT_TRUE(r.build(0xb8, nullptr, nullptr, 300));
  EXPECT_TRUE(r.build(0xb8, nullptr, nullptr, 0));
  ASSERT_TRUE(waitUntil([] { return vyn::routeWorkersRunning() == 0; }));
  std::string o = out_->text();
  EXPECT_NE(o.find("[AudioRoute] build already pending: not starting another sndlink -b 0xb8\n"),
            kNpos);
  EXPECT_EQ(out_->count("exec: "), 1u);
  EXPECT_EQ(out_->count("[AudioRoute]   | "), 20u) << o;
  EXPECT_NE(o.find("[AudioRoute]   | line20\n"), kNpos);
  EXPECT_EQ(o.find("line21"), kNpos);
  EXPECT_NE(o.find("exit status 256\n"), kNpos) << o;
  // Once that build ended, the same build runs again.
  EXPECT_TRUE(r.build(0xb8, nullptr, nullptr, 0));
  ASSERT_TRUE(waitUntil([] { return vyn::routeWorkersRunning() == 0; }));
  EXPECT_EQ(out_->count("exec: "), 2u);
}

TEST(RouteSettings, RetryDelaysAndRetries) {
  struct Case {
    const char* base;
    std::vector<int> delays;  // attempts 1..7
  } cases[] = {{nullptr, {5, 7, 9, 11, 12, 12, 12}}, {"", {5, 7, 9, 11, 12, 12, 12}},
               {"1", {1, 3, 5, 7, 9, 11, 12}},      {"0", {1, 3, 5, 7, 9, 11, 12}},
               {"-4", {1, 3, 5, 7, 9, 11, 12}},     {"20", {20, 20, 20, 20, 20, 20, 20}},
               {"ten", {5, 7, 9, 11, 12, 12, 12}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base ? c.base : "(unset)");
    if (c.base) setenv("VYN_SNDLINK_RETRY_S", c.base, 1);
    else unsetenv("VYN_SNDLINK_RETRY_S");
    for (size_t i = 0; i < c.delays.size(); ++i)
      EXPECT_EQ(vyn::sndlinkRetryDelaySec(int(i) + 1), c.delays[i]) << "attempt " << i + 1;
  }
  unsetenv("VYN_SNDLINK_RETRY_S");
  struct Retries {
    const char* text;
    int value;
  } retries[] = {{nullptr, 6}, {"", 6}, {"0", 0}, {"2", 2}, {"-3", 0}, {"21", 20}, {"x", 6}};
  for (const Retries& r : retries) {
    if (r.text) setenv("VYN_SNDLINK_RETRIES", r.text, 1);
    else unsetenv("VYN_SNDLINK_RETRIES");
    EXPECT_EQ(vyn::sndlinkRetries(), r.value) << (r.text ? r.text : "(unset)");
  }
  unsetenv("VYN_SNDLINK_RETRIES");
}

// The route timers on an injected clock (no mixer runs: the test calls them as the mixer does).
TEST_F(RouteTest, TimersTable) {
  enum Start { kRequested, kGranted, kReleasing };
  struct Case {
    const char* name;
    const char* idleEnv;    // VYN_BROWSER_IDLE_S
    const char* promptEnv;  // VYN_BROWSER_PROMPT_IDLE_MS
    Start start;
    int64_t lastMedia;      // offset from the start, or INT64_MIN: no media this session
    int64_t lastSound;
    bool busy;
    int64_t quietAt;        // offset at which nothing happens yet
    int64_t actAt;          // offset at which the rule acts (-1: never)
    const char* line;       // what it prints then
  } cases[] = {
      {"grant time-out", nullptr, nullptr, kRequested, INT64_MIN, 0, true, 75000, 75001,
       "[Browser] connection 0xb8 was not granted within 75 s: dropping queued audio\n"},
      {"remove time-out", nullptr, nullptr, kReleasing, INT64_MIN, 0, false, 20000, 20001,
       "[Browser] remove of connection 0xb8 did not report back: carrying on\n"},
      {"media idle", nullptr, nullptr, kGranted, 5000, 0, false, 10000, 10001,
       "(no Android Auto sound for a while)\n"},
      {"media long gone, sound 1 s ago", nullptr, nullptr, kGranted, 0, 9500, false, 10500, 10501,
       "(prompt / sound over, no AA media playing)\n"},
      {"prompt idle", nullptr, nullptr, kGranted, INT64_MIN, 0, false, 1000, 1001,
       "(prompt / sound over, no AA media playing)\n"},
      {"prompt idle off: media rule", nullptr, "0", kGranted, INT64_MIN, 0, false, 10000, 10001,
       "(no Android Auto sound for a while)\n"},
      {"idle 0 keeps the grant", "0", nullptr, kGranted, 0, 0, false, 100000000, -1, ""},
      {"busy keeps the grant", nullptr, nullptr, kGranted, INT64_MIN, 0, true, 100000000, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.idleEnv) setenv("VYN_BROWSER_IDLE_S", c.idleEnv, 1);
    else unsetenv("VYN_BROWSER_IDLE_S");
    if (c.promptEnv) setenv("VYN_BROWSER_PROMPT_IDLE_MS", c.promptEnv, 1);
    else unsetenv("VYN_BROWSER_PROMPT_IDLE_MS");
    vyn::test::ManualClock clock{kClockStartMs};
    auto b = backend();
    b->setClock(clock.source());
    Feeder feeder(*b);
    const uint64_t t0 = uint64_t(clock.ms);
    if (c.start == kGranted) {
      b->requestRoute("test");
      ASSERT_TRUE(waitState(*b, vyn::kRouteGranted));
    } else if (c.start == kRequested) {
      setenv("VYN_SNDLINK_RETRIES", "0", 1);
      master_->setPolicy(0x053, refuse());
      b->requestRoute("test");
      ASSERT_TRUE(waitUntil([] { return vyn::routeWorkersRunning() == 0; }));
      unsetenv("VYN_SNDLINK_RETRIES");
      master_->setPolicy(0x053, grant());
      ASSERT_EQ(state(*b), vyn::kRouteRequested);
      // Audio queued meanwhile (written as onFrame would, without starting the mixer).
      std::string pcm(3840, '\x11');
      for (auto& in : b->streams) in.ring->write(reinterpret_cast<const uint8_t*>(pcm.data()), 3840);
    } else {
      pthread_mutex_lock(&b->routeLock);
      b->routeState = vyn::kRouteReleasing;
      b->routeStateSinceMs = t0;
      pthread_mutex_unlock(&b->routeLock);
    }
    b->lastMediaMs = c.lastMedia == INT64_MIN ? 0 : t0 + uint64_t(c.lastMedia);
    b->lastSoundMs = t0 + uint64_t(c.lastSound);
    size_t from = out_->text().size();
    vyn::RouteState before = state(*b);
    b->routeTimers(t0 + uint64_t(c.quietAt), c.busy);
    EXPECT_EQ(state(*b), before);
    if (c.actAt >= 0) {
      clock.ms = int64_t(t0) + c.actAt;
      b->routeTimers(uint64_t(clock.ms), c.busy);
      ASSERT_TRUE(waitState(*b, vyn::kRouteIdle));
      EXPECT_NE(out_->text().find(c.line, from), kNpos) << c.line;
    }
    if (c.start == kRequested) {
      for (int s = 0; s < vyn::kStreamCount; ++s) {
        EXPECT_EQ(b->streams[s].ring->size(), 0u);
        EXPECT_TRUE(b->streams[s].resetPending.load());
      }
      EXPECT_EQ(feeder.creditedTotal(), 3u * 3840);
      EXPECT_NE(out_->text().find("(not granted)\n", from), kNpos);
      // 60 s without requests, then the next block asks again.
      b->requestRoute("AA audio queued");
      clock.ms += 59999;
      b->requestRoute("AA audio queued");
      EXPECT_EQ(state(*b), vyn::kRouteIdle);
      clock.ms += 1;
      b->requestRoute("AA audio queued");
      EXPECT_EQ(state(*b), vyn::kRouteRequested);
      ASSERT_TRUE(waitState(*b, vyn::kRouteGranted));
    }
    b->onSessionEnded();
    b->stop();
    ASSERT_TRUE(waitState(*b, vyn::kRouteIdle));
    ASSERT_TRUE(waitUntil([] { return vyn::routeWorkersRunning() == 0; }));
  }
}

}  // namespace

namespace {

// The mixer takes a block's time before it asks for the route, so the request is stamped a
// moment after it: that state is new, not 2^64 ms old.
TEST_F(RouteTest, AStateStampedAfterTheBlockTimeIsNew) {
  auto b = backend();
  vyn::test::ManualClock clock{kClockStartMs};
  b->setClock(clock.source());
  for (vyn::RouteState s : {vyn::kRouteRequested, vyn::kRouteReleasing}) {
    pthread_mutex_lock(&b->routeLock);
    b->routeState = s;
    b->routeStateSinceMs = uint64_t(clock.ms) + 3;
    pthread_mutex_unlock(&b->routeLock);
    b->routeTimers(uint64_t(clock.ms), true);
    EXPECT_EQ(state(*b), s);
  }
  EXPECT_EQ(out_->count("was not granted within"), 0u);
  EXPECT_EQ(out_->count("did not report back"), 0u);
  pthread_mutex_lock(&b->routeLock);
  b->routeState = vyn::kRouteIdle;
  pthread_mutex_unlock(&b->routeLock);
}

}  // namespace
