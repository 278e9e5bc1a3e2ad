// The cluster list on an injected clock and a recording bus, the source and volume files and the
// phone button, with a temporary folder for /fs/ram3.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile_files.h"
#include "knob_test_kit.h"
#include "stdout_capture.h"

using knobtest::RecordingBus;
using vynkl::KlavoList;

namespace {

// The returned view borrows the bytes of `data` and does not copy them, so the caller must keep
// the vector alive until the handler has returned. That is why the helpers below build a named
// local vector before the call.
vyn::most::View view(uint8_t fblock, uint16_t fkt, const std::vector<uint8_t>& data,
                     uint32_t rxMs = 0) {
  vyn::most::View v;
  v.fblock = fblock;
  v.fkt = fkt;
  v.op = 0xC;
  v.data = data.data();
  v.len = static_cast<uint32_t>(data.size());
  v.rxMs = rxMs;
  return v;
}

// Global because the forwarding callback is a plain function pointer with no user argument. Both
// fixtures clear it in SetUp, otherwise lines from an earlier test would show up in the next
// comparison.
std::vector<std::string> g_forwarded;
void recordForward(const char* line, size_t len) { g_forwarded.emplace_back(line, len); }

// `forward`: 0x7E (+1, towards the last row), else 0x80 (-1).
void ticks(int n, bool forward = true) {
  for (int i = 0; i < n; ++i) {
    // One message carries one tick. Turning the wheel sends nothing by itself: the tests see the
    // effect only after the next tick(now), so several ticks can pile up between two turns of the
    // list.
    std::vector<uint8_t> d = {static_cast<uint8_t>(forward ? 0x7E : 0x80)};
    vynkl::onWheel(view(0x15, 0xC30, d), nullptr);
  }
}
void push() {
  std::vector<uint8_t> d = {1};
  vynkl::onWheel(view(0x15, 0xC31, d), nullptr);
}
void source(uint8_t conn) {
  // The connection is the fourth byte, so four bytes is the shortest message that carries one.
  std::vector<uint8_t> d = {0, 0, 0, conn};
  vynkl::onSource(view(0x03, 0xC03, d), nullptr);
}

// The rows a 0xC02 message shows: (row, text) pairs.
std::vector<std::pair<int, std::string>> rowsOf(const vyn::most::Msg& m) {
  std::vector<std::pair<int, std::string>> out;
  const auto& p = m.payload;
  // The first three bytes precede the row records and are skipped.
  size_t i = 3;
  // Row number 0xFFFF ends the records. The length check comes first, so a payload that stops
  // without that mark ends the loop instead of being read past its end.
  while (i + 7 <= p.size() && !(p[i] == 0xFF && p[i + 1] == 0xFF)) {
    int row = (p[i] << 8) | p[i + 1];
    i += 7;  // u16 row, 01 01 01 00, 01
    size_t end = i;
    while (end < p.size() && p[end] != 0) ++end;
    out.emplace_back(row, std::string(p.begin() + static_cast<long>(i), p.begin() + static_cast<long>(end)));
    // `end` stands on the text's zero byte; the next record begins after that zero and one further
    // byte.
    i = end + 2;
  }
  return out;
}

// Starts with everything the list needs to open: enabled, a now-playing file with two lines, and
// the phone as the source. Each test then takes away or changes one condition. Time is whatever
// tick() is given, so seconds of idling pass without waiting.
class List : public ::testing::Test {
 protected:
  void SetUp() override {
    g_forwarded.clear();
    // The fixture never runs setup(), so the switch is set by hand.
    list.enabled = true;
    vyn::test::writeFile(fs.path("vyn-aa-nowplaying"), "Caf\xC3\xA9 \xE2\x80\x93 Live\nArtist\n");
    source(0xF6);
  }
  void tick(int64_t now) { list.tick(bus, recordForward, now); }
  std::vector<uint16_t> fkts() const {
    std::vector<uint16_t> f;
    for (auto& m : bus.sent) f.push_back(m.fkt);
    return f;
  }
  // Reads the third byte from the end of a message's payload. The tests expect 3 there in the
  // 0xC01 that opens the list and 4 in the one that closes it.
  uint8_t infoValue(size_t i) const {
    const auto& p = bus.sent[i].payload;
    return p[p.size() - 3];
  }
  knobtest::Ram3 fs;
  RecordingBus bus;
  KlavoList list;
};

}  // namespace

