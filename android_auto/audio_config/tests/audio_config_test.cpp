/*
 * Checks how environment text becomes an audio mode and a BrowserConfig. The fixture clears the
 * variables around each test, and the table tests clear them again before each row, so a result
 * depends only on what that row sets. Mode rows compare one returned value; field rows set a
 * single variable, read the whole record and let a small predicate judge the affected field. The
 * last test changes the environment between two calls to show that the mode is not remembered.
 */
#include "audio_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Holds every variable that audioMode and readBrowserConfig read. A new setting must be added here
// too, or a value from the calling shell or an earlier row would leak into later checks.
const char* const kAllVars[] = {
    "VYN_AUDIO_MODE", "VYN_AUDIO_BT", "VYN_BROWSER_CONN", "VYN_BROWSER_RATE",
    "VYN_BROWSER_FORCE_RATE", "VYN_BROWSER_IDLE_S", "VYN_BROWSER_PROMPT_IDLE_MS",
    "VYN_BROWSER_WAIT_MS", "VYN_BROWSER_PREROLL_MS", "VYN_BROWSER_DRIFT", "VYN_BROWSER_DRIFT_LOOP",
    "VYN_BROWSER_PRIO", "VYN_BROWSER_RESAMPLER", "VYN_BROWSER_SPEEX_Q",
    "VYN_BROWSER_RESAMPLER_FILE", "VYN_BROWSER_REFOCUS", "VYN_DUCK_DB", "VYN_DUCK_ATTACK_MS",
    "VYN_DUCK_RELEASE_MS", "VYN_DUCK_HOLD_MS", "VYN_MEDIA_GAIN_DB", "VYN_GUIDANCE_GAIN_DB",
    "VYN_SYSTEM_GAIN_DB", "VYN_AA_DEFER_ACKS", "VYN_AA_UNDERFLOW_REPORT",
};

// The environment belongs to the whole process, so clearing before a test guards against inherited
// values and clearing afterwards keeps this test's values from the next one.
class AudioConfig : public ::testing::Test {
 protected:
  void SetUp() override { clearAll(); }
  void TearDown() override { clearAll(); }
  static void clearAll() {
    // Unsetting a name that is not set is no error, so the list can be cleared at any point.
    for (const char* v : kAllVars) unsetenv(v);
  }
};

// Expected values are written out as literals instead of being compared with a default
// BrowserConfig, so a changed default that reaches the result fails here and has to be confirmed.
TEST_F(AudioConfig, NothingSetGivesBluetoothAndDefaults) {
  EXPECT_EQ(vyn::audioMode(), vyn::kAudioModeBluetooth);
  vyn::BrowserConfig c = vyn::readBrowserConfig();
  EXPECT_EQ(c.connection, 0xb8u);
  EXPECT_EQ(c.rate, 48000u);
  EXPECT_EQ(c.forceRate, 0u);
  EXPECT_EQ(c.idleReleaseSec, 10);
  EXPECT_EQ(c.promptIdleMs, 1000);
  EXPECT_EQ(c.lateInputWaitMs, 30u);
  EXPECT_EQ(c.prerollMs, 60u);
  EXPECT_TRUE(c.driftEnabled);
  EXPECT_TRUE(c.piLoop);
  EXPECT_EQ(c.priority, 15u);
  EXPECT_FALSE(c.linearResampler);
  EXPECT_EQ(c.speexQuality, 5u);
  EXPECT_EQ(c.switchFile, "/tmp/vyn_resampler");
  EXPECT_TRUE(c.refocusEnabled);
  EXPECT_EQ(c.duckDb, -12);
  EXPECT_EQ(c.duckAttackMs, 80u);
  EXPECT_EQ(c.duckReleaseMs, 500u);
  EXPECT_EQ(c.duckHoldMs, 600u);
  EXPECT_EQ(c.mediaGainDb, 0);
  EXPECT_EQ(c.guidanceGainDb, 0);
  EXPECT_EQ(c.systemGainDb, 0);
  EXPECT_TRUE(c.deferAcks);
  EXPECT_TRUE(c.reportUnderflows);
}

// A null pointer leaves that variable unset, while an empty string sets it to empty text; the
// table needs both forms.
struct ModeCase {
  const char* mode;  // nullptr: unset
  const char* bt;
  vyn::AudioMode expect;
};

