// vyn_supervisor as the boot script starts it, in the head unit's sandbox: the simulated phone is
// plugged into the virtual bus, and the real accessory guard, switch program and presenter run
// beside stand-ins for the programs that are not part of this test.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "carbus_sim.h"
#include "connmaster_device.h"
#include "car_fixture.h"
#include "test_pki.h"

using svp::Bus;
using svp::Car;

namespace {

const char kHold[] = "  trap 'exit 0' TERM\n  while :; do sleep 0.1; done";

// What the stand-ins noted in `dir`, in files whose names begin with `prefix`.
std::string captureNotes(const std::string& dir, const char* prefix = "capture-") {
  std::string all;
  DIR* d = opendir(dir.c_str());
  if (!d) return all;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (strncmp(e->d_name, prefix, strlen(prefix)) == 0) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) all += vyn::test::readFile(dir + "/" + n);
  return all;
}

int countLines(const std::string& path) {
  std::string s = vyn::test::readFile(path);
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) names.insert(e->d_name);
  closedir(d);
  return names;
}

// The state file never grew older than its 2 s refresh (and a poll) on the report clock, from the
// start to the end of the supervisor started by `startTimed`.
void expectFreshThroughout(const Car& car) {
  int64_t age = car.longestAge();
  EXPECT_GE(age, 0) << "no end line of the report clock\n" << car.out();
  EXPECT_LE(age, 2500) << car.joined();
  for (int64_t gap : car.reportGaps()) EXPECT_LE(gap, 2500) << car.joined();
}

void expectStoppedClean(Car& car) {
  for (const char* f :
       {"service.lock", "annexb.fifo", "raw.fifo", "http.ready", "input.fifo", "carplay.session"})
    EXPECT_FALSE(car.has(f)) << f;
  struct stat st;
  EXPECT_NE(stat(car.host("/fs/ram3/vyn-aa-state").c_str(), &st), 0) << "state file left";
  EXPECT_NE(vyn::test::readFile(car.rt("status.txt")).find("state=stopped\n"), std::string::npos);
}

TEST(SupervisorProgram, PluggingThePhoneRunsASessionAndTheStopCleansUp) {
  VYN_REQUIRE_SANDBOX();
  std::string stream = svp::testStream();
  ASSERT_FALSE(stream.empty()) << "no test stream (ffmpeg and x264)";
  // The phone itself streams, over TLS with the car's identity, through vyn_aa_native.
  sim::TestPki& pki = sim::sharedTestPki();
  ASSERT_TRUE(pki.ok()) << pki.error();
  std::vector<std::string> opts = {"--unplugged", "--bus", "1", "--dev", "4"};
  opts.insert(opts.end(), {"--video", stream});  // the simulator runs on the host
  Bus bus(opts, {"SIM_AA_TLS_CERT=" + pki.phoneCert(), "SIM_AA_TLS_KEY=" + pki.phoneKey(),
                 "SIM_AA_TLS_CA=" + pki.caCert()});
  Car car;
  ASSERT_TRUE(car.installIdentity(pki.carCert(), pki.carKey(), pki.caCert()));
  car.installPhonePrograms(svp::captureNoted(bus.dir()));
  car.link("vyn_gpu_video", svp::absBin("vyn_gpu_video"));
  car.touch("gpusw.mode");
  car.startTimed({bus.env()});

  ASSERT_TRUE(car.waitFor("waiting_for_phone/0", 10000)) << car.logs();
  bus.plug();
  ASSERT_TRUE(car.waitFor("running/1", 30000)) << car.joined() << car.logs() << bus.log();
  std::string frames = bus.dir() + "/screen/frames.txt";
  for (int i = 0; i < 200 && countLines(frames) < 10; ++i) usleep(50000);
  EXPECT_GE(countLines(frames), 10) << car.logs();
  // The session goes on: the state file stays fresh (rewritten while nothing changes).
  ASSERT_TRUE(car.waitReports(2, 10000)) << car.joined();
  EXPECT_EQ(car.state(), "state=running\nphone=1\nsession=1\n");

  std::vector<std::string> s = car.states();
  std::vector<std::string> want = {"waiting_for_phone/0", "connecting/0", "starting_decoder/1",
                                   "running/1"};
  ASSERT_GE(s.size(), want.size()) << car.joined();
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 4), want) << car.joined();

  // The session program got the accessory's new place on the bus and the supervisor's
  // environment.
  std::string busfile = bus.busFile();
  unsigned abus = 0, adev = 0, apid = 0;
  ASSERT_EQ(sscanf(busfile.c_str(), "bus=%u dev=%u vid=18d1 pid=%x", &abus, &adev, &apid), 3)
      << busfile;
  EXPECT_EQ(apid, 0x2d00u);
  EXPECT_NE(adev, 4u) << "the accessory came back under a new address";
  std::string notes = captureNotes(bus.dir());
  EXPECT_NE(notes.find("args --capture-video " + std::to_string(abus) + " " +
                       std::to_string(adev) + "\n"),
            std::string::npos)
      << notes;
  for (const char* v :
       {"VYN_AA_TLS_CERT=/fs/ram3/vyn-aa-native/cert.pem", "VYN_AA_TLS_KEY=/fs/ram3/vyn-aa-native/key.pem",
        "VYN_AA_TLS_CA=/fs/ram3/vyn-aa-native/ca.pem", "VYN_AA_TLS_PEER=chain",
        "VYN_AA_CAPTURE_PREFIX=/fs/ram3/vyn-aa-native/session",
        "VYN_AA_LIVE_FIFO=/fs/ram3/vyn-aa-native/annexb.fifo", "VYN_SDR_IDENTITY=1",
        "VYN_CAR_MAKE=ZEM", "VYN_CAR_MODEL=J26", "VYN_CAR_YEAR=2014", "VYN_HU_MODEL=HU_VYN",
        "VYN_RX_TIMEOUT_S=10", "VYN_AA_PAD=0", "VYN_VID_RES=1", "VYN_VID_INSETS=0,0,0,0",
        "VYN_VID_PAR=16000", "VYN_VID_FPS=30", "VYN_AA_VIDEO_WINDOW=10",
        "VYN_PHONE_ID=22d9:2764", "VYN_AUDIO_MODE=bt", "VYN_SDR_DROP=2,4,9"})
    EXPECT_NE(notes.find(std::string(v) + "\n"), std::string::npos) << v << "\n" << notes;
  EXPECT_EQ(notes.find("VYN_AOA_PRODUCT"), std::string::npos) << notes;

  int64_t t0 = svp::monoMs();
  EXPECT_EQ(car.stop(20000), 0) << car.logs();
  EXPECT_LT(svp::monoMs() - t0, 20000);
  expectFreshThroughout(car);
  expectStoppedClean(car);
  EXPECT_NE(car.out().find("state=stopped"), std::string::npos);
}

