// The deferred audio-ack ledger on a fake clock: which frames are acked, when, and with which
// timestamp; underflow notifications; the settings' clamps.
#include "audio_acks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

// The wall clock is the monotonic clock plus a fixed offset, so a test can work out the wall
// timestamp of any monotonic moment. Time moves only when a test changes mono.
struct FakeClock {
  uint64_t mono = 5000000000ull;           // 5 s
  uint64_t wallOffset = 1700000000000000000ull;
  static uint64_t monoFn(void* u) { return static_cast<FakeClock*>(u)->mono; }
  static uint64_t wallFn(void* u) {
    auto* c = static_cast<FakeClock*>(u);
    return c->mono + c->wallOffset;
  }
  // Hands out a raw pointer to this object as the user value, so the FakeClock must stay alive and
  // in place as long as the callbacks can be called.
  vyn::AudioAcks::Clock clock() {
    vyn::AudioAcks::Clock c;
    c.mono = monoFn;
    c.wall = wallFn;
    c.user = this;
    return c;
  }
  void advanceMs(uint64_t ms) { mono += ms * 1000000ull; }
};

struct Sent {
  uint8_t channel;
  uint64_t ts;
};

// Stands in for the session's send functions. The callbacks are static and get the Recorder back
// through the user pointer.
struct Recorder {
  std::vector<Sent> acks;
  std::vector<uint8_t> underflows;
  int failAfter = -1;  // fail every ack send once this many were recorded
  static bool ack(uint8_t ch, uint64_t ts, void* u) {
    auto* r = static_cast<Recorder*>(u);
    // A refused send is not recorded, so the size stays at the limit and later sends are refused
    // too. A negative failAfter turns this off.
    if (r->failAfter >= 0 && static_cast<int>(r->acks.size()) >= r->failAfter) return false;
    r->acks.push_back({ch, ts});
    return true;
  }
  static bool underflow(uint8_t ch, void* u) {
    static_cast<Recorder*>(u)->underflows.push_back(ch);
    return true;
  }
};

// Sets or, with a null value, unsets an environment variable for one scope and puts the earlier
// state back at the end. The name is kept as a pointer, so it has to outlive the guard; the tests
// pass literals.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    if (old != nullptr) {
      had_ = true;
      // Copied, because the setenv or unsetenv below may invalidate the pointer getenv returned.
      old_ = old;
    }
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~EnvGuard() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Tells a variable that was unset from one that was set to an empty string; old_ is empty in
  // both cases.
  bool had_ = false;
  std::string old_;
};

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values from the developer's shell would shift the defaults the tests count on, a window of
    // 10 and a force time of 1000 ms. Guards in a test body are created after this, so they
    // restore the unset state.
    unsetenv("VYN_AA_MAX_UNACKED");
    unsetenv("VYN_AA_ACK_FORCE_MS");
    unsetenv("VYN_AA_ACK_TIMES");
    acks.setClock(clock.clock());
  }
  // The flag has to be set first, since startSession is what puts it in force. Tests that change a
  // setting create their EnvGuard before calling this.
  void startDeferred() {
    acks.setDeferred(true);
    acks.startSession();
  }
  uint64_t wallOf(uint64_t mono) const { return mono + clock.wallOffset; }
  // Declared before acks, so it is destroyed after it; acks holds a pointer to this clock.
  FakeClock clock;
  vyn::AudioAcks acks;
  Recorder rec;
};

TEST_F(LedgerTest, DeferredOffLeavesEverythingToTheSession) {
  acks.startSession();
  EXPECT_FALSE(acks.onFrame(9, 3840));
  EXPECT_FALSE(acks.hasPending());
  acks.drain(Recorder::ack, &rec);
  acks.onStreamStart(9, Recorder::ack, &rec);
  EXPECT_TRUE(rec.acks.empty());

  testing::internal::CaptureStdout();
  acks.logSessionEnd(true);
  acks.logSessionEnd(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Feature] deferred_acks=off (audio acked on arrival)\n");
}

