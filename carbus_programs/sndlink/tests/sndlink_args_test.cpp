// The command line, the allowed connections, the marker names and files, and the report lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "sandbox_runner.h"
#include "sndlink.h"
#include "temp_dir.h"

using namespace vyn::sndlink;

namespace {

// Builds the argument vector the way a C program receives it: the program name at index 0, then
// the arguments, then a null pointer that argc does not count. `args` is taken by value because
// parseArgs wants writable char pointers; they point into this local copy and are valid only until
// the return.
int parse(std::vector<std::string> args, Args* a) {
  // The name has to go in before the pointers are collected, since an insertion moves the strings
  // and would leave earlier pointers dangling.
  args.insert(args.begin(), "sndlink");
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  return parseArgs(static_cast<int>(args.size()), argv.data(), a);
}

}  // namespace

// Rows with status 2 carry filler in the remaining columns, which are never compared. The keeper
// period is accepted from 2 to 600, with 1 and 601 as the nearest refused values, and in plain
// decimal only: "0x5" fails as a period although a connection may be hexadecimal.
TEST(SndlinkArgs, FormsAndNumbers) {
  struct Row {
    std::vector<std::string> args;
    int status;
    Mode mode;
    unsigned long conn;
    long secs;
    bool visible;
  } rows[] = {
      {{"-b", "0xb8"}, 0, Mode::kBuild, 0xb8, 0, false},
      {{"-b", "184"}, 0, Mode::kBuild, 184, 0, false},
      {{"-r", "0xBA"}, 0, Mode::kRemove, 0xba, 0, false},
      {{"-b", "0270"}, 0, Mode::kBuild, 0270, 0, false},  // octal, as strtoul reads it
      {{"-l"}, 0, Mode::kList, 0, 0, false},
      {{"-k", "0xb8", "5"}, 0, Mode::kKeep, 0xb8, 5, false},
      {{"-k", "0xf6", "2", "visible"}, 0, Mode::kKeep, 0xf6, 2, true},
      {{"-k", "0xb8", "600"}, 0, Mode::kKeep, 0xb8, 600, false},
      {{"-k", "0xb8", "1"}, 2, Mode::kList, 0, 0, false},
      {{"-k", "0xb8", "601"}, 2, Mode::kList, 0, 0, false},
      {{"-k", "0xb8", "5x"}, 2, Mode::kList, 0, 0, false},
      {{"-k", "0xb8", "5", "hidden"}, 2, Mode::kList, 0, 0, false},
      {{"-k", "0xb8"}, 2, Mode::kList, 0, 0, false},
      {{"-b", "0xb8", "0xb9"}, 2, Mode::kList, 0, 0, false},
      {{"-b", "0"}, 2, Mode::kList, 0, 0, false},
      {{"-b", "0x10000"}, 2, Mode::kList, 0, 0, false},
      {{"-b", "0xffff"}, 0, Mode::kBuild, 0xffff, 0, false},
      {{"-b", "-1"}, 2, Mode::kList, 0, 0, false},
      {{"-b", "0xb8 "}, 2, Mode::kList, 0, 0, false},
      {{"-b", " 0xb8"}, 2, Mode::kList, 0, 0, false},
      {{"-b", "+184"}, 2, Mode::kList, 0, 0, false},
      {{"-b", "99999999999999999999"}, 2, Mode::kList, 0, 0, false},
      {{"-k", "0xb8", "+5"}, 2, Mode::kList, 0, 0, false},
      {{"-k", "0xb8", " 5"}, 2, Mode::kList, 0, 0, false},
      {{"-k", "0xb8", "0x5"}, 2, Mode::kList, 0, 0, false},
      {{"-b", ""}, 2, Mode::kList, 0, 0, false},
      {{"-b", "0xzz"}, 2, Mode::kList, 0, 0, false},
      {{"-x", "0xb8"}, 2, Mode::kList, 0, 0, false},
      {{"-l", "0xb8"}, 2, Mode::kList, 0, 0, false},
      {{}, 2, Mode::kList, 0, 0, false},
  };
  for (const Row& r : rows) {
    std::string name;
    for (auto& s : r.args) name += "\"" + s + "\" ";
    Args a;
    ASSERT_EQ(parse(r.args, &a), r.status) << name;
    // Args is only promised to be filled on status 0, so nothing in it is checked after a refusal.
    if (r.status != 0) continue;
    EXPECT_EQ(a.mode, r.mode) << name;
    EXPECT_EQ(a.conn, r.conn) << name;
    EXPECT_EQ(a.keepSeconds, r.secs) << name;
    EXPECT_EQ(a.keepVisible, r.visible) << name;
    // The typed text must survive beside the number because it is what a granted build writes to
    // its marker: "184" stays "184" although conn equals 0xb8.
    if (r.mode != Mode::kList) {
      EXPECT_EQ(a.connText, r.args[1]) << name;
    }
  }
}

