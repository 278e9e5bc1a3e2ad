// The names the programs share in /fs/ram3, the runtime folder and the HMI's data folder, each
// planted as a FIFO nobody opens, a link to a file outside, a 1 GiB sparse file and a folder, with
// the programs that use it run against it in the sandbox. One run per program and kind with every
// name of that program planted at once shows any hang; the names whose refusal ends a step early
// have runs of their own. Nothing may hang (each program ends, or stops on SIGTERM, within its
// limit), nothing outside the folders may change, what was planted stays as it was, and a name
// that cannot be used gives a line that names it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "car_fixture.h"
#include "acp_chip_fixture.h"
#include "carbus_sim.h"
#include "file_wait.h"
#include "hmi_host.h"
#include "hostile_files.h"
#include "hud_terminal.h"
#include "temp_dir.h"
#include "test_pki.h"
#include "usb_sim_fixture.h"

namespace {

using vyn::test::Hostile;
using vyn::test::readFile;

const char kRt[] = "/fs/ram3/vyn-aa-native";
const char kHmi[] = "/var/opt/hmi/data/rw/CorvaneRT";
const char kHold[] = "trap 'exit 0' TERM\nwhile :; do sleep 0.1; done";

// How a program uses a name: read, written (created or rewritten), or only looked at (a switch
// whose presence is all that counts; anything standing there is "present").
// A record published by renaming a file of its own over the name (kReplace) takes the place of
// anything there but a folder.
enum Use { kRead, kWrite, kReplace, kPresence };

struct Name {
  std::string path;  // inside the sandbox
  Use use;
};

// Whether a program must say it cannot use the name. A FIFO and a folder are never usable as a
// file; a link is refused for writing (reading through one is harmless: the value is checked like
// any other). A 1 GiB file is a regular file: a writer rewrites or replaces it, a reader reads no
// more than its bound of it (a run that ends in time shows none reads it whole) and takes it
// like any file of bad content.
bool mustSay(Hostile kind, Use use) {
  if (use == kPresence) return false;
  if (use == kReplace) return kind == Hostile::folder;
  switch (kind) {
    case Hostile::fifo:
    case Hostile::folder:
      return true;
    case Hostile::link:
      return use == kWrite;
    case Hostile::sparse:
      return false;
  }
  return false;
}

// A file outside every folder the programs use: links point at it, and it must not change.
constexpr char kPrecious[] = "precious\n";

// Plants every name as `kind` inside `box`.
void plantAll(const vyn::test::Sandbox& box, Hostile kind, const std::vector<Name>& names,
              const std::string& victim) {
  for (const Name& n : names)
    ASSERT_TRUE(vyn::test::plantHostile(kind, box.host(n.path), victim)) << n.path;
}

// What every run must show: it ended in time, the victim is unchanged, every name is still what
// was planted (but those in `mayRemove`, which the run may remove or replace by a file of its
// own), and every name it could not use is named in its output.
void checkAfter(const vyn::test::Sandbox& box, Hostile kind, const std::vector<Name>& names,
                const std::string& victim, const std::string& out, bool inTime,
                const std::vector<std::string>& mayRemove = {}) {
  EXPECT_TRUE(inTime) << "it hung\n" << out;
  EXPECT_EQ(readFile(victim), kPrecious) << "written through a link\n" << out;
  for (const Name& n : names) {
    SCOPED_TRACE(n.path);
    bool removable = false;
    for (const std::string& r : mayRemove) removable = removable || r == n.path;
    struct stat st;
    const bool gone = lstat(box.host(n.path).c_str(), &st) != 0;
    if (!(removable && (gone || S_ISREG(st.st_mode)))) {
      EXPECT_TRUE(vyn::test::hostileStillThere(kind, box.host(n.path))) << out;
    }
    if (mustSay(kind, n.use)) {
      EXPECT_NE(out.find(n.path.substr(n.path.rfind('/') + 1)), std::string::npos)
          << "no line names it\n" << out;
    }
  }
}

}  // namespace

namespace vyn::test {
void PrintTo(Hostile k, std::ostream* os) { *os << hostileName(k); }
}  // namespace vyn::test

