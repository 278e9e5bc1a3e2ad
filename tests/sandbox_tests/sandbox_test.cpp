#include "sandbox_runner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vyn::test::Sandbox;

// The last field of the "NSpid:" line of `pid` (its pid in its own namespace).
std::string innermostPid(long pid) {
  std::istringstream in(vyn::test::readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("NSpid:", 0) == 0) return line.substr(line.find_last_of(" \t") + 1);
  return "";
}

// The pids of the children of `pid`, separated by blanks.
std::string childPids(pid_t pid) {
  std::string p = std::to_string(pid);
  return vyn::test::readFile("/proc/" + p + "/task/" + p + "/children");
}

TEST(Sandbox, HeadUnitFoldersArePrivate) {
  VYN_REQUIRE_SANDBOX();
  Sandbox box;
  auto r = box.run({"sh", "-c",
                    "test -d /fs/ram3/vyn-aa-native && test -d /var/opt/hmi/data/rw/CorvaneRT && "
                    "echo inside > /fs/ram3/probe && pwd && test -d /opt/sys/lib && "
                    "echo $PATH | cut -d: -f1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/fs/ram3/vyn-aa-native\n/opt/sys/bin\n");
  // The file is in this sandbox's root, not on the host's own /fs.
  EXPECT_EQ(vyn::test::readFile(box.host("/fs/ram3/probe")), "inside\n");
  EXPECT_NE(access("/fs/ram3/probe", F_OK), 0);
}

TEST(Sandbox, TwoSandboxesDoNotSeeEachOther) {
  VYN_REQUIRE_SANDBOX();
  Sandbox a, b;
  ASSERT_EQ(a.run({"sh", "-c", "echo a > /fs/ram3/vyn-aa-native/mine"}).status, 0);
  auto r = b.run({"sh", "-c", "ls /fs/ram3/vyn-aa-native; test ! -e /fs/ram3/vyn-aa-native/mine"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
}

TEST(Sandbox, PortCanBeBoundInTwoAtOnceAndPidsArePrivate) {
  VYN_REQUIRE_SANDBOX();
  Sandbox a, b;
  // Each listens on 18765 and holds it while the other binds; the host's processes are invisible.
  const std::string script =
      "import socket, os, time\n"
      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', 18765)); s.listen(1)\n"
      "open('/fs/ram3/bound', 'w').write(str(len([p for p in os.listdir('/proc') if p.isdigit()])))\n"
      "time.sleep(30)\n";
  pid_t pa = a.start({"python3", "-c", script}, {}, a.root() + "/a.log");
  pid_t pb = b.start({"python3", "-c", script}, {}, b.root() + "/b.log");
  for (int i = 0; i < 500; ++i) {
    if (access(a.host("/fs/ram3/bound").c_str(), F_OK) == 0 &&
        access(b.host("/fs/ram3/bound").c_str(), F_OK) == 0)
      break;
    usleep(20000);
  }
  std::string na = vyn::test::readFile(a.host("/fs/ram3/bound"));
  std::string nb = vyn::test::readFile(b.host("/fs/ram3/bound"));
  EXPECT_FALSE(na.empty()) << vyn::test::readFile(a.root() + "/a.log");
  EXPECT_FALSE(nb.empty()) << vyn::test::readFile(b.root() + "/b.log");
  // bubblewrap's init and the interpreter are all a sandbox sees.
  EXPECT_LE(std::atoi(na.c_str()), 3);
  EXPECT_EQ(a.stop(pa), 128 + SIGTERM);
  EXPECT_EQ(b.stop(pb), 128 + SIGTERM);
}

// A script that the command started and left (in a session of its own) is adopted by the sandbox's
// init beside the command. A signal for the command reaches the command, also when the orphan has
// the lower pid on the host (placed there by moving the host's last pid down before it starts).
TEST(Sandbox, SignalReachesTheCommandNotAnAdoptedOrphan) {
  VYN_REQUIRE_SANDBOX();
  const char* lastPid = "/proc/sys/kernel/ns_last_pid";
  if (access(lastPid, W_OK) != 0) GTEST_SKIP() << "the host's last pid cannot be set (not root)";
  Sandbox box;
  const std::string script =
      "trap 'echo command > /fs/ram3/term-command; exit 0' TERM\n"
      "touch /fs/ram3/started\n"
      "while [ ! -e /fs/ram3/go ]; do sleep 0.02; done\n"
      "( setsid sh -c 'trap \"echo orphan > /fs/ram3/term-orphan; exit 0\" TERM; "
      "touch /fs/ram3/orphan; while :; do sleep 0.02; done' & )\n"
      "while :; do sleep 0.02; done\n";
  pid_t pid = box.start({"sh", "-c", script}, {}, box.root() + "/out.log");
  ASSERT_GT(pid, 0);
  auto exists = [&](const char* inside) { return access(box.host(inside).c_str(), F_OK) == 0; };
  // The command runs before the orphan is made.
  for (int i = 0; i < 2000 && !exists("/fs/ram3/started"); ++i) usleep(10000);
  ASSERT_TRUE(exists("/fs/ram3/started")) << vyn::test::readFile(box.root() + "/out.log");
  {
    std::ofstream f(lastPid);
    f << 1000;
  }
  ASSERT_TRUE(std::ofstream(box.host("/fs/ram3/go")).good());
  for (int i = 0; i < 1000 && !exists("/fs/ram3/orphan"); ++i) usleep(10000);
  ASSERT_TRUE(exists("/fs/ram3/orphan")) << vyn::test::readFile(box.root() + "/out.log");
  // Under the sandbox's init: the orphan first, then the command (pid 2 inside).
  // The subshell that started the orphan may still be ending: the orphan is adopted once it has.
  std::vector<long> adopted;
  for (int i = 0; i < 1000; ++i) {
    adopted.clear();
    std::istringstream inits(childPids(pid));
    long init = 0;
    ASSERT_TRUE(inits >> init);
    std::istringstream kids(childPids(pid_t(init)));
    for (long k; kids >> k;) adopted.push_back(k);
    if (adopted.size() == 2) break;
    usleep(10000);
  }
  std::sort(adopted.begin(), adopted.end());
  ASSERT_EQ(adopted.size(), 2u);
  ASSERT_EQ(innermostPid(adopted[1]), "2") << "the command has the higher pid";
  ASSERT_TRUE(box.signal(pid, SIGTERM));
  EXPECT_EQ(box.wait(pid, 20000), 0) << "the command ended on its signal";
  EXPECT_TRUE(exists("/fs/ram3/term-command"));
  EXPECT_FALSE(exists("/fs/ram3/term-orphan")) << "the orphan got the command's signal";
}

TEST(Sandbox, StatusAndTimeOut) {
  VYN_REQUIRE_SANDBOX();
  Sandbox box;
  EXPECT_EQ(box.run({"sh", "-c", "exit 7"}).status, 7);
  EXPECT_EQ(box.run({"sleep", "10"}, {}, 300).status, -1);
  auto r = box.run({"sh", "-c", "echo $SIM_PROBE"}, {"SIM_PROBE=passed"});
  EXPECT_EQ(r.out, "passed\n");
}

}  // namespace
