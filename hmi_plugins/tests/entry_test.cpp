// The entry plug-in in the test HMI host (sandbox, virtual clock): create and destroy, the status
// shown from the session state file, the mode texts and loading text, the launches of the boot
// script and the restarts, the car data it subscribes, and its log.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "hmi_host.h"
#include "zem.h"
#include "shell_command.h"

using Hmi = vyn::test::HmiHost;
namespace hmit = vyn::test::hmi;

namespace {

// Path as the sandboxed programs see it. Host commands such as "age" take it as it stands, while
// direct file access from the test has to go through h.host() first.
const std::string kState = "/fs/ram3/vyn-aa-state";
// The restart command ends by running this path, and it is also the one extra open file a boot run
// may show, since the shell reads its script through a descriptor.
const std::string kBoot = "/var/opt/hmi/data/rw/CorvaneRT/boot.sh";

// A boot script that records, per run, what it was started with into /fs/ram3/boot-<pid>/.
const char kRecorder[] =
    "o=/fs/ram3/boot-$$\n"
    "mkdir $o\n"
    "tr '\\0' '\\n' < /proc/$$/cmdline > $o/cmdline\n"
    "tr '\\0' '\\n' < /proc/$$/environ > $o/environ\n"
    "tr '\\0' '\\n' < /proc/$PPID/cmdline > $o/parent\n"
    // Listed from a subshell: a redirection of the script's own command would show in its table.
    "( exec > $o/fds; ls -l /proc/$$/fd )\n"
    "cut -d' ' -f5 /proc/$$/stat > $o/pgrp\n"
    "echo $$ > $o/pid\n"
    // Read by the shell itself: a child would race with the shell's own masking around its forks.
    "while read -r l; do case $l in SigBlk*|SigIgn*) echo \"$l\";; esac; done < /proc/$$/status > $o/signals\n"
    "echo done > $o/done\n";

// One run, keyed by the name of the recorded file. operator[] goes through std::map, so it can't
// be const and an unknown key yields an empty string; loops that read fields therefore copy the
// run by value instead of taking a const reference.
struct BootRun {
  std::map<std::string, std::string> f;
  const std::string& operator[](const std::string& k) { return f[k]; }
};

// The recorded runs of the boot script (finished ones only).
std::vector<BootRun> bootRuns(Hmi& h) {
  // Collects the runs from the boot-<pid> directories, in whatever order readdir gives them, so
  // callers must not take the first entry for the earliest run. A directory that can't be opened
  // counts as no runs.
  std::vector<BootRun> runs;
  std::string dir = h.host("/fs/ram3");
  DIR* d = opendir(dir.c_str());
  if (!d) return runs;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, "boot-", 5) != 0) continue;
    std::string base = dir + "/" + e->d_name + "/";
    // The recorder writes "done" as its last step, so a run without it may still have missing or
    // half-written files and is left for a later poll.
    if (vyn::test::readFile(base + "done").empty()) continue;
    BootRun r;
    for (const char* k : {"cmdline", "environ", "parent", "fds", "pgrp", "pid", "signals"})
      r.f[k] = vyn::test::readFile(base + k);
    runs.push_back(r);
  }
  closedir(d);
  return runs;
}

// Waits for at least n finished runs in the test's own time: the script is a real process, and
// this polling doesn't move the host's virtual clock. A run that comes late, or one too many,
// isn't noticed here.
bool waitRuns(Hmi& h, size_t n, int ms = 20000) {
  for (int64_t end = hmit::monoMs() + ms; hmit::monoMs() < end; usleep(10000))
    if (bootRuns(h).size() >= n) return true;
  return false;
}

// Times (host ms) of the log lines that contain `what`.
std::vector<long long> times(const std::string& log, const std::string& what) {
  // Each log line starts with its time, and atoll stops at the first character that isn't part of
  // the number, so the rest of the line needs no parsing.
  std::vector<long long> t;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find(what) != std::string::npos) t.push_back(atoll(line.c_str()));
  return t;
}

// The reply is "ok " followed by the virtual time in milliseconds, hence the skip of three
// characters. A reply too short to hold a number gives -1.
long long nowMs(Hmi& h) {
  std::string r = h.cmd("now");
  return r.size() > 3 ? atoll(r.c_str() + 3) : -1;
}

// Writes the session state and then sets its age in seconds by the host's clock. The order matters
// because writing gives the file a new modification time. A negative age puts the file in the
// future, which the age test uses.
void writeState(Hmi& h, const std::string& text, long ageS = 0) {
  vyn::test::writeFile(h.host(kState), text);
  h.ok("age " + kState + " " + std::to_string(ageS));
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VYN_REQUIRE_SANDBOX();
  }
  // Starts the host on the virtual clock with the entry plug-in first and the plug-ins in `more`
  // after it. The default uptime of 1000 ms is the base of the times expected below: 15 s after
  // loading is 16.000 in the log.
  bool start(long long uptimeMs = 1000, const std::vector<std::string>& more = {}) {
    std::vector<std::string> p = {hmit::entryPluginV()};
    p.insert(p.end(), more.begin(), more.end());
    return h.start(p, true, uptimeMs);
  }
  // gtest builds a new fixture for each test, so every test gets its own host and no markers, logs
  // or clock carry over.
  Hmi h;
};