// The rows cover three rules: a recognised word beats the switch ("bt" with "0" stays Bluetooth),
// matching is case-sensitive ("Browser" falls through), and after falling through only an off word
// gives A2i, so "maybe" and "False" still mean Bluetooth.
TEST_F(AudioConfig, ModeWordsAndPrecedence) {
  const ModeCase cases[] = {
      {"browser", nullptr, vyn::kAudioModeBrowser},
      {"a2i", nullptr, vyn::kAudioModeA2i},
      {"bt", nullptr, vyn::kAudioModeBluetooth},
      {"bt", "0", vyn::kAudioModeBluetooth},          // the explicit word wins
      {"browser", "no", vyn::kAudioModeBrowser},
      {"Browser", nullptr, vyn::kAudioModeBluetooth},  // not recognised: falls back
      {"Browser", "no", vyn::kAudioModeA2i},
      {"", "false", vyn::kAudioModeA2i},              // empty is unset
      {nullptr, "off", vyn::kAudioModeA2i},
      {nullptr, "1", vyn::kAudioModeBluetooth},
      {nullptr, "maybe", vyn::kAudioModeBluetooth},
      {nullptr, "False", vyn::kAudioModeBluetooth},
      {"usb", "0", vyn::kAudioModeA2i},
  };
  for (const ModeCase& c : cases) {
    // Without this, a row with a null entry would inherit the value set by the row before it.
    clearAll();
    if (c.mode) setenv("VYN_AUDIO_MODE", c.mode, 1);
    if (c.bt) setenv("VYN_AUDIO_BT", c.bt, 1);
    // The expectation prints only two integers, so the trace names the inputs. It lasts for one
    // pass of the loop, and a failing row does not stop the rest.
    SCOPED_TRACE(std::string(c.mode ? c.mode : "<unset>") + " / " + (c.bt ? c.bt : "<unset>"));
    EXPECT_EQ(vyn::audioMode(), c.expect);
  }
}

// Here value must not be null: it goes straight to setenv and into the trace text. An unset
// variable is covered by the defaults test instead.
struct FieldCase {
  const char* var;
  const char* value;
  // A predicate lets one table cover fields of different types (bool, integers, string) without a
  // separate test for each.
  std::function<bool(const vyn::BrowserConfig&)> check;
  const char* what;
};

