#include "drift_loops.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vyn::DriftConfig;
using vyn::DriftControl;
using vyn::DriftPi;
using vyn::DriftPiConfig;

TEST(DriftControl, ConstantLevelAtTargetLearnsAndNeverTrims) {
  DriftControl d;
  d.configure(DriftConfig());
  for (uint64_t t = 0; t <= 60000; t += 100) {
    EXPECT_EQ(d.update(200.0, 1000 + t), 0) << t;
    if (t < 10000) {
      EXPECT_TRUE(d.learning()) << t;
    }
  }
  EXPECT_FALSE(d.learning());
  EXPECT_DOUBLE_EQ(d.target(), 200.0);
  EXPECT_DOUBLE_EQ(d.trim(), 0.0);
}

TEST(DriftControl, HighLevelIsCappedAndTrimRisesAtTheSlewRate) {
  DriftControl d;
  d.configure(DriftConfig());
  std::vector<int> trims;
  for (uint64_t t = 0; t <= 40000; t += 1000) trims.push_back(d.update(500.0, t));
  EXPECT_DOUBLE_EQ(d.target(), 300.0);  // the learned 500 clamped to targetMaxMs
  // 0 while learning (10 s), then (500 - 300) x 10 = 2000 wanted, limited to 500, 20 ppm per s.
  for (int s = 0; s < 10; ++s) EXPECT_EQ(trims[s], 0) << s;
  for (int s = 10; s <= 34; ++s) EXPECT_EQ(trims[s], 20 * (s - 9)) << s;
  for (int s = 35; s <= 40; ++s) EXPECT_EQ(trims[s], 500) << s;
}

TEST(DriftControl, LevelSmoothingClampsAndIgnoresTimeGoingBack) {
  DriftConfig c;
  c.learnMs = 0;
  DriftControl d;
  d.configure(c);
  EXPECT_EQ(d.update(-50.0, 100), 0);  // negative counts as 0
  EXPECT_DOUBLE_EQ(d.level(), 0.0);
  d.update(100.0, 2100);  // dt = tau: halfway
  EXPECT_DOUBLE_EQ(d.level(), 50.0);
  EXPECT_DOUBLE_EQ(d.target(), 60.0);  // clamped up to targetMinMs
  int before = d.ppm();
  EXPECT_EQ(d.update(1000.0, 2100), before);  // not later: unchanged
  EXPECT_EQ(d.update(1000.0, 2000), before);
  EXPECT_DOUBLE_EQ(d.level(), 50.0);
  EXPECT_EQ(before, -40);  // (50 - 60) x 10 = -100, slewed to 2000 ms x 20 / 1000
  d.reset();
  EXPECT_FALSE(d.started());
  EXPECT_EQ(d.update(300.0, 5), 0);
  EXPECT_DOUBLE_EQ(d.level(), 300.0);
}

TEST(DriftControl, RaisedTargetCapIsUsedAtTheEndOfLearning) {
  DriftControl d;
  d.configure(DriftConfig());
  d.config().targetMaxMs = 500;
  for (uint64_t t = 0; t <= 20000; t += 500) EXPECT_EQ(d.update(420.0, t), 0);
  EXPECT_DOUBLE_EQ(d.target(), 420.0);
}

TEST(DriftPi, DerivedGains) {
  DriftPi p;
  EXPECT_NEAR(p.kp(), 14.14, 1e-9);
  EXPECT_NEAR(p.ki(), 0.1, 1e-12);
  DriftPiConfig c;
  c.periodS = 0;
  p.configure(c);
  EXPECT_NEAR(p.kp(), 14.14, 1e-9);  // w = 0.01 as well
  c.periodS = 50;
  c.damping = 1.0;
  p.configure(c);
  EXPECT_NEAR(p.kp(), 40.0, 1e-9);
  EXPECT_NEAR(p.ki(), 0.4, 1e-12);
}

TEST(DriftPi, ZeroErrorKeepsTheTrimAtZero) {
  DriftPi p;
  for (uint64_t t = 0; t < 100000; t += 1000) EXPECT_EQ(p.update(0.0, t), 0);
  EXPECT_EQ(p.integral(), 0.0);
}

TEST(DriftPi, ConstantPositiveErrorSlewsThenIntegrates) {
  DriftPi p;
  p.configure(DriftPiConfig());
  EXPECT_EQ(p.update(10.0, 5000), 0);
  // Held back by the slew: the integral stays 0 while the trim climbs 20 ppm per second.
  for (int k = 1; k <= 7; ++k) {
    EXPECT_EQ(p.update(10.0, 5000 + k * 1000), 20 * k) << k;
    EXPECT_EQ(p.integral(), 0.0) << k;
  }
  // Then out = 1 + 141.4 is reached and the integral grows by 1 ppm per second.
  p.update(10.0, 13000);
  EXPECT_NEAR(p.trim(), 142.4, 1e-9);
  EXPECT_NEAR(p.integral(), 1.0, 1e-12);
  EXPECT_EQ(p.ppm(), 142);
  for (int k = 2; k <= 10; ++k) {
    p.update(10.0, 12000 + k * 1000);
    EXPECT_NEAR(p.integral(), k, 1e-9);
    EXPECT_NEAR(p.trim(), 141.4 + k, 1e-9);
  }
}

TEST(DriftPi, LimitedOutputHoldsTheIntegral) {
  DriftPiConfig c;
  c.slewPpmPerS = 1e9;
  c.maxPpm = 50;
  DriftPi p;
  p.configure(c);
  p.update(-100.0, 0);
  EXPECT_EQ(p.update(-100.0, 1000), -50);  // held by the limit: the integral stays
  EXPECT_EQ(p.integral(), 0.0);
  EXPECT_EQ(p.update(1.0, 1000), -50);    // not later
  // A large positive error over a long gap: the output is limited in the error's direction.
  EXPECT_EQ(p.update(100.0, 1001000), 50);
  EXPECT_EQ(p.integral(), 0.0);  // out 1e4 + 1414 > 50 while the error is positive: held
  // Free again: out = -0.05 - 7.07 is within the limits, so the integral takes -0.05.
  EXPECT_EQ(p.update(-0.5, 1002000), -7);
  EXPECT_NEAR(p.integral(), -0.05, 1e-12);
  p.reset();
  EXPECT_FALSE(p.started());
  EXPECT_EQ(p.update(-100.0, 7), 0);
}

TEST(DriftPi, HalfAwayRounding) {
  DriftPiConfig c;
  c.slewPpmPerS = 2.5;  // exact steps of 2.5 ppm per second
  DriftPi p;
  p.configure(c);
  p.update(-10.0, 0);
  EXPECT_EQ(p.update(-10.0, 1000), -3);  // -2.5
  EXPECT_EQ(p.update(-10.0, 2000), -5);
  EXPECT_EQ(p.update(-10.0, 3000), -8);  // -7.5
}

}  // namespace