// Two ticks make one step. Of the three ticks here, two open the list at row 2 and one is left
// over; the single tick added later completes a second step and moves the selection to row 3.
TEST_F(List, ThreeTicksOpenAtRowTwoAndKeepOne) {
  ticks(1);
  tick(0);
  EXPECT_FALSE(list.open) << "one tick is half a step";
  ticks(2);
  tick(50);
  ASSERT_TRUE(list.open);
  EXPECT_EQ(list.row, 2) << "the opening step does not move the selection";
  ASSERT_EQ(fkts(), (std::vector<uint16_t>{0xC01, 0xC02, 0xC03}));
  EXPECT_EQ(infoValue(0), 3);
  for (auto& m : bus.sent) {
    EXPECT_EQ(m.target, 0x0101);
    EXPECT_EQ(m.source, 0x2023);
    EXPECT_EQ(m.fblock, 0xCA);
    EXPECT_EQ(m.op, 0xC);
  }
  // The text message starts at the selected row and shows at most two rows: 2 and 3 here, but only
  // row 4 when the last row is selected, as the next test checks.
  auto rows = rowsOf(bus.sent[1]);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], std::make_pair(2, std::string("Caf\xE9 - Live")));
  EXPECT_EQ(rows[1], std::make_pair(3, std::string("Artist")));
  EXPECT_EQ(bus.sent[2].payload, (std::vector<uint8_t>{0x01, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02}));
  ticks(1);
  tick(100);
  EXPECT_EQ(list.row, 3) << "the third tick was kept: with the fourth it makes a step";
}

TEST_F(List, RowsClampAndPushesSendTracks) {
  ticks(2);
  tick(0);
  // Twenty ticks are ten steps, far more than the two from row 2 to row 4. The surplus is dropped
  // at the end of the list, not saved up.
  ticks(20);
  tick(50);
  EXPECT_EQ(list.row, 4);
  // The last message is the 0xC03, so the row texts are in the one before it.
  EXPECT_EQ(rowsOf(bus.sent[bus.sent.size() - 2]),
            (std::vector<std::pair<int, std::string>>{{4, "Next >>"}}));
  push();
  tick(100);
  EXPECT_EQ(g_forwarded, (std::vector<std::string>{"K 87 1\n", "K 87 0\n"}));
  ticks(20, false);
  tick(150);
  EXPECT_EQ(list.row, 1);
  g_forwarded.clear();
  push();
  tick(200);
  EXPECT_EQ(g_forwarded, (std::vector<std::string>{"K 88 1\n", "K 88 0\n"}));
  EXPECT_TRUE(list.open);
  // Two ticks reach row 2 from row 1 only because the surplus of the twenty backward ticks was
  // discarded; had it been kept, the selection would still be stuck at row 1.
  ticks(2);
  tick(250);
  EXPECT_EQ(list.row, 2);
  push();
  tick(300);
  EXPECT_FALSE(list.open) << "a push on the song closes";
  EXPECT_EQ(infoValue(bus.sent.size() - 1), 4);
  // The two lines are those of the push on row 1, recorded after the clear; the push on the song
  // row forwards no key.
  EXPECT_EQ(g_forwarded.size(), 2u);
}

TEST_F(List, ResendsEverySecondAndClosesAfterEightIdleSeconds) {
  ticks(2);
  tick(0);
  size_t opened = bus.sent.size();
  for (int64_t t = 50; t < 1000; t += 50) tick(t);
  EXPECT_EQ(bus.sent.size(), opened) << "nothing before 1 s";
  tick(1000);
  EXPECT_EQ(bus.sent.size(), opened + 3);
  for (int64_t t = 1050; t < 8000; t += 50) tick(t);
  EXPECT_TRUE(list.open);
  // Eight updates are the opening one at 0 ms plus the resends at 1000, 2000 and so on up to 7000
  // ms. At 8000 ms the idle limit comes before the resend that would also be due, so the last
  // message is the closing 0xC01.
  EXPECT_EQ(list.updates, 8u);
  tick(8000);
  EXPECT_FALSE(list.open);
  EXPECT_EQ(bus.sent.back().fkt, 0xC01);
  EXPECT_EQ(infoValue(bus.sent.size() - 1), 4);
}