// Three sessions that each end at once: "replug_required" until the phone leaves the bus. The
// presenter ignores SIGTERM, so every teardown waits 5 s for it: the state file stays fresh.
TEST(SupervisorProgram, ThreeEarlyEndsNeedAReplug) {
  VYN_REQUIRE_SANDBOX();
  Bus bus({"--accessory"});
  Car car;
  car.installPhonePrograms("  echo \"args $*\" > '" + bus.dir() + "'/capture-$$.txt\n  exit 0");
  car.script("vyn_gpu_video", "trap '' TERM\ntouch http.ready\nwhile :; do sleep 0.1; done");
  car.touch("gpu.mode");
  car.startTimed({bus.env()});
  ASSERT_TRUE(car.waitFor("replug_required/3", 60000)) << car.joined() << car.logs();
  ASSERT_TRUE(car.waitReports(2, 10000)) << car.joined();  // and nothing else happens
  EXPECT_EQ(car.states().back(), "replug_required/3") << car.joined();
  std::vector<std::string> want = {"connecting/0",     "starting_decoder/1", "running/1",
                                   "draining/1",       "connecting/1",       "starting_decoder/2",
                                   "running/2",        "draining/2",         "connecting/2",
                                   "starting_decoder/3", "running/3",        "draining/3",
                                   "replug_required/3"};
  EXPECT_EQ(car.states(), want) << car.joined();
  bus.unplug();
  EXPECT_TRUE(car.waitFor("waiting_for_phone/3", 10000)) << car.joined();
  EXPECT_EQ(car.stop(20000), 0);
  expectFreshThroughout(car);
  expectStoppedClean(car);
}

// The failure ladder without a session: each row plugs a bus and looks at what the supervisor
// reports and what it starts.
TEST(SupervisorProgram, PhonesThatCannotRunASession) {
  VYN_REQUIRE_SANDBOX();
  struct Row {
    const char* name;
    std::vector<std::string> bus;
    const char* presenter;  // script body
    std::vector<std::string> want;  // first states, in order
    bool switch_runs;
  } rows[] = {
      {"no accessory protocol", {"--protocol", "0"}, nullptr,
       {"connecting/0", "unsupported_device/0", "waiting_for_phone/0"}, true},
      {"two phones", {"--other", "18d1:4ee7"}, nullptr, {"several_devices/0"}, false},
      {"presenter dies before it is ready", {"--accessory"}, "exit 1",
       {"connecting/0", "starting_decoder/1", "draining/1", "connecting/1"}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bus bus(r.bus);
    Car car;
    car.installPhonePrograms("  echo \"args $*\" > '" + bus.dir() + "'/capture-$$.txt\n  exit 0");
    car.script("vyn_gpu_video", r.presenter ? r.presenter : "touch http.ready\n" + std::string(kHold));
    car.touch("gpu.mode");
    car.startTimed({bus.env()});
      ASSERT_TRUE(car.waitFor(r.want.back(), 20000)) << car.joined() << car.logs();
    ASSERT_TRUE(car.waitReports(2, 10000)) << car.joined();  // what follows, if anything
    std::vector<std::string> s = car.states();
    ASSERT_GE(s.size(), r.want.size());
    EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + r.want.size()), r.want)
        << car.joined();
    if (r.want.back() == "several_devices/0") {
      EXPECT_EQ(s.size(), 1u) << car.joined();
    }
    if (r.want.back() == "waiting_for_phone/0") {
      EXPECT_EQ(s.back(), "waiting_for_phone/0") << car.joined();
    }
    EXPECT_EQ(car.has("switch.log"), r.switch_runs);
    EXPECT_EQ(captureNotes(bus.dir()), "") << "no phone program may start";
    EXPECT_EQ(car.stop(20000), 0);
    expectStoppedClean(car);
  }
}

