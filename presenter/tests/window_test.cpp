// The window policy on a clock of the test's own: the hidden marker, the parking camera, the
// session state file and stale pictures, each a list of steps at given milliseconds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "manual_clock.h"
#include "presenter.h"
#include "temp_dir.h"
#include "window.h"

namespace {

// The policy's clocks: the monotonic one starts far from 0 (0 means "none" in its state), the
// wall clock stands still (file ages are set against it).
vyn::test::ManualClock g_mono;
// File times in put() and the policy's wall clock both come from this constant, so a file's age is
// exactly the age_s a step asked for, however slowly the test runs.
const time_t kWall = 1800000000;
time_t fake_wall() { return kWall; }
bool display_there() { return true; }
constexpr int64_t T0 = 1000000;

struct Step {
  int64_t at;                   // ms after T0
  std::function<void()> act;    // before the policy runs (may be empty)
  // Compared with window_visibility() after every step, so a step with an empty logged still
  // checks something.
  int visible;                  // after the policy ran
  // Looked for as a substring of what the step printed. With "" the output is not searched, so an
  // unexpected line does not fail the step. It must not be null, since run() dereferences it.
  const char* logged;           // a line this step logs ("" none expected)
};

struct Scenario {
  const char* name;
  int32_t stale_ms;
  std::vector<Step> steps;
};

class WindowPolicy : public ::testing::Test {
 protected:
  // The paths are assigned before their c_str() is taken, because inputs_ keeps raw pointers into
  // these strings. Assigning to one of them later in a test could leave inputs_ dangling.
  void SetUp() override {
    WindowInputs in = window_default_inputs();
    in.mono = g_mono.source();
    in.wall_s = fake_wall;
    in.display_exists = display_there;
    hidden_ = dir_.file("vyn-aa-hidden");
    state_ = dir_.file("vyn-aa-state");
    pdc_ = dir_.file("vyn-aa-pdc");
    wait_ = dir_.file("vyn-aa-videowait");
    in.hidden_marker = hidden_.c_str();
    in.state_file = state_.c_str();
    in.pdc_marker = pdc_.c_str();
    in.video_wait = wait_.c_str();
    inputs_ = in;
  }
  void TearDown() override {
    // Runs while the path strings and the temporary directory still exist, so the policy is back
    // on its default inputs before the paths it was given go away.
    window_reset(window_default_inputs());
    g_opts = PresenterOptions();
  }
  // A file whose modification time is `age_s` seconds before the test's wall clock.
  static void put(const std::string& path, const std::string& text, long age_s) {
    ASSERT_TRUE(vyn::test::writeFile(path, text));
    // Sets access and modification time alike. A negative age gives a time in the future: -60
    // becomes kWall + 60.
    struct timeval tv[2] = {{kWall - age_s, 0}, {kWall - age_s, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
  }
  // Each scenario starts from the same ground: no markers, a fresh state file, default options but
  // for the stale time, and a policy reset. Without this, a marker or countdown left by one row
  // would leak into the next. The results of unlink are ignored because the markers may not exist.
  void run(const Scenario& s) {
    SCOPED_TRACE(s.name);
    unlink(hidden_.c_str());
    unlink(pdc_.c_str());
    put(state_, "state=running\nsession=1\n", 0);
    g_opts = PresenterOptions();
    g_opts.stale_ms = s.stale_ms;
    window_reset(inputs_);
    for (const Step& st : s.steps) {
      SCOPED_TRACE("at " + std::to_string(st.at) + " ms");
      // The clock moves before the action, so the action and the policy run at the same
      // millisecond.
      g_mono.ms = T0 + st.at;
      testing::internal::CaptureStdout();
      // Inside the capture, so that a line printed by the action itself also counts as logged by
      // the step.
      if (st.act) st.act();
      apply_window_policy();
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(window_visibility(), st.visible) << out;
      if (*st.logged) {
        EXPECT_NE(out.find(st.logged), std::string::npos) << out;
      }
    }
  }
  vyn::test::TempDir dir_{"vyn-window"};
  std::string hidden_, state_, pdc_, wait_;
  WindowInputs inputs_{};
};

TEST_F(WindowPolicy, DecisionsOnTheTestsClock) {
  // The inner lambdas copy the path and the age: they run later, from run(), when the parameters
  // of this call are gone.
  auto touch = [](const std::string& p, long age) { return [p, age] { put(p, "", age); }; };
  auto remove = [](const std::string& p) { return [p] { unlink(p.c_str()); }; };
  auto state = [](const std::string& p, long age) {
    return [p, age] { put(p, "state=running\n", age); };
  };
  // Step times are relative, while window_note_picture takes a time on the monotonic clock, hence
  // the T0.
  auto picture = [](int64_t at) { return [at] { window_note_picture(T0 + at); }; };
  // Steps sit in pairs around a limit. A marker put down at 100 has been there 399 ms at 499
  // (shown) and 400 ms at 500 (hidden); removed at 450, it leaves nothing to hide at 600. With a
  // stale time of 600 and a picture at 0, the loss is logged at 600 and the window goes 400 ms
  // later, at 1000.
  const Scenario rows[] = {
      {"hidden marker: hidden 400 ms after it appeared, shown at once when it goes",
       5000,
       {{0, nullptr, 1, "show (Android Auto page)"},
        {100, touch(hidden_, 0), 1, ""},
        {499, nullptr, 1, ""},
        {500, nullptr, 0, "hide (Kivo page)"},
        {900, remove(hidden_), 1, "show (Android Auto page)"}}},
      {"a hidden marker gone within 400 ms: the window never blinks",
       5000,
       {{0, nullptr, 1, ""},
        {100, touch(hidden_, 0), 1, ""},
        {450, remove(hidden_), 1, ""},
        {600, nullptr, 1, ""},
        {3000, nullptr, 1, ""}}},
      {"parking camera: hidden at once; a marker of 700 s is no camera",
       5000,
       {{0, touch(pdc_, 700), 1, ""},
        {1000, touch(pdc_, 0), 0, "PDC / camera on: GPU display paused"},
        {1050, remove(pdc_), 0, ""},  // polled at most every 100 ms
        {1100, nullptr, 1, "PDC / camera off after 100 ms"}}},
      {"no state file: shown for the grace, then hidden",
       5000,
       {{0, remove(state_), 1, ""},
        {1499, nullptr, 1, ""},
        {2000, nullptr, 1, "Android Auto session not running: window hidden"},
        {2399, nullptr, 1, ""},
        {2400, nullptr, 0, "hide (Kivo page)"},
        {3000, state(state_, 0), 1, "Android Auto session running"}}},
      {"a state file of 6 s is no running session",
       5000,
       {{0, state(state_, 6), 1, ""},
        {1500, nullptr, 1, "Android Auto session not running: window hidden"},
        {1900, nullptr, 0, ""}}},
      {"a state file from the future is no running session",
       5000,
       {{0, state(state_, -60), 1, ""},
        {1500, nullptr, 1, "Android Auto session not running: window hidden"},
        {1900, nullptr, 0, ""}}},
      {"a state file of 5 s still counts",
       5000,
       {{0, state(state_, 5), 1, ""}, {1500, nullptr, 1, ""}, {3000, nullptr, 1, ""}}},
      {"stale picture: hidden 400 ms after the stale time, the next picture brings it back",
       600,
       {{0, picture(0), 1, ""},
        {599, nullptr, 1, ""},
        {600, nullptr, 1, "no new picture for 600 ms: window hidden"},
        {999, nullptr, 1, ""},
        {1000, nullptr, 0, "hide (Kivo page)"},
        {1500, picture(1500), 1, "picture gap 1500 ms (window shown again)"}}},
      {"stale ms 0: staleness never hides",
       0,
       {{0, picture(0), 1, ""}, {60000, nullptr, 1, ""}}},
  };
  for (const Scenario& s : rows) {
    // The session state file is read every 500 ms: the steps above fall on reads where it matters.
    run(s);
  }
}

TEST_F(WindowPolicy, StateFileThatIsNoFileIsRefusedWithOneLine) {
  // Opening a FIFO for reading blocks until a writer comes, unless the open is non-blocking, so a
  // careless open would hang here. run() is not used because it would write to this path.
  ASSERT_EQ(mkfifo(state_.c_str(), 0644), 0);
  g_opts = PresenterOptions();
  window_reset(inputs_);
  std::string out;
  // Several reads of the same bad path, to show that the complaint is not repeated. The last step
  // lies 400 ms after the one at 1500, long enough for the window to be hidden.
  for (int64_t at : {0, 500, 1000, 1500, 1900}) {
    g_mono.ms = T0 + at;
    testing::internal::CaptureStdout();
    apply_window_policy();
    out += testing::internal::GetCapturedStdout();
  }
  const std::string line = state_ + " is not a regular file";
  size_t first = out.find(line);
  EXPECT_NE(first, std::string::npos) << out;
  // If the line was not found at all, first + 1 wraps to 0 and this search finds nothing either,
  // so just the expectation above fails.
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << "one line only\n" << out;
  EXPECT_NE(out.find("Android Auto session not running: window hidden"), std::string::npos) << out;
  EXPECT_EQ(window_visibility(), 0);
}

}  // namespace
