// The program in the sandbox against vyn_sim_iphone: the CarPlay request, the phone's return,
// its configuration, the attaches and the five pipes; the car's iPod handler ended when it holds
// the iPhone (and only then); another Apple device left alone; the unplug (cp_link_check, the
// program with its test hooks). vyn_carplay itself: usage errors, no chip, --stop-after usb and
// video, sessions ended by SIGTERM or the unplug while the FIFO's reader has stopped reading, and
// a failing audio library that leaves the picture running (program_run.py for the AirPlay side).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "acp_chip_fixture.h"
#include "child_process.h"
#include "file_wait.h"
#include "h264_streams.h"
#include "json_field.h"
#include "sandbox_runner.h"
#include "tap_run.h"
#include "text_count.h"
#include "usb_sim_fixture.h"

namespace {

using vyn::test::absBin;
using vyn::test::absTestBin;
using vyn::test::AcpChip;
using vyn::test::countOf;
using vyn::test::has;
using vyn::test::readFile;
using vyn::test::Sandbox;
using vyn::test::SimIphone;

// No real-time audio threads on the shared machine.
const char kNoRealTime[] = "VYN_CP_AUDIO_RT=0";

struct Row {
  const char* name;
  std::vector<std::string> phone;  // vyn_sim_iphone's options
  bool formatRequest;              // 0x84 on the bus
  const char* sizeData;            // SET_NTB_INPUT_SIZE's data on the bus
  const char* summary;             // cp_link_check's line
};

TEST(CpProgram, TheIphoneSwitchedAndItsFivePipesOpen) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  const Row rows[] = {
      {"16-bit blocks only", {}, false, "data=00400000 -> ok",
       "cp_link_check: MAC be:2f:40:a1:c6:d3 (from the phone), input size 16384, NCM buffers 18432"},
      {"32-bit blocks offered, in-max 8192", {"--formats", "3", "--in-max", "8192"}, true,
       "data=00200000 -> ok",
       "cp_link_check: MAC be:2f:40:a1:c6:d3 (from the phone), input size 8192, NCM buffers 10240"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The iPhone's iAP2 side refuses the accessory: the steps end once the carkit stream is there.
    std::vector<std::string> options = row.phone;
    options.push_back("--iap2-refuse");
    SimIphone phone(options);
    // The bus file the supervisor's `usb` stand-in reads: the iPhone before the switch.
    EXPECT_TRUE(phone.waitBus("bus=1 dev=2 vid=05ac pid=12a8 class=00 iface=0:06/01/01,1:ff/f0/00\n"))
        << phone.busFile();
    AcpChip chip(phone.dir());
    ASSERT_EQ(chip.error(), "");
    Sandbox box;
    auto r = chip.run(box, {absTestBin("cp_link_check")}, {}, {phone.env()}, 60000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string& out = r.out;
    for (const char* line : {
             "vyn_carplay: 1280x480 at 60 fps, state in /var/opt/hmi/data/rw/CorvaneRT/carplay\n",
             "acp: certificate ",
             "usb: waiting up to 60 s for an iPhone\n",
             "usb: 05ac:12a8 device 2 configuration 1 interface 0\n",
             "usb: CarPlay request (vendor 0x52): result 0, 1 byte(s) back\n",
             "usb: 05ac:12a8 device 3 configuration 1 interface 1\n",
             "usb: CarPlay configuration 2: multiplexor interface 1, NCM interfaces 2 / 3\n",
             "usb: NCM MAC address be2f40a1c6d3\n",
             "usb: select configuration 2: OK\n",
             "usb: interface 1 pipes 84 in / 05 out: open\n",
             "usb: NCM notifications 86: open\n",
             "usb: NCM data interface 3 alternate 1: OK\n",
             "usb: interface 3 pipes 87 in / 08 out: open\n",
             "vyn_carplay: over\n",
         })
      EXPECT_TRUE(has(out, line)) << line << "\n" << out;
    EXPECT_TRUE(has(out, row.summary)) << out;
    EXPECT_EQ(has(out, "usb: NCM 16-bit format: set"), row.formatRequest) << out;
    // ... and after it, in its CarPlay configuration.
    EXPECT_EQ(phone.busFile(),
              "bus=1 dev=3 vid=05ac pid=12a8 class=00 iface=0:06/01/01,1:ff/fe/02,2:02/0d/00,"
              "3:0a/00/01\n");
    const std::string bus = phone.log();
    EXPECT_EQ(countOf(bus, "carplay request dev=2 value=0 index=4"), 1u) << bus;
    EXPECT_TRUE(has(bus, "select-configuration dev=3 configuration=2 -> 0")) << bus;
    for (const char* a : {"configuration=2 interface=1 -> ok", "configuration=2 interface=3 -> ok",
                          "configuration=2 interface=2 -> ok"})
      EXPECT_TRUE(has(bus, a)) << a << "\n" << bus;
    EXPECT_TRUE(has(bus, "ncm request=80 value=0 index=2 length=28 data= -> ok")) << bus;
    EXPECT_EQ(has(bus, "ncm request=84 value=0 index=2"), row.formatRequest) << bus;
    EXPECT_TRUE(has(bus, std::string("ncm request=86 value=0 index=2 length=4 ") + row.sizeData))
        << bus;
    // The request went before the phone's return, the requests after it.
    EXPECT_LT(bus.find("carplay request"), bus.find("arrive bus=1 dev=3"));
    EXPECT_LT(bus.find("arrive bus=1 dev=3"), bus.find("ncm request=80"));
  }
}

// The iPod handlers: one holds the iPhone (bus 1, device 2), one waits for device 20 and one
// for bus 10 (numbers that a text match would take for the iPhone's). A pidin ahead on the path
// notes the descriptors it got before it runs the real one. The script runs from a file: a shell
// with the handlers' words on its own command line would look like one of them.
const char kHandlers[] = R"SH(
set -u
mkdir -p /fs/ram3/bin
printf '#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink "$f"; done > /fs/ram3/pidin-fds.txt\nexec /opt/sys/bin/pidin "$@"\n' > /fs/ram3/bin/pidin
chmod 755 /fs/ram3/bin/pidin
"$HANDLER" -dipod busno=1 devno=2 $STUBBORN > /fs/ram3/h1.log 2>&1 & h1=$!
"$HANDLER" -dipod busno=1 devno=20 > /fs/ram3/h2.log 2>&1 & h2=$!
"$HANDLER" -dipod busno=10 devno=2 > /fs/ram3/h3.log 2>&1 & h3=$!
while ! grep -q "interface 1" /fs/ram3/h1.log; do sleep 0.02; done
while ! grep -q watching /fs/ram3/h2.log || ! grep -q watching /fs/ram3/h3.log; do sleep 0.02; done
echo "holder=$h1"
PATH=/fs/ram3/bin:$PATH "$STEPS"; echo "steps=$?"
kill -0 $h1 2>/dev/null && echo "h1 alive"
kill -0 $h2 && echo "h2 alive"
kill -0 $h3 && echo "h3 alive"
kill $h2 $h3
wait $h1; echo "h1=$?"
)SH";

TEST(CpProgram, TheIpodHandlerHoldingTheIphoneIsEndedAndNoOther) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  struct Case {
    const char* name;
    const char* stubborn;
    bool killed;
  };
  for (const Case& c :
       {Case{"it ends on SIGTERM", "", false}, Case{"it ignores SIGTERM", "stubborn", true}}) {
    SCOPED_TRACE(c.name);
    SimIphone phone({"--iap2-refuse"});
    AcpChip chip(phone.dir());
    ASSERT_EQ(chip.error(), "");
    Sandbox box;
    auto r = chip.run(box, {"sh", "-c", "printf '%s' \"$SCRIPT\" > /fs/ram3/t.sh && exec sh /fs/ram3/t.sh"},
                     {phone.env(), std::string("SCRIPT=") + kHandlers, "HANDLER=" + absBin("vyn_sim_ipod_handler"),
                      "STEPS=" + absTestBin("cp_link_check"), std::string("STUBBORN=") + c.stubborn},
                     {}, 90000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string& out = r.out;
    // Only the one that holds the iPhone, once: the attach succeeds right after.
    EXPECT_EQ(countOf(out, "usb: ending the car's iPod handler: "), 1u) << out;
    EXPECT_EQ(countOf(out, " -dipod busno=1 devno=2"), 1u) << out;
    EXPECT_FALSE(has(out, "busno=1 devno=20")) << out;
    EXPECT_FALSE(has(out, "busno=10")) << out;
    EXPECT_EQ(has(out, "still there: SIGKILL"), c.killed) << out;
    EXPECT_TRUE(has(out, "usb: interface 0 free now")) << out;
    EXPECT_TRUE(has(out, "usb: interface 3 pipes 87 in / 08 out: open")) << out;
    EXPECT_TRUE(has(out, "steps=1\n")) << out;
    EXPECT_FALSE(has(out, "h1 alive")) << out;
    EXPECT_TRUE(has(out, "h2 alive\nh3 alive\n")) << out;
    EXPECT_TRUE(has(out, c.killed ? "h1=137" : "h1=0")) << out;
    // pidin ran with no descriptor of the program's: no socket to the USB stack, for one.
    const std::string fds = readFile(box.host("/fs/ram3/pidin-fds.txt"));
    EXPECT_FALSE(fds.empty());
    EXPECT_FALSE(has(fds, "socket:")) << fds;
  }
}

TEST(CpProgram, AnotherAppleDeviceIsLeftAloneAndTheUnplugEndsTheSteps) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  SimIphone phone({"--apple-other", "--iap2-refuse"});
  AcpChip chip(phone.dir());
  ASSERT_EQ(chip.error(), "");
  Sandbox box;
  const std::string log = box.root() + "/steps.log";
  pid_t pid = chip.start(box, {absTestBin("cp_link_check"), "--stop-after", "usb", "--seconds", "120"},
                         {}, {phone.env()}, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(vyn::test::waitForText(log, "vyn_carplay: step reached; ending in 120 s", 60000))
      << readFile(log);
  std::string out = readFile(log);
  EXPECT_TRUE(has(out, "usb: 05ac:1395 device 2 configuration 1 interface 0")) << out;
  EXPECT_TRUE(
      has(out, "usb: the iPhone re-connected (2 device numbers seen), using device 3")) << out;
  std::string bus = phone.log();
  EXPECT_FALSE(has(bus, "carplay request to a device that is no iPhone")) << bus;
  EXPECT_EQ(countOf(bus, "carplay request dev=3"), 1u) << bus;
  phone.unplug();
  EXPECT_EQ(box.wait(pid, 30000), 1) << readFile(log);
  out = readFile(log);
  EXPECT_EQ(countOf(out, "usb: the iPhone was unplugged\n"), 1u) << out;
  EXPECT_TRUE(has(out, "vyn_carplay: over\n")) << out;
}

// Without the chip the steps end before the USB link: nothing is asked of the iPhone.
TEST(CpProgram, NoChipEndsTheStepsBeforeTheIphoneIsTouched) {
  VYN_REQUIRE_SANDBOX();
  SimIphone phone({});
  Sandbox box;
  auto r = box.run({absTestBin("cp_link_check")}, {phone.env()}, 60000);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "vyn_carplay: the authentication chip does not answer\n")) << r.out;
  EXPECT_FALSE(has(r.out, "usb: ")) << r.out;
  EXPECT_FALSE(has(phone.log(), "carplay request")) << phone.log();
}

