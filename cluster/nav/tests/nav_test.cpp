// The cluster program's core on an injected clock: the pending ring and the foreign-result
// back-off, bitmap numbers, the layout probe and configuration files, the field check, the
// navigation state record, the field update (distance, unit, street, bar, countdown) and the
// navigation loop's Show, Update, Hide, hand-over and End.
#include "cluster_nav.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <limits>
#include <string>
#include <vector>

#include "cluster_core_fixture.h"
#include "cluster_picture.h"
#include "child_process.h"

namespace {

using namespace vyn::cluster;
namespace most = vyn::most;

using namespace vyn::cluster::fake;

class ClusterCore : public CoreTest {
 protected:
  ClusterCore() : CoreTest("cluster-nav") {}

  // The record, replaced atomically and aged by the modification time.
  void writeNav(const std::string& body, int ageSec = 0) {
    const std::string tmp = g_paths.navState + ".tmp";
    ASSERT_TRUE(vyn::test::writeFile(tmp, body));
    ASSERT_EQ(0, rename(tmp.c_str(), g_paths.navState.c_str()));
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t_wall - ageSec);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(0, utimensat(AT_FDCWD, g_paths.navState.c_str(), ts, 0));
  }
  void running(bool on = true) {
    ASSERT_TRUE(vyn::test::writeFile(g_paths.sessionState,
                                     on ? "state=running\nphone=1\nsession=1\n"
                                        : "state=draining\nphone=1\nsession=1\n"));
  }
  static std::string record(int status, int type, long long dist, const std::string& road = "",
                            const std::string& lanes = "", int unit = 1) {
    return "seq=1\nstatus=" + std::to_string(status) + "\ntype=" + std::to_string(type) +
           "\nangle=0\nhas_angle=0\ndist_m=" + std::to_string(dist) + "\ndist_text=" +
           std::to_string(dist) + "\nunit=" + std::to_string(unit) + "\nroad=" + road +
           "\ntype2=-1\nroad2=\nlanes=" + lanes + "\n";
  }

  // Whether a new distance text goes out at `at`: one field update of a fresh field memory (no
  // countdown, which holds texts of its own), with the record's distance text `text`.
  bool distanceGoesOut(const std::string& text, int64_t at) {
    Fields f;
    Nav n;
    n.status = 1;
    n.distText = text;
    n.unit = 2;
    const size_t from = calls.size();
    fieldUpdate(f, n, at, false);
    const std::vector<std::string> sent = textsTo(kDist.load());
    size_t before = 0;
    for (size_t i = 0; i < from; ++i) before += calls[i].fkt == kFktText && calls[i].inst() == kDist.load();
    return sent.size() > before && sent.back() == text;
  }
  // The field file the field check saved.
  std::string fieldsFile() const {
    std::string file(200, '\0');
    FILE* f = fopen(dir.file("cluster.fields").c_str(), "r");
    if (f == nullptr) return "";
    file.resize(fread(&file[0], 1, file.size(), f));
    fclose(f);
    return file;
  }

  size_t count(uint16_t fkt, size_t from = 0) const {
    size_t n = 0;
    for (size_t i = from; i < calls.size(); ++i) n += calls[i].fkt == fkt;
    return n;
  }
  // "FKT payload" of the calls from `from` on, polylines, texts and bitmaps by instance only.
  std::vector<std::string> brief(size_t from = 0, size_t n = 1000) const {
    std::vector<std::string> out;
    for (size_t i = from; i < calls.size() && out.size() < n; ++i) {
      char f[8];
      snprintf(f, sizeof f, "%03X ", calls[i].fkt);
      const bool whole = calls[i].fkt != kFktPolyline && calls[i].fkt != kFktText &&
                         calls[i].fkt != kFktAddBitmap;
      out.push_back(f + (whole ? hex(calls[i].p) : hex(Bytes(calls[i].p.begin(), calls[i].p.begin() + 2))));
    }
    return out;
  }
};

// ---------------------------------------------------------------- sender and tap

TEST_F(ClusterCore, SendFillsTheMessageAndTheRing) {
  responder = [](const most::Msg& m) {
    EXPECT_EQ(0x0101, m.target);
    EXPECT_EQ(0x82, m.fblock);
    EXPECT_EQ(6, m.op);
    EXPECT_EQ(0xFFFFu, m.tag);
    EXPECT_EQ(1u, m.varA);
  };
  const int64_t t0 = t_now;
  send(0x204, {0x00, 0x1F, 0x01}, 4);
  send(0x220, {0x07}, 4);  // one byte: the second stored byte is 0
  EXPECT_EQ(t0 + 30, t_now) << "15 ms after every call";
  Pending a = pendingAt(0), b = pendingAt(1);
  EXPECT_EQ(0x204, a.fkt);
  EXPECT_EQ(0x1F, a.b1);
  EXPECT_EQ(t0, a.sentMs);
  EXPECT_EQ(0x07, b.b0);
  EXPECT_EQ(0, b.b1);
  EXPECT_EQ(2u, pendingCount());
}