// Loads the plug-ins straight into the test process, without a host or sandbox, to check the
// descriptor and the exported symbols.
TEST(PluginDescriptors, EachExportsOnlyItsDescriptor) {
  struct Row {
    std::string path, name;
  } rows[] = {{hmit::entryPlugin(), "Corvane"}, {hmit::cardataPlugin(), "VynMotorLive"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // RTLD_LOCAL keeps the two libraries' equally named pluginAppInfo apart, and RTLD_NOW makes an
    // unresolved symbol fail here instead of at a first call. The descriptor lives inside the
    // library, so it must be read before dlclose.
    void* lib = dlopen(r.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto* info = static_cast<const zem::PluginAppInfo*>(dlsym(lib, "pluginAppInfo"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->version, 1u);
    EXPECT_STREQ(info->name, r.name.c_str());
    EXPECT_STREQ(info->vendor, "VYN-Project");
    EXPECT_NE(info->create, nullptr);
    EXPECT_NE(info->destroy, nullptr);
    dlclose(lib);
    // Nothing else is visible to the HMI process (or to the other plug-in).
    const vyn::test::CommandResult nm = vyn::test::runCommand("nm -D --defined-only '" + r.path + "'");
    ASSERT_NE(nm.status, -1);
    std::vector<std::string> defined;
    std::istringstream lines(nm.out);
    for (std::string line; std::getline(lines, line);) {
      // A defined symbol prints as address, type and name. Lines that don't split into three
      // fields are dropped, and so are absolute symbols (type A), which are neither code nor data
      // of the plug-in.
      char addr[32], type[8], name[400];
      if (sscanf(line.c_str(), "%31s %7s %399s", addr, type, name) == 3 && strcmp(type, "A") != 0)
        defined.push_back(name);
    }
    EXPECT_EQ(defined, std::vector<std::string>{"pluginAppInfo"});
  }
}

// The marker is deleted before the destroy and again before the next create. Otherwise the file
// left by the earlier step would satisfy the check and a step that writes nothing would go unseen.
TEST_F(EntryTest, SecondCreateIsRefusedAndCreateAndDestroyLeaveTheHiddenMarker) {
  ASSERT_TRUE(start()) << h.output();
  EXPECT_NE(h.log().find("Corvane created"), std::string::npos) << h.log();
  EXPECT_TRUE(h.exists("/fs/ram3/vyn-aa-hidden"));
  EXPECT_EQ(h.cmd("create Corvane"), "ok null");
  EXPECT_NE(h.log().find("Corvane create -> null"), std::string::npos);
  unlink(h.host("/fs/ram3/vyn-aa-hidden").c_str());
  h.ok("destroy Corvane");
  EXPECT_TRUE(h.exists("/fs/ram3/vyn-aa-hidden"));
  // Created again after destroy.
  unlink(h.host("/fs/ram3/vyn-aa-hidden").c_str());
  EXPECT_EQ(h.cmd("create Corvane"), "ok");
  EXPECT_TRUE(h.exists("/fs/ram3/vyn-aa-hidden"));
  // Handlers of every page it owns.
  std::string log = h.log();
  // Two is one registration for each successful create. The refused create in between must add
  // none, or the count would be three.
  for (const char* hnd : {"handler 10 kind 1", "handler 10 kind 11", "handler 13 kind 1",
                          "handler 20 kind 11", "handler 30 kind 1", "handler 31 kind 1",
                          "handler 32 kind 1"})
    EXPECT_EQ(hmit::countOf(log, std::string("Corvane ") + hnd + "\n"), 2) << hnd;
}

TEST_F(EntryTest, AHoldLevelGainingFocusRemovesTheHiddenMarker) {
  ASSERT_TRUE(start()) << h.output();
  vyn::test::writeFile(h.host("/fs/ram3/vyn-aa-leave"), "");
  ASSERT_TRUE(h.exists("/fs/ram3/vyn-aa-hidden"));
  h.ok("focus Corvane 20");
  EXPECT_FALSE(h.exists("/fs/ram3/vyn-aa-hidden"));
  EXPECT_FALSE(h.exists("/fs/ram3/vyn-aa-leave"));
  // The level in the log counts from the first hold page: the hold pages run from 13 to 20, so
  // page 20 is level 20 - 13 = 7.
  EXPECT_NE(h.pluginLog().find(" hold focus 1, level 7\n"), std::string::npos) << h.pluginLog();
  // The page loop runs while a hold level has focus.
  writeState(h, "state=running\n");
  h.ok("advance 600");
  EXPECT_EQ(h.model("Corvane", 4), "#5");
  h.ok("carpage");
  EXPECT_NE(h.pluginLog().find(" hold focus 0, level 7\n"), std::string::npos);
  EXPECT_NE(h.pluginLog().find(" hold visible 0, level 7\n"), std::string::npos);
}

// Gives a destroyed plug-in every chance to act: a changed status that a live page loop would
// show, focus on the restart page and on page 10, and a clock moved beyond the 16 s launch. Models
// and events are searched from `mark` on, launches in the whole plug-in log.
TEST_F(EntryTest, AfterDestroyNothingPostedActsOrLaunches) {
  h.script("boot.sh", kRecorder);
  ASSERT_TRUE(start()) << h.output();
  // The state must exist before page 10 gets the focus. Focus without a state file launches the
  // boot script at once, and the final checks would then find a launch that has nothing to do with
  // the destroy.
  writeState(h, "state=waiting_for_phone\nphone=0\nsession=0\n");
  h.ok("focus Corvane 10");
  h.ok("advance 600");
  EXPECT_EQ(h.model("Corvane", 4), "#3");
  h.ok("destroy Corvane");
  size_t mark = h.log().size();
  writeState(h, "state=running\nphone=1\nsession=1\n");
  h.ok("focus Corvane 32");
  h.ok("focus Corvane 10");
  h.ok("advance 40000");  // past the start-up launch
  h.ok("unload Corvane");
  ASSERT_TRUE(h.waitLog("Corvane unloaded"));
  std::string after = h.log().substr(mark);
  EXPECT_EQ(after.find("Corvane model"), std::string::npos) << after;
  EXPECT_EQ(after.find("Corvane event"), std::string::npos) << after;
  EXPECT_EQ(h.pluginLog().find("launch"), std::string::npos) << h.pluginLog();
  EXPECT_TRUE(bootRuns(h).empty());
}

// Destroyed with work still queued, then created again at once: what the old instance left
// queued (its page loop, its return to page 10) does nothing in the new one, and the new one
// starts unfocused, with its models written afresh.
TEST_F(EntryTest, ANewInstanceIsNotDrivenByWhatTheOldOneQueued) {
  struct Row {
    const char* name;
    std::vector<std::string> before;  // commands before the destroy
  } rows[] = {
      // Page 10 focused while running, every hold ignored: the loop holds every 10 s.
      {"page loop", {"ignore all", "focus Corvane 10"}},
      // The restart page posts the return to page 10 for 400 ms later.
      {"return to page 10", {"focus Corvane 32"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Hmi host;
    // An uptime of 100 s is past the first minute, in which the restart page refuses to act. The
    // host is new for each row, so queued work from one row can't reach the next; the fixture's
    // own `h` stays unstarted.
    ASSERT_TRUE(host.start({hmit::entryPluginV()}, true, 100000)) << host.output();
    auto fresh = [&] {
      vyn::test::writeFile(host.host(kState), "state=running\nphone=1\nsession=1\n");
      host.ok("age " + kState + " 0");
    };
    fresh();
    for (const auto& c : r.before) host.ok(c);
    // 300 ms is short of the 400 ms return to page 10 and of the page loop's second turn at about
    // 550 ms, so both are still queued when the instance is destroyed.
    host.ok("advance 300");
    host.ok("destroy Corvane");
    ASSERT_EQ(host.cmd("create Corvane"), "ok");
    size_t mark = host.log().size();
    // A state older than 8 s no longer counts as running, so it is rewritten every 4 s. A leftover
    // page loop would then still see a running session, and 32 s spans several of its 10 s hold
    // periods.
    for (int i = 0; i < 8; ++i) {  // 32 s, the state kept fresh
      host.ok("advance 4000");
      fresh();
    }
    std::string after = host.log().substr(mark);
    EXPECT_EQ(after.find("Corvane event"), std::string::npos) << after;
    EXPECT_EQ(after.find("Corvane model"), std::string::npos) << after;
    EXPECT_EQ(after.find("Corvane focus"), std::string::npos) << after;
    // The new instance's own page: shown from scratch when the driver opens it.
    host.ok("ignore none");
    host.ok("focus Corvane 10");
    host.ok("advance 100");
    after = host.log().substr(mark);
    // Both values may equal what the old instance last wrote. They must appear again all the same,
    // which shows that the memory of written models doesn't outlive an instance.
    EXPECT_NE(after.find("Corvane model 4 #5\n"), std::string::npos) << after;
    EXPECT_NE(after.find("Corvane model 6 #11\n"), std::string::npos) << after;
  }
}

TEST_F(EntryTest, StatusFromEveryStateText) {
  // Three results are less obvious. waiting_for_hmi depends on the phone field, #3 without a phone
  // and #4 with one. A text without a known state gives #2. An empty file gives #8, the same as a
  // missing or outdated one.
  struct Row {
    const char* text;
    const char* shown;
  } rows[] = {
      {"state=waiting_for_hmi\nphone=0\nsession=0\n", "#3"},
      {"state=waiting_for_hmi\nphone=1\nsession=0\n", "#4"},
      {"state=waiting_for_phone\nphone=0\nsession=0\n", "#3"},
      {"state=several_devices\nphone=1\nsession=0\n", "#9"},
      {"state=connecting\nphone=1\nsession=0\n", "#4"},
      {"state=starting_decoder\nphone=1\nsession=1\n", "#4"},
      {"state=running\nphone=1\nsession=1\n", "#5"},
      {"state=draining\nphone=1\nsession=1\n", "#4"},
      {"state=replug_required\nphone=1\nsession=3\n", "#6"},
      {"state=unsupported_device\nphone=1\nsession=0\n", "#7"},
      {"state=stopped\nphone=0\nsession=2\n", "#2"},
      {"garbage", "#2"},
      {"", "#8"},
  };
  ASSERT_TRUE(start()) << h.output();
  writeState(h, "state=waiting_for_phone\n");
  h.ok("focus Corvane 10");
  h.ok("advance 100");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // A different status in between, so that every row is a change.
    writeState(h, r.shown == std::string("#2") ? "state=running\n" : "nothing known");
    h.ok("advance 500");
    // Neighbouring rows can share a result, as connecting and starting_decoder do with #4. Without
    // the step in between, the second would pass even if its text were never read.
    writeState(h, r.text);
    h.ok("advance 500");
    EXPECT_EQ(h.model("Corvane", 4), r.shown);
  }
}

TEST_F(EntryTest, StatusFromTheStateFileAge) {
  // The limits sit between 8 and 9 seconds and below zero: a file aged 8 s is still believed,
  // while one aged 9 s, one dated in the future and a missing one all give #8.
  struct Row {
    long age;
    bool present;
    const char* shown;
  } rows[] = {{0, true, "#5"}, {8, true, "#5"}, {9, true, "#8"}, {-2, true, "#8"}, {0, false, "#8"}};
  ASSERT_TRUE(start()) << h.output();
  h.ok("focus Corvane 10");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.age);
    writeState(h, "state=waiting_for_phone\n");
    h.ok("advance 500");
    ASSERT_EQ(h.model("Corvane", 4), "#3");
    if (r.present) {
      // Each row advances the clock by 1000 ms in total, so this write falls on a half second, for
      // instance 1500 ms, and the page loop reads the file 50 ms later. No full second passes in
      // between that could turn an age of 8 into 9.
      writeState(h, "state=running\nphone=1\nsession=1\n", r.age);
    } else {
      unlink(h.host(kState).c_str());
    }
    h.ok("advance 500");
    EXPECT_EQ(h.model("Corvane", 4), r.shown);
  }
}

TEST_F(EntryTest, ModelsAreWrittenOnlyOnChange) {
  ASSERT_TRUE(start()) << h.output();
  writeState(h, "state=waiting_for_phone\n");
  h.ok("focus Corvane 10");
  h.ok("advance 5000");
  std::string log = h.log();
  // In 5 s the page loop turns about ten times over unchanged input, so a single write proves that
  // the plug-in compares before writing. Model 28, the loading text, is empty from the start and
  // isn't written at all.
  EXPECT_EQ(hmit::countOf(log, "Corvane model 4 "), 1) << log;
  EXPECT_EQ(hmit::countOf(log, "Corvane model 6 "), 1);
  EXPECT_EQ(hmit::countOf(log, "Corvane model 28 "), 0);
  // The loop stops without focus and comes back with it.
  h.ok("carpage");
  // Lets a turn that was queued before the focus went away run out, so that `mark` is taken with
  // the loop at rest. A loop still running would show the new state within the next 3 s.
  h.ok("advance 600");
  size_t mark = h.log().size();
  writeState(h, "state=running\n");
  h.ok("advance 3000");
  EXPECT_EQ(h.log().find("Corvane model", mark), std::string::npos);
  writeState(h, "state=running\n");
  h.ok("focus Corvane 10");
  h.ok("advance 100");
  EXPECT_EQ(h.model("Corvane", 4), "#5");
}

// No state file is written here, so the mode texts must follow the split800 file alone. The page
// loop looks at it again on its turns, with no new focus needed.
TEST_F(EntryTest, ModeTextsFollowTheSplitSwitch) {
  ASSERT_TRUE(start()) << h.output();
  h.ok("focus Corvane 10");
  h.ok("advance 100");
  EXPECT_EQ(h.model("Corvane", 6), "#11");
  EXPECT_EQ(h.model("Corvane", 7), "#17");
  vyn::test::writeFile(h.install("split800"), "");
  h.ok("advance 500");
  EXPECT_EQ(h.model("Corvane", 6), "#16");
  EXPECT_EQ(h.model("Corvane", 7), "#12");
  unlink(h.install("split800").c_str());
  h.ok("advance 500");
  EXPECT_EQ(h.model("Corvane", 6), "#11");
  // One write for the first display, one when the file appears and one when it goes.
  EXPECT_EQ(hmit::countOf(h.log(), "Corvane model 7 "), 3);
}

TEST_F(EntryTest, LoadingTextCountsDownWhileRunning) {
  // The text is picked by the seconds left. 86 and 85 lie on either side of the point where the
  // general text gives way to the changing ones, and 200 shows that a longer wait keeps the
  // general text.
  struct Row {
    long left;
    const char* text;  // followed by " <left> s"
  } rows[] = {
      {200, "Loading picture ..."},
      {86, "Loading picture ..."},
      {85, "Like it? Buy the developer a coffee!"},
      {84, "Tuning your car up to 1000 hp..."},
      {17, "Almost there, music is already on"},
      {14, "Polishing the pixels..."},
      {9, "Teaching Kivo new tricks..."},
      {1, "Warming up the graphics chip..."},
  };
  ASSERT_TRUE(start()) << h.output();
  h.ok("focus Corvane 10");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.left);
    writeState(h, "state=running\nphone=1\nsession=1\n");
    // The page loop turns 50 ms after each 500 ms step (it was first posted 50 ms after focus).
    long long sec = (nowMs(h) + 50) / 1000;
    // The file holds the second of the host's clock at which the wait ends, not a duration. At
    // 1500 ms the next turn is at 1550 ms, in second 1, so 86 s left is written as 87.
    long long at = sec;
    vyn::test::writeFile(h.host("/fs/ram3/vyn-aa-videowait"), std::to_string(at + r.left) + "\n");
    h.ok("advance 500");
    EXPECT_EQ(h.model("Corvane", 28), std::string(r.text) + " " + std::to_string(r.left) + " s")
        << sec;
  }
  // Over, or not running: cleared once.
  writeState(h, "state=running\n");
  vyn::test::writeFile(h.host("/fs/ram3/vyn-aa-videowait"), std::to_string(nowMs(h) / 1000 - 1) + "\n");
  h.ok("advance 500");
  EXPECT_EQ(h.model("Corvane", 28), "");
  // Counts the clearing writes so far. The next step offers a wait ending 50 s ahead, but in state
  // connecting, which must show no text and must not clear the empty model a second time.
  size_t cleared = hmit::countOf(h.log(), "Corvane model 28 ''");
  writeState(h, "state=connecting\n");
  vyn::test::writeFile(h.host("/fs/ram3/vyn-aa-videowait"), std::to_string(nowMs(h) / 1000 + 50) + "\n");
  h.ok("advance 1000");
  EXPECT_EQ(h.model("Corvane", 28), "");
  EXPECT_EQ(hmit::countOf(h.log(), "Corvane model 28 ''"), static_cast<int>(cleared));
  // Malformed or negative ends must leave the text empty although the session is running. "12x" is
  // read at about 7 s of the host's clock, so accepting its leading digits would show a countdown
  // of 5 s.
  for (const char* bad : {"", "12x\n", "-5\n"}) {
    writeState(h, "state=running\n");
    vyn::test::writeFile(h.host("/fs/ram3/vyn-aa-videowait"), bad);
    h.ok("advance 500");
    EXPECT_EQ(h.model("Corvane", 28), "") << bad;
  }
}