// The override has to match "1" exactly, so "1 " with a trailing space leaves 0xf6 refused.
TEST(SndlinkArgs, AllowedConnectionsAndMarkerNames) {
  EXPECT_TRUE(connAllowed(0xb8, nullptr));
  EXPECT_TRUE(connAllowed(0xba, nullptr));
  EXPECT_FALSE(connAllowed(0xb7, nullptr));
  EXPECT_FALSE(connAllowed(0xf6, nullptr));
  EXPECT_FALSE(connAllowed(0xf6, "yes"));
  EXPECT_FALSE(connAllowed(0xf6, "1 "));
  EXPECT_TRUE(connAllowed(0xf6, "1"));

  EXPECT_STREQ(markerStem(0xb8, nullptr), "audio-route");
  EXPECT_STREQ(markerStem(0xb8, "0xb8"), "audio-prompt");
  EXPECT_STREQ(markerStem(0xb8, "184"), "audio-prompt");
  EXPECT_STREQ(markerStem(0xb8, "0xb9"), "audio-route");
  EXPECT_STREQ(markerStem(0xb8, ""), "audio-route");
  EXPECT_STREQ(markerStem(0xb8, "0xb8x"), "audio-route");
  // Octal 0270 is 2*64 + 7*8 = 184 = 0xb8. The leading space and plus sign pass here, whereas the
  // command line refuses both.
  EXPECT_STREQ(markerStem(0xb8, " +0270"), "audio-prompt");  // as strtoul reads it
  // strtoul negates this into a huge unsigned value, which must not match 184.
  EXPECT_STREQ(markerStem(0xb8, "-184"), "audio-route");
  // The low 16 bits are 0x00b8, so a comparison after narrowing to uint16_t would wrongly match.
  EXPECT_STREQ(markerStem(0xb8, "0x100b8"), "audio-route");
}

TEST(SndlinkArgs, ReportLines) {
  const uint8_t err[] = {0x01, 0x02, 0x03};
  EXPECT_EQ(refusedLine(err, 3), "refused: 01 02 03");
  EXPECT_EQ(refusedLine(err, 0), "refused:");
  const uint8_t nine[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The ninth byte is dropped: eight bytes give 8 + 8*3 = 32 characters.
  EXPECT_EQ(refusedLine(nine, 9), "refused: 01 02 03 04 05 06 07 08");

  uint8_t table[10];
  for (int i = 0; i < 10; ++i) table[i] = static_cast<uint8_t>(0xa0 + i);
  EXPECT_EQ(tableLine(table, 10),
            "table status (10 bytes):  |a0 a1 a2 a3 a4  |a5 a6 a7 a8 a9");
  // The heading's "250" contains no "11", so the count below sees data bytes only. The heading
  // keeps the full length even though the dump is cut.
  std::vector<uint8_t> big(250, 0x11);
  std::string line = tableLine(big.data(), 250);
  EXPECT_EQ(line.rfind("table status (250 bytes):", 0), 0u);
  EXPECT_EQ(vyn::test::countOf(line, "11"), 200u);  // only the first 200 bytes
}

TEST(SndlinkArgs, StateFileWritesInPlaceAndNeverFollowsALink) {
  vyn::test::TempDir dir("vyn-sndlink");
  std::string marker = dir.file("audio-route.built");
  ASSERT_TRUE(stateFile(marker.c_str(), true, "0xb8"));
  EXPECT_EQ(vyn::test::readFile(marker), "0xb8\n");
  // The second text is shorter on purpose: without truncation, "184\n" over "0xb8\n" would leave a
  // stray line end behind.
  ASSERT_TRUE(stateFile(marker.c_str(), true, "184"));
  EXPECT_EQ(vyn::test::readFile(marker), "184\n");
  ASSERT_TRUE(stateFile(marker.c_str(), false, nullptr));
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  // Removing a missing file counts as success, so a caller can clear a marker without checking for
  // it first.
  EXPECT_TRUE(stateFile(marker.c_str(), false, nullptr));  // already gone

  // The link's target exists and is writable, so the refusal can only come from the link itself.
  // The content check then shows that the target was not truncated before the call failed.
  std::string victim = dir.file("victim");
  ASSERT_TRUE(vyn::test::writeFile(victim, "keep me\n"));
  std::string failed = dir.file("audio-route.failed");
  ASSERT_EQ(symlink(victim.c_str(), failed.c_str()), 0);
  EXPECT_FALSE(stateFile(failed.c_str(), true, "no answer within 3 s"));
  EXPECT_EQ(vyn::test::readFile(victim), "keep me\n");
}