TEST_F(ClusterCore, AnswersMatchInRingOrderWithinTheWindow) {
  struct Case {
    const char* name;
    int64_t ageMs;
    Bytes answer;
    bool matches;
  } cases[] = {
      {"fresh, same instance", 0, {0x00, 0x1F}, true},
      {"7999 ms old", 7999, {0x00, 0x1F}, true},
      {"8000 ms old", 8000, {0x00, 0x1F}, false},
      {"other instance", 0, {0x00, 0x20}, false},
      {"short answer matches any instance", 0, {0x00}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetAll();
    send(0x220, {0x00, 0x1F}, 4);
    t_now += c.ageMs - 15;
    answer(0x220, most::kOpResultAck, c.answer);
    EXPECT_EQ(c.matches, pendingAt(0).answered);
  }
  // Two calls of one function and instance: the first answer marks the lower slot, the second
  // the next; a third is foreign.
  resetAll();
  for (int i = 0; i < 130; ++i) send(0x204, {0x00, static_cast<uint8_t>(i == 129 ? 0x1F : 0x10), 1}, 4);
  send(0x204, {0x00, 0x1F, 1}, 4);  // call 130 goes into slot 2, call 129 sits in slot 1
  answer(0x204, most::kOpResultAck, {0x00, 0x1F});
  EXPECT_TRUE(pendingAt(1).answered);
  EXPECT_FALSE(pendingAt(2).answered);
  answer(0x204, most::kOpResultAck, {0x00, 0x1F});
  EXPECT_TRUE(pendingAt(2).answered);
  EXPECT_EQ(0, g_zemResults.load());
}

TEST_F(ClusterCore, ForeignResultsStartAndMoveTheBackOff) {
  for (int i = 0; i < 3; ++i) {
    answer(kFktPolyline, most::kOpResultAck, {0x00, 0x1F});
    t_now += 900;
  }
  EXPECT_EQ(0, g_zemResults.load()) << "three in 3 s do not back off";
  EXPECT_EQ(0, g_zemUntil.load());
  answer(kFktPolyline, most::kOpResultAck, {0x00, 0x1F});  // still inside the window (2700 ms)
  EXPECT_EQ(1, g_zemResults.load());
  EXPECT_EQ(t_now + 20000, g_zemUntil.load());
  t_now += 100;
  answer(kFktVisible, most::kOpResultAck, {0x00, 0x1F});  // any function moves it
  EXPECT_EQ(2, g_zemResults.load());
  EXPECT_EQ(t_now + 20000, g_zemUntil.load());
  // ErrorAcks and other sources never count.
  answer(kFktPolyline, most::kOpErrorAck, {0x00, 0x1F});
  answer(kFktPolyline, most::kOpResultAck, {0x00, 0x1F}, most::kNormal, 0, 0x0110);
  EXPECT_EQ(2, g_zemResults.load());
}

TEST_F(ClusterCore, ThreeWindowRestartsTheCount) {
  for (int i = 0; i < 3; ++i) answer(0xC06, most::kOpResultAck, {0x00, 0x17});
  t_now += 3001;
  answer(0xC06, most::kOpResultAck, {0x00, 0x17});
  EXPECT_EQ(0, g_zemResults.load());
}

TEST_F(ClusterCore, BitmapNumbersCycleOneTo200) {
  for (int i = 0; i < 201; ++i) addBitmap(0x18, rle32({1, 2}));
  ASSERT_EQ(201u, calls.size());
  EXPECT_EQ(1u, calls[0].tx);
  EXPECT_EQ(1, calls[0].p[9]);
  EXPECT_EQ(200, calls[199].p[9]);
  EXPECT_EQ(1, calls[200].p[9]);
  EXPECT_EQ(kFktAddBitmap, calls[0].fkt);
}

TEST_F(ClusterCore, DistanceTextIsBusyUntilAnswered) {
  // Busy from the moment the text went out (before the sender's pause), for 1500 ms.
  const int64_t sent = t_now;
  fieldText(0x1B, "800");
  EXPECT_FALSE(distanceGoesOut("700", sent + 1499));
  EXPECT_TRUE(distanceGoesOut("700", sent + 1500));
  // That one is busy in turn; any answer of the field ends it.
  EXPECT_FALSE(distanceGoesOut("600", t_now));
  answer(kFktText, most::kOpErrorAck, {0x00, 0x1B});
  EXPECT_TRUE(distanceGoesOut("600", t_now));
}

// ---------------------------------------------------------------- layouts

TEST_F(ClusterCore, LayoutProbeAnswers) {
  struct Case {
    const char* name;
    int op;  // -1: no answer
    Bytes data;
    int probe;
    int draw;
    bool kivo;
  } cases[] = {
      {"status 00 17: J40", most::kOpStatusResult, {0x00, 0x17, 0x01, 0x2C}, 1, 0x1F, false},
      {"ErrorAck: small, filled", most::kOpErrorAck, {0x00, 0x17}, 2, 0x04, true},
      {"other instance: undecided", most::kOpStatusResult, {0x00, 0x18}, 0, 0x1F, false},
      {"silent: J40 until it answers", -1, {}, 0, 0x1F, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetAll();
    calls.clear();
    responder = [&](const most::Msg& m) {
      if (m.fkt == kFktImageSize && c.op >= 0) answer(m.fkt, static_cast<uint8_t>(c.op), c.data);
    };
    EXPECT_EQ(c.probe != 0, detectLayout());
    applyStyle();
    EXPECT_EQ(c.probe, g_probe17.load());
    EXPECT_EQ(c.draw, kDraw);
    EXPECT_EQ(c.kivo, g_kivo);
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ("C04 001701", brief()[0]);
    EXPECT_FALSE(detectLayout() && c.probe == 0);
    EXPECT_EQ(1u, count(kFktImageSize)) << "the probe goes out once";
  }
}

TEST_F(ClusterCore, HintFileTakesTheSmallLayoutWithoutAnswer) {
  ASSERT_TRUE(vyn::test::writeFile(dir.file("cluster.inst"), "area=01 draw=04\n"));
  loadInstMap();
  EXPECT_TRUE(g_hintSmall);
  EXPECT_TRUE(detectLayout());
  EXPECT_EQ(2, g_probe17.load());
  EXPECT_EQ(0x10, kStreet);
}

TEST_F(ClusterCore, InstanceMapReplacesTheRecords) {
  ASSERT_TRUE(vyn::test::writeFile(dir.file("cluster.map"),
                                   "area=1 swap=1\ndraw=0x4 other=5 junk bogus=7 dist=1b\n"));
  loadInstMap();
  applyStyle();
  EXPECT_EQ(1, kArea);
  EXPECT_EQ(4, kDraw);
  EXPECT_EQ(5, kOther);
  EXPECT_TRUE(g_kivo);
  EXPECT_EQ(0x1A, kStreet);
  EXPECT_EQ(0x1B, kDist.load());
  EXPECT_EQ(0x35, kBar);
  EXPECT_EQ(0x23, kLanes);
  const std::vector<Shape> arrow = captureShapes([] { turnArrow(0); });
  ASSERT_EQ(1u, arrow.size());
  EXPECT_EQ(3, arrow[0].style) << "arrows in the filled style";
  // "swap" alone (the J40's area) chooses the filled style too.
  struct Case {
    const char* map;
    bool kivo;
  } cases[] = {{"swap=1\n", true}, {"swap=0\n", false}, {"draw=1f\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map);
    resetAll();
    ASSERT_TRUE(vyn::test::writeFile(dir.file("cluster.map"), c.map));
    loadInstMap();
    applyStyle();
    EXPECT_EQ(0x17, kArea);
    EXPECT_EQ(c.kivo, g_kivo);
  }
}

TEST_F(ClusterCore, FieldsFileInSmallLayout) {
  struct Case {
    const char* body;
    int street, dist, unit, streetMax;
  } cases[] = {
      {"street=0c dist=10 unit=0e holds=20", 0x0C, 0x10, 0x0D, 20},  // first check: unit moves
      {"street=0d dist=10 unit=0e holds=20", 0x0D, 0x10, 0x0E, 20},
      {"street=0c dist=10 unit=0e holds=20 v=2", 0x0C, 0x10, 0x0E, 20},
      {"street=0c dist=10 unit=0d holds=7 v=2", 0x0C, 0x10, 0x0D, 30},
      {"street=17 dist=10 unit=0d holds=20 v=2", 0x10, 0x0D, 0x0E, 30},  // out of range
      {"street=0c dist=0c unit=0d holds=20 v=2", 0x10, 0x0D, 0x0E, 30},  // equal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    resetAll();
    ASSERT_TRUE(vyn::test::writeFile(dir.file("cluster.fields"), std::string(c.body) + "\n"));
    smallLayout();
    applyStyle();
    EXPECT_EQ(c.street, kStreet);
    EXPECT_EQ(c.dist, kDist.load());
    EXPECT_EQ(c.unit, kUnit);
    EXPECT_EQ(c.streetMax, g_streetMax);
  }
}

// The cluster answers label texts with the characters cut off: 0x10 holds 12, 0x0C `cap0c`,
// 0x0D `cap0d` (-1: it refuses), the rest refuse. The empty texts that clear the labels stay
// unanswered.
void fieldAnswers(ClusterCore* t, int cap0c, std::function<void(const most::Msg&)>* responder,
                  int cap0d = -1) {
  (void)t;
  *responder = [cap0c, cap0d](const most::Msg& m) {
    if (m.fkt != kFktText || m.payload.size() <= 5) return;
    const int inst = m.payload[0] << 8 | m.payload[1];
    if (inst == 0x10)
      answer(kFktText, most::kOpResultAck, {0x00, 0x10, 17});
    else if (inst == 0x0C)
      answer(kFktText, most::kOpResultAck, {0x00, 0x0C, static_cast<uint8_t>(29 - cap0c)});
    else if (inst == 0x0D && cap0d >= 0)
      answer(kFktText, most::kOpResultAck, {0x00, 0x0D, static_cast<uint8_t>(29 - cap0d)});
    else
      answer(kFktText, most::kOpErrorAck, {0x00, static_cast<uint8_t>(inst)});
  };
}

TEST_F(ClusterCore, FieldCheckMovesTheStreetToTheWiderField) {
  smallLayout();
  // 0x0D, the distance field until the check ends, takes a label too: the empty text that clears
  // it is the last distance text of the check, never answered.
  fieldAnswers(this, 29, &responder, 5);
  ASSERT_TRUE(fieldCheck());
  applyStyle();
  EXPECT_EQ(0x0C, kStreet);
  EXPECT_EQ(0x10, kDist.load());
  EXPECT_EQ(0x0D, kUnit);
  EXPECT_EQ(29, g_streetMax);
  EXPECT_EQ(0u, fieldsFile().find(
                    "street=0c dist=10 unit=0d holds=29 v=2\nm02=-1 m03=-1 m06=-1 m07=-1 m0c=0 m0d=24 "));
  // The labels were removed from the text fields only, every candidate hidden.
  EXPECT_EQ((std::vector<std::string>{"0C ABCDEFGHIJKLMNOPQRSTUVWXYZ", ""}), textsTo(0x0C));
  EXPECT_EQ((std::vector<std::string>{"0D ABCDEFGHIJKLMNOPQRSTUVWXYZ", ""}), textsTo(0x0D));
  EXPECT_EQ(1u, textsTo(0x02).size());
  // No distance text is left busy: the first distance goes out at once.
  responder = nullptr;
  EXPECT_TRUE(distanceGoesOut("700", t_now));
  // The next start reads the file.
  resetAll();
  smallLayout();
  applyStyle();
  EXPECT_EQ(0x0C, kStreet);
  EXPECT_EQ(0x10, kDist.load());
  EXPECT_EQ(0x0D, kUnit);
  EXPECT_EQ(29, g_streetMax);
}

TEST_F(ClusterCore, FieldCheckKeepsFieldsWhenTheGainIsSmall) {
  smallLayout();
  fieldAnswers(this, 15, &responder);
  ASSERT_TRUE(fieldCheck());
  applyStyle();
  EXPECT_EQ(0x10, kStreet);
  EXPECT_EQ(0x0D, kDist.load());
  EXPECT_EQ(0x0E, kUnit);
  EXPECT_EQ(0u, fieldsFile().find("street=10 dist=0d unit=0e holds=12 v=2\n"));
  EXPECT_EQ(12, g_streetMax);
}

TEST_F(ClusterCore, FieldCheckWithoutAnswersSavesNothing) {
  smallLayout();
  EXPECT_FALSE(fieldCheck());
  struct stat st;
  EXPECT_NE(0, stat(dir.file("cluster.fields").c_str(), &st));
  EXPECT_EQ(0x10, kStreet);
}

// ---------------------------------------------------------------- the record

TEST_F(ClusterCore, RecordKeysAndDefaults) {
  writeNav("seq=4\nstatus=1\ntype=8\nangle=135\nhas_angle=2\ndist_m=800\ndist_text=0,8\r\n"
           "unit=3\nroad=A 66 Frankfurt\ntype2=13\nroad2=B40\nlanes=1o,3h\nturn_deg=-45\n"
           "src=cp\nstatus=3\n");
  Nav n;
  bool current = false;
  ASSERT_TRUE(readNav(g_paths.navState, t_wall, &n, &current));
  EXPECT_TRUE(current);
  EXPECT_EQ(3, n.status);
  EXPECT_EQ(8, n.type);
  EXPECT_EQ(135, n.angle);
  EXPECT_TRUE(n.hasAngle);
  EXPECT_EQ(800, n.distM);
  EXPECT_EQ("0,8", n.distText);
  EXPECT_EQ(3, n.unit);
  EXPECT_EQ("A 66 Frankfurt", n.road);
  EXPECT_EQ(13, n.type2);
  EXPECT_EQ("B40", n.road2);
  EXPECT_EQ("1o,3h", n.lanes);
  EXPECT_EQ(-45, n.turnDeg);
  writeNav("status=1\n");
  ASSERT_TRUE(readNav(g_paths.navState, t_wall, &n, &current));
  EXPECT_EQ(-1, n.distM);
  EXPECT_EQ(-1, n.type2);
  EXPECT_EQ(1000, n.turnDeg);
  EXPECT_FALSE(readNav(dir.file("missing"), t_wall, &n, &current));
}

TEST_F(ClusterCore, OverlongLineIsDroppedWhole) {
  // The road runs past one read; its tail reads "status=2" and must not be taken as a key.
  const std::string road = "road=" + std::string(294, 'x') + "status=2\n";
  const std::string road2 = "road2=" + std::string(700, 'y') + "\n";
  writeNav("status=1\ntype=8\n" + road + road2 + "lanes=1h\n");
  Nav n;
  bool current = false;
  ASSERT_TRUE(readNav(g_paths.navState, t_wall, &n, &current));
  EXPECT_EQ(1, n.status);
  EXPECT_EQ("", n.road);
  EXPECT_EQ("", n.road2);
  EXPECT_EQ("1h", n.lanes);
  // A line that fills one read exactly is whole; so is a last line without its line end.
  const std::string exact = std::string(294, 'z');
  writeNav("status=1\nroad=" + exact + "\nlanes=5h");
  ASSERT_TRUE(readNav(g_paths.navState, t_wall, &n, &current));
  EXPECT_EQ(exact, n.road);
  EXPECT_EQ("5h", n.lanes);
}

TEST_F(ClusterCore, RecordAge) {
  struct Case {
    int age;
    bool current;
  } cases[] = {{0, true}, {14, true}, {15, false}, {-1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    writeNav("status=1\n", c.age);
    Nav n;
    bool current = !c.current;
    ASSERT_TRUE(readNav(g_paths.navState, t_wall, &n, &current));
    EXPECT_EQ(c.current, current);
  }
}

// ---------------------------------------------------------------- field update

TEST_F(ClusterCore, DistanceTextAndUnit) {
  struct Case {
    long long d;
    const char* distText;
    int unit;
    bool countdown;
    const char* text;
    const char* unitText;
  } cases[] = {
      {994, "", 1, true, "990", "m"},       {995, "", 1, true, "1.0", "km"},
      {1050, "", 1, true, "1.0", "km"},     {9999, "", 0, true, "9.9", "km"},
      {10499, "", 2, true, "10", "km"},     {10500, "", 3, true, "11", "km"},
      {-1, "12,5", 5, true, "12.5", "mi"},  {-1, "123456", 1, true, "12345", "m"},
      {-1, "1234.5", 2, true, "1234", "km"},  // never a bare decimal sign at the end
      {-1, "12345.6", 2, true, "12345", "km"}, {800, "0.5", 5, true, "0.5", "mi"},
      {800, "800", 1, false, "800", "m"},   {300, "1000", 6, true, "1000", "ft"},
      {300, "300", 7, true, "300", "yd"},   {-1, "5", 9, true, "5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.d) + " " + c.distText);
    Nav n;
    n.distText = c.distText;
    n.unit = c.unit;
    std::string text;
    int unit = -1;
    distanceText(c.d, n, c.countdown, &text, &unit);
    EXPECT_EQ(c.text, text);
    EXPECT_STREQ(c.unitText, unitText(unit));
  }
}

TEST_F(ClusterCore, CountdownBetweenRecords) {
  Fields f;
  Nav n;
  n.type = 8;
  n.distM = 800;
  EXPECT_EQ(800, countdownDistance(f, n, t_now, true));
  t_now += 4000;
  n.distM = 700;
  EXPECT_EQ(700, countdownDistance(f, n, t_now, true));
  EXPECT_DOUBLE_EQ(25.0, f.cdSpeed);
  EXPECT_EQ(100, f.cdStep);
  EXPECT_EQ(650, countdownDistance(f, n, t_now + 2000, true));
  EXPECT_EQ(610, countdownDistance(f, n, t_now + 9000, true)) << "never past nine tenths of a step";
  // A reroute 50 m up resets the speed: shown as reported.
  t_now += 1000;
  n.distM = 750;
  EXPECT_EQ(750, countdownDistance(f, n, t_now, true));
  EXPECT_EQ(0.0, f.cdSpeed);
  EXPECT_EQ(750, countdownDistance(f, n, t_now + 2000, true));
  // Countdown off: as reported.
  Fields g;
  EXPECT_EQ(750, countdownDistance(g, n, t_now, false));
}

TEST_F(ClusterCore, StreetWithoutShield) {
  g_streetMax = 15;
  EXPECT_EQ("Frankfurt", streetWithoutShield("A 66 Frankfurt", "A66"));
  EXPECT_EQ("Hanau", streetWithoutShield("A66 - Hanau", "A66"));
  EXPECT_EQ(fitStreet("Hauptstraße"), streetWithoutShield("Hauptstraße", "B40"));
}

TEST_F(ClusterCore, BarLevels) {
  Fields f;
  f.resetShown();
  Nav n;
  n.type = 8;
  n.unit = 1;
  auto at = [&](long long d) {
    n.distM = d;
    t_now += 20000;  // a new maneuver each time: no countdown in between
    n.type++;
    const size_t before = calls.size();
    fieldUpdate(f, n, t_now, true);
    std::vector<std::string> bars;
    for (size_t i = before; i < calls.size(); ++i)
      if (calls[i].fkt == kFktBar || (calls[i].fkt == kFktVisible && calls[i].inst() == kBar))
        bars.push_back(brief(i, 1)[0]);
    return bars;
  };
  EXPECT_EQ((std::vector<std::string>{"227 00350000007F02", "204 003501"}), at(500));
  EXPECT_EQ(std::vector<std::string>{}, at(490));
  EXPECT_EQ(std::vector<std::string>{"227 00350000007A02"}, at(480));
  EXPECT_EQ(std::vector<std::string>{"204 003500"}, at(1200));
  EXPECT_EQ(std::vector<std::string>{}, at(1300));
  EXPECT_EQ((std::vector<std::string>{"227 0035000000FE02", "204 003501"}), at(999));
  EXPECT_EQ(std::vector<std::string>{"227 00350000000002"}, at(0));
}

TEST_F(ClusterCore, TopLineAndStreetFromTheRoad) {
  Fields f;
  f.resetShown();
  Nav n;
  n.type = 8;
  n.distM = 800;
  n.unit = 1;
  n.road = "A 66 Frankfurt";
  fieldUpdate(f, n, t_now, true);
  const Bytes expected = rle32(topLine("A66", 0).px);
  std::vector<Bytes> bitmaps;
  for (const Call& c : calls)
    if (c.fkt == kFktAddBitmap) bitmaps.push_back(Bytes(c.p.begin() + 10, c.p.end()));
  ASSERT_EQ(2u, bitmaps.size());
  EXPECT_EQ(expected, bitmaps[0]);
  EXPECT_EQ(expected, bitmaps[1]);
  EXPECT_EQ(std::vector<std::string>{"Frankfurt"}, textsTo(0x1A));
  EXPECT_EQ(std::vector<std::string>{"800"}, textsTo(0x1B));
  EXPECT_EQ(std::vector<std::string>{"m"}, textsTo(0x1C));
  // Same picture again: no upload.
  calls.clear();
  t_now += 250;
  fieldUpdate(f, n, t_now, true);
  EXPECT_EQ(0u, count(kFktAddBitmap));
  EXPECT_EQ(0u, count(kFktText));
}

TEST_F(ClusterCore, DistanceThrottle) {
  Fields f;
  f.resetShown();
  Nav n;
  n.type = 8;
  n.unit = 1;
  n.distM = 800;
  int64_t now = t_now;  // the cycle's time (the calls' pauses do not move it)
  fieldUpdate(f, n, now, true);
  answer(kFktText, most::kOpResultAck, {0x00, 0x1B});
  t_now = now;  // the answer's time does not matter here
  // 400 ms later a new distance with the same unit waits for 500 ms.
  now += 400;
  n.distM = 700;
  fieldUpdate(f, n, now, true);
  EXPECT_EQ(std::vector<std::string>{"800"}, textsTo(0x1B));
  now += 200;
  fieldUpdate(f, n, now, true);
  EXPECT_EQ((std::vector<std::string>{"800", "700"}), textsTo(0x1B));
  // Unanswered: the next text waits up to 1500 ms for the answer.
  now += 600;
  n.distM = 600;
  fieldUpdate(f, n, now, true);
  EXPECT_EQ(2u, textsTo(0x1B).size());
  now += 1000;
  n.distM = 500;
  fieldUpdate(f, n, now, true);
  EXPECT_EQ(3u, textsTo(0x1B).size());
}


// Distances near the end of the 64-bit range (a phone's garbage or a wrap) show the most the
// field holds, through the countdown's sums and its rounding, record after record.
TEST_F(ClusterCore, HugeDistancesShowTheLargestTheFieldHolds) {
  const long long kTop = std::numeric_limits<long long>::max();
  const struct {
    long long distM;
    const char* text;
  } rows[] = {
      {kTop - 40, "99999"}, {kTop - 10, "99999"},  {kTop, "99999"},       {99998499, "99998"},
      {kTop / 2, "99999"},  {99999500, "99999"},   {1000000000000LL, "99999"}, {12000, "12"},
  };
  Fields f;
  f.resetShown();
  Nav n;
  n.type = 8;
  n.unit = 2;
  int64_t now = t_now;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.distM);
    now += 600;  // past the distance throttle
    n.distM = r.distM;
    fieldUpdate(f, n, now, true);
    answer(kFktText, most::kOpResultAck, {0x00, 0x1B});
    ASSERT_FALSE(textsTo(0x1B).empty());
    EXPECT_EQ(r.text, textsTo(0x1B).back());
    EXPECT_EQ(std::vector<std::string>{"km"}, textsTo(0x1C));
  }
}

// ---------------------------------------------------------------- the loop

class ClusterLoop : public ClusterCore {
 protected:
  void SetUp() override {
    ClusterCore::SetUp();
    running();
  }
  // Layout set-up (J40 or small) with the text fields already checked.
  void setUpLoop(bool small) {
    ASSERT_TRUE(vyn::test::writeFile(dir.file("cluster.fields"), "street=10 dist=0d unit=0e holds=20 v=2\n"));
    CoreTest::setUpLoop(small);
  }
};

TEST_F(ClusterLoop, OutlineShowSequence) {
  setUpLoop(false);
  writeNav(record(1, 8, 800, "A 66 Frankfurt", "1o,5h"));
  cycle();
  EXPECT_EQ((std::vector<std::string>{"204 002000", "220 001F", "204 002400", "220 0023",
                                      "204 001701", "204 001F01", "204 002301", "204 001A01",
                                      "204 001B01", "204 001C01", "220 001F", "21B 001F02",
                                      "219 001F06"}),
            brief(0, 13));
  EXPECT_TRUE(loop.shown);
  EXPECT_GT(count(kFktPolyline), 0u);
  // Unchanged: no polyline; a changed lane text alone redraws.
  calls.clear();
  writeNav(record(1, 8, 800, "A 66 Frankfurt", "1o,5h"));
  cycle();
  EXPECT_EQ(0u, count(kFktPolyline));
  writeNav(record(1, 8, 800, "A 66 Frankfurt", "5h,5h"));
  cycle();
  EXPECT_GT(count(kFktPolyline), 0u);
  EXPECT_EQ("220 001F", brief(0, 1)[0]);
  // Status 3 keeps the picture, status 2 hides it.
  calls.clear();
  writeNav(record(3, 8, 800, "A 66 Frankfurt", "5h,5h"));
  cycle();
  EXPECT_TRUE(loop.shown);
  EXPECT_EQ(0u, count(kFktClear));
  writeNav(record(2, 8, 800));
  cycle();
  EXPECT_FALSE(loop.shown);
  EXPECT_EQ((std::vector<std::string>{"220 001F", "210 001A", "210 001B", "210 001C", "204 001800",
                                      "204 001900", "220 0023", "204 002300", "204 003500",
                                      "204 001700"}),
            brief());
}

TEST_F(ClusterLoop, WhatHidesAndWhatShows) {
  struct Case {
    const char* name;
    int status;
    int age;
    bool running;
    bool shown;
  } cases[] = {
      {"active", 1, 0, true, true},         {"14 s old", 1, 14, true, true},
      {"15 s old", 1, 15, true, false},     {"from the future", 1, -2, true, false},
      {"status 2", 2, 0, true, false},      {"status 3", 3, 0, true, true},
      {"session not running", 1, 0, false, false},
  };
  setUpLoop(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    running(true);
    writeNav(record(1, 8, 800));
    cycle();
    ASSERT_TRUE(loop.shown);
    running(c.running);
    writeNav(record(c.status, 8, 800), c.age);
    calls.clear();
    cycle();
    EXPECT_EQ(c.shown, loop.shown);
    if (!c.shown) {
      EXPECT_EQ("220 001F", brief(0, 1)[0]) << "Hide clears the picture";
    }
  }
  // No record at all: nothing drawn.
  unlink(g_paths.navState.c_str());
  calls.clear();
  cycle();
  EXPECT_FALSE(loop.shown);
  cycle();
  EXPECT_EQ(0u, calls.size() - count(kFktClear) - count(kFktVisible) - count(kFktText));
}

TEST_F(ClusterLoop, FilledStyleAlternatesThePair) {
  setUpLoop(true);
  EXPECT_TRUE(g_kivo);
  writeNav(record(1, 8, 800));
  cycle();
  EXPECT_EQ((std::vector<std::string>{"220 0004", "220 0005", "204 000101", "204 001001",
                                      "204 000D01", "204 000E01", "220 0004", "219 000406"}),
            brief(0, 8));
  std::vector<std::string> swaps;
  auto collect = [&] {
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i].fkt == kFktSwap) swaps.push_back(brief(i, 1)[0]);
  };
  collect();
  EXPECT_EQ(1u, count(kFktImageSize));
  const int types[] = {2, 3, 8};
  for (int t : types) {
    calls.clear();
    writeNav(record(1, t, 800));
    cycle();
    collect();
  }
  EXPECT_EQ((std::vector<std::string>{"20E 00050004", "20E 00040005", "20E 00050004",
                                      "20E 00040005"}),
            swaps);
  EXPECT_EQ(0u, count(kFktImageSize)) << "the size is asked once";
}

TEST_F(ClusterLoop, ForeignDrawingHandsTheClusterOver) {
  setUpLoop(false);
  writeNav(record(1, 8, 800));
  cycle();
  ASSERT_TRUE(loop.shown);
  calls.clear();
  for (int i = 0; i < 4; ++i) answer(0xC06, most::kOpResultAck, {0x00, 0x17});
  ASSERT_GT(g_zemUntil.load(), t_now);
  testing::internal::CaptureStdout();
  cycle();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("[cluster] Kivo navigation draws: yielding"));
  EXPECT_NE(std::string::npos, out.find("[cluster] handing the cluster to the Kivo navigation"));
  EXPECT_FALSE(loop.shown);
  EXPECT_EQ(0u, calls.size()) << "no clear call while the car's navigation draws";
  // End while yielding clears nothing either.
  loop.end();
  EXPECT_EQ(0u, calls.size());
  // After the deadline: shown anew.
  t_now = g_zemUntil.load() + 1;
  writeNav(record(1, 8, 800));
  cycle();
  EXPECT_TRUE(loop.shown);
  EXPECT_GT(count(kFktPolyline), 0u);
}