// --- vyn_carplay ---------------------------------------------------------------------------

TEST(VynCarplay, UsageErrorsGiveTheUsageTextAndTwo) {
  VYN_REQUIRE_SANDBOX();
  const std::string usage =
      "usage: vyn_carplay [--stop-after usb|iap2|net|airplay|video [--seconds N]] [--pcap FILE] "
      "[--dump FILE] [--audio-dump DIR] [--no-audio] [--no-mic] [--fps N] [--knob-invert] "
      "[--state DIR] [--fifo PATH|none] [--input PATH]\n";
  const std::vector<std::vector<std::string>> rows = {
      {"--fps", "14"},          {"--fps", "61"},
      {"--seconds", "-1"},      {"--stop-after", "usb", "--seconds", "-1"},
      {"--unknown"},            {"--state"},
      {"--stop-after", "usbx"}, {"--fps", "30", "--fps", "61"},
  };
  Sandbox box;
  for (const auto& args : rows) {
    std::string name;
    for (const auto& a : args) name += a + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> argv = {absBin("vyn_carplay")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = box.run(argv, {}, 30000);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
}

TEST(VynCarplay, NoChipEndsWithItsLineAndOne) {
  VYN_REQUIRE_SANDBOX();
  SimIphone phone({});
  Sandbox box;
  auto r = box.run({absBin("vyn_carplay")}, {phone.env(), kNoRealTime}, 60000);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "vyn_carplay: the authentication chip does not answer\n")) << r.out;
  EXPECT_FALSE(has(r.out, "usb: ")) << r.out;
  EXPECT_FALSE(has(phone.log(), "carplay request")) << phone.log();
}

