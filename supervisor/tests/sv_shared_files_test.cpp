// vyn_supervisor in the head unit's sandbox with hostile objects planted at the names it reads and
// writes in its runtime folder and in /fs/ram3: FIFOs nobody opens and links to a file outside.
// One run per kind with every name planted at once shows any hang; the names whose refusal ends a
// step early (the switch log, the accessory guard's log) get runs of their own. Nothing may hang
// (the stop on SIGTERM ends the supervisor within its 20 s), nothing outside the folders may
// change, and every file that cannot be used gives a line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "car_fixture.h"
#include "hostile_files.h"

using svp::Bus;
using svp::Car;

namespace {

const char kHold[] = "trap 'exit 0' TERM\nwhile :; do sleep 0.1; done";
const char kState[] = "/fs/ram3/vyn-aa-state";

using vyn::test::Hostile;
constexpr Hostile kFifo = Hostile::fifo;
constexpr Hostile kLink = Hostile::link;

using vyn::test::countOf;

// Plants `kind` at a host path; a link points at `victim`.
void plant(Hostile kind, const std::string& at, const std::string& victim) {
  ASSERT_TRUE(vyn::test::plantHostile(kind, at, victim)) << at;
}

bool still(Hostile kind, const std::string& at) { return vyn::test::hostileStillThere(kind, at); }

bool waitForText(const Car& car, const std::string& text, int ms) {
  return vyn::test::waitUntil([&] { return car.out().find(text) != std::string::npos; }, ms, 20);
}

// Every name of a session planted at once: the session's children whose logs are refused do not
// start (no "running" for that session), the state files are refused with one line each however
// often the state is reported, and once the objects are gone the state is published again.
TEST(SupervisorSharedFiles, EveryNameOfASessionPlantedAtOnce) {
  VYN_REQUIRE_SANDBOX();
  struct Row {
    Hostile kind;
    const char* name;
    std::vector<std::string> lines;  // besides the state files' and the logs' refusals
  } rows[] = {
      {kFifo, "FIFOs",
       {"start: peer.pin cannot be read (not a regular file): ignored",
        "start: shadow.path cannot be read (not a regular file): ignored",
        "start: wal.args cannot be read (not a regular file): ignored",
        "audio: aa-audio cannot be read (not a regular file): ignored"}},
      // Reading through a link is harmless (nothing in the victim is a valid value); writing
      // through one is what must never happen.
      {kLink, "links to a file outside", {}},
  };
  const char* const why[] = {"not a regular file", "a symbolic link"};
  const char* const log_why[] = {"it is not a regular file", "it is a symbolic link"};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bus bus({"--accessory"});
    Car car;
    const std::string victim = car.box().root() + "/victim.txt";
    ASSERT_TRUE(vyn::test::writeFile(victim, "precious\n"));
    car.installPhonePrograms("  exit 0");
    car.script("vyn_gpu_video", "touch http.ready\n" + std::string(kHold));
    car.script("vyn_knob", kHold);
    car.touch("gpu.mode");
    const std::string state_tmp = car.host(std::string(kState) + ".tmp");
    const std::vector<std::string> planted = {
        car.rt("status.tmp"), state_tmp,           car.rt("peer.pin"), car.rt("shadow.path"),
        car.rt("wal.args"),   car.rt("aa-audio"),  car.rt("knob.log"), car.rt("gpuvideo-1.log")};
    for (const std::string& p : planted) plant(r.kind, p, victim);

    car.start({bus.env()});
    ASSERT_TRUE(car.waitFor("draining/1", 30000)) << car.joined() << car.out();
    ASSERT_TRUE(car.waitFor("starting_decoder/2", 30000)) << car.joined() << car.out();
    std::string out = car.out();
    EXPECT_FALSE(car.saw("running/1")) << car.joined();
    for (const std::string& l : r.lines)
      EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    for (const char* log : {"knob.log", "gpuvideo-1.log"})
      EXPECT_NE(out.find(std::string("spawn: the log ") + log + " cannot be used (" +
                         log_why[static_cast<int>(r.kind)] + ")"),
                std::string::npos)
          << log << "\n" << out;
    // Many reports so far, one line for each file.
    const std::string status_line =
        std::string("report: status.txt cannot be written (status.tmp: ") + why[static_cast<int>(r.kind)] + ")";
    const std::string state_line = std::string("report: ") + kState + " cannot be written (" +
                                   kState + ".tmp: " + why[static_cast<int>(r.kind)] + ")";
    EXPECT_EQ(countOf(out, "report: status.txt cannot be written"), 1) << out;
    EXPECT_NE(out.find(status_line), std::string::npos) << out;
    EXPECT_EQ(countOf(out, std::string("report: ") + kState + " cannot be written"), 1) << out;
    EXPECT_NE(out.find(state_line), std::string::npos) << out;
    struct stat st;
    EXPECT_NE(lstat(car.host(kState).c_str(), &st), 0) << "a state file was published";
    EXPECT_EQ(vyn::test::readFile(victim), "precious\n");
    for (const std::string& p : planted) EXPECT_TRUE(still(r.kind, p)) << p;

    // Gone again: the next report publishes both files.
    ASSERT_EQ(unlink(state_tmp.c_str()), 0);
    ASSERT_EQ(unlink(car.rt("status.tmp").c_str()), 0);
    EXPECT_TRUE(waitForText(car, std::string("report: ") + kState + " written again", 20000))
        << car.out();
    EXPECT_TRUE(waitForText(car, "report: status.txt written again", 20000)) << car.out();
    EXPECT_NE(car.state().find("state="), std::string::npos) << car.state();

    EXPECT_EQ(car.stop(20000), 0) << car.out();
    EXPECT_EQ(vyn::test::readFile(victim), "precious\n");
    EXPECT_NE(car.out().find("state=stopped"), std::string::npos) << car.out();
  }
}