// Each row starts from the defaults and changes one variable, so a predicate that expects the
// default, such as 0xb8 for "abc", shows that the text was rejected.
TEST_F(AudioConfig, ParsingClampsAndSpecialWords) {
  using C = const vyn::BrowserConfig&;
  // The numeric rows pin the parsing order: the base comes from the prefix ("010" is 8, "0x10" is
  // 16), text after the digits is dropped ("48k" is 48, "+6dB" is 6), and the clamp comes last
  // ("11" becomes 10 for the Speex quality). Fields without a clamp keep odd values, such as -3
  // seconds of idle time.
  const std::vector<FieldCase> cases = {
      {"VYN_BROWSER_CONN", "0", [](C c) { return c.connection == 0; }, "0 is not routed"},
      {"VYN_BROWSER_CONN", "abc", [](C c) { return c.connection == 0xb8; }, "letters keep default"},
      {"VYN_BROWSER_CONN", "0x90", [](C c) { return c.connection == 144; }, "hex"},
      {"VYN_BROWSER_CONN", "", [](C c) { return c.connection == 0xb8; }, "empty keeps default"},
      {"VYN_BROWSER_CONN", " 185", [](C c) { return c.connection == 185; }, "leading space"},
      {"VYN_BROWSER_RATE", "48k", [](C c) { return c.rate == 48; }, "trailing junk ignored"},
      {"VYN_BROWSER_RATE", "96000", [](C c) { return c.rate == 96000; }, "not clamped"},
      {"VYN_BROWSER_FORCE_RATE", "-44100", [](C c) { return c.forceRate == 0; }, "negative is 0"},
      {"VYN_BROWSER_FORCE_RATE", "44100", [](C c) { return c.forceRate == 44100; }, "force"},
      {"VYN_BROWSER_IDLE_S", "-3", [](C c) { return c.idleReleaseSec == -3; }, "not clamped"},
      {"VYN_BROWSER_PROMPT_IDLE_MS", "0", [](C c) { return c.promptIdleMs == 0; }, "kept as is"},
      {"VYN_BROWSER_WAIT_MS", "100", [](C c) { return c.lateInputWaitMs == 60; }, "upper clamp"},
      {"VYN_BROWSER_WAIT_MS", "-5", [](C c) { return c.lateInputWaitMs == 0; }, "lower clamp"},
      {"VYN_BROWSER_WAIT_MS", "x", [](C c) { return c.lateInputWaitMs == 30; }, "default"},
      {"VYN_BROWSER_PREROLL_MS", "500", [](C c) { return c.prerollMs == 200; }, "upper clamp"},
      {"VYN_BROWSER_PREROLL_MS", "0", [](C c) { return c.prerollMs == 0; }, "off"},
      {"VYN_BROWSER_PREROLL_MS", "-1", [](C c) { return c.prerollMs == 0; }, "lower clamp"},
      {"VYN_BROWSER_DRIFT", "off", [](C c) { return !c.driftEnabled; }, "off word"},
      {"VYN_BROWSER_DRIFT", "OFF", [](C c) { return c.driftEnabled; }, "case matters"},
      {"VYN_BROWSER_DRIFT_LOOP", "pi", [](C c) { return c.piLoop; }, "only p selects P loop"},
      {"VYN_BROWSER_DRIFT_LOOP", "p", [](C c) { return !c.piLoop; }, "proportional"},
      {"VYN_BROWSER_PRIO", "99", [](C c) { return c.priority == 63; }, "upper clamp"},
      {"VYN_BROWSER_PRIO", "-2", [](C c) { return c.priority == 0; }, "lower clamp"},
      {"VYN_BROWSER_RESAMPLER", "speex", [](C c) { return !c.linearResampler; }, "speex"},
      {"VYN_BROWSER_RESAMPLER", "Linear", [](C c) { return !c.linearResampler; }, "case"},
      {"VYN_BROWSER_RESAMPLER", "linear", [](C c) { return c.linearResampler; }, "linear"},
      {"VYN_BROWSER_SPEEX_Q", "010", [](C c) { return c.speexQuality == 8; }, "octal"},
      {"VYN_BROWSER_SPEEX_Q", "11", [](C c) { return c.speexQuality == 10; }, "upper clamp"},
      {"VYN_BROWSER_SPEEX_Q", "0x3", [](C c) { return c.speexQuality == 3; }, "hex"},
      {"VYN_BROWSER_RESAMPLER_FILE", "", [](C c) { return c.switchFile.empty(); }, "set, empty"},
      {"VYN_BROWSER_RESAMPLER_FILE", "/fs/ram3/r",
       [](C c) { return c.switchFile == "/fs/ram3/r"; }, "unchanged"},
      {"VYN_BROWSER_REFOCUS", "no", [](C c) { return !c.refocusEnabled; }, "off"},
      {"VYN_DUCK_DB", "-40", [](C c) { return c.duckDb == -40; }, "not clamped here"},
      {"VYN_DUCK_HOLD_MS", "0x10", [](C c) { return c.duckHoldMs == 16; }, "hex"},
      {"VYN_MEDIA_GAIN_DB", "+6dB", [](C c) { return c.mediaGainDb == 6; }, "sign and junk"},
      {"VYN_AA_DEFER_ACKS", "False", [](C c) { return c.deferAcks; }, "not one of the eight"},
      {"VYN_AA_DEFER_ACKS", "off", [](C c) { return !c.deferAcks; }, "off"},
      {"VYN_AA_UNDERFLOW_REPORT", "0", [](C c) { return !c.reportUnderflows; }, "off"},
      {"VYN_AA_UNDERFLOW_REPORT", "yes", [](C c) { return c.reportUnderflows; }, "on"},
  };
  for (const FieldCase& c : cases) {
    clearAll();
    setenv(c.var, c.value, 1);
    // A failed predicate reports only false, so the trace carries the variable, its value and the
    // rule being tested.
    SCOPED_TRACE(std::string(c.var) + "=\"" + c.value + "\": " + c.what);
    EXPECT_TRUE(c.check(vyn::readBrowserConfig()));
  }
}

// Both calls run in one process with no clearing between them, so a mode cached by the first call
// would make the second expectation fail.
TEST_F(AudioConfig, ModeIsReadAtEveryCall) {
  setenv("VYN_AUDIO_MODE", "browser", 1);
  EXPECT_EQ(vyn::audioMode(), vyn::kAudioModeBrowser);
  // The final argument 1 makes setenv replace the existing value; with 0 the variable would still
  // hold "browser".
  setenv("VYN_AUDIO_MODE", "a2i", 1);
  EXPECT_EQ(vyn::audioMode(), vyn::kAudioModeA2i);
}

}  // namespace
