// The NCM link end to end, in one sandbox run: vyn_sim_iphone bridges its NCM function to a TAP
// device, so the kernel's IPv6, TCP and UDP (ping, Python clients) talk to cp_link_check's stack through
// the virtual USB bus; framing faults and transfer errors on the way; the capture file read by
// tshark; the unplug.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "acp_chip_fixture.h"
#include "child_process.h"
#include "sandbox_runner.h"
#include "shell_command.h"
#include "tap_run.h"
#include "text_count.h"
#include "usb_sim_fixture.h"

namespace {

using vyn::test::absBin;
using vyn::test::absTestBin;
using vyn::test::countOf;
using vyn::test::has;
using vyn::test::readFile;
using vyn::test::Sandbox;

struct LinkRun {
  Sandbox::Result r;
  std::string steps, phone, pcap;
};

LinkRun runLink(Sandbox& box, const std::string& scenario, const std::vector<std::string>& phone) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   vyn::test::sourceDir() + "/carplay/tests/ncm_tap_run.py",
                                   "/fs/ram3/net", absBin("vyn_sim_iphone"), absTestBin("cp_link_check"),
                                   scenario};
  argv.insert(argv.end(), phone.begin(), phone.end());
  LinkRun run;
  vyn::test::AcpChip chip;
  EXPECT_EQ(chip.error(), "");
  run.r = chip.run(box, argv, {}, {}, 240000);
  run.steps = readFile(box.host("/fs/ram3/net/steps.log"));
  run.phone = readFile(box.host("/fs/ram3/net/iphone.log"));
  run.pcap = box.host("/fs/ram3/net/link.pcap");
  return run;
}

bool jsonTrue(const std::string& out, const std::string& key) {
  return has(out, "\"" + key + "\": true");
}