TEST_F(List, ClosesWhenThePhoneIsNoLongerTheSourceAndStaysClosedWithoutIt) {
  ticks(2);
  tick(0);
  ASSERT_TRUE(list.open);
  // The list opened at 0 ms, so the first look at the source falls due at 500 ms; the change goes
  // unnoticed at 450.
  source(0x01);
  tick(450);
  EXPECT_TRUE(list.open) << "checked every 500 ms";
  tick(500);
  EXPECT_FALSE(list.open);
  ticks(2);
  tick(550);
  EXPECT_FALSE(list.open);
  // 0xF9 counts as the phone just as 0xF6 does, so from here on only the now-playing file can keep
  // the list closed.
  source(0xF9);
  fs.remove("vyn-aa-nowplaying");
  ticks(2);
  tick(600);
  EXPECT_FALSE(list.open) << "no now-playing file";
  vyn::test::writeFile(fs.path("vyn-aa-nowplaying"), "\n\n");
  ticks(2);
  tick(650);
  EXPECT_FALSE(list.open) << "both lines empty";
  // An empty title with an artist is enough to open: the title is replaced by a fixed text, and
  // the carriage returns are stripped from both lines.
  vyn::test::writeFile(fs.path("vyn-aa-nowplaying"), "\r\nSinger\r\n");
  ticks(2);
  tick(700);
  ASSERT_TRUE(list.open);
  EXPECT_EQ(list.title, "Android Auto");
  EXPECT_EQ(list.artist, "Singer");
  bus.isUp = false;
  size_t before = bus.sent.size();
  tick(750);
  EXPECT_FALSE(list.open) << "link down: closed silently";
  EXPECT_EQ(bus.sent.size(), before);
}

TEST_F(List, SourceBeforeAnyConnectionFollowsTheRouteMarkerAndTheSwitchFileWins) {
  // Needed because SetUp has already reported 0xF6; with that connection remembered, the first
  // expectation would fail. The route marker is consulted only while no connection is known.
  vynkl::reset();  // no source connection seen
  EXPECT_FALSE(KlavoList::aaIsSource());
  fs.touch("vyn-aa-native/audio-route.built");
  EXPECT_TRUE(KlavoList::aaIsSource());
  fs.touch("vyn-aa-native/klavo-list.off");
  EXPECT_FALSE(KlavoList::aaIsSource());
}