TEST_F(EntryTest, StartUpThreadLaunchesTheBootScriptAfter15Seconds) {
  h.script("boot.sh", kRecorder);
  ASSERT_TRUE(start()) << h.output();
  // The clock starts at 1000 ms, so this stops at 15.9 s, just before the launch. The 200 ms step
  // below moves to 16.1 s and crosses it.
  h.ok("advance 14900");
  EXPECT_EQ(h.cmd("children"), "ok children 0 zombies 0");
  EXPECT_TRUE(bootRuns(h).empty());
  h.ok("advance 200");
  ASSERT_TRUE(waitRuns(h, 1)) << h.pluginLog();
  EXPECT_NE(h.pluginLog().find("16.000 launch: boot script started 16\n"), std::string::npos)
      << h.pluginLog();
}

// The launch happens at 16 s of the host's clock also when the clock is moved far past it in one
// step: the host stops at the start-up thread's deadline until the thread is done.
TEST_F(EntryTest, TheStartUpLaunchTimeDoesNotDependOnTheStepsOfTheClock) {
  h.script("boot.sh", kRecorder);
  ASSERT_TRUE(start()) << h.output();
  h.ok("advance 60000");
  EXPECT_NE(h.pluginLog().find("16.000 launch: boot script started 16\n"), std::string::npos)
      << h.pluginLog();
  // The log line above is there as soon as the clock command returns, but the script runs as a
  // separate process in real time and has to be waited for.
  ASSERT_TRUE(waitRuns(h, 1)) << h.pluginLog();
}

