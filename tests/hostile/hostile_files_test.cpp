// The names the programs share in /fs/ram3, the runtime folder and the HMI's data folder, each
// planted as a FIFO nobody opens, a link to a file outside, a 1 GiB sparse file and a folder, with
// the programs that use it run against it in the sandbox. One run per program and kind with every
// name of that program planted at once shows any hang; the names whose refusal ends a step early
// have runs of their own. Nothing may hang (each program ends, or stops on SIGTERM, within its
// limit), nothing outside the folders may change, what was planted stays as it was, and a name
// that cannot be used gives a line that names it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "carbus_sim.h"
#include "file_wait.h"
#include "hostile_files.h"
#include "hud_terminal.h"
#include "car_fixture.h"
#include "test_pki.h"

namespace {

using vyn::test::Hostile;
using vyn::test::readFile;

const char kRt[] = "/fs/ram3/vyn-aa-native";
const char kHmi[] = "/var/opt/hmi/data/rw/CorvaneRT";
const char kHold[] = "trap 'exit 0' TERM\nwhile :; do sleep 0.1; done";

// How a program uses a name: read, written (created or rewritten), or only looked at (a switch
// whose presence is all that counts; anything standing there is "present").
enum Use { kRead, kWrite, kPresence };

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
               const std::function<bool(const svp::Car&)>& settled) {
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
  checkAfter(car.box(), kind, names, victim, car.logs(), stopped);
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

// The session program's log and the picture rate file of the 1280-wide screen, which a refused
// presenter log would keep the session from reaching.
TEST_P(HostileFiles, SupervisorSessionProgram) {
  const std::string rt = kRt;
  supervise(GetParam(), {{rt + "/capture-1.log", kWrite}, {rt + "/video.fps", kWrite}},
            {"--accessory"},
            [](svp::Car& car) {
              presenterStandIn(car);
              car.touch("gpusw.mode");
              car.touch("native1280");
            },
            [](const svp::Car& car) { return car.saw("starting_decoder/2"); });
}

// The car's TLS identity, read by the session program when a phone over TLS reaches it: a file
// that cannot be used ends the session with a line instead of holding it. The files are read one
// after the other and the first failure ends the reading, so each has a run of its own beside a
// good identity.
TEST_P(HostileFiles, SessionProgramIdentity) {
  sim::TestPki& pki = sim::sharedTestPki();
  ASSERT_TRUE(pki.ok()) << pki.error();
  for (const char* file : {"cert.pem", "key.pem", "ca.pem"}) {
    SCOPED_TRACE(file);
    const std::vector<Name> names = {{std::string(kRt) + "/" + file, kRead}};
    svp::Bus bus({"--unplugged", "--bus", "1", "--dev", "4"},
                 {"SIM_AA_TLS_CERT=" + pki.phoneCert(), "SIM_AA_TLS_KEY=" + pki.phoneKey(),
                  "SIM_AA_TLS_CA=" + pki.caCert()});
    svp::Car car;
    const std::string victim = car.box().root() + "/victim.txt";
    ASSERT_TRUE(vyn::test::writeFile(victim, kPrecious));
    ASSERT_TRUE(car.installIdentity(pki.carCert(), pki.carKey(), pki.caCert()));
    car.installPhonePrograms("  exec '" + vyn::test::absBin("vyn_aa_native") + "' \"$@\"");
    // A presenter that holds the video FIFO open (the session program needs its reader).
    car.script("vyn_gpu_video", "exec 3<>annexb.fifo\ntouch http.ready\n" + std::string(kHold));
    car.touch("gpu.mode");
    plantAll(car.box(), GetParam(), names, victim);
    car.start({bus.env()});
    ASSERT_TRUE(car.waitFor("waiting_for_phone/0", 20000)) << car.logs();
    bus.plug();  // the phone switches to the accessory protocol, then the session runs over TLS
    EXPECT_TRUE(car.waitFor("draining/1", 60000)) << car.joined() << car.logs();
    const bool stopped = car.stop(20000) == 0;
    checkAfter(car.box(), GetParam(), names, victim, car.logs(), stopped);
  }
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

INSTANTIATE_TEST_SUITE_P(Kinds, HostileFiles, ::testing::ValuesIn(vyn::test::kHostileKinds),
                         [](const ::testing::TestParamInfo<Hostile>& i) {
                           return std::string(vyn::test::hostileName(i.param));
                         });

}  // namespace
