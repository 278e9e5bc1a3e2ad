// The entry plug-in keeping the phone picture in front, in the test HMI host (sandbox, virtual
// clock): hold events and their guards and ids, the Verifier, the Checker's decisions after a focus
// loss, the return after parking (PDC), the NAV key watch and its bring-back, destroy and create.
// After each decision the hidden marker must say whether the picture is given up.
#include <gtest/gtest.h>

#include <stdio.h>

#include <functional>
#include <memory>
#include <sstream>

#include "hmi_host.h"

using Hmi = vyn::test::HmiHost;
namespace hmit = vyn::test::hmi;

namespace {

const std::string kState = "/fs/ram3/vyn-aa-state";
const std::string kHidden = "/fs/ram3/vyn-aa-hidden";

struct Line {
  long long ms;
  std::string text;  // with the value after it
};

// One car: the host with the plug-in on the virtual clock, the session state kept fresh while it
// is meant to be running (the supervisor rewrites it every 2 s).
class Car {
 public:
  bool start(unsigned holdLevel = 0, long long uptimeMs = 100000) {
    if (!h.start({hmit::entryPluginV()}, true, uptimeMs)) return false;
    return h.cmd("holdlevel " + std::to_string(holdLevel)) == "ok";
  }
  void live(bool on) {
    live_ = on;
    vyn::test::writeFile(h.host(kState), on ? "state=running\nphone=1\nsession=1\n"
                                            : "state=waiting_for_phone\nphone=0\nsession=0\n");
    h.ok("age " + kState + " 0");
  }
  long long now() {
    std::string r = h.cmd("now");
    return r.size() > 3 ? atoll(r.c_str() + 3) : -1;
  }
  void advance(long long ms) {
    while (ms > 0) {
      long long step = ms > 4000 ? 4000 : ms;
      h.ok("advance " + std::to_string(step));
      if (live_) h.ok("age " + kState + " 0");
      ms -= step;
    }
  }
  void at(long long t) { advance(t - now()); }
  // To the next whole second of the clock (file ages are whole seconds).
  void wholeSecond() { advance(1000 - now() % 1000); }
  bool hidden() const { return h.exists(kHidden); }
  void touch(const std::string& inside) { vyn::test::writeFile(h.host(inside), ""); }
  void cmd(const std::string& line) { h.ok(line); }

  std::vector<Line> lines(size_t from = 0) const {
    std::vector<Line> v;
    std::string log = h.pluginLog();
    std::istringstream in(from < log.size() ? log.substr(from) : "");
    std::string l;
    while (std::getline(in, l)) {
      long sec = 0, ms = 0;
      int n = 0;
      if (sscanf(l.c_str(), "%ld.%3ld%n", &sec, &ms, &n) >= 2 && n > 0 && l[n] == ' ')
        v.push_back(Line{sec * 1000LL + ms, l.substr(static_cast<size_t>(n) + 1)});
    }
    return v;
  }
  size_t mark() const { return h.pluginLog().size(); }
  size_t hostMark() const { return h.log().size(); }
  // Times of the plug-in's lines that start with `what`, from `from` on.
  std::vector<long long> times(const std::string& what, size_t from = 0) const {
    std::vector<long long> t;
    for (const auto& l : lines(from))
      if (l.text.rfind(what, 0) == 0) t.push_back(l.ms);
    return t;
  }
  int count(const std::string& what, size_t from = 0) const {
    return static_cast<int>(times(what, from).size());
  }
  // The events the plug-in fired after host log offset `from`, as "id" or "id true".
  std::vector<std::string> events(size_t from = 0) const {
    std::vector<std::string> v;
    std::string log = h.log();
    std::istringstream in(from < log.size() ? log.substr(from) : "");
    std::string l;
    const std::string key = " Corvane event ";
    while (std::getline(in, l)) {
      size_t p = l.find(key);
      if (p != std::string::npos) v.push_back(l.substr(p + key.size()));
    }
    return v;
  }
  std::vector<long long> eventTimes(const std::string& id, size_t from = 0) const {
    std::vector<long long> v;
    std::string log = h.log();
    std::istringstream in(from < log.size() ? log.substr(from) : "");
    std::string l;
    while (std::getline(in, l))
      if (l.find(" Corvane event " + id) != std::string::npos &&
          l.size() == l.find(" Corvane event " + id) + 15 + id.size())
        v.push_back(atoll(l.c_str()));
    return v;
  }
  bool holdFocused() const {
    // The last focus call of a hold page tells.
    std::string log = h.log();
    size_t gained = std::string::npos, lost = std::string::npos;
    for (int p = 13; p <= 20; ++p) {
      std::string g = " Corvane focus " + std::to_string(p) + " 1\n";
      std::string l = " Corvane focus " + std::to_string(p) + " 0\n";
      size_t a = log.rfind(g), b = log.rfind(l);
      if (a != std::string::npos && (gained == std::string::npos || a > gained)) gained = a;
      if (b != std::string::npos && (lost == std::string::npos || b > lost)) lost = b;
    }
    return gained != std::string::npos && (lost == std::string::npos || gained > lost);
  }
  // Running, page 10 focused, the hold brought the picture in front.
  void onScreen() {
    live(true);
    h.ok("focus Corvane 10");
    advance(200);
    ASSERT_TRUE(holdFocused()) << h.log() << h.pluginLog();
    ASSERT_FALSE(hidden());
  }
  std::string dump() const { return "plug-in log:\n" + h.pluginLog() + "host log:\n" + h.log(); }

