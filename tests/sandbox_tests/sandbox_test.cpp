#include "sandbox_runner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>

namespace {

using vyn::test::Sandbox;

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

TEST(Sandbox, StatusAndTimeOut) {
  VYN_REQUIRE_SANDBOX();
  Sandbox box;
  EXPECT_EQ(box.run({"sh", "-c", "exit 7"}).status, 7);
  EXPECT_EQ(box.run({"sleep", "10"}, {}, 300).status, -1);
  auto r = box.run({"sh", "-c", "echo $SIM_PROBE"}, {"SIM_PROBE=passed"});
  EXPECT_EQ(r.out, "passed\n");
}

}  // namespace
