// Prompt routing and the car audio connections in the sandbox, with the real sndlink against the
// bus simulator's ConnectionMaster (0x0110), every decision on the test's clock: the route turns
// and prompt checks are called with the times the test chooses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cp_audio_kit.h"
#include "carbus_sim.h"
#include "child_process.h"
#include "connmaster_device.h"
#include "cp_audio.h"
#include "cp_audio_sandbox.h"
#include "hostile_files.h"
#include "sandbox_runner.h"
#include "stdout_capture.h"
#include "temp_dir.h"

namespace {

using vyn::sim::ConnectionMaster;
using vyn::test::StdoutCapture;
using Policy = ConnectionMaster::Policy;
constexpr size_t kNpos = std::string::npos;
const char* const kVars[] = {"VYN_SNDLINK", "VYN_BROWSER_CONN", "VYN_PROMPT_CONN",
                             "VYN_SNDLINK_ANY", "VYN_CP_PROMPT_CONN", "VYN_CP_PROMPT_OUT",
                             "VYN_CP_AUDIO_RT"};
constexpr const char* kSource = "/fs/ram3/vyn-aa-source";
constexpr const char* kPromptFlag = "/fs/ram3/vyn-aa-prompt";
constexpr const char* kPromptReady = "/fs/ram3/vyn-aa-prompt-ready";
constexpr const char* kSndlinkLog = "/fs/ram3/vyn-aa-native/carplay-sndlink.log";

Policy grant() { return {Policy::kGrant, 0, {}, 0, 0}; }
Policy refuse() { return {Policy::kErrorAck, 0, {0x12, 0x34}, 0, 0}; }

bool exists(const char* p) { return access(p, F_OK) == 0; }

void source(const char* text) { std::ofstream(kSource) << text; }

// Sound in a queue at `now`, as a stream delivers it.
void sound(int queue, int frames, uint64_t now) {
  pthread_mutex_lock(&g_audio_lock);
  for (int i = 0; i < frames; ++i) q_put(&g_q[queue], 3000, 3000);
  g_q[queue].last_fill = g_q[queue].last_sound = now;
  pthread_mutex_unlock(&g_audio_lock);
}

class Route : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    if (!cp_test::insideSandbox()) return;
    sim_ = getenv("SIM_DIR");
    out_ = std::make_unique<StdoutCapture>(sim_ + "/out.txt");
    auto cm = std::make_unique<ConnectionMaster>(0x0110);
    master_ = cm.get();
    master_->setPolicy(0x053, grant());
    master_->setPolicy(0x054, grant());
    bus_ = std::make_unique<vyn::sim::CarBus>(sim_);
    bus_->addDevice(std::move(cm));
    ASSERT_TRUE(bus_->start());
    setenv("VYN_SNDLINK", (vyn::test::binDir() + "/sndlink").c_str(), 1);
    setenv("VYN_SNDLINK_ANY", "1", 1);
    setenv("VYN_CP_AUDIO_RT", "0", 1);
    g_opt.prompt_out = "input_mono_nav";
    cp_test::resetAudio();
    a2i_table library{};
    ASSERT_EQ(a2i_load(&library), 0);
    audio_set_a2i(&library);
    snprintf(g_prompt.endpoint, sizeof g_prompt.endpoint, "%s", g_opt.prompt_out.c_str());
    g_prompt.mono = true;
    unlink(kSource);
    unlink(kPromptFlag);
    unlink(kPromptReady);
  }
  void TearDown() override {
    if (!cp_test::insideSandbox()) return;
    out_close(&g_prompt);
    audio_set_a2i(nullptr);
    g_opt.prompt_out.clear();
    if (bus_) bus_->stop();
    out_->restore();
    if (HasFailure())
      fprintf(stderr, "--- output ---\n%s--- bus\n%s--- sndlink\n%s", out_->text().c_str(),
              busLog().c_str(), vyn::test::readFile(kSndlinkLog).c_str());
    for (const char* v : kVars) unsetenv(v);
  }
  std::string busLog() const {
    std::string s;
    for (auto& l : bus_->log()) s += l + "\n";
    return s;
  }
  // Requests to the ConnectionMaster: "053" builds, "054" removals, of connection `conn`.
  size_t requests(const char* fkt, unsigned conn) const {
    char tail[8];
    snprintf(tail, sizeof tail, "%04x", conn);
    size_t n = 0;
    for (auto& l : bus_->log())
      if (l.find(" message client=") != kNpos && l.find("->0110 03/") != kNpos &&
          l.find(std::string("fkt=") + fkt) != kNpos && l.size() >= 4 &&
          l.compare(l.size() - 4, 4, tail) == 0)
        ++n;
    return n;
  }
  void connections(const char* media, const char* prompt) {
    if (media) setenv("VYN_BROWSER_CONN", media, 1);
    if (prompt) setenv("VYN_PROMPT_CONN", prompt, 1);
    std::string out = audio_connections();
    snprintf(g_prompt.endpoint, sizeof g_prompt.endpoint, "%s", out.c_str());
    g_prompt.mono = strstr(g_prompt.endpoint, "mono") != nullptr;
  }
  bool wantPrompt() {
    return route_state().want_prompt;
  }
  bool wantMedia() {
    return route_state().want_media;
  }
  std::string sim_;
  std::unique_ptr<StdoutCapture> out_;
  std::unique_ptr<vyn::sim::CarBus> bus_;
  ConnectionMaster* master_ = nullptr;
};