// The cluster answers every call `late` ms after it was sent. An answer within the 7999 ms window
// matches its call. One that comes over 8 s late matches nothing and is a foreign result: the
// fourth polyline or bar answer within 3 s looks like the car's own navigation drawing, and the
// program hands the cluster over without clearing it; End then leaves the cluster alone.
class ClusterLateAnswers : public ClusterLoop {
 protected:
  struct Due {
    int64_t at;
    uint16_t fkt;
    Bytes inst;
  };
  // Shows a record, then runs the loop until every answer of the show has come and 4 s more.
  std::string run(int64_t late) {
    setUpLoop(false);
    responder = [this, late](const most::Msg& m) {
      due_.push_back({t_now + late, m.fkt, Bytes(m.payload.begin(),
                                                 m.payload.begin() + std::min<size_t>(2, m.payload.size()))});
    };
    writeNav(record(1, 8, 800, "A 66 Frankfurt", "1o,5h,5h"));
    testing::internal::CaptureStdout();
    bool leave = false;
    for (const int64_t end = t_now + late + 4000; t_now < end;) {
      loop.cycle(&leave);
      // The loop's pause, with the answers that fall due in it.
      for (int step = 0; step < 25; ++step) {
        t_now += 10;
        for (size_t i = 0; i < due_.size();) {
          if (due_[i].at > t_now) {
            ++i;
            continue;
          }
          answer(due_[i].fkt, most::kOpResultAck, due_[i].inst);
          due_.erase(due_.begin() + static_cast<long>(i));
        }
      }
    }
    responder = nullptr;
    return testing::internal::GetCapturedStdout();
  }
  void expectMatched(int64_t late) {
    const std::string out = run(late);
    EXPECT_TRUE(loop.shown);
    EXPECT_EQ(std::string::npos, out.find("foreign result")) << out;
    EXPECT_EQ(std::string::npos, out.find("handing the cluster")) << out;
    calls.clear();
    loop.end();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("220 001F", brief(0, 1)[0]) << "End clears the shown picture";
  }
  std::vector<Due> due_;
};