// A child that ignores SIGTERM is killed after its 5 s; everything is still gone within 20 s.
TEST(SupervisorProgram, StopEndsATrappingChildAndRemovesItsFiles) {
  VYN_REQUIRE_SANDBOX();
  Bus bus({"--unplugged"});
  Car car;
  car.installPhonePrograms("  exit 0");
  car.script("vyn_knob", "trap '' TERM\necho knob up\nwhile :; do sleep 0.1; done");
  car.start({bus.env()});
  ASSERT_TRUE(car.waitFor("waiting_for_phone/0", 10000)) << car.logs();
  EXPECT_TRUE(car.has("input.fifo"));
  for (int i = 0; i < 100 && vyn::test::readFile(car.rt("knob.log")).empty(); ++i) usleep(20000);
  int64_t t0 = svp::monoMs();
  EXPECT_EQ(car.stop(20000), 0) << car.logs();
  int64_t took = svp::monoMs() - t0;
  EXPECT_GE(took, 4900);
  EXPECT_LT(took, 20000);
  expectStoppedClean(car);
}

TEST(SupervisorProgram, RefusedStartsTouchNothing) {
  VYN_REQUIRE_SANDBOX();
  Bus bus({"--unplugged"});
  Car car;
  car.installPhonePrograms("  exit 0");
  car.touch("service.lock");
  ASSERT_EQ(mkfifo(car.rt("annexb.fifo").c_str(), 0600), 0);
  std::set<std::string> before = listing(car.rt());
  struct Row {
    const char* name;
    std::vector<std::string> argv;
  } rows[] = {
      {"lock held", {svp::absBin("vyn_supervisor")}},
      {"an argument", {svp::absBin("vyn_supervisor"), "--now"}},
      {"not root", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                    svp::absBin("vyn_supervisor")}},
  };
  unlink(car.rt("service.lock").c_str());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.argv[0] == "setpriv") {
      const std::string why = vyn::test::unreachableAsNobody(car.box(), r.argv.back());
      if (!why.empty()) {
        std::printf("[ SKIPPED  ] row \"%s\": %s\n", r.name, why.c_str());
        continue;
      }
    }
    if (std::string(r.name) == "lock held") car.touch("service.lock");
    std::set<std::string> now = listing(car.rt());
    vyn::test::Sandbox::Result res = car.box().run(r.argv, {bus.env()}, 10000);
    EXPECT_EQ(res.status, 2) << res.out << res.err;
    EXPECT_EQ(listing(car.rt()), now);
    unlink(car.rt("service.lock").c_str());
  }
  before.erase("service.lock");
  EXPECT_EQ(listing(car.rt()), before);
}

