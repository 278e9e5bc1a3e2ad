// The real entry plug-in in the HMI host, in the head unit's sandbox on the real clock: the focus of
// its page runs the installation's boot script, which starts the real supervisor; the simulated
// phone is plugged in and out; the restart page stops the supervisor through `slay` and the boot
// script starts a new one.
#include <gtest/gtest.h>

#include <sstream>

#include "hmi_host.h"
#include "usb_sim_fixture.h"

using Hmi = vyn::test::HmiHost;
namespace hmit = vyn::test::hmi;

namespace {

// The values model 4 was given, in order.
std::vector<std::string> statusTexts(const std::string& log) {
  std::vector<std::string> v;
  std::istringstream in(log);
  std::string line;
  const std::string key = "Corvane model 4 ";
  while (std::getline(in, line)) {
    size_t p = line.find(key);
    if (p != std::string::npos) v.push_back(line.substr(p + key.size()));
  }
  return v;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + " ";
  return s;
}

// The shown statuses, each repeated one collapsed.
bool shows(Hmi& h, const std::vector<std::string>& seq, int ms) {
  for (int64_t end = hmit::monoMs() + ms; hmit::monoMs() < end; usleep(20000)) {
    std::vector<std::string> v = statusTexts(h.log());
    if (v.size() >= seq.size() && std::equal(seq.begin(), seq.end(), v.end() - seq.size()))
      return true;
  }
  return false;
}

TEST(EntryPluginEndToEnd, PageFocusStartsTheSupervisorAndTheRestartPageStartsANewOne) {
  VYN_REQUIRE_SANDBOX();
  vyn::test::SimPhone bus({"--unplugged", "--accessory"});
  Hmi h(bus.dir());
  vyn::test::plantStockPrograms(h.box());

  // What the installation holds: the runtime programs the boot script copies, and the script.
  std::string payload = h.install("native");
  ASSERT_EQ(mkdir(payload.c_str(), 0755), 0);
  ASSERT_EQ(symlink(vyn::test::absBin("vyn_aoa_guard").c_str(), (payload + "/vyn_aoa_guard").c_str()), 0);
  auto script = [&](const std::string& name, const std::string& body) {
    std::ofstream(payload + "/" + name) << "#!/bin/sh\n" << body << "\n";
    chmod((payload + "/" + name).c_str(), 0755);
  };
  // The session lasts while the accessory is on the bus.
  script("vyn_aa_native", "if [ \"$1\" = --capture-video ]; then\n"
                          "  trap 'exit 0' TERM\n"
                          "  while grep -q 'vid=18d1' '" + bus.dir() + "/usb-bus.txt'; do sleep 0.1; done\n"
                          "  exit 0\nfi\nexec '" + vyn::test::absBin("vyn_aa_native") + "' \"$@\"");
  script("vyn_gpu_video", "touch http.ready\ntrap 'exit 0' TERM\nwhile :; do sleep 0.1; done");
  std::ofstream(payload + "/gpu.mode");
  h.script("boot.sh",
           "export SIM_DIR='" + bus.dir() + "'\n"
           "echo run >> /fs/ram3/boot-runs\n"
           "n=$(wc -l < /fs/ram3/boot-runs)\n"
           // The first start waits (bounded) until the page has shown "service not running", so
           // that the order of what it shows does not depend on how fast the supervisor starts.
           "i=0\n"
           "while [ $n = 1 ] && [ $i -lt 200 ] && ! grep -q 'Corvane model 4 #8' \"$SIM_DIR/hmi.log\"; do\n"
           "  sleep 0.05; i=$((i+1))\n"
           "done\n"
           "mkdir -p /fs/ram3/vyn-aa-native\n"
           "cp -a /var/opt/hmi/data/rw/CorvaneRT/native/. /fs/ram3/vyn-aa-native/\n"
           "cd /fs/ram3/vyn-aa-native\n"
           "exec '" + vyn::test::absBin("vyn_supervisor") + "' > /fs/ram3/supervisor-$n.out 2>&1");

  ASSERT_TRUE(h.start({hmit::entryPlugin()}, false)) << h.output();
  h.ok("focus Corvane 10");
  ASSERT_TRUE(h.waitFile(h.host("/fs/ram3/boot-runs"))) << h.pluginLog();
  EXPECT_TRUE(h.exists("/fs/ram3/vyn-aa-request"));
  std::string sv1 = h.host("/fs/ram3/supervisor-1.out");
  ASSERT_TRUE(shows(h, {"#3"}, 30000)) << joined(statusTexts(h.log())) << vyn::test::readFile(sv1);
  EXPECT_EQ(statusTexts(h.log()), (std::vector<std::string>{"#8", "#3"}));

  bus.plug();
  ASSERT_TRUE(shows(h, {"#5"}, 30000)) << joined(statusTexts(h.log())) << vyn::test::readFile(sv1);
  bus.unplug();
  ASSERT_TRUE(shows(h, {"#3"}, 30000)) << joined(statusTexts(h.log())) << vyn::test::readFile(sv1);
  // 8, 3, then 5 (4 when sampled between), then 3 again.
  std::vector<std::string> seen = statusTexts(h.log());
  std::vector<std::string> core;
  for (const auto& s : seen)
    if (s != "#4") core.push_back(s);
  EXPECT_EQ(core, (std::vector<std::string>{"#8", "#3", "#5", "#3"})) << joined(seen);

  // The restart page: the supervisor is stopped through slay and the boot script runs again.
  h.ok("focus Corvane 32");
  ASSERT_TRUE(h.waitPluginLog("restart: started")) << h.pluginLog();
  ASSERT_TRUE(h.waitFor([&] { return vyn::test::readFile(sv1); }, "state=stopped", 1, 30000))
      << vyn::test::readFile(sv1);
  ASSERT_TRUE(h.waitFor([&] { return vyn::test::readFile(h.host("/fs/ram3/boot-runs")); }, "run", 2,
                        30000));
  // A new supervisor (the first one after the restart) waits for the phone.
  std::string sv2 = h.host("/fs/ram3/supervisor-2.out");
  EXPECT_TRUE(h.waitFor([&] { return vyn::test::readFile(sv2); }, "state=waiting_for_phone", 1, 30000))
      << vyn::test::readFile(sv2) << h.pluginLog();
  EXPECT_TRUE(shows(h, {"#3"}, 30000)) << joined(statusTexts(h.log()));
  EXPECT_EQ(h.cmd("children"), "ok children 0 zombies 0");
  EXPECT_EQ(h.stop(), 0) << h.output();
}

}  // namespace
