// The phone's guidance script read back by the Android Auto program's own navigation decoder.
#include "phone_nav.h"

#include <gtest/gtest.h>

#include "nav_status.h"

namespace {

// The script has five lines, but the comment and the blank one yield no entry, so three remain and
// lines[1] is the step at 100 ms. The value of road runs to the end of its line, which is why "A
// 66 Frankfurt" keeps its spaces.
TEST(PhoneNavScript, DecodesAsTheCarReadsIt) {
  std::vector<sim::NavLine> lines;
  std::string why;
  ASSERT_TRUE(sim::parseNavScript("# right turn onto the motorway\n"
                                  "0 status 1\n"
                                  "100 step type=8 lanes=1o,5h,5h next=13 next_road=B40 road=A 66 Frankfurt\n"
                                  "\n"
                                  "200 distance 800 800 1\n",
                                  &lines, &why))
      << why;
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(100u, lines[1].atMs);
  vyn::NavInfo nav;
  // All three messages go into one NavInfo, in script order, so the checks below see what the
  // status, step and distance lines left there together.
  for (const auto& l : lines)
    EXPECT_TRUE(vyn::nav_apply(&nav, l.id, l.body.data(), l.body.size())) << std::hex << l.id;
  EXPECT_EQ(1, nav.status);
  EXPECT_EQ(8, nav.type);
  EXPECT_FALSE(nav.has_angle);
  EXPECT_EQ("A 66 Frankfurt", nav.road);
  EXPECT_EQ("1o,5h,5h", nav.lanes);
  EXPECT_EQ(13, nav.type2);
  EXPECT_EQ("B40", nav.road2);
  EXPECT_EQ(800, nav.dist_m);
  EXPECT_EQ("800", nav.dist_text);
  EXPECT_EQ(1, nav.unit);
}

// A wait line yields an entry too, with id 0 and its path in waitFor. It carries nothing for the
// decoder, so only entries 0 and 2 are applied.
TEST(PhoneNavScript, OlderTurnEventAndWaits) {
  std::vector<sim::NavLine> lines;
  std::string why;
  ASSERT_TRUE(sim::parseNavScript("0 turn event=11 side=2 angle=135 road=Ring West\n"
                                  "0 wait /some/where/go.1\n"
                                  "50 turn event=4 side=1 road=Hauptweg\n",
                                  &lines, &why))
      << why;
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(0, lines[1].id);
  EXPECT_EQ("/some/where/go.1", lines[1].waitFor);
  vyn::NavInfo nav;
  ASSERT_TRUE(vyn::nav_apply(&nav, lines[0].id, lines[0].body.data(), lines[0].body.size()));
  EXPECT_EQ(32, nav.type);  // a roundabout to the right
  EXPECT_TRUE(nav.has_angle);
  EXPECT_EQ(135, nav.angle);
  EXPECT_EQ("Ring West", nav.road);
  // Applied to the same NavInfo on purpose: this turn has no angle, so the 135 left by the first
  // one must no longer count as present.
  ASSERT_TRUE(vyn::nav_apply(&nav, lines[2].id, lines[2].body.data(), lines[2].body.size()));
  EXPECT_EQ(7, nav.type);  // a left turn
  EXPECT_FALSE(nav.has_angle);
  EXPECT_EQ("Hauptweg", nav.road);
}

// In turn: a time that is no number, no command, no value, an unknown key, too few distance
// fields, an unknown command, a turn without its event and a wait without a path.
TEST(PhoneNavScript, BadLines) {
  for (const char* bad : {"x status 1", "10", "10 status", "10 step colour=3 road=x",
                          "10 distance 5 5", "10 wave", "10 turn side=1 road=x", "10 wait"}) {
    std::vector<sim::NavLine> lines;
    std::string why;
    EXPECT_FALSE(sim::parseNavScript(bad, &lines, &why)) << bad;
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
