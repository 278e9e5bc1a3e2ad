// The `slay` stand-in: refuses outside the test sandbox, and inside it signals exactly the
// processes of the given name.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "sandbox_runner.h"
#include "temp_dir.h"

namespace {

TEST(Slay, RefusesOutsideTheSandbox) {
  // A process with a name nobody else has: even a broken refusal could reach only this one.
  vyn::test::TempDir tmp("vyn-slay");
  std::string name = "vyn-slay-probe-" + std::to_string(getpid());
  std::string prog = tmp.file(name);
  ASSERT_EQ(system(("cp /bin/sleep '" + prog + "'").c_str()), 0);
  pid_t target = fork();
  if (target == 0) {
    execl(prog.c_str(), prog.c_str(), "1000", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(target, 0);
  usleep(100000);
  std::string cmd = vyn::test::buildDir() + "/platform/bin/slay -f -Q -s KILL " + name + " 2>/dev/null";
  int st = system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
  EXPECT_EQ(waitpid(target, &st, WNOHANG), 0) << "the process was signalled";
  kill(target, SIGKILL);
  waitpid(target, &st, 0);
}

TEST(Slay, SignalsTheNamedProcessesInTheSandbox) {
  VYN_REQUIRE_SANDBOX();
  vyn::test::Sandbox box;
  // Two processes named NmeCmdLine (a program and a script that ignores SIGTERM) and one other.
  const std::string script = R"SH(
set -u
cd /fs/ram3
mkdir -p b1 b2
cp /bin/sleep b1/NmeCmdLine
cp /bin/sleep b1/other
printf '#!/bin/sh\ntrap "" TERM\nwhile :; do sleep 1; done\n' > b2/NmeCmdLine
chmod 755 b2/NmeCmdLine
b1/NmeCmdLine 1000 & a=$!
b2/NmeCmdLine & b=$!
b1/other 1000 & c=$!
for p in $a $b $c; do
  while [ "$(cat /proc/$p/comm)" = sh ] && [ "$p" != "$b" ]; do sleep 0.05; done
done
while [ "$(cat /proc/$b/comm)" != NmeCmdLine ]; do sleep 0.05; done
slay -Q -s TERM NmeCmdLine </dev/null 2>/dev/null; echo "no-force=$?"
kill -0 $a && echo a-alive
slay -f -Q -s TERM NmeCmdLine; echo "term=$?"
wait $a; echo "a=$?"
kill -0 $b && echo b-alive
slay -f -Q -s KILL NmeCmdLine; echo "kill=$?"
wait $b; echo "b=$?"
kill -0 $c && echo c-alive
slay -f -Q -s TERM NmeCmdLine; echo "none=$?"
slay -f -Q -s BOGUS other 2>/dev/null; echo "bad-signal=$?"
slay -f -s 15 other; echo "by-number=$?"
wait $c; echo "c=$?"
)SH";
  auto r = box.run({"sh", "-c", script});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("slay: sent")),
            "no-force=1\na-alive\nterm=0\na=143\nb-alive\nkill=0\nb=137\nc-alive\nnone=1\n"
            "bad-signal=2\n");
  EXPECT_NE(r.out.find("by-number=0\nc=143\n"), std::string::npos) << r.out;
}

}  // namespace
