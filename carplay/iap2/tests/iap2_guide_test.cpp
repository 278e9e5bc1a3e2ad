// Now playing, call state and route guidance: the iPhone's messages into the car side's files,
// compared byte for byte, on the iPhone's clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cp_iap2.h"
#include "iap2_test_env.h"
#include "sandbox_runner.h"
#include "temp_dir.h"

namespace iap2test {
namespace {

// The record as the cluster reads it, written out here from its fields.
std::string rec(unsigned seq, int status, int type, int angle, int has_angle, long long dist,
                const char* text, int unit, const char* road, int type2, const char* road2,
                const char* lanes, int turn) {
  char b[700];
  // The files are compared as whole texts, so a field added to the record or moved within it has
  // to change here too.
  snprintf(b, sizeof b,
           "seq=%u\nstatus=%d\ntype=%d\nangle=%d\nhas_angle=%d\ndist_m=%lld\ndist_text=%s\nunit=%d\n"
           "road=%s\ntype2=%d\nroad2=%s\nlanes=%s\nturn_deg=%d\nsrc=carplay\n",
           seq, status, type, angle, has_angle, dist, text, unit, road, type2, road2, lanes, turn);
  return b;
}

constexpr int N = 1000;  // no angle

struct Msg {
  uint16_t id;
  Bytes params;
};

Bytes u16s(std::vector<uint16_t> v) {
  Bytes d;
  // High byte first, the order in which the guide reads them: index 1 becomes 00 01.
  for (uint16_t x : v) d.insert(d.end(), {static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)});
  return d;
}

// A route-guidance update: route state, metres (negative: none), distance text (null: none),
// maneuver indexes.
Msg R(int state, long long metres, const char* text, std::vector<uint16_t> indexes,
      Bytes more = {}) {
  // The state is in each update; the rest goes in when given, so leaving it out tests that the
  // guide keeps its old values. `more` takes further parameters, such as the app's name.
  Bytes b = P8(1, static_cast<uint8_t>(state));
  if (metres >= 0) b = cat({b, P32(10, static_cast<uint32_t>(metres))});
  if (text) b = cat({b, PS(11, text)});
  if (!indexes.empty()) b = cat({b, P(13, u16s(indexes))});
  return {0x5201, cat({b, more})};
}

// A maneuver: index, CarPlay type, road, side, raw angle (N: none), lane-information index (-1).
Msg M(uint16_t index, int type, const char* road, int side = 0, int angle = N, int lanes = -1) {
  Bytes b = cat({P16(1, index), P8(3, static_cast<uint8_t>(type)), PS(4, road), P8(8, static_cast<uint8_t>(side))});
  // A negative angle travels as its 16-bit two's complement, -40 as 0xFFD8, and get_s16 turns it
  // back.
  if (angle != N) b = cat({b, P16(11, static_cast<uint16_t>(static_cast<int16_t>(angle)))});
  if (lanes >= 0) b = cat({b, P16(12, static_cast<uint16_t>(lanes))});
  return {0x5202, b};
}

struct Lane {
  int position, status, angle;
};
// Angles go out as parameter 2 and never as 3, so these tests take the second way in
// lane_information.
Msg L(uint16_t index, std::vector<Lane> lanes) {
  Bytes b = P16(1, index);
  for (const Lane& l : lanes)
    b = cat({b, P(2, cat({P16(0, static_cast<uint16_t>(l.position)), P8(1, static_cast<uint8_t>(l.status)),
                          P16(2, static_cast<uint16_t>(static_cast<int16_t>(l.angle)))}))});
  return {0x5204, b};
}

// Feeds messages to handle_message as if they came from the phone, keeps what is logged in `out`,
// and reads the record back from a temporary directory. Time stands still unless a test moves
// peer.now, so the waits of 2.5 s and 5 s are tested without sleeping.
class Guide : public ::testing::Test {
 protected:
  void SetUp() override {
    use_test_env(dir.path(), &peer);
    // The link and the guide's state are globals that outlive a test, so they are started afresh
    // here. The stream belongs to the fixture and must live as long as g_iap2 points to it.
    g_iap2 = iap2_link();
    stream = stream_of(peer);
    g_iap2.stream = &stream;
    const uint8_t marker[6] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
    stream.write(stream.ctx, marker, 6);
    rg_reset();
    // Set by hand, as rg_reset covers g_rg alone.
    g_call_status = 0;
  }
  void send(const Msg& m) {
    // Captured for one message at a time and added to `out`, so a test can look for lines of
    // earlier messages as well.
    testing::internal::CaptureStdout();
    handle_message(m.id, m.params.data(), static_cast<unsigned>(m.params.size()));
    out += testing::internal::GetCapturedStdout();
  }
  void send(const std::vector<Msg>& ms) {
    for (const Msg& m : ms) send(m);
  }
  std::string nav() const { return vyn::test::readFile(dir.file("nav.state")); }
  vyn::test::TempDir dir{"vyn-iap2-guide"};
  Peer peer;
  iap2_stream stream;
  std::string out;
};

TEST_F(Guide, RecordsOfTheManeuverTable) {
  // Messages before the first route update all write the same empty record (seq 1).
  struct Case {
    const char* what;
    std::vector<Msg> msgs;
    std::string record;
  };
  // Some rows traced: in "lanes", -90, 0 and 45 give the codes 4, 1 and 3. In "lane guidance
  // index" the flag 1 puts the route's index 6 before the maneuver's 5, and the lanes are sorted
  // by position, so -30 comes first as 2h and 170 second as 9o. In the last row "3\n0 m" becomes
  // "3 0 m"; no unit follows the 3, so the 300 metres are used.
  const std::vector<Case> cases = {
      {"left 30", {M(0, 1, "Road", 0, 30), R(1, 500, "", {0})},
       rec(2, 1, 7, 0, 0, 500, "500", 1, "Road", -1, "", "", -60)},
      {"left -170", {M(0, 1, "Road", 0, -170), R(1, 500, "", {0})},
       rec(2, 1, 7, 0, 0, 500, "500", 1, "Road", -1, "", "", -160)},
      {"left, no angle", {M(0, 1, "Road"), R(1, 500, "", {0})},
       rec(2, 1, 7, 0, 0, 500, "500", 1, "Road", -1, "", "", -90)},
      // A left turn with a positive angle shows the phone counts + to the left: the keep-right's
      // -40 is 40 to the right, and the off-ramp's -30 goes right too.
      {"flipped keep right", {M(1, 1, "Next", 0, 30), M(0, 14, "Here", 0, -40), R(1, 50, "", {0, 1})},
       rec(2, 1, 4, 0, 0, 50, "50", 1, "Here", 7, "Next", "", 40)},
      {"flipped off ramp", {M(1, 1, "Next", 0, 30), M(0, 8, "Ramp", 0, -30), R(1, 50, "", {0, 1})},
       rec(2, 1, 22, 0, 0, 50, "50", 1, "Ramp", 7, "Next", "", 30)},
      {"off ramp 5", {M(0, 8, "Ramp", 0, 5), R(1, 50, "", {0})},
       rec(2, 1, 22, 0, 0, 50, "50", 1, "Ramp", -1, "", "", 40)},
      {"off ramp -30", {M(0, 8, "Ramp", 0, -30), R(1, 50, "", {0})},
       rec(2, 1, 21, 0, 0, 50, "50", 1, "Ramp", -1, "", "", -30)},
      {"roundabout exit 2", {M(0, 29, "Ring"), R(1, 50, "", {0})},
       rec(2, 1, 33, 180, 1, 50, "50", 1, "Ring", -1, "", "", N)},
      {"roundabout exit 2, side 1", {M(0, 29, "Ring", 1), R(1, 50, "", {0})},
       rec(2, 1, 31, 180, 1, 50, "50", 1, "Ring", -1, "", "", N)},
      {"roundabout exit 1", {M(0, 28, "Ring"), R(1, 50, "", {0})},
       rec(2, 1, 33, 270, 1, 50, "50", 1, "Ring", -1, "", "", N)},
      {"distance text", {M(0, 2, "A 66 Frankfurt"), R(1, 1180, "1,2 km", {0})},
       rec(2, 1, 8, 0, 0, 1180, "1.2", 3, "A 66 Frankfurt", -1, "", "", 90)},
      {"lanes", {L(5, {{0, 0, -90}, {1, 1, 0}, {2, 0, 45}}), M(0, 2, "B", 0, N, 5), R(1, 800, "800 m", {0})},
       rec(2, 1, 8, 0, 0, 800, "800", 1, "B", -1, "", "4o,1h,3o", 90)},
      {"lane guidance index", {L(5, {{0, 1, 0}}), L(6, {{1, 0, 170}, {0, 1, -30}}), M(0, 2, "B", 0, N, 5),
                               R(1, 800, "800 m", {0}, cat({P8(16, 6), P8(18, 1)}))},
       rec(2, 1, 8, 0, 0, 800, "800", 1, "B", -1, "", "2h,9o", 90)},
      {"arrived", {M(0, 1, "Home"), R(2, 10, "", {0})},
       rec(2, 1, 39, 0, 0, 10, "10", 1, "Home", -1, "", "", -90)},
      {"no maneuver, arrived", {R(2, -1, nullptr, {})}, rec(1, 1, 39, 0, 0, -1, "", 0, "", -1, "", "", N)},
      {"recalculating", {M(0, 2, "B"), R(5, 300, "300 m", {0})},
       rec(2, 3, 8, 0, 0, 300, "300", 1, "B", -1, "", "", 90)},
      {"next roundabout", {M(0, 11, "Start"), M(1, 30, "Ring", 1), R(1, 300, "300 m", {0, 1})},
       rec(2, 1, 1, 0, 0, 300, "300", 1, "Start", 31, "Ring", "", N)},
      {"a road that adds a line", {M(0, 2, "A\nstatus=1"), R(1, 300, "3\n0 m", {0})},
       rec(2, 1, 8, 0, 0, 300, "300", 1, "A status=1", -1, "", "", 90)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Forgets the sequence number and the angle sign learned in the row before, which would change
    // this row's record. Removing the file makes sure that an old record is not read again.
    rg_reset();
    unlink(dir.file("nav.state").c_str());
    send(c.msgs);
    EXPECT_EQ(nav(), c.record);
  }
}

// The rows without text stand on both sides of the limits: 994 still rounds to 990 m, 995 becomes
// 1.0 km, 9999 gives 10.0 and 10000 gives 10. A text with an unknown unit falls back on the
// metres; without metres it keeps its number and unit 0.
TEST_F(Guide, DistanceTexts) {
  struct Case {
    const char* text;
    long long metres;
    const char* number;
    int unit;
  } cases[] = {
      {"1,2 km", -1, "1.2", 3},     {"300 m", -1, "300", 1},       {"0.3 mi", -1, "0.3", 5},
      {"2 MI", -1, "2", 4},         {"12 KM", -1, "12", 2},        {"500 ft", -1, "500", 6},
      {"80 yd", -1, "80", 7},       {"800\xC2\xA0m", -1, "800", 1},
      {"1,5 \xD0\xBA\xD0\xBC", -1, "1.5", 3}, {"200 \xD0\xBC", -1, "200", 1},
      {"", 1234, "1.2", 3},         {"", 987, "990", 1},           {"", 15400, "15", 2},
      {"", 994, "990", 1},          {"", 995, "1.0", 3},           {"", 9999, "10.0", 3},
      {"", 10000, "10", 2},         {"", -1, "", 0},
      {"7 parsecs", 40, "40", 1},   {"7 parsecs", -1, "7", 0},     {"km", 40, "40", 1},
      {"1. km", -1, "1", 0},        {"  5 m", -1, "5", 1},
  };
  for (const Case& c : cases) {
    std::string number;
    // Not a unit, so a row that expects 0 shows that the function has set it.
    int unit = -1;
    rg_distance(c.text, c.metres, &number, &unit);
    EXPECT_EQ(number, c.number) << c.text << " " << c.metres;
    EXPECT_EQ(unit, c.unit) << c.text << " " << c.metres;
  }
}

TEST_F(Guide, RouteStateZeroWaitsThenEnds) {
  send({M(0, 2, "B"), R(1, 300, "300 m", {0})});
  const std::string running = nav();
  peer.now += 100;
  // The wait begins here, 100 ms after the last record; nothing is written yet.
  send(R(0, -1, nullptr, {}));
  EXPECT_EQ(nav(), running);
  // One ms short of the 2500 that rg_write waits; the next step reaches it exactly.
  peer.now += 2499;
  rg_write();
  EXPECT_EQ(nav(), running);
  peer.now += 1;
  rg_write();
  // Sequence 3: the maneuver wrote 1, the route update 2, and the calls during the wait none.
  EXPECT_EQ(nav(), rec(3, 2, 36, 0, 0, -1, "", 0, "", -1, "", "", N));
  // Ended guidance is not refreshed.
  peer.now += 60000;
  rg_write();
  EXPECT_EQ(nav(), rec(3, 2, 36, 0, 0, -1, "", 0, "", -1, "", "", N));
}

TEST_F(Guide, UnchangedRecordRefreshedEvery5s) {
  send({M(0, 2, "B"), R(1, 300, "300 m", {0})});
  EXPECT_EQ(nav(), rec(2, 1, 8, 0, 0, 300, "300", 1, "B", -1, "", "", 90));
  // The refresh is due 5000 ms after the last write, so not yet here.
  peer.now += 4999;
  rg_write();
  EXPECT_EQ(nav(), rec(2, 1, 8, 0, 0, 300, "300", 1, "B", -1, "", "", 90));
  peer.now += 1;
  rg_write();
  EXPECT_EQ(nav(), rec(3, 1, 8, 0, 0, 300, "300", 1, "B", -1, "", "", 90));
  // A change is written at once.
  peer.now += 10;
  send(R(1, 200, "200 m", {0}));
  EXPECT_EQ(nav(), rec(4, 1, 8, 0, 0, 200, "200", 1, "B", -1, "", "", 90));
}

TEST_F(Guide, AnotherAppRestartsAtMostFiveTimes) {
  // Message 0 names the first app, which is no change. Messages 1 to 5 each bring another app and
  // a new request; 6 to 8 bring a change too but find the limit reached. Message 8 is even, so
  // Waze is the last name.
  for (int i = 0; i < 9; ++i) send(R(1, 100, "", {}, PS(19, i % 2 ? "Maps" : "Waze")));
  EXPECT_EQ(peer.count(0x5200), 5);
  EXPECT_EQ(g_rg.app, "Waze");
  EXPECT_NE(out.find("iap2: route guidance: another app (Maps): StartRouteGuidanceUpdates again"),
            std::string::npos);
  // The app name is one log line: its control characters are blanks.
  send(R(1, 100, "", {}, PS(19, "Evil\napp")));
  EXPECT_NE(out.find("iap2: route guidance from 'Evil app'\n"), std::string::npos);
}

TEST_F(Guide, SlotsAreReused) {
  // Sixteen maneuvers 0..15, the route at 10: maneuver 16 takes the slot furthest behind (0).
  for (uint16_t i = 0; i < 16; ++i) send(M(i, 2, ("R" + std::to_string(i)).c_str()));
  send(R(1, 100, "", {10}));
  send(M(16, 1, "R16"));
  EXPECT_EQ(rg_find(0, false), nullptr);
  ASSERT_NE(rg_find(16, false), nullptr);
  for (uint16_t i = 1; i < 16; ++i) EXPECT_NE(rg_find(i, false), nullptr) << i;
  // The route at 5 now: of 1..16 the one furthest behind is 1.
  send(R(1, 100, "", {5}));
  // Here 1 scores 4 + 1000 = 1004, while 16, eleven ahead, scores 11.
  send(M(17, 1, "R17"));
  EXPECT_EQ(rg_find(1, false), nullptr);
  EXPECT_NE(rg_find(5, false), nullptr);
  EXPECT_NE(rg_find(16, false), nullptr);
  // Lane sets: eight in use, a ninth index takes the slot of index mod 8.
  for (uint16_t i = 0; i < 8; ++i) send(L(i, {{0, 1, 0}}));
  // 13 % 8 = 5, so the set stored under 5 gives way and the others must stay.
  send(L(13, {{0, 0, 90}}));
  EXPECT_FALSE(g_rg.lanes[5].used && g_rg.lanes[5].index == 5);
  EXPECT_EQ(g_rg.lanes[5].index, 13u);
  for (unsigned i = 0; i < 8; ++i)
    if (i != 5) {
      EXPECT_EQ(g_rg.lanes[i].index, i);
    }
}

TEST_F(Guide, CallStateAndNowPlaying) {
  // The rows share one status and depend on their order: the fourth has no status, so it still
  // shows the 9 of the third, a value without a name.
  struct CallCase {
    Bytes params;
    int status;
    const char* line;
  } calls[] = {
      {cat({P8(2, 2), P8(3, 1)}), 2, "iap2: call ringing (incoming)"},
      {cat({P8(2, 4), P8(3, 2)}), 4, "iap2: call active (outgoing)"},
      {P8(2, 9), 9, "iap2: call ?"},
      {P8(3, 1), 9, "iap2: call ? (incoming)"},
      {P8(2, 0), 0, "iap2: call disconnected"},
  };
  for (const CallCase& c : calls) {
    // Otherwise a line logged by an earlier row could match.
    out.clear();
    send(Msg{0x4155, c.params});
    EXPECT_EQ(g_call_status.load(), c.status);
    EXPECT_NE(out.find(std::string(c.line) + "\n"), std::string::npos) << out;
  }

  const std::string np = dir.file("vyn-aa-nowplaying"), media = dir.file("vyn-aa-media");
  // The title's breaks are dropped by get_text; the artist's tab passes there and becomes a blank
  // when the file's text is made.
  send(Msg{0x5001, P(0, cat({PS(1, "Two\nLines\r"), PS(12, "Art\tist")}))});
  EXPECT_EQ(vyn::test::readFile(np), "TwoLines\nArt ist\n");
  // Only the artist: the title stays.
  send(Msg{0x5001, P(0, PS(12, "Band"))});
  EXPECT_EQ(vyn::test::readFile(np), "TwoLines\nBand\n");
  // Nothing new, nothing written.
  unlink(np.c_str());
  send(Msg{0x5001, P(0, PS(12, "Band"))});
  EXPECT_NE(access(np.c_str(), F_OK), 0);
  send(Msg{0x5001, P(1, P8(0, 1))});
  EXPECT_EQ(vyn::test::readFile(media), "2\n");
  send(Msg{0x5001, P(1, P8(0, 2))});
  EXPECT_EQ(vyn::test::readFile(media), "3\n");
  // No temporary file may be left beside the flag.
  EXPECT_NE(access((media + ".tmp").c_str(), F_OK), 0);
  EXPECT_NE(out.find("iap2: playback state 2\n"), std::string::npos);
  // A long title is cut at 127 characters.
  send(Msg{0x5001, P(0, PS(1, std::string(200, 't')))});
  EXPECT_EQ(vyn::test::readFile(np), std::string(127, 't') + "\nBand\n");
}

}  // namespace
}  // namespace iap2test
