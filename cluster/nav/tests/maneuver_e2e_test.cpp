// Every family of maneuvers end to end: the simulated phone sends its navigation messages through
// the real vyn_aa_native, which writes the navigation state record, and vyn_cluster draws each
// record into the simulated cluster. What the cluster gets must be exactly the polylines the
// drawing module gives for the record that was written. The phone waits for the test after each
// message, so every record is drawn before the next one comes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "carbus_sim.h"
#include "cluster_draw.h"
#include "cluster_encode.h"
#include "h264_streams.h"
#include "hud_terminal.h"
#include "test_pki.h"
#include "usb_sim_fixture.h"
#include "vyn_nav_record.h"

namespace {

namespace cl = vyn::cluster;
using vyn::test::readFile;
using vyn::test::Sandbox;
using vyn::test::SimPhone;
using Payloads = std::vector<cl::Bytes>;

void sleepMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// The drawing module's polylines for a record, in the outline style of the J40 layout: the
// maneuver into 0x1F and the lanes into 0x23, both from item 128.
void expected(const VynNavRecord& r, Payloads* draw, Payloads* lanes) {
  draw->clear();
  lanes->clear();
  cl::setCallSink([&](uint16_t fkt, const cl::Bytes& p, uint32_t) {
    if (fkt != cl::kFktPolyline) return;
    ((p[1] == 0x1F) ? draw : lanes)->push_back(p);
  });
  cl::setDrawingStyle(cl::kStyleOutline, 1.5);
  cl::g_inst = 0x1F;
  cl::g_item = 128;
  cl::drawManeuver(r.type, r.has_angle, r.angle, r.turn_deg);
  const std::string l = r.lanes;
  cl::drawLanes(cl::parseLanes(l), l, 0x23, 0x1F);
  cl::setCallSink(nullptr);
}

struct Row {
  const char* line;  // the phone's script line
  int type;          // the record's maneuver type
  bool hasAngle;
  long long angle;   // when hasAngle
  const char* lanes;
};

TEST(ManeuverEndToEnd, PhoneMessagesReachTheClusterAsTheDrawingModulesPolylines) {
  VYN_REQUIRE_SANDBOX();
  const Row rows[] = {
      {"step type=36 road=Gerade", 36, false, 0, ""},
      {"step type=3 road=Leicht links", 3, false, 0, ""},
      {"step type=6 road=Leicht rechts", 6, false, 0, ""},
      {"step type=8 road=Rechts", 8, false, 0, ""},
      {"step type=7 road=Links", 7, false, 0, ""},
      {"step type=9 road=Scharf links", 9, false, 0, ""},
      {"step type=10 road=Scharf rechts", 10, false, 0, ""},
      {"step type=11 road=Wenden links", 11, false, 0, ""},
      {"step type=12 road=Wenden rechts", 12, false, 0, ""},
      {"step type=14 road=Auffahrt", 14, false, 0, ""},
      {"step type=33 angle=270 road=Kreisel erste", 33, true, 270, ""},
      {"step type=31 angle=90 road=Kreisel links", 31, true, 90, ""},
      {"step type=33 angle=135 road=Kreisel dritte", 33, true, 135, ""},
      {"step type=34 road=Kreisel", 34, false, 0, ""},
      {"step type=39 road=Ziel", 39, false, 0, ""},
      {"step type=42 road=Ziel rechts", 42, false, 0, ""},
      {"step type=36 lanes=4o,1h,5o road=Spuren", 36, false, 0, "4o,1h,5o"},
      {"step type=8 lanes=2h,1o,8o,9h,6o,7h road=Spuren rechts", 8, false, 0, "2h,1o,8o,9h,6o,7h"},
      // The older next-turn message: the type from its event and side; it leaves the lanes.
      {"turn event=11 side=2 angle=225 road=Alter Kreisel", 32, true, 225, "2h,1o,8o,9h,6o,7h"},
      {"turn event=4 side=1 road=Alte Kurve", 7, false, 0, "2h,1o,8o,9h,6o,7h"},
      {"step type=4 road=Halb rechts", 4, false, 0, ""},
  };
  const size_t n = sizeof rows / sizeof rows[0];

  sim::TestPki& pki = sim::sharedTestPki();
  vyn::test::TempDir scriptDir{"vyn-maneuver-e2e"};
  std::string script;
  for (size_t i = 0; i < n; ++i)
    script += std::string("0 ") + rows[i].line + "\n0 wait go." + std::to_string(i) + "\n";
  ASSERT_TRUE(vyn::test::writeFile(scriptDir.file("nav.script"), script));
  // The phone streams its picture all along (a session without traffic ends), the navigation
  // messages besides it.
  std::string why;
  ASSERT_TRUE(vyn::test::makeX264Stream(scriptDir.file("small.h264"), {160, 96, 30, 30}, &why)) << why;
  SimPhone phone({"--accessory", "--video", scriptDir.file("small.h264"), "--fps", "20", "--frames",
                  "100000", "--nav", scriptDir.file("nav.script"), "--report", "phone.report"},
                 true,
                 {"SIM_AA_TLS_CERT=" + pki.phoneCert(), "SIM_AA_TLS_KEY=" + pki.phoneKey(),
                  "SIM_AA_TLS_CA=" + pki.caCert()});
  const std::string ids = phone.dir();
  const std::string copy = "cp '" + pki.carCert() + "' '" + pki.carKey() + "' '" + pki.caCert() +
                           "' '" + ids + "/'";
  ASSERT_EQ(0, system(copy.c_str()));
  // The car bus with the cluster in the same simulator folder.
  vyn::sim::registerHudTerminal();
  vyn::sim::CarBus bus(phone.dir());
  std::string err;
  ASSERT_TRUE(bus.command("hud j40", &err)) << err;
  ASSERT_TRUE(bus.start());

  Sandbox box;
  vyn::test::plantStockPrograms(box);
  ASSERT_EQ(0, system(("mkdir -p '" + box.host("/var/opt/hmi/data/rw/CorvaneRT") + "'").c_str()));
  const std::string s =
      "mkdir -p /fs/ram3/vyn-aa-native; cd /fs/ram3/vyn-aa-native; "
      "printf 'state=running\\nphone=1\\nsession=1\\n' > /fs/ram3/vyn-aa-state; '" +
      vyn::test::absBin("vyn_aoa_guard") +
      "' --owned-window >window.log 2>&1 & g=$!; "
      "while ! grep -q READY window.log; do sleep 0.01; done; "
      // The video FIFO has its reader before the program opens it.
      "mkfifo annexb.fifo input.fifo; exec 3<>annexb.fifo; cat <&3 > /dev/null & rd=$!; '" +
      vyn::test::absBin("vyn_aa_native") + "' --capture-video 1 2 > aa.log 2>&1 & a=$!; '" +
      vyn::test::absBin("vyn_cluster") + "' > cluster.log 2>&1 & c=$!; "
      "while [ ! -e /fs/ram3/stop ]; do sleep 0.02; done; "
      "kill -TERM $c $a; wait $c; rc=$?; wait $a; kill $rd; wait $rd; kill $g; wait $g; exit $rc";
  const pid_t pid = box.start({"sh", "-c", s},
                              {phone.env(), "VYN_AA_TLS_CERT=" + ids + "/car.pem",
                               "VYN_AA_TLS_KEY=" + ids + "/car.key", "VYN_AA_TLS_CA=" + ids + "/ca.pem",
                               "VYN_AA_TLS_PEER=chain", "VYN_RX_TIMEOUT_S=30",
                               "VYN_AA_CAPTURE_PREFIX=/fs/ram3/vyn-aa-native/capture",
                               "VYN_AA_LIVE_FIFO=/fs/ram3/vyn-aa-native/annexb.fifo"},
                              box.root() + "/run.log");
  const std::string navPath = box.host("/fs/ram3/vyn-aa-native/nav.state");
  const std::string clusterLog = box.host("/fs/ram3/vyn-aa-native/cluster.log");
  auto bigArrows = [&] {
    const std::string log = readFile(clusterLog);
    size_t k = 0;
    for (size_t at = log.find("[cluster] big arrow: "); at != std::string::npos;
         at = log.find("[cluster] big arrow: ", at + 1))
      ++k;
    return k;
  };
  // The cluster's latest drawing of an instance, from the bus log (whole payloads): the
  // polylines after its last clear. `fresh`: whether that clear is at line `from` of the log or
  // later, so the drawing was begun since then.
  auto drawn = [&](uint8_t inst, size_t from = 0, bool* fresh = nullptr) {
    Payloads out;
    bool after = false;
    const std::vector<std::string> log = bus.log();
    for (size_t k = 0; k < log.size(); ++k) {
      const std::string& l = log[k];
      const size_t fkt = l.find(" fkt="), pay = l.find(" payload=");
      if (l.find(" message client=") == std::string::npos || fkt == std::string::npos ||
          pay == std::string::npos)
        continue;
      const unsigned f = static_cast<unsigned>(strtoul(l.c_str() + fkt + 5, nullptr, 16));
      cl::Bytes p;
      for (size_t i = pay + 9; i + 1 < l.size(); i += 2) {
        const char h[3] = {l[i], l[i + 1], 0};
        p.push_back(static_cast<uint8_t>(strtoul(h, nullptr, 16)));
      }
      if (p.size() < 2 || p[0] != 0 || p[1] != inst) continue;
      if (f == cl::kFktClear) {
        out.clear();
        after = k >= from;
      }
      if (f == cl::kFktPolyline) out.push_back(p);
    }
    if (fresh != nullptr) *fresh = after;
    return out;
  };

  // The bus log's length when the phone was let send the message of the row: the cluster's
  // drawing of its record comes after it. Two records in a row may draw alike (a roundabout's
  // exit either way round, the destination flags), so the drawing left from the record before
  // must not count as this one's.
  size_t sentAt = 0;
  for (size_t i = 0; i < n; ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.line);
    // The record for this message.
    VynNavRecord r;
    bool written = false;
    for (int waited = 0; waited < 30000 && !written; waited += 20) {
      const std::string text = readFile(navPath);
      r = vyn_nav_record_parse(text.data(), text.size());
      written = text.find("type=") != std::string::npos && r.type == row.type && r.lanes == row.lanes &&
                r.has_angle == row.hasAngle && (!row.hasAngle || r.angle == row.angle);
      if (!written) sleepMs(20);
    }
    ASSERT_TRUE(written) << readFile(navPath) << "\n" << readFile(clusterLog) << "\n"
                         << readFile(box.host("/fs/ram3/vyn-aa-native/aa.log"));
    EXPECT_EQ(1, r.status);
    // The cluster draws it: exactly the drawing module's polylines.
    Payloads wantDraw, wantLanes;
    expected(r, &wantDraw, &wantLanes);
    ASSERT_FALSE(wantDraw.empty());
    bool same = false;
    for (int waited = 0; waited < 30000 && !same; waited += 20) {
      bool fresh = false;
      same = bigArrows() >= i + 1 && drawn(0x1F, sentAt, &fresh) == wantDraw && fresh &&
             drawn(0x23) == wantLanes;
      if (!same) sleepMs(20);
    }
    EXPECT_TRUE(same) << readFile(clusterLog);
    EXPECT_EQ(wantDraw.size(), drawn(0x1F).size());
    EXPECT_EQ(wantLanes.size(), drawn(0x23).size());
    sentAt = bus.log().size();
    ASSERT_TRUE(vyn::test::writeFile(phone.dir() + "/go." + std::to_string(i), ""));
  }
  // Each record was drawn once.
  EXPECT_EQ(n, bigArrows()) << readFile(clusterLog);
  ASSERT_TRUE(vyn::test::writeFile(box.host("/fs/ram3/stop"), ""));
  EXPECT_EQ(0, box.wait(pid, 30000)) << readFile(box.root() + "/run.log");
  EXPECT_NE(std::string::npos, readFile(clusterLog).find("[cluster] end\n"));
}

}  // namespace
