/*
 * Pins down the helpers for switch words, environment text, rate limits, log lines and the clock.
 * The environment cases write real process variables and unset them at the end, so later tests
 * don't see them. Log output is captured from stdout, and real clock readings are only compared in
 * the order they were taken.
 */
#include "vyn_clock.h"
#include "vyn_env.h"
#include "vyn_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

TEST(BoolWords, WholeValueCaseSensitive) {
  struct {
    const char* value;
    int expect;
  } cases[] = {
      {nullptr, -1}, {"", -1},     {"0", 0},      {"off", 0},   {"no", 0},   {"false", 0},
      {"1", 1},      {"on", 1},    {"yes", 1},    {"true", 1},  {"ON", -1},  {"False", -1},
      {"2", -1},     {" 1", -1},   {"1 ", -1},    {"yes\n", -1}, {"of", -1}, {"truex", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    EXPECT_EQ(vyn_bool_word(c.value), c.expect);
    if (c.value) {
      setenv("VYN_TEST_WORD", c.value, 1);
    } else {
      unsetenv("VYN_TEST_WORD");
    }
    EXPECT_EQ(vyn_env_bool("VYN_TEST_WORD"), c.expect);
    // A word that isn't recognised, -1, falls back to the default: with default true only 0 gives
    // false, with default false only 1 gives true.
    EXPECT_EQ(vyn_env_bool_or("VYN_TEST_WORD", true), c.expect != 0);
    EXPECT_EQ(vyn_env_bool_or("VYN_TEST_WORD", false), c.expect == 1);
  }
  unsetenv("VYN_TEST_WORD");
}

// Unset and empty are both "not given"; any other text is given as it stands (blanks included).
TEST(EnvText, UnsetAndEmptyAreNotGiven) {
  unsetenv("VYN_TEST_TEXT");
  EXPECT_EQ(vyn_env_text("VYN_TEST_TEXT"), nullptr);
  setenv("VYN_TEST_TEXT", "", 1);
  EXPECT_EQ(vyn_env_text("VYN_TEST_TEXT"), nullptr);
  setenv("VYN_TEST_TEXT", " ", 1);
  EXPECT_STREQ(vyn_env_text("VYN_TEST_TEXT"), " ");
  setenv("VYN_TEST_TEXT", "0x10", 1);
  EXPECT_STREQ(vyn_env_text("VYN_TEST_TEXT"), "0x10");
  unsetenv("VYN_TEST_TEXT");
}

TEST(RateLimit, FirstFewThenEveryNth) {
  VynRateLimit lim{3, 10, 0};
  std::vector<uint64_t> printed;
  for (int i = 0; i < 45; ++i)
    if (vyn_rate_pass(&lim)) printed.push_back(lim.count);
  // The first three pass, then one call in ten counted from the third: 3 + 10 = 13, and so on up
  // to 43. Dropped calls still raise count, which ends at 45.
  EXPECT_EQ(printed, (std::vector<uint64_t>{1, 2, 3, 13, 23, 33, 43}));
  EXPECT_EQ(lim.count, 45u);
}

TEST(RateLimit, EveryZeroMeansOnlyTheFirst) {
  VynRateLimit lim{2, 0, 0};
  int printed = 0;
  for (int i = 0; i < 100; ++i) printed += vyn_rate_pass(&lim);
  EXPECT_EQ(printed, 2);
}

TEST(Log, OneLineWithPrefixAndLineEnd) {
  testing::internal::CaptureStdout();
  vyn_log("[AASession] ", "state %s", "running");
  vyn_log("[MOST] ", "already ended\n");
  VynRateLimit lim{1, 0, 0};
  EXPECT_TRUE(vyn_log_limited(&lim, "[Knob] ", "drop %d", 1));
  // The limit of one is used up, so this text must be missing from the expected head.
  EXPECT_FALSE(vyn_log_limited(&lim, "[Knob] ", "drop %d", 2));
  std::string long_text(3000, 'x');
  vyn_log("[p] ", "%s", long_text.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  std::string head = "[AASession] state running\n[MOST] already ended\n[Knob] drop 1\n[p] ";
  // Ends the test here on short output, since back() below needs a non-empty string.
  ASSERT_GT(out.size(), head.size());
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_LT(out.size(), head.size() + 1024);  // a long line is cut, still one line
}

TEST(Clock, MonotonicAndConsistent) {
  int64_t a = vyn_clock_ms();
  int64_t us = vyn_clock_us();
  int64_t b = vyn_clock_ms();
  EXPECT_LE(a, b);
  // The + 1 leaves room for rounding when microseconds are cut to milliseconds.
  EXPECT_LE(a, us / 1000 + 1);
  EXPECT_GE(b, us / 1000);
}

TEST(Clock, DefaultReadsTheMonotonicClockAReplacedOneItsSource) {
  vyn_clock plain;
  int64_t a = vyn_clock_ms();
  int64_t t = plain.now();
  EXPECT_LE(a, t);
  EXPECT_LE(t, vyn_clock_ms());

  int64_t at = -5;  // a replaced clock may stand anywhere, before zero too
  vyn_clock moved{[](void* c) { return *static_cast<int64_t*>(c); }, &at};
  EXPECT_EQ(moved.now(), -5);
  at = 1000000;
  // The copy carries both the function and its context pointer, so it reads the same variable.
  vyn_clock copy = moved;
  EXPECT_EQ(copy.now(), 1000000);
}

}  // namespace