// Characters outside Latin-9 turn into a near ASCII form or a question mark, one per character
// even for a four-byte sequence, while stray or cut-off bytes vanish. The eight signs such as the
// currency sign and the fractions must become question marks, because Latin-9 uses their byte
// values for other characters like the euro. The limit of 25 counts characters of the result, not
// input bytes, so two-byte letters are not cut early.
TEST(KlavoText, ToLatin9) {
  // Some literals are split in two, as in "\x93" "b", because a hexadecimal escape takes in every
  // hex digit that follows; unsplit, the letter b would become part of the escape.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Caf\xC3\xA9", "Caf\xE9"},
      {"a\xE2\x80\x93" "b", "a-b"},
      {"\xC3\x98", "\xD8"},
      {"\xE2\x82\xAC", "\xA4"},
      {"\xC5\x92\xC5\x93\xC5\xA0\xC5\xA1\xC5\xB8\xC5\xBD\xC5\xBE", "\xBC\xBD\xA6\xA8\xBE\xB4\xB8"},
      {"\xC4\x86\xC4\x8C\xC4\x87\xC4\x8D\xC4\x90\xC4\x91", "CCccDd"},
      {"\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x9Cy\xE2\x80\x9D", "'x'\"y\""},
      {"\xC2\xA4\xC2\xA6\xC2\xA8\xC2\xB4\xC2\xB8\xC2\xBC\xC2\xBD\xC2\xBE", "????????"},
      {"\xC2\xA3\xC2\xA5\xC2\xA7\xC2\xA9\xC2\xB3\xC2\xB5\xC2\xB7\xC2\xB9\xC2\xBB\xC2\xBF",
       "\xA3\xA5\xA7\xA9\xB3\xB5\xB7\xB9\xBB\xBF"},
      {"tab\there", "tab here"},
      {"\xF0\x9F\x8E\xB5 x", "? x"},
      {"\x80\xBF" "ab\xFF", "ab"},
      {"abc\xE2\x82", "abc"},
      {"123456789012345678901234567890", "1234567890123456789012345"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9"
       "\xE9\xE9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(vynkl::toLatin9(c.in), c.out) << c.in;
}

namespace {
class Signals : public ::testing::Test {
 protected:
  void SetUp() override {
    g_forwarded.clear();
    signalsOn(false);
  }
  // The car signals set up as the bridge does it, writing to the recorder.
  void signalsOn(bool showAll) {
    // Cleared so that a setting in the environment of the test run cannot change the result.
    unsetenv("VYN_CAR_SIGNALS");
    if (showAll) setenv("VYN_VOLUME_ALL", "1", 1);
    testing::internal::CaptureStdout();
    vyn::most::Client client;
    vyncs::setup(client, recordForward);
    testing::internal::GetCapturedStdout();
    // Removing the variable right after setup still leaves the show-all mode on for the volumes
    // that follow, so the choice is made in setup and not at each message. It also keeps the mode
    // from leaking into the next test's SetUp.
    unsetenv("VYN_VOLUME_ALL");
  }
  void volume(int level, uint32_t rx, int max = 30, uint8_t type = 2) {
    // Level and maximum are two bytes each, high byte first, after the type byte.
    std::vector<uint8_t> d = {type, static_cast<uint8_t>(level >> 8), static_cast<uint8_t>(level),
                              static_cast<uint8_t>(max >> 8), static_cast<uint8_t>(max)};
    vyncs::onVolume(view(0x20, 0xC08, d, rx), nullptr);
  }
  std::string volumeFile() { return vyn::test::readFile(fs.path("vyn-aa-volume")); }
  knobtest::Ram3 fs;
};
}  // namespace

// The file holds a running write number, the level, the maximum, the muted flag and a closing 2.
// The mute key counts for less than 1000 ms: a zero 999 ms after it sets the flag, one exactly
// 1000 ms after it is treated as an ordinary jump from 20 to 0 and is not written.
TEST_F(Signals, VolumeJumpsMuteKeyAndTheFile) {
  volume(10, 200000);
  EXPECT_EQ(volumeFile(), "1 10 30 0 2\n");
  volume(12, 200100);
  EXPECT_EQ(volumeFile(), "2 12 30 0 2\n");
  volume(20, 200200);
  EXPECT_EQ(volumeFile(), "2 12 30 0 2\n") << "a jump of 8 is an announcement";
  volume(0, 200300);
  EXPECT_EQ(volumeFile(), "2 12 30 0 2\n") << "0 without the mute key: a jump of 20";
  std::vector<uint8_t> key = {1};
  vyncs::onMuteKey(view(0x15, 0xC04, key, 201000), nullptr);
  volume(0, 201999);
  EXPECT_EQ(volumeFile(), "3 0 30 1 2\n");
  volume(20, 202500);
  EXPECT_EQ(volumeFile(), "4 20 30 0 2\n") << "leaving the muted state is shown";
  vyncs::onMuteKey(view(0x15, 0xC04, key, 203000), nullptr);
  volume(0, 204000);
  EXPECT_EQ(volumeFile(), "4 20 30 0 2\n") << "1000 ms after the key it no longer counts";
  EXPECT_FALSE(fs.exists("vyn-aa-volume.tmp"));
}

// Steps of up to 3 either way are the driver's own and shown; from 4 on the car's announcement
// moved the volume by itself and nothing is written.
TEST_F(Signals, StepsUpToThreeAreShownFromFourNot) {
  // The step is measured from the last level received, not from the last one shown. After 10 and
  // the hidden 14, a return to 10 is a step of 4 and stays hidden, although the file already says
  // 10; 19 after the hidden 16 is a step of 3 and is shown, although the file still says 12.
  struct Step {
    int level;
    bool shown;
  } steps[] = {{10, true},  {13, true},  {10, true},  {14, false}, {10, false},
               {12, true},  {16, false}, {19, true},  {15, false}, {12, true}};
  uint32_t rx = 500000;
  unsigned long written = 0;
  int last = -1;
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << "from " << last << " to " << st.level);
    volume(st.level, rx += 100);
    if (st.shown) {
      ++written;
      EXPECT_EQ(volumeFile(), std::to_string(written) + " " + std::to_string(st.level) + " 30 0 2\n");
    } else {
      // For a hidden level only the write number is compared, since an unchanged number means that
      // no new line was written.
      EXPECT_EQ(volumeFile().substr(0, volumeFile().find(' ')), std::to_string(written));
    }
    last = st.level;
  }
}