// The numbers of a line "prefix %llu<sep>%llu<sep>%llu" (up to three).
std::vector<unsigned long long> numbers(const std::string& log, const std::string& prefix,
                                        const char* format) {
  size_t at = log.find(prefix);
  if (at == std::string::npos) return {};
  unsigned long long a = 0, b = 0, c = 0;
  int n = std::sscanf(log.c_str() + at + prefix.size(), format, &a, &b, &c);
  std::vector<unsigned long long> out = {a, b, c};
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(CpNcmTap, TrafficFaultsCountsAndCapture) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_TUN();
  Sandbox box;
  LinkRun run = runLink(box, "traffic",
                    {"--ncm-fault", "gap,badlen,long,odd,split", "--bulk-fault", "in@87:3:error:0",
                     "--bulk-fault", "out@08:700:error:0"});
  const std::string& out = run.r.out;
  ASSERT_EQ(run.r.status, 0) << out << run.r.err << run.steps;
  EXPECT_TRUE(has(out, "\"ping\": 0,")) << out;
  for (const char* key : {"tcp_64k", "tcp_8m", "udp_100", "udp_16k", "quiet_timeout",
                          "closed_zero", "accept_timeout"}) {
    EXPECT_TRUE(jsonTrue(out, key)) << key << "\n" << out << run.steps;
  }
  EXPECT_TRUE(has(out, "\"address\": \"fe80::bc2f:40ff:fea1:c6d3\"")) << out;

  const std::string& log = run.steps;
  EXPECT_TRUE(has(log, "ncm: interface up, MAC be:2f:40:a1:c6:d3, address fe80::bc2f:40ff:fea1:c6d3\n"))
      << log;
  // The framing faults, each with its line; the datagrams of 13 and 1601 bytes skipped silently.
  EXPECT_EQ(countOf(log, "ncm: 3 bytes outside a block skipped\n"), 1u) << log;
  EXPECT_EQ(countOf(log, "ncm: block length 11: buffer reset\n"), 1u) << log;
  EXPECT_EQ(countOf(log, "ncm: block length 16388: buffer reset\n"), 1u) << log;
  EXPECT_EQ(countOf(log, "ncm: notification (8 bytes):"), 2u) << log;
  EXPECT_TRUE(has(log, "ncm: read ended without data: result 5, status")) << log;
  // The OUT error during the 8 MB echo: counted and logged, at most five lines of them.
  size_t sendLines = countOf(log, "ncm: send of ");
  EXPECT_GE(sendLines, 1u) << log;
  EXPECT_LE(sendLines, 5u) << log;

  // Every frame the phone sent arrived; every frame that went out without a send error arrived.
  std::vector<unsigned long long> mine =
      numbers(log, "cp_link_check: frames in ", "%llu, out %llu, send errors %llu");
  std::vector<unsigned long long> phone =
      numbers(run.phone, "vyn_sim_iphone: frames from the accessory ",
              "%llu, to the accessory %llu, bad blocks %llu");
  ASSERT_EQ(mine.size(), 3u) << log;
  ASSERT_EQ(phone.size(), 3u) << run.phone;
  EXPECT_EQ(mine[0], phone[1]);
  EXPECT_EQ(mine[1] - mine[2], phone[0]);
  EXPECT_GE(mine[2], 1u);
  EXPECT_EQ(phone[2], 0u);  // the program's blocks are all well-formed

  // The capture: every frame both ways, none cut, decoded by tshark.
  // (tshark's warning about running as root goes to its standard error, kept out)
  std::string fields = vyn::test::runShell("(tshark -r '" + run.pcap +
                                           "' -T fields -E separator=, -e eth.src -e frame.len "
                                           "-e frame.cap_len -e frame.protocols 2>/dev/null)");
  size_t frames = 0;
  std::map<std::string, int> seen;
  size_t at = 0;
  while (at < fields.size()) {
    size_t end = fields.find('\n', at);
    if (end == std::string::npos) end = fields.size();
    std::string line = fields.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    frames++;
    char src[32] = "", protocols[200] = "";
    unsigned len = 0, cap = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%31[^,],%u,%u,%199s", src, &len, &cap, protocols), 4)
        << line;
    EXPECT_EQ(len, cap) << line;
    std::string dir = std::string(src) == "be:2f:40:a1:c6:d3" ? "out " : "in ";
    std::string p = protocols;
    if (has(p, "eth:ethertype:ipv6:icmpv6")) seen[dir + "icmpv6"]++;
    if (has(p, "eth:ethertype:ipv6:tcp")) seen[dir + "tcp"]++;
    if (has(p, "eth:ethertype:ipv6:udp")) seen[dir + "udp"]++;
  }
  EXPECT_EQ(frames, mine[0] + mine[1]);
  for (const char* kind : {"out icmpv6", "in icmpv6", "out tcp", "in tcp", "out udp", "in udp"}) {
    EXPECT_GT(seen[kind], 0) << kind;
  }
}

TEST(CpNcmTap, UnplugDuringATransferEndsTheThreads) {
  VYN_REQUIRE_SANDBOX();
  VYN_REQUIRE_TUN();
  Sandbox box;
  LinkRun run = runLink(box, "unplug", {});
  const std::string& out = run.r.out;
  ASSERT_EQ(run.r.status, 0) << out << run.r.err << run.steps;
  // cp_link_check ends on its own: its reader and notification threads and the watch saw the unplug.
  EXPECT_TRUE(has(out, "\"steps_status\": 1,")) << out << run.steps;
  EXPECT_TRUE(has(out, "\"unplugged_mid_transfer\": true")) << out;
  EXPECT_TRUE(has(run.steps, "usb: the iPhone was unplugged\n")) << run.steps;
  // The line that follows the end of ncm_rx and ncm_notify (both joined).
  EXPECT_TRUE(has(run.steps, "cp_link_check: frames in ")) << run.steps;
  EXPECT_TRUE(has(run.steps, "vyn_carplay: over\n")) << run.steps;
}

}  // namespace