TEST_F(LedgerTest, PartialConsumptionCreditsInOrder) {
  startDeferred();
  uint64_t first = clock.mono;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(acks.onFrame(9, 3840));
    clock.advanceMs(10);
  }
  EXPECT_TRUE(acks.hasPending());
  // 5000 bytes finish the first frame (3840) and leave 1160 to credit to the second, which still
  // needs 2680. The third is untouched.
  EXPECT_TRUE(acks.consumed(9, 5000));
  vyn::MediaAckLedger l = acks.ledger(0);
  // Counts frames that are fully played but still queued; the drain below sends them and brings
  // this back to 0.
  EXPECT_EQ(l.played, 1u);
  EXPECT_EQ(l.frames[1].bytesLeft, 3840u - 1160u);

  acks.drain(Recorder::ack, &rec);
  ASSERT_EQ(rec.acks.size(), 1u);
  EXPECT_EQ(rec.acks[0].channel, 9);
  // The timestamp is the frame's receive time on the wall clock, not the time of the drain, which
  // comes 30 ms later.
  EXPECT_EQ(rec.acks[0].ts, wallOf(first));
  EXPECT_EQ(acks.ledger(0).frames.size(), 2u);
  EXPECT_EQ(acks.ledger(0).played, 0u);
}

TEST_F(LedgerTest, BytesBeyondTheQueueAreForgotten) {
  startDeferred();
  acks.onFrame(9, 3840);
  acks.onFrame(9, 3840);
  EXPECT_TRUE(acks.consumed(9, 20000));
  acks.drain(Recorder::ack, &rec);
  EXPECT_EQ(rec.acks.size(), 2u);
  // A later frame is not credited with the 12320 bytes left over.
  acks.onFrame(9, 3840);
  acks.drain(Recorder::ack, &rec);
  EXPECT_EQ(rec.acks.size(), 2u);
  EXPECT_EQ(acks.ledger(0).frames.front().bytesLeft, 3840u);
}

TEST_F(LedgerTest, ForcedAckAbsorbsTheLateCredit) {
  startDeferred();
  acks.onFrame(8, 3840);
  // The limit is inclusive: at 999 ms nothing is forced, at exactly 1000 ms the frame is.
  clock.advanceMs(999);
  acks.drain(Recorder::ack, &rec);
  EXPECT_TRUE(rec.acks.empty());
  clock.advanceMs(1);
  testing::internal::CaptureStdout();
  acks.drain(Recorder::ack, &rec);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rec.acks.size(), 1u);
  EXPECT_EQ(rec.acks[0].channel, 8);
  EXPECT_NE(out.find("[AASession] guidance: 1 audio ack(s) forced after 1000 ms unacked"),
            std::string::npos)
      << out;
  // The forced frame was never reported as played, so its 3840 bytes are remembered and taken off
  // later consumption reports.
  EXPECT_EQ(acks.ledger(1).skipBytes, 3840u);

  // The next frame arrives; the output now reports the forced frame's bytes as played.
  acks.onFrame(8, 1000);
  // All 3840 bytes go to the skip count, so no frame becomes due. Without it the new 1000-byte
  // frame would be acked before it was played.
  EXPECT_FALSE(acks.consumed(8, 3840));
  EXPECT_EQ(acks.ledger(1).frames.front().bytesLeft, 1000u);
  EXPECT_EQ(acks.ledger(1).skipBytes, 0u);
  EXPECT_TRUE(acks.consumed(8, 1000));
  acks.drain(Recorder::ack, &rec);
  EXPECT_EQ(rec.acks.size(), 2u);
  vyn::MediaAckLedger l = acks.ledger(1);
  // Forced acks are included in the acked total: one forced plus one played.
  EXPECT_EQ(l.session.acked, 2u);
  EXPECT_EQ(l.session.forced, 1u);
}

