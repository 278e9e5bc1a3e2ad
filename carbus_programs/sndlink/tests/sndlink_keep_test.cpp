// The keeper's turns on a clock of the test's own: when requests go out, with which handles,
// which turns are skipped (no built marker; hidden in "visible" mode), and what it reports.
// The markers are real files in a temporary folder, created and removed at given times.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "manual_clock.h"
#include "sndlink.h"
#include "temp_dir.h"

using namespace vyn::sndlink;
using vyn::test::countOf;

namespace {

using Sent = std::vector<std::pair<int64_t, uint16_t>>;  // (time in ms, handle)

struct Change {
  int64_t at;
  const char* marker;  // "built" or "hidden"
  bool present;
};

// A keeper on a clock that moves only when the keeper sleeps.
class KeeperWorld {
 public:
  KeeperWorld(std::vector<Change> changes, int64_t endMs)
      : changes_(std::move(changes)), end_(endMs) {
    io.builtMarker = dir_.file("audio-route.built");
    io.hiddenMarker = dir_.file("vyn-aa-hidden");
    io.clock = clock_.source();
    io.sleepMs = [this](long ms) {
      if (ms > maxSleep) maxSleep = ms;
      clock_.ms += ms;
      apply();
    };
    io.carryOn = [this] { return clock_.ms < end_; };
    io.send = [this](uint16_t handle) {
      EXPECT_FALSE(armed_) << "a request while the previous wait is still open";
      sent.emplace_back(clock_.ms, handle);
      answer_ = answerFor(static_cast<unsigned>(sent.size()));
      armed_ = true;
      return sendOk;
    };
    io.result = [this] { return armed_ ? answer_ : 0; };
    io.endWait = [this] { armed_ = false; };
    apply();
  }

