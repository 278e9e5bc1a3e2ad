// vyn_sim_hmi's model of the car's HMI, its timer queue on the virtual clock and its life cycle of
// plug-ins, with a probe plug-in that fires events and posts tasks on request.
#include <gtest/gtest.h>

#include <sstream>

#include "hmi_host.h"

namespace {

using vyn::test::HmiHost;
namespace hmi = vyn::test::hmi;

std::string probe() { return hmi::absPath(vyn::test::buildDir() + "/tests/plugins/vyn_hmi_probe_plugin.so"); }

// The page calls recorded after `mark`, as "focus 10 1" / "visible 10 0" ... in order.
std::vector<std::string> calls(const std::string& log, size_t mark) {
  std::vector<std::string> v;
  std::istringstream in(log.substr(mark));
  std::string line;
  while (std::getline(in, line)) {
    size_t p = line.find(" Probe ");
    if (p == std::string::npos) continue;
    std::string rest = line.substr(p + 7);
    if (rest.rfind("focus ", 0) == 0 || rest.rfind("visible ", 0) == 0) v.push_back(rest);
  }
  return v;
}

using Calls = std::vector<std::string>;

class SimHmi : public ::testing::Test {
 protected:
  void SetUp() override {
    VYN_REQUIRE_SANDBOX();
    ASSERT_TRUE(h.start({probe()})) << h.output();
  }
  // Runs `line` and returns the page calls it caused.
  Calls after(const std::string& line) {
    size_t mark = h.log().size();
    h.ok(line);
    return calls(h.log(), mark);
  }
  HmiHost h;
};

TEST_F(SimHmi, TheFocusOwnerLosesItBeforeTheNewPageGainsIt) {
  EXPECT_EQ(after("focus Probe 10"), (Calls{"visible 10 1", "focus 10 1"}));
  EXPECT_EQ(after("focus Probe 40"), (Calls{"focus 10 0", "visible 10 0", "visible 40 1", "focus 40 1"}));
  // A side panel takes the focus, the page stays visible.
  EXPECT_EQ(after("sidepanel"), (Calls{"focus 40 0"}));
  EXPECT_EQ(after("focus Probe 40"), (Calls{"focus 40 1"}));
  EXPECT_EQ(after("carpage"), (Calls{"focus 40 0", "visible 40 0"}));
  EXPECT_EQ(after("visible Probe 13 1"), (Calls{"visible 13 1"}));
  EXPECT_EQ(after("visible Probe 13 1"), Calls{});
  EXPECT_EQ(h.cmd("focus Nobody 10"), "err no such page");
}

TEST_F(SimHmi, EventsOfTheHmiDescription) {
  h.ok("focus Probe 40");
  struct Row {
    const char* fire;
    Calls want;
  } rows[] = {
      {"53", {"focus 40 0", "visible 40 0", "visible 10 1", "focus 10 1"}},
      // A hold focuses hold level 0; one aimed at the page that has the focus changes nothing.
      {"250", {"focus 10 0", "visible 10 0", "visible 13 1", "focus 13 1"}},
      {"52", {}},
      {"650", {"focus 13 0", "visible 13 0"}},
      {"53", {"visible 10 1", "focus 10 1"}},
      {"57", {"focus 10 0", "visible 10 0"}},
      {"55 true", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.fire);
    EXPECT_EQ(after(std::string("cds probe.fire ") + r.fire), r.want);
  }
  EXPECT_NE(h.log().find("Probe event 55 true\n"), std::string::npos);
  EXPECT_NE(h.log().find("popup recorded"), std::string::npos);
  // The hold level can be chosen, an id ignored always or after some uses.
  h.ok("holdlevel 2");
  EXPECT_EQ(after("cds probe.fire 251"), (Calls{"visible 15 1", "focus 15 1"}));
  h.ok("ignore 300");
  EXPECT_EQ(after("cds probe.fire 300"), Calls{});
  EXPECT_NE(h.log().find("hold event 300 ignored"), std::string::npos);
  h.ok("ignore 301 after 1");
  h.ok("carpage");
  EXPECT_EQ(after("cds probe.fire 301"), (Calls{"visible 15 1", "focus 15 1"}));
  h.ok("carpage");
  EXPECT_EQ(after("cds probe.fire 301"), Calls{});
  EXPECT_EQ(h.cmd("holdlevel 8"), "err level 0..7");
}

TEST_F(SimHmi, SidePanelPopupPushAndHoldsIgnoredAll) {
  h.ok("focus Probe 13");
  // While a side panel is open, hold events move no focus; once it is closed they do again.
  EXPECT_EQ(after("sidepanel"), (Calls{"focus 13 0"}));
  EXPECT_EQ(after("cds probe.fire 260"), Calls{});
  EXPECT_NE(h.log().find("hold event 260: side panel open, no focus moved"), std::string::npos);
  h.ok("sidepanel close");
  EXPECT_EQ(after("cds probe.fire 261"), (Calls{"focus 13 1"}));
  // The car takes the screen: focus and visibility go to a car page.
  EXPECT_EQ(after("carpage"), (Calls{"focus 13 0", "visible 13 0"}));
  // The pop-up waits for the driver's push, which focuses the hold level.
  EXPECT_EQ(h.cmd("push"), "err no popup");
  EXPECT_EQ(after("cds probe.fire 55 true"), Calls{});
  h.ok("holdlevel 3");
  EXPECT_EQ(after("push"), (Calls{"visible 16 1", "focus 16 1"}));
  EXPECT_EQ(h.cmd("push"), "err no popup");
  // Every hold ignored, then none.
  h.ok("carpage");
  h.ok("ignore all");
  EXPECT_EQ(after("cds probe.fire 262"), Calls{});
  EXPECT_EQ(after("cds probe.fire 52"), Calls{});
  h.ok("ignore none");
  EXPECT_EQ(after("cds probe.fire 262"), (Calls{"visible 16 1", "focus 16 1"}));
  EXPECT_EQ(h.cmd("ignore x"), "err id");
  EXPECT_EQ(h.cmd("sidepanel open"), "err sidepanel [close]");
}

TEST_F(SimHmi, VirtualClockRunsDueTasksInOrder) {
  long long t0 = atoll(h.cmd("now").c_str() + 3);
  for (const char* ms : {"300", "100", "200", "100"}) h.ok(std::string("cds probe.post ") + ms);
  h.ok("advance 99");
  EXPECT_EQ(h.model("Probe", 1), "<err none>");
  EXPECT_EQ(h.cmd("advance 1000"), "ok " + std::to_string(t0 + 1099));
  std::istringstream in(h.log());
  std::string line, order;
  while (std::getline(in, line))
    if (line.find("Probe model 1 ") != std::string::npos) order += line + "\n";
  std::string t = std::to_string(t0);
  EXPECT_EQ(order, std::to_string(t0 + 100) + " Probe model 1 'ran 100'\n" +
                       std::to_string(t0 + 100) + " Probe model 1 'ran 100'\n" +
                       std::to_string(t0 + 200) + " Probe model 1 'ran 200'\n" +
                       std::to_string(t0 + 300) + " Probe model 1 'ran 300'\n");
  // The file clock follows.
  std::string f = h.host("/fs/ram3/dated");
  vyn::test::writeFile(f, "");
  h.ok("age /fs/ram3/dated 9");
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  long long wall = atoll(h.cmd("now").c_str() + 3 + std::to_string(t0 + 1099).size() + 1);
  EXPECT_EQ(static_cast<long long>(st.st_mtime), wall / 1000 - 9);
}

TEST_F(SimHmi, AfterDestroyPostedTasksStillFireThenThePlugInIsUnloaded) {
  h.ok("cds probe.post 500");
  EXPECT_EQ(h.cmd("create Probe"), "ok null");
  h.ok("destroy Probe");
  EXPECT_EQ(h.cmd("cds probe.post 10"), "ok 0");
  h.ok("unload Probe");
  EXPECT_EQ(h.log().find("Probe unloaded"), std::string::npos);
  h.ok("advance 600");
  EXPECT_TRUE(h.exists("/fs/ram3/probe-ran-500"));
  EXPECT_NE(h.log().find("Probe unloaded"), std::string::npos);
  EXPECT_EQ(h.cmd("create Probe"), "err no such plug-in");
}

TEST_F(SimHmi, QuitFiresWhatWasPostedAndUnloads) {
  h.ok("cds probe.post 100000");
  h.ok("quit");
  EXPECT_EQ(h.stop(), 0) << h.output();
  EXPECT_TRUE(h.exists("/fs/ram3/probe-ran-100000"));
  std::string log = h.log();
  size_t d = log.find("Probe destroyed"), u = log.find("Probe unloaded"), s = log.find("host stopped");
  EXPECT_TRUE(d != std::string::npos && u != std::string::npos && s != std::string::npos) << log;
  EXPECT_TRUE(d < u && u < s) << log;
}

}  // namespace
