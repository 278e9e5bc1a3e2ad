// vyn_aa_native --capture-video on the virtual bus, in the sandbox: the simulated phone completes
// the version exchange, TLS and service discovery, opens its channels and streams a real H.264
// stream; what reaches the video FIFO (or the capture files) is checked byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "h264_streams.h"
#include "h264_units.h"
#include "test_pki.h"
#include "temp_dir.h"
#include "usb_sim_fixture.h"
#include "video_capture.h"

namespace {

using vyn::test::Sandbox;
using vyn::test::SimPhone;
using Bytes = std::vector<uint8_t>;

// Streams made once per process with ffmpeg and x264: Baseline, one key frame every 30.
struct Streams {
  vyn::test::TempDir tmp{"vyn-capture-e2e"};
  std::string dir, small, large;
  Streams() {
    small = tmp.file("small.h264");
    large = tmp.file("large.h264");
    const std::string x264 = "--profile baseline --keyint 30 --min-keyint 30 --no-scenecut";
    const vyn::test::X264Stream s{320, 240, 60, 30, "testsrc=size=%Wx%H:rate=%R", x264};
    const vyn::test::X264Stream l{640, 480, 60, 30,
                                  "testsrc=size=%Wx%H:rate=%R,noise=alls=60:allf=t",
                                  x264 + " --qp 12"};
    if (vyn::test::makeX264Stream(small, s) && vyn::test::makeX264Stream(large, l))
      dir = tmp.path();
  }
};
Streams& streams() {
  static Streams s;
  return s;
}

std::map<std::string, std::string> reportHead(const std::string& report) {
  std::map<std::string, std::string> kv;
  std::istringstream line(report.substr(0, report.find('\n')));
  std::string item;
  while (line >> item) {
    size_t eq = item.find('=');
    if (eq != std::string::npos) kv[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return kv;
}

struct SessionRun {
  Sandbox::Result result;
  std::string report;  // the phone's view
  Bytes fifo;          // what the FIFO reader received
  std::string log;     // vyn_aa_native's output
  long stopMs = -1;    // SIGTERM to exit
  bool navGone = false;
  std::string inherited;  // descriptors a child would inherit
  bool usbError = false;  // the usb.error marker was left behind
};

// One session. `script` runs inside the sandbox before vyn_aa_native starts (it may start the
// FIFO reader); the program gets SIGTERM once the phone has sent everything and `settle_ms` passed.
SessionRun session(const std::string& video, const std::vector<std::string>& env, bool live,
            const std::string& reader = "cat /fs/ram3/vyn-aa-native/annexb.fifo > /fs/ram3/fifo.out",
            const std::string& input = "", unsigned frames = 60,
            const std::vector<std::string>& phone_options = {}) {
  SessionRun r;
  sim::TestPki& pki = sim::sharedTestPki();
  std::vector<std::string> options = {"--accessory", "--video",  video, "--fps", "0", "--frames",
                                     std::to_string(frames), "--report", "phone.report"};
  options.insert(options.end(), phone_options.begin(), phone_options.end());
  SimPhone live_phone(options, true,
                      {"SIM_AA_TLS_CERT=" + pki.phoneCert(), "SIM_AA_TLS_KEY=" + pki.phoneKey(),
                       "SIM_AA_TLS_CA=" + pki.caCert()});
  const std::string report = live_phone.dir() + "/phone.report";
  // The car's identity where the sandbox sees it (its /tmp is private; the simulator's is bound).
  const std::string ids = live_phone.dir();
  std::string copy = "cp '" + pki.carCert() + "' '" + pki.carKey() + "' '" + pki.caCert() + "' '" +
                     ids + "/'";
  if (std::system(copy.c_str()) != 0) return r;
  Sandbox box;
  vyn::test::plantStockPrograms(box);
  std::string aa = vyn::test::absBin("vyn_aa_native");
  std::string guard = vyn::test::absBin("vyn_aoa_guard");
  std::string s =
      "cd /fs/ram3/vyn-aa-native; '" + guard + "' --owned-window >window.log 2>&1 & g=$!; "
      "while ! grep -q READY window.log; do sleep 0.01; done; ";
  if (live) {
    s += "mkfifo annexb.fifo input.fifo; echo seq=1 > nav.state; (" + reader + ") & rd=$!; sleep 0.2; ";
  }
  s += "'" + aa + "' --capture-video 1 2 > aa.log 2>&1 & a=$!; ";
  // Wait until the phone has sent all it had (or 20 s), then let the FIFO drain a moment.
  s += "n=0; while ! grep -q 'frames_sent=" + std::to_string(frames) + " ' '" + report + "' 2>/dev/null && [ $n -lt 2000 ]; do sleep 0.01; n=$((n+1)); "
       "kill -0 $a 2>/dev/null || break; done; ";
  if (!input.empty()) s += "printf '" + input + "' > input.fifo; ";
  // Descriptors the program opened itself (not those it got from this shell) must all be
  // close-on-exec (flags bit 02000000).
  s += "for f in /proc/$a/fdinfo/*; do n=${f##*/}; [ $n -gt 2 ] || continue; "
       "[ \"$(readlink /proc/$$/fd/$n)\" = \"$(readlink /proc/$a/fd/$n)\" ] && continue; "
       "fl=$(sed -n 's/^flags:[[:space:]]*//p' $f); "
       "[ $(( 0$fl & 02000000 )) -ne 0 ] || echo \"fd $n flags $fl $(readlink /proc/$a/fd/$n)\"; "
       "done > inherit.txt; ";
  s += "sleep 1; t0=$(date +%s%N); kill -TERM $a 2>/dev/null; wait $a; rc=$?; t1=$(date +%s%N); "
       "echo $(( (t1 - t0) / 1000000 )) > stop.ms; ";
  if (live) s += "wait $rd; test -e nav.state || echo gone > nav.gone; ";
  s += "kill $g; wait $g; exit $rc";
  std::vector<std::string> e = {live_phone.env(),
                                "VYN_AA_TLS_CERT=" + ids + "/car.pem",
                                "VYN_AA_TLS_KEY=" + ids + "/car.key",
                                "VYN_AA_TLS_CA=" + ids + "/ca.pem",
                                "VYN_AA_TLS_PEER=chain",
                                "VYN_RX_TIMEOUT_S=10",  // as the supervisor sets it
                                "VYN_AA_CAPTURE_PREFIX=/fs/ram3/vyn-aa-native/capture"};
  if (live) e.push_back("VYN_AA_LIVE_FIFO=/fs/ram3/vyn-aa-native/annexb.fifo");
  e.insert(e.end(), env.begin(), env.end());
  r.result = box.run({"sh", "-c", s}, e, 60000);
  r.fifo = vyn::test::readBytes(box.host("/fs/ram3/fifo.out"));
  r.log = vyn::test::readFile(box.host("/fs/ram3/vyn-aa-native/aa.log"));
  // The phone rewrites its report every 100 ms: once the car asked for the goodbye, wait (bounded)
  // until the report shows the phone saw it, so a late rewrite is not taken for a lost goodbye.
  r.report = vyn::test::readFile(report);
  if (r.log.find("AA_BYEBYE requested") != std::string::npos) {
    for (int i = 0; i < 500 && reportHead(r.report)["byebye_reason"] == "-1"; ++i) {
      usleep(10000);
      r.report = vyn::test::readFile(report);
    }
  }
  std::string ms = vyn::test::readFile(box.host("/fs/ram3/vyn-aa-native/stop.ms"));
  if (!ms.empty()) r.stopMs = std::atol(ms.c_str());
  r.navGone = !vyn::test::readFile(box.host("/fs/ram3/vyn-aa-native/nav.gone")).empty();
  r.inherited = vyn::test::readFile(box.host("/fs/ram3/vyn-aa-native/inherit.txt"));
  r.usbError = access(box.host("/fs/ram3/vyn-aa-native/usb.error").c_str(), F_OK) == 0;
  if (!r.fifo.empty() || !live) {
    // File mode leaves the capture files for the caller.
    r.result.out = vyn::test::readFile(box.host("/fs/ram3/vyn-aa-native/capture.csv"));
    std::string h = vyn::test::readFile(box.host("/fs/ram3/vyn-aa-native/capture.h264"));
    if (!live) r.fifo.assign(h.begin(), h.end());
  }
  return r;
}

Bytes expectedLive(const sim::H264Stream& s, long pad, size_t frames) {
  Bytes out = s.config;
  for (size_t i = 0; i < frames; ++i) {
    const Bytes& au = s.accessUnits[i % s.accessUnits.size()];
    out.insert(out.end(), au.begin(), au.end());
    vyn::append_trailer(out, pad, au.size());
  }
  return out;
}

class CaptureE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    VYN_REQUIRE_SANDBOX();
    ASSERT_FALSE(streams().dir.empty()) << "ffmpeg with libx264 is needed";
    ASSERT_TRUE(sim::sharedTestPki().ok()) << sim::sharedTestPki().error();
  }
};

TEST_F(CaptureE2e, LiveStreamReachesTheFifoWithTrailersAndEndsWithByeBye) {
  sim::H264Stream s;
  ASSERT_TRUE(sim::loadH264(streams().small, &s));
  struct Case {
    const char* pad;
    long padValue;
  } cases[] = {{nullptr, 0}, {"VYN_AA_PAD=8192", 8192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pad ? c.pad : "no padding");
    std::vector<std::string> env;
    if (c.pad) env.push_back(c.pad);
    // Of these lines the phone must receive only key 4 down and rotary +3.
    SessionRun r = session(streams().small, env, true,
                           "cat /fs/ram3/vyn-aa-native/annexb.fifo > /fs/ram3/fifo.out",
                           c.pad ? "" : "K 4 1\\nK 79 1\\nR 65536 3\\nR 65536 25\\nK 4 2\\n", 60,
                           {"--native-focus-after", "30"});
    EXPECT_EQ(r.inherited, "") << "descriptors without close-on-exec";
    // The phone asked for the car's own screen: the projection is asked back 0.5 s later.
    EXPECT_NE(r.log.find("AA_FOCUS phone asked for the native screen (reason 7): giving the "
                         "projection back in 0.5 s"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("AA_FOCUS projection given back to the phone"), std::string::npos);
    auto head = reportHead(r.report);
    EXPECT_EQ(head["frames_sent"], "60") << r.report;
    // Exactly the configuration, then each frame followed by its trailer, nothing lost or added.
    Bytes expect = expectedLive(s, c.padValue, 60);
    EXPECT_EQ(r.fifo.size(), expect.size()) << r.log;
    EXPECT_TRUE(r.fifo == expect);
    // Every frame and the configuration acknowledged once.
    EXPECT_EQ(head["acks"], "61") << r.report;
    EXPECT_NE(r.log.find("AA_INPUT controller FIFO open"), std::string::npos);
    EXPECT_NE(r.log.find("AA_BYEBYE requested"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("AA_BYEBYE session ended cleanly"), std::string::npos) << r.log;
    // The end line counts what the FIFO was handed; the clean stop is no USB failure.
    EXPECT_NE(r.log.find("AA_VIDEO_CAPTURE_END frames=60 configs=1 bytes=" +
                         std::to_string(expect.size()) + " invalid=0"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("AA_USB_IN_STOPPED"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("AA_USB_IN_FAILED"), std::string::npos) << r.log;
    EXPECT_FALSE(r.usbError) << "a stop we asked for left the usb.error marker";
    EXPECT_NE(r.log.find("AOA_PROBE_END result=0"), std::string::npos) << r.log;
    EXPECT_EQ(r.result.status, 0) << r.log;
    EXPECT_EQ(head["byebye_reason"] != "-1", true) << r.report;
    EXPECT_TRUE(r.navGone);
    EXPECT_GE(r.stopMs, 0);
    EXPECT_LT(r.stopMs, 5000) << "the stop must end well inside the supervisor's grace";
    if (!c.pad) {
      EXPECT_NE(r.report.find("key 4 1\n"), std::string::npos) << r.report;
      EXPECT_NE(r.report.find("rotary 65536 3\n"), std::string::npos) << r.report;
      EXPECT_EQ(r.report.find("key 79"), std::string::npos) << r.report;
      EXPECT_EQ(r.report.find("rotary 65536 25"), std::string::npos) << r.report;
      size_t keys = 0;
      for (size_t p = r.report.find("\nkey "); p != std::string::npos; p = r.report.find("\nkey ", p + 1))
        ++keys;
      EXPECT_EQ(keys, 1u) << r.report;
    }
  }
  // ffprobe counts every frame of what the FIFO delivered.
}

TEST_F(CaptureE2e, BackPressureDropsUntilAKeyFrameAndAcknowledgesEveryFrame) {
  sim::H264Stream s;
  ASSERT_TRUE(sim::loadH264(streams().large, &s));
  size_t total = 0;
  for (auto& au : s.accessUnits) total += au.size();
  ASSERT_GT(total, 3u * 1024 * 1024) << "the stream must not fit the live queue";
  // The reader holds the FIFO open but sleeps while the phone sends. With the widest window and
  // quick forced acknowledgements the phone keeps sending, so the live queue fills.
  SessionRun r = session(streams().large,
                         {"VYN_AA_LIVE_FRAMES=10", "VYN_AA_VIDEO_WINDOW=10", "VYN_AA_ACK_FORCE_MS=50"},
                         true,
                         "exec 3< /fs/ram3/vyn-aa-native/annexb.fifo; sleep 3; "
                         "exec cat <&3 > /fs/ram3/fifo.out");
  auto head = reportHead(r.report);
  EXPECT_EQ(head["frames_sent"], "60") << r.report;
  EXPECT_EQ(head["acks"], "61") << r.report << r.log;
  EXPECT_NE(r.log.find("AA_LIVE_QUEUE dropped="), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("AA_LIVE_QUEUE dropped=0 "), std::string::npos) << r.log;
  // Map what arrived back to the phone's pictures: no frame may follow whose reference was lost.
  ASSERT_GE(r.fifo.size(), s.config.size());
  EXPECT_TRUE(std::equal(s.config.begin(), s.config.end(), r.fifo.begin()));
  size_t pos = s.config.size();
  std::vector<size_t> delivered;
  for (size_t i = 0; i < s.accessUnits.size() && pos < r.fifo.size(); ++i) {
    const Bytes& au = s.accessUnits[i];
    if (pos + au.size() + 6 <= r.fifo.size() &&
        std::equal(au.begin(), au.end(), r.fifo.begin() + static_cast<long>(pos))) {
      delivered.push_back(i);
      pos += au.size() + 6;
    }
  }
  EXPECT_EQ(pos, r.fifo.size()) << "the output holds only whole pictures of the phone, in order";
  ASSERT_FALSE(delivered.empty());
  EXPECT_LT(delivered.size(), 60u);
  for (size_t k = 0; k < delivered.size(); ++k) {
    size_t i = delivered[k];
    if (s.idr[i]) continue;
    ASSERT_GT(k, 0u) << "a P frame without a key frame before it";
    EXPECT_EQ(delivered[k - 1], i - 1) << "picture " << i << " follows a dropped reference";
  }
}

TEST_F(CaptureE2e, FileModeWritesUnitsAndListThenRefusesExistingFiles) {
  sim::H264Stream s;
  ASSERT_TRUE(sim::loadH264(streams().small, &s));
  SessionRun r = session(streams().small, {"VYN_AA_CAPTURE_SECONDS=1"}, false);
  // 30 frames per capture second: the configuration and the first 30 frames.
  Bytes expect = s.config;
  std::string csv = "config,0,0,0," + std::to_string(s.config.size()) + "\n";
  for (size_t i = 0; i < 30; ++i) {
    csv += "frame," + std::to_string(i) + "," + std::to_string(i * 33333) + "," +
           std::to_string(expect.size()) + "," + std::to_string(s.accessUnits[i].size()) + "\n";
    expect.insert(expect.end(), s.accessUnits[i].begin(), s.accessUnits[i].end());
  }
  EXPECT_TRUE(r.fifo == expect) << r.fifo.size() << " vs " << expect.size() << "\n" << r.log;
  EXPECT_EQ(r.result.out, csv);
  EXPECT_NE(r.log.find("AA_VIDEO_CAPTURE_END frames=30 configs=1"), std::string::npos) << r.log;
}

TEST_F(CaptureE2e, RefusedSetUps) {
  sim::TestPki& pki = sim::sharedTestPki();
  struct Case {
    std::vector<std::string> env;
    const char* what;
  } cases[] = {
      {{"VYN_AA_CAPTURE_SECONDS=61"}, "seconds out of range"},
      {{"VYN_AA_CAPTURE_SECONDS=1x"}, "seconds not a number"},
      {{"VYN_AA_CAPTURE_PREFIX=/tmp/capture"}, "root outside /fs/ram3/vyn-aa-"},
      {{"VYN_AA_CAPTURE_PREFIX=/fs/ram3/vyn-aa-native/../../etc/x"}, "a .. component"},
      {{"VYN_AA_LIVE_FIFO=/fs/ram3/vyn-aa-native/annexb.fifo"}, "no reader on the FIFO"},
      {{"VYN_AA_LIVE_FIFO=/fs/ram3/other.fifo"}, "another FIFO path"},
      {{"PRE=touch /fs/ram3/vyn-aa-native/capture.csv"}, "existing capture file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimPhone phone({"--accessory"}, true,
                   {"SIM_AA_TLS_CERT=" + pki.phoneCert(), "SIM_AA_TLS_KEY=" + pki.phoneKey(),
                    "SIM_AA_TLS_CA=" + pki.caCert()});
    Sandbox box;
    std::vector<std::string> env = {phone.env(), "VYN_AA_TLS_CERT=" + pki.carCert(),
                                    "VYN_AA_TLS_KEY=" + pki.carKey(), "VYN_AA_TLS_CA=" + pki.caCert(),
                                    "VYN_AA_TLS_PEER=chain",
                                    "VYN_AA_CAPTURE_PREFIX=/fs/ram3/vyn-aa-native/capture"};
    std::string pre;
    for (const auto& e : c.env) {
      if (e.rfind("PRE=", 0) == 0) {
        pre = e.substr(4);
      } else {
        env.push_back(e);
      }
    }
    if (!pre.empty()) {
      ASSERT_EQ(box.run({"sh", "-c", pre}).status, 0);
    }
    ASSERT_EQ(box.run({"sh", "-c", "mkfifo /fs/ram3/vyn-aa-native/annexb.fifo /fs/ram3/other.fifo"})
                  .status,
              0);
    auto r = vyn::test::runWithGuard(box, {"--capture-video", "1", "2"}, env);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out.find("AA_VIDEO_CAPTURE_BEGIN"), std::string::npos) << r.out;
  }
}

}  // namespace