// The lines of `out` from `first` on, each once and in this order.
::testing::AssertionResult inOrder(const std::string& out, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& l : lines) {
    const size_t next = out.find(l, at);
    if (next == std::string::npos)
      return ::testing::AssertionFailure() << "missing or out of order: " << l << "\n" << out;
    at = next + l.size();
  }
  return ::testing::AssertionSuccess();
}

// --stop-after usb --seconds 0: the watch's first look after the USB step ends the session before
// the carkit connection, the shutdown runs in its order and nothing authenticated.
TEST(VynCarplay, StopAfterUsbWithNoSecondsEndsAtTheWatchsFirstLook) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  SimIphone phone({});
  AcpChip chip(phone.dir());
  ASSERT_EQ(chip.error(), "");
  Sandbox box;
  auto r = chip.run(box, {absBin("vyn_carplay"), "--stop-after", "usb", "--seconds", "0"}, {},
                    {phone.env(), kNoRealTime}, 60000);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string& out = r.out;
  EXPECT_TRUE(inOrder(out, {"vyn_carplay: 1280x480 at 60 fps, state in "
                            "/var/opt/hmi/data/rw/CorvaneRT/carplay, stop after usb\n",
                            "usb: interface 3 pipes 87 in / 08 out: open\n", "ncm: interface up",
                            "vyn_carplay: step reached; ending in 0 s (--stop-after)\n",
                            "vyn_carplay: --stop-after: done\n", "audio: main output closed\n",
                            "vyn_carplay: over\n"}));
  EXPECT_EQ(countOf(out, "vyn_carplay: --stop-after: done\n"), 1u) << out;
  EXPECT_FALSE(has(out, "iap2: ")) << out;
  // "over" is the last line.
  const std::string over = "vyn_carplay: over\n";
  ASSERT_GE(out.size(), over.size());
  EXPECT_EQ(out.substr(out.size() - over.size()), over) << out;
  EXPECT_EQ(countOf(out, over), 1u) << out;
}

