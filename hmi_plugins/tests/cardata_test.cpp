// The car-data page: its texts from the stored values (in process), and the plug-in in the test
// HMI host (sandbox, virtual clock): subscriptions, models, the refresh and the log.
#include <gtest/gtest.h>

#include <sstream>

#include "cardata.h"
#include "hmi_host.h"

using Hmi = vyn::test::HmiHost;
namespace hmit = vyn::test::hmi;

namespace {

// Checks the car-data texts on two levels. The CarDataCompose tests call store and compose
// directly, with u16 adding the closing zero to each text; the CarDataPage tests drive the plug-in
// by text commands, move the virtual clock with advance and read models and logs. Stored values
// outlast a case in the first group, so resetValues has to come before each one, while each page
// test starts its own host. An index from 0 to 12 stands for the same value in both groups, in the
// order of kProps.
std::vector<unsigned short> u16(const std::u16string& s) {
  std::vector<unsigned short> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

// The expected bars have nine places, are full at 6500 rpm and are rounded: 3000 * 9 / 6500 is
// 4.15, so four strokes; a pedal at 50% gives 4.5, so five. Power comes from torque and engine
// speed: 200 Nm at 3000 rpm, or 50 turns a second, is 200 * 2 * pi * 50 / 1000 = 62.8 kW, shown as
// 63.
TEST(CarDataCompose, LinesFromTheStoredValues) {
  struct Row {
    const char* name;
    // Pairs of value index and raw text, either a bare number or an object with named fields;
    // indices not listed stay empty.
    std::vector<std::pair<int, std::u16string>> values;
    std::vector<std::string> lines;  // the constant last line is added
  } rows[] = {
      {"nothing yet", {}, {}},
      {"gear only: not shown", {{12, u"{\"gear\":3}"}}, {}},
      {"full bar at 6500", {{0, u"6500"}}, {"RPM 6500 |||||||||"}},
      {"bar clamped above", {{0, u"{\"RPMSpeed\":9000}"}}, {"RPM 9000 |||||||||"}},
      {"negative speed, no power",
       {{0, u"-50"}, {2, u"100"}},
       {"RPM -50 .........", "Torque 100 Nm"}},
      {"power", {{0, u"3000"}, {2, u"200"}}, {"RPM 3000 ||||.....", "Torque 200 Nm", "Power 63 kW (84 hp)"}},
      {"no power with negative torque", {{0, u"3000"}, {2, u"-5"}}, {"RPM 3000 ||||.....", "Torque -5 Nm"}},
      {"temperatures joined",
       {{1, u"{\"engine\":90,\"oil\":104.4}"}},
       {"Coolant 90 C  Oil 104 C"}},
      {"oil alone", {{1, u"{\"oil\":95}"}}, {"Oil 95 C"}},
      {"speed and pedal", {{3, u"57.4"}, {4, u"50"}}, {"Speed 57 km/h", "Pedal 50% |||||...."}},
      {"averages", {{5, u"{\"averageConsumption1\":7.3}"}, {6, u"{\"averageSpeed1\":48}"}},
       {"Avg 7.3 l/100  48 km/h"}},
      {"average speed alone", {{6, u"{\"averageSpeed1\":48}"}}, {"48 km/h"}},
      {"fuel", {{7, u"{\"range\":420,\"tanklevel\":35}"}}, {"Range 420 km  Tank 35 l"}},
      {"temperatures outside and in", {{9, u"12.5"}, {10, u"21"}}, {"Outside 12.5 C  In 21 C"}},
      {"battery", {{8, u"80"}}, {"Battery 80%"}},
      {"battery 100", {{8, u"100"}}, {"Battery 100%"}},
      {"battery 101", {{8, u"101"}}, {"Battery --"}},
      {"battery below 0", {{8, u"-1"}}, {"Battery --"}},
      {"odometer", {{11, u"{\"odometer\":123456}"}}, {"Odometer 123456 km"}},
      {"no number", {{3, u"n/a"}}, {}},
      {"empty text", {{3, u""}}, {}},
      {"field missing", {{7, u"{\"tank\":3}"}}, {}},
      {"non-ASCII kept as '?' before the number", {{3, u"\u00e9 88"}}, {"Speed 88 km/h"}},
      // What is not a finite number is missing, wherever the car sends it.
      {"engine speed NaN: no speed, no power", {{0, u"NaN"}, {2, u"100"}}, {"Torque 100 Nm"}},
      {"engine speed -nan", {{0, u"-nan"}}, {}},
      {"engine speed infinite: no speed, no power", {{0, u"inf"}, {2, u"100"}}, {"Torque 100 Nm"}},
      {"torque -infinity", {{0, u"3000"}, {2, u"-Infinity"}}, {"RPM 3000 ||||....."}},
      {"pedal beyond a double", {{4, u"1e999"}}, {}},
      {"pedal -nan after its name", {{4, u"{\"acceleratorPedal\":-nan}"}}, {}},
      {"coolant NaN, oil kept", {{1, u"{\"engine\":NaN,\"oil\":90}"}}, {"Oil 90 C"}},
      {"range infinite, tank kept", {{7, u"{\"range\":inf,\"tanklevel\":35}"}}, {"Tank 35 l"}},
      {"average consumption NaN", {{5, u"{\"averageConsumption1\":nan}"}}, {}},
      {"outside NaN, inside kept", {{9, u"nan"}, {10, u"21"}}, {"In 21 C"}},
      {"battery NaN: missing, not out of range", {{8, u"NaN"}}, {}},
      {"battery infinite", {{8, u"INF"}}, {}},
      {"odometer NaN", {{11, u"{\"odometer\":nan}"}}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    vyn::cardata::resetValues();
    for (const auto& v : r.values) vyn::cardata::store(v.first, u16(v.second).data());
    vyn::cardata::Lines out;
    vyn::cardata::compose(out);
    bool any = false;
    // The title depends on stored text, not on lines: gear alone or "n/a" gives the live title
    // above nothing but the constant line, while an empty text still counts as waiting.
    for (const auto& v : r.values) any = any || !v.second.empty();
    EXPECT_STREQ(out.title, any ? "Live data from the car" : "Waiting for car data ...");
    std::vector<std::string> got(out.line, out.line + out.count);
    std::vector<std::string> want = r.lines;
    want.push_back("via Kivo, no cable");
    EXPECT_EQ(got, want);
  }
}

// Engine speed and torque each a finite double, their power beyond one: no power line.
TEST(CarDataCompose, PowerBeyondADoubleIsMissing) {
  vyn::cardata::resetValues();
  // The product of the two values is 1e600, past the limit of a double at about 1.8e308, although
  // each of them is finite.
  vyn::cardata::store(0, u16(u"1e300").data());
  vyn::cardata::store(2, u16(u"1e300").data());
  vyn::cardata::Lines out;
  vyn::cardata::compose(out);
  ASSERT_EQ(out.count, 3);  // engine speed, torque, the constant line
  // rfind at position 0 is a starts-with test; the long run of digits after the 1 is left open.
  EXPECT_EQ(std::string(out.line[0]).rfind("RPM 1", 0), 0u) << out.line[0];
  EXPECT_EQ(std::string(out.line[1]).rfind("Torque 1", 0), 0u) << out.line[1];
  EXPECT_STREQ(out.line[2], "via Kivo, no cable");
}

// The order matters: position i is the index that store takes, and the page has to subscribe in
// this order with the number i + 1.
const char* const kProps[13] = {
    "engine.RPMSpeed",          "engine.temperature",         "engine.torque",
    "driving.speedActual",      "driving.acceleratorPedal",   "driving.averageConsumption",
    "driving.averageSpeed",     "sensors.fuel",               "sensors.battery",
    "sensors.temperatureExterior", "sensors.temperatureInterior", "driving.odometer",
    "driving.gear"};

class CarDataPage : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test talks to a host that did
  // not start.
  void SetUp() override {
    VYN_REQUIRE_SANDBOX();
    ASSERT_TRUE(h.start({hmit::cardataPluginV()})) << h.output();
  }
  Hmi h;
};

TEST_F(CarDataPage, SubscribesOnTheFirstFocusOnlyEachThenItsGet) {
  h.ok("focus VynMotorLive 10");
  h.ok("carpage");
  h.ok("focus VynMotorLive 10");
  std::string log = h.log();
  size_t at = 0;
  // Each search starts at the last hit, so subscribe and get must alternate in table order; the
  // count then rules out a second subscription by the later focus. The line break closes the
  // number, so that 1 does not match 10.
  for (int i = 0; i < 13; ++i) {
    for (const std::string& what : {std::string("VynMotorLive cds subscribe ") + kProps[i] + " " +
                                        std::to_string(i + 1) + "\n",
                                    std::string("VynMotorLive cds get ") + kProps[i] + "\n"}) {
      size_t p = log.find(what, at);
      ASSERT_NE(p, std::string::npos) << what << log;
      EXPECT_EQ(hmit::countOf(log, what), 1) << what;
      at = p;
    }
  }
  EXPECT_EQ(hmit::countOf(h.carLog(), " Car Live: subscribing to the car data service (CDS)\n"), 1);
  // A get is answered with what the car has; a new instance subscribes again.
  EXPECT_EQ(h.cmd("cds sensors.battery 77"), "ok 1");
  h.ok("destroy VynMotorLive");
  h.ok("create VynMotorLive");
  h.ok("focus VynMotorLive 10");
  // Two instances with 13 subscriptions each. Only the battery has a value by then, so a single
  // get is answered.
  EXPECT_EQ(hmit::countOf(h.log(), "VynMotorLive cds subscribe "), 26);
  EXPECT_EQ(hmit::countOf(h.log(), "VynMotorLive cds answer sensors.battery"), 1);
  h.ok("advance 20");
  EXPECT_EQ(h.model("VynMotorLive", 101), "Battery 77%");
}

TEST_F(CarDataPage, ModelsArePackedAndAVanishedLineShiftsUp) {
  h.ok("focus VynMotorLive 10");
  h.ok("advance 20");
  EXPECT_EQ(h.model("VynMotorLive", 100), "Waiting for car data ...");
  EXPECT_EQ(h.model("VynMotorLive", 101), "via Kivo, no cable");
  h.ok("cds driving.speedActual 42");
  h.ok("cds driving.odometer 1000");
  h.ok("advance 500");
  EXPECT_EQ(h.model("VynMotorLive", 100), "Live data from the car");
  EXPECT_EQ(h.model("VynMotorLive", 101), "Speed 42 km/h");
  EXPECT_EQ(h.model("VynMotorLive", 102), "Odometer 1000 km");
  EXPECT_EQ(h.model("VynMotorLive", 103), "via Kivo, no cable");
  // An empty text takes the value back: its line goes, the lines below move up, and the model
  // freed at the end is blanked with one space.
  h.ok("cds driving.speedActual ");
  h.ok("advance 500");
  EXPECT_EQ(h.model("VynMotorLive", 101), "Odometer 1000 km");
  EXPECT_EQ(h.model("VynMotorLive", 102), "via Kivo, no cable");
  EXPECT_EQ(h.model("VynMotorLive", 103), " ");
  h.ok("advance 2000");
  // Unchanged texts are not sent again.
  std::string log = h.log();
  // Model 103 went blank once, 100 had the waiting and the live title, and 101 had the constant
  // line, the speed and the odometer; the refreshes of the last 2 s added nothing.
  EXPECT_EQ(hmit::countOf(log, "VynMotorLive model 103 ' '"), 1);
  EXPECT_EQ(hmit::countOf(log, "VynMotorLive model 100 "), 2);
  EXPECT_EQ(hmit::countOf(log, "VynMotorLive model 101 "), 3);
}

TEST_F(CarDataPage, TheRefreshStopsWithTheFocus) {
  h.ok("focus VynMotorLive 10");
  h.ok("advance 1000");
  h.ok("carpage");
  // Gives a refresh that was already queued time to run, so that anything after the mark would
  // come from a refresh that kept going.
  h.ok("advance 600");
  size_t mark = h.log().size();
  h.ok("cds engine.torque 250");
  h.ok("advance 3000");
  EXPECT_EQ(h.log().find("VynMotorLive model", mark), std::string::npos) << h.log().substr(mark);
  // Values kept arriving meanwhile.
  h.ok("focus VynMotorLive 10");
  h.ok("advance 20");
  EXPECT_EQ(h.model("VynMotorLive", 101), "Torque 250 Nm");
}

TEST_F(CarDataPage, ChangesWithinASecondAreStoredButLoggedOnce) {
  h.ok("focus VynMotorLive 10");
  h.ok("advance 1000");
  // Skips the three characters before the number in the reply; t0 is the base of the times
  // expected in the log.
  long long t0 = atoll(h.cmd("now").c_str() + 3);
  h.ok("cds engine.RPMSpeed 1000");
  h.ok("advance 300");
  h.ok("cds engine.RPMSpeed 2000");
  h.ok("advance 500");
  // This value came 300 ms after the logged one. It gets no log line, yet the page shows it: 2000
  // * 9 / 6500 is 2.77, rounded to three strokes.
  EXPECT_EQ(h.model("VynMotorLive", 101), "RPM 2000 |||......");
  h.ok("advance 200");  // 1000 ms after the logged line
  // The same text again is not logged and does not use up the new second, since the changed value
  // right after it still gets its line.
  h.ok("cds engine.RPMSpeed 2000");
  h.ok("cds engine.RPMSpeed 3000\u00e9");
  std::string log = h.carLog();
  std::string first = std::to_string(t0) + " cds engine.RPMSpeed = 1000\n";
  std::string third = std::to_string(t0 + 1000) + " cds engine.RPMSpeed = 3000?\n";
  EXPECT_NE(log.find(first), std::string::npos) << log;
  EXPECT_NE(log.find(third), std::string::npos) << log;
  EXPECT_EQ(hmit::countOf(log, "cds engine.RPMSpeed = "), 2) << log;
  // A long value is kept and logged up to 199 characters.
  h.ok("advance 1000");
  h.ok("cds sensors.fuel " + std::string(250, 'f'));
  EXPECT_NE(h.carLog().find(" cds sensors.fuel = " + std::string(199, 'f') + "\n"), std::string::npos);
  t0 += 1000;
  // Above 64 KiB the log starts afresh; exactly 64 KiB is appended to.
  vyn::test::writeFile(h.host("/fs/ram3/vyn-carlive.log"), std::string(65536, 'y'));
  h.ok("advance 1000");
  h.ok("cds engine.RPMSpeed 4000");
  // 28 is the length of the line after the time, from the blank to the line break, with a
  // four-digit value. The sum shows that the old 65536 bytes were kept.
  EXPECT_EQ(h.carLog().size(), 65536u + std::to_string(t0 + 2000).size() + 28);
  h.ok("advance 1000");
  h.ok("cds engine.RPMSpeed 5000");
  // The file was above the limit by now, so this one line is its whole content.
  EXPECT_EQ(h.carLog(), std::to_string(t0 + 3000) + " cds engine.RPMSpeed = 5000\n");
  // Not through a planted link.
  unlink(h.host("/fs/ram3/vyn-carlive.log").c_str());
  // Asserted, because without the link in place the check at the end would pass without proving
  // anything.
  ASSERT_EQ(symlink("/fs/ram3/planted", h.host("/fs/ram3/vyn-carlive.log").c_str()), 0);
  h.ok("advance 1000");
  h.ok("cds engine.RPMSpeed 6000");
  EXPECT_FALSE(h.exists("/fs/ram3/planted"));
}

}  // namespace