// A refused prompt build is retried no sooner than 3 s later, a refused media build 5 s later.
TEST_F(Route, RefusedBuildsAreRetriedAfterTheirIntervals) {
  CP_IN_SANDBOX();
  connections("0xb9", "0xb8");
  ASSERT_EQ(g_media_conn, 0xb9u);
  ASSERT_EQ(g_prompt_conn, 0xb8u);
  master_->setPolicy(0x053, refuse());
  uint64_t t = 1000000;
  route_want(ROUTE_PROMPT, true);
  EXPECT_EQ(route_step(t), 1);
  EXPECT_EQ(requests("053", 0xb8), 1u);
  EXPECT_FALSE(route_state().prompt_built);
  EXPECT_EQ(route_step(t + 2999), 0);
  EXPECT_EQ(route_step(t + 3000), 1);
  EXPECT_EQ(requests("053", 0xb8), 2u);
  route_want(ROUTE_PROMPT, false);
  route_want(ROUTE_MEDIA, true);
  EXPECT_EQ(route_step(t + 4000), 1);
  EXPECT_EQ(requests("053", 0xb9), 1u);
  EXPECT_EQ(route_step(t + 8999), 0);
  EXPECT_EQ(route_step(t + 9000), 1);
  EXPECT_EQ(requests("053", 0xb9), 2u);
  master_->setPolicy(0x053, grant());
  EXPECT_EQ(route_step(t + 14000), 1);
  EXPECT_TRUE(route_state().media_built);
  EXPECT_EQ(route_step(t + 14001), 0);
  EXPECT_EQ(out_->count("audio: sndlink build 0xb8: refused / no answer"), 2u);
  EXPECT_EQ(out_->count("audio: sndlink build 0xb9: refused / no answer"), 2u);
  EXPECT_EQ(out_->count("audio: sndlink build 0xb9: granted"), 1u);
  // the program's own lines went to the log, appended run after run
  EXPECT_EQ(vyn::test::countOf(vyn::test::readFile(kSndlinkLog), "build connection 0x"), 5u);
}