// No state file is written, so each focus on page 10 asks for a launch. The times by the host's
// clock are 5 s launched, 16 s skipped after 11 s, 34 s skipped after 29 s and 35 s launched after
// exactly 30 s. Skipped attempts don't restart the interval, or the one at 35 s would be refused.
TEST_F(EntryTest, FocusWithoutStateLaunchesAtOnceThenEvery30SecondsAtMost) {
  h.script("boot.sh", kRecorder);
  ASSERT_TRUE(start()) << h.output();
  h.ok("advance 4000");  // 5 s after loading
  h.ok("focus Corvane 10");
  ASSERT_TRUE(waitRuns(h, 1)) << h.pluginLog();
  EXPECT_NE(h.pluginLog().find(" launch: boot script started 5\n"), std::string::npos) << h.pluginLog();
  // The start-up thread's launch at 16 s is skipped, 11 s after the one at 5 s.
  h.ok("advance 11000");
  EXPECT_NE(h.pluginLog().find("16.000 launch skipped: seconds since the last launch 11\n"),
            std::string::npos) << h.pluginLog();
  // Focus again at 34 s: skipped; at 35 s: launched.
  h.ok("advance 18000");
  h.ok("carpage");
  h.ok("focus Corvane 10");
  EXPECT_NE(h.pluginLog().find(" launch skipped: seconds since the last launch 29\n"),
            std::string::npos) << h.pluginLog();
  h.ok("advance 1000");
  h.ok("carpage");
  h.ok("focus Corvane 10");
  ASSERT_TRUE(waitRuns(h, 2));
  EXPECT_EQ(hmit::countOf(h.pluginLog(), "launch: boot script started"), 2) << h.pluginLog();
  EXPECT_TRUE(h.exists("/fs/ram3/vyn-aa-request"));

  // What the script was started with.
  for (BootRun r : bootRuns(h)) {
    EXPECT_EQ(r["cmdline"], "/bin/sh\n" + kBoot + "\n");
    // The whole environment is compared, not just PATH, so a variable inherited from the host
    // process fails the test.
    EXPECT_EQ(r["environ"], "PATH=/bin:/usr/bin:/sbin:/usr/sbin:/opt/sys/bin\n");
    EXPECT_EQ(r["pgrp"], r["pid"]) << "its own process group";
    // Blocked and ignored signals survive an exec. Both masks must be zero, or the script and what
    // it starts could not be ended by signals the host process blocks or ignores.
    EXPECT_EQ(r["signals"], "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    std::istringstream fds(r["fds"]);
    std::string line;
    int std_null = 0;
    while (std::getline(fds, line)) {
      // A line of the listing ends like "0 -> /dev/null": the target follows the arrow and the
      // descriptor number is the last word before it. The heading with the total has no arrow and
      // is skipped.
      size_t arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      std::string target = line.substr(arrow + 4);
      std::string head = line.substr(0, arrow);
      std::string fd = head.substr(head.rfind(' ') + 1);
      if (fd == "0" || fd == "1" || fd == "2") {
        EXPECT_EQ(target, "/dev/null") << line;
        ++std_null;
      } else {
        EXPECT_EQ(target, kBoot) << "a descriptor of the HMI process leaked: " << line;
      }
    }
    // Checking the targets alone would pass if a standard descriptor were closed. The count makes
    // sure that 0, 1 and 2 are all open.
    EXPECT_EQ(std_null, 3) << r["fds"];
  }
  EXPECT_EQ(h.cmd("children"), "ok children 0 zombies 0");
}

TEST_F(EntryTest, NoLaunchWithoutAReadableBootScript) {
  ASSERT_TRUE(start()) << h.output();
  h.ok("focus Corvane 10");
  EXPECT_TRUE(h.waitPluginLog("launch: no readable boot script"));
  EXPECT_EQ(h.cmd("children"), "ok children 0 zombies 0");
}

// Builds the shell command the plug-in is expected to run, which is compared character by
// character, spaces included. A mode such as "anamorph" first removes all mode files and then
// creates its own; an empty mode leaves them alone. The rest ends the supervisor with TERM, waits
// up to 20 s for its lock to go, then uses KILL, removes the lock and runs the boot script.
std::string restartCommand(const std::string& mode) {
  std::string prefix =
      mode.empty() ? "" : "rm -f anamorph center800 split800 native1280 classic; touch " + mode + "; ";
  return "cd /var/opt/hmi/data/rw/CorvaneRT || exit 1; " + prefix +
         "slay -f -Q -s TERM vyn_supervisor; i=0; while test -e "
         "/fs/ram3/vyn-aa-native/service.lock -a $i -lt 20; do sleep 1; i=$((i+1)); done; slay -f "
         "-Q -s KILL vyn_supervisor; rm -f /fs/ram3/vyn-aa-native/service.lock; sh " + kBoot;
}

// The boot runs started by the restart command (their parent is that shell).
std::vector<std::string> restartParents(Hmi& h) {
  // The recorder notes its parent's command line with one argument per line, so a script started
  // by "sh -c" has a parent beginning with these two lines. Launches made directly by the plug-in
  // don't match and are left out.
  std::vector<std::string> v;
  for (BootRun r : bootRuns(h))
    if (r["parent"].rfind("/bin/sh\n-c\n", 0) == 0) v.push_back(r["parent"]);
  return v;
}

// By the host's clock the restart page is opened at 50 s (refused), 60 s (accepted), 69 s
// (refused, 9 s after the last) and 70 s (accepted). Both limits are thus met exactly, and the
// refusal at 69 s must not restart the 10 s interval.
TEST_F(EntryTest, RestartIsRefusedInTheFirstMinuteAndWithin10Seconds) {
  h.script("boot.sh", kRecorder);
  ASSERT_TRUE(start(50000)) << h.output();
  writeState(h, "state=running\n");
  h.ok("focus Corvane 32");
  EXPECT_TRUE(h.waitPluginLog(" restart refused: uptime under 60 s 50\n"));
  h.ok("advance 10000");  // 60 s
  writeState(h, "state=running\n");
  h.ok("focus Corvane 32");
  ASSERT_TRUE(h.waitPluginLog("restart: started"));
  h.ok("advance 9000");
  writeState(h, "state=running\n");
  h.ok("focus Corvane 32");
  EXPECT_TRUE(h.waitPluginLog(" restart refused: seconds since the last restart 9\n"));
  h.ok("advance 1000");
  writeState(h, "state=running\n");
  h.ok("focus Corvane 32");
  EXPECT_TRUE(h.waitPluginLog("restart: started", 2));
  // Counts only runs whose parent is the restart shell, because the start-up launch also comes due
  // in this test, at 65 s, and would upset a plain count of runs.
  for (int64_t end = hmit::monoMs() + 20000; hmit::monoMs() < end && restartParents(h).size() < 2;)
    usleep(10000);
  EXPECT_EQ(restartParents(h).size(), 2u) << h.pluginLog();
}

TEST_F(EntryTest, RestartCommandsAndTheReturnToPage10) {
  h.script("boot.sh", kRecorder);
  ASSERT_TRUE(start(100000)) << h.output();
  // Choosing the mode that is already set must return to page 10 without a restart, so pages 30
  // and 31 are tried with split800 both absent and present. Page 32 keeps the mode and restarts
  // either way.
  struct Row {
    unsigned page;
    bool split;          // "split800" present before
    const char* mode;    // in the command, "" none, null: no restart
    const char* line;
  } rows[] = {
      {30, false, "split800", "mode page 16:9 focus 1"},
      {30, true, nullptr, "mode page 16:9 focus 1"},
      {31, true, "anamorph", "mode page widescreen focus 1"},
      {31, false, nullptr, "mode page widescreen focus 1"},
      {32, false, "", "restart page focus 1"},
      {32, true, "", "restart page focus 1"},
  };
  size_t restarts = 0;
  // The two rows for page 32 expect the same command, so the number wanted for a command grows
  // with each row that uses it: one after the first of them, two after the second.
  std::map<std::string, int> byCommand;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.page) + (r.split ? " split" : ""));
    if (r.split) vyn::test::writeFile(h.install("split800"), "");
    else unlink(h.install("split800").c_str());
    writeState(h, "state=running\n");
    h.ok("carpage");
    size_t mark = h.log().size();
    long long t0 = nowMs(h);
    h.ok("focus Corvane " + std::to_string(r.page));
    EXPECT_TRUE(h.waitPluginLog(r.line));
    // Covers the return to page 10 after 400 ms and also carries the clock past the 10 s limit
    // between restarts, so the next row isn't refused.
    h.ok("advance 11000");
    std::string log = h.log().substr(mark);
    std::vector<long long> ev = times(log, "Corvane event 53");
    ASSERT_EQ(ev.size(), 1u) << log;
    EXPECT_EQ(ev[0], t0 + 400);
    std::vector<long long> back = times(log, "Corvane focus 10 1");
    ASSERT_EQ(back.size(), 1u) << log;
    EXPECT_EQ(back[0], t0 + 400);
    EXPECT_NE(h.pluginLog().find("mode chosen -> back to page 10"), std::string::npos);
    if (!r.mode) {
      EXPECT_TRUE(h.waitPluginLog("mode unchanged: no restart", 1));
      continue;
    }
    ++restarts;
    // The boot script is the last step of the restart command. Once its run is recorded, the mode
    // files have already been changed and can be checked below without a further wait.
    for (int64_t end = hmit::monoMs() + 20000;
         hmit::monoMs() < end && restartParents(h).size() < restarts;)
      usleep(10000);
    std::vector<std::string> parents = restartParents(h);
    ASSERT_EQ(parents.size(), restarts);
    std::string want = "/bin/sh\n-c\n" + restartCommand(r.mode) + "\n";
    int same = ++byCommand[want];
    EXPECT_EQ(std::count(parents.begin(), parents.end(), want), same) << want;
    if (*r.mode) {
      // The command left the chosen mode file (and only it) in the installation directory.
      EXPECT_TRUE(h.exists(std::string(Hmi::kInstall) + "/" + r.mode));
      EXPECT_EQ(h.exists(std::string(Hmi::kInstall) + "/split800"), r.mode == std::string("split800"));
    }
  }
  EXPECT_EQ(h.cmd("children"), "ok children 0 zombies 0");
}

