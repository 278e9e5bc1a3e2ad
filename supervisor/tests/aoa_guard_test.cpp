// vyn_aoa_guard in the head unit's sandbox: the lease over the six real paths, its ends, its
// refusals and its self-test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sandbox_runner.h"
#include "usb_sim_fixture.h"

namespace {

using vyn::test::Sandbox;

const auto& kPaths = vyn::test::kStockPaths;

// Absolute: the sandbox starts in its own working directory.
std::string guard() {
  char buf[4096];
  std::string bin = vyn::test::binDir();
  return std::string(realpath(bin.c_str(), buf) ? buf : bin.c_str()) + "/vyn_aoa_guard";
}

// The six stock programs, each holding its own name as content.
void plantNumberedStockPrograms(Sandbox& box, int skip = -1) {
  for (int i = 0; i < 6; ++i) {
    if (i == skip) continue;
    std::string host = box.host(kPaths[i]);
    std::string cmd = "mkdir -p \"$(dirname '" + host + "')\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ofstream(host) << "stock program " << i << "\n";
    chmod(host.c_str(), 0755);
  }
}

// A Python driver inside the sandbox: starts the guard, checks the six opens while it runs, ends
// it with `sig`, and prints what it saw.
std::string leaseScript(const char* sig) {
  return std::string(R"PY(
import os, signal, subprocess, sys, time
paths = sys.argv[2:8]
g = subprocess.Popen([sys.argv[1], '--owned-window'], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
line = g.stdout.readline().strip()
print('first=' + line.split(' pid=')[0])
refused = 0
for p in paths:
    try:
        os.close(os.open(p, os.O_RDONLY)); print('opened ' + p)
    except OSError as e:
        refused += e.errno == 13
print('refused=%d' % refused)
g.send_signal(signal.)PY") +
         sig + R"PY()
start = time.monotonic()
status = g.wait()
rest = g.stdout.read().strip()
readable = set()
while len(readable) < 6 and time.monotonic() - start < 5:
    for p in paths:
        try:
            with open(p) as f: readable.add(p + '=' + f.read().strip())
        except OSError:
            pass
    time.sleep(0.001)
print('status=%d' % status)
print('rest=' + rest.replace('\n', '|'))
print('released_ms=%d' % int((time.monotonic() - start) * 1000), file=sys.stderr)
for r in sorted(readable): print(r)
)PY";
}

std::string expectedContents() {
  std::string out;
  std::string lines[6];
  for (int i = 0; i < 6; ++i)
    lines[i] = std::string(kPaths[i]) + "=stock program " + std::to_string(i) + "\n";
  std::sort(lines, lines + 6);
  for (auto& l : lines) out += l;
  return out;
}

std::vector<std::string> withPaths(std::vector<std::string> v) {
  for (const char* p : kPaths) v.push_back(p);
  return v;
}

TEST(AoaGuard, SixPathsRefusedWhileLeasedAndOriginalAfterSigterm) {
  VYN_REQUIRE_SANDBOX();
  Sandbox box;
  plantNumberedStockPrograms(box);
  auto r = box.run(withPaths({"python3", "-c", leaseScript("SIGTERM"), guard()}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "first=VYN_AOA_GUARD_READY seconds=0 paths=6\nrefused=6\nstatus=0\n"
                   "rest=VYN_AOA_GUARD_RELEASED\n" +
                       expectedContents())
      << r.err;
}

TEST(AoaGuard, SigkillReleasesThePathsWithTheirContent) {
  VYN_REQUIRE_SANDBOX();
  Sandbox box;
  plantNumberedStockPrograms(box);
  auto r = box.run(withPaths({"python3", "-c", leaseScript("SIGKILL"), guard()}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "first=VYN_AOA_GUARD_READY seconds=0 paths=6\nrefused=6\nstatus=-9\nrest=\n" +
                       expectedContents())
      << r.err;
  std::printf("%s", r.err.c_str());  // how long the release took after the kill
}

TEST(AoaGuard, ParentThatGoesAwayEndsTheLease) {
  VYN_REQUIRE_SANDBOX();
  Sandbox box;
  plantNumberedStockPrograms(box);
  // sh starts the guard, waits for its lease and exits; the guard is left to the sandbox's init.
  const std::string script = R"PY(
import os, subprocess, sys, time
subprocess.run(['sh', '-c', sys.argv[1] + ' --owned-window >/fs/ram3/window.log 2>&1 & '
                'while ! grep -q READY /fs/ram3/window.log 2>/dev/null; do sleep 0.01; done'])
end = time.monotonic() + 5
log = ''
while time.monotonic() < end:
    if os.path.exists('/fs/ram3/window.log'): log = open('/fs/ram3/window.log').read()
    if 'RELEASED' in log: break
    time.sleep(0.01)
print(log.replace('\n', '|').split(' pid=')[0])
print(open(sys.argv[2]).read().strip())
)PY";
  auto r = box.run({"python3", "-c", script, guard(), kPaths[0]});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "VYN_AOA_GUARD_READY seconds=0 paths=6\nstock program 0\n");
  EXPECT_NE(vyn::test::readFile(box.host("/fs/ram3/window.log")).find("VYN_AOA_GUARD_RELEASED"),
            std::string::npos);
}

TEST(AoaGuard, RefusalsBeforeLeasing) {
  VYN_REQUIRE_SANDBOX();
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    int skip;  // stock program left out
    int status;
    const char* err;
  } cases[] = {
      // Started directly, its parent is the sandbox's init: the parent is already gone.
      {"init as parent", {guard(), "--owned-window"}, -1, 2, ""},
      {"a path missing", {"sh", "-c", guard() + " --owned-window; exit $?"}, 3, 3, ""},
      {"not root",
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
        guard() + " --owned-window; exit $?"},
       -1, 2, "Vehicle window requires root.\n"},
      {"bad argument", {guard(), "--owned"}, -1, 2, "Usage: vyn_aoa_guard [--phone-window-90s]\n"},
      {"two arguments", {guard(), "--owned-window", "x"}, -1, 2,
       "Usage: vyn_aoa_guard [--phone-window-90s]\n"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    if (c.argv[0] == "setpriv") {
      const std::string why = vyn::test::unreachableAsNobody(box, guard());
      if (!why.empty()) {
        std::printf("[ SKIPPED  ] case \"%s\": %s\n", c.what, why.c_str());
        continue;
      }
    }
    plantNumberedStockPrograms(box, c.skip);
    auto r = box.run(c.argv);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, "") << c.what;  // no READY: nothing was leased
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

TEST(AoaGuard, SelftestPassesAndLeavesNothingBehind) {
  VYN_REQUIRE_SANDBOX();
  Sandbox box;
  // What the sandbox binds into /tmp (a build tree there) is there before and after alike.
  auto r = box.run({"sh", "-c",
                    "ls -a /tmp > /fs/ram3/before; " + guard() +
                        "; rc=$?; ls -a /tmp | diff /fs/ram3/before -; exit $rc"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string ok =
      "VYN_AOA_GUARD_SELFTEST_OK paths=6 expiry SIGTERM SIGKILL original-preserved\n";
  ASSERT_GE(r.out.size(), ok.size()) << r.out << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - ok.size()), ok);  // the last line: /tmp is unchanged
  EXPECT_EQ(r.err, "");
}

TEST(AoaGuard, RefusesToCoverFilesOutsideASandbox) {
  struct stat st;
  if (stat("/proc/self/ns/pid", &st) != 0 || st.st_ino != 0xEFFFFFFCul)
    GTEST_SKIP() << "this test runs in a PID namespace of its own already";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to get past the root check";
  // The self-test on the host: the framework refuses, so the lease child fails at once.
  std::string cmd = "sh -c '\"$0\" & p=$!; wait $p; rc=$?; rm -rf /tmp/vyn-window-test-$p; "
                    "exit $rc' " + guard() + " >/dev/null 2>/tmp/vyn-guard-host.err";
  int st2 = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(st2), 1);
  std::string err = vyn::test::readFile("/tmp/vyn-guard-host.err");
  unlink("/tmp/vyn-guard-host.err");
  EXPECT_NE(err.find("VYN_AOA_GUARD_FAILED errno=1\n"), std::string::npos) << err;
}

}  // namespace