// A supervisor killed without its stop sequence leaves its FIFOs (and the entry plug-in's restart
// removes its lock): the next start goes on with them.
TEST(SupervisorProgram, LeftoverFifosDoNotStopTheNextStart) {
  VYN_REQUIRE_SANDBOX();
  Bus bus({"--unplugged"});
  Car car;
  car.installPhonePrograms("  exit 0");
  car.start({bus.env()});
  {
      ASSERT_TRUE(car.waitFor("waiting_for_phone/0", 10000)) << car.logs();
  }
  car.box().signal(car.pid(), SIGKILL);
  car.box().wait(car.pid(), 5000);
  ASSERT_TRUE(car.has("annexb.fifo"));
  ASSERT_TRUE(car.has("raw.fifo"));
  unlink(car.rt("service.lock").c_str());
  // One of them is not even a FIFO any more.
  unlink(car.rt("raw.fifo").c_str());
  car.touch("raw.fifo", "junk");
  unlink(car.host("/fs/ram3/vyn-aa-state").c_str());

  car.start({bus.env()});
  ASSERT_TRUE(car.waitFor("waiting_for_phone/0", 10000)) << car.logs();
  struct stat st;
  ASSERT_EQ(lstat(car.rt("raw.fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(car.stop(20000), 0);
  expectStoppedClean(car);
}

}  // namespace

namespace {

// The car bus with its ConnectionMaster (block 03 at 0x0110), which grants every build and
// removal.
bool startGrantingBus(vyn::sim::CarBus& carbus) {
  auto* master = static_cast<vyn::sim::ConnectionMaster*>(
      carbus.addDevice(std::make_unique<vyn::sim::ConnectionMaster>(0x0110)));
  master->setPolicy(0x053, {});
  master->setPolicy(0x054, {});
  return carbus.start();
}

const char kPresenterStandIn[] =
    "echo \"start $*\" >> presenter-starts.txt\ntouch http.ready\n"
    "trap 'exit 0' TERM\nwhile :; do sleep 0.1; done";

using vyn::test::countOf;

// Sessions that each last more than a minute (on the session clock) keep the attempt counter at
// 0; the persistent presenter is started once and made ready again by the supervisor.
TEST(SupervisorProgram, LastingSessionsNeverNeedAReplugAndReuseThePresenter) {
  VYN_REQUIRE_SANDBOX();
  Bus bus({"--accessory", "--adb"});
  Car car;
  car.installPhonePrograms("  echo \"args $*\" > '" + bus.dir() + "'/capture-$$.txt\n  exit 0");
  car.script("vyn_gpu_video", kPresenterStandIn);
  car.touch("gpusw.mode");
  car.startTimed({bus.env()}, {"--lasting"});
  ASSERT_TRUE(car.waitFor("running/4", 40000)) << car.joined() << car.logs();
  EXPECT_FALSE(car.saw("replug_required/3")) << car.joined();
  std::string starts = vyn::test::readFile(car.rt("presenter-starts.txt"));
  EXPECT_EQ(starts, "start --fifo annexb.fifo --ready http.ready --sw --persist\n");
  EXPECT_TRUE(car.has("gpuvideo-1.log"));
  EXPECT_FALSE(car.has("gpuvideo-2.log"));
  EXPECT_EQ(car.stop(20000), 0);
  expectFreshThroughout(car);
  expectStoppedClean(car);
}

// An iPhone with CarPlay on: the presenter in its persistent form, the CarPlay program with its
// environment and marker; three early ends leave the iPhone alone, lasting sessions do not.
TEST(SupervisorProgram, CarPlaySessionsAndTheirEarlyEnds) {
  VYN_REQUIRE_SANDBOX();
  for (bool lasting : {false, true}) {
    SCOPED_TRACE(lasting ? "lasting sessions" : "early ends");
    Bus bus({"--id", "05ac:12a8"});
    Car car;
    car.installPhonePrograms("  exit 0");
    car.script("vyn_gpu_video", kPresenterStandIn);
    // The note appears whole (renamed into place), so a run in progress is never half read.
    car.script("vyn_carplay", "{ echo \"args $*\"; env | grep '^VYN_' | sort; "
                              "[ -e carplay.session ] && echo marker; } > '" +
                                  bus.dir() + "'/.note-$$ && mv '" + bus.dir() + "'/.note-$$ '" +
                                  bus.dir() + "'/carplay-$$.txt\nsleep 0.3");
    for (const char* f : {"gpusw.mode", "native1280", "carplay.on"}) car.touch(f);
    car.startTimed({bus.env()}, lasting ? std::vector<std::string>{"--lasting"} : std::vector<std::string>{});
      const char* line = "vyn_carplay ended early 3 times: the iPhone is left alone until it is unplugged";
    if (!lasting) {
      ASSERT_TRUE(car.waitFor("waiting_for_phone/3", 40000)) << car.joined() << car.logs();
      EXPECT_NE(car.out().find(line), std::string::npos);
      ASSERT_TRUE(car.waitReports(2, 10000)) << car.joined();  // and no fourth start
      EXPECT_EQ(car.states().back(), "waiting_for_phone/3") << car.joined();
    } else {
      ASSERT_TRUE(car.waitFor("running/4", 40000)) << car.joined() << car.logs();
      EXPECT_EQ(car.out().find(line), std::string::npos);
    }
    EXPECT_NE(car.out().find("CarPlay on: an iPhone starts vyn_carplay"), std::string::npos);
    std::vector<std::string> s = car.states();
    std::vector<std::string> want = {"starting_decoder/1", "running/1", "draining/1",
                                     "starting_decoder/2"};
    ASSERT_GE(s.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 4), want) << car.joined();
    EXPECT_EQ(vyn::test::readFile(car.rt("presenter-starts.txt")),
              "start --fifo annexb.fifo --ready http.ready --sw --persist --crop 480\n");
    std::string notes = captureNotes(bus.dir(), "carplay-");
    EXPECT_GE(countOf(notes, "args --fps 30\n"), 3) << notes;
    EXPECT_EQ(countOf(notes, "marker\n"), countOf(notes, "args --fps"));
    for (const char* v : {"VYN_AA_MEDIA_OUT=input_stereo_3\n", "VYN_AUX_SOURCE=f6\n"})
      EXPECT_NE(notes.find(v), std::string::npos) << v << notes;
    EXPECT_EQ(notes.find("VYN_AA_PROMPT_OUT"), std::string::npos);
    EXPECT_FALSE(car.has("switch.log"));
    EXPECT_EQ(car.stop(20000), 0);
    expectStoppedClean(car);
  }
}

// The gate mode waits for the entry page's request; the phone flag follows the bus meanwhile.
// The stop comes while the CarPlay program runs: the session's own clean-up is skipped, and the
// stop removes its marker with everything else.
TEST(SupervisorProgram, StopDuringACarPlaySessionRemovesItsMarker) {
  VYN_REQUIRE_SANDBOX();
  Bus bus({"--id", "05ac:12a8"});
  Car car;
  car.installPhonePrograms("  exit 0");
  car.script("vyn_gpu_video", kPresenterStandIn);
  const std::string note = bus.dir() + "/carplay-up.txt";
  car.script("vyn_carplay", "[ -e carplay.session ] && echo marker > '" + note + ".tmp' && mv '" +
                                note + ".tmp' '" + note + "'\n" + kHold);
  for (const char* f : {"gpusw.mode", "native1280", "carplay.on"}) car.touch(f);
  car.start({bus.env()});
  ASSERT_TRUE(car.waitFor("running/1", 40000)) << car.joined() << car.logs();
  ASSERT_TRUE(vyn::test::waitUntil([&] { return !vyn::test::readFile(note).empty(); }, 10000))
      << car.joined() << car.logs();
  EXPECT_TRUE(car.has("carplay.session"));
  EXPECT_EQ(car.stop(20000), 0) << car.logs();
  expectStoppedClean(car);
}

TEST(SupervisorProgram, GateModeWaitsForTheRequest) {
  VYN_REQUIRE_SANDBOX();
  Bus bus({"--accessory"});
  Car car;
  car.installPhonePrograms("  echo \"args $*\" > '" + bus.dir() + "'/capture-$$.txt\n  exit 0");
  car.script("vyn_gpu_video", kPresenterStandIn);
  car.touch("gpu.mode");
  car.touch("gate.mode");
  car.startTimed({bus.env()});
  ASSERT_TRUE(car.waitFor("waiting_for_hmi/0", 10000)) << car.logs();
  ASSERT_TRUE(car.waitReports(2, 10000)) << car.joined();  // it keeps waiting
  EXPECT_EQ(car.state(), "state=waiting_for_hmi\nphone=1\nsession=0\n");
  EXPECT_EQ(car.joined(), "waiting_for_hmi/0 ");
  std::ofstream(car.host("/fs/ram3/vyn-aa-request"));
  EXPECT_TRUE(car.waitFor("running/1", 10000)) << car.joined() << car.logs();
  EXPECT_EQ(car.stop(20000), 0);
  expectStoppedClean(car);
}

}  // namespace

namespace {

// Starts that end by themselves with status 0 and leave nothing behind.
TEST(SupervisorProgram, StartsThatStopInOrder) {
  VYN_REQUIRE_SANDBOX();
  struct Row {
    const char* name;
    bool guard;
    const char* live_file;  // script body of vyn_live_file, or none
    bool sigterm;           // sent once the supervisor waits for the live-file program
  } rows[] = {
      {"no accessory guard", false, nullptr, false},
      {"live-file program never ready", true, "while :; do sleep 0.1; done", false},
      {"live-file program exits", true, "exit 1", false},
      {"SIGTERM while waiting for the live-file program", true, "while :; do sleep 0.1; done", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bus bus({"--unplugged"});
    Car car;
    if (r.guard) car.installPhonePrograms("  exit 0");
    if (r.live_file) {
      car.script("vyn_live_file", std::string("echo \"args $*\"\n") + r.live_file);
      car.touch("shadow.path", "/fs/usb0/drive.h264\n");
    }
    car.start({bus.env()});
    if (r.sigterm) {
      for (int i = 0; i < 100 && !car.has("live_file.log"); ++i) usleep(20000);
      usleep(300000);
      car.box().signal(car.pid(), SIGTERM);
    }
    EXPECT_EQ(car.box().wait(car.pid(), 15000), 0) << car.logs();
    if (r.live_file) {
      EXPECT_NE(vyn::test::readFile(car.rt("live_file.log"))
                    .find("args --path /fs/usb0/drive.h264 --fifo annexb.fifo --ready http.ready "
                          "--seconds 0\n"),
                std::string::npos);
    }
    EXPECT_EQ(car.joined(), "stopped/0 ");
    expectStoppedClean(car);
  }
}

}  // namespace

namespace {

// The phone's stream through the stand-in session runner (held open for `hold` seconds), the
// FIFO-to-HTTP server, the media-player runner and the player stand-in.
bool installMediaPlayerPath(Car& car, Bus& bus, const char* hold) {
  std::string stream = svp::testStream();
  if (stream.empty()) return false;  // no ffmpeg and x264
  std::string phone_stream = bus.dir() + "/phone.h264";
  if (system(("cp '" + stream + "' '" + phone_stream + "'").c_str()) != 0) return false;
  car.installPhonePrograms(svp::captureStandIn(phone_stream, bus.dir(), hold));
  car.link("vyn_pipe_server", svp::absBin("vyn_pipe_server"));
  car.link("vyn_player_runner", svp::absBin("vyn_player_runner"));
  char buf[4096];
  std::string pbin = vyn::test::platformBinDir();
  car.link("NmeCmdLine", std::string(realpath(pbin.c_str(), buf) ? buf : pbin.c_str()) + "/NmeCmdLine");
  return true;
}

// The default mode: the FIFO-to-HTTP server, the frame consumer on the raw-frame FIFO and the
// media-player runner with the player stand-in, which decodes the stream into raw frames.
TEST(SupervisorProgram, DefaultModePlaysTheStreamIntoRawFrames) {
  VYN_REQUIRE_SANDBOX();
  Bus bus({"--accessory"});
  Car car;
  ASSERT_TRUE(installMediaPlayerPath(car, bus, "30"));
  car.script("vyn_frame_tool", "echo \"args $*\"\nexec cat > '" + bus.dir() + "/raw.bin'");
  car.start({bus.env()});
  ASSERT_TRUE(car.waitFor("running/1", 30000)) << car.joined() << car.logs();
  const long frame = 800 * 480 * 3 / 2;
  struct stat st = {};
  for (int i = 0; i < 300; ++i) {
    if (stat((bus.dir() + "/raw.bin").c_str(), &st) == 0 && st.st_size >= 5 * frame) break;
    usleep(50000);
  }
  EXPECT_GE(static_cast<long>(st.st_size), 5 * frame) << car.logs();
  EXPECT_NE(vyn::test::readFile(car.rt("frames.log")).find("args --seconds 0 --fps 3\n"),
            std::string::npos);
  EXPECT_TRUE(car.has("decoder-1.log"));
  EXPECT_EQ(car.joined(), "connecting/0 starting_decoder/1 running/1 ");
  EXPECT_EQ(car.stop(20000), 0) << car.logs();
  expectStoppedClean(car);
}

}  // namespace

namespace {

// SIGTERM in the middle of a teardown, with children that ignore it: the child being ended gets
// its grace, the rest is ended together, and the supervisor is gone within 20 s.
TEST(SupervisorProgram, StopDuringATeardownWithTrappingChildren) {
  VYN_REQUIRE_SANDBOX();
  Bus bus({"--accessory"});
  Car car;
  car.installPhonePrograms("  exit 0");
  const char* trapping = "trap '' TERM\ntouch http.ready\nwhile :; do sleep 0.1; done";
  car.script("vyn_gpu_video", trapping);
  car.script("vyn_knob", trapping);
  car.touch("gpu.mode");
  car.start({bus.env()});
  ASSERT_TRUE(car.waitFor("draining/1", 20000)) << car.joined() << car.logs();
  int64_t t0 = svp::monoMs();
  EXPECT_EQ(car.stop(20000), 0) << car.logs();
  int64_t took = svp::monoMs() - t0;
  EXPECT_GE(took, 4900);  // the knob's grace at least
  EXPECT_LT(took, 20000);
  EXPECT_EQ(car.joined(), "connecting/0 starting_decoder/1 running/1 draining/1 stopped/1 ");
  expectStoppedClean(car);
}

}  // namespace

namespace {

// A car audio connection from "aa-audio": the session program gets the phone-audio variables, the
// connection keeper runs beside it and asks the car again, and the teardown releases the
// connection the session built. "./sndlink" is the real program on the bus simulator, whose
// ConnectionMaster (block 03 at 0x0110) grants every request.
TEST(SupervisorProgram, CarAudioConnectionIsKeptAndReleased) {
  VYN_REQUIRE_SANDBOX();
  Bus bus({"--accessory"});
  vyn::sim::CarBus carbus(bus.dir());
  ASSERT_TRUE(startGrantingBus(carbus));
  Car car;
  // The session builds the connection and lasts until the test has seen the keeper's request
  // (bounded: 20 s).
  const std::string end = bus.dir() + "/session.end";
  car.installPhonePrograms("  { echo \"args $*\"; env | grep '^VYN_' | sort; } > '" + bus.dir() +
                           "'/capture-$$.txt\n  echo 0xb8 > audio-route.built\n"
                           "  n=0\n  while [ ! -e '" + end + "' ] && [ $n -lt 400 ]; do\n"
                           "    sleep 0.05; n=$((n + 1))\n  done\n  exit 0");
  car.script("vyn_gpu_video", kPresenterStandIn);
  car.touch("gpu.mode");
  car.touch("aa-audio", "0xb8\n/input_stereo_1\n");
  car.link("sndlink", svp::absBin("sndlink"));
  // The phone page is hidden: only a keeper without "visible" asks while it is.
  ASSERT_TRUE(vyn::test::writeFile(car.host("/fs/ram3/vyn-aa-hidden"), ""));
  car.start({bus.env()});
  // The keeper's first request, one period (5 s) after its start, for 0xb8 with handle 0x4F00.
  long kept = carbus.waitLog("payload=4f0000b8", 30000);
  ASSERT_GE(kept, 0) << car.joined() << car.logs();
  ASSERT_TRUE(vyn::test::writeFile(end, ""));
  ASSERT_TRUE(car.waitFor("starting_decoder/2", 30000)) << car.joined() << car.logs();
  std::string notes = captureNotes(bus.dir());
  for (const char* v : {"VYN_AUDIO_MODE=browser\n", "VYN_BROWSER_CONN=0xb8\n",
                        "VYN_A2I_ENDPOINT=input_stereo_1\n", "VYN_SDR_DROP=2,4\n",
                        "VYN_SNDLINK=/fs/ram3/vyn-aa-native/sndlink\n", "VYN_SNDLINK_RETRIES=2\n"})
    EXPECT_NE(notes.find(v), std::string::npos) << v << notes;
  std::vector<std::string> log = carbus.log();
  EXPECT_NE(log[static_cast<size_t>(kept)].find("->0110 03/01 fkt=053 op=6 "), std::string::npos)
      << log[static_cast<size_t>(kept)];
  // The teardown's removal of 0xb8 (handle 0x4Exx) comes after the keeper's request.
  long removed = carbus.waitLog("fkt=054 op=6 ", 20000, static_cast<size_t>(kept));
  ASSERT_GE(removed, 0) << car.logs();
  log = carbus.log();
  EXPECT_NE(log[static_cast<size_t>(removed)].find("payload=4e"), std::string::npos);
  EXPECT_EQ(log[static_cast<size_t>(removed)].substr(log[static_cast<size_t>(removed)].size() - 4),
            "00b8");
  std::string keep = vyn::test::readFile(car.rt("audiokeep.log"));
  EXPECT_NE(keep.find("keep connection 0xb8 every 5 s while "
                      "/fs/ram3/vyn-aa-native/audio-route.built exists\n"),
            std::string::npos)
      << keep;
  EXPECT_NE(keep.find("keep: end after "), std::string::npos) << keep;
  EXPECT_NE(vyn::test::readFile(car.rt("sndlink-cleanup.log")).find("granted\n"),
            std::string::npos);
  EXPECT_EQ(car.stop(20000), 0);
  EXPECT_FALSE(car.has("audio-route.built"));
  EXPECT_FALSE(car.has("audio-route.failed"));
  expectStoppedClean(car);
}

}  // namespace

namespace {

// The hw mode in the center800 layout: the media player shows the stream on the screen sink, the
// video-source program gets its viewport, and the car's HMI window is made visible after the
// session.
TEST(SupervisorProgram, HwModeCenter800) {
  VYN_REQUIRE_SANDBOX();
  Bus bus({"--accessory"});
  Car car;
  ASSERT_TRUE(installMediaPlayerPath(car, bus, "2"));
  car.script("vyn_hwvideo", "echo \"hwvideo $*\" >> '" + bus.dir() +
                                "/hwvideo.txt'\n[ \"$1\" = --hmi-visible ] && exit 0\n"
                                "trap 'exit 0' TERM\nwhile :; do sleep 0.1; done");
  car.touch("hw.mode");
  car.touch("center800");
  car.start({bus.env()});
  ASSERT_TRUE(car.waitFor("starting_decoder/2", 40000)) << car.joined() << car.logs();
  const std::string first = "hwvideo --rows 480 --viewport 240,0,800,480\nhwvideo --hmi-visible\n";
  std::string calls = vyn::test::readFile(bus.dir() + "/hwvideo.txt");
  EXPECT_EQ(calls.substr(0, first.size()), first) << calls;
  std::string argv = vyn::test::readFile(bus.dir() + "/nme-argv.bin");
  // A screen sink (not the raw-frame FIFO) of 800 x 480.
  EXPECT_NE(argv.find(std::string("-vd\0", 4)), std::string::npos) << argv;
  EXPECT_EQ(argv.find(std::string("-dv\0", 4)), std::string::npos) << argv;
  EXPECT_NE(argv.find(std::string("-x\0" "800\0-y\0" "480\0", 14)), std::string::npos) << argv;
  EXPECT_NE(argv.find("http://127.0.0.1:18765/live.h264"), std::string::npos) << argv;
  std::string notes = captureNotes(bus.dir());
  for (const char* v : {"VYN_VID_RES=1\n", "VYN_VID_INSETS=0,0,0,0\n", "VYN_AA_PAD=8192\n"})
    EXPECT_NE(notes.find(v), std::string::npos) << v << notes;
  EXPECT_EQ(car.stop(20000), 0);
  expectStoppedClean(car);
}

}  // namespace

namespace {

// Processes a session program leaves behind when it ends: helpers it ran through the shell, as
// the Android Auto audio runs sndlink, held by a FIFO planted where they write or read. Nothing the
// supervisor started, directly or through its children, may outlive the session's teardown or the
// supervisor's stop. Each session program first notes the helpers of earlier sessions it can see;
// after the stop a wrapper around the supervisor lists every process left in the sandbox.
TEST(SupervisorProgram, NothingAChildLeftBehindOutlivesItsSessionOrTheStop) {
  VYN_REQUIRE_SANDBOX();
  struct Row {
    const char* name;
    const char* plant;   // the FIFO planted in the runtime directory before the start
    const char* helper;  // started in the background by the session program
  } rows[] = {
      {"sndlink blocked on its built marker", "audio-route.built",
       // The build is granted; the session ends once sndlink got as far as its marker (bounded).
       "  sh -c './sndlink -b 0xb8; echo \"sndlink status $?\"' > build-$$.out 2>&1 &\n"
       "  n=0\n"
       "  while ! grep -q 'cannot write' build-$$.out && [ $n -lt 40 ]; do\n"
       "    sleep 0.05; n=$((n + 1))\n  done\n"},
      {"a helper that ignores SIGTERM, blocked reading a FIFO", "planted.fifo",
       "  sh -c \"trap '' TERM; read x < planted.fifo; echo read\" > helper-$$.out 2>&1 &\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bus bus({"--accessory"});
    vyn::sim::CarBus carbus(bus.dir());
    ASSERT_TRUE(startGrantingBus(carbus));
    Car car;
    const std::string notes = bus.dir() + "/left";
    ASSERT_EQ(mkdir(notes.c_str(), 0755), 0);
    car.installPhonePrograms(
        "  for d in /proc/[0-9]*; do\n"
        "    c=$(tr '\\0' ' ' < \"$d/cmdline\" 2>/dev/null)\n"
        "    case \"$c\" in *'sndlink -b'*|*planted.fifo*) echo \"$c\";; esac\n"
        "  done > '" + notes + "'/session-$$.tmp\n"
        "  mv '" + notes + "'/session-$$.tmp '" + notes + "'/session-$$.txt\n" +
        r.helper + "  exit 0");
    car.script("vyn_gpu_video", kPresenterStandIn);
    car.touch("gpu.mode");
    car.link("sndlink", svp::absBin("sndlink"));
    ASSERT_EQ(mkfifo(car.rt(r.plant).c_str(), 0644), 0);
    // The supervisor under a shell that stops it when the test asks (a file: a signal to the
    // sandbox could reach an orphan it adopted instead) and then lists what is left.
    const std::string stop = bus.dir() + "/stop";
    car.script("wrapper",
               "'" + svp::absBin("vyn_supervisor") + "' & p=$!\n"
               "while [ ! -e '" + stop + "' ] && kill -0 $p 2>/dev/null; do sleep 0.05; done\n"
               "kill -TERM $p\nwait $p\nst=$?\n"
               "for d in /proc/[0-9]*; do\n"
               "  n=${d#/proc/}\n"
               "  [ \"$n\" = 1 ] || [ \"$n\" = $$ ] && continue\n"
               "  read -r line < \"$d/stat\" 2>/dev/null && echo \"left: $line\"\n"
               "done\n"
               "echo \"supervisor status $st\"\n");
    car.start({bus.env()}, std::string(Car::kRt) + "/wrapper");
    // Two session programs have noted what they found: the second ran after the first session's
    // teardown.
    auto noted = [&] {
      int n = 0;
      for (const std::string& f : listing(notes)) n += f.size() > 4 && f.substr(f.size() - 4) == ".txt";
      return n;
    };
    for (int i = 0; i < 2000 && noted() < 2; ++i) usleep(20000);
    ASSERT_GE(noted(), 2) << car.joined() << car.logs();
    ASSERT_TRUE(vyn::test::writeFile(stop, ""));
    EXPECT_EQ(car.box().wait(car.pid(), 30000), 0) << car.logs();
    std::string found = captureNotes(notes, "session-");
    EXPECT_EQ(found, "") << "helpers of an earlier session were still running";
    std::string out = car.out();
    EXPECT_NE(out.find("supervisor status 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("left: "), std::string::npos) << out;
    struct stat st;
    EXPECT_EQ(lstat(car.rt(r.plant).c_str(), &st) == 0 && S_ISFIFO(st.st_mode),
              std::string(r.plant) == "planted.fifo")
        << "only the session's own clean-up removes the route marker";
  }
}

}  // namespace