TEST_F(EntryTest, RestartScriptGetsTheModeOrOneEmptyArgument) {
  // Written whole (renamed into place) so that the test never takes a half-written note.
  h.script("restart.sh", "tr '\\0' '\\n' < /proc/$$/environ > /fs/ram3/restart-env\n"
                         "printf '%s|' \"$#\" \"$@\" > /fs/ram3/note.$$ && mv /fs/ram3/note.$$ /fs/ram3/restart-$$.txt\n");
  ASSERT_TRUE(start(100000)) << h.output();
  // The note holds the argument count and then each argument, every one followed by "|". Page 32
  // gives "1||", a single empty argument; a call without arguments would give "0|".
  struct Row {
    unsigned page;
    bool split;
    const char* args;
  } rows[] = {{30, false, "1|split800|"}, {31, true, "1|anamorph|"}, {32, false, "1||"}};
  for (const auto& r : rows) {
    if (r.split) vyn::test::writeFile(h.install("split800"), "");
    else unlink(h.install("split800").c_str());
    writeState(h, "state=running\n");
    h.ok("carpage");
    h.ok("focus Corvane " + std::to_string(r.page));
    h.ok("advance 11000");
    std::string found;
    // Each note is deleted once read, so a row sees only its own. Notes are appended to `found`,
    // so two runs of the script seen in one pass would show as a doubled text. The suffix check
    // leaves out restart-env and the temporary names.
    for (int64_t end = hmit::monoMs() + 20000; hmit::monoMs() < end && found.empty(); usleep(10000)) {
      DIR* d = opendir(h.host("/fs/ram3").c_str());
      while (dirent* e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        if (n.rfind("restart-", 0) != 0 || n.size() < 4 || n.substr(n.size() - 4) != ".txt") continue;
        std::string path = h.host("/fs/ram3/" + n);
        found += vyn::test::readFile(path);
        unlink(path.c_str());
      }
      if (d) closedir(d);
    }
    EXPECT_EQ(found, r.args) << r.page;
  }
  // With a restart.sh installed, the plug-in must run it in place of the built-in command, so no
  // boot run may have the restart shell as its parent.
  EXPECT_TRUE(restartParents(h).empty());
  EXPECT_EQ(vyn::test::readFile(h.host("/fs/ram3/restart-env")),
            "PATH=/bin:/usr/bin:/sbin:/usr/sbin:/opt/sys/bin\n");
  EXPECT_EQ(h.cmd("children"), "ok children 0 zombies 0");
}

