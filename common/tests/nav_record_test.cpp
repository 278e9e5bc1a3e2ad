/*
 * Checks the text form of a navigation record along its whole way: a filled record becomes a body
 * of key=value lines, a sequence number goes in front, the text replaces a file, and the parser
 * turns text back into a record. The now-playing text, two plain lines, is checked beside it. The
 * expected strings are exact, so the order of the lines and the values of an empty record are part
 * of what is tested. The tests share no state, and the one that writes files does so in a
 * temporary folder.
 */
#include "vyn_nav_record.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sandbox_runner.h"
#include "temp_dir.h"

namespace {

TEST(NavRecord, BothWritersLinesInOrder) {
  VynNavRecord r;
  r.status = 1;
  r.type = 33;
  r.angle = 180;
  r.has_angle = true;
  r.dist_m = -1;
  r.dist_text = "1.2";
  r.unit = 3;
  r.road = "A 66 Frankfurt";
  r.type2 = 8;
  r.road2 = "B 8";
  r.lanes = "4o,1h,3o";
  const std::string aa =
      "status=1\ntype=33\nangle=180\nhas_angle=1\ndist_m=-1\ndist_text=1.2\nunit=3\n"
      "road=A 66 Frankfurt\ntype2=8\nroad2=B 8\nlanes=4o,1h,3o\n";
  EXPECT_EQ(vyn_nav_record_body(r), aa);
  // Setting these two fields may only append lines: the eleven before them stay byte for byte.
  r.carplay = true;
  r.turn_deg = -90;
  EXPECT_EQ(vyn_nav_record_body(r), aa + "turn_deg=-90\nsrc=carplay\n");
  EXPECT_EQ(vyn_nav_record_text(7, "x=1\n"), "seq=7\nx=1\n");
  VynNavRecord empty;
  EXPECT_EQ(vyn_nav_record_body(empty),
            "status=0\ntype=0\nangle=0\nhas_angle=0\ndist_m=-1\ndist_text=\nunit=0\nroad=\n"
            "type2=-1\nroad2=\nlanes=\n");
}

// A phone's text never adds a line: a road "\nstatus=1" stays inside the road line.
TEST(NavRecord, PhoneTextNeverAddsALine) {
  VynNavRecord r;
  r.road = "Main\nstatus=1";
  r.road2 = "a\rb\tc\x1f";
  r.dist_text = "3\n";
  r.lanes = "1h\n";
  const std::string body = vyn_nav_record_body(r);
  // Each control character becomes one blank and none is trimmed, so "3\n" ends as "3 ". The
  // searched text begins and ends with a line end, so only a whole line matches.
  EXPECT_NE(body.find("\nroad=Main status=1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nroad2=a b c \n"), std::string::npos) << body;
  EXPECT_NE(body.find("\ndist_text=3 \n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nlanes=1h \n"), std::string::npos) << body;
  size_t lines = 0;
  for (char c : body) lines += c == '\n';
  // One line end for each of the eleven keys of a record without carplay; a twelfth would mean
  // that a text broke out of its line.
  EXPECT_EQ(lines, 11u);
  EXPECT_EQ(vyn_now_playing_text({"Two\nLines", "Art\rist"}), "Two Lines\nArt ist\n");
  // Empty texts keep their line ends, so the second text is still found on the second line.
  EXPECT_EQ(vyn_now_playing_text({"", ""}), "\n\n");
}

TEST(NavRecord, WritesReplaceTheFileWhole) {
  vyn::test::TempDir dir;
  const std::string path = dir.file("nav.state");
  ASSERT_TRUE(vyn::test::writeFile(path, "seq=1\nold\n"));
  ASSERT_TRUE(vyn_nav_record_write(path.c_str(), vyn_nav_record_text(2, "status=2\n")));
  EXPECT_EQ(vyn::test::readFile(path), "seq=2\nstatus=2\n");
  // The temporary file was renamed over the record, so nothing is left under its name.
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A link planted at the temporary name is not followed, and the record stays as it was.
  const std::string victim = dir.file("victim");
  ASSERT_TRUE(vyn::test::writeFile(victim, "keep"));
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  EXPECT_FALSE(vyn_nav_record_write(path.c_str(), "seq=3\n"));
  EXPECT_EQ(vyn::test::readFile(victim), "keep");
  EXPECT_EQ(vyn::test::readFile(path), "seq=2\nstatus=2\n");
  const std::string np = dir.file("np");
  ASSERT_TRUE(vyn_now_playing_write(np.c_str(), "T\nA\n"));
  EXPECT_EQ(vyn::test::readFile(np), "T\nA\n");
}

}  // namespace

// What a writer writes the reader reads back, field for field; and what the reader makes of
// records no writer of ours writes.
TEST(NavRecord, ReaderTakesBackWhatTheWritersWrite) {
  // Compares field by field so that a round trip can be judged. A field added to the record has to
  // be added here too, or its loss goes unnoticed.
  auto same = [](const VynNavRecord& a, const VynNavRecord& b) {
    return a.status == b.status && a.type == b.type && a.angle == b.angle &&
           a.has_angle == b.has_angle && a.dist_m == b.dist_m && a.dist_text == b.dist_text &&
           a.unit == b.unit && a.road == b.road && a.type2 == b.type2 && a.road2 == b.road2 &&
           a.lanes == b.lanes && a.carplay == b.carplay && a.turn_deg == b.turn_deg;
  };
  VynNavRecord r;
  r.status = 3;
  r.type = 31;
  r.angle = 225;
  r.has_angle = true;
  r.dist_m = 15400;
  r.dist_text = "15";
  r.unit = 2;
  r.road = "A 66 Frankfurt";
  r.type2 = 22;
  r.road2 = "B 8";
  r.lanes = "4o,1h,3o";
  for (bool carplay : {false, true}) {
    r.carplay = carplay;
    // Without carplay the field has to read back as 1000.
    r.turn_deg = carplay ? -135 : 1000;
    const std::string text = vyn_nav_record_text(12, vyn_nav_record_body(r));
    EXPECT_TRUE(same(vyn_nav_record_parse(text.data(), text.size()), r)) << text;
  }
  // The length limit counts the key: "road=" and 294 characters make 299, which is kept. Eight
  // more make 307 and the line is dropped whole; a reader that cut it at 299 would take the tail
  // "status=2" for a line and report 2 instead of 1.
  struct Case {
    const char* what;
    std::string text;
    std::string road;
    int status;
  } cases[] = {
      {"nothing", "", "", 0},
      {"CR LF and no end", "status=1\r\nroad=Hauptweg\r", "Hauptweg", 1},
      {"last one wins", "status=1\nstatus=3\n", "", 3},
      {"299 characters kept", "road=" + std::string(294, 'z') + "\nstatus=1", std::string(294, 'z'), 1},
      {"longer dropped whole", "status=1\nroad=" + std::string(294, 'x') + "status=2\n", "", 1},
      {"no number", "status=x\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const VynNavRecord got = vyn_nav_record_parse(c.text.data(), c.text.size());
    EXPECT_EQ(got.road, c.road);
    EXPECT_EQ(got.status, c.status);
  }
  // Numbers too large for their field stop at its maximum, 32 bits for status and 64 for dist_m,
  // and do not wrap.
  const std::string big = "status=99999999999\ndist_m=99999999999999999999\n";
  const VynNavRecord got = vyn_nav_record_parse(big.data(), big.size());
  EXPECT_EQ(got.status, 2147483647);
  EXPECT_EQ(got.dist_m, 9223372036854775807LL);
}
