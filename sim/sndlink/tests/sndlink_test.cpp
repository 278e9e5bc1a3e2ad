// The sndlink stand-in in the sandbox: its command-line forms, scripted statuses and markers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "sandbox_runner.h"

namespace {

// One script runs all steps in one sandbox, so markers carry over: the build of 0xb9 that gets no
// answer leaves 0xb8's built marker beside the new failed one, and the later success rewrites the
// first and deletes the second. Reordering steps changes the expected lines. The names in m() are
// relative, so the script counts on starting in the marker directory.
TEST(SimSndlink, FormsStatusesAndMarkers) {
  VYN_REQUIRE_SANDBOX();
  vyn::test::Sandbox box;
  std::string sim = box.root() + "/sim";
  ASSERT_EQ(mkdir(sim.c_str(), 0755), 0);
  // Each step prints its status and the markers it left.
  const std::string script = R"SH(
s=$1
m() { for f in audio-route.built audio-route.failed audio-prompt.built audio-prompt.failed; do
        [ -e $f ] && printf '%s=%s ' $f "$(cat $f)"; done; echo; }
$s -b 0xb8; echo "b=$?"; m
SIM_SNDLINK_B_B9=3 $s -b 0xb9; echo "b9=$?"; m
$s -b 0xb9; echo "b9=$?"; m
$s -r 0xb9; echo "r=$?"; m
SIM_SNDLINK_R=1 $s -r 0xb8; echo "r-refused=$?"; m
$s -b 0xf6 2>&1; echo "f6=$?"
VYN_SNDLINK_ANY=1 SIM_SNDLINK_STATUS=4 $s -b 0xf6; echo "f6-any=$?"; m
VYN_PROMPT_CONN=0xb8 $s -b 0xb8; echo "prompt=$?"; m
$s -b 0x10000 2>&1; echo "big=$?"
$s -b 0xb8 extra 2>&1; echo "extra=$?"
$s -x 2>&1; echo "x=$?"
$s -k 0xb8 1 2>/dev/null; echo "k1=$?"
$s -k 0xb8 5 loud 2>/dev/null; echo "k-word=$?"
$s -k 0xb8 5 & k=$!; sleep 0.3; kill -TERM $k; wait $k; echo "k=$?"
)SH";
  std::string prog = vyn::test::buildDir() + "/bin/vyn_sim_sndlink";
  // The second "sh" becomes $0 and prog becomes $1. The script's status is that of its last echo,
  // so 0 shows only that it reached its end.
  auto r = box.run({"sh", "-c", script, "sh", prog}, {"SIM_DIR=" + sim});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string usage = "usage: " + prog + " -b 0x<conn> | -r 0x<conn> | -l\n";
  // Line by line, so that a difference shows where it is.
  const char* expected[] = {
      "granted", "b=0", "audio-route.built=0xb8 ",
      "no answer within 3 s", "b9=3", "audio-route.built=0xb8 audio-route.failed=no answer within 3 s ",
      "granted", "b9=0", "audio-route.built=0xb9 ",
      "removed", "r=0", "",
      "refused: 41 03", "r-refused=1", "",
      "connection 0xf6 refused: only the browser connections 0xb8..0xba are allowed", "f6=2",
      "the bus link did not come up", "f6-any=4", "audio-route.failed=the bus link did not come up ",
      "granted", "prompt=0", "audio-route.failed=the bus link did not come up audio-prompt.built=0xb8 ",
  };
  size_t at = 0;
  for (const char* line : expected) {
    // Without this stop, npos + 1 would wrap to 0 and the comparison would start over.
    size_t nl = r.out.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at, nl - at), line);
    at = nl + 1;
  }
  // SIGTERM comes after 0.3 s, before the first 5 s interval is over, hence 0 requests.
  EXPECT_EQ(r.out.substr(at), usage + "big=2\n" + usage + "extra=2\n" + usage + "x=2\nk1=2\nk-word=2\n"
                                  "keep: end after 0 requests\nk=0\n");
  // Only the VYN_PROMPT_CONN step logs this prompt value.
  std::string log = vyn::test::readFile(sim + "/sndlink.log");
  EXPECT_NE(log.find("sndlink \"-b\" \"0xb8\" prompt=\"0xb8\" any=\"-\""), std::string::npos)
      << log;
}

}  // namespace