TEST_F(EntryTest, CarDataSubscriptionsAndTheirLog) {
  ASSERT_TRUE(start()) << h.output();
  writeState(h, "state=running\n");
  h.ok("focus Corvane 10");
  h.ok("carpage");
  h.ok("focus Corvane 10");
  std::string log = h.log();
  std::vector<std::string> order = {"Corvane cds subscribe sensors.PDCStatus 1",
                                    "Corvane cds subscribe driving.gear 2",
                                    "Corvane cds get sensors.PDCStatus", "Corvane cds get driving.gear"};
  // Each search starts where the previous entry was found, which checks the order: both
  // subscriptions come before the first get. The count of one shows that the second focus on page
  // 10 doesn't subscribe again.
  size_t at = 0;
  for (const auto& o : order) {
    size_t p = log.find(o, at);
    ASSERT_NE(p, std::string::npos) << o << "\n" << log;
    EXPECT_EQ(hmit::countOf(log, o), 1) << o;
    at = p;
  }
  EXPECT_EQ(hmit::countOf(h.pluginLog(), "cds: subscribing sensors.PDCStatus, driving.gear 0"), 1);
  // The number in the reply is how many subscriptions received the value. The same value is sent
  // twice but logged once, and the letter outside ASCII is expected in the log as a single
  // question mark.
  EXPECT_EQ(h.cmd("cds driving.gear {\"gear\":3}"), "ok 1");
  EXPECT_EQ(h.cmd("cds driving.gear {\"gear\":3}"), "ok 1");
  EXPECT_EQ(h.cmd("cds driving.gear {\"gear\":\"R\u00e4\"}"), "ok 1");
  EXPECT_EQ(h.cmd("cds sensors.PDCStatus {\"PDCStatus\":1}"), "ok 1");
  std::string plog = h.pluginLog();
  EXPECT_EQ(hmit::countOf(plog, " cds driving.gear = {\"gear\":3}\n"), 1) << plog;
  EXPECT_EQ(hmit::countOf(plog, " cds driving.gear = {\"gear\":\"R?\"}\n"), 1) << plog;
  EXPECT_EQ(hmit::countOf(plog, " cds sensors.PDCStatus = {\"PDCStatus\":1}\n"), 1) << plog;
  // A long value is cut to 159 characters.
  std::string longValue(200, 'v');
  EXPECT_EQ(h.cmd("cds driving.gear " + longValue), "ok 1");
  EXPECT_NE(h.pluginLog().find(" cds driving.gear = " + std::string(159, 'v') + "\n"), std::string::npos);

  // A new instance subscribes again.
  h.ok("destroy Corvane");
  // No subscriber is left after the destroy, hence 0, but the simulated car keeps the value. The
  // new instance's get must bring back gear 4, although it was not subscribed when that value was
  // sent.
  EXPECT_EQ(h.cmd("cds driving.gear {\"gear\":4}"), "ok 0");
  h.ok("create Corvane");
  h.ok("focus Corvane 10");
  for (const auto& o : order) EXPECT_EQ(hmit::countOf(h.log(), o), 2) << o;
  // The get is answered with the value the car has.
  h.ok("advance 0");
  EXPECT_NE(h.pluginLog().find(" cds driving.gear = {\"gear\":4}\n"), std::string::npos) << h.pluginLog();
}

