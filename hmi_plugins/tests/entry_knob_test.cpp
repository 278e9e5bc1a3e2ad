// The real entry plug-in in the HMI host and the real controller bridge (vyn_knob) on the simulated
// car bus, in one head-unit sandbox on the real clock: the markers between them keep, give up and
// bring back the phone picture for the NAV key and after parking assistance.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "car_controls.h"
#include "carbus_sim.h"
#include "hmi_host.h"
#include "temp_dir.h"

using Hmi = vyn::test::HmiHost;
namespace hmit = vyn::test::hmi;

namespace {

constexpr int kWaitMs = 20000;
constexpr uint8_t kNavBit = 0x20;  // NAV in the controller's key bytes

// Stands in for the supervisor: keeps "state=running" fresh while the test runs.
class RunningState {
 public:
  explicit RunningState(const std::string& path) : path_(path) {
    write();
    thread_ = std::thread([this] {
      while (!stop_) {
        write();
        for (int i = 0; i < 10 && !stop_; ++i) usleep(50000);
      }
    });
  }
  ~RunningState() {
    stop_ = true;
    thread_.join();
  }

 private:
  void write() {
    std::string tmp = path_ + ".tmp";
    vyn::test::writeFile(tmp, "state=running\nphone=1\nsession=1\n");
    rename(tmp.c_str(), path_.c_str());
  }
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

template <class Pred>
bool waitUntil(Pred p, int ms = kWaitMs) {
  return vyn::test::waitUntil(p, ms, 10);
}

bool focusedHold(const std::string& log, size_t from) {
  // A hold level gained the focus after `from`, and kept it so far.
  size_t gained = std::string::npos;
  for (int p = 13; p <= 20; ++p) {
    size_t a = log.rfind(" Corvane focus " + std::to_string(p) + " 1\n");
    if (a != std::string::npos && a >= from && (gained == std::string::npos || a > gained)) gained = a;
  }
  if (gained == std::string::npos) return false;
  for (int p = 13; p <= 20; ++p)
    if (log.find(" Corvane focus " + std::to_string(p) + " 0\n", gained) != std::string::npos) return false;
  return true;
}

TEST(EntryWithKnob, NavKeysAndTheReturnAfterParkingAcrossThePrograms) {
  VYN_REQUIRE_SANDBOX();
  vyn::test::TempDir sim("vyn-entry-knob");
  vyn::sim::CarBus bus(sim.path());
  auto* controller = static_cast<vyn::sim::KivoController*>(
      bus.addDevice(std::make_unique<vyn::sim::KivoController>()));
  ASSERT_TRUE(bus.start());
  Hmi h(sim.path());
  RunningState state(h.host("/fs/ram3/vyn-aa-state"));
  ASSERT_TRUE(h.start({hmit::entryPlugin()}, false)) << h.output();
  std::string knobLog = sim.file("knob.log");
  pid_t knob = h.box().start({vyn::test::binDir() + "/vyn_knob"},
                             {"SIM_DIR=" + sim.path(), "LD_LIBRARY_PATH=/opt/sys/lib:/lib:/usr/lib"},
                             knobLog, "/fs/ram3/vyn-aa-native");
  ASSERT_GT(knob, 0);
  auto knobOut = [&] { return vyn::test::readFile(knobLog); };
  auto plog = [&] { return h.pluginLog(); };
  ASSERT_TRUE(waitUntil([&] { return knobOut().find("[MOST] link up") != std::string::npos; }))
      << knobOut();
  auto hidden = [&] { return h.exists("/fs/ram3/vyn-aa-hidden"); };

  // The picture comes in front: page 10, the hold, a hold level; the hidden marker goes.
  size_t mark = h.log().size();
  h.ok("focus Corvane 10");
  ASSERT_TRUE(waitUntil([&] { return focusedHold(h.log(), mark) && !hidden(); })) << h.log() << plog();

  // Short NAV press: the car's navigation takes the screen; the bridge's navkey brings the phone
  // back (multimedia event, then the hold).
  mark = h.log().size();
  size_t pmark = plog().size();
  controller->keys(bus, kNavBit);
  h.ok("carpage");
  controller->keys(bus, 0x00);
  ASSERT_TRUE(waitUntil([&] { return knobOut().find("[Knob] NAV short press") != std::string::npos; }))
      << knobOut();
  ASSERT_TRUE(waitUntil([&] { return plog().find("bring AA: hold event", pmark) != std::string::npos; }))
      << plog();
  std::string p = plog().substr(pmark);
  for (const char* line : {"NAV hot key signal received", "NAV short press -> Android Auto",
                           "bring AA: attempt 1", "bring AA: focus event to the native Multimedia menu"})
    EXPECT_NE(p.find(line), std::string::npos) << line << "\n" << p;
  EXPECT_TRUE(waitUntil([&] { return focusedHold(h.log(), mark) && !hidden(); })) << h.log();
  EXPECT_NE(h.log().find(" Corvane event 600\n", mark), std::string::npos);
  EXPECT_FALSE(h.exists("/fs/ram3/vyn-aa-navkey")) << "consumed by the plug-in";

  // Long NAV press: the bridge leaves the phone page; the plug-in gives the picture up.
  ASSERT_TRUE(waitUntil([&] { return plog().find("bring AA: Android Auto is on screen", pmark) != std::string::npos; }))
      << plog();
  pmark = plog().size();
  controller->keys(bus, kNavBit);
  ASSERT_TRUE(waitUntil([&] { return h.exists("/fs/ram3/vyn-aa-navdown"); }));
  h.ok("carpage");
  // Held at least 600 ms by the bridge's clock: it measures the press itself.
  usleep(700000);
  controller->keys(bus, 0x00);
  ASSERT_TRUE(waitUntil([&] { return knobOut().find("[Knob] NAV held") != std::string::npos; })) << knobOut();
  ASSERT_TRUE(waitUntil([&] { return plog().find("check: leave key", pmark) != std::string::npos; }))
      << plog();
  p = plog().substr(pmark);
  EXPECT_NE(p.find("check: NAV held -> picture kept until the press is decided"), std::string::npos) << p;
  EXPECT_TRUE(hidden());
  EXPECT_FALSE(h.exists("/fs/ram3/vyn-aa-leave")) << "consumed by the plug-in";
  EXPECT_FALSE(h.exists("/fs/ram3/vyn-aa-navdown"));

  // Parking: back on the phone page, PDC on takes the screen, PDC off asks the bridge for NAV,
  // which it injects on the bus; its navkey brings the phone back.
  mark = h.log().size();
  h.ok("focus Corvane 10");
  ASSERT_TRUE(waitUntil([&] { return focusedHold(h.log(), mark) && !hidden(); })) << plog();
  pmark = plog().size();
  h.ok("cds sensors.PDCStatus {\"PDCStatus\":1}");
  h.ok("carpage");
  ASSERT_TRUE(waitUntil([&] { return plog().find("check: page left by PDC", pmark) != std::string::npos; }))
      << plog();
  EXPECT_TRUE(hidden());
  size_t injected = controller->injections().size();
  mark = h.log().size();
  h.ok("cds sensors.PDCStatus {\"PDCStatus\":0}");
  ASSERT_TRUE(waitUntil([&] { return controller->injections().size() >= injected + 3; })) << knobOut();
  auto inj = controller->injections();
  EXPECT_EQ(inj[injected + 1].data.at(3), 1) << "NAV pressed";
  EXPECT_EQ(inj[injected + 1].data.at(6), kNavBit);
  EXPECT_EQ(inj[injected + 2].data.at(3), 0) << "NAV released";
  EXPECT_NE(knobOut().find("[Knob] NAV for Kivo sent (parking assistant ended)"), std::string::npos);
  EXPECT_FALSE(h.exists("/fs/ram3/vyn-aa-hmi-nav")) << "consumed by the bridge";
  ASSERT_TRUE(waitUntil([&] {
    return plog().find("PDC back: Android Auto is on screen (NAV for Kivo worked)", pmark) != std::string::npos;
  })) << plog();
  p = plog().substr(pmark);
  EXPECT_NE(p.find("PDC ended: NAV for Kivo requested (vyn_knob)"), std::string::npos) << p;
  EXPECT_NE(p.find("NAV short press -> Android Auto"), std::string::npos) << p;
  EXPECT_TRUE(focusedHold(h.log(), mark));
  EXPECT_FALSE(hidden());
  EXPECT_EQ(h.log().find("Corvane event 55", mark), std::string::npos) << "no pop-up";

  EXPECT_EQ(h.box().stop(knob, 5000), 0) << knobOut();
  EXPECT_EQ(h.stop(), 0) << h.output();
}

}  // namespace