std::string field(const std::string& json, const std::string& key, size_t from = 0) {
  return vyn::test::jsonFieldFrom(json, key, from);
}

// program_run.py in one TAP run; its JSON and the program's logs.
struct ProgramRun {
  vyn::test::TapRun tap{"pr"};
  Sandbox::Result r;
  std::string log(int n) const { return tap.file("program-" + std::to_string(n) + ".log"); }
  bool run(const std::string& scenario, const std::vector<std::string>& env, int frames,
           int timeout_ms = 280000) {
    if (!tap.makeStream(frames)) return false;
    std::vector<std::string> all = {kNoRealTime};
    all.insert(all.end(), env.begin(), env.end());
    r = tap.run("carplay/tests/program_run.py", absBin("vyn_carplay"), {tap.stream(), scenario},
                all, timeout_ms);
    return true;
  }
};

// --stop-after video: steps 1 to 5 reached in their order, the end 2 s later, authenticated; the
// iPhone's sound in the car and the car's microphone to the iPhone; with the audio library
// refusing every output the picture runs all the same.
TEST(VynCarplay, StopAfterVideoEndsAuthenticatedAndAFailingAudioLibraryLeavesThePicture) {
  VYN_REQUIRE_TAP();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool audio;
  };
  for (const Case& c : {Case{"audio plays", {}, true},
                        Case{"the audio library refuses", {"SIM_A2I_REFUSE=all"}, false}}) {
    SCOPED_TRACE(c.name);
    ProgramRun run;
    ASSERT_TRUE(run.run("video", c.env, 300)) << run.tap.error();
    const std::string log = run.log(0);
    ASSERT_EQ(run.r.status, 0) << run.r.out << run.r.err << log;
    EXPECT_EQ(field(run.r.out, "status"), "0") << run.r.out << log;
    // The simulated iPhone ended on its SIGTERM after the session, its own clean-up run (0).
    EXPECT_EQ(field(run.r.out, "phone_status"), "0") << run.r.out;
    EXPECT_TRUE(inOrder(log, {", stop after video\n", "vyn_carplay: step reached; ending in 2 s",
                              "vyn_carplay: --stop-after: done\n", "vyn_carplay: over\n"}));
    EXPECT_EQ(countOf(log, "vyn_carplay: step reached"), 1u) << log;
    // Steps 1 to 5 in their order: USB and the network, the CarPlay start, an AirPlay
    // connection, the streams SETUP answered, the screen stream running.
    EXPECT_TRUE(inOrder(log, {"ncm: interface up", "iap2: CarPlayStartSession: ",
                              "airplay: connection from ", "airplay: SETUP streams answer",
                              "screen: the iPhone connected", "screen: first frame",
                              "vyn_carplay: step reached"}));
    EXPECT_EQ(has(log, "vyn_carplay: audio did not start"), !c.audio) << log;
    EXPECT_EQ(has(log, "audio: media on "), c.audio) << log;
    const std::string fit = field(run.r.out, "media_fit");
    const std::string sound = field(run.r.out, "audio");
    if (!c.audio) {
      EXPECT_EQ(fit, "no WAV") << run.r.out;
      continue;
    }
    // The iPhone's 1 kHz media at -6 dBFS in the car's main output, at its level; the car's
    // microphone reached the iPhone, every packet in order.
    double freq = 0, level = 0, thdn = 0;
    for (const char* ch : {"channel=0 ", "channel=1 "}) {
      const size_t at = fit.find(ch);
      ASSERT_NE(at, std::string::npos) << run.r.out << log;
      ASSERT_EQ(sscanf(fit.c_str() + at, "channel=%*d freq=%lf level_db=%lf thdn_db=%lf", &freq,
                       &level, &thdn),
                3)
          << fit;
      EXPECT_NEAR(freq, 1000.0, 1.0) << fit;
      EXPECT_NEAR(level, -6.0, 0.2) << fit;
      EXPECT_LE(thdn, -50.0) << fit;
    }
    unsigned packets = 0, errors = 1;
    const size_t mic = sound.find("mic packets=");
    ASSERT_NE(mic, std::string::npos) << sound;
    ASSERT_EQ(sscanf(sound.c_str() + mic, "mic packets=%u frames=%*u errors=%u", &packets, &errors),
              2)
        << sound;
    EXPECT_GT(packets, 0u) << sound << log;
    EXPECT_EQ(errors, 0u) << sound;
  }
}