TEST_F(EntryTest, LogLinesAndTheirLimits) {
  ASSERT_TRUE(start(12345)) << h.output();
  h.ok("focus Corvane 10");
  std::string plog = h.pluginLog();
  EXPECT_NE(plog.find("12.345 entry focus 1\n"), std::string::npos) << plog;
  // Above 64 KiB both kinds of line start the log afresh.
  for (const char* what : {"plog", "cds"}) {
    SCOPED_TRACE(what);
    // 65537 bytes is one over the limit of 65536, so the next line must replace the whole content.
    // The case with exactly 65536 bytes below must still be appended to.
    vyn::test::writeFile(h.host("/fs/ram3/vyn-aa-plugin.log"), std::string(65537, 'x'));
    if (std::string(what) == "plog") {
      h.ok("carpage");
    } else {
      h.ok(std::string("cds driving.gear ") + what + std::to_string(nowMs(h)));
    }
    std::string now = h.pluginLog();
    EXPECT_LT(now.size(), 200u);
    EXPECT_EQ(now.find('x'), std::string::npos);
  }
  vyn::test::writeFile(h.host("/fs/ram3/vyn-aa-plugin.log"), std::string(65536, 'y'));
  h.ok("cds driving.gear {\"gear\":9}");
  EXPECT_GT(h.pluginLog().size(), 65536u) << "exactly 64 KiB is appended to";
  // Links planted at the log and the markers are not followed.
  for (const char* p : {"/fs/ram3/vyn-aa-plugin.log", "/fs/ram3/vyn-aa-request"}) {
    // The links point to a file that doesn't exist. Opening the log or the request marker through
    // them for writing would create it, so its absence at the end shows that neither link was
    // followed.
    unlink(h.host(p).c_str());
    ASSERT_EQ(symlink("/fs/ram3/planted", h.host(p).c_str()), 0);
  }
  h.ok("carpage");
  h.ok("focus Corvane 10");
  h.ok("advance 1000");
  EXPECT_FALSE(h.exists("/fs/ram3/planted"));
}

