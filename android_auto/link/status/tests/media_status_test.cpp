/*
 * Checks how media metadata is parsed, how it becomes the now-playing text, and which file and log
 * lines follow from media-status messages. The first two tests call the parser and the formatter
 * directly. The fixture's tests instead turn messages into hex command lines and run them through
 * the feed tool inside a sandbox, then compare its output and the file left behind. Each run is a
 * new process, so anything remembered about the last track or state starts afresh, while the
 * sandbox's files last for the whole test.
 */
#include "media_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "aa_services_testing.h"
#include "pb.h"
#include "sandbox_runner.h"
#include "vyn_files.h"

namespace {

using namespace aatest;

TEST(MediaMetadata, FieldsAndMalformedBodies) {
  struct Case {
    const char* what;
    Bytes body;
    // The expected return value: true once one known field has been read, even if broken bytes
    // after it end the parsing. "length past the end" therefore keeps its title "T" and is true,
    // while the group case breaks before its title and is false.
    bool carried;
    const char* title;
    const char* artist;
    const char* album;
    uint32_t art;
    uint32_t duration;
  } cases[] = {
      {"three strings", cat({S(1, "A"), S(2, "B"), S(3, "C")}), true, "A", "B", "C", 0, 0},
      {"album art only", S(4, std::string(300, 'x')), true, "", "", "", 300, 0},
      {"title as varint", V(1, 5), false, "", "", "", 0, 0},
      {"duration low 32 bits", V(6, 0x100000007ull), true, "", "", "", 0, 7},
      {"later title wins", cat({S(1, "old"), S(1, "new")}), true, "new", "", "", 0, 0},
      {"unknown fields skipped", cat({V(9, 1), S(7, "z"), {0x45, 1, 2, 3, 4}, S(2, "B")}), true,
       "", "B", "", 0, 0},
      {"length past the end", cat({S(1, "T"), {0x12, 0x09, 'x'}}), true, "T", "", "", 0, 0},
      {"field number 0 ends", cat({S(2, "B"), {0x02, 0x01, 'q'}, S(1, "T")}), true, "", "B", "",
       0, 0},
      {"short fixed64 ends", cat({S(3, "C"), {0x09, 1, 2, 3}}), true, "", "", "C", 0, 0},
      {"group wire type ends", cat({{0x0B}, S(1, "T")}), false, "", "", "", 0, 0},
      {"length above 32 bits ends",
       cat({S(1, "T"), {0x12, 0x80, 0x80, 0x80, 0x80, 0x10, 'x'}}), true, "T", "", "", 0, 0},
      {"eleven-byte varint ends",
       cat({S(2, "B"), {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}),
       true, "", "B", "", 0, 0},
      {"playlist only", S(5, "P"), true, "", "", "", 0, 0},
  };
  for (const Case& c : cases) {
    vyn::AaMediaMetadata m;
    // The old title must vanish in every case, including those where the parser returns false, so
    // a reused struct cannot carry over the previous track.
    m.title = "stale";
    EXPECT_EQ(vyn::parseMediaMetadata(c.body.data(), c.body.size(), &m), c.carried) << c.what;
    EXPECT_EQ(m.title, c.title) << c.what;
    EXPECT_EQ(m.artist, c.artist) << c.what;
    EXPECT_EQ(m.album, c.album) << c.what;
    EXPECT_EQ(m.albumArtSize, c.art) << c.what;
    EXPECT_EQ(m.duration, c.duration) << c.what;
  }
}

TEST(MediaMetadata, NowPlayingTextHasThreeLines) {
  vyn::AaMediaMetadata m;
  // The explicit lengths take in the control bytes: 3 + 1 + 5 + 1 = 10 here. Below, without the 8,
  // the string would end at its embedded NUL. Each control byte becomes one space, while 0x7F and
  // UTF-8 bytes pass unchanged.
  m.title = std::string("Two\nLines\r", 10);
  m.artist = std::string("nul\0tab\t", 8);
  m.album = "\xc3\x84rger \x7f";
  EXPECT_EQ(vyn::nowPlayingText(m), std::string("Two Lines \nnul tab \n\xc3\x84rger \x7f\n"));
  EXPECT_EQ(vyn::nowPlayingText(vyn::AaMediaMetadata()), "\n\n\n");
}

// Writes the id high byte first and then the body, as the feed tool's media command expects: id
// 0x8003 with V(1, 3) gives "80030803".
std::string hex(uint16_t id, const Bytes& body) {
  std::string s;
  char b[3];
  std::snprintf(b, sizeof b, "%02x", id >> 8);
  s += b;
  std::snprintf(b, sizeof b, "%02x", id & 0xFF);
  s += b;
  for (uint8_t v : body) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

class NowPlayingFile : public ::testing::Test {
 protected:
  // Returns what the tool printed. The commands are written through the host path and read by the
  // shell under the sandbox path of the same file. The checks are EXPECT because ASSERT macros
  // cannot be used in a function that returns a value.
  std::string run(const std::string& cmds) {
    std::filesystem::create_directories(box.host("/fs/ram3/vyn-aa-native"));
  FILE* f = std::fopen(box.host("/fs/ram3/cmds").c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (!f) return "";
    std::fputs(cmds.c_str(), f);
    std::fclose(f);
    auto r = box.run({"sh", "-c", aatest::feedTool() + " < /fs/ram3/cmds"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::string file() { return vyn::test::readFile(box.host(kPath)); }
  bool exists() { return access(box.host(kPath).c_str(), F_OK) == 0; }
  const std::string kPath = "/fs/ram3/vyn-aa-nowplaying";
  vyn::test::Sandbox box;
};

TEST_F(NowPlayingFile, WrittenOnceForATrackAndNotForRepeats) {
  VYN_REQUIRE_SANDBOX();
  // The file is removed between two equal messages, so its absence afterwards proves that the
  // second one wrote nothing.
  std::string abc = "media " + hex(0x8003, cat({S(1, "A"), S(2, "B"), S(3, "C")})) + "\n";
  EXPECT_EQ(run(abc + "rm " + kPath + "\n" + abc), "[AASession] now playing: 'A' - 'B'\n");
  EXPECT_FALSE(exists());  // the repeat wrote nothing and printed nothing

  std::string art = "media " + hex(0x8003, S(4, "jpeg")) + "\n";
  std::string odd = "media " + hex(0x8003, cat({S(1, "Line\nTwo"), S(2, "B"), S(3, "C")})) + "\n";
  // The first track is printed again because this is a new process. The last three messages (title
  // as a varint, no body, another id) print nothing and leave the file at the "Line Two" track.
  EXPECT_EQ(run(abc + art + odd + "media " + hex(0x8003, V(1, 3)) + "\nmedia 8003\n" +
                "media " + hex(0x8002, S(1, "x")) + "\n"),
            "[AASession] now playing: 'A' - 'B'\n"
            "[AASession] now playing: '' - ''\n"
            "[AASession] now playing: 'Line Two' - 'B'\n");
  EXPECT_EQ(file(), "Line Two\nB\nC\n");
  EXPECT_NE(access(box.host(kPath + ".tmp").c_str(), F_OK), 0);
}

TEST_F(NowPlayingFile, FailedWriteIsTriedAgain) {
  VYN_REQUIRE_SANDBOX();
  std::string track = "media " + hex(0x8003, cat({S(1, "T"), S(2, "R")})) + "\n";
  // A directory at the temporary name makes the write fail, said once; the old file stays.
  std::filesystem::create_directories(box.host("/fs/ram3"));
  ASSERT_TRUE(vyn_atomic_replace_text(box.host(kPath).c_str(), "old\n\n\n"));
  // Two tries fail while the folder stands, and the third succeeds after its removal. A failed
  // write must not count as the last track written, or the third message would be dropped as a
  // repeat. The fourth is a true repeat and prints nothing.
  std::string out = run("mkdir " + kPath + ".tmp\n" + track + track + "rmdir " + kPath + ".tmp\n" +
                        track + track);
  EXPECT_EQ(out,
            "[AASession] " + kPath + " cannot be written (" + kPath +
                ".tmp: a folder); tried again each time\n"
            "[AASession] now playing: 'T' - 'R'\n"
            "[AASession] now playing: 'T' - 'R'\n"
            "[AASession] " + kPath + " written again\n"
            "[AASession] now playing: 'T' - 'R'\n");
  EXPECT_EQ(file(), "T\nR\n\n");
}

TEST_F(NowPlayingFile, PlaybackStatePrintedWhenItChanges) {
  VYN_REQUIRE_SANDBOX();
  // A message without field 1 reads as 4294967295, which is also the starting state. It is
  // therefore silent at first, but printed once when it follows state 1.
  std::string none = "media " + hex(0x8001, S(2, "x")) + "\n";
  std::string three = "media " + hex(0x8001, V(1, 3)) + "\n";
  std::string one = "media " + hex(0x8001, cat({S(2, "x"), V(1, 1)})) + "\n";
  EXPECT_EQ(run(none + three + three + one + none + none),
            "[AASession] media status ch12: state 3\n"
            "[AASession] media status ch12: state 1\n"
            "[AASession] media status ch12: state 4294967295\n");
  EXPECT_FALSE(exists());
}

}  // namespace
