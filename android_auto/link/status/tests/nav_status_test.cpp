#include "nav_status.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "aa_services_testing.h"
#include "pb.h"
#include "sandbox_runner.h"

namespace {

using namespace aatest;

using vyn::NavInfo;

NavInfo applied(uint16_t id, const Bytes& payload, NavInfo nav = NavInfo()) {
  EXPECT_TRUE(vyn::nav_apply(&nav, id, payload.data(), payload.size())) << std::hex << id;
  return nav;
}

// A direction of a lane: shape and, when given, the highlight flag.
Bytes dir(int64_t shape, int highlighted = -1) {
  Bytes d = V(1, static_cast<uint64_t>(shape));
  if (highlighted >= 0) d = cat({d, V(2, static_cast<uint64_t>(highlighted))});
  return L(1, d);
}

TEST(NavStatus, LegacyTurnEventsMapBySide) {
  struct Case {
    int event;  // -1: absent
    int side;   // -1: absent
    int32_t type;
  } cases[] = {
      {3, 2, 6},   {3, 1, 5},   {3, -1, 0},  {3, 7, 0},   {14, -1, 36}, {15, 2, 0},
      {-1, 1, 0},  {1, 9, 1},   {11, 2, 32}, {19, 1, 39}, {10, 2, 28},  {20, 1, 0},
  };
  for (const Case& c : cases) {
    Bytes p = S(1, "Road");
    if (c.side >= 0) p = cat({p, V(2, c.side)});
    if (c.event >= 0) p = cat({p, V(3, c.event)});
    NavInfo before;
    before.type = 99;
    NavInfo nav = applied(0x8004, p, before);
    EXPECT_EQ(nav.type, c.type) << "event " << c.event << " side " << c.side;
    EXPECT_EQ(nav.status, 1);
    EXPECT_FALSE(nav.has_angle);
  }
}

TEST(NavStatus, OldStyleTurnRecordIsByteExact) {
  NavInfo nav;
  nav.status = 4;  // a status the phone sent stays; only 0 becomes 1
  nav.angle = 12;
  nav = applied(0x8004, cat({S(1, "Ring\nRoad"), V(2, 2), V(3, 4), V(6, 270)}), nav);
  nav.seq = 7;
  EXPECT_EQ(vyn::nav_format_record(nav),
            "seq=7\nstatus=4\ntype=8\nangle=270\nhas_angle=1\ndist_m=-1\ndist_text=\nunit=0\n"
            "road=Ring Road\ntype2=-1\nroad2=\nlanes=\n");
  // The next old-style turn without an angle clears has_angle and keeps the value.
  nav = applied(0x8004, cat({V(2, 1), V(3, 1)}), nav);
  nav.seq = 8;
  EXPECT_EQ(vyn::nav_format_record(nav),
            "seq=8\nstatus=4\ntype=1\nangle=270\nhas_angle=0\ndist_m=-1\ndist_text=\nunit=0\n"
            "road=\ntype2=-1\nroad2=\nlanes=\n");
}

TEST(NavStatus, DistanceTextWithAndWithoutDecimal) {
  struct Case {
    int32_t unit;
    int64_t thousandths;
    const char* text;
  } cases[] = {
      {3, 12345, "12.3"},
      {5, 12399, "12.3"},  // cut, not rounded
      {2, 12500, "13"},
      {2, 499, "0"},
      {1, 1000, "1"},
      {3, -12345, "-12.3"},  // one sign, not "-12.-3"
      {5, -500, "-0.5"},
      {3, -50, "0.0"},
      {2, -1500, "-1"},
      {2, INT64_MAX, "9223372036854776"},
      {3, INT64_MIN, "-9223372036854775.8"},
      {2, INT64_MIN, "-9223372036854775"},
  };
  for (const Case& c : cases) {
    NavInfo nav = applied(0x8005, cat({V(1, 640), V(3, static_cast<uint64_t>(c.thousandths)),
                                       V(4, static_cast<uint64_t>(c.unit))}));
    EXPECT_EQ(nav.dist_text, c.text) << c.unit << " " << c.thousandths;
    EXPECT_EQ(nav.dist_m, 640);
    EXPECT_EQ(nav.unit, c.unit);
    EXPECT_EQ(nav.status, 0);  // the distance message does not start guidance
  }
  // Without the display distance the text stays; without the unit the stored unit is used.
  NavInfo nav;
  nav.dist_text = "kept";
  nav.unit = 3;
  nav = applied(0x8005, V(1, 10), nav);
  EXPECT_EQ(nav.dist_text, "kept");
  nav = applied(0x8005, V(3, 2500), nav);
  EXPECT_EQ(nav.dist_text, "2.5");
  EXPECT_EQ(nav.dist_m, 10);
}

TEST(NavStatus, StateMessageWithLanesAndTwoSteps) {
  Bytes lane1 = L(3, cat({dir(2), dir(5)}));
  Bytes lane2 = L(3, cat({dir(4, 0), dir(3, 1), dir(6, 1)}));
  Bytes step1 = L(1, cat({L(1, cat({V(1, 13), V(3, 45)})), L(2, S(1, "A 7")), lane1, lane2}));
  Bytes step2 = L(1, cat({L(1, V(1, 19)), L(2, S(1, "Exit\t12"))}));
  NavInfo nav = applied(0x8006, cat({step1, step2}));
  nav.seq = 1;
  EXPECT_EQ(vyn::nav_format_record(nav),
            "seq=1\nstatus=1\ntype=13\nangle=45\nhas_angle=1\ndist_m=-1\ndist_text=\nunit=0\n"
            "road=A 7\ntype2=19\nroad2=Exit 12\nlanes=2o,3h\n");

  // The next state without a second step and without an angle.
  nav = applied(0x8006, L(1, cat({L(1, V(1, 2)), L(3, Bytes())})), nav);
  EXPECT_EQ(nav.type, 2);
  EXPECT_FALSE(nav.has_angle);
  EXPECT_EQ(nav.angle, 45);
  EXPECT_EQ(nav.road, "A 7");  // no road sub-message: kept
  EXPECT_EQ(nav.type2, -1);
  EXPECT_EQ(nav.road2, "");
  EXPECT_EQ(nav.lanes, "0o");  // a lane without directions

  // A second step without a maneuver: type2 0, road2 from its road.
  nav = applied(0x8006, cat({L(1, Bytes()), L(1, L(2, S(1, "B")))}), nav);
  EXPECT_EQ(nav.type2, 0);
  EXPECT_EQ(nav.road2, "B");
  EXPECT_EQ(nav.type, 2);  // the first step had no maneuver
  EXPECT_EQ(nav.lanes, "");
}

TEST(NavStatus, LaneItemsAreLimited) {
  struct Case {
    std::vector<Bytes> lanes;
    const char* text;
  } cases[] = {
      {{L(3, dir(1)), L(3, dir(2)), L(3, dir(3)), L(3, dir(4)), L(3, dir(5)), L(3, dir(6)),
        L(3, dir(7)), L(3, dir(8)), L(3, dir(9)), L(3, dir(10)), L(3, dir(11, 1))},
       "1o,2o,3o,4o,5o,6o,7o,8o,9o,10o"},
      {{L(3, dir(-4, 1))}, "0h"},
      {{L(3, dir(123456789, 1)), L(3, dir(987654321))}, "1234567,987654"},
      // Only the first six directions are looked at.
      {{L(3, cat({dir(1), dir(1), dir(1), dir(1), dir(1), dir(1), dir(9, 1)}))}, "1o"},
      // A varint field 3 is stepped over; later lanes still count.
      {{V(3, 5), L(3, dir(7, 2))}, "7h"},
  };
  for (const Case& c : cases) {
    Bytes step;
    for (const Bytes& lane : c.lanes) step = cat({step, lane});
    NavInfo nav = applied(0x8006, L(1, step));
    EXPECT_EQ(nav.lanes, c.text);
  }
}

TEST(NavStatus, RoadsAreCutAndControlBytesBecomeSpaces) {
  std::string longRoad(200, 'r');
  longRoad[119] = 'X';
  longRoad[120] = 'Y';
  std::string odd("a\0b\x1f\x7f\xc3\xa4", 7);
  NavInfo nav = applied(0x8006, cat({L(1, L(2, S(1, longRoad))), L(1, L(2, S(1, odd)))}));
  std::string record = vyn::nav_format_record(nav);
  EXPECT_NE(record.find("\nroad=" + longRoad.substr(0, 119) + "X\ntype2="), std::string::npos)
      << record;
  EXPECT_NE(record.find("\nroad2=a b \x7f\xc3\xa4\nlanes="), std::string::npos) << record;
  EXPECT_EQ(nav.road.size(), 200u);  // only the record cuts
}

TEST(NavStatus, MessagesThatChangeNothing) {
  NavInfo nav;
  nav.road = "keep";
  Bytes p = V(1, 3);
  EXPECT_FALSE(vyn::nav_apply(&nav, 0x8001, p.data(), p.size()));
  EXPECT_FALSE(vyn::nav_apply(&nav, 0x8008, p.data(), p.size()));
  Bytes noStep = cat({V(1, 4), S(2, "x")});  // field 1 is not a sub-message
  EXPECT_FALSE(vyn::nav_apply(&nav, 0x8006, noStep.data(), noStep.size()));
  EXPECT_FALSE(vyn::nav_apply(&nav, 0x8006, nullptr, 0));
  EXPECT_EQ(nav.road, "keep");
  EXPECT_EQ(nav.type2, -1);
  // The status and current-position messages always write, also when they carry nothing.
  EXPECT_TRUE(vyn::nav_apply(&nav, 0x8003, nullptr, 0));
  EXPECT_TRUE(vyn::nav_apply(&nav, 0x8007, nullptr, 0));
  EXPECT_EQ(nav.status, 0);
}

TEST(NavStatus, CurrentPositionAndStatus) {
  NavInfo nav = applied(0x8003, V(1, 2));
  EXPECT_EQ(nav.status, 2);
  nav = applied(0x8007, L(1, L(1, cat({V(1, 350), S(2, "350 m"), V(3, 1)}))), nav);
  EXPECT_EQ(nav.dist_m, 350);
  EXPECT_EQ(nav.dist_text, "350 m");
  EXPECT_EQ(nav.unit, 1);
  // Without the inner distance nothing changes; without its text the text becomes empty.
  nav = applied(0x8007, L(1, V(2, 1)), nav);
  EXPECT_EQ(nav.dist_text, "350 m");
  nav = applied(0x8007, L(1, L(1, V(1, 20))), nav);
  EXPECT_EQ(nav.dist_m, 20);
  EXPECT_EQ(nav.dist_text, "");
  EXPECT_EQ(nav.unit, 1);
}

TEST(NavStatus, RecordAlwaysFitsWithAnOverlongDistanceText) {
  NavInfo nav;
  nav.seq = UINT32_MAX;
  nav.status = INT32_MIN;
  nav.type = INT32_MIN;
  nav.unit = INT32_MIN;
  nav.type2 = INT32_MIN;
  nav.angle = INT64_MIN;
  nav.dist_m = INT64_MIN;
  nav.has_angle = true;
  nav.road = std::string(300, 'a');
  nav.road2 = std::string(300, 'b');
  nav.lanes = "123456,123456,123456,123456,123456,123456,123456,123456,123456,123456";
  nav.dist_text.clear();
  const size_t room = vyn::kNavRecordCap - vyn::nav_format_record(nav).size();
  for (size_t textLen : {size_t{0}, size_t{5}, room, room + 1, size_t{2000}}) {
    nav.dist_text = std::string(textLen, 'd');
    std::string record = vyn::nav_format_record(nav);
    ASSERT_LE(record.size(), vyn::kNavRecordCap) << textLen;
    EXPECT_EQ(record.substr(record.size() - 77), "\nlanes=" + nav.lanes + "\n");
    size_t at = record.find("\ndist_text=") + 11;
    size_t shown = record.find('\n', at) - at;
    EXPECT_EQ(shown, std::min(textLen, room)) << textLen;
  }
  // An ordinary record keeps a long text whole.
  NavInfo plain;
  plain.dist_text = std::string(300, 'd');
  EXPECT_NE(vyn::nav_format_record(plain).find(plain.dist_text + "\nunit=0\n"), std::string::npos);
}

TEST(NavReader, BoundsAndWireTypes) {
  const uint8_t* p = nullptr;
  size_t n = 0;
  uint64_t v = 0;
  int64_t i = 0;
  // A fixed field with the same number is skipped; the length-delimited one after it is found.
  Bytes fixed = {0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0x0D, 1, 2, 3, 4, 0x0A, 0x01, 'z'};
  EXPECT_EQ(vyn::pb_field(fixed.data(), fixed.size(), 1, &v, &p, &n), 2);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(*p, 'z');
  // Truncated fixed field, length past the end, group wire types, truncated varint: missing.
  const Bytes bad[] = {{0x09, 1, 2, 3}, {0x0A, 0x05, 'a'}, {0x0B, 0x08, 0x01}, {0x08, 0x80},
                       {0x0F}, {0x80}};
  for (const Bytes& b : bad) {
    EXPECT_EQ(vyn::pb_field(b.data(), b.size(), 1, &v, &p, &n), -1);
    EXPECT_FALSE(vyn::pb_int(b.data(), b.size(), 1, &i));
    EXPECT_FALSE(vyn::pb_sub_nth(b.data(), b.size(), 1, 0, &p, &n));
    EXPECT_EQ(vyn::pb_str(b.data(), b.size(), 1), "");
  }
  // The first occurrence decides between varint and sub-message.
  Bytes mixed = cat({V(2, 7), S(2, "s")});
  EXPECT_FALSE(vyn::pb_sub(mixed.data(), mixed.size(), 2, &p, &n));
  EXPECT_TRUE(vyn::pb_sub_nth(mixed.data(), mixed.size(), 2, 0, &p, &n));
  EXPECT_TRUE(vyn::pb_int(mixed.data(), mixed.size(), 2, &i));
  EXPECT_EQ(i, 7);
  // A negative number as a 10-byte varint reads back; 11 bytes or a missing last byte do not.
  Bytes neg = V(1, static_cast<uint64_t>(-5));
  ASSERT_EQ(neg.size(), 11u);
  EXPECT_TRUE(vyn::pb_int(neg.data(), neg.size(), 1, &i));
  EXPECT_EQ(i, -5);
  Bytes eleven = {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_FALSE(vyn::pb_int(eleven.data(), eleven.size(), 1, &i));
  neg.pop_back();
  EXPECT_FALSE(vyn::pb_int(neg.data(), neg.size(), 1, &i));
  // Field numbers are the low 32 bits of the key / 8.
  Bytes big;
  vyn::putVarintField(big, (uint64_t{1} << 32) | 3, 9);
  EXPECT_TRUE(vyn::pb_int(big.data(), big.size(), 3, &i));
  EXPECT_EQ(i, 9);
}

// The real file at the head unit's path, through the session's callback.
void feed(vyn::test::Sandbox& box, const std::string& cmds, const std::string& log) {
  std::filesystem::create_directories(box.host("/fs/ram3/vyn-aa-native"));
  FILE* f = std::fopen(box.host("/fs/ram3/cmds").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(cmds.c_str(), f);
  std::fclose(f);
  auto r = box.run({"sh", "-c", aatest::feedTool() + " < /fs/ram3/cmds"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, log);
}

TEST(NavStatusFile, RecordReplacedPerMessageAndNotForOthers) {
  VYN_REQUIRE_SANDBOX();
  vyn::test::Sandbox box;
  const std::string path = "/fs/ram3/vyn-aa-native/nav.state";
  feed(box,
       "nav 8004 0a045275652e10021803\n"  // road "Rue.", side 2, event 3
       "nav 8005 08e807180a2003\n"        // 1000 m, 10 thousandths, unit 3
       "nav 8006 0a00\n",                 // a step without anything: still a record
       "[NAV] msg 0x8004 status=1 type=6 angle=-1 dist=-1m '' road='Rue.'\n"
       "[NAV] msg 0x8005 status=1 type=6 angle=-1 dist=1000m '0.0' road='Rue.'\n"
       "[NAV] msg 0x8006 status=1 type=6 angle=-1 dist=1000m '0.0' road='Rue.'\n");
  EXPECT_EQ(vyn::test::readFile(box.host(path)),
            "seq=3\nstatus=1\ntype=6\nangle=0\nhas_angle=0\ndist_m=1000\ndist_text=0.0\nunit=3\n"
            "road=Rue.\ntype2=-1\nroad2=\nlanes=\n");
  EXPECT_NE(access(box.host(path + ".tmp").c_str(), F_OK), 0);

  // Messages that change nothing leave no record behind.
  ASSERT_EQ(unlink(box.host(path).c_str()), 0);
  feed(box, "nav 8001 0801\nnav 8006 0801\nnav 8000\n", "");
  EXPECT_NE(access(box.host(path).c_str(), F_OK), 0);
}

// Something planted at the temporary name (a FIFO, a folder) stops the record only while it
// stands there: the failure is said once, not per message, and the next message after it is gone
// is written again.
TEST(NavStatusFile, PlantedTemporaryNameIsReportedOnceAndPublishingGoesOn) {
  VYN_REQUIRE_SANDBOX();
  const std::string path = "/fs/ram3/vyn-aa-native/nav.state";
  struct Row {
    const char* plant;
    const char* clear;
    const char* why;
  } rows[] = {{"mkfifo", "rm", "not a regular file"}, {"mkdir", "rmdir", "a folder"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.plant);
    vyn::test::Sandbox box;
    const std::string tmp = path + ".tmp";
    feed(box,
         std::string(r.plant) + " " + tmp + "\n" +
             "nav 8004 0a045275652e10021803\n"
             "nav 8005 08e807180a2003\n" +
             r.clear + " " + tmp + "\n" +
             "nav 8006 0a00\n",
         "[NAV] msg 0x8004 status=1 type=6 angle=-1 dist=-1m '' road='Rue.'\n"
         "[NAV] " + path + " cannot be written (" + tmp + ": " + r.why + "); tried again "
         "each time\n"
         "[NAV] msg 0x8005 status=1 type=6 angle=-1 dist=1000m '0.0' road='Rue.'\n"
         "[NAV] msg 0x8006 status=1 type=6 angle=-1 dist=1000m '0.0' road='Rue.'\n"
         "[NAV] " + path + " written again\n");
    EXPECT_EQ(vyn::test::readFile(box.host(path)),
              "seq=3\nstatus=1\ntype=6\nangle=0\nhas_angle=0\ndist_m=1000\ndist_text=0.0\n"
              "unit=3\nroad=Rue.\ntype2=-1\nroad2=\nlanes=\n");
  }
}

}  // namespace
