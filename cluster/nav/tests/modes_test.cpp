// The cluster program's test modes and demonstration sources on an injected clock: the upload
// with timing and its answers, the bitmap header probe's payloads, the arrow test's calls, the
// synthetic navigation, the 58 items of the demo of all maneuver types against the maneuver
// mapping, the demo file in the loop, and the arrow test of "cluster.arrowtest".
#include "cluster_modes.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cluster_core_fixture.h"
#include "cluster_picture.h"
#include "vyn_maneuver.h"

namespace {

using namespace vyn::cluster;
namespace most = vyn::most;

using namespace vyn::cluster::fake;

// Shared fixture for the tests below. They read the messages recorded in calls, move the injected
// clock t_now, and set responder when a sent message should be answered.
class Modes : public CoreTest {
 protected:
  Modes() : CoreTest("cluster-modes") {}

  // Collects the payloads of one function as hex text in the order they were sent. The loop tests
  // use it to count messages or to show that none went out.
  std::vector<std::string> brief(uint16_t fkt) const {
    std::vector<std::string> out;
    for (const Call& c : calls)
      if (c.fkt == fkt) out.push_back(hex(c.p));
    return out;
  }
};

// ---------------------------------------------------------------- uploads with timing

TEST_F(Modes, UploadTimesTheFirstAnswerOfItsInstance) {
  const std::vector<uint32_t> pixels(305 * 44, 0xFF00579C);
  // The cluster answers after 40 ms of the sender's clock; a transmit status and another
  // instance's answer come first and are not taken for it.
  responder = [](const most::Msg& m) {
    // The clock moves before any answer is given, so all four answers carry the same time and the
    // measured duration can only be 40 ms.
    t_now += 40;
    // Instance 0x0021 while the upload went to 0x0018. If the instance were ignored, the outcome
    // would still look right here, but an answer to another picture could end the wait.
    answer(kFktAddBitmap, most::kOpResultAck, {0x00, 0x21});
    // This one names the right instance and differs only in being a transmit status. It is printed
    // with its value 4 and must not end the wait.
    answer(kFktAddBitmap, most::kOpStatusResult, {m.payload[0], m.payload[1]}, most::kTxStatus, 4);
    answer(kFktAddBitmap, most::kOpResultAck, {m.payload[0], m.payload[1]});
    // A second answer for the same instance, this time an error. The result below stays at op D
    // and 40 ms, so the first matching answer decides.
    answer(kFktAddBitmap, most::kOpErrorAck, {m.payload[0], m.payload[1]});
  };
  testing::internal::CaptureStdout();
  // On success the return value is the elapsed time in milliseconds; the next test shows -1 for
  // the failures.
  EXPECT_EQ(40, benchSend("top", pixels, 0x18, 1, 8000));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(kFktAddBitmap, calls[0].fkt);
  EXPECT_EQ(1u, calls[0].tx);
  EXPECT_EQ(hex(addBitmapPayload(0x18, 1, rle32(pixels))), hex(calls[0].p));
  EXPECT_NE(std::string::npos, out.find("[bench] transmit status 4\n")) << out;
  const std::string size = std::to_string(calls[0].p.size());
  // The rate is the whole payload, not just the pixels, times 1000 over the elapsed time in
  // integer arithmetic. With 40 ms that is 25 times the payload size.
  EXPECT_NE(std::string::npos,
            out.find("[bench] top: inst 18 tx 1, " + size + " bytes -> op D after 40 ms (" +
                     std::to_string(calls[0].p.size() * 1000 / 40) + " bytes/s)\n"))
      << out;
  // After the upload the global instance is back at 0, so no upload is left marked as waiting.
  EXPECT_EQ(0, g_benchInst.load());
}

TEST_F(Modes, UploadRefusedOrUnansweredCountsAsFailure) {
  const std::vector<uint32_t> pixels(100, 0xFF000000);
  // The refusal comes without moving the clock. The elapsed time is therefore 0 ms, and the rate
  // must be reported as 0 instead of dividing by it.
  responder = [](const most::Msg& m) {
    answer(kFktAddBitmap, most::kOpErrorAck, {m.payload[0], m.payload[1]});
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, benchSend("refused", pixels, 0x21, 0, 8000));
  responder = nullptr;
  // Taken after the refused upload, so that the difference below covers only the wait of the
  // silent one.
  const int64_t before = t_now;
  EXPECT_EQ(-1, benchSend("silent", pixels, 0x21, 0, 3000));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(2u, calls.size());
  const std::string size = std::to_string(calls[0].p.size());
  EXPECT_NE(std::string::npos,
            out.find("[bench] refused: inst 21 tx 0, " + size + " bytes -> op 9 after 0 ms (0 bytes/s)\n"))
      << out;
  EXPECT_NE(std::string::npos,
            out.find("[bench] silent: inst 21 tx 0, " + size + " bytes -> NO ANSWER in 3000 ms\n"))
      << out;
  // The wait has to use up the full limit on the injected clock. The upper bound leaves less than
  // 100 ms for the step in which the clock is advanced.
  EXPECT_GE(t_now - before, 3000);
  EXPECT_LT(t_now - before, 3100);
}

TEST_F(Modes, PictureAbove60000BytesIsSkipped) {
  // Every pixel differs from its neighbour: literal packets, four bytes a pixel.
  std::vector<uint32_t> pixels(15000);
  // The index reaches at most 14999, or 0x3A97, so it stays in the low bytes and the top byte
  // remains FF. Pixel data alone is 15000 times 4, or 60000 bytes; packet and header bytes push it
  // over the limit.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = 0xFF000000u | static_cast<uint32_t>(i);
  const size_t size = addBitmapPayload(0x21, 1, rle32(pixels)).size();
  // An assertion, because the rest of the test means nothing if the encoder ever packs this
  // picture below the limit.
  ASSERT_GT(size, kBenchMaxPayload);
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, benchSend("huge", pixels, 0x21, 0, 8000));
  const std::string out = testing::internal::GetCapturedStdout();
  // Compared as a whole, not searched: the skip prints this one line and nothing else, and no
  // message may be sent.
  EXPECT_EQ("[bench] huge: " + std::to_string(size) + " bytes, too big, skipped\n", out);
  EXPECT_TRUE(calls.empty());
  // The largest picture of this kind that stays within 60000 bytes still goes out.
  std::vector<uint32_t> fits = pixels;
  while (addBitmapPayload(0x21, 1, rle32(fits)).size() > kBenchMaxPayload) fits.pop_back();
  // Pixels were dropped one at a time until the payload fitted, so it must lie within 8 bytes of
  // the limit. This keeps the check at the boundary rather than somewhere well below it.
  ASSERT_GT(addBitmapPayload(0x21, 1, rle32(fits)).size(), kBenchMaxPayload - 8);
  testing::internal::CaptureStdout();
  // No responder is set, so this upload runs into its 100 ms limit. The return value is ignored;
  // only the fact that a message went out counts.
  benchSend("fits", fits, 0x21, 0, 100);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(1u, calls.size());
}

