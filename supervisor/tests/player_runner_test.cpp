// vyn_player_runner in the sandbox with the NmeCmdLine stand-in as its player: argument vectors
// by sink, limits, stops and grace, exit statuses and the end line; then the whole local video path
// (FIFO-to-HTTP server, runner, player) for a screen sink and for a raw-frame FIFO.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "h264_streams.h"
#include "sandbox_runner.h"
#include "stream_test_support.h"

namespace {

using vyn::test::readFile;
using vyn::test::Sandbox;

const std::string kWork = "/fs/ram3/vyn-aa-native";
const std::string kPlayer = kWork + "/NmeCmdLine";
const std::string kUrl = "http://127.0.0.1:18765/live.h264";
const std::string kQuery =
    "?video-output-id=1&video-output-aspect-x=1&video-output-aspect-y=1&video-window-class="
    "CinemoVideo1_TaskA,CinemoVideo1_TaskB&video-subpicture-window-class=CinemoSubpicture1_TaskA,"
    "CinemoSubpicture1_TaskB";

std::string runnerBin() { return vyn::test::binDir() + "/vyn_player_runner"; }

using Argv = std::vector<std::string>;

class RunnerBox {
 public:
  RunnerBox() {
    vyn::test::makeWorkDir(box_);
    sim_ = box_.root() + "/sim";
    mkdir(sim_.c_str(), 0755);
    std::string link = vyn::test::platformBinDir() + "/NmeCmdLine";
    if (symlink(link.c_str(), work("NmeCmdLine").c_str()) != 0) ADD_FAILURE() << "no player link";
  }
  std::string work(const std::string& name) const { return box_.host(kWork + "/" + name); }
  std::vector<std::string> env(const std::vector<std::string>& more) const {
    std::vector<std::string> e = {"SIM_DIR=" + sim_};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }
  Sandbox::Result run(const Argv& args, const std::vector<std::string>& more_env = {}) {
    Argv argv = {runnerBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return box_.run(argv, env(more_env), 30000);
  }
  pid_t start(const Argv& args, const std::vector<std::string>& more_env) {
    Argv argv = {runnerBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return box_.start(argv, env(more_env), log());
  }
  std::string log() const { return box_.root() + "/runner.log"; }
  // Every start of the player: its argument vector.
  std::vector<Argv> playerRuns() const {
    std::vector<Argv> runs;
    std::istringstream in(readFile(sim_ + "/nme-argv.bin"));
    std::string line;
    while (std::getline(in, line)) {
      Argv a;
      size_t from = 0;
      for (size_t z; (z = line.find('\0', from)) != std::string::npos; from = z + 1)
        a.push_back(line.substr(from, z - from));
      runs.push_back(a);
    }
    return runs;
  }
  std::string events() const { return readFile(sim_ + "/nme-events.log"); }
  bool waitEvent(const std::string& what, int ms) const {
    for (int waited = 0; waited < ms; waited += 10) {
      if (events().find(what) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }
  Sandbox& box() { return box_; }
  const std::string& sim() const { return sim_; }

 private:
  Sandbox box_;
  std::string sim_;
};

std::string lastLine(const std::string& out) {
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

std::string endLine(int forced, int status) {
  return "DECODE_CLIENT_END forced=" + std::to_string(forced) +
         " status=" + std::to_string(status);
}

Argv screenArgs(const std::string& region, const std::string& width) {
  Argv a = {"NmeCmdLine", "-a0", "-wd", "0", "-wi", "0", "-wm", "0", "-vd", "NmeDeviceScreen",
            "-vi", kQuery, "-vf"};
  if (!region.empty()) {
    a.push_back("-vr");
    a.push_back(region);
  }
  Argv tail = {"-va", "3", "-x", width, "-y", "480", "-xx", "0", "-yy", "0", "-i", "-ic", kUrl};
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

TEST(PlayerRunner, EachSinkGetsItsArgumentVector) {
  VYN_REQUIRE_SANDBOX();
  ASSERT_EQ(kQuery.size(), 201u);
  const std::string raw = kWork + "/raw.fifo";
  struct Case {
    std::string sink;
    bool raw_on_hw;
    Argv expect;
  };
  const Case cases[] = {
      {"screen1280", false, screenArgs("0,0,1000,667", "1280")},
      {"screenfull", false, screenArgs("", "1280")},
      {"screen720", false, screenArgs("0,0,1000,667", "800")},
      {"screencenter", false, screenArgs("", "800")},
      {"screen", false, screenArgs("0,0,1000,625", "800")},
      {"Screen", false,  // names are whole, case-sensitive texts: anything else is a file sink
       {"NmeCmdLine", "-n", "-a0", "-wd", "0", "-wi", "0", "-wm", "0", "-i", "-ic", "-dv",
        "Screen", kUrl}},
      {raw, false,
       {"NmeCmdLine", "-n", "-a0", "-wd", "0", "-wi", "0", "-wm", "0", "-i", "-ic", "-dv", raw,
        kUrl}},
      {raw, true,
       {"NmeCmdLine", "-n", "-a0", "-wd", "1", "-wi", "0", "-wm", "0", "-i", "-ic", "-dv", raw,
        kUrl}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sink + (c.raw_on_hw ? " with gpuraw.hw" : ""));
    RunnerBox rb;
    if (c.raw_on_hw) std::ofstream(rb.work("gpuraw.hw")) << "";
    auto r = rb.run({"0", kPlayer, kUrl, c.sink}, {"SIM_NME_MODE=exit:0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lastLine(r.out), endLine(0, 0));
    auto runs = rb.playerRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], c.expect);
  }
}

TEST(PlayerRunner, BadArgumentsGiveTwoAndStartNothing) {
  VYN_REQUIRE_SANDBOX();
  const Argv cases[] = {
      {"3601", kPlayer, kUrl, "screen"},
      {"-1", kPlayer, kUrl, "screen"},
      {"5x", kPlayer, kUrl, "screen"},
      {"", kPlayer, kUrl, "screen"},
      {"+5", kPlayer, kUrl, "screen"},
      {" 5", kPlayer, kUrl, "screen"},
      {"0x10", kPlayer, kUrl, "screen"},
      {"4294967297", kPlayer, kUrl, "screen"},
      {"0", kPlayer, kUrl},
      {"0", kPlayer, kUrl, "screen", "extra"},
      {},
  };
  RunnerBox rb;
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? std::string("no arguments") : "limit '" + args[0] + "'");
    auto r = rb.run(args, {"SIM_NME_MODE=exit:0"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out.find("DECODE_CLIENT_END"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(rb.playerRuns().empty());
  // The edges of the range are taken.
  EXPECT_EQ(rb.run({"3600", kPlayer, kUrl, "screen"}, {"SIM_NME_MODE=exit:0"}).status, 0);
  EXPECT_EQ(rb.run({"0000", kPlayer, kUrl, "screen"}, {"SIM_NME_MODE=exit:0"}).status, 0);
  EXPECT_EQ(rb.playerRuns().size(), 2u);
}

TEST(PlayerRunner, ThePlayersOwnEndIsPassedOn) {
  VYN_REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::string player;
    std::string mode;
    int status;
    int raw;
  };
  const Case cases[] = {
      {"exit code", kPlayer, "exit:3", 3, 3 << 8},
      {"crash", kPlayer, "crash", 128 + SIGSEGV, SIGSEGV},  // no core: the limit is 0
      {"exec failed", kWork + "/missing-player", "exit:0", 127, 127 << 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerBox rb;
    auto r = rb.run({"0", c.player, kUrl, "screen"}, {"SIM_NME_MODE=" + c.mode});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(lastLine(r.out), endLine(0, c.raw)) << r.out;
  }
}

// Whatever the runner got from its own parent (signals ignored as under nohup, a blocked mask),
// and whatever it sets for itself (SIGPIPE ignored, SIGTERM held back while it forks), the player
// starts with every signal at its default action and nothing blocked.
TEST(PlayerRunner, PlayerLeadsItsOwnGroupWithoutCoreFilesOrInheritedSignals) {
  VYN_REQUIRE_SANDBOX();
  struct Row {
    const char* name;
    const char* parent;  // Python run before the runner, in the process that executes it
  } rows[] = {
      {"plain start", ""},
      {"under nohup with more ignored and blocked",
       "signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
       "signal.signal(signal.SIGQUIT, signal.SIG_IGN)\n"
       "signal.signal(signal.SIGUSR2, signal.SIG_IGN)\n"
       "signal.signal(signal.SIGTSTP, signal.SIG_IGN)\n"
       "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGALRM})\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunnerBox rb;
    std::string py = std::string("import os, signal, sys\n") + row.parent +
                     "os.execv(sys.argv[1], sys.argv[1:])\n";
    Argv argv = {"/usr/bin/python3", "-c", py, runnerBin(), "0", kPlayer, kUrl, "screen"};
    auto r = rb.box().run(argv, rb.env({"SIM_NME_MODE=exit:0"}), 30000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string ev = rb.events();
    auto field = [&](const std::string& key) {
      size_t at = ev.find(" " + key + "=");
      if (at == std::string::npos) return std::string("<missing>");
      at += key.size() + 2;
      return ev.substr(at, ev.find_first_of(" \n", at) - at);
    };
    EXPECT_EQ(field("pid"), field("pgid")) << ev;
    EXPECT_EQ(field("core"), "0/0") << ev;
    EXPECT_EQ(field("sigign"), "0000000000000000") << ev;
    EXPECT_EQ(field("sigblk"), "0000000000000000") << ev;
  }
}

TEST(PlayerRunner, TimeLimitEndsAnObedientPlayer) {
  VYN_REQUIRE_SANDBOX();
  RunnerBox rb;
  auto r = rb.run({"1", kPlayer, kUrl, "screen"}, {"SIM_NME_MODE=hold"});
  EXPECT_EQ(r.status, 124) << r.out << r.err;
  EXPECT_EQ(lastLine(r.out), endLine(1, 0)) << r.out;
  EXPECT_NE(rb.events().find("term\n"), std::string::npos) << rb.events();
}

TEST(PlayerRunner, StopEndsAnObedientPlayer) {
  VYN_REQUIRE_SANDBOX();
  RunnerBox rb;
  pid_t pid = rb.start({"0", kPlayer, kUrl, "screen"}, {"SIM_NME_MODE=hold"});
  ASSERT_TRUE(rb.waitEvent("ready\n", 10000)) << readFile(rb.log());
  ASSERT_TRUE(rb.box().signal(pid, SIGTERM));
  EXPECT_EQ(rb.box().wait(pid, 10000), 124) << readFile(rb.log());
  EXPECT_EQ(lastLine(readFile(rb.log())), endLine(1, 0)) << readFile(rb.log());
}

TEST(PlayerRunner, PlayerIgnoringSigtermIsKilledAfterTheGraceOrAtASecondStop) {
  VYN_REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    int second;  // second stop signal, 0 for none
  };
  for (const Case& c : {Case{"grace", 0}, Case{"second stop", SIGINT}}) {
    SCOPED_TRACE(c.name);
    RunnerBox rb;
    pid_t pid = rb.start({"0", kPlayer, kUrl, "screen"},
                         {"SIM_NME_MODE=hold", "SIM_NME_TERM=ignore"});
    ASSERT_TRUE(rb.waitEvent("ready\n", 10000)) << readFile(rb.log());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(rb.box().signal(pid, SIGTERM));
    if (c.second != 0) {
      std::string log;
      for (int i = 0; i < 500 && log.find("SIGTERM to the player") == std::string::npos; ++i) {
        usleep(10000);
        log = readFile(rb.log());
      }
      ASSERT_TRUE(rb.box().signal(pid, c.second));
    }
    EXPECT_EQ(rb.box().wait(pid, 15000), 124) << readFile(rb.log());
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(lastLine(readFile(rb.log())), endLine(2, SIGKILL)) << readFile(rb.log());
    // The grace is 4 s: killed after it when nothing else comes, at once on a second stop.
    if (c.second == 0) {
      EXPECT_GE(waited, 3500) << "killed before the grace time was over";
    } else {
      EXPECT_LT(waited, 3500) << "the second stop waited for the grace time";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The local video path: server, runner and player in one network namespace.

TEST(PlayerRunnerPath, ScreenSinkPlaysExactlyTheFifoBytes) {
  VYN_REQUIRE_SANDBOX();
  RunnerBox rb;
  mkfifo(rb.work("annexb.fifo").c_str(), 0600);
  std::string payload(400000, '\0');
  std::mt19937 rng(3);
  for (auto& ch : payload) ch = static_cast<char>(rng());
  std::ofstream(rb.work("payload.bin"), std::ios::binary) << payload;
  const std::string runner = runnerBin() + " 0 " + kPlayer + " " + kUrl + " screen1280";
  // The server's stop closes the stream; the player ends by itself at its end, and so the runner.
  auto r = rb.box().run({"/usr/bin/python3", vyn::test::peerScript(), vyn::test::serverBin(), "spawn:runner:" + runner,
                         "size:http.ready:6", "write:payload.bin", "drain", "term",
                         "reap:runner"},
                        rb.env({}), 60000);
  auto seen = vyn::test::parseSeen(r.out);
  std::string runner_log = readFile(rb.work("runner.log"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(seen["server"], "0");
  EXPECT_EQ(seen["runner"], "0") << runner_log;
  EXPECT_EQ(lastLine(runner_log), endLine(0, 0));
  EXPECT_TRUE(readFile(rb.sim() + "/nme-stream.h264") == payload) << rb.events();
}

TEST(PlayerRunnerPath, RawSinkGetsEveryFrameAtTheSinkSize) {
  VYN_REQUIRE_SANDBOX();
  RunnerBox rb;
  mkfifo(rb.work("annexb.fifo").c_str(), 0600);
  mkfifo(rb.work("raw.fifo").c_str(), 0600);
  const std::string stream = rb.work("stream.h264");
  const vyn::test::X264Stream made{320, 240, 30, 25, "testsrc=size=%Wx%H:rate=%R",
                                   "--profile baseline --keyint 10"};
  std::string why;
  ASSERT_TRUE(vyn::test::makeX264Stream(stream, made, &why)) << why;
  const std::string ref = rb.work("ref.yuv");
  std::string decode = "ffmpeg -nostdin -hide_banner -loglevel error -f h264 -i '" + stream +
                       "' -f rawvideo -pix_fmt yuv420p -s 800x480 -y '" + ref + "'";
  ASSERT_EQ(std::system(decode.c_str()), 0);
  const size_t frame = 800 * 480 * 3 / 2;
  ASSERT_EQ(vyn::test::readFile(ref).size(), 30 * frame);

  const std::string runner = runnerBin() + " 0 " + kPlayer + " " + kUrl + " " + kWork + "/raw.fifo";
  auto r = rb.box().run({"/usr/bin/python3", vyn::test::peerScript(), vyn::test::serverBin(),
                         "spawn:consumer:cat raw.fifo > raw.out", "spawn:runner:" + runner,
                         "size:http.ready:6", "write:stream.h264", "drain", "term",
                         "reap:runner", "reap:consumer"},
                        rb.env({}), 60000);
  auto seen = vyn::test::parseSeen(r.out);
  std::string runner_log = readFile(rb.work("runner.log"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(seen["server"], "0");
  EXPECT_EQ(seen["runner"], "0") << runner_log << rb.events();
  EXPECT_EQ(seen["consumer"], "0");
  EXPECT_EQ(lastLine(runner_log), endLine(0, 0));
  std::string got = readFile(rb.work("raw.out"));
  EXPECT_EQ(got.size(), 30 * frame);
  EXPECT_TRUE(got == readFile(ref)) << "the raw frames differ from decoding the file directly";
}

}  // namespace
