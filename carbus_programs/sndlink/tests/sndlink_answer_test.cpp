// A build or removal on a clock of the test's own: the car's answers are given to the program's
// bus tap at set times (with their message class), and the 3 s wait, the outcome lines, the exit
// status and the route markers (real files in a temporary folder) are checked. The same program
// against the bus simulator is in sndlink_bus_test.cpp.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox_runner.h"
#include "manual_clock.h"
#include "sndlink.h"
#include "temp_dir.h"

using namespace vyn::sndlink;
namespace most = vyn::most;

namespace {

constexpr uint16_t kMaster = 0x0110;
constexpr uint16_t kOwn = 0x0180;
constexpr uint16_t kHandle = 0x4E2A;
const char* const kAbsent = "<absent>";

// One message the car sends, `at` ms after the request went out.
struct Answer {
  int64_t at;
  uint8_t op;
  std::vector<uint8_t> payload;  // empty: the request's handle and connection
  most::MsgClass cls = most::kNormal;
  uint16_t target = kOwn;
  uint16_t fkt = 0;  // 0: the request's
};
Answer ans(int64_t at, uint8_t op, std::vector<uint8_t> payload = {},
           most::MsgClass cls = most::kNormal, uint16_t target = kOwn, uint16_t fkt = 0) {
  return Answer{at, op, std::move(payload), cls, target, fkt};
}

// The request and its answers on a clock that moves only when the program sleeps.
class AnswerWorld {
 public:
  explicit AnswerWorld(std::vector<Answer> answers, int64_t stopAt = -1)
      : answers_(std::move(answers)), stopAt_(stopAt) {
    io.clock = clock_.source();
    io.sleepMs = [this](long ms) {
      clock_.ms += ms;
      deliver();
    };
    io.carryOn = [this] { return stopAt_ < 0 || clock_.ms < stopAt_; };
  }

  // Runs the build or removal; its standard output.
  std::string run(const Args& a) {
    setAnswerPeers(kOwn, kMaster);
    testing::internal::CaptureStdout();
    status = buildOrRemove(a, kMaster, 1, kHandle, io,
                           [this](const most::Msg& m) {
                             sent.push_back(m);
                             sentAt_ = clock_.ms;
                             deliver();
                             return true;
                           },
                           dir.path());
    fflush(stdout);
    endedAt = clock_.ms;
    return testing::internal::GetCapturedStdout();
  }
  std::string marker(const std::string& name) const {
    std::string p = dir.file(name);
    return access(p.c_str(), F_OK) != 0 ? std::string(kAbsent) : vyn::test::readFile(p);
  }

  vyn::test::TempDir dir{"vyn-sndlink-answer"};
  WaitIo io;
  std::vector<most::Msg> sent;
  int status = -1;
  int64_t endedAt = 0;

 private:
  void deliver() {
    if (sent.empty()) return;
    const most::Msg& req = sent.back();
    for (; next_ < answers_.size() && sentAt_ + answers_[next_].at <= clock_.ms; ++next_) {
      const Answer& x = answers_[next_];
      std::vector<uint8_t> payload = x.payload.empty() ? req.payload : x.payload;
      most::View v;
      v.varA = 1;
      v.source = kMaster;
      v.target = x.target;
      v.fblock = req.fblock;
      v.inst = req.inst;
      v.fkt = x.fkt ? x.fkt : req.fkt;
      v.op = x.op;
      v.data = payload.data();
      v.len = static_cast<uint32_t>(payload.size());
      answerTap(v, x.cls);
    }
  }

  std::vector<Answer> answers_;
  size_t next_ = 0;
  int64_t stopAt_;
  vyn::test::ManualClock clock_;
  int64_t sentAt_ = 0;
};

Args oneShot(Mode mode) {
  Args a;
  a.mode = mode;
  a.conn = 0xb8;
  a.connText = "0xb8";
  return a;
}

}  // namespace