// The connection not granted within 2.5 s: the prompts go to the main output, and the request is
// withdrawn at the next check; the latch holds until 800 ms of silence.
TEST_F(Route, FallbackAfterTwoAndAHalfSeconds) {
  CP_IN_SANDBOX();
  connections("0xf6", "0xb8");
  master_->setPolicy(0x053, refuse());
  source("30\n");
  uint64_t t = 1000000;
  prompt_check(t);  // idle: prompts would go elsewhere
  sound(Q_PROMPTS, 4800, t + 50);
  prompt_check(t + 50);
  EXPECT_TRUE(out_->has("audio: prompt while source 30 plays: b8 requested"));
  EXPECT_TRUE(wantPrompt());
  EXPECT_NE(g_prompt.handle, 0u);
  EXPECT_EQ(route_step(t + 60), 1);  // refused
  sound(Q_PROMPTS, 100, t + 2500);
  prompt_check(t + 2550);
  EXPECT_FALSE(out_->has("not built within 2.5 s"));
  sound(Q_PROMPTS, 100, t + 2600);
  prompt_check(t + 2600);
  EXPECT_TRUE(out_->has("audio: b8 not built within 2.5 s: prompts on the main output"));
  EXPECT_FALSE(g_elsewhere);
  EXPECT_TRUE(wantPrompt());
  prompt_check(t + 2650);
  EXPECT_FALSE(wantPrompt());
  EXPECT_TRUE(out_->has("audio: prompt over, b8 released"));
  EXPECT_EQ(g_prompt.handle, 0u);
  // prompts keep playing on the main output, nothing is asked for again
  sound(Q_PROMPTS, 100, t + 2700);
  prompt_check(t + 2700);
  EXPECT_EQ(out_->count("b8 requested"), 1u);
  EXPECT_FALSE(g_elsewhere);
  prompt_check(t + 3600);  // 800 ms of silence: elsewhere again, the latch cleared
  EXPECT_TRUE(g_elsewhere);
  EXPECT_EQ(out_->count("b8 not built within 2.5 s"), 1u);
}

// Source f6 (our media) with b8: the navigation prompts join the music once the alternate has
// been quiet 800 ms; source 30: they go to b8.
TEST_F(Route, NavigationPromptsFollowTheCarsSource) {
  CP_IN_SANDBOX();
  connections("0xf6", "0xb8");
  EXPECT_TRUE(g_media_keep);
  uint64_t t = 1000000;
  sound(Q_ALTERNATE, 10, t);
  source("f6\n");
  prompt_check(t + 700);  // the alternate sounded 700 ms ago: not yet
  EXPECT_FALSE(out_->has("audio: navigation prompts"));
  for (uint64_t k = 0; k < 5; ++k) prompt_check(t + 800 + 50 * k);
  EXPECT_EQ(out_->count("audio: navigation prompts mixed into the music (ducking), Siri on b8"),
            1u);
  EXPECT_TRUE(g_alt_main);
  // a navigation prompt now ducks the music on the main output and asks for nothing
  sound(Q_ALTERNATE, 4800, t + 1100);
  prompt_check(t + 1100);
  EXPECT_FALSE(wantPrompt());
  // a Siri answer (main audio, prompts queue) asks for b8
  sound(Q_PROMPTS, 4800, t + 1150);
  prompt_check(t + 1150);
  EXPECT_TRUE(wantPrompt());
  EXPECT_TRUE(out_->has("audio: prompt while source f6 plays: b8 requested"));
  EXPECT_EQ(route_step(t + 1160), 1);
  EXPECT_TRUE(route_state().prompt_built);
  prompt_check(t + 1200);
  EXPECT_TRUE(g_ready);
  EXPECT_TRUE(out_->has("audio: b8 built after 50 ms"));
  for (uint64_t k = 0; k <= 20; ++k) prompt_check(t + 1250 + 50 * k);  // quiet 800 ms
  EXPECT_FALSE(wantPrompt());
  EXPECT_TRUE(out_->has("audio: prompt over, b8 released"));
  EXPECT_EQ(route_step(t + 2400), 1);  // the prompt connection removed
  EXPECT_EQ(requests("054", 0xb8), 1u);
  source("30\n");
  prompt_check(t + 2500);
  EXPECT_EQ(out_->count("audio: navigation prompts on b8 (another source plays)"), 1u);
  EXPECT_FALSE(g_alt_main);
  sound(Q_ALTERNATE, 4800, t + 2550);
  prompt_check(t + 2550);
  EXPECT_TRUE(wantPrompt());
}