namespace {

class HostileFiles : public ::testing::TestWithParam<Hostile> {
 protected:
  void SetUp() override { VYN_REQUIRE_SANDBOX(); }
};

// ---- the supervisor ----

// The supervisor in its sandbox with `names` planted as `kind`: `prepare` adds switch files and
// stand-ins, `settled` tells when the run has come past the names. Then the stop, unless the
// supervisor has ended by itself.
void supervise(Hostile kind, const std::vector<Name>& names,
               const std::vector<std::string>& busOptions,
               const std::function<void(svp::Car&)>& prepare,
               const std::function<bool(const svp::Car&)>& settled,
               const std::vector<std::string>& mayRemove = {}) {
  svp::Bus bus(busOptions);
  svp::Car car;
  const std::string victim = car.box().root() + "/victim.txt";
  ASSERT_TRUE(vyn::test::writeFile(victim, kPrecious));
  car.installPhonePrograms("  exit 0");
  prepare(car);
  plantAll(car.box(), kind, names, victim);
  pid_t pid = car.start({bus.env()});
  bool done = false;
  for (int64_t end = svp::monoMs() + 60000; !done && svp::monoMs() < end; usleep(20000))
    done = settled(car);
  EXPECT_TRUE(done) << car.joined() << car.out();
  const bool ended = car.out().find("state=stopped") != std::string::npos;
  const bool stopped = ended ? car.box().wait(pid, 20000) == 0 : car.stop(20000) == 0;
  checkAfter(car.box(), kind, names, victim, car.logs(), stopped, mayRemove);
}

// A presenter that is ready at once and waits.
void presenterStandIn(svp::Car& car) {
  car.script("vyn_gpu_video", "touch http.ready\n" + std::string(kHold));
}

// A session with stand-ins for the presenter and the controller program: the supervisor's own
// files and the logs of the children it starts. The switch log and the accessory guard's log end
// the step they belong to, so each has a run of its own.
TEST_P(HostileFiles, SupervisorSession) {
  const std::string rt = kRt;
  supervise(GetParam(),
            {{rt + "/status.tmp", kWrite},
             {"/fs/ram3/vyn-aa-state.tmp", kWrite},
             {rt + "/peer.pin", kRead},
             {rt + "/shadow.path", kRead},
             {rt + "/wal.args", kRead},
             {rt + "/aa-audio", kRead},
             {rt + "/knob.log", kWrite},
             {rt + "/gpuvideo-1.log", kWrite},
             {rt + "/audio-keep.off", kPresence}},
            {"--accessory"},
            [](svp::Car& car) {
              presenterStandIn(car);
              car.script("vyn_knob", kHold);
              car.touch("gpu.mode");
            },
            // The first session is over, whatever its files did to it.
            [](const svp::Car& car) { return car.saw("starting_decoder/2"); });
}

// The session program's log, the picture rate file of the 1280-wide screen, which a refused
// presenter log would keep the session from reaching, and the log of the car audio connection's
// keeper, which a planted "aa-audio" would keep from starting.
TEST_P(HostileFiles, SupervisorSessionProgram) {
  const std::string rt = kRt;
  supervise(GetParam(),
            {{rt + "/capture-1.log", kWrite},
             {rt + "/video.fps", kWrite},
             {rt + "/audiokeep.log", kWrite}},
            {"--accessory"},
            [](svp::Car& car) {
              presenterStandIn(car);
              car.touch("gpusw.mode");
              car.touch("native1280");
              car.touch("aa-audio", "0xb8\n");
              car.script("sndlink", kHold);
            },
            [](const svp::Car& car) { return car.saw("starting_decoder/2"); });
}

// The media player's path with the car's own video-source program (hw mode) and the default mode
// with the frame consumer: the logs of the children each starts. Stand-ins for the stream server
// (ready at once), the player runner, the video-source program and the frame consumer.
void mediaPlayerStandIns(svp::Car& car) {
  car.script("vyn_pipe_server", "touch http.ready\n" + std::string(kHold));
  car.script("vyn_player_runner", kHold);
  car.script("vyn_hwvideo", "[ \"$1\" = --hmi-visible ] && exit 0\n" + std::string(kHold));
  car.script("vyn_frame_tool", kHold);
}

TEST_P(HostileFiles, SupervisorMediaPlayerLogs) {
  const std::string rt = kRt;
  supervise(GetParam(), {{rt + "/hwvideo-1.log", kWrite}, {rt + "/decoder-1.log", kWrite}},
            {"--accessory"},
            [](svp::Car& car) {
              mediaPlayerStandIns(car);
              car.touch("hw.mode");
            },
            [](const svp::Car& car) { return car.saw("starting_decoder/2"); });
  supervise(GetParam(), {{rt + "/frames.log", kWrite}}, {"--accessory"}, mediaPlayerStandIns,
            [](const svp::Car& car) { return car.saw("starting_decoder/2"); });
}

// A session over TLS through the real session program, with a phone given `phoneArgs` more and a
// presenter that holds the video FIFO open (the session program needs its reader), `names`
// planted as `kind`: the phone plugged once the supervisor waits for it, then the stop once
// `settled` (the supervisor, the session program's whole log) holds.
void tlsSession(Hostile kind, const std::vector<Name>& names,
                const std::vector<std::string>& phoneArgs,
                const std::function<bool(const svp::Car&, const std::string&)>& settled,
                const std::vector<std::string>& mayRemove = {}) {
  sim::TestPki& pki = sim::sharedTestPki();
  ASSERT_TRUE(pki.ok()) << pki.error();
  std::vector<std::string> args = {"--unplugged", "--bus", "1", "--dev", "4"};
  args.insert(args.end(), phoneArgs.begin(), phoneArgs.end());
  svp::Bus bus(args, {"SIM_AA_TLS_CERT=" + pki.phoneCert(), "SIM_AA_TLS_KEY=" + pki.phoneKey(),
                      "SIM_AA_TLS_CA=" + pki.caCert()});
  svp::Car car;
  const std::string victim = car.box().root() + "/victim.txt";
  ASSERT_TRUE(vyn::test::writeFile(victim, kPrecious));
  ASSERT_TRUE(car.installIdentity(pki.carCert(), pki.carKey(), pki.caCert()));
  car.installPhonePrograms("  exec '" + vyn::test::absBin("vyn_aa_native") + "' \"$@\"");
  car.script("vyn_gpu_video", "exec 3<>annexb.fifo\ntouch http.ready\n" + std::string(kHold));
  car.touch("gpu.mode");
  plantAll(car.box(), kind, names, victim);
  car.start({bus.env()});
  ASSERT_TRUE(car.waitFor("waiting_for_phone/0", 20000)) << car.logs();
  bus.plug();  // the phone switches to the accessory protocol, then the session runs over TLS
  // The session program's whole log (the fixture's shows the end of each only).
  auto session = [&] { return readFile(car.rt("capture-1.log")); };
  bool done = false;
  for (int64_t end = svp::monoMs() + 60000; !done && svp::monoMs() < end; usleep(20000))
    done = settled(car, session());
  EXPECT_TRUE(done) << car.joined() << car.logs();
  const bool stopped = car.stop(20000) == 0;
  checkAfter(car.box(), kind, names, victim, car.logs() + session(), stopped, mayRemove);
}

// The car's TLS identity, read by the session program when a phone over TLS reaches it: a file
// that cannot be used ends the session with a line instead of holding it. The files are read one
// after the other and the first failure ends the reading, so each has a run of its own beside a
// good identity.
TEST_P(HostileFiles, SessionProgramIdentity) {
  for (const char* file : {"cert.pem", "key.pem", "ca.pem"}) {
    SCOPED_TRACE(file);
    tlsSession(GetParam(), {{std::string(kRt) + "/" + file, kRead}}, {},
               [](const svp::Car& car, const std::string&) { return car.saw("draining/1"); });
  }
}

// The records the session program publishes from what the phone reports: the guidance record
// the cluster draws from and the now-playing file the controller bridge passes on, each replaced
// through a temporary name. The phone reports a track and a guidance status with a distance; the
// run ends once the session program has logged both.
TEST_P(HostileFiles, SessionProgramRecords) {
  const std::string rt = kRt;
  vyn::test::TempDir scripts("vyn-hostile-nav");
  ASSERT_TRUE(vyn::test::writeFile(scripts.file("nav.script"),
                                   "0 status 1\n50 distance 300 300 1\n"));
  tlsSession(GetParam(),
             {{rt + "/nav.state", kReplace},
              {rt + "/nav.state.tmp", kWrite},
              {"/fs/ram3/vyn-aa-nowplaying", kReplace},
              {"/fs/ram3/vyn-aa-nowplaying.tmp", kWrite}},
             {"--now-playing", "Title|Artist|Album", "--nav", scripts.file("nav.script")},
             [](const svp::Car&, const std::string& log) {
               return log.find("now playing: 'Title'") != std::string::npos &&
                      log.find("dist=300m") != std::string::npos;
             },
             {rt + "/nav.state", "/fs/ram3/vyn-aa-nowplaying"});
}

// The switch ran (or was refused) and its log was judged.
TEST_P(HostileFiles, SupervisorSwitchLog) {
  supervise(GetParam(), {{std::string(kRt) + "/switch.log", kWrite}}, {},
            [](svp::Car& car) {
              presenterStandIn(car);
              car.touch("gpu.mode");
            },
            [](const svp::Car& car) {
              return car.saw("unsupported_device/0") || car.saw("starting_decoder/1");
            });
}

// Either the guard is refused and the supervisor ends by itself, or it runs and waits.
TEST_P(HostileFiles, SupervisorGuardLog) {
  supervise(GetParam(), {{std::string(kRt) + "/window.log", kWrite}}, {"--unplugged"},
            [](svp::Car&) {},
            [](const svp::Car& car) {
              return car.saw("waiting_for_phone/0") ||
                     car.out().find("state=stopped") != std::string::npos;
            });
}

// The ready file of the video path, removed before each presenter start: whatever cannot be
// removed there (a folder) must not be taken for a ready presenter.
TEST_P(HostileFiles, SupervisorReadyFile) {
  const std::string ready = std::string(kRt) + "/http.ready";
  supervise(GetParam(), {{ready, kReplace}}, {"--accessory"},
            [](svp::Car& car) {
              presenterStandIn(car);
              car.touch("gpu.mode");
            },
            [](const svp::Car& car) {
              return car.saw("starting_decoder/2") ||
                     car.out().find("http.ready cannot be") != std::string::npos;
            },
            {ready});
}

// The switches whose presence chooses the modes at the start (the picture path, the 1280-wide
// screen, CarPlay, the picture rates, the prompt's own connection, the audio keeper): whatever
// stands there is present, and none is opened; and the number switch read in that mode.
TEST_P(HostileFiles, SupervisorPresenceSwitches) {
  const std::string rt = kRt;
  std::vector<Name> names;
  for (const char* n : {"gpusw.mode", "native1280", "carplay.on", "carplay.fps60", "n1280.fps60",
                        "fps60", "prompt-split.off", "audio-keep.force"})
    names.push_back({rt + "/" + n, kPresence});
  names.push_back({rt + "/n1280.window", kRead});  // a number switch of the same mode
  supervise(GetParam(), names, {"--accessory"},
            [](svp::Car& car) {
              presenterStandIn(car);
              car.script("vyn_carplay", kHold);
              car.touch("aa-audio", "0xb8\n");
              car.script("sndlink", kHold);
            },
            [](const svp::Car& car) {
              return car.saw("starting_decoder/2") &&
                     car.out().find("CarPlay on: an iPhone starts vyn_carplay") != std::string::npos;
            });
}

// The log of the clean-up of a route left built by an earlier run, made at the start.
TEST_P(HostileFiles, SupervisorCleanupLog) {
  supervise(GetParam(), {{std::string(kRt) + "/sndlink-cleanup.log", kWrite}}, {"--unplugged"},
            [](svp::Car& car) {
              car.touch("aa-audio", "0xb8\n");
              car.touch("audio-route.built");
              car.script("sndlink", "exit 0");
            },
            [](const svp::Car& car) {
              return car.saw("waiting_for_phone/0") ||
                     car.out().find("state=stopped") != std::string::npos;
            });
}

// ---- the CarPlay program ----

// What a run of the CarPlay link check printed, and whether it ended in time.
struct StepsRun {
  std::string out;
  bool inTime = false;
};

// The CarPlay link check in a sandbox with the chip mounted, against the simulated iPhone
// given `phoneOptions`, with `names` planted as `kind`; `run` runs them.
void carplayWith(Hostile kind, const std::vector<std::string>& phoneOptions,
                 const std::vector<Name>& names, const std::vector<std::string>& mayRemove,
                 const std::function<StepsRun(vyn::test::Sandbox&, vyn::test::SimIphone&,
                                              vyn::test::AcpChip&)>& run) {
  vyn::test::SimIphone phone(phoneOptions);
  vyn::test::AcpChip chip(phone.dir());
  ASSERT_EQ(chip.error(), "");
  vyn::test::Sandbox box;
  ASSERT_EQ(box.run({"/bin/true"}).status, 0);  // makes the sandbox's folders
  const std::string victim = box.root() + "/victim.txt";
  ASSERT_TRUE(vyn::test::writeFile(victim, kPrecious));
  const std::string state = box.host(std::string(kHmi) + "/carplay");
  ASSERT_EQ(0, system(("mkdir -m 700 -p '" + state + "'").c_str()));
  plantAll(box, kind, names, victim);
  const StepsRun r = run(box, phone, chip);
  checkAfter(box, kind, names, victim, r.out, r.inTime, mayRemove);
}

// The iPhone pairs after one "Pending" and then refuses the accessory: the flag that asks the
// driver to answer "Trust" (set while the iPhone asks, removed after it) and the first file of the
// pair record in the state directory (read, then written by renaming a file of its own over it).
TEST_P(HostileFiles, CarplayPairing) {
  VYN_REQUIRE_ACP_CHIP();
  const std::string trust = "/fs/ram3/vyn-carplay-trust";
  const std::string record = std::string(kHmi) + "/carplay/pair-host-id";
  carplayWith(GetParam(), {"--pending", "1", "--iap2-refuse"}, {{trust, kWrite}, {record, kReplace}},
              {trust, record},
              [](vyn::test::Sandbox& box, vyn::test::SimIphone& phone, vyn::test::AcpChip& chip) {
                auto r = chip.run(box, {vyn::test::absTestBin("cp_link_check")}, {}, {phone.env()}, 120000);
                StepsRun s{r.out + r.err, r.status >= 0};
                EXPECT_NE(s.out.find("pair: asking the iPhone"), std::string::npos) << s.out;
                return s;
              });
}

// The flag the program sets when the iPhone rejects an identification that offers route guidance:
// anything standing at its name counts as set (the link too, whose target is outside the
// sandbox's view), so the identification goes without route guidance (the iPhone rejects that
// one too, which ends the session) and nothing is written there.
TEST_P(HostileFiles, CarplayNavRejected) {
  VYN_REQUIRE_ACP_CHIP();
  const std::string flag = "/fs/ram3/vyn-carplay-nav.rejected";
  carplayWith(GetParam(), {"--iap2-reject", "1"}, {{flag, kPresence}}, {},
              [](vyn::test::Sandbox& box, vyn::test::SimIphone& phone, vyn::test::AcpChip& chip) {
                auto r = chip.run(box, {vyn::test::absTestBin("cp_link_check")}, {}, {phone.env()},
                                  120000);
                StepsRun s{r.out + r.err, r.status >= 0};
                EXPECT_NE(s.out.find("iap2: identification without route guidance"),
                          std::string::npos) << s.out;
                EXPECT_EQ(s.out.find("iap2: identification with route guidance"),
                          std::string::npos) << s.out;
                return s;
              });
}

// The records a CarPlay session publishes from what the iPhone reports (the guidance record, the
// now-playing file and the media flag, each replaced through its temporary name) and removes at
// its start and end: the iPhone reports a track that plays and a guidance status, then waits
// until the run has logged both.
TEST_P(HostileFiles, CarplayRecords) {
  VYN_REQUIRE_ACP_CHIP();
  const std::string rt = kRt;
  vyn::test::TempDir scripts("vyn-hostile-cp");
  ASSERT_TRUE(vyn::test::writeFile(scripts.file("nav.txt"),
                                   "0 nowplaying title=Title artist=Artist state=1\n"
                                   "0 maneuver index=0 type=2 road=\"Hauptweg\"\n"
                                   "0 route state=1 dist=800 text=\"800 m\" index=0\n"
                                   "0 wait go\n"
                                   "0 end\n"));
  carplayWith(
      GetParam(), {"--nav", scripts.file("nav.txt")},
      {{rt + "/nav.state", kReplace},
       {rt + "/nav.state.tmp", kWrite},
       {"/fs/ram3/vyn-aa-nowplaying", kReplace},
       {"/fs/ram3/vyn-aa-nowplaying.tmp", kWrite},
       {"/fs/ram3/vyn-aa-media", kReplace},
       {"/fs/ram3/vyn-aa-media.tmp", kWrite}},
      {rt + "/nav.state", "/fs/ram3/vyn-aa-nowplaying", "/fs/ram3/vyn-aa-media"},
      [](vyn::test::Sandbox& box, vyn::test::SimIphone& phone, vyn::test::AcpChip& chip) {
        const std::string log = box.root() + "/steps.log";
        const pid_t pid = chip.start(box, {vyn::test::absTestBin("cp_link_check")}, {}, {phone.env()}, log);
        EXPECT_GT(pid, 0);
        if (pid <= 0) return StepsRun{};
        bool seen = false;
        for (int64_t end = svp::monoMs() + 60000; !seen && svp::monoMs() < end; usleep(20000)) {
          const std::string out = readFile(log);
          seen = out.find("iap2: route guidance: state 1 ") != std::string::npos &&
                 out.find("iap2: playback state 1") != std::string::npos &&
                 out.find("iap2: now playing 'Title'") != std::string::npos;
        }
        EXPECT_TRUE(seen) << readFile(log);
        EXPECT_TRUE(vyn::test::writeFile(phone.dir() + "/go", ""));
        const bool inTime = box.wait(pid, 60000) == 0;
        return StepsRun{readFile(log), inTime};
      });
}

// ---- sndlink: the route markers ----

// Builds refused and then granted, for the media connection and the prompt's: each marker written
// (the failed one, then the built one) and the failed one removed on the way.
TEST_P(HostileFiles, SndlinkMarkers) {
  const Hostile kind = GetParam();
  const std::string rt = kRt;
  const std::vector<Name> names = {{rt + "/audio-route.built", kWrite},
                                   {rt + "/audio-route.failed", kWrite},
                                   {rt + "/audio-prompt.built", kWrite},
                                   {rt + "/audio-prompt.failed", kWrite}};
  struct Run {
    const char* answer;
    std::vector<std::string> env;
  } runs[] = {{"9 0102", {}}, {"d - echo", {}}, {"9 0102", {"VYN_PROMPT_CONN=0xb8"}},
              {"d - echo", {"VYN_PROMPT_CONN=0xb8"}}};
  std::string out;
  bool inTime = true;
  vyn::test::Sandbox box;
  ASSERT_EQ(box.run({"/bin/true"}).status, 0);  // makes the sandbox's folders
  const std::string victim = box.root() + "/victim.txt";
  ASSERT_TRUE(vyn::test::writeFile(victim, kPrecious));
  plantAll(box, kind, names, victim);
  for (const Run& r : runs) {
    vyn::test::TempDir d("vyn-hostile-bus");
    vyn::sim::CarBus bus(d.path());
    for (const std::string& l : {std::string("device 0110 03.01 31.01"),
                                 "rule 0110 03 53 6 -> " + std::string(r.answer)})
      ASSERT_TRUE(bus.command(l)) << l;
    ASSERT_TRUE(bus.start());
    std::vector<std::string> env = r.env;
    env.push_back("SIM_DIR=" + d.path());
    auto res = box.run({vyn::test::binDir() + "/sndlink", "-b", "0xb8"}, env, 30000);
    inTime = inTime && res.status >= 0;
    out += res.out + res.err;
  }
  // A granted build removes the failed marker of its connection: whatever stood there.
  checkAfter(box, kind, names, victim, out, inTime,
             {rt + "/audio-route.failed", rt + "/audio-prompt.failed"});
}

// ---- vyn_cluster: what it reads ----

std::string clusterRun(vyn::test::Sandbox& box, const std::string& sim, bool* inTime,
                       const std::string& layout = "j40") {
  vyn::sim::registerHudTerminal();
  vyn::sim::CarBus bus(sim);
  EXPECT_TRUE(bus.command("hud " + layout));
  EXPECT_TRUE(bus.start());
  const std::string log = box.root() + "/cluster.log";
  pid_t pid = box.start({vyn::test::binDir() + "/vyn_cluster"}, {"SIM_DIR=" + sim}, log);
  // Past the set-up (layout probe or map) and a few turns of the drawing loop.
  EXPECT_TRUE(vyn::test::waitForText(log, "[cluster] texts as ", 30000)) << readFile(log);
  usleep(1500 * 1000);
  *inTime = box.signal(pid, SIGTERM) && box.wait(pid, 20000) == 0;
  return readFile(log);
}

void clusterFolders(vyn::test::Sandbox& box, std::string* sim) {
  *sim = box.root() + "/sim";
  ASSERT_EQ(0, mkdir(sim->c_str(), 0755));
  for (const char* d : {kRt, kHmi})
    ASSERT_EQ(0, system(("mkdir -p '" + box.host(d) + "'").c_str()));
}

// vyn_cluster with `names` planted as `kind` (and a current record first when `record`).
void clusterWith(Hostile kind, const std::vector<Name>& names, bool record,
                 const std::string& layout, const std::vector<std::string>& mayRemove = {}) {
  vyn::test::Sandbox box;
  std::string sim;
  clusterFolders(box, &sim);
  const std::string victim = box.root() + "/victim.txt";
  ASSERT_TRUE(vyn::test::writeFile(victim, kPrecious));
  if (record) {
    ASSERT_TRUE(vyn::test::writeFile(
        box.host(std::string(kRt) + "/nav.state"),
        "seq=1\nstatus=1\ntype=8\ndist_m=300\ndist_text=300\nunit=1\nroad=Hauptweg\nlanes=\n"));
  }
  plantAll(box, kind, names, victim);
  bool inTime = false;
  std::string out = clusterRun(box, sim, &inTime, layout);
  checkAfter(box, kind, names, victim, out, inTime, mayRemove);
}

// The small layout: the cluster refuses the layout probe, and the text fields come from
// cluster.fields, which the field check publishes anew (by renaming a file of its own over it).
TEST_P(HostileFiles, ClusterInputs) {
  const std::string hmi = kHmi;
  clusterWith(GetParam(),
              {{std::string(kRt) + "/nav.state", kRead},
               {hmi + "/cluster.map", kRead},
               {hmi + "/cluster.inst", kRead},
               {hmi + "/cluster.fields", kRead},
               {hmi + "/cluster.countdown.off", kPresence}},
              false, "small", {hmi + "/cluster.fields"});
}

// The session state is read only while a current record asks for guidance.
TEST_P(HostileFiles, ClusterSessionState) {
  clusterWith(GetParam(), {{"/fs/ram3/vyn-aa-state", kRead}}, true, "j40");
}

// The demo file's presence switches the demo on, so it has a run of its own.
TEST_P(HostileFiles, ClusterDemoFile) {
  clusterWith(GetParam(), {{"/fs/ram3/vyn-cluster-demo", kRead}}, false, "j40");
}

void presenterWith(Hostile kind, const std::vector<Name>& names);

// ---- the presenter: the HMI's markers, the session state and the flash copy of its log ----

// vyn_gpu_video on the software path with a writer on its FIFO that sends one delimiter, past
// its start and a few turns of its loop, then SIGTERM. The wait file is removed at the start
// (whatever it was); the flash copy of the log and the ready file are cut on open.
TEST_P(HostileFiles, PresenterFiles) {
  presenterWith(GetParam(), {{"/fs/ram3/vyn-aa-state", kRead},
                             {"/fs/ram3/vyn-aa-videowait", kPresence},
                             {std::string(kHmi) + "/logs/gpuraw-last.log", kWrite},
                             {std::string(kRt) + "/http.ready", kWrite}});
}

// The HMI's hidden marker and the parking camera's marker keep the window hidden (their presence,
// and the camera's age, are all that count), so that the session state is not looked at: a run
// of their own.
TEST_P(HostileFiles, PresenterWindowMarkers) {
  presenterWith(GetParam(),
                {{"/fs/ram3/vyn-aa-hidden", kPresence}, {"/fs/ram3/vyn-aa-pdc", kPresence}});
}

void presenterWith(Hostile kind, const std::vector<Name>& names) {
  const std::string rt = kRt;
  vyn::test::Sandbox box;
  const std::string sim = box.root() + "/sim";
  ASSERT_EQ(0, mkdir(sim.c_str(), 0755));
  ASSERT_EQ(0, system(("mkdir -p '" + box.host(kRt) + "'").c_str()));
  const std::string victim = box.root() + "/victim.txt";
  ASSERT_TRUE(vyn::test::writeFile(victim, kPrecious));
  const std::string fifo = box.host(rt + "/annexb.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  ASSERT_TRUE(vyn::test::writeFile(box.host(rt + "/gpu.bootwait"), "0\n"));
  ASSERT_TRUE(vyn::test::writeFile(box.host(rt + "/gpulog.flash"), ""));
  plantAll(box, kind, names, victim);
  const std::string log = sim + "/presenter.log";
  pid_t pid = box.start({vyn::test::binDir() + "/vyn_gpu_video", "--fifo", "annexb.fifo",
                         "--ready", "http.ready", "--sw"},
                        {"SIM_DIR=" + sim, "LD_LIBRARY_PATH=/opt/sys/lib"}, log, kRt);
  ASSERT_TRUE(vyn::test::waitForText(log, "waiting for annexb.fifo", 20000)) << readFile(log);
  int fd = -1;
  for (int64_t end = svp::monoMs() + 20000; fd < 0 && svp::monoMs() < end; usleep(20000))
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << readFile(log);
  static const unsigned char kDelimiter[] = {0, 0, 0, 1, 0x09, 0xF0};
  EXPECT_EQ(write(fd, kDelimiter, sizeof kDelimiter), static_cast<ssize_t>(sizeof kDelimiter));
  usleep(1500 * 1000);
  const bool inTime = box.signal(pid, SIGTERM) && box.wait(pid, 20000) == 0;
  close(fd);
  checkAfter(box, kind, names, victim, readFile(log), inTime, {"/fs/ram3/vyn-aa-videowait"});
}

// ---- the HMI plug-ins: their markers, the session state they show and their logs ----

// The entry and car-data plug-ins in the HMI host on its virtual clock with `names` planted: the
// page opened (which asks for a session and, with none running, starts the installation's boot
// script, a stand-in here), a few seconds of its checks, the page left, then the host's own stop.
// `running`: a fresh state file of a running session, kept fresh. The plug-ins' logs have no
// other place for a line about themselves; the markers the entry plug-in takes or sets may be
// removed or made anew.
void hmiWith(Hostile kind, const std::vector<Name>& names, bool running) {
  const std::string state = "/fs/ram3/vyn-aa-state";
  vyn::test::HmiHost h;
  h.script("boot.sh", "exit 0");
  const std::string victim = h.box().root() + "/victim.txt";
  ASSERT_TRUE(vyn::test::writeFile(victim, kPrecious));
  if (running) {
    ASSERT_TRUE(vyn::test::writeFile(h.host(state), "state=running\nphone=1\nsession=1\n"));
  }
  plantAll(h.box(), kind, names, victim);
  ASSERT_TRUE(h.start({vyn::test::hmi::entryPluginV(), vyn::test::hmi::cardataPluginV()}))
      << h.output();
  auto fresh = [&] {
    if (running) h.ok("age " + state + " 0");
  };
  fresh();
  h.ok("focus Corvane 10");
  for (int i = 0; i < 3; ++i) {
    h.ok("advance 2000");
    fresh();
  }
  h.ok("focus Corvane 0");
  h.ok("advance 2000");
  const bool inTime = h.stop() == 0;
  std::string out = h.output() + h.log();
  for (const char* f : {"/fs/ram3/vyn-aa-plugin.log", "/fs/ram3/vyn-carlive.log"}) {
    struct stat st;
    if (lstat(h.host(f).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20))
      out += readFile(h.host(f));
  }
  checkAfter(h.box(), kind, names, victim, out, inTime,
             {"/fs/ram3/vyn-aa-hidden", "/fs/ram3/vyn-aa-request", "/fs/ram3/vyn-aa-leave",
              "/fs/ram3/vyn-aa-navkey", "/fs/ram3/vyn-aa-hmi-nav", "/fs/ram3/vyn-aa-return"});
}

TEST_P(HostileFiles, HmiPlugins) {
  hmiWith(GetParam(),
          {{"/fs/ram3/vyn-aa-state", kRead},
           {"/fs/ram3/vyn-aa-hidden", kPresence},
           {"/fs/ram3/vyn-aa-request", kPresence},
           {"/fs/ram3/vyn-aa-leave", kPresence},
           {"/fs/ram3/vyn-aa-navkey", kPresence},
           {"/fs/ram3/vyn-aa-navdown", kPresence},
           {"/fs/ram3/vyn-aa-hmi-nav", kPresence},
           {"/fs/ram3/vyn-aa-return", kPresence},
           {std::string(kRt) + "/pdc-nav.off", kPresence}},
          false);
}

// Their logs, where the lines about the other names go.
TEST_P(HostileFiles, HmiPluginLogs) {
  hmiWith(GetParam(),
          {{"/fs/ram3/vyn-aa-plugin.log", kPresence}, {"/fs/ram3/vyn-carlive.log", kPresence}},
          false);
}

// The presenter's wait file is read only while a session runs.
TEST_P(HostileFiles, HmiPluginsWaitFile) {
  hmiWith(GetParam(), {{"/fs/ram3/vyn-aa-videowait", kRead}}, true);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileFiles, ::testing::ValuesIn(vyn::test::kHostileKinds),
                         [](const ::testing::TestParamInfo<Hostile>& i) {
                           return std::string(vyn::test::hostileName(i.param));
                         });

}  // namespace
