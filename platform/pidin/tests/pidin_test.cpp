// The `pidin` stand-in: refuses outside the test sandbox, and inside it lists exactly the
// sandbox's own processes with their arguments.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "sandbox_runner.h"

namespace {

TEST(Pidin, RefusesOutsideTheSandbox) {
  std::string cmd = vyn::test::buildDir() + "/platform/bin/pidin arg >/dev/null 2>&1";
  int st = system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
}

TEST(Pidin, ListsTheSandboxsProcessesWithTheirArguments) {
  VYN_REQUIRE_SANDBOX();
  vyn::test::Sandbox box;
  const std::string script = R"SH(
sleep 999 1 & a=$!
while [ "$(cat /proc/$a/comm)" != sleep ]; do sleep 0.01; done
pidin arg > /fs/ram3/list; echo "arg=$?"
pidin > /dev/null 2>&1; echo "plain=$?"
grep -c . /fs/ram3/list | sed 's/^/lines=/'
head -n 1 /fs/ram3/list
grep " sleep 999 1\$" /fs/ram3/list | sed "s/^ *$a /found /"
kill $a
)SH";
  auto r = box.run({"sh", "-c", script});
  EXPECT_EQ(r.status, 0) << r.err;
  // bwrap, sh, sleep, pidin itself: nothing of the machine outside.
  EXPECT_EQ(r.out, "arg=0\nplain=2\nlines=5\n     pid Arguments\nfound sleep 999 1\n")
      << r.out;
}

}  // namespace