// Without a prompt connection: another source playing makes a prompt set the flag file; the
// navigation channel's ready file lets it play on the prompt output; 800 ms after it the flag goes.
TEST_F(Route, PromptReadyPath) {
  CP_IN_SANDBOX();
  connections("0xf6", nullptr);
  ASSERT_EQ(g_prompt_conn, 0u);
  uint64_t t = 1000000;
  prompt_check(t);  // no source file: ours, prompts mix into the main output
  sound(Q_PROMPTS, 100, t + 50);
  prompt_check(t + 50);
  EXPECT_FALSE(exists(kPromptFlag));
  EXPECT_FALSE(g_elsewhere);
  q_empty(&g_q[Q_PROMPTS]);
  source("30\n");
  prompt_check(t + 849);  // 799 ms after the last prompt: not yet
  EXPECT_FALSE(g_elsewhere);
  prompt_check(t + 851);
  EXPECT_TRUE(g_elsewhere);
  sound(Q_PROMPTS, 4800, t + 1250);
  prompt_check(t + 1250);
  EXPECT_TRUE(exists(kPromptFlag));
  EXPECT_FALSE(g_ready);
  std::ofstream(kPromptReady) << "";
  prompt_check(t + 1300);
  EXPECT_TRUE(g_ready);
  EXPECT_TRUE(out_->has("audio: b8 built after 50 ms"));
  std::vector<int16_t> frames(2 * 512);
  mix_prompt(frames.data(), 512, t + 1300);
  EXPECT_EQ(frames[0], 3000);
  q_empty(&g_q[Q_PROMPTS]);
  prompt_check(t + 1600);  // last fill 350 ms ago: not active, still kept
  EXPECT_TRUE(exists(kPromptFlag));
  prompt_check(t + 2099);  // 799 ms after the last activity (the check at 1300)
  EXPECT_TRUE(exists(kPromptFlag));
  prompt_check(t + 2101);
  EXPECT_FALSE(exists(kPromptFlag));
  EXPECT_TRUE(out_->has("audio: prompt over, b8 released"));
  unlink(kPromptReady);
}

// The media connection wanted from the first sound and released after 10 s without it; at the
// stop a built prompt connection is removed and 0xF6 kept.
TEST_F(Route, MediaWantAndTheStop) {
  CP_IN_SANDBOX();
  connections("0xb9", "0xb8");
  uint64_t t = 1000000;
  sound(Q_MEDIA, 100, t);
  media_check(t + 100);
  EXPECT_TRUE(wantMedia());
  EXPECT_TRUE(out_->has("audio: the iPhone plays: media connection 0xb9"));
  EXPECT_EQ(route_step(t + 100), 1);
  EXPECT_TRUE(route_state().media_built);
  media_check(t + 10099);
  EXPECT_TRUE(wantMedia());
  media_check(t + 10101);
  EXPECT_FALSE(wantMedia());
  EXPECT_EQ(route_step(t + 10101), 1);
  EXPECT_EQ(requests("054", 0xb9), 1u);
  EXPECT_FALSE(route_state().media_built);

  for (const char* kept : {"0xf6", "0xf9"}) {
    SCOPED_TRACE(kept);
    unsigned conn = unsigned(strtoul(kept, nullptr, 16));
    size_t removedBefore = requests("054", 0xb8);
    cp_test::resetAudio();
    connections(kept, "0xb8");
    EXPECT_TRUE(g_media_keep);
    sound(Q_MEDIA, 100, t);
    media_check(t + 50);
    route_want(ROUTE_PROMPT, true);
    EXPECT_EQ(route_step(t + 60), 1);
    EXPECT_EQ(route_step(t + 70), 1);
    EXPECT_TRUE(route_state().prompt_built);
    EXPECT_TRUE(route_state().media_built);
    media_check(t + 20000);
    EXPECT_FALSE(wantMedia());
    EXPECT_EQ(route_step(t + 20000), 0);  // kept
    route_release();
    EXPECT_EQ(requests("054", 0xb8), removedBefore + 1);
    EXPECT_EQ(requests("054", conn), 0u);
    EXPECT_EQ(requests("053", conn), 1u);
  }
}

