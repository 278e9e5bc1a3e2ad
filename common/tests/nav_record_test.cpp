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
  EXPECT_NE(body.find("\nroad=Main status=1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nroad2=a b c \n"), std::string::npos) << body;
  EXPECT_NE(body.find("\ndist_text=3 \n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nlanes=1h \n"), std::string::npos) << body;
  size_t lines = 0;
  for (char c : body) lines += c == '\n';
  EXPECT_EQ(lines, 11u);
  EXPECT_EQ(vyn_now_playing_text({"Two\nLines", "Art\rist"}), "Two Lines\nArt ist\n");
  EXPECT_EQ(vyn_now_playing_text({"", ""}), "\n\n");
}

TEST(NavRecord, WritesReplaceTheFileWhole) {
  vyn::test::TempDir dir;
  const std::string path = dir.file("nav.state");
  ASSERT_TRUE(vyn::test::writeFile(path, "seq=1\nold\n"));
  ASSERT_TRUE(vyn_nav_record_write(path.c_str(), vyn_nav_record_text(2, "status=2\n")));
  EXPECT_EQ(vyn::test::readFile(path), "seq=2\nstatus=2\n");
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