  Hmi h;

 private:
  bool live_ = false;
};

class Keeping : public ::testing::Test {
 protected:
  void SetUp() override { VYN_REQUIRE_SANDBOX(); }
  Car c;
};

TEST_F(Keeping, HoldsAreSpacedBy1000Ms) {
  struct Row {
    long long after;
    bool sent;
  } rows[] = {{999, false}, {1000, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.after);
    Car c;
    ASSERT_TRUE(c.start(7));
    c.onScreen();
    long long first = c.times("check: entry page reached -> hold").at(0);
    // A focus loss to page 10 is checked 150 ms later.
    c.at(first + r.after - 150);
    c.cmd("focus Corvane 10");
    c.advance(150);
    EXPECT_EQ(c.times("hold skipped (one was just sent)").size(), r.sent ? 0u : 1u) << c.dump();
    EXPECT_EQ(c.times("check: entry page reached -> hold").back(), r.sent ? first + r.after : first);
    EXPECT_EQ(c.count("  focus event "), r.sent ? 2 : 1);
    EXPECT_EQ(c.holdFocused(), r.sent);
    EXPECT_FALSE(c.hidden());
  }
}

TEST_F(Keeping, TheEleventhHoldInAMinuteIsRefusedAndGivesThePictureUp) {
  ASSERT_TRUE(c.start(7));
  c.onScreen();
  long long first = c.times("check: entry page reached -> hold").at(0);
  // Holds 2 to 10 in the same minute are sent, the eleventh is refused.
  for (int n = 2; n <= 11; ++n) {
    SCOPED_TRACE(n);
    c.advance(1100);
    c.cmd("focus Corvane 10");
    c.advance(200);
    EXPECT_EQ(c.holdFocused(), n <= 10);
    EXPECT_EQ(c.hidden(), n == 11);
  }
  EXPECT_EQ(c.count("hold refused by loop guard (10/min) 11"), 1) << c.dump();
  EXPECT_EQ(c.count("  focus event "), 10);
  // The page loop keeps asking; refused until the minute that began with the first hold is over,
  // then one is sent with the count started over and the picture is back.
  c.at(first + 75000);
  long long over = (first / 1000 + 60) * 1000;
  for (long long t : c.times("hold refused by loop guard")) EXPECT_LT(t, over);
  std::vector<long long> sent = c.times("hold (entry page, retry) 1");
  ASSERT_EQ(sent.size(), 1u) << c.dump();
  EXPECT_GE(sent[0], over);
  EXPECT_TRUE(c.holdFocused());
  EXPECT_FALSE(c.hidden());
}

TEST_F(Keeping, HoldLinesCarryTheGuardCountIdAndTimeSinceTheFocusChange) {
  ASSERT_TRUE(c.start(7));
  c.live(true);
  c.cmd("focus Corvane 10");
  c.advance(100);
  std::vector<Line> l = c.lines();
  size_t i = 0;
  while (i < l.size() && l[i].text.rfind("check: entry page reached -> hold", 0) != 0) ++i;
  ASSERT_LT(i + 2, l.size()) << c.dump();
  EXPECT_EQ(l[i].text, "check: entry page reached -> hold 1");
  EXPECT_EQ(l[i + 1].text, "  focus event 200");
  EXPECT_EQ(l[i + 2].text, "  ms since the last focus change 30");
}

TEST_F(Keeping, HoldIdsMoveOnAfterTenUsesAndAfterAnIgnoredHold) {
  ASSERT_TRUE(c.start(7));
  c.onScreen();
  // Ten uses of 200 (6 s apart: the guard never counts more than ten in a minute), then 201.
  for (int n = 2; n <= 11; ++n) {
    c.advance(6000);
    c.cmd("focus Corvane 10");
    c.advance(200);
    ASSERT_TRUE(c.holdFocused()) << n;
  }
  std::vector<std::string> want(10, "200");
  want.push_back("201");
  EXPECT_EQ(c.events(), want);
  // An ignored hold: the Verifier gives the picture up after 5000 ms, and the next hold has a
  // fresh id.
  c.cmd("ignore 201");
  c.advance(6000);
  size_t m = c.mark();
  size_t hm = c.hostMark();
  c.cmd("focus Corvane 10");
  c.advance(150);
  long long sent = c.times("check: entry page reached -> hold", m).at(0);
  c.at(sent + 4999);
  EXPECT_FALSE(c.hidden());
  EXPECT_EQ(c.count("verify:", m), 0);
  c.advance(1);
  EXPECT_EQ(c.times("verify: no hold state focused -> hide", m), (std::vector<long long>{sent + 5000}));
  EXPECT_TRUE(c.hidden());
  // The page loop tries again 10 s after the last hold.
  c.advance(6000);
  EXPECT_EQ(c.events(hm), (std::vector<std::string>{"201", "202"})) << c.dump();
  EXPECT_TRUE(c.holdFocused());
  EXPECT_FALSE(c.hidden());
}

TEST_F(Keeping, AfterId599EveryHoldUses52) {
  ASSERT_TRUE(c.start(7));
  c.cmd("ignore all");
  c.live(true);
  c.cmd("focus Corvane 10");
  // Every hold is ignored, so each next one moves on: 400 ids in 400 retries 10 s apart.
  c.advance(403 * 10000);
  std::vector<std::string> ev = c.events();
  ASSERT_GE(ev.size(), 402u) << c.dump();
  for (unsigned i = 0; i < 400; ++i) ASSERT_EQ(ev[i], std::to_string(200 + i)) << i;
  for (size_t i = 400; i < ev.size(); ++i) EXPECT_EQ(ev[i], "52") << i;
  EXPECT_TRUE(c.hidden());
  EXPECT_EQ(c.count("hold refused"), 0);
}

TEST_F(Keeping, ALowLevelGainedWhileRunningIsTakenBackAtMostEvery700Ms) {
  ASSERT_TRUE(c.start(2));
  c.onScreen();  // level 2 is low: its gain sent the take-back event once
  EXPECT_EQ(c.count("hold level low -> back to the deepest level 2"), 1);
  long long t0 = c.times("hold level low").at(0);
  size_t m = c.mark();
  c.at(t0 + 699);
  c.cmd("focus Corvane 14");  // level 1
  c.at(t0 + 700);
  c.cmd("focus Corvane 14");  // lost and gained again
  c.advance(100);
  EXPECT_EQ(c.times("hold level low -> back to the deepest level", m), (std::vector<long long>{t0 + 700}));
  // The take-back event brought level 2 back; level 5 and up are not low.
  EXPECT_TRUE(c.holdFocused());
  c.advance(1000);
  c.cmd("focus Corvane 18");
  c.advance(100);
  EXPECT_EQ(c.count("hold level low", m), 1);
  // Not running: no take-back.
  c.live(false);
  c.advance(1000);
  c.cmd("focus Corvane 13");
  c.advance(100);
  EXPECT_EQ(c.count("hold level low", m), 1) << c.dump();
}

// The Checker after a hold level lost focus.
struct CheckRow {
  const char* name;
  std::function<void(Car&)> setup;  // with the picture on screen
  const char* trigger;
  long long waitMs;                  // after the trigger
  std::vector<std::string> lines;   // in this order (each line's start)
  std::vector<long long> at;        // their times after the trigger (-1: any)
  bool hiddenAfter;
  std::vector<std::string> never;
  // Right after the trigger, before the waiting (the clock at the trigger's time).
  std::function<void(Car&)> after = nullptr;
};

TEST_F(Keeping, CheckerDecisionsAfterAFocusLoss) {
  auto navdown = [](int age) {
    return [age](Car& c) {
      c.touch("/fs/ram3/vyn-aa-navdown");
      c.cmd("age /fs/ram3/vyn-aa-navdown " + std::to_string(age));
    };
  };
  const std::string sixTries = "check: side panel/popup -> hold";
  auto navkey = [](Car& c) { c.touch("/fs/ram3/vyn-aa-navkey"); };
  std::vector<CheckRow> rows = {
      {"leave marker", [](Car& c) { c.touch("/fs/ram3/vyn-aa-leave"); }, "carpage", 1000,
       {"check: leave key"}, {150}, true, {"check: page left"}},
      {"side panel: re-taken six times, 700 ms apart, then stays", nullptr, "sidepanel", 5000,
       {sixTries, sixTries, sixTries, sixTries, sixTries, sixTries,
        "check: side panel/popup stays (6 tries ignored)"},
       {150, 850, 1550, 2250, 2950, 3650, 4350}, false, {"verify:", "check: page left"}},
      {"side panel that stays: the Verifier gives up 5 s after the first re-take", nullptr,
       "sidepanel", 5200, {"check: side panel/popup stays", "verify: no hold state focused -> hide"},
       {4350, 5150}, true, {}},
      {"side panel closed after the first re-take", [](Car&) {}, "sidepanel", 1000,
       {sixTries, sixTries}, {150, 850}, false, {"check: side panel/popup stays"},
       [](Car& c) {
         c.advance(200);
         c.cmd("sidepanel close");
       }},
      {"page 10 focused", nullptr, "focus Corvane 10", 1000, {"check: entry page reached -> hold"},
       {150}, false, {"check: page left"}},
      {"navdown 2 s old: kept, re-checked every 200 ms until it is 3 s old", navdown(2), "carpage",
       1300,
       {"check: NAV held", "check: NAV held", "check: NAV held", "check: NAV held",
        "check: NAV held", "check: page left without a key"},
       {150, 350, 550, 750, 950, 1150}, true, {}},
      {"navdown 3 s old", navdown(3), "carpage", 1000, {"check: page left without a key"}, {150},
       true, {"check: NAV held"}},
      {"navdown dated in the future counts as old", navdown(-30), "carpage", 1000,
       {"check: page left without a key"}, {150}, true, {"check: NAV held"}},
      {"navkey: kept while the NAV bring-back runs, 2500 ms", [](Car& c) { c.cmd("ignore all"); },
       "carpage", 3000,
       {"NAV short press -> Android Auto", "check: NAV short press -> picture kept",
        "check: NAV short press -> picture kept", "check: page left without a key"},
       {100, 150, 400, 2650}, true, {}, navkey},
      // The watch takes the marker every 100 ms: one that came after the watch's last turn is
      // still there when the Checker runs, and keeps the picture by itself.
      {"navkey present", [](Car& c) { c.cmd("ignore all"); }, "carpage", 3100,
       {"check: NAV short press -> picture kept", "NAV short press -> Android Auto",
        "check: NAV short press -> picture kept", "check: page left without a key"},
       {150, 200, 400, 2900}, true, {},
       [](Car& c) {
         c.advance(120);
         c.touch("/fs/ram3/vyn-aa-navkey");
       }},
      {"no reason while running", nullptr, "carpage", 1000,
       {"check: page left without a key (PDC within 3 s -> auto, else stays)"}, {150}, true, {}},
      {"not running", [](Car& c) { c.live(false); }, "carpage", 1000, {"check: page left 0"}, {150},
       true, {"check: page left without"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Car c;
    ASSERT_TRUE(c.start(7));
    c.onScreen();
    c.advance(6000);  // past the Verifier of that hold
    c.wholeSecond();
    if (r.setup) r.setup(c);
    size_t m = c.mark();
    long long t0 = c.now();
    c.cmd(r.trigger);
    if (r.after) r.after(c);
    // After every step the marker says whether the picture is given up.
    bool givenUp = false;
    for (long long t = 0; t < r.waitMs; t += 50) {
      c.advance(50);
      for (const auto& l : c.lines(m))
        if (l.text.rfind("check: leave key", 0) == 0 || l.text.rfind("check: page left", 0) == 0 ||
            l.text.rfind("verify:", 0) == 0)
          givenUp = true;
      ASSERT_EQ(c.hidden(), givenUp) << "at +" << t + 50 << "\n" << c.dump();
    }
    std::vector<Line> got;
    for (const auto& l : c.lines(m))
      if (l.text.rfind("check:", 0) == 0 || l.text.rfind("verify:", 0) == 0 ||
          l.text.rfind("NAV short press", 0) == 0)
        got.push_back(l);
    size_t k = 0;
    for (size_t i = 0; i < r.lines.size(); ++i) {
      while (k < got.size() && got[k].text.rfind(r.lines[i], 0) != 0) ++k;
      ASSERT_LT(k, got.size()) << "missing: " << r.lines[i] << "\n" << c.dump();
      if (r.at[i] >= 0) {
        EXPECT_EQ(got[k].ms - t0, r.at[i]) << r.lines[i];
      }
      ++k;
    }
    for (const auto& n : r.never)
      EXPECT_EQ(c.count(n, m), 0) << n << "\n" << c.dump();
    EXPECT_EQ(c.hidden(), r.hiddenAfter);
    if (std::string(r.name) == "leave marker") {
      EXPECT_FALSE(c.h.exists("/fs/ram3/vyn-aa-leave"));
    }
    if (std::string(r.name).rfind("side panel closed", 0) == 0) {
      EXPECT_TRUE(c.holdFocused());
    }
  }
}

// Running, picture on screen, then left without a key at `leftAt` (the Checker's time).
long long leaveWithoutKey(Car& c) {
  c.onScreen();
  c.advance(1500);
  size_t m = c.mark();
  c.cmd("carpage");
  c.advance(200);
  return c.times("check: page left without a key", m).at(0);
}

TEST_F(Keeping, PdcRightAfterAKeylessLeaveArmsTheReturnWithin2999Ms) {
  struct Row {
    long long after;
    bool armed;
  } rows[] = {{2999, true}, {3000, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.after);
    Car c;
    ASSERT_TRUE(c.start());
    long long left = leaveWithoutKey(c);
    c.at(left + r.after);
    c.cmd("cds sensors.PDCStatus {\"PDCStatus\":1}");
    EXPECT_EQ(c.count("PDC on right after Android Auto was left: will come back after PDC"), r.armed ? 1 : 0);
    c.advance(10000);
    c.cmd("cds sensors.PDCStatus {\"PDCStatus\":0}");
    EXPECT_EQ(c.h.exists("/fs/ram3/vyn-aa-hmi-nav"), r.armed);
    EXPECT_EQ(c.count(r.armed ? "PDC ended -> bring Android Auto back"
                              : "PDC ended (Android Auto was not on screen)"),
              1);
    EXPECT_TRUE(c.hidden());
  }
}

// Running, PDC on, the car's parking page takes the screen: the return is armed.
void leftByPdc(Car& c) {
  c.onScreen();
  c.cmd("cds sensors.PDCStatus {\"PDCStatus\":1}");
  c.advance(500);
  c.cmd("carpage");
  c.advance(200);
  ASSERT_EQ(c.count("check: page left by PDC (auto, will come back)"), 1) << c.dump();
  ASSERT_TRUE(c.hidden());
}

TEST_F(Keeping, PdcEndAsksForNavAndShowsThePopupOnceWhenThePageIsNotBack) {
  struct Row {
    const char* name;
    const char* between;  // at +2000 after the PDC end
    const char* line;     // PdcPopupLater's decision
    bool popup;
  } rows[] = {
      {"not back", nullptr, "PDC back: Android Auto not back after NAV -> popup", true},
      {"leave marker in between", "leave", "PDC back: driver chose Kivo meanwhile, no popup", false},
      {"a hold level took the focus", "focus Corvane 13",
       "PDC back: Android Auto is on screen (NAV for Kivo worked)", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Car c;
    ASSERT_TRUE(c.start());
    leftByPdc(c);
    c.advance(3000);
    size_t m = c.mark();
    size_t hm = c.hostMark();
    long long end = c.now();
    c.cmd("cds sensors.PDCStatus {\"PDCStatus\":0}");
    EXPECT_TRUE(c.h.exists("/fs/ram3/vyn-aa-hmi-nav"));
    EXPECT_EQ(c.count("PDC ended: NAV for Kivo requested (vyn_knob), popup in 5 s if Android Auto is not back", m), 1);
    c.advance(2000);
    if (r.between && std::string(r.between) == "leave") c.touch("/fs/ram3/vyn-aa-leave");
    else if (r.between) c.cmd(r.between);
    c.at(end + 4999);
    EXPECT_EQ(c.count("PDC back:", m), 0);
    c.advance(1);
    EXPECT_EQ(c.times(r.line, m), (std::vector<long long>{end + 5000})) << c.dump();
    c.advance(20000);
    EXPECT_EQ(c.eventTimes("55 true", hm).size(), r.popup ? 1u : 0u) << c.dump();
    EXPECT_EQ(c.count("popup shown", m), r.popup ? 1 : 0);
    if (r.popup) {
      EXPECT_TRUE(c.hidden());
      // The driver's push on the pop-up brings the picture back.
      c.cmd("push");
      EXPECT_TRUE(c.holdFocused());
      EXPECT_FALSE(c.hidden());
      EXPECT_EQ(c.count("popup left by Kivo (not closed by us)", m), 1);
    }
  }
}

TEST_F(Keeping, WithPdcNavOffTheBringBackRunsItsPhasesUntilAHoldLevelHasTheFocus) {
  struct Row {
    bool ignored;
    std::vector<std::pair<long long, std::string>> steps;  // time after the PDC end, line start
  } rows[] = {
      {true,
       {{1500, "bring AA: attempt 1"},
        {1500, "bring AA: focus event to the native Multimedia menu (state 617) 600"},
        {2200, "bring AA: hold event"},
        {4200, "bring AA: attempt 2"},
        {4200, "bring AA: focus event to the native Multimedia menu (state 617) 601"},
        {4900, "bring AA: hold event"},
        // The line is cut at the log's 95 characters.
        {6400, "PDC back: all attempts ignored -> popup (one push on the controller brings Android Aut"},
        {6400, "popup shown"}}},
      {false,
       {{1500, "bring AA: attempt 1"},
        {1500, "bring AA: focus event to the native Multimedia menu (state 617) 600"},
        {2200, "bring AA: hold event"},
        {4200, "bring AA: Android Auto is on screen"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ignored);
    Car c;
    ASSERT_TRUE(c.start());
    c.touch("/fs/ram3/vyn-aa-native/pdc-nav.off");
    leftByPdc(c);
    if (r.ignored) c.cmd("ignore all");
    c.advance(3000);
    size_t m = c.mark();
    size_t hm = c.hostMark();
    long long end = c.now();
    c.cmd("cds sensors.PDCStatus {\"PDCStatus\":0}");
    c.advance(10000);
    EXPECT_FALSE(c.h.exists("/fs/ram3/vyn-aa-hmi-nav"));
    std::vector<Line> got;
    for (const auto& l : c.lines(m))
      if ((l.text.rfind("bring AA", 0) == 0 && l.text.rfind("bring AA -> hold", 0) != 0) ||
          l.text.rfind("PDC back", 0) == 0 || l.text.rfind("popup", 0) == 0)
        got.push_back(l);
    ASSERT_EQ(got.size(), r.steps.size()) << c.dump();
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ms - end, r.steps[i].first) << r.steps[i].second;
      EXPECT_EQ(got[i].text.rfind(r.steps[i].second, 0), 0u) << got[i].text;
    }
    EXPECT_EQ(c.eventTimes("55 true", hm).size(), r.ignored ? 1u : 0u);
    EXPECT_EQ(c.eventTimes("600", hm), (std::vector<long long>{end + 1500}));
    EXPECT_EQ(c.holdFocused(), !r.ignored);
    EXPECT_EQ(c.hidden(), r.ignored);
  }
}

TEST_F(Keeping, TheReturnMarkerBringsThePageBackFor30Minutes) {
  struct Row {
    long long after;
    bool back;
  } rows[] = {{10 * 60 * 1000, true}, {1801 * 1000, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.after);
    Car c;
    ASSERT_TRUE(c.start());
    leftByPdc(c);
    long long armed = c.times("check: page left by PDC").at(0);
    size_t m = c.mark();
    c.at(armed + r.after);
    c.touch("/fs/ram3/vyn-aa-return");
    c.advance(1000);
    EXPECT_EQ(c.count("auto return: signal received", m), r.back ? 1 : 0);
    EXPECT_EQ(c.count("auto return: gave up after 30 min", m), r.back ? 0 : 1);
    EXPECT_EQ(c.count("auto return -> hold", m), r.back ? 1 : 0);
    EXPECT_EQ(c.holdFocused(), r.back);
    EXPECT_EQ(c.hidden(), !r.back);
    // No longer polled: the marker stays.
    EXPECT_EQ(c.h.exists("/fs/ram3/vyn-aa-return"), !r.back);
  }
}

TEST_F(Keeping, ThePageBecomingVisibleAgainWithTheReturnArmedHolds) {
  struct Row {
    const char* visible;
    const char* line;
  } rows[] = {{"visible Corvane 13 1", "hold page visible again after automatic leave -> hold"},
              {"visible Corvane 10 1", "entry page visible again after automatic leave -> hold"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.visible);
    Car c;
    ASSERT_TRUE(c.start());
    leftByPdc(c);
    c.advance(2000);
    c.cmd(r.visible);
    c.advance(100);
    EXPECT_EQ(c.count(r.line), 1) << c.dump();
    EXPECT_TRUE(c.holdFocused());
    EXPECT_FALSE(c.hidden());
  }
  // Without the return armed nothing is held.
  Car c;
  ASSERT_TRUE(c.start());
  leaveWithoutKey(c);
  size_t m = c.mark();
  c.cmd("visible Corvane 13 1");
  c.advance(100);
  EXPECT_EQ(c.count("hold page visible again", m), 0);
  EXPECT_FALSE(c.holdFocused());
}

TEST_F(Keeping, NavShortPressBringsAndroidAutoBack) {
  struct Row {
    const char* name;
    bool running, onScreen, ignored;
    size_t multimedia;  // events to the car's multimedia menu
    std::vector<std::pair<long long, std::string>> steps;  // after the navkey, line start
  } rows[] = {
      {"running, taken", true, false, false, 1,
       {{0, "NAV hot key signal received"},
        {0, "NAV short press -> Android Auto"},
        {50, "bring AA: attempt 1"},
        {50, "bring AA: focus event to the native Multimedia menu (state 617) 600"},
        {400, "bring AA: hold event"},
        {2400, "bring AA: Android Auto is on screen"}}},
      {"running, ignored", true, false, true, 2,
       {{0, "NAV hot key signal received"},
        {0, "NAV short press -> Android Auto"},
        {50, "bring AA: attempt 1"},
        {50, "bring AA: focus event to the native Multimedia menu (state 617) 600"},
        {400, "bring AA: hold event"},
        {2400, "bring AA: attempt 2"},
        {2400, "bring AA: focus event to the native Multimedia menu (state 617) 601"},
        {2750, "bring AA: hold event"},
        {2750, "NAV: Android Auto not taken by Kivo"}}},
      {"not running", false, false, false, 0,
       {{0, "NAV hot key signal received"},
        {0, "NAV short press: Android Auto not running, Kivo navigation stays"}}},
      {"already on screen", true, true, false, 0,
       {{0, "NAV hot key signal received"}, {0, "NAV short press -> Android Auto"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Car c;
    ASSERT_TRUE(c.start());
    c.onScreen();
    c.advance(1500);
    if (!r.onScreen) {
      c.cmd("carpage");
      c.advance(500);
    }
    if (!r.running) c.live(false);
    if (r.ignored) c.cmd("ignore all");
    c.wholeSecond();  // NavWatch runs on whole 100 ms steps from here
    size_t m = c.mark();
    size_t hm = c.hostMark();
    long long t0 = c.now();
    c.touch("/fs/ram3/vyn-aa-navkey");
    c.advance(100);
    EXPECT_FALSE(c.h.exists("/fs/ram3/vyn-aa-navkey")) << "consumed within 100 ms";
    c.advance(10000);
    std::vector<Line> got;
    for (const auto& l : c.lines(m))
      if (l.text.rfind("NAV", 0) == 0 ||
          (l.text.rfind("bring AA", 0) == 0 && l.text.rfind("bring AA -> hold", 0) != 0))
        got.push_back(l);
    ASSERT_EQ(got.size(), r.steps.size()) << c.dump();
    long long first = got[0].ms - t0;
    EXPECT_LE(first, 100);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ms - t0 - first, r.steps[i].first) << r.steps[i].second;
      EXPECT_EQ(got[i].text.rfind(r.steps[i].second, 0), 0u) << got[i].text;
    }
    size_t mm = 0;
    for (const auto& e : c.events(hm)) mm += e.size() == 3 && e[0] == '6';
    EXPECT_EQ(mm, r.multimedia) << "multimedia events";
    EXPECT_EQ(c.holdFocused(), r.running && !r.ignored);
  }
}

TEST_F(Keeping, NavPressWithThePageOnScreenWatches1500MsThenEndsSilently) {
  struct Row {
    long long lossAt;  // the car takes the screen this long after the press
    bool brought;
  } rows[] = {{1000, true}, {1700, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.lossAt);
    Car c;
    ASSERT_TRUE(c.start());
    c.onScreen();
    c.advance(1500);
    size_t m = c.mark();
    c.touch("/fs/ram3/vyn-aa-navkey");
    c.advance(100);
    long long pressed = c.times("NAV short press -> Android Auto", m).at(0);
    c.at(pressed + r.lossAt);
    c.cmd("carpage");
    c.advance(5000);
    EXPECT_EQ(c.count("bring AA: attempt 1", m), r.brought ? 1 : 0) << c.dump();
    EXPECT_EQ(c.holdFocused(), r.brought);
    if (!r.brought) {
      EXPECT_EQ(c.count("check: page left without a key", m), 1);
    }
  }
}

TEST_F(Keeping, DestroyStopsEveryTaskAndCreateSubscribesAgain) {
  ASSERT_TRUE(c.start());
  leftByPdc(c);  // AutoReturn polls, the Verifier and the Checker were posted, NavWatch runs
  c.cmd("ignore all");
  c.cmd("cds sensors.PDCStatus {\"PDCStatus\":0}");  // the pop-up check is posted for 5 s
  ASSERT_TRUE(c.h.exists("/fs/ram3/vyn-aa-hmi-nav"));
  unlink(c.h.host("/fs/ram3/vyn-aa-hmi-nav").c_str());
  c.touch("/fs/ram3/vyn-aa-native/pdc-nav.off");
  c.advance(1000);
  ASSERT_EQ(c.count("NAV hot key watch running"), 1);
  size_t hm = c.hostMark();
  c.cmd("destroy Corvane");
  size_t m = c.mark();
  c.touch("/fs/ram3/vyn-aa-navkey");
  c.touch("/fs/ram3/vyn-aa-return");
  c.advance(60000);
  EXPECT_EQ(c.h.pluginLog().size(), m) << c.h.pluginLog().substr(m);
  EXPECT_TRUE(c.events(hm).empty());
  EXPECT_TRUE(c.h.exists("/fs/ram3/vyn-aa-navkey"));
  EXPECT_TRUE(c.h.exists("/fs/ram3/vyn-aa-return"));
  unlink(c.h.host("/fs/ram3/vyn-aa-return").c_str());
  unlink(c.h.host("/fs/ram3/vyn-aa-native/pdc-nav.off").c_str());
  c.cmd("ignore none");

  // A new instance: PDC is subscribed again and the return after PDC works.
  ASSERT_EQ(c.h.cmd("create Corvane"), "ok");
  EXPECT_FALSE(c.h.exists("/fs/ram3/vyn-aa-navkey")) << "removed at create";
  c.advance(2000);
  EXPECT_EQ(c.count("NAV hot key watch running", m), 1);
  m = c.mark();
  c.cmd("focus Corvane 10");
  c.advance(200);
  EXPECT_EQ(hmit::countOf(c.h.log(), "Corvane cds subscribe sensors.PDCStatus 1"), 2);
  ASSERT_TRUE(c.holdFocused());
  c.cmd("cds sensors.PDCStatus {\"PDCStatus\":1}");
  c.cmd("carpage");
  c.advance(200);
  EXPECT_EQ(c.count("check: page left by PDC (auto, will come back)", m), 1) << c.dump();
  c.cmd("cds sensors.PDCStatus {\"PDCStatus\":0}");
  EXPECT_TRUE(c.h.exists("/fs/ram3/vyn-aa-hmi-nav"));
  c.advance(6000);
  EXPECT_EQ(c.count("PDC back: Android Auto not back after NAV -> popup", m), 1) << c.dump();
  EXPECT_EQ(c.count("NAV hot key watch running"), 2);
}

}  // namespace

namespace {

TEST_F(Keeping, WhatADestroyedInstancePostedDoesNothingInTheNextOne) {
  ASSERT_TRUE(c.start());
  leftByPdc(c);
  c.advance(1000);  // NavWatch runs
  size_t hm = c.hostMark();
  c.cmd("cds sensors.PDCStatus {\"PDCStatus\":0}");  // the pop-up check is posted for 5 s
  ASSERT_TRUE(c.h.exists("/fs/ram3/vyn-aa-hmi-nav"));
  // Destroyed and created again while the old instance's tasks are still queued.
  c.cmd("destroy Corvane");
  ASSERT_EQ(c.h.cmd("create Corvane"), "ok");
  size_t m = c.mark();
  c.touch("/fs/ram3/vyn-aa-return");
  c.advance(8000);
  EXPECT_EQ(c.count("PDC back:", m), 0) << c.dump();
  EXPECT_EQ(c.count("auto return", m), 0);
  EXPECT_TRUE(c.events(hm).empty());
  EXPECT_TRUE(c.h.exists("/fs/ram3/vyn-aa-return")) << "not polled by the new instance";
  // One NAV watch: a navkey is consumed once, 100 ms steps apart from the new instance's start.
  EXPECT_EQ(c.count("NAV hot key watch running", m), 1);
  c.touch("/fs/ram3/vyn-aa-navkey");
  c.advance(100);
  EXPECT_FALSE(c.h.exists("/fs/ram3/vyn-aa-navkey"));
  EXPECT_EQ(c.count("NAV hot key signal received", m), 1);
}

}  // namespace
