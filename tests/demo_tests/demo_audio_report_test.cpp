// The demo's account of the car audio connection (scripts/demo_audio_report) over the logs a run
// leaves: who built the connection and who removed it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox_runner.h"
#include "shell_command.h"
#include "temp_dir.h"

namespace {

constexpr size_t kNpos = std::string::npos;

// The lines the Android Auto audio logs around one run of sndlink (with its wait status).
std::string run(const char* args, const char* answer, int status) {
  // The status goes in as the raw wait status, with the exit code in the high byte. A row that
  // passes 256 therefore expects "exit status 1" in the report (256 / 256), and 768 expects "exit
  // status 3".
  return std::string("[AudioRoute] [    4.120] exec: /fs/ram3/vyn-aa-native/sndlink ") + args +
         " 2>&1\n[AudioRoute]   | ConnectionMaster 03/01 at 0x0110, own device 0x0180\n"
         "[AudioRoute]   | " + answer + "\n[AudioRoute] [    4.310] exit status " +
         std::to_string(status) + "\n";
}

}  // namespace

// Each row is one outcome of a session: its logs are written to a folder, the script runs over
// them, and its text is searched for the lines that must and must not be there. The absent
// fragments keep the outcomes apart, so a report that gives two verdicts at once fails.
TEST(DemoAudioReport, SaysWhoBuiltAndWhoRemovedTheConnection) {
  struct Row {
    const char* name;
    std::string capture;  // capture-1.log
    // Null leaves the file out altogether, as opposed to an empty one: the supervisor had no
    // clean-up to log.
    const char* cleanup;  // sndlink-cleanup.log, or null
    // Plain substrings, not patterns. Those in `present` carry their indent and line end, so extra
    // words at the end of a line fail the row.
    std::vector<std::string> present, absent;
  } rows[] = {
      {"vyn_aa_native built and removed it",
       "[AASession] up\n" + run("-b 0xb8", "granted", 0) + "[Browser] idle\n" +
           run("-r 0xb8", "granted", 0),
       nullptr,
       {"  vyn_aa_native: build of the connection: granted (exit status 0)\n",
        "  vyn_aa_native: removal of the connection: granted (exit status 0)\n",
        "  the connection was built in the session and vyn_aa_native removed it itself: nothing "
        "was left for the supervisor to remove\n"},
       {"no connection was built"}},
      {"the supervisor removed what was left built", run("-b 0xb8", "granted", 0),
       "ConnectionMaster 03/01 at 0x0110, own device 0x0180\nremove connection 0xb8 (fkt 054, "
       "handle 0x4E21)\ngranted\n",
       {"  sndlink-cleanup.log: granted\n",
        "  the supervisor removed the connection that was left built after the session\n"},
       {"no connection was built", "removed it itself"}},
      {"refused builds",
       run("-b 0xb8", "refused: 41 03", 256) + "[AudioRoute] request failed: retry 1/2 in 5 s\n" +
           run("-b 0xb8", "no answer within 3 s", 768),
       nullptr,
       {"  vyn_aa_native: build of the connection: refused: 41 03 (exit status 1)\n",
        "  vyn_aa_native: build of the connection: no answer within 3 s (exit status 3)\n",
        "  the car granted no connection in the session: nothing to remove\n"},
       {"no connection was built", "removed it itself"}},
      {"no car audio", "[AASession] up\n", nullptr,
       {"  no connection was built in the session: nothing removed\n"}, {"vyn_aa_native:"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new folder for each row, so that the clean-up log of one row cannot be read in the next.
    vyn::test::TempDir d("vyn-demo-report");
    ASSERT_TRUE(vyn::test::writeFile(d.file("capture-1.log"), r.capture));
    if (r.cleanup) {
      ASSERT_TRUE(vyn::test::writeFile(d.file("sndlink-cleanup.log"), r.cleanup));
    }
    // The same bus log for every row: two messages to 0110 and one subscription, which is no
    // request. The count checked at the end is thus 2 even in the row without car audio.
    ASSERT_TRUE(vyn::test::writeFile(
        d.file("carbus.log"),
        "conn 1 message client=7 0180->0110 03/01 fkt=053 op=6 tag=7 payload=4e2100b8\n"
        "conn 1 message client=7 0180->0110 03/01 fkt=054 op=6 tag=7 payload=4e2100b8\n"
        "conn 2 subscribe 0xc0000000\n"));
    std::string out = vyn::test::runShell("'" + vyn::test::sourceDir() +
                                          "/scripts/demo_audio_report' '" + d.path() + "' '" +
                                          d.file("carbus.log") + "'");
    // EXPECT rather than ASSERT, so one run shows every wrong line of a row and still goes on to
    // the other rows.
    for (const std::string& p : r.present) EXPECT_NE(out.find(p), kNpos) << p << "\n" << out;
    for (const std::string& a : r.absent) EXPECT_EQ(out.find(a), kNpos) << a << "\n" << out;
    EXPECT_NE(out.find("  requests to the ConnectionMaster: 2\n"), kNpos) << out;
  }
}