// VYN_CP_PROMPT_CONN and VYN_CP_PROMPT_OUT: the navigation channel's warm-up, and sndlink keeps
// its prompt marker files for it (the environment it is given names it VYN_PROMPT_CONN).
TEST_F(Route, NavigationChannelSettings) {
  CP_IN_SANDBOX();
  setenv("VYN_CP_PROMPT_CONN", "0xba", 1);
  setenv("VYN_CP_PROMPT_OUT", "input_mono_guide", 1);
  connections("0xf6", "0xb8");
  EXPECT_EQ(g_prompt_conn, 0xbau);
  EXPECT_STREQ(g_prompt.endpoint, "input_mono_guide");
  EXPECT_TRUE(out_->has("audio: prompts on the navigation channel 0xba (input_mono_guide)"));
  route_warm_up();
  EXPECT_TRUE(out_->has("audio: warm-up of connection 0xba"));
  EXPECT_EQ(requests("053", 0xba), 1u);
  EXPECT_EQ(requests("054", 0xba), 1u);
  route_want(ROUTE_PROMPT, true);
  EXPECT_EQ(route_step(2000000), 1);
  EXPECT_EQ(vyn::test::readFile("/fs/ram3/vyn-aa-native/audio-prompt.built"), "0xba\n");
  EXPECT_FALSE(exists("/fs/ram3/vyn-aa-native/audio-route.built"));
  EXPECT_STREQ(getenv("VYN_PROMPT_CONN"), "0xb8");  // our own environment is left as it was
}