// ---------------------------------------------------------------- bitmap header probe

TEST_F(Modes, BitmapProbeHeaders) {
  struct Case {
    int variant;
    std::string road;
    // Hex text placed between the instance and the picture data. An empty string means the data
    // follows the instance directly, as in variants 7, 15 and 16.
    std::string header;  // after the u16 instance ("-": only the size query)
    uint32_t tx;
  };
  const Bytes motorway = rle32(shield(true, "66").px);
  const Bytes road = rle32(shield(false, "40").px);
  char len[8];
  // Four hex digits of the encoded size of the B 40 picture, appended to the header only in
  // variants 5 and 6. A size of 0x0ABC would give 0ABC.
  snprintf(len, sizeof len, "%04X", static_cast<unsigned>(road.size()));
  // Variants 1 to 6 carry a byte equal to 0x40 plus their number, 41 to 46, so each can be told
  // apart on the wire. They also alternate between tx 4 and tx 0.
  const Case cases[] = {
      {0, "A66", "-", 4},
      {1, "B40", "0000000041" "01312C", 4},
      {2, "B40", "0000000042" "01312C", 0},
      {3, "B40", "0131002C" "43010000", 4},
      {4, "B40", "0131002C" "44010000", 0},
      {5, "B40", std::string("0000000045" "01312C") + len, 4},
      {6, "B40", std::string("0000000046" "01312C") + len, 0},
      {7, "B40", "", 4},
      {8, "B40", "0000000001" "48312C", 0},
      {10, "B40", "0000000001" "01312C", 0},
      {12, "B40", "0000000000" "01312C", 0},
      {14, "B40", "0131002C" "01010000", 0},
      {15, "B40", "", 4},
      {16, "B40", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    // Emptied for every variant, since the checks below address messages by fixed index.
    calls.clear();
    // The letter selects the motorway shield and is then cut off: "A66" becomes true and "66",
    // "B40" becomes false and "40".
    const bool a = c.road.size() > 1 && c.road[0] == 'A';
    testing::internal::CaptureStdout();
    bmpProbe(c.variant, 0x18, a, c.road.substr(1));
    const std::string out = testing::internal::GetCapturedStdout();
    const Bytes& rle = a ? motorway : road;
    EXPECT_NE(std::string::npos,
              out.find("[bmp] variant " + std::to_string(c.variant) + " inst 18 " +
                       (a ? "A 66" : "B 40") + ": " + std::to_string(rle.size()) + " bytes RLE\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("[bmp] done\n"));
    // Variant 0 sends a single size query and no picture, so the three-message sequence below does
    // not apply to it.
    if (c.header == "-") {
      ASSERT_EQ(1u, calls.size());
      EXPECT_EQ(kFktImageSize, calls[0].fkt);
      EXPECT_EQ("001801", hex(calls[0].p));
      EXPECT_EQ(4u, calls[0].tx);
      continue;
    }
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ("001701", hex(calls[0].p));  // the area, then the instance, shown
    EXPECT_EQ("001801", hex(calls[1].p));
    EXPECT_EQ(kFktAddBitmap, calls[2].fkt);
    EXPECT_EQ(c.tx, calls[2].tx);
    // The complete payload is compared, so a header one byte too long or too short fails even when
    // the picture data is right.
    EXPECT_EQ("0018" + c.header + hex(rle), hex(calls[2].p));
  }
}

// ---------------------------------------------------------------- arrow test

TEST_F(Modes, ArrowTestVariants) {
  testing::internal::CaptureStdout();
  arrowTest(0x1A);
  const std::string out = testing::internal::GetCapturedStdout();
  struct Want {
    const char* name;
    // For colour and width, -1 means that the variant sends no such message; the log line still
    // shows the -1.
    int draw, other, kind, item, colour, width;
  } want[] = {
      {"T1 like Kivo", 4, 5, 3, 0, -1, -1},    {"T2 colour 02", 4, 5, 3, 0, 2, -1},
      {"T3 item 80", 4, 5, 3, 0x80, -1, -1},   {"T4 outline", 4, 5, 2, 0, -1, 6},
      {"T5 big", 4, 5, 3, 0, -1, -1},          {"T6 old arrow", 4, 5, 2, 0x80, 2, 6},
      {"T7 15/16 small", 0x15, 0x16, 3, 0, -1, -1}, {"T8 15/16 big", 0x15, 0x16, 3, 0, -1, -1},
  };
  // Each variant: clear both, the colour and width it asks for, its polylines into the draw
  // instance from its item number on, one switch {other, draw} and its name in the street line.
  size_t at = 0;
  std::vector<std::string> names;
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    // The position is never reset between variants, so they must appear in the order of the table.
    // The loop below skips whatever lies before the next clear of the draw instance.
    names.push_back(w.name);
    while (at < calls.size() && !(calls[at].fkt == kFktClear && calls[at].inst() == w.draw)) ++at;
    ASSERT_LT(at + 1, calls.size());
    EXPECT_EQ(w.other, calls[at + 1].inst());
    EXPECT_EQ(kFktClear, calls[at + 1].fkt);
    at += 2;
    if (w.colour >= 0) {
      EXPECT_EQ(kFktColour, calls[at].fkt);
      // Bytes 0 and 1 hold the instance, so the value itself is byte 2.
      EXPECT_EQ(w.colour, calls[at].p[2]);
      ++at;
    }
    if (w.width >= 0) {
      EXPECT_EQ(kFktLineWidth, calls[at].fkt);
      EXPECT_EQ(w.width, calls[at].p[2]);
      ++at;
    }
    // Item numbers must rise by one per polyline. T3 starts at 0x80, so its first polyline carries
    // 0080 and a second one would carry 0081.
    int item = w.item;
    while (calls[at].fkt == kFktPolyline) {
      EXPECT_EQ(w.draw, calls[at].inst());
      EXPECT_EQ(item++, calls[at].p[2] << 8 | calls[at].p[3]);
      EXPECT_EQ(std::string(w.name) == "T6 old arrow" ? kStyleOutline : w.kind, calls[at].p[4]);
      ++at;
    }
    // At least one polyline must have been sent; otherwise the loop above would pass without
    // checking anything.
    EXPECT_GT(item, w.item);
    ASSERT_EQ(kFktSwap, calls[at].fkt);
    char sw[16];
    // The other instance comes first: T1 gives 00050004 and T7 gives 00160015.
    snprintf(sw, sizeof sw, "%04X%04X", w.other, w.draw);
    EXPECT_EQ(sw, hex(calls[at].p));
    EXPECT_EQ(kFktText, calls[at + 1].fkt);
    char line[160];
    snprintf(line, sizeof line, "[arrowtest] %s: draw %02X other %02X type %d item %04X colour %d width %d shape",
             w.name, w.draw, w.other, w.kind, w.item, w.colour, w.width);
    EXPECT_NE(std::string::npos, out.find(line)) << out;
  }
  // The final empty text clears the street line, so the texts sent to 0x1A are the eight names
  // followed by an empty one.
  names.push_back("");
  EXPECT_EQ(names, textsTo(0x1A));
  // The big arrow's nine points as they stand; the turn arrow is the drawing module's.
  const std::string bigArrow = "0085008C" "00850048" "006E0048" "008F0014" "00B00048" "00990048"
                               "0099008C" "008F008C" "0085008C";
  // Only instance 4 is counted, so polylines drawn into 0x15 are left out and exactly one may
  // match. The point list ends on its first point, 0085008C, which closes the outline.
  size_t polys = 0;
  for (const Call& c : calls)
    if (c.fkt == kFktPolyline && c.inst() == 4 && hex(c.p).find(bigArrow) != std::string::npos)
      ++polys;
  EXPECT_EQ(1u, polys);
  // The end: the four instances cleared, the street text emptied, the area hidden.
  const size_t n = calls.size();
  // Guards the indexes counted back from the end; n is unsigned and would wrap on a shorter list.
  ASSERT_GE(n, 6u);
  EXPECT_EQ((std::vector<std::string>{"0004", "0005", "0015", "0016"}),
            (std::vector<std::string>{hex(calls[n - 6].p), hex(calls[n - 5].p), hex(calls[n - 4].p),
                                      hex(calls[n - 3].p)}));
  EXPECT_EQ("001700", hex(calls[n - 1].p));
  EXPECT_NE(std::string::npos, out.find("[arrowtest] 8 variants, 8 s each"));
  EXPECT_NE(std::string::npos, out.find("[arrowtest] done\n"));
  EXPECT_EQ(128u, g_item);
  EXPECT_EQ(0x1Fu, g_inst);
}

// ---------------------------------------------------------------- demonstration sources

TEST_F(Modes, SyntheticNavigationOnGivenTimes) {
  // The distance drops 25 m per full second from 800 and restarts every 32 s, while the road
  // changes every 20 s. The two cycles run independently: at 40 s the distance is 8 s into its
  // second round, 800 - 200 = 600, and the road is A 66 again.
  struct Case {
    int64_t ms;
    long long dist;
    const char* road;
  } cases[] = {
      {0, 800, "A 66 Frankfurt"},     {999, 800, "A 66 Frankfurt"}, {1000, 775, "A 66 Frankfurt"},
      {4000, 700, "A 66 Frankfurt"},  {19999, 325, "A 66 Frankfurt"}, {20000, 300, "B 40 Fulda"},
      {31999, 25, "B 40 Fulda"},      {32000, 800, "B 40 Fulda"},   {40000, 600, "A 66 Frankfurt"},
      {60000, 100, "B 40 Fulda"},
  };
  for (const Case& c : cases) {
    const Nav n = synthNav(c.ms, 1234);
    EXPECT_EQ(c.dist, n.distM) << c.ms;
    EXPECT_EQ(std::to_string(c.dist), n.distText) << c.ms;
    EXPECT_EQ(c.road, n.road) << c.ms;
    EXPECT_EQ(1, n.status);
    EXPECT_EQ(4, n.type);
    EXPECT_FALSE(n.hasAngle);
    EXPECT_EQ(0, n.turnDeg);
    EXPECT_EQ(1, n.unit);
    EXPECT_EQ(-1, n.type2);
    EXPECT_EQ("1o,1o,3h,3h", n.lanes);
    EXPECT_EQ(50, n.sign);
    EXPECT_EQ(1234, n.modified);
  }
}

TEST_F(Modes, TheFiftyEightDemoItems) {
  // Turn angle for each of the first 54 items, negative to the left: item 47, sharp left, has
  // -140. The value 1000 lies outside any real turn and marks items without one.
  const int ex[54] = {1000, -90,  90,   1000, 1000, 1000, 1000, 1000, 35,   -35,  1000,
                      1000, 1000, -20,  20,   1000, 1000, 1000, 1000, 1000, -90,  90,
                      -30,  30,   1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000,
                      1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000,
                      1000, 1000, 1000, -140, 140,  -30,  30,   1000, -20,  20};
  for (int i = 0; i < 54; ++i) {
    SCOPED_TRACE(i);
    const Nav n = demoItem(i, 99);
    // The expected values come from the mapping itself, so this loop checks that the demo hands it
    // the right code and angle, not that the mapping is correct. The literal checks after the loop
    // pin some results down.
    const VynManeuver m = vyn_maneuver_map(i, ex[i], 0, 1);
    EXPECT_EQ(m.type, n.type);
    EXPECT_EQ(m.angle, n.angle);
    EXPECT_EQ(m.has_angle, n.hasAngle);
    EXPECT_EQ(m.turn_deg, n.turnDeg);
    char name[24];
    EXPECT_EQ(std::to_string(i) + " " + vyn_maneuver_name(i, name, sizeof name), n.road);
    EXPECT_EQ("", n.lanes);
    EXPECT_EQ(1, n.status);
    EXPECT_EQ(-1, n.type2);
    EXPECT_EQ(0, n.sign);
    EXPECT_EQ(300, n.distM);
    EXPECT_EQ("300", n.distText);
    EXPECT_EQ(1, n.unit);
    EXPECT_EQ(99, n.modified);
  }
  // Item 28 has 1000 in the table and still gets an angle of 270, so an angle can come from the
  // mapping without a turn being given.
  const Nav r = demoItem(28, 0);
  EXPECT_EQ(33, r.type);
  EXPECT_EQ(270, r.angle);
  EXPECT_TRUE(r.hasAngle);
  EXPECT_EQ("28 rbt exit 1", r.road);
  const Nav s = demoItem(47, 0);
  EXPECT_EQ(9, s.type);
  EXPECT_EQ(-140, s.turnDeg);
  EXPECT_EQ("47 sharp left", s.road);
  EXPECT_EQ("0 no turn", demoItem(0, 0).road);
  EXPECT_EQ("53 chg hwy R", demoItem(53, 0).road);
  const char* rows[] = {"4o,1h,1h,5o", "2h,1o,1o", "1o,1o,3h,3h", "8o,4h,1o,1o,5o"};
  // The last four items show lane rows instead of maneuvers. Item 54 takes the first row and is
  // labelled "lanes 1", item 57 the fourth.
  for (int i = 54; i < 58; ++i) {
    const Nav l = demoItem(i, 0);
    EXPECT_EQ(36, l.type);
    EXPECT_EQ(rows[i - 54], l.lanes);
    EXPECT_EQ("lanes " + std::to_string(i - 53), l.road);
    EXPECT_EQ(1000, l.turnDeg);
  }
  // Accepted values run from 1 to 60; an empty text, 0 and 61 fall back to 4. Leading blanks and
  // anything after the number do not matter.
  EXPECT_EQ(4, demoSeconds(""));
  EXPECT_EQ(4, demoSeconds("0"));
  EXPECT_EQ(4, demoSeconds("61"));
  EXPECT_EQ(1, demoSeconds("1\n"));
  EXPECT_EQ(60, demoSeconds(" 60 s"));
}

// The loop with a J40 cluster.
class ModesLoop : public Modes {
 protected:
  // This name hides the one in CoreTest, so the base call has to be qualified.
  void setUpLoop() { CoreTest::setUpLoop(false); }
};

TEST_F(ModesLoop, DemoFileRunsItemsInOrderAndEnds) {
  // Written before the loop is set up, so the demo is already requested when the first cycle runs.
  ASSERT_TRUE(vyn::test::writeFile(g_paths.demoFile, "2\n"));
  testing::internal::CaptureStdout();
  setUpLoop();
  // 58 s: items 0 to 28, two seconds each, without a session state file.
  for (int i = 0; i < 58 * 4 + 1; ++i) cycle();
  ASSERT_TRUE(loop.shown);
  // The removal must succeed, which also shows that the loop leaves the file in place while the
  // demo runs. Its disappearance is what ends the demo.
  ASSERT_EQ(0, remove(g_paths.demoFile.c_str()));
  cycle();
  cycle();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("[cluster] demo of all maneuver types, 2 s each\n"));
  // Each search starts where the previous item was found, so the items must be logged in order and
  // not merely be present.
  size_t at = 0;
  for (int i = 0; i <= 28; ++i) {
    char name[24], line[64];
    snprintf(line, sizeof line, "[cluster] demo item %d: %d %s\n", i, i,
             i <= 27 ? vyn_maneuver_name(i, name, sizeof name) : "rbt exit 1");
    const size_t next = out.find(line, at);
    ASSERT_NE(std::string::npos, next) << line << out;
    at = next;
  }
  // Searched from item 28 onwards; type 33 and 300 m are that item's values, so the demo data has
  // reached the drawing side.
  EXPECT_NE(std::string::npos, out.find("[cluster] big arrow: type 33 turn -1 (300 m)", at));
  const size_t end = out.find("[cluster] demo end\n", at);
  ASSERT_NE(std::string::npos, end);
  EXPECT_NE(std::string::npos, out.find("[cluster] hide\n", end));
  EXPECT_FALSE(loop.shown);
  EXPECT_TRUE(brief(kFktImageSize).empty());
  // A new file starts again at item 0.
  ASSERT_TRUE(vyn::test::writeFile(g_paths.demoFile, "x"));
  testing::internal::CaptureStdout();
  cycle();
  const std::string again = testing::internal::GetCapturedStdout();
  // The file now holds no number, so the default of 4 s applies instead of the 2 s from before.
  EXPECT_NE(std::string::npos, again.find("demo of all maneuver types, 4 s each")) << again;
  EXPECT_NE(std::string::npos, again.find("[cluster] demo item 0: 0 no turn")) << again;
}

TEST_F(ModesLoop, ArrowTestFileRunsTwoRoundsOnceAfterAMinute) {
  const std::string file = dir.file("cluster.arrowtest");
  // An empty file is enough; its presence alone requests the test.
  ASSERT_TRUE(vyn::test::writeFile(file, ""));
  testing::internal::CaptureStdout();
  setUpLoop();
  struct stat st;
  // The file is renamed during set-up, a minute before the test is due, so a restart in between
  // does not request it again.
  EXPECT_NE(0, stat(file.c_str(), &st));
  EXPECT_EQ(0, stat((file + ".done").c_str(), &st));
  const int64_t start = loop.start;
  while (t_now < start + 59900) cycle();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("[cluster] arrow test in 60 s (cluster.arrowtest)\n"));
  // Until just before the minute is up there is only the announcement: no round has been logged
  // and no swap sent.
  EXPECT_EQ(std::string::npos, out.find("arrow test round"));
  EXPECT_TRUE(brief(kFktSwap).empty());
  testing::internal::CaptureStdout();
  cycle();
  cycle();
  out = testing::internal::GetCapturedStdout();
  const size_t r1 = out.find("[cluster] arrow test round 1\n");
  const size_t r2 = out.find("[cluster] arrow test round 2\n");
  ASSERT_NE(std::string::npos, r1) << out;
  ASSERT_NE(std::string::npos, r2) << out;
  EXPECT_LT(r1, r2);
  // Eight variants with one swap each, times two rounds.
  EXPECT_EQ(16u, brief(kFktSwap).size());
  size_t done = 0;
  for (size_t i = out.find("[arrowtest] done"); i != std::string::npos;
       i = out.find("[arrowtest] done", i + 1))
    ++done;
  EXPECT_EQ(2u, done);
  // At the next start there is no file and no test.
  testing::internal::CaptureStdout();
  // A second loop object on the same directory stands for the next program start; only the .done
  // file is left for it to find.
  NavLoop next;
  next.setUp();
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string::npos, out.find("arrow test in 60 s")) << out;
  // An arrowDue of 0 means that no arrow test is scheduled.
  EXPECT_EQ(0, next.arrowDue);
}

}  // namespace