// Twenty sessions in a row, each ended while the FIFO's reader has stopped reading: by SIGTERM
// (even) or the unplug (odd). Each ends authenticated (0), every part wound down, before the
// supervisor's SIGKILL would come (5 s after its SIGTERM).
TEST(VynCarplay, SigtermAndUnplugEndTheSessionWhileTheFifoIsFull) {
  VYN_REQUIRE_TAP();
  ProgramRun run;
  ASSERT_TRUE(run.run("stops:20", {}, 300, 500000)) << run.tap.error();
  const std::string& out = run.r.out;
  ASSERT_EQ(run.r.status, 0) << out << run.r.err << run.log(0);
  size_t at = out.find("\"runs\": [");
  ASSERT_NE(at, std::string::npos) << out;
  for (int n = 0; n < 20; ++n) {
    SCOPED_TRACE("session " + std::to_string(n));
    at = out.find('{', at + 1);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string log = run.log(n);
    EXPECT_EQ(field(out, "how", at), n % 2 == 0 ? "sigterm" : "unplug");
    EXPECT_EQ(field(out, "status", at), "0") << out << log;
    ASSERT_NE(field(out, "seconds", at), "<missing>") << out << log;
    EXPECT_LT(std::stod(field(out, "seconds", at)), 5.0) << out << log;
    EXPECT_NE(field(out, "queued", at), "0") << out;
    EXPECT_EQ(field(out, "phone_status", at), "0") << out;
    if (n % 2 == 1) {
      EXPECT_TRUE(has(log, "usb: the iPhone was unplugged\n")) << log;
    }
    EXPECT_TRUE(inOrder(log, {"screen: writing into /fs/ram3/vyn-aa-native/annexb.fifo\n",
                              "airplay: session over\n", "audio: main output closed\n",
                              "vyn_carplay: over\n"}));
    EXPECT_TRUE(has(log, "iap2: over (identification accepted, authentication succeeded, 1 CarPlay "
                         "start(s))\n"))
        << log;
    const std::string over = "vyn_carplay: over\n";
    EXPECT_EQ(log.substr(log.size() - std::min(log.size(), over.size())), over) << log;
  }
}

}  // namespace