// Names whose refusal ends a step of their own: a switch log that cannot be used is a switch that
// did not report the accessory protocol; an accessory guard whose log cannot be used does not
// start, and the supervisor stops in order.
TEST(SupervisorSharedFiles, SwitchAndGuardLogs) {
  VYN_REQUIRE_SANDBOX();
  struct Row {
    Hostile kind;
    const char* log;
    std::vector<std::string> bus;
    const char* want_state;  // null: the supervisor ends by itself
    const char* line;
  } rows[] = {
      {kFifo, "switch.log", {}, "unsupported_device/0",
       "spawn: the log switch.log cannot be used (it is not a regular file)"},
      {kLink, "switch.log", {}, "unsupported_device/0",
       "spawn: the log switch.log cannot be used (it is a symbolic link)"},
      {kFifo, "window.log", {"--unplugged"}, nullptr,
       "spawn: the log window.log cannot be used (it is not a regular file)"},
      {kLink, "window.log", {"--unplugged"}, nullptr,
       "spawn: the log window.log cannot be used (it is a symbolic link)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.log) + (r.kind == kFifo ? " FIFO" : " link"));
    Bus bus(r.bus);
    Car car;
    const std::string victim = car.box().root() + "/victim.txt";
    ASSERT_TRUE(vyn::test::writeFile(victim, "precious\n"));
    car.installPhonePrograms("  exit 0");
    car.touch("gpu.mode");
    plant(r.kind, car.rt(r.log), victim);
    pid_t pid = car.start({bus.env()});
    if (r.want_state) {
      ASSERT_TRUE(car.waitFor(r.want_state, 30000)) << car.joined() << car.out();
      EXPECT_EQ(car.stop(20000), 0) << car.out();
    } else {
      EXPECT_EQ(car.box().wait(pid, 20000), 0) << car.out();
      EXPECT_NE(car.out().find("start: the accessory guard does not run"), std::string::npos)
          << car.out();
    }
    EXPECT_NE(car.out().find(r.line), std::string::npos) << car.out();
    EXPECT_EQ(vyn::test::readFile(victim), "precious\n");
    EXPECT_TRUE(still(r.kind, car.rt(r.log)));
    EXPECT_NE(car.out().find("state=stopped"), std::string::npos) << car.out();
  }
}

}  // namespace
