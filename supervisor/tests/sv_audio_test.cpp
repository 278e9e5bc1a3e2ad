// Audio routing of a session: the audio mode over the routing files, the frame rate of the
// 1280-pixel modes, and the release of car audio connections through sndlink on the simulated car
// bus in the head unit's sandbox.
#include "sv_discovery.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "carbus_sim.h"
#include "connmaster_device.h"
#include "sandbox_runner.h"
#include "sv_test_dirs.h"

namespace {

using vyn::test::readFile;

// Checks how a session's audio route is chosen and later released by putting files in place,
// running the supervisor's code and comparing its printed lines, audio_conn, environment variables
// and leftover files with tables. The SvAudio tests call the functions in this process, so
// variables and files outlast a call and are cleared wherever rows must not affect each other. The
// sandbox tests start a probe program with "audio", "fps" or "cleanup" and look at its files from
// the host side. SvCleanup adds a simulated bus, whose log shows what sndlink really sent. The
// order of the names below fixes the order of the words in the expected environment strings.
const char* const kVars[] = {"VYN_AUDIO_MODE",   "VYN_SDR_DROP",        "VYN_SNDLINK",
                             "VYN_BROWSER_CONN", "VYN_SNDLINK_RETRIES", "VYN_A2I_ENDPOINT",
                             "VYN_SNDLINK_ANY",  "VYN_PROMPT_CONN",     "VYN_PROMPT_ENDPOINT"};

// The audio variables in the order above, "-" for an unset one.
std::string audio_env() {
  std::string s;
  for (const char* v : kVars) {
    const char* value = getenv(v);
    s += std::string(s.empty() ? "" : " ") + (value ? value : "-");
  }
  return s;
}

// set_audio_mode leaves its result in this process's environment, so without this a value from an
// earlier test or row would show up in the next comparison.
void clear_audio_env() {
  for (const char* v : kVars) unsetenv(v);
}

using sv_test::build_dir;

std::string probe() { return build_dir() + "/tests/sv_core_probe"; }

// The temporary stream is closed at the end of its statement, so the text is on disk before chmod.
// The explicit chmod makes the mode independent of the umask. A failed ASSERT here leaves only
// this helper; the calling test goes on.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class SvAudio : public sv_test::WorkDirTest {
 protected:
  void SetUp() override {
    sv_test::WorkDirTest::SetUp();
    clear_audio_env();
  }
  // set_audio_mode's printed lines.
  static std::string choose() {
    // Only output between these calls is captured. The flush moves text still held in the stdio
    // buffer into the capture before it is read.
    testing::internal::CaptureStdout();
    set_audio_mode();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

// Shared by the table row for 0xf9 and by LaterChoicesKeepOrRemoveEarlierValues, which starts from
// the same choice.
const std::string kF9Line =
    "audio: Android Auto, connection 0xf9, A2I input_stereo_1\n"
    "audio: prompts / system / Assistant on connection 0xb8, A2I input_stereo_3\n";

// Every row starts from an empty working directory and no audio variables. `sndlink`: the mode
// of "./sndlink", 0 for none.
TEST_F(SvAudio, AudioModeOverTheRoutingFiles) {
  // `env` is read by position, in the order of kVars. For example "browser 2,4 - 0x0 2 - - - -"
  // means mode browser, drop list 2,4, no sndlink path, connection 0x0, 2 retries, and no
  // endpoint, any-flag or prompt settings. In such a row `out` still names input_stereo_3: the
  // default endpoint is printed but not exported.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    mode_t sndlink;
    uint32_t conn;
    std::string env;
    std::string out;
  } rows[] = {
      {"bt-audio wins over aa-audio",
       {{"bt-audio", ""}, {"aa-audio", "0xb8\n"}},
       0755,
       0,
       "bt 2,4,9 - - - - - - -",
       "audio: Bluetooth (bt-audio switch)\n"},
      {"audio-route.failed",
       {{"audio-route.failed", "no answer\n"}, {"aa-audio", "0xb8\n"}},
       0755,
       0,
       "bt 2,4,9 - - - - - - -",
       "audio: Bluetooth (audio route failed earlier (audio-route.failed))\n"},
      {"0xf9 with an endpoint and the prompt connection",
       {{"aa-audio", "0xf9\n/input_stereo_1 and more text\n"}},
       0755,
       0xf9,
       "browser 2,4 /fs/ram3/vyn-aa-native/sndlink 0xf9 2 input_stereo_1 1 0xb8 input_stereo_3",
       kF9Line},
      {"0xf6 with prompt-split.off",
       {{"aa-audio", "0xf6\n"}, {"prompt-split.off", ""}},
       0755,
       0xf6,
       "browser 2,4 /fs/ram3/vyn-aa-native/sndlink 0xf6 2 - 1 - -",
       "audio: Android Auto, connection 0xf6, A2I input_stereo_3\n"},
      {"0: phone audio without a car connection",
       {{"aa-audio", "0\n"}},
       0755,
       0,
       "browser 2,4 - 0x0 2 - - - -",
       "audio: Android Auto, connection 0x0, A2I input_stereo_3\n"},
      {"no sndlink program: connection 0",
       {{"aa-audio", "0xb9\ninput_stereo_2\n"}},
       0,
       0,
       "browser 2,4 - 0x0 2 input_stereo_2 - - -",
       "audio: Android Auto, connection 0x0, A2I input_stereo_2\n"},
      {"sndlink not executable: connection 0",
       {{"aa-audio", "0xb9\n"}},
       0644,
       0,
       "browser 2,4 - 0x0 2 - - - -",
       "audio: Android Auto, connection 0x0, A2I input_stereo_3\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The mere presence of a file such as bt-audio decides the mode, so one left by the previous
    // row would change this row's result.
    clear_dir();
    clear_audio_env();
    for (const auto& f : r.files) write_file(f.first, f.second);
    // Mode 0 creates no file at all, while 0644 creates one that cannot be executed. Both must
    // lead to connection 0 even though aa-audio asks for 0xb9.
    if (r.sndlink) write_file("sndlink", "#!/bin/sh\nexit 0\n", r.sndlink);
    // No row expects this value, so a row that expects connection 0 passes only if set_audio_mode
    // stored it.
    audio_conn = -1;
    EXPECT_EQ(choose(), r.out);
    EXPECT_EQ(static_cast<uint32_t>(audio_conn), r.conn);
    EXPECT_EQ(audio_env(), r.env);
  }
}

TEST_F(SvAudio, RoutingFileLines) {
  struct Row {
    const char* text;
    uint32_t conn;
    const char* endpoint;  // "-": none
  } rows[] = {
      {"", 0xb8, "-"},
      {"\n", 0xb8, "-"},
      {" \t \n", 0xb8, "-"},
      {"70000\n", 0xb8, "-"},
      {"0x10000\n", 0xb8, "-"},
      {"0xffff\n", 0xffff, "-"},
      {"12abc\n", 0xb8, "-"},
      {"0x\n", 0xb8, "-"},
      {"abc\n", 0xb8, "-"},
      {"-1\n", 0xb8, "-"},
      {"0xb9 \n", 0xb8, "-"},
      {" \t0xba\r\n", 0xba, "-"},
      {"0xba", 0xba, "-"},
      {"010\n", 8, "-"},
      {"185\n", 0xb9, "-"},
      {"0xb8\ninput_stereo_2", 0xb8, "input_stereo_2"},
      {"0xb8\n/input_stereo_4\r\n", 0xb8, "input_stereo_4"},
      {"0xb8\ninput_stereo_5\tx\n", 0xb8, "input_stereo_5"},
      {"0xb8\n//input_stereo_2\n", 0xb8, "-"},
      {"0xb8\noutput_stereo_1\n", 0xb8, "-"},
      {"0xb8\n input_stereo_1\n", 0xb8, "-"},
      {"0xb8\n\n", 0xb8, "-"},
      // Line 1 counts with its first 31 characters; the rest of it is not line 2.
      {"0xb8                                 input_stereo_9\ninput_stereo_6\n", 0xb8,
       "input_stereo_6"},
  };
  // One executable sndlink serves all rows, since this loop does not clear the directory. Without
  // it the connection would become 0 and the parsed number could not be seen.
  write_file("sndlink", "#!/bin/sh\n", 0755);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    clear_audio_env();
    write_file("aa-audio", r.text);
    choose();
    EXPECT_EQ(static_cast<uint32_t>(audio_conn), r.conn);
    const char* ep = getenv("VYN_A2I_ENDPOINT");
    EXPECT_STREQ(ep ? ep : "-", r.endpoint);
  }
}

// Calls set_audio_mode three times without clearing the environment in between, to pin down which
// variables each choice overwrites, removes or leaves alone.
TEST_F(SvAudio, LaterChoicesKeepOrRemoveEarlierValues) {
  write_file("sndlink", "#!/bin/sh\n", 0755);
  write_file("aa-audio", "0xf9\ninput_stereo_1\n");
  EXPECT_EQ(choose(), kF9Line);

  // Bluetooth keeps what the phone-audio choice set, except the sndlink path.
  write_file("bt-audio", "");
  // aa-audio is still there with 0xf9, but bt-audio outranks it. Only the mode, the drop list and
  // the sndlink path change; the connection and prompt variables keep their old values although
  // audio_conn becomes 0.
  choose();
  EXPECT_EQ(audio_env(), "bt 2,4,9 - 0xf9 2 input_stereo_1 1 0xb8 input_stereo_3");
  EXPECT_EQ(audio_conn, 0);

  // A plain connection removes the split prompt settings and the endpoint.
  unlink("bt-audio");
  // bt-audio has to be gone first, or this new connection would not be looked at.
  write_file("aa-audio", "0xb8\n");
  choose();
  EXPECT_EQ(audio_env(), "browser 2,4 /fs/ram3/vyn-aa-native/sndlink 0xb8 2 - - - -");
  EXPECT_EQ(audio_conn, 0xb8);
}

// The rows fix the precedence: gpu.failed forces 30 even beside n1280.fps60, n1280.fps60 in turn
// beats gpu.swdec, and with no file the rate is 60. The rate is both returned and written to
// video.fps, so the two are checked together.
TEST_F(SvAudio, FrameRateOfThe1280Modes) {
  struct Row {
    std::vector<std::string> files;
    const char* fps;
  } rows[] = {
      {{}, "60"},
      {{"n1280.fps60"}, "60"},
      {{"gpu.failed", "n1280.fps60"}, "30"},
      {{"n1280.fps30"}, "30"},
      {{"gpu.swdec"}, "30"},
      {{"n1280.fps60", "gpu.swdec"}, "60"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.files.empty() ? "none" : r.files[0]);
    clear_dir();
    for (const std::string& f : r.files) write_file(f, "");
    EXPECT_STREQ(n1280_fps(), r.fps);
    EXPECT_EQ(readFile("video.fps"), std::string(r.fps) + "\n");
  }
  // A file that cannot be written changes nothing but the file.
  clear_dir();
  // A directory under that name makes opening it for writing fail even for root, whom permission
  // bits would not stop.
  mkdir("video.fps", 0755);
  EXPECT_STREQ(n1280_fps(), "60");
}

// ---- In the head unit's sandbox ----

// The sandbox makes its folders at the first run; files are put there before it.
void make_folders(const vyn::test::Sandbox& box) {
  std::string cmd = "mkdir -p '" + box.host("/fs/ram3/vyn-aa-native") + "' '" +
                    box.host("/var/opt/hmi/data/rw/CorvaneRT") + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

// `status` stays -1 unless the probe was started and exited normally, so a failed fork or a death
// by signal cannot pass for exit status 0.
struct BoxRun {
  int status = -1;
  std::string out;
};

// Runs the probe in a sandbox whose /opt/sys/lib is `lib` (the stand-in library folder).
BoxRun run_with_lib(const std::string& root, const std::string& lib,
                    const std::vector<std::string>& args) {
  // Everything after "--" is the command to run inside the sandbox; the options before it are for
  // the sandbox script itself.
  std::vector<std::string> cmd = {vyn::test::sourceDir() + "/tests/sandbox", "--root", root,
                                  "--lib", lib, "--bin", build_dir() + "/platform/bin", "--",
                                  probe()};
  cmd.insert(cmd.end(), args.begin(), args.end());
  std::string out = root + "/probe.out";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    std::vector<char*> argv;
    // The pointers refer to the strings in `cmd`, which must stay unchanged until execv; the null
    // pointer ends the list.
    for (auto& a : cmd) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which exit would run and flush a second time.
    _exit(127);
  }
  BoxRun r;
  int st = 0;
  // The check on `pid` matters after a failed fork: waitpid with -1 would wait for any child of
  // the test process.
  if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = readFile(out);
  return r;
}

// With no aa-audio or bt-audio file, Android Auto is chosen only if both the audio library and
// sndlink are there. If either is absent the mode is Bluetooth with connection 0 and the printed
// line names the reason.
TEST(SvAudioInSandbox, WithoutRoutingFileTheAudioLibraryAndSndlinkDecide) {
  VYN_REQUIRE_SANDBOX();
  vyn::test::TempDir tmp("vyn-sv-alib");
  const std::string base = tmp.path();
  struct Row {
    const char* name;
    bool a2i, sndlink;
    std::string out;
  } rows[] = {
      {"no audio library", false, true,
       "audio: Bluetooth (no /opt/sys/lib/liba2i_client.so on this VYN)\naudio_conn=0x0\n"
       "VYN_AUDIO_MODE=bt\n"},
      {"no sndlink", true, false, "audio: Bluetooth (no sndlink program)\naudio_conn=0x0\n"},
      {"both", true, true,
       "audio: Android Auto, connection 0xb8, A2I input_stereo_3\naudio_conn=0xb8\n"
       "VYN_AUDIO_MODE=browser\nVYN_SDR_DROP=2,4\nVYN_SNDLINK=/fs/ram3/vyn-aa-native/sndlink\n"
       "VYN_BROWSER_CONN=0xb8\n"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets its own root and library folder, because a library or sndlink left from an
    // earlier row would turn a missing-file case into the "both" case.
    std::string root = base + "/root" + std::to_string(n), lib = base + "/lib" + std::to_string(n);
    ++n;
    ASSERT_EQ(mkdir(lib.c_str(), 0755), 0);
    // An empty file is enough for the row that expects Android Auto, so the choice depends on the
    // file's presence and not on loading it.
    if (r.a2i) write_file(lib + "/liba2i_client.so", "");
    ASSERT_EQ(system(("mkdir -p '" + root + "/fs/ram3/vyn-aa-native'").c_str()), 0);
    if (r.sndlink) write_file(root + "/fs/ram3/vyn-aa-native/sndlink", "#!/bin/sh\n", 0755);
    BoxRun b = run_with_lib(root, lib, {"audio"});
    EXPECT_EQ(b.status, 0);
    // Compares only the beginning, since the probe may print further variables after the expected
    // lines. Output shorter than the expected text also compares unequal.
    EXPECT_EQ(b.out.compare(0, r.out.size(), r.out), 0) << b.out;
  }
}

// The switch lies only in the installation directory, not in the runtime directory, and must still
// lower the rate to 30. The result is written to the runtime directory all the same.
TEST(SvFrameRateInSandbox, InstallationDirectorySwitch) {
  VYN_REQUIRE_SANDBOX();
  vyn::test::Sandbox box;
  make_folders(box);
  write_file(box.host("/var/opt/hmi/data/rw/CorvaneRT/gpu.swdec"), "");
  auto r = box.run({probe(), "fps"});
  EXPECT_EQ(r.out, "30\n") << r.err;
  EXPECT_EQ(readFile(box.host("/fs/ram3/vyn-aa-native/video.fps")), "30\n");
}

// audio_route_cleanup with the real "./sndlink" on the bus simulator, whose ConnectionMaster
// (block 03 at 0x0110) answers the removals by a policy: which removals reach the car, which
// markers are left and what the clean-up log gets.
class SvCleanup : public ::testing::Test {
 protected:
  using Policy = vyn::sim::ConnectionMaster::Policy;

  // The simulator works in the folder that cleanup later passes as SIM_DIR, which is how sndlink
  // finds this bus. The answer policy is set before the bus starts, so no client can meet a
  // ConnectionMaster without one.
  void SetUp() override {
    sim_ = box_.root() + "/sim";
    ASSERT_EQ(mkdir(sim_.c_str(), 0755), 0);
    make_folders(box_);
    bus_ = std::make_unique<vyn::sim::CarBus>(sim_);
    // The bus owns the device; this is a borrowed pointer to it, valid as long as bus_ lives.
    master_ = static_cast<vyn::sim::ConnectionMaster*>(
        bus_->addDevice(std::make_unique<vyn::sim::ConnectionMaster>(0x0110)));
    answer(Policy::kGrant);
    ASSERT_TRUE(bus_->start());
  }
  std::string rt(const std::string& name) { return box_.host("/fs/ram3/vyn-aa-native/" + name); }
  // Not part of SetUp, because WithoutSndlinkMarkersStay needs the same fixture with no sndlink in
  // place.
  void install_sndlink() {
    ASSERT_EQ(symlink((vyn::test::binDir() + "/sndlink").c_str(), rt("sndlink").c_str()), 0);
  }
  // Sets the reply for function 0x054, the one `removals` expects in each message. The table
  // passes the same bytes for all kinds of answer; they show up as "refused: 41 03" in the row
  // with the error answer.
  void answer(Policy::Kind kind, std::vector<uint8_t> bytes = {}) {
    Policy p;
    p.kind = kind;
    p.bytes = std::move(bytes);
    master_->setPolicy(0x054, p);
  }
  void built(const char* marker, const char* conn) { write_file(rt(marker), std::string(conn) + "\n"); }
  // The bus library is named without its folder: sndlink finds it only through the library
  // path the clean-up gives it ("/opt/sys/lib" first).
  vyn::test::Sandbox::Result cleanup(const char* conn, std::vector<std::string> env) {
    // Put at the front so that a VYN_DSI_LIB given by the test comes later and takes its place;
    // OutputIsAppendedToTheCleanupLog depends on this.
    env.insert(env.begin(), "VYN_DSI_LIB=libsys_dsi_colibry.so.3");
    env.push_back("SIM_DIR=" + sim_);
    return box_.run({probe(), "cleanup", conn}, env);
  }
  // The removals that reached the ConnectionMaster from bus log line `from` on: the connection
  // of each, as four hexadecimal digits; each carries a handle 0x4Exx.
  std::vector<std::string> removals(size_t from) {
    std::vector<std::string> out;
    std::vector<std::string> log = bus_->log();
    for (size_t i = from; i < log.size(); ++i) {
      const std::string& l = log[i];
      if (l.find(" message client=") == std::string::npos) continue;
      EXPECT_NE(l.find("->0110 03/01 fkt=054 op=6 "), std::string::npos) << l;
      size_t at = l.find("payload=4e");
      EXPECT_NE(at, std::string::npos) << l;
      // "payload=" takes 8 characters and the handle the next 4, so the connection starts at
      // offset 12 and ends at 16: "payload=4e0100b8" gives "00b8". npos is ruled out first because
      // adding 16 to it would wrap around to a small number.
      if (at != std::string::npos && l.size() >= at + 16) out.push_back(l.substr(at + 12, 4));
    }
    return out;
  }
  // How many sndlink runs registered on the bus from log line `from` on.
  size_t runs(size_t from) {
    std::vector<std::string> log = bus_->log();
    size_t n = 0;
    for (size_t i = from; i < log.size(); ++i)
      if (log[i].find(" register name=VYNPROJ_SNDLINK ") != std::string::npos) ++n;
    return n;
  }
  bool exists(const std::string& name) { return access(rt(name).c_str(), F_OK) == 0; }

  // Members are destroyed in reverse order, so the bus goes before the sandbox object whose root
  // holds the simulator's folder.
  vyn::test::Sandbox box_;
  std::string sim_;
  std::unique_ptr<vyn::sim::CarBus> bus_;
  vyn::sim::ConnectionMaster* master_ = nullptr;
};

TEST_F(SvCleanup, RemovalsAndMarkers) {
  VYN_REQUIRE_SANDBOX();
  // `conn` is both the argument of the clean-up and the text of the route marker; the prompt
  // marker always holds 0xb8. In the split row the route is 0xf6 and VYN_PROMPT_CONN is 0xb8: one
  // removal, 00b8, goes out for the prompt, while the route loses its marker without any message.
  struct Row {
    const char* name;
    bool prompt_built, route_built;
    const char* conn;
    std::vector<std::string> env;
    Policy::Kind answer;
    std::vector<std::string> removed;  // connections asked to be removed, in order
    bool prompt_left, route_left;
    const char* log;  // a line of the clean-up log ("" for none)
  } rows[] = {
      {"route removed by sndlink", false, true, "0xb8", {}, Policy::kGrant, {"00b8"}, false,
       false, "granted\n"},
      {"no connection chosen: 0xb8", false, true, "0", {}, Policy::kGrant, {"00b8"}, false,
       false, "granted\n"},
      {"refused removal: the supervisor removes the marker", false, true, "0xb9", {},
       Policy::kErrorAck, {"00b9"}, false, false, "refused: 41 03\n"},
      {"0xf6 and 0xf9: only the marker goes", false, true, "0xf9", {}, Policy::kGrant, {}, false,
       false, ""},
      {"prompt and route of a split connection", true, true, "0xf6",
       {"VYN_PROMPT_CONN=0xb8", "VYN_SNDLINK_ANY=1"}, Policy::kGrant, {"00b8"}, false, false,
       "granted\n"},
      {"prompt connection left when no answer comes", true, false, "0xf6",
       {"VYN_PROMPT_CONN=0xb8"}, Policy::kSilent, {"00b8"}, false, false,
       "no answer within 3 s\n"},
      {"prompt connection as a decimal number", true, false, "0xf6", {"VYN_PROMPT_CONN=184"},
       Policy::kGrant, {"00b8"}, false, false, "granted\n"},
      {"no prompt connection set: the marker stays", true, false, "0xf6", {}, Policy::kGrant, {},
       true, false, ""},
      {"a connection sndlink refuses to touch", false, true, "0x1234", {}, Policy::kGrant, {},
       false, false,
       "connection 0x1234 refused: only the browser connections 0xb8..0xba are allowed\n"},
      {"nothing built", false, false, "0xb8", {}, Policy::kGrant, {}, false, false, ""},
  };
  install_sndlink();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // sndlink's output is appended to this log, so an earlier row's "granted" would otherwise
    // satisfy a later one.
    unlink(rt("sndlink-cleanup.log").c_str());
    answer(r.answer, {0x41, 0x03});
    // The bus keeps one growing log for the whole test. Taking its length before the clean-up
    // limits `removals` and `runs` to this row.
    size_t from = bus_->log().size();
    if (r.prompt_built) built("audio-prompt.built", "0xb8");
    if (r.route_built) built("audio-route.built", r.conn);
    auto res = cleanup(r.conn, r.env);
    EXPECT_EQ(res.status, 0) << res.err;
    std::string log = readFile(rt("sndlink-cleanup.log"));
    EXPECT_EQ(removals(from), r.removed) << log;
    // Each removal takes one sndlink run of its own. For 0x1234 both counts are 0: sndlink writes
    // its refusal to the log but never registers on the bus.
    EXPECT_EQ(runs(from), r.removed.size()) << log;
    // The rows without a log text are also those without a removal, so the other branch checks
    // that sndlink was not started for them.
    if (*r.log) {
      EXPECT_NE(log.find(r.log), std::string::npos) << log;
    } else if (r.removed.empty()) {
      EXPECT_EQ(log, "");  // nothing ran
    }
    EXPECT_EQ(exists("audio-prompt.built"), r.prompt_left);
    EXPECT_EQ(exists("audio-route.built"), r.route_left);
    // A removal never writes a failed marker.
    EXPECT_FALSE(exists("audio-route.failed"));
    EXPECT_FALSE(exists("audio-prompt.failed"));
    // One row leaves the prompt marker in place on purpose; it must not count as built in the next
    // row.
    unlink(rt("audio-prompt.built").c_str());
    unlink(rt("audio-route.built").c_str());
  }
}

TEST_F(SvCleanup, OutputIsAppendedToTheCleanupLog) {
  VYN_REQUIRE_SANDBOX();
  install_sndlink();
  built("audio-route.built", "0xb8");
  // No bus library at all: sndlink cannot start its client (status 4), the supervisor removes
  // the marker.
  auto first = cleanup("0xb8", {"VYN_DSI_LIB=/opt/sys/lib/none.so"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_FALSE(exists("audio-route.built"));
  EXPECT_NE(first.out.find("audio: removing connection 0xb8 failed (status 4); "
                           "audio-route.built removed"),
            std::string::npos)
      << first.out;
  // The failed first run cost the marker, and without a marker the second clean-up would have
  // nothing to remove.
  built("audio-route.built", "0xb8");
  cleanup("0xb8", {});
  std::string log = readFile(rt("sndlink-cleanup.log"));
  size_t failed = log.find("MOST client could not start: nothing sent\n");
  size_t granted = log.find("granted\n");
  // Both positions must be real before they are compared: npos is the largest value, so a missing
  // "granted" would pass the order check. If the second run had truncated the log, the first text
  // would be missing here.
  ASSERT_NE(failed, std::string::npos) << log;
  ASSERT_NE(granted, std::string::npos) << log;
  EXPECT_LT(failed, granted) << log;
  // Counts from the start of the bus log, which shows that the failed first run sent nothing.
  EXPECT_EQ(removals(0), std::vector<std::string>{"00b8"});
  EXPECT_FALSE(exists("audio-route.built"));
}

// Both connection numbers are valid here, so the absent program is all that prevents the removals.
// Unlike a removal that was tried and failed, this keeps both markers.
TEST_F(SvCleanup, WithoutSndlinkMarkersStay) {
  VYN_REQUIRE_SANDBOX();
  built("audio-prompt.built", "0xb8");
  built("audio-route.built", "0xb8");
  auto res = cleanup("0xb8", {"VYN_PROMPT_CONN=0xb8"});
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_TRUE(exists("audio-prompt.built"));
  EXPECT_TRUE(exists("audio-route.built"));
  EXPECT_EQ(runs(0), 0u);
}

// The prompt connection's text never reaches a shell or sndlink's command line: anything but a
// connection number 1..0xffff skips the removal (the marker goes, as after a failed one).
TEST_F(SvCleanup, HostilePromptConnectionIsNeverExecuted) {
  VYN_REQUIRE_SANDBOX();
  install_sndlink();
  const char* hostile[] = {
      "0xb8; touch /fs/ram3/pwned",  "$(touch /fs/ram3/pwned)", "`touch /fs/ram3/pwned`",
      "0xb8 && touch /fs/ram3/pwned", "0xb8 -r 0xb9",           "0xb8\ntouch /fs/ram3/pwned",
      "0x10000",                     "0",                       "",
  };
  for (const char* h : hostile) {
    SCOPED_TRACE(h);
    size_t from = bus_->log().size();
    built("audio-prompt.built", "0xb8");
    // The route serves as a control: its removal shows that sndlink and the bus work in this
    // round, so a missing prompt removal is due to the text alone.
    built("audio-route.built", "0xb8");
    auto res = cleanup("0xb8", {std::string("VYN_PROMPT_CONN=") + h});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(access(box_.host("/fs/ram3/pwned").c_str(), F_OK), 0) << "the text was executed";
    // Only the route's own removal ran: one sndlink on the bus, one removal of 0xb8.
    EXPECT_EQ(runs(from), 1u);
    // Reading only the number at the front of "0xb8; touch ..." would send a second 00b8 and fail
    // here.
    EXPECT_EQ(removals(from), std::vector<std::string>{"00b8"});
    EXPECT_FALSE(exists("audio-route.built"));
    EXPECT_FALSE(exists("audio-prompt.built"));
    // This line is in the probe's own output, not in the clean-up log that sndlink writes to.
    EXPECT_NE(res.out.find("VYN_PROMPT_CONN is not a connection number"), std::string::npos);
  }
}

}  // namespace
