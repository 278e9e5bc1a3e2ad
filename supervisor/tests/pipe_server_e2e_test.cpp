// vyn_pipe_server in the sandbox's network namespace, with curl, ffmpeg and a scripted client
// (pipe_peer.py) as its peers.
#include "pipe_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "h264_streams.h"
#include "sandbox_runner.h"
#include "stream_test_support.h"

namespace {

using vyn::pipesrv::kResponseHead;
using vyn::test::readFile;
using vyn::test::Sandbox;

const std::string kHead(kResponseHead);
const std::string kWork = "/fs/ram3/vyn-aa-native";
const std::string kReadyHex = "600:72656164790a";  // mode 0600, "ready\n"

// ---------------------------------------------------------------------------------------------
// The program in the sandbox

using vyn::test::peerScript;
using vyn::test::serverBin;

struct PeerRun {
  std::map<std::string, std::string> seen;
  std::string out, err, log, recv;
  int status = -1;
  int num(const std::string& key) const {
    auto it = seen.find(key);
    return it == seen.end() ? -999 : std::atoi(it->second.c_str());
  }
  std::string word(const std::string& key) const {
    auto it = seen.find(key);
    return it == seen.end() ? "<missing>" : it->second;
  }
  std::string why() const { return "peer:\n" + out + err + "server log:\n" + log; }
};

class ServerBox {
 public:
  ServerBox() {
    makeWorkDir(box_);
    mkfifo(work("annexb.fifo").c_str(), 0600);
  }
  std::string host(const std::string& inside) const { return box_.host(inside); }
  std::string work(const std::string& name) const { return host(kWork + "/" + name); }
  void put(const std::string& name, const std::string& data) const {
    std::ofstream(work(name), std::ios::binary) << data;
  }
  PeerRun peer(const std::vector<std::string>& steps, int timeout_ms = 60000) {
    std::vector<std::string> argv = {"/usr/bin/python3", peerScript(), serverBin()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    auto r = box_.run(argv, {}, timeout_ms);
    PeerRun p;
    p.status = r.status;
    p.out = r.out;
    p.err = r.err;
    p.log = readFile(work("server.log"));
    p.recv = readFile(work("recv.bin"));
    p.seen = vyn::test::parseSeen(r.out);
    return p;
  }
  Sandbox& box() { return box_; }

 private:
  Sandbox box_;
};

std::string randomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(PipeServerE2E, CurlGetsTheHeadAndExactlyTheFifoBytesAcrossAWriterReopen) {
  VYN_REQUIRE_SANDBOX();
  ServerBox sb;
  const std::string payload = randomBytes(600000, 1);
  sb.put("payload.bin", payload);
  // The writer closes the FIFO after the first part and opens it again for the second.
  auto p = sb.peer({"ready:before", "curl", "size:http.ready:6", "ready:served",
                    "write:payload.bin:0:250000", "sleep:300", "write:payload.bin:250000:350000",
                    "drain", "term", "clients"});
  ASSERT_EQ(p.status, 0) << p.why();
  EXPECT_EQ(p.word("listening"), "1");
  EXPECT_EQ(p.word("ready.before"), "none");
  EXPECT_EQ(p.word("ready.served"), kReadyHex);
  EXPECT_EQ(p.word("drained"), "1");
  EXPECT_EQ(p.num("server"), 0) << p.why();
  EXPECT_EQ(p.num("curl"), 0) << p.why();
  std::string got = readFile(sb.work("curl.bin"));
  ASSERT_GE(got.size(), 64u) << p.why();
  EXPECT_EQ(got.substr(0, 64), kHead);
  EXPECT_EQ(got.size() - 64, payload.size());
  EXPECT_TRUE(got.substr(64) == payload) << "the body differs from the bytes written";
}

std::vector<std::string> crcColumn(const std::string& framecrc) {
  // Lines "stream, dts, pts, duration, size, crc"; comment lines start with '#'.
  std::vector<std::string> out;
  std::istringstream in(framecrc);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto a = line.rfind(',');
    auto b = line.rfind(',', a - 1);
    out.push_back(line.substr(b + 1));  // size and crc
  }
  return out;
}

TEST(PipeServerE2E, FfmpegDecodesEveryFrameOfTheStream) {
  VYN_REQUIRE_SANDBOX();
  ServerBox sb;
  const std::string stream = sb.work("stream.h264");
  const vyn::test::X264Stream made{320, 240, 60, 25, "testsrc=size=%Wx%H:rate=%R",
                                   "--profile baseline --keyint 15"};
  std::string why;
  ASSERT_TRUE(vyn::test::makeX264Stream(stream, made, &why)) << why;
  std::string ref = sb.work("ref.crc");
  std::string decode = "ffmpeg -nostdin -hide_banner -loglevel error -f h264 -i '" + stream +
                       "' -f framecrc -y '" + ref + "'";
  ASSERT_EQ(std::system(decode.c_str()), 0);
  auto want = crcColumn(readFile(ref));
  ASSERT_EQ(want.size(), 60u);

  auto p = sb.peer({"ffmpeg", "size:http.ready:6", "write:stream.h264", "drain", "term",
                    "clients"});
  ASSERT_EQ(p.status, 0) << p.why();
  EXPECT_EQ(p.word("drained"), "1");
  EXPECT_EQ(p.num("server"), 0) << p.why();
  EXPECT_EQ(p.num("ffmpeg"), 0) << p.why();
  EXPECT_EQ(crcColumn(readFile(sb.work("frames.crc"))), want) << p.why();
}

struct ClientCase {
  const char* name;
  std::vector<std::string> steps;
  int server;           // exit status
  bool head;            // the client got the response head (and nothing else)
  const char* ready;    // final ready file: "none", kReadyHex or "old" (left as it was)
  bool old_ready = false;
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class PipeServerClients : public testing::TestWithParam<ClientCase> {};

TEST_P(PipeServerClients, RequestPhase) {
  VYN_REQUIRE_SANDBOX();
  const ClientCase& c = GetParam();
  ServerBox sb;
  if (c.old_ready) sb.put("http.ready", "old\n");
  auto p = sb.peer(c.steps);
  ASSERT_EQ(p.status, 0) << p.why();
  EXPECT_EQ(p.num("server"), c.server) << p.why();
  EXPECT_EQ(p.recv, c.head ? kHead : std::string()) << p.why();
  if (std::string(c.ready) == "old") {
    EXPECT_EQ(readFile(sb.work("http.ready")), "old\n");
  } else {
    EXPECT_EQ(p.word("ready.end"), c.ready) << p.why();
  }
  if (p.seen.count("ready.connected")) {
    EXPECT_EQ(p.word("ready.connected"), "none");
  }
  if (p.seen.count("term_ms")) {
    // A stop is seen at once, not after one of the waits of the request phase (5 s).
    EXPECT_GE(p.num("term_ms"), 0);
    EXPECT_LT(p.num("term_ms"), 2000);
  }
}

const std::string kGet = "send:GET /live.h264 HTTP/1.0\\r\\n";

INSTANTIATE_TEST_SUITE_P(
    Table, PipeServerClients,
    testing::Values(
        ClientCase{"SplitOverThreePackets",
                   {"connect", "sleep:300", "ready:connected", kGet, "sleep:150",
                    "send:Host: 127.0.0.1:18765\\r\\n", "sleep:150", "send:\\r\\n", "recv:64",
                    "sleep:100", "ready:end", "term"},
                   0, true, kReadyHex.c_str()},
        ClientCase{"EmptyLineEndsExactlyAtTheLimit",
                   {"connect", "fill:4091:A", "send:\\r\\n\\r\\n", "recv:64", "sleep:100",
                    "ready:end", "term"},
                   0, true, kReadyHex.c_str()},
        ClientCase{"NoEmptyLineIn4095Bytes",
                   {"connect", "fill:4095:A", "eof", "ready:end"}, 3, false, "none"},
        ClientCase{"SilentClient", {"connect", "eof", "ready:end"}, 3, false, "none"},
        ClientCase{"SilenceAfterPartOfTheHead", {"connect", kGet, "eof", "ready:end"}, 3, false,
                   "none"},
        ClientCase{"ClientLeavesDuringTheHead",
                   {"connect", kGet, "close", "sleep:500", "ready:end"}, 3, false, "none"},
        ClientCase{"ReadyFileAlreadyThere",
                   {"connect", kGet, "send:\\r\\n", "eof"}, 3, true, "old", true},
        ClientCase{"StopWhileWaitingForTheClient", {"sleep:200", "term", "ready:end"}, 0, false,
                   "none"},
        ClientCase{"StopDuringTheRequest",
                   {"connect", kGet, "sleep:200", "term", "ready:end"}, 0, false, "none"},
        ClientCase{"StopWhileTheFifoHasNoWriter",
                   {"connect", kGet, "send:\\r\\n", "recv:64", "sleep:500", "term", "ready:end"},
                   0, true, kReadyHex.c_str()},
        ClientCase{"InterruptWhileTheFifoHasNoWriter",
                   {"connect", kGet, "send:\\r\\n", "recv:64", "sleep:200", "term:INT",
                    "ready:end"},
                   0, true, kReadyHex.c_str()}),
    [](const testing::TestParamInfo<ClientCase>& i) { return std::string(i.param.name); });

TEST(PipeServerE2E, SecondClientIsRefused) {
  VYN_REQUIRE_SANDBOX();
  ServerBox sb;
  auto p = sb.peer({"connect", kGet, "send:\\r\\n", "recv:64", "connect2", "term"});
  ASSERT_EQ(p.status, 0) << p.why();
  EXPECT_EQ(p.recv, kHead);
  EXPECT_EQ(p.word("second"), "refused") << p.why();
  EXPECT_EQ(p.num("server"), 0);
}

TEST(PipeServerE2E, ClientThatStopsReadingEndsTheServerWithZero) {
  VYN_REQUIRE_SANDBOX();
  ServerBox sb;
  auto p = sb.peer({"connect", kGet, "send:\\r\\n", "recv:64", "flood"});
  ASSERT_EQ(p.status, 0) << p.why();
  EXPECT_GT(p.num("flood"), 0) << p.why();
  EXPECT_EQ(p.num("server"), 0) << p.why();
  EXPECT_NE(p.log.find("client gone"), std::string::npos) << p.why();
}

TEST(PipeServerE2E, SetUpFailuresGiveTwo) {
  VYN_REQUIRE_SANDBOX();
  Sandbox box;
  const std::string bin = serverBin();
  makeWorkDir(box);
  mkfifo(box.host(kWork + "/annexb.fifo").c_str(), 0600);
  std::ofstream(box.host(kWork + "/plain.file")) << "x";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const std::string holdPort =
      "import socket, subprocess, sys\n"
      "s = socket.socket(); s.bind(('127.0.0.1', 18765)); s.listen(1)\n"
      "sys.exit(subprocess.call(sys.argv[1:]))\n";
  const Case cases[] = {
      {"no arguments", {bin}},
      {"one argument", {bin, "annexb.fifo"}},
      {"three arguments", {bin, "annexb.fifo", "http.ready", "x"}},
      {"missing FIFO", {bin, "missing.fifo", "http.ready"}},
      {"not a FIFO", {bin, "plain.file", "http.ready"}},
      {"port taken", {"/usr/bin/python3", "-c", holdPort, bin, "annexb.fifo", "http.ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = box.run(c.argv, {}, 10000);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(access(box.host(kWork + "/http.ready").c_str(), F_OK), 0);
  }
}

}  // namespace