// The audio-connection program runs with an argument list, the environment built before (the
// library path first), its output appended to the log opened without following a link, only
// while VYN_SNDLINK names an executable file, and inherits none of our descriptors.
TEST_F(Route, HowTheProgramIsRun) {
  CP_IN_SANDBOX();
  std::string script = sim_ + "/fake-sndlink";
  std::ofstream(script) << "#!/bin/sh\n"
                           "echo \"args=$#:$1:$2\"\n"
                           "echo \"lib=$LD_LIBRARY_PATH\"\n"
                           "echo \"prompt=$VYN_PROMPT_CONN\"\n"
                           "ls -l /proc/$$/fd\n"  // the shell's own descriptors
                           "exit 0\n";
  chmod(script.c_str(), 0755);
  setenv("VYN_SNDLINK", script.c_str(), 1);
  setenv("LD_LIBRARY_PATH", "/usr/lib/x", 1);
  setenv("VYN_CP_PROMPT_CONN", "0xba", 1);
  setenv("VYN_CP_PROMPT_OUT", "input_mono_guide", 1);
  connections("0xf6", "0xb8");
  // What the test harness left open in this process is none of the program's: marked
  // close-on-exec here, so that whatever the child still holds came from the audio module.
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  int keep = open("/fs/ram3/held-open", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(keep, 0);
  unlink(kSndlinkLog);
  EXPECT_EQ(sndlink("-b", 0xba), 0);
  EXPECT_EQ(sndlink("-r", 0x1ba), 0);
  std::string log = vyn::test::readFile(kSndlinkLog);
  EXPECT_NE(log.find("args=2:-b:0xba\n"), kNpos) << log;
  EXPECT_NE(log.find("args=2:-r:0x1ba\n"), kNpos) << log;  // appended
  EXPECT_NE(log.find("lib=/opt/sys/lib:/usr/lib/x\n"), kNpos) << log;
  EXPECT_NE(log.find("prompt=0xba\n"), kNpos) << log;
  EXPECT_EQ(log.find("held-open"), kNpos) << log;
  size_t listed = 0;
  for (size_t at = log.find(" -> "); at != kNpos; at = log.find(" -> ", at + 1)) {
    size_t start = log.rfind(' ', at - 1) + 1;
    int fd = atoi(log.c_str() + start);
    std::string target = log.substr(at + 4, log.find('\n', at) - at - 4);
    ++listed;
    if (fd > 2) {
      EXPECT_NE(target.find("fake-sndlink"), kNpos) << fd << " " << target;  // its script
    } else {
      EXPECT_TRUE(target == "/dev/null" || target == kSndlinkLog) << fd << " " << target;
    }
  }
  EXPECT_GE(listed, 6u) << log;  // two runs, 0 1 2 each
  close(keep);
  unsetenv("LD_LIBRARY_PATH");
  // a link planted at the log: the program does not run through it
  unlink(kSndlinkLog);
  std::string victim = sim_ + "/victim";
  std::ofstream(victim) << "mine\n";
  ASSERT_EQ(symlink(victim.c_str(), kSndlinkLog), 0);
  EXPECT_EQ(sndlink("-b", 0xba), -1);
  EXPECT_EQ(vyn::test::readFile(victim), "mine\n");
  unlink(kSndlinkLog);
  // not executable, or not a file: nothing runs (checked at every run)
  chmod(script.c_str(), 0644);
  EXPECT_EQ(sndlink("-b", 0xba), -1);
  chmod(script.c_str(), 0755);
  EXPECT_EQ(sndlink("-b", 0xba), 0);
  setenv("VYN_SNDLINK", sim_.c_str(), 1);
  EXPECT_EQ(sndlink("-b", 0xba), -1);
  unsetenv("VYN_SNDLINK");
  EXPECT_EQ(sndlink("-b", 0xba), -1);
  EXPECT_EQ(vyn::test::countOf(vyn::test::readFile(kSndlinkLog), "args="), 1u);
  EXPECT_EQ(out_->count("audio: sndlink build 0xba: refused / no answer"), 3u);
}

// The shared names of the routing, each planted as a FIFO, a link to a file outside, a 1 GiB file
// and a folder: the car's source file (read at each check), the prompt flag (set and removed) and
// sndlink's log (appended to). Nothing is written through the link, and what cannot be used is
// said: the source file once however often it is read, sndlink not started over its log.
TEST_F(Route, HostileSharedFiles) {
  CP_IN_SANDBOX();
  using vyn::test::Hostile;
  const std::string victim = sim_ + "/victim";
  connections("0xf6", nullptr);
  ASSERT_EQ(g_prompt_conn, 0u);
  for (Hostile kind : vyn::test::kHostileKinds) {
    SCOPED_TRACE(vyn::test::hostileName(kind));
    ASSERT_TRUE(vyn::test::writeFile(victim, "30\n"));
    const bool unusable = kind == Hostile::fifo || kind == Hostile::folder;
    size_t from = out_->text().size();
    ASSERT_TRUE(vyn::test::plantHostile(kind, kSource, victim));
    const uint64_t t = 1000000;
    for (uint64_t k = 0; k < 5; ++k) prompt_check(t + 100 * k);
    EXPECT_TRUE(vyn::test::hostileStillThere(kind, kSource));
    ASSERT_EQ(system("rm -rf /fs/ram3/vyn-aa-source"), 0);
    prompt_check(t + 600);  // gone: the streak ends
    std::string o = out_->text().substr(from);
    EXPECT_EQ(vyn::test::countOf(o, "vyn-aa-source cannot be read"), unusable ? 1u : 0u) << o;

    from = out_->text().size();
    ASSERT_TRUE(vyn::test::plantHostile(kind, kPromptFlag, victim));
    prompt_request(true);
    o = out_->text().substr(from);
    EXPECT_EQ(o.find("vyn-aa-prompt cannot be set") != kNpos, kind != Hostile::sparse) << o;
    EXPECT_TRUE(vyn::test::hostileStillThere(kind, kPromptFlag));
    prompt_request(false);  // removes whatever it can
    ASSERT_EQ(system("rm -rf /fs/ram3/vyn-aa-prompt"), 0);

    from = out_->text().size();
    ASSERT_TRUE(vyn::test::plantHostile(kind, kSndlinkLog, victim));
    EXPECT_EQ(sndlink("-b", 0xb8), kind == Hostile::sparse ? 0 : -1);
    o = out_->text().substr(from);
    EXPECT_EQ(o.find("carplay-sndlink.log (") != kNpos, kind != Hostile::sparse) << o;
    EXPECT_TRUE(vyn::test::hostileStillThere(kind, kSndlinkLog));
    ASSERT_EQ(system(("rm -rf '" + std::string(kSndlinkLog) + "'").c_str()), 0);
    EXPECT_EQ(vyn::test::readFile(victim), "30\n");
  }
}

}  // namespace
