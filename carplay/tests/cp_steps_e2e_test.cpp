// The start-up steps in the sandbox against vyn_sim_iphone on the host: the CarPlay request, the
// phone's return, its configuration, the attaches and the five pipes; the car's iPod handler
// ended when it holds the iPhone (and only then); another Apple device left alone; the unplug.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "acp_chip_fixture.h"
#include "child_process.h"
#include "file_wait.h"
#include "sandbox_runner.h"
#include "usb_sim_fixture.h"

namespace {

using vyn::test::absBin;
using vyn::test::AcpChip;
using vyn::test::countOf;
using vyn::test::readFile;
using vyn::test::Sandbox;
using vyn::test::SimIphone;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct Row {
  const char* name;
  std::vector<std::string> phone;  // vyn_sim_iphone's options
  bool formatRequest;              // 0x84 on the bus
  const char* sizeData;            // SET_NTB_INPUT_SIZE's data on the bus
  const char* summary;             // cp_steps' line
};

TEST(CpSteps, TheIphoneSwitchedAndItsFivePipesOpen) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  const Row rows[] = {
      {"16-bit blocks only", {}, false, "data=00400000 -> ok",
       "cp_steps: MAC be:2f:40:a1:c6:d3 (from the phone), input size 16384, NCM buffers 18432"},
      {"32-bit blocks offered, in-max 8192", {"--formats", "3", "--in-max", "8192"}, true,
       "data=00200000 -> ok",
       "cp_steps: MAC be:2f:40:a1:c6:d3 (from the phone), input size 8192, NCM buffers 10240"},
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
    auto r = chip.run(box, {absBin("cp_steps")}, {}, {phone.env()}, 60000);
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

TEST(CpSteps, TheIpodHandlerHoldingTheIphoneIsEndedAndNoOther) {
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
                      "STEPS=" + absBin("cp_steps"), std::string("STUBBORN=") + c.stubborn},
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

TEST(CpSteps, AnotherAppleDeviceIsLeftAloneAndTheUnplugEndsTheSteps) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_ACP_CHIP();
  SimIphone phone({"--apple-other", "--iap2-refuse"});
  AcpChip chip(phone.dir());
  ASSERT_EQ(chip.error(), "");
  Sandbox box;
  const std::string log = box.root() + "/steps.log";
  pid_t pid = chip.start(box, {absBin("cp_steps"), "--stop-after", "usb", "--seconds", "120"},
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
TEST(CpSteps, NoChipEndsTheStepsBeforeTheIphoneIsTouched) {
  VYN_REQUIRE_SANDBOX();
  SimIphone phone({});
  Sandbox box;
  auto r = box.run({absBin("cp_steps")}, {phone.env()}, 60000);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "vyn_carplay: the authentication chip does not answer\n")) << r.out;
  EXPECT_FALSE(has(r.out, "usb: ")) << r.out;
  EXPECT_FALSE(has(phone.log(), "carplay request")) << phone.log();
}

}  // namespace