TEST_F(Signals, VolumeFileAppearsOnlyByRenameAndNeverThroughALink) {
  fs.touch("elsewhere");
  ASSERT_EQ(symlink(fs.path("elsewhere").c_str(), fs.path("vyn-aa-volume.tmp").c_str()), 0);
  volume(5, 300000);
  EXPECT_EQ(vyn::test::readFile(fs.path("elsewhere")), "") << "the planted link is not followed";
  fs.remove("vyn-aa-volume.tmp");
  // The number is 2 although the first write never reached the file: a failed write uses up its
  // number too.
  volume(6, 300100);
  EXPECT_EQ(volumeFile(), "2 6 30 0 2\n");
}

// A level of 0 sets the muted flag only with the mute key; without it the flag stays as it was,
// off or on.
TEST_F(Signals, LevelZeroWithoutTheMuteKeyKeepsTheFlag) {
  // Starting from 3 keeps the drop to 0 within the three steps that are shown, so the write
  // happens and its flag can be checked.
  volume(3, 100000);
  volume(0, 100100);
  EXPECT_EQ(volumeFile(), "2 0 30 0 2\n") << "not muted: still not";
  std::vector<uint8_t> key = {1};
  vyncs::onMuteKey(view(0x15, 0xC04, key, 101000), nullptr);
  volume(0, 101500);
  EXPECT_EQ(volumeFile(), "3 0 30 1 2\n");
  volume(0, 103000);
  EXPECT_EQ(volumeFile(), "4 0 30 1 2\n") << "muted: still muted, long after the key";
  volume(2, 103100);
  EXPECT_EQ(volumeFile(), "5 2 30 0 2\n");
}

TEST_F(Signals, ShowAllWritesEveryJump) {
  signalsOn(true);
  // A jump of 23, which would be hidden without the show-all mode.
  volume(2, 1000);
  volume(25, 1100);
  EXPECT_EQ(volumeFile(), "2 25 30 0 2\n");
}

TEST_F(Signals, PhoneButtonOnlyOnChanges) {
  // The repeated 1, the 2 while pressed and the second 0 add no line; only the changes to pressed,
  // released and pressed again do.
  for (uint8_t b : {1, 1, 2, 0, 0, 1}) {
    std::vector<uint8_t> d = {b};
    vyncs::onPhoneButton(view(0x15, 0x400, d), nullptr);
  }
  EXPECT_EQ(g_forwarded, (std::vector<std::string>{"K 79 1\n", "K 79 0\n", "K 79 1\n"}));
}

TEST(KlavoSource, WrittenOnChangesInPlaceAndNeverThroughALink) {
  knobtest::Ram3 fs;
  source(0xF6);
  EXPECT_EQ(vyn::test::readFile(fs.path("vyn-aa-source")), "f6\n");
  // The foreign text makes a rewrite visible: had the file been written again with the same
  // connection, it would read f6 once more.
  vyn::test::writeFile(fs.path("vyn-aa-source"), "zz\n");
  source(0xF6);
  EXPECT_EQ(vyn::test::readFile(fs.path("vyn-aa-source")), "zz\n") << "no change: not rewritten";
  source(0x01);
  EXPECT_EQ(vyn::test::readFile(fs.path("vyn-aa-source")), "01\n");
  fs.remove("vyn-aa-source");
  fs.touch("elsewhere");
  ASSERT_EQ(symlink(fs.path("elsewhere").c_str(), fs.path("vyn-aa-source").c_str()), 0);
  source(0xB8);
  EXPECT_EQ(vyn::test::readFile(fs.path("elsewhere")), "");
  // 0xB8 was taken although its file could not be written: with the link gone, the same
  // connection again is no change and writes nothing.
  fs.remove("vyn-aa-source");
  source(0xB8);
  EXPECT_FALSE(fs.exists("vyn-aa-source"));
  std::vector<uint8_t> shortData = {0, 0, 0};
  vynkl::onSource(view(0x03, 0xC03, shortData), nullptr);
  // Repeating the known connection would write the file if the three-byte message had altered what
  // is remembered.
  source(0xB8);
  EXPECT_FALSE(fs.exists("vyn-aa-source")) << "a short message changed the connection";
}