  // Runs the keeper to its end; its standard output.
  std::string run(const Args& a) {
    testing::internal::CaptureStdout();
    requests = keepConnection(a, io);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  KeepIo io;
  std::function<int(unsigned request)> answerFor = [](unsigned) { return 1; };
  bool sendOk = true;
  Sent sent;
  long maxSleep = 0;
  unsigned requests = 0;

 private:
  void apply() {
    for (const Change& c : changes_) {
      if (c.at > clock_.ms || c.at <= applied_) continue;
      std::string path = std::string(c.marker) == "built" ? io.builtMarker : io.hiddenMarker;
      if (c.present)
        EXPECT_TRUE(vyn::test::writeFile(path, "0xb8\n"));
      else
        EXPECT_EQ(unlink(path.c_str()), 0);
    }
    applied_ = clock_.ms;
  }

  vyn::test::TempDir dir_{"vyn-sndlink-keep"};
  std::vector<Change> changes_;
  int64_t end_;
  vyn::test::ManualClock clock_;
  int64_t applied_ = -1;
  int answer_ = 0;
  bool armed_ = false;
};

Args keeper(long seconds, bool visible) {
  Args a;
  a.mode = Mode::kKeep;
  a.conn = 0xb8;
  a.connText = "0xb8";
  a.keepSeconds = seconds;
  a.keepVisible = visible;
  return a;
}

}  // namespace

TEST(SndlinkKeeper, RequestsOnlyWhileBuiltAndShown) {
  struct Row {
    const char* name;
    long seconds;
    bool visible;
    std::vector<Change> changes;
    int64_t endMs;
    Sent sent;
  } rows[] = {
      {"built all along: a request every 2 s", 2, false, {{0, "built", true}}, 6500,
       {{2000, 0x4F00}, {4000, 0x4F01}, {6000, 0x4F02}}},
      {"no built marker: nothing", 2, false, {}, 6500, {}},
      {"built removed, then back: the turns without it are skipped", 2, false,
       {{0, "built", true}, {3000, "built", false}, {7000, "built", true}}, 8500,
       {{2000, 0x4F00}, {8000, 0x4F01}}},
      {"built late: the first request at the next turn", 2, false, {{2500, "built", true}}, 6500,
       {{4000, 0x4F00}, {6000, 0x4F01}}},
      {"visible: none while hidden", 2, true,
       {{0, "built", true}, {3000, "hidden", true}, {5000, "hidden", false}}, 6500,
       {{2000, 0x4F00}, {6000, 0x4F01}}},
      {"visible: hidden from the start", 2, true,
       {{0, "built", true}, {0, "hidden", true}, {4500, "hidden", false}}, 6500,
       {{6000, 0x4F00}}},
      {"visible, hidden but not built: nothing", 2, true, {{0, "hidden", true}}, 6500, {}},
      {"without visible the hidden marker does not matter", 2, false,
       {{0, "built", true}, {0, "hidden", true}}, 6500,
       {{2000, 0x4F00}, {4000, 0x4F01}, {6000, 0x4F02}}},
      {"a longer period", 5, false, {{0, "built", true}}, 16000,
       {{5000, 0x4F00}, {10000, 0x4F01}, {15000, 0x4F02}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    KeeperWorld w(r.changes, r.endMs);
    std::string out = w.run(keeper(r.seconds, r.visible));
    EXPECT_EQ(w.sent, r.sent);
    EXPECT_EQ(w.requests, r.sent.size());
    EXPECT_LE(w.maxSleep, kKeepPollMs);
    EXPECT_EQ(out.rfind("keep connection 0xb8 every " + std::to_string(r.seconds) + " s while " +
                            w.io.builtMarker + " exists\n",
                        0),
              0u)
        << out;
    // Granted like the first turn is compared with: no outcome line.
    EXPECT_EQ(out.find("keep: connection"), std::string::npos) << out;
    EXPECT_NE(out.find("keep: end after " + std::to_string(r.sent.size()) + " requests\n"),
              std::string::npos)
        << out;
  }
}

// What each answer does to the next turn and to the report: a refusal or a failed send leaves the
// schedule alone, a missing answer holds the turn for the whole answer wait.
TEST(SndlinkKeeper, OutcomesAndTheirLines) {
  struct Row {
    const char* name;
    int answer;
    bool sendOk;
    int64_t endMs;
    Sent sent;
    std::vector<std::pair<const char*, size_t>> lines;  // line, how often
  } rows[] = {
      {"refused", -1, true, 6500, {{2000, 0x4F00}, {4000, 0x4F01}, {6000, 0x4F02}},
       {{"keep: connection 0xb8 refused (request 1)\n", 1}, {"keep: connection", 1}}},
      {"no answer: the next turn 3 s later", 0, true, 8000, {{2000, 0x4F00}, {7000, 0x4F01}},
       {{"keep: connection 0xb8 no answer (request 1)\n", 1}, {"keep: connection", 1}}},
      {"send failed: one line for a run of them", 1, false, 6500,
       {{2000, 0x4F00}, {4000, 0x4F01}, {6000, 0x4F02}},
       {{"keep: send failed\n", 1}, {"keep: connection 0xb8 no answer (request 1)\n", 1},
        {"keep: connection", 1}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    KeeperWorld w({{0, "built", true}}, r.endMs);
    int answer = r.answer;
    w.answerFor = [answer](unsigned) { return answer; };
    w.sendOk = r.sendOk;
    std::string out = w.run(keeper(2, false));
    EXPECT_EQ(w.sent, r.sent);
    for (auto& [line, n] : r.lines) EXPECT_EQ(countOf(out, line), n) << line << "\n" << out;
    EXPECT_NE(out.find("keep: end after " + std::to_string(r.sent.size()) + " requests\n"),
              std::string::npos)
        << out;
  }
}

// Every change of outcome is reported with its request number, every 60th request gives the
// counts, and the handle's low byte wraps after 256 requests.
TEST(SndlinkKeeper, ChangesCountsAndHandleWrap) {
  const unsigned n = 260;
  // Request 260 goes out at 2000 * 260 plus 3 s for each of the 13 unanswered ones before it.
  KeeperWorld w({{0, "built", true}}, 2000 * n + 3000 * 13 + 1000);
  // Request k: refused when k % 4 == 0, else unanswered when k % 10 == 0, else granted.
  w.answerFor = [](unsigned k) { return k % 4 == 0 ? -1 : k % 10 == 0 ? 0 : 1; };
  std::string out = w.run(keeper(2, false));
  ASSERT_EQ(w.sent.size(), n) << out;
  EXPECT_EQ(w.sent[0].second, 0x4F00);
  EXPECT_EQ(w.sent[255].second, 0x4FFF);
  EXPECT_EQ(w.sent[256].second, 0x4F00);
  EXPECT_EQ(w.sent[259].second, 0x4F03);
  // In the first 60: refused 4, 8, ... 60 (15); unanswered 10, 30, 50 (3).
  EXPECT_NE(out.find("keep: 60 requests, 15 refused, 3 unanswered\n"), std::string::npos) << out;
  EXPECT_NE(out.find("keep: 120 requests, 30 refused, 6 unanswered\n"), std::string::npos);
  EXPECT_NE(out.find("keep: 240 requests, 60 refused, 12 unanswered\n"), std::string::npos);
  EXPECT_EQ(countOf(out, " requests, "), 4u) << out;  // 60, 120, 180, 240
  EXPECT_NE(out.find("keep: connection 0xb8 refused (request 4)\n"
                     "keep: connection 0xb8 granted (request 5)\n"
                     "keep: connection 0xb8 refused (request 8)\n"
                     "keep: connection 0xb8 granted (request 9)\n"
                     "keep: connection 0xb8 no answer (request 10)\n"
                     "keep: connection 0xb8 granted (request 11)\n"),
            std::string::npos)
      << out;
  // 20 is refused (k % 4 first), not unanswered.
  EXPECT_EQ(out.find("no answer (request 20)"), std::string::npos);
  EXPECT_NE(out.find("keep: end after 260 requests\n"), std::string::npos);
}