TEST(BothPlugins, WorkSideBySideInOneHost) {
  VYN_REQUIRE_SANDBOX();
  Hmi h;
  ASSERT_TRUE(h.start({hmit::entryPluginV(), hmit::cardataPluginV()})) << h.output();
  writeState(h, "state=waiting_for_phone\n");
  h.ok("focus Corvane 10");
  h.ok("advance 100");
  EXPECT_EQ(h.model("Corvane", 4), "#3");
  h.ok("focus VynMotorLive 10");
  // Focus is shared by the whole host: giving it to one plug-in takes it from the other. Models
  // and subscriptions are separate, so one gear value reaches two receivers, and model 4 of
  // VynMotorLive stays unset although Corvane has written its own.
  EXPECT_EQ(hmit::countOf(h.log(), "Corvane focus 10 0"), 1);
  EXPECT_EQ(hmit::countOf(h.log(), "VynMotorLive cds subscribe"), 13);
  EXPECT_EQ(hmit::countOf(h.log(), "Corvane cds subscribe"), 2);
  EXPECT_EQ(h.cmd("cds driving.gear {\"gear\":2}"), "ok 2");
  h.ok("advance 100");
  EXPECT_EQ(h.model("VynMotorLive", 100), "Live data from the car");
  EXPECT_EQ(h.model("VynMotorLive", 4), "<err none>");
  // Car data's page loop stopped Corvane's? No: each keeps its own.
  writeState(h, "state=running\n");
  h.ok("focus Corvane 10");
  h.ok("advance 600");
  EXPECT_EQ(h.model("Corvane", 4), "#5");
  EXPECT_NE(h.pluginLog().find("cds driving.gear = {\"gear\":2}"), std::string::npos);
  EXPECT_NE(h.carLog().find("cds driving.gear = {\"gear\":2}"), std::string::npos);
  EXPECT_EQ(h.stop(), 0) << h.output();
}

}  // namespace