TEST_F(ClusterLateAnswers, WithinTheWindowMatchTheirCalls) { expectMatched(2000); }
TEST_F(ClusterLateAnswers, JustWithinTheWindowMatchTheirCalls) { expectMatched(7900); }

TEST_F(ClusterLateAnswers, OverEightSecondsLateAreForeign) {
  const std::string out = run(12000);
  // The first late answer (to Show's first call) is already foreign.
  EXPECT_NE(std::string::npos, out.find("[cluster] foreign result fkt 204 len 2: 00 20 00 00 (count 0)\n"))
      << out;
  EXPECT_EQ(1u, vyn::test::countOf(out, "Kivo navigation draws: yielding")) << out;
  EXPECT_NE(std::string::npos, out.find("[cluster] handing the cluster to the Kivo navigation")) << out;
  EXPECT_EQ(std::string::npos, out.find("[cluster] hide")) << out;
  calls.clear();
  loop.end();
  EXPECT_EQ(0u, calls.size()) << "handed over: End leaves the cluster alone";
}

TEST_F(ClusterLoop, LateLayoutAnswerShowsAgainInTheNewLayout) {
  // No answer at start: J40 records, not settled.
  loop.setUp();
  EXPECT_FALSE(loop.settled);
  writeNav(record(1, 8, 800));
  cycle();  // detectLayout again (no answer), then Show in J40
  ASSERT_TRUE(loop.shown);
  answer(kFktImageSize, most::kOpErrorAck, {0x00, 0x17});
  ASSERT_TRUE(vyn::test::writeFile(dir.file("cluster.fields"), "street=10 dist=0d unit=0e holds=20 v=2\n"));
  calls.clear();
  cycle();
  EXPECT_TRUE(loop.shown);
  EXPECT_TRUE(g_kivo);
  EXPECT_EQ("220 0004", brief(0, 1)[0]) << "Show in the small layout";
}

