// The simulated iPhone's guidance script and start-information file, as tests and the simulator
// program read them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iphone_iap2.h"

namespace {

using namespace sim;

// One script with each kind of line is parsed, and the numbered entries are compared byte for byte
// with parameter lists built by hand.
TEST(Iap2Script, LinesBecomeTheirMessages) {
  std::vector<Iap2ScriptLine> l;
  std::string why;
  ASSERT_TRUE(parseIap2Script("# a drive\n"
                              "0 maneuver index=3 type=2 road=\"A 66 \\\"F\\\"\\xc2\\xa0#1\" side=1 angle=-30 lanes=2\n"
                              "50 route state=1 dist=4294967295 text=\"1,2 km\" index=3,4 lane_flag=1 app=Maps # x\n"
                              "  60 lanes index=2 lane=0:1 lane=1:0:-90\n"
                              "70 call status=4 direction=2\n"
                              "80 nowplaying title=\"T\" state=2\n"
                              "90 fault split=5\n"
                              "100 wait sub/go here\n"
                              "110 carplay available=0\n"
                              "120 end\n",
                              &l, &why))
      << why;
  // Ten lines of text give nine entries, because the leading comment line leaves none.
  ASSERT_EQ(l.size(), 9u);
  EXPECT_EQ(l[0].id, 0x5202);
  // The escaped quotes and the # inside the quoted road name belong to the text. The angle is a
  // signed 16-bit number, high byte first: -30 is 65536 - 30 = 65506, or 0xFFE2.
  EXPECT_EQ(l[0].params, cat({P16(1, 3), P8(3, 2), PS(4, "A 66 \"F\"\xc2\xa0#1"), P8(8, 1), P(11, {0xFF, 0xE2}),
                              P16(12, 2)}));
  EXPECT_EQ(l[1].at_ms, 50u);
  // A comma list such as index=3,4 becomes one parameter holding two 16-bit numbers, while the
  // comma in the quoted text stays text.
  EXPECT_EQ(l[1].params, cat({P8(1, 1), P32(10, 0xFFFFFFFFu), PS(11, "1,2 km"), P(13, {0, 3, 0, 4}), P8(18, 1),
                              PS(19, "Maps")}));
  // Each lane is a parameter 2 with a list of its own inside. The third number is optional, and
  // without it the inner parameter 2 is left out; -90 is 0xFFA6.
  EXPECT_EQ(l[2].params, cat({P16(1, 2), P(2, cat({P16(0, 0), P8(1, 1)})),
                              P(2, cat({P16(0, 1), P8(1, 0), P(2, {0xFF, 0xA6})}))}));
  EXPECT_EQ(l[3].params, cat({P8(2, 4), P8(3, 2)}));
  EXPECT_EQ(l[4].params, cat({P(0, PS(1, "T")), P(1, P8(0, 2))}));
  EXPECT_EQ(l[5].kind, Iap2ScriptLine::kFault);
  EXPECT_EQ(l[5].split, 5u);
  EXPECT_EQ(l[6].wait_for, "sub/go here");
  EXPECT_EQ(l[7].params, P(0, P8(0, 0)));
  EXPECT_EQ(l[8].kind, Iap2ScriptLine::kEnd);

  for (const char* bad : {"x route state=1", "0 route dist=5", "0 maneuver type=2", "0 turn left",
                          "0 route state=1 text=\"open", "0 route state=1 text=\"\\q\"", "0 fault loud",
                          "0 lanes index=1 lane=1", "0 route state=256", "0 wait"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseIap2Script(std::string("0 end\n") + bad + "\n", &l, &why));
    EXPECT_EQ(why.rfind("line 2: ", 0), 0u) << why;
  }
}

TEST(Iap2Script, StartFileRoundTrip) {
  CarplayStart s;
  s.starts = 2;
  s.address = "fe80::1";
  s.port = 7000;
  s.mac = "02:00:00:00:00:01";
  s.key = "ab01";
  s.version = "950.7.1";
  const std::string text = carplayStartText(s);
  EXPECT_EQ(text, "starts=2\naddress=fe80::1\nport=7000\nmac=02:00:00:00:00:01\nkey=ab01\nversion=950.7.1\n");
  CarplayStart back;
  ASSERT_TRUE(parseCarplayStart(text, &back));
  EXPECT_EQ(back.address, s.address);
  EXPECT_EQ(back.port, 7000u);
  EXPECT_EQ(back.starts, 2u);
  // Fields may not be missing: two of the six are not enough.
  EXPECT_FALSE(parseCarplayStart("starts=1\naddress=x\n", &back));
  EXPECT_FALSE(parseCarplayStart("address=x\nstarts=1\nport=1\nmac=\nkey=\nversion=\n", &back));
}

}  // namespace