// Every answer that is not the car's final word on this request leaves the build unanswered: the
// wait ends at 3 s on the clock, with status 3 and the line in the failed marker.
TEST(SndlinkAnswer, WhatIsNoAnswerWaitsTheWholeThreeSeconds) {
  struct Row {
    const char* name;
    std::vector<Answer> answers;
    std::vector<const char*> out;
  } rows[] = {
      {"silence", {}, {}},
      {"another handle's ResultAck", {ans(100, most::kOpResultAck, {0x12, 0x34})},
       {"ResultAck for another handle 0x1234 (ours 0x4e2a): ignored\n"}},
      {"another sndlink's ErrorAck", {ans(100, most::kOpErrorAck, {0x4f, 0x07, 0x01})},
       {"ErrorAck for another handle 0x4f07 (ours 0x4e2a): ignored\n"}},
      {"another sndlink's Error", {ans(100, most::kOpError, {0x4e, 0x01, 0x05})},
       {"Error for another handle 0x4e01 (ours 0x4e2a): ignored\n"}},
      {"ResultAck as txstatus", {ans(100, most::kOpResultAck, {}, most::kTxStatus)}, {}},
      {"ErrorAck as txstatus", {ans(100, most::kOpErrorAck, {0x04, 0x05}, most::kTxStatus)}, {}},
      {"not final, then nothing", {ans(100, most::kOpProcessing, {0x01})},
       {"reply fkt=053 op=B len=1 (not final)\n"}},
      {"a ResultAck for another device", {ans(100, most::kOpResultAck, {}, most::kNormal, 0x0181)},
       {}},
      {"a ResultAck of the removal function", {ans(100, most::kOpResultAck, {}, most::kNormal, kOwn,
                                                 0x054)},
       {}},
      {"the grant just after the 3 s", {ans(3001, most::kOpResultAck)}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AnswerWorld w(r.answers);
    std::string out = w.run(oneShot(Mode::kBuild));
    EXPECT_EQ(w.status, 3) << out;
    EXPECT_EQ(w.endedAt, kAnswerWaitMs) << out;
    EXPECT_NE(out.find("build connection 0xb8 (fkt 053, handle 0x4E2A)\n"), std::string::npos)
        << out;
    for (const char* line : r.out) EXPECT_NE(out.find(line), std::string::npos) << line << out;
    EXPECT_NE(out.find("no answer within 3 s\n"), std::string::npos) << out;
    EXPECT_EQ(w.marker("audio-route.built"), kAbsent);
    EXPECT_EQ(w.marker("audio-route.failed"), "no answer within 3 s\n");
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(w.sent[0].payload, (std::vector<uint8_t>{0x4e, 0x2a, 0x00, 0xb8}));
  }
}

// The first final answer within the 3 s decides, whenever it comes; what came before it that was
// no answer is passed over, what comes after it changes nothing.
TEST(SndlinkAnswer, TheFirstFinalAnswerWithinThreeSecondsDecides) {
  struct Row {
    const char* name;
    Mode mode;
    std::vector<Answer> answers;
    int status;
    int64_t endedAt;
    const char* line;
    const char* built;
    const char* failed;
  } rows[] = {
      {"granted at once", Mode::kBuild, {ans(0, most::kOpResultAck)}, 0, 0, "granted\n", "0xb8\n",
       kAbsent},
      {"granted at the last poll", Mode::kBuild, {ans(3000, most::kOpResultAck)}, 0, 3000,
       "granted\n", "0xb8\n", kAbsent},
      {"granted as noinfo", Mode::kBuild, {ans(400, most::kOpResultAck, {}, most::kNoInfo)}, 0, 400,
       "granted\n", "0xb8\n", kAbsent},
      {"a txstatus, then the grant", Mode::kBuild,
       {ans(50, most::kOpErrorAck, {0x04}, most::kTxStatus), ans(1200, most::kOpResultAck)}, 0, 1200,
       "granted\n", "0xb8\n", kAbsent},
      {"not final, then refused", Mode::kBuild,
       {ans(50, most::kOpProcessing, {0x01}), ans(2000, most::kOpErrorAck, {0x4e, 0x2a, 0x07})}, 1,
       2000, "refused: 4e 2a 07\n", kAbsent, "refused: 4e 2a 07\n"},
      {"refused, then granted", Mode::kBuild,
       {ans(100, most::kOpError, {0x0a, 0x0b}), ans(100, most::kOpResultAck)}, 1, 100,
       "refused: 0a 0b\n", kAbsent, "refused: 0a 0b\n"},
      {"another handle's grant, then ours", Mode::kBuild,
       {ans(100, most::kOpResultAck, {0x12, 0x34}), ans(150, most::kOpResultAck)}, 0, 150,
       "granted\n", "0xb8\n", kAbsent},
      {"a removal granted", Mode::kRemove, {ans(250, most::kOpResultAck)}, 0, 250, "granted\n",
       kAbsent, kAbsent},
      {"a removal unanswered leaves the markers", Mode::kRemove, {}, 3, 3000,
       "no answer within 3 s\n", "0xb8\n", kAbsent},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AnswerWorld w(r.answers);
    if (r.mode == Mode::kRemove) {
      ASSERT_TRUE(vyn::test::writeFile(w.dir.file("audio-route.built"), "0xb8\n"));
    }
    std::string out = w.run(oneShot(r.mode));
    EXPECT_EQ(w.status, r.status) << out;
    EXPECT_EQ(w.endedAt, r.endedAt) << out;
    EXPECT_NE(out.find(r.line), std::string::npos) << out;
    EXPECT_EQ(w.marker("audio-route.built"), r.built);
    EXPECT_EQ(w.marker("audio-route.failed"), r.failed);
  }
}

// A stop signal during the wait ends it at once: no answer, but no failed marker either (the car
// did not refuse).
TEST(SndlinkAnswer, AStopDuringTheWaitIsNoRefusal) {
  AnswerWorld w({ans(2500, most::kOpResultAck)}, 1000);
  std::string out = w.run(oneShot(Mode::kBuild));
  EXPECT_EQ(w.status, 3) << out;
  EXPECT_EQ(w.endedAt, 1000);
  EXPECT_EQ(w.marker("audio-route.built"), kAbsent);
  EXPECT_EQ(w.marker("audio-route.failed"), kAbsent);
}