TEST_F(ClusterLoop, FieldCheckRunsOnceWhileNothingShows) {
  responder = [](const most::Msg& m) {
    if (m.fkt == kFktImageSize) answer(m.fkt, most::kOpErrorAck, {0x00, 0x17});
  };
  loop.setUp();
  fieldAnswers(this, 29, &responder);
  bool leave = false;
  EXPECT_FALSE(loop.cycle(&leave)) << "the next cycle follows at once";
  EXPECT_EQ(0x0C, kStreet);
  EXPECT_EQ(29, g_streetMax);
  calls.clear();
  EXPECT_TRUE(loop.cycle(&leave));
  EXPECT_EQ(0u, count(kFktText));
}

TEST_F(ClusterLoop, EndClearsAShownPicture) {
  setUpLoop(false);
  writeNav(record(1, 8, 800));
  cycle();
  calls.clear();
  loop.end();
  EXPECT_EQ((std::vector<std::string>{"220 001F", "210 001A", "210 001B", "210 001C", "204 001800",
                                      "204 001900", "220 0023", "204 002300", "204 003500",
                                      "204 001700"}),
            brief());
}

TEST_F(ClusterLoop, RunLimitLeavesTheLoop) {
  setUpLoop(false);
  loop.limitMs = 5000;
  bool leave = false;
  int cycles = 0;
  while (!leave && cycles < 100) {
    loop.cycle(&leave);
    t_now += 250;
    ++cycles;
  }
  EXPECT_TRUE(leave);
  EXPECT_EQ(21, cycles);
}

}  // namespace
