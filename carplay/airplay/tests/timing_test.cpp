// The timing clock on an injected real-time clock.
#include <gtest/gtest.h>

#include <string.h>

#include "cp_airplay.h"
#include "cp_util.h"

namespace {

// Time stands still unless a test moves this, which is why exact comparisons with ntp_now() work.
uint64_t g_fake_ns = 0;
uint64_t fakeNow() { return g_fake_ns; }

class Timing : public ::testing::Test {
 protected:
  void SetUp() override {
    timing_reset();
    g_fake_ns = 1700000000ull * 1000000000ull;
    timing_set_clock(&fakeNow);
  }
  void TearDown() override {
    // The clock is global, so fakeNow must not stay installed for later tests.
    timing_set_clock(nullptr);
    timing_reset();
  }
  // One exchange: our request, the iPhone (clock ahead by `ahead` s) answers after half the round
  // trip, the reply arrives after the whole.
  void exchange(double ahead, double rtt) {
    uint8_t req[32], reply[32], none[32];
    timing_request(req);
    const uint64_t t1 = get_ntp(req + 24);
    // Multiplying by 2^32 turns seconds into NTP's 32.32 fixed point. For exchange(0.5, 0.004) the
    // iPhone's stamp is t1 + 0.502 s.
    const uint64_t t2 = t1 + static_cast<uint64_t>(static_cast<int64_t>((ahead + rtt / 2) * 4294967296.0));
    memset(reply, 0, 32);
    reply[0] = 0x80;
    reply[1] = 0xD3;
    put16(reply + 2, 7);
    put_ntp(reply + 8, t1);
    put_ntp(reply + 16, t2);
    put_ntp(reply + 24, t2);
    // The reply arrives a full round trip after t1. In the same example the offset is (0.502 +
    // 0.498) / 2 = 0.5 s, exactly `ahead`.
    g_fake_ns += static_cast<uint64_t>(rtt * 1e9);
    EXPECT_EQ(timing_input(reply, 32, none), 0);
  }
};

TEST_F(Timing, NtpNowAtTheEpoch) {
  g_fake_ns = 0;
  // NTP counts from 1900, 2208988800 seconds before the Unix epoch. The low 32 bits are the
  // fraction, so half a second is 0x80000000.
  EXPECT_EQ(ntp_now(), 2208988800ull << 32);
  g_fake_ns = 500000000;
  EXPECT_EQ(ntp_now(), 2208988800ull << 32 | 0x80000000ull);
}

TEST_F(Timing, RequestOfTheIPhoneIsAnswered) {
  uint8_t req[32] = {0x80, 0xD2, 0, 7};
  for (int i = 24; i < 32; ++i) req[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t reply[32];
  // One byte short of a packet: ignored, with no reply to send.
  EXPECT_EQ(timing_input(req, 31, reply), 0);
  ASSERT_EQ(timing_input(req, 32, reply), 1);
  EXPECT_EQ(reply[0], 0x80);
  EXPECT_EQ(reply[1], 0xD3);
  EXPECT_EQ(get16(reply + 2), 7);
  // The sender's transmit time comes back as the origin time, which lets it match the reply to its
  // request.
  EXPECT_EQ(memcmp(reply + 8, req + 24, 8), 0);
  EXPECT_EQ(get_ntp(reply + 16), ntp_now());
  EXPECT_EQ(get_ntp(reply + 24), ntp_now());
}

TEST_F(Timing, ForeignOriginChangesNothing) {
  uint8_t req[32], reply[32] = {0x80, 0xD3, 0, 7}, none[32];
  timing_request(req);
  // The origin is off by the smallest possible unit. Two accepted replies would be enough to sync,
  // so four refused ones show that none was counted.
  put_ntp(reply + 8, get_ntp(req + 24) + 1);
  put_ntp(reply + 16, get_ntp(req + 24) + (1ull << 32));
  put_ntp(reply + 24, get_ntp(req + 24) + (1ull << 32));
  for (int i = 0; i < 4; ++i) timing_input(reply, 32, none);
  EXPECT_FALSE(timing_synced());
  EXPECT_EQ(timing_offset_ns(), 0);
  // The pending request still takes its own reply afterwards.
  exchange(1.0, 0.002);
  exchange(1.0, 0.002);
  EXPECT_TRUE(timing_synced());
}

TEST_F(Timing, TheShorterRoundTripsOffsetIsApplied) {
  // 4 ms with an offset of 0.5 s, 2 ms with 0.25 s: the second wins.
  exchange(0.5, 0.004);
  EXPECT_FALSE(timing_synced());
  exchange(0.25, 0.002);
  ASSERT_TRUE(timing_synced());
  // The tolerance allows for rounding between fixed point and nanoseconds.
  EXPECT_NEAR(timing_offset_ns(), 250000000, 2);
}

TEST_F(Timing, AfterTheFirstStepSmallOffsetsMoveAnEighth) {
  exchange(1.0, 0.002);
  exchange(1.0, 0.002);
  ASSERT_TRUE(timing_synced());
  const int64_t base = timing_offset_ns();
  // `ahead` is relative to the clock as already corrected. An error of 0.1 s moves the offset by
  // 0.1 / 8 = 12.5 ms, while the 0.2 s below is applied in full as a new step.
  exchange(0.1, 0.002);
  exchange(0.1, 0.002);
  EXPECT_NEAR(timing_offset_ns() - base, 12500000, 4);
  const int64_t second = timing_offset_ns();
  exchange(0.2, 0.002);
  exchange(0.2, 0.002);
  EXPECT_NEAR(timing_offset_ns() - second, 200000000, 4);
}

}  // namespace