TEST_F(LedgerTest, ForcedLinesStopAfterFive) {
  startDeferred();
  testing::internal::CaptureStdout();
  // Each round ages a single frame by exactly the force time, so every drain forces one ack. The
  // log limit must not limit the acks: 7 are sent, 5 are logged.
  for (int i = 0; i < 7; ++i) {
    acks.onFrame(16, 100);
    clock.advanceMs(1000);
    acks.drain(Recorder::ack, &rec);
  }
  std::string out = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  for (size_t p = out.find("forced after"); p != std::string::npos; p = out.find("forced after", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 5u);
  EXPECT_NE(out.find("; not logged again this session\n"), std::string::npos);
  EXPECT_EQ(rec.acks.size(), 7u);
}

TEST_F(LedgerTest, ReceiveTimeInTheFutureIsNeverForced) {
  startDeferred();
  clock.advanceMs(5000);
  acks.onFrame(9, 10);
  // The frame was received at 10 s and the clock now reads 7 s. A plain unsigned subtraction would
  // wrap to a huge age and force the ack.
  clock.mono -= 3000000000ull;  // the clock source went back
  acks.drain(Recorder::ack, &rec);
  EXPECT_TRUE(rec.acks.empty());
}

TEST_F(LedgerTest, EmptyFrameIsDueWhenEverythingBeforeIsPlayed) {
  startDeferred();
  // With no bytes to play, the frame is due at once, without a consumed call.
  acks.onFrame(9, 0);
  acks.drain(Recorder::ack, &rec);
  EXPECT_EQ(rec.acks.size(), 1u);
  acks.onFrame(9, 100);
  acks.onFrame(9, 0);  // behind an unplayed frame: waits
  acks.drain(Recorder::ack, &rec);
  EXPECT_EQ(rec.acks.size(), 1u);
  // Finishing the 100-byte frame also releases the empty one behind it, so the drain adds two acks
  // to the first.
  EXPECT_TRUE(acks.consumed(9, 100));
  acks.drain(Recorder::ack, &rec);
  EXPECT_EQ(rec.acks.size(), 3u);
}

TEST_F(LedgerTest, StreamStartAcksEverythingPending) {
  startDeferred();
  for (int i = 0; i < 6; ++i) acks.onFrame(9, 3840);
  // Leaves two frames played but not drained and four unplayed. The stream start has to send both
  // kinds, and none of them counts as forced.
  acks.consumed(9, 2 * 3840);
  acks.onFrame(8, 10);  // another stream keeps its frame
  acks.onStreamStart(9, Recorder::ack, &rec);
  EXPECT_EQ(rec.acks.size(), 6u);
  vyn::MediaAckLedger l = acks.ledger(0);
  EXPECT_TRUE(l.frames.empty());
  EXPECT_EQ(l.played, 0u);
  EXPECT_EQ(l.session.acked, 6u);
  EXPECT_EQ(l.session.forced, 0u);
  EXPECT_EQ(acks.ledger(1).frames.size(), 1u);

  // Every frame is sent even when sends fail.
  Recorder failing;
  failing.failAfter = 0;
  acks.onStreamStart(8, Recorder::ack, &failing);
  EXPECT_TRUE(acks.ledger(1).frames.empty());
}

TEST_F(LedgerTest, FailedSendSkipsTheRestOfThatStream) {
  startDeferred();
  for (int i = 0; i < 3; ++i) acks.onFrame(9, 1);
  acks.onFrame(16, 1);
  acks.consumed(9, 3);
  acks.consumed(16, 1);
  // The first send succeeds and every later one is refused, whatever its channel.
  rec.failAfter = 1;
  acks.drain(Recorder::ack, &rec);
  ASSERT_EQ(rec.acks.size(), 1u);
  EXPECT_EQ(rec.acks[0].channel, 9);  // media before system; its 2nd send failed
  // The frames are gone either way.
  EXPECT_FALSE(acks.hasPending());
}

TEST_F(LedgerTest, WindowFullCountsOncePerFill) {
  EnvGuard w("VYN_AA_MAX_UNACKED", "4");
  startDeferred();
  // The fourth frame fills the window of 4 and is counted; the fifth arrives while it is still
  // full and is not counted again.
  for (int i = 0; i < 5; ++i) acks.onFrame(9, 1);
  EXPECT_EQ(acks.ledger(0).session.windowFullCount, 1u);
  acks.consumed(9, 2);
  acks.drain(Recorder::ack, &rec);
  // The drain left 3 of the 5 frames, so this one brings the queue back to 4 and counts as a
  // second fill. The peak stays at 5.
  acks.onFrame(9, 1);
  vyn::MediaAckLedger l = acks.ledger(0);
  EXPECT_EQ(l.session.windowFullCount, 2u);
  EXPECT_EQ(l.session.maxQueued, 5u);
}

TEST_F(LedgerTest, UnknownChannelsAreIgnored) {
  startDeferred();
  EXPECT_FALSE(acks.onFrame(6, 100));
  EXPECT_FALSE(acks.consumed(6, 100));
  EXPECT_FALSE(acks.postUnderflow(6));
  EXPECT_FALSE(acks.hasPending());
  // The two lookups mark a miss differently: -1 for an unknown channel, 0 for a stream index out
  // of range.
  EXPECT_EQ(vyn::audioStreamForChannel(7), -1);
  EXPECT_EQ(vyn::audioChannelForStream(3), 0);
  EXPECT_EQ(vyn::audioChannelForStream(1), 8);
}

TEST_F(LedgerTest, AckTimesOffSendsZero) {
  EnvGuard t("VYN_AA_ACK_TIMES", "off");
  startDeferred();
  acks.onFrame(9, 1);
  acks.consumed(9, 1);
  acks.drain(Recorder::ack, &rec);
  ASSERT_EQ(rec.acks.size(), 1u);
  // The ack itself still goes out; only its timestamp is replaced by 0.
  EXPECT_EQ(rec.acks[0].ts, 0u);
}

TEST_F(LedgerTest, WindowSetting) {
  // Results are held within 4 to 64. The base follows the prefix (0x10 is 16, 010 is octal 8),
  // trailing text is dropped (12abc is 12), and text without a leading number gives the default of
  // 10. A number too big to represent ends at the upper limit.
  struct Case {
    const char* value;
    int window;
  } cases[] = {{nullptr, 10}, {"", 10},  {"2", 4},     {"3", 4},   {"4", 4},   {"100", 64},
               {"64", 64},    {"0x10", 16}, {"010", 8}, {"abc", 10}, {"12abc", 12}, {"-7", 4},
               {"99999999999999999999", 64}};
  for (const Case& c : cases) {
    EnvGuard g("VYN_AA_MAX_UNACKED", c.value);
    EXPECT_EQ(vyn::AudioAcks::window(), c.window) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(LedgerTest, ForceTimeSetting) {
  // The range is 0 to 60000 ms, so -5 becomes 0, which switches forcing off instead of giving the
  // default.
  struct Case {
    const char* value;
    uint64_t ms;
  } cases[] = {{nullptr, 1000}, {"", 1000},     {"x", 1000},  {"70000", 60000},
               {"-5", 0},       {"250", 250},   {"0", 0},     {"0x64", 100}};
  for (const Case& c : cases) {
    EnvGuard g("VYN_AA_ACK_FORCE_MS", c.value);
    // A session is started under each value, so that the time checked below is not one left from
    // the previous case.
    acks.startSession();
    EXPECT_EQ(acks.forceTimeNs(), c.ms * 1000000ull) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(LedgerTest, ForceTimeZeroNeverForces) {
  EnvGuard g("VYN_AA_ACK_FORCE_MS", "0");
  startDeferred();
  acks.onFrame(9, 10);
  // After an hour the frame is still waiting. Zero means no forcing, not a limit that every age
  // has already reached.
  clock.advanceMs(3600 * 1000);
  acks.drain(Recorder::ack, &rec);
  EXPECT_TRUE(rec.acks.empty());
  EXPECT_TRUE(acks.hasPending());
}

TEST_F(LedgerTest, UnderflowsOneNotificationPerDrainAndLimitedLines) {
  acks.setUnderflowReports(true);
  acks.startSession();
  testing::internal::CaptureStdout();
  // Seven reports before a drain merge into one notification, yet each call returns true.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(acks.postUnderflow(9));
  acks.drainUnderflows(Recorder::underflow, &rec);
  ASSERT_EQ(rec.underflows.size(), 1u);
  EXPECT_EQ(rec.underflows[0], 9);
  // Numbers 2 to 50 are each posted and drained separately, which brings the sent total to 50.
  for (int n = 2; n <= 50; ++n) {
    acks.postUnderflow(9);
    acks.drainUnderflows(Recorder::underflow, &rec);
  }
  acks.drainUnderflows(Recorder::underflow, &rec);  // nothing pending: nothing sent
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rec.underflows.size(), 50u);
  size_t lines = 0;
  for (size_t p = out.find("ran dry"); p != std::string::npos; p = out.find("ran dry", p + 1)) ++lines;
  EXPECT_EQ(lines, 6u);  // #1..#5 and #50
  EXPECT_NE(out.find("[AASession] media ran dry: AudioUnderflowNotification (0x800b) #50 to the "
                     "phone sent\n"),
            std::string::npos);
  // The trailing space matches the log format, where the number is followed by "to the".
  EXPECT_EQ(out.find("#6 "), std::string::npos);

  testing::internal::CaptureStdout();
  acks.logSessionEnd(false);
  // The total counts notifications sent, 50, not the 56 underflows posted. Deferred acks are off
  // here, and no line about them is printed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Feature] underflow_reports=on guidance=0 media=50 system=0 (0x800b sent this "
            "session)\n");
}

TEST_F(LedgerTest, UnderflowReportsOffCountNothing) {
  acks.startSession();
  EXPECT_FALSE(acks.postUnderflow(9));
  acks.drainUnderflows(Recorder::underflow, &rec);
  EXPECT_TRUE(rec.underflows.empty());
}

TEST_F(LedgerTest, IntervalStatisticsEveryThirtySeconds) {
  startDeferred();
  acks.onFrame(9, 1);
  // Already played, so the drain 10 s later acks it as a normal frame although it is far past the
  // force time.
  acks.consumed(9, 1);
  testing::internal::CaptureStdout();
  clock.advanceMs(10000);
  acks.drain(Recorder::ack, &rec);
  clock.advanceMs(10000);
  acks.drain(Recorder::ack, &rec);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  acks.onFrame(8, 1);
  clock.advanceMs(12000);
  testing::internal::CaptureStdout();
  acks.drain(Recorder::ack, &rec);  // 32 s after the start; the guidance frame is forced
  std::string out = testing::internal::GetCapturedStdout();
  // Searched for rather than compared whole, because the same drain also logs the forced guidance
  // ack. Streams without frames, here system, are left out.
  EXPECT_NE(out.find("[AASession] deferred audio acks, last 32 s: guidance: acked=1 forced=1 "
                     "window_full=0 max_unacked=1/10; media: acked=1 forced=0 window_full=0 "
                     "max_unacked=1/10;\n"),
            std::string::npos)
      << out;

  testing::internal::CaptureStdout();
  acks.logSessionEnd(true);
  // The session totals equal the interval figures because all the audio fell into that one
  // interval.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Feature] deferred_acks=on force_ms=1000 guidance: acked=1 forced=1 window_full=0 "
            "max_unacked=1/10; media: acked=1 forced=0 window_full=0 max_unacked=1/10;\n");
}

TEST_F(LedgerTest, SessionTotalsWithoutAudio) {
  startDeferred();
  testing::internal::CaptureStdout();
  acks.logSessionEnd(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Feature] deferred_acks=on force_ms=1000 no audio\n");
}

TEST_F(LedgerTest, StartSessionClearsAndTakesTheFlags) {
  startDeferred();
  acks.onFrame(9, 10);
  acks.setDeferred(false);
  EXPECT_TRUE(acks.hasPending());  // the flag applies to the next session only
  acks.startSession();
  EXPECT_FALSE(acks.hasPending());
  EXPECT_FALSE(acks.deferredInForce());
  acks.setDeferred(true);
  acks.startSession();
  // Switching deferral back on starts with an empty queue; the frame from the first session does
  // not return.
  EXPECT_TRUE(acks.ledger(0).frames.empty());
}

}  // namespace