// The bridge's shared files, each planted as a FIFO, a link to a file outside, a 1 GiB file and a
// folder: the source file (rewritten in place), the volume file and its temporary name (replaced
// by rename) and the switch that keeps the list off (its presence is all that counts). Nothing is
// written through the link, what was planted stays (where the file is not replaced over it), and
// a file that cannot be written is named in a line.
TEST(KlavoSharedFiles, HostileObjects) {
  using vyn::test::Hostile;
  for (Hostile kind : vyn::test::kHostileKinds) {
    SCOPED_TRACE(vyn::test::hostileName(kind));
    knobtest::Ram3 fs;
    vyn::test::TempDir out("vyn-klavo-out");
    const std::string victim = out.file("victim");
    ASSERT_TRUE(vyn::test::writeFile(victim, "precious\n"));
    // The volume file's final name is left free in this first half, so a failure there can only
    // come from its temporary name.
    for (const char* name : {"vyn-aa-source", "vyn-aa-volume.tmp", "vyn-aa-native/klavo-list.off"})
      ASSERT_TRUE(vyn::test::plantHostile(kind, fs.path(name), victim)) << name;
    std::string said;
    {
      vyn::test::StdoutCapture capture(out.file("out.txt"));
      source(0xF6);
      std::vector<uint8_t> d = {2, 0, 10, 0, 30};
      vyncs::onVolume(view(0x20, 0xC08, d, 200000), nullptr);
      said = capture.text();
    }
    fs.touch("vyn-aa-native/audio-route.built");
    // Both the 0xF6 connection and the route marker speak for the phone here, so the refusal can
    // only come from the switch.
    EXPECT_FALSE(KlavoList::aaIsSource()) << "the switch is there, whatever it is";
    {
      vyn::test::StdoutCapture capture(out.file("again.txt"));
      source(0xF6);
      EXPECT_EQ(capture.text().find("entertainment source connection"), std::string::npos)
          << "0xF6 was taken although its file could not be written";
    }
    // Only the large file is a regular one that can be written. The exact comparisons below also
    // show that nothing of its old size remains; the FIFO, the link and the folder are refused and
    // named.
    const bool regular = kind == Hostile::sparse;
    EXPECT_EQ(said.find("vyn-aa-source cannot be written") == std::string::npos, regular) << said;
    EXPECT_EQ(said.find("vyn-aa-volume cannot be written") == std::string::npos, regular) << said;
    if (regular) {
      EXPECT_EQ(vyn::test::readFile(fs.path("vyn-aa-source")), "f6\n");
      EXPECT_EQ(vyn::test::readFile(fs.path("vyn-aa-volume")), "1 10 30 0 2\n");
    } else {
      EXPECT_TRUE(vyn::test::hostileStillThere(kind, fs.path("vyn-aa-source")));
      EXPECT_TRUE(vyn::test::hostileStillThere(kind, fs.path("vyn-aa-volume.tmp")));
    }
    EXPECT_TRUE(vyn::test::hostileStillThere(kind, fs.path("vyn-aa-native/klavo-list.off")));
    EXPECT_EQ(vyn::test::readFile(victim), "precious\n");
    // The volume file itself: replaced over whatever stands there, but a folder.
    ASSERT_EQ(system(("rm -rf '" + fs.path("vyn-aa-volume.tmp") + "' '" + fs.path("vyn-aa-volume") +
                      "'").c_str()), 0);
    // The second half plants the object at the final name. A rename replaces a FIFO, a link or a
    // large file without opening it, and for a link that means the link itself, not its target; a
    // file cannot be renamed over a folder.
    ASSERT_TRUE(vyn::test::plantHostile(kind, fs.path("vyn-aa-volume"), victim));
    {
      vyn::test::StdoutCapture capture(out.file("out2.txt"));
      // Level 11 is one step from the 10 sent before, so the jump rule does not hold the write
      // back.
      std::vector<uint8_t> d = {2, 0, 11, 0, 30};
      vyncs::onVolume(view(0x20, 0xC08, d, 200100), nullptr);
      said = capture.text();
    }
    const bool folder = kind == Hostile::folder;
    EXPECT_EQ(said.find("vyn-aa-volume cannot be written") != std::string::npos, folder) << said;
    if (folder) {
      EXPECT_TRUE(vyn::test::hostileStillThere(kind, fs.path("vyn-aa-volume")));
    } else {
      // The first character, the write number, is cut off, so the check covers only the level,
      // maximum, flag and closing field.
      EXPECT_EQ(vyn::test::readFile(fs.path("vyn-aa-volume")).substr(1), " 11 30 0 2\n");
    }
    EXPECT_EQ(vyn::test::readFile(victim), "precious\n");
  }
}
