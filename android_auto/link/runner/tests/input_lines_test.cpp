/*
 * Feeds text through vyn::input_feed in one or more pieces and checks which events come out. The
 * InputBuffer carries an unfinished line from one call to the next, so each scenario starts with
 * its own buffer and event list.
 */
#include "input_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Input, AcceptedCodesAndRanges) {
  vyn::InputBuffer buf;
  std::vector<vyn::InputEvent> ev;
  // Thirteen lines go in and six come out. "K 79 1" fails on its code, "K 4 2" on its value, "R
  // 65536 25" and "R 65536 0" on their step, "R 4 1" on its code, and "K 19" lacks a value.
  const std::string lines =
      "K 4 1\nK 79 1\nR 65536 3\nR 65536 25\nK 4 2\nR 65536 0\nK 65536 1\nR 65536 -20\n"
      "K 23 0\nbad\nK 19\nR 4 1\nK 88 1\n";
  vyn::input_feed(buf, lines.data(), lines.size(), ev);
  struct E {
    bool rotary;
    uint32_t code;
    int32_t value;
  } expect[] = {{false, 4, 1}, {true, 65536, 3}, {false, 65536, 1}, {true, 65536, -20},
                {false, 23, 0}, {false, 88, 1}};
  // A wrong count must end the test here, because the loop indexes expect by ev's size.
  ASSERT_EQ(ev.size(), sizeof expect / sizeof expect[0]);
  for (size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].rotary, expect[i].rotary) << i;
    EXPECT_EQ(ev[i].code, expect[i].code) << i;
    EXPECT_EQ(ev[i].value, expect[i].value) << i;
  }
}

TEST(Input, SplitLinesAndOverlongJunk) {
  vyn::InputBuffer buf;
  std::vector<vyn::InputEvent> ev;
  vyn::input_feed(buf, "K 2", 3, ev);
  vyn::input_feed(buf, "2 1\nK 2", 7, ev);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, 22u);
  // 300 bytes without a line end lose their first 256; the rest joins the next line.
  vyn::InputBuffer b2;
  std::vector<vyn::InputEvent> ev2;
  std::string junk(296, 'x');
  junk += "K 4 1\n";  // bytes 256..301 of this feed: 40 x's, then the line
  vyn::input_feed(b2, junk.data(), junk.size(), ev2);
  EXPECT_TRUE(ev2.empty());  // "xxxx...K 4 1" does not parse
  std::string good = "K 5 1\n";
  vyn::input_feed(b2, good.data(), good.size(), ev2);
  ASSERT_EQ(ev2.size(), 1u);
  EXPECT_EQ(ev2[0].code, 5u);
}

}  // namespace
