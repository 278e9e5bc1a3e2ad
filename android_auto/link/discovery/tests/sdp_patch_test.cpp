// The patchers on the built response, checked on `protoc --decode_raw` output: each case lists how
// its text differs from the response with the default identity.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "pb.h"
#include "protoc_decode.h"
#include "sdp.h"
#include "sdp_golden.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vyn::test::Edit;
using vyn::test::protocDecodeRaw;

// Most settings of the patchers come from VYN_* variables, which belong to the whole process.
// Clearing them on both sides of a test keeps one test's audio mode or drop list from changing
// what the next one sees.
class SdpPatch : public ::testing::Test {
 protected:
  void SetUp() override { vyn::test::clearVynEnv(); }
  void TearDown() override { vyn::test::clearVynEnv(); }
};

// Fills in only the size, kind and carplay.ini size; the remaining fields keep the defaults of
// CarConfig. With iniW and iniH left at 0 the car has no ini size.
vyn::CarConfig car(int w, int h, int kind = 0, int iniW = 0, int iniH = 0) {
  vyn::CarConfig c;
  c.width = w;
  c.height = h;
  c.kind = kind;
  c.iniWidth = iniW;
  c.iniHeight = iniH;
  return c;
}

// The response before any patcher has run, which is the reference that the edits in the table are
// written against. The braces around the temporary matter: with parentheses in both places the
// line would declare a function instead of an object.
Bytes defaultBuilt() {
  vyn::SdrIdentity id{vyn::CarConfig()};
  return vyn::buildServiceDiscovery(vyn::kDhuSdpProtobuf, vyn::kDhuSdpProtobufSize, id);
}

// The sender's composition for car `c`, with the identity of a car of no known brand.
Bytes patched(const vyn::CarConfig& c, const std::vector<std::string>& env, std::string* log) {
  // The table calls this many times within one test, so the fixture's clearing is not enough;
  // without this line a variable of one row would still be set in the next.
  vyn::test::clearVynEnv();
  vyn::test::setEnv(env);
  vyn::SdrIdentity id(vyn::CarConfig{});
  // Has to follow setEnv, because variables such as VYN_BT_ADDR reach the response through the
  // identity.
  id.loadEnv();
  // The capture spans only the composition, so the log holds just what the patchers print.
  // GoogleTest allows one stdout capture at a time, so it must be fetched before the next call
  // starts another.
  testing::internal::CaptureStdout();
  Bytes r = vyn::composeServiceDiscovery(&id, c);
  *log = testing::internal::GetCapturedStdout();
  return r;
}

using vyn::test::density;
using vyn::test::kChannel16;
using vyn::test::kDrop9;
using vyn::test::kGuidance16k;
using vyn::test::kGuidance48k;
using vyn::test::kRetype8;
using vyn::test::kVideoDefault;
using vyn::test::margins;
using vyn::test::touch;
using vyn::test::operator+;

// The line for a 1280x480 car with no video variables set. The second inset is the bottom one: the
// picture is 720 lines high and the car shows 480, which leaves 720 - 480 = 240.
const std::string kVideoLineDefault =
    "[SDR] main VideoConfig override: res=(keep)0 mw=(keep)0 mh=(keep)0 dpi=140 insets=(0,240,0,0)\n";

// One row: a car and an environment go in, and the decoded response and the log are checked. The
// edits are relative to the default response, so a row lists only what its settings change;
// appended is the text of entries added behind the last field.
struct PatchCase {
  const char* name;
  vyn::CarConfig car;
  std::vector<std::string> env;
  std::vector<Edit> edits;
  std::string appended;
  std::vector<std::string> logs;    // lines the patchers print (each whole)
  std::vector<std::string> noLogs;  // texts that must not be printed
};

// Many rows set VYN_AUDIO_MODE=a2i because that mode by default drops, retypes and adds nothing,
// which leaves only the video and touch changes to compare. Rows about channels 8, 9 and 16 use
// the bluetooth or browser mode instead.
TEST_F(SdpPatch, GoldenTableOnProtocOutput) {
  // Already 1280 wide, so it needs no side margin and its native-width row expects the same text
  // as the default one.
  const vyn::CarConfig k1280 = car(1280, 480);
  // Scaled to 1280 wide, its height becomes 480 * 1280 / 800 = 768, more than the 720 lines of the
  // picture, so no bottom margin is left. At native width the margins are 720 - 480 = 240 at the
  // bottom and 1280 - 800 = 480 at the right.
  const vyn::CarConfig k800 = car(800, 480);
  // Kind 2 with an ini width below the display width selects the round-display defaults: density
  // 152 and 40 px on both sides. VYN_VID_DPI and VYN_VID_INSETS still take precedence, as the row
  // after it shows.
  const vyn::CarConfig kRound = car(1280, 480, 2, 1180, 480);
  // Values that cannot be applied leave the response as it was: a guidance rate of 44100 matches
  // no offer, so both offers stay, and channel 300 in a drop list is skipped. A margin of -1 is
  // written as a 64-bit varint, which protoc prints as 18446744073709551615.
  const PatchCase cases[] = {
      {"bluetooth mode (default), 1280x480", k1280, {}, kVideoDefault + kDrop9 + kRetype8, "",
       {kVideoLineDefault, "[SDR] frame rate: manifest (60)\n", "[SDR] touchscreen declared 1280x720\n",
        "[SDR] dropped channel 9 (VYN_SDR_DROP=9)\n",
        "[SDR] channel 8 audio sink: GUIDANCE -> SYSTEM_AUDIO (nav prompts over Bluetooth; "
        "VYN_GUIDANCE_BT=0 disables)\n"},
       {"added channel", "guidance sink", "round display"}},
      {"browser mode, 1280x480", k1280, {"VYN_AUDIO_MODE=browser"}, kVideoDefault + kGuidance48k,
       kChannel16,
       {kVideoLineDefault,
        "[SDR] added channel 16: SYSTEM_AUDIO sink, 16 kHz mono (VYN_SYSTEM_SINK=0 leaves it out)\n",
        "[SDR] channel 8 guidance sink: offering 48000 Hz only (1 other offer removed; "
        "VYN_GUIDANCE_RATE=0 keeps all)\n"},
       {"dropped", "GUIDANCE -> SYSTEM_AUDIO"}},
      {"a2i mode: neither dropped nor retyped", k1280, {"VYN_AUDIO_MODE=a2i"}, kVideoDefault, "", {},
       {"dropped", "GUIDANCE", "added channel"}},
      {"800x480 car, scaled to 1280 wide: no bottom margin", k800, {"VYN_AUDIO_MODE=a2i"},
       density(140) + touch(720), "",
       {"[SDR] main VideoConfig override: res=(keep)0 mw=(keep)0 mh=(keep)0 dpi=140 insets=(0,0,0,0)\n"},
       {}},
      {"800x480 car, native width", k800, {"VYN_AUDIO_MODE=a2i", "VYN_VID_NATIVE=1"},
       density(140) + margins(0, 240, 0, 480) + touch(720), "",
       {"[SDR] main VideoConfig override: res=(keep)0 mw=(keep)0 mh=(keep)0 dpi=140 insets=(0,240,0,480)\n"},
       {}},
      {"1280x480 car, native width", k1280, {"VYN_AUDIO_MODE=a2i", "VYN_VID_NATIVE=1x"}, kVideoDefault,
       "", {kVideoLineDefault}, {}},
      {"round display", kRound, {"VYN_AUDIO_MODE=a2i"}, density(152) + margins(0, 240, 40, 40) + touch(720),
       "",
       {"[SDR] PELLO round display (carplay.ini 1180_480): default DPI 152, side insets 40 px "
        "(VYN_VID_DPI / VYN_VID_INSETS override)\n",
        "[SDR] main VideoConfig override: res=(keep)0 mw=(keep)0 mh=(keep)0 dpi=152 insets=(0,240,40,40)\n"},
       {}},
      {"round display, density and insets set", kRound,
       {"VYN_AUDIO_MODE=a2i", "VYN_VID_DPI=200", "VYN_VID_INSETS=-5,7"},
       density(200) + margins(-5, 7, 0, 0) + touch(720), "", {"dpi=200 insets=(-5,7,0,0)\n"}, {}},
      {"insets off", k1280, {"VYN_AUDIO_MODE=a2i", "VYN_VID_INSETS=off"}, density(140) + touch(720), "",
       {"[SDR] main VideoConfig override: res=(keep)0 mw=(keep)0 mh=(keep)0 dpi=140 insets=(keep)(0,0,0,0)\n"},
       {}},
      {"insets of one number act as off", k1280, {"VYN_AUDIO_MODE=a2i", "VYN_VID_INSETS=12"},
       density(140) + touch(720), "", {"insets=(keep)(0,0,0,0)\n"}, {}},
      {"density 0 and insets off: video untouched, silent", k1280,
       {"VYN_AUDIO_MODE=a2i", "VYN_VID_DPI=0", "VYN_VID_INSETS=off", "VYN_VID_FPS=30"}, touch(720), "",
       {}, {"VideoConfig", "frame rate"}},
      {"pixel aspect ratio in place", k1280, {"VYN_AUDIO_MODE=a2i", "VYN_VID_PAR=16000"},
       kVideoDefault + std::vector<Edit>{{6, "      8: 10000\n", "      8: 16000\n"}}, "",
       {"[SDR] pixel_aspect_ratio_e4=16000\n"}, {}},
      {"pixel aspect ratio 0 is not applied", k1280, {"VYN_AUDIO_MODE=a2i", "VYN_VID_PAR=0"},
       kVideoDefault, "", {}, {"pixel_aspect"}},
      {"res, margins, frame rate; a negative value takes 10 bytes", k1280,
       {"VYN_AUDIO_MODE=a2i", "VYN_VID_RES=3", "VYN_VID_MW=16", "VYN_VID_MH=-1", "VYN_VID_FPS=30"},
       kVideoDefault + std::vector<Edit>{{6, "      1: 2\n      2: 2\n      3: 1280\n      4: 480\n",
                                          "      1: 3\n      2: 1\n      3: 16\n      4: 18446744073709551615\n"}},
       "",
       {"[SDR] main VideoConfig override: res=3 mw=16 mh=-1 dpi=140 insets=(0,240,0,0)\n",
        "[SDR] frame rate: 30\n"},
       {}},
      {"frame rate 60", k1280, {"VYN_AUDIO_MODE=a2i", "VYN_VID_FPS=60"}, kVideoDefault, "",
       {"[SDR] frame rate: 60\n"}, {}},
      {"frame rate 25 is not applied", k1280, {"VYN_AUDIO_MODE=a2i", "VYN_VID_FPS=25"}, kVideoDefault, "",
       {"[SDR] frame rate: manifest (60)\n"}, {}},
      {"touch height 480: untouched, silent", k1280, {"VYN_AUDIO_MODE=a2i", "VYN_TOUCH_CFG_H=480"},
       density(140) + margins(0, 240, 0, 0), "", {}, {"touchscreen"}},
      {"touch height 600", k1280, {"VYN_AUDIO_MODE=a2i", "VYN_TOUCH_CFG_H=600"},
       density(140) + margins(0, 240, 0, 0) + touch(600), "", {"[SDR] touchscreen declared 1280x600\n"}, {}},
      {"drop none keeps channel 9", k1280, {"VYN_SDR_DROP=none"}, kVideoDefault + kRetype8, "", {},
       {"dropped"}},
      {"drop 0 keeps channel 9", k1280, {"VYN_SDR_DROP=0"}, kVideoDefault + kRetype8, "", {}, {"dropped"}},
      {"drop list replaces the default", k1280, {"VYN_SDR_DROP=3, 14;300"},
       kVideoDefault + kRetype8 + std::vector<Edit>{{3, "", ""}, {14, "", ""}}, "",
       {"[SDR] dropped channel 3 (VYN_SDR_DROP=3, 14;300)\n",
        "[SDR] dropped channel 14 (VYN_SDR_DROP=3, 14;300)\n"},
       {"dropped channel 9"}},
      {"dropped guidance channel is neither retyped nor limited", k1280,
       {"VYN_AUDIO_MODE=browser", "VYN_SDR_DROP=8"}, kVideoDefault + std::vector<Edit>{{8, "", ""}},
       kChannel16, {"[SDR] dropped channel 8 (VYN_SDR_DROP=8)\n"}, {"guidance sink"}},
      {"guidance rate 16000", k1280, {"VYN_AUDIO_MODE=browser", "VYN_GUIDANCE_RATE=16000"},
       kVideoDefault + kGuidance16k, kChannel16,
       {"[SDR] channel 8 guidance sink: offering 16000 Hz only (1 other offer removed; "
        "VYN_GUIDANCE_RATE=0 keeps all)\n"},
       {}},
      {"guidance rate 44100 matches none: both kept", k1280,
       {"VYN_AUDIO_MODE=browser", "VYN_GUIDANCE_RATE=44100"}, kVideoDefault, kChannel16, {},
       {"guidance sink"}},
      {"guidance rate 0 keeps both", k1280, {"VYN_AUDIO_MODE=browser", "VYN_GUIDANCE_RATE=0"},
       kVideoDefault, kChannel16, {}, {"guidance sink"}},
      {"guidance rate above the clamp", k1280, {"VYN_AUDIO_MODE=browser", "VYN_GUIDANCE_RATE=500000"},
       kVideoDefault, kChannel16, {}, {"guidance sink"}},
      {"guidance rate that is no number: 48000", k1280, {"VYN_AUDIO_MODE=browser", "VYN_GUIDANCE_RATE=fast"},
       kVideoDefault + kGuidance48k, kChannel16, {"offering 48000 Hz only"}, {}},
      {"system sink on in bluetooth mode", k1280, {"VYN_SYSTEM_SINK=1"}, kVideoDefault + kDrop9 + kRetype8,
       kChannel16, {"[SDR] added channel 16"}, {}},
      {"system sink off in browser mode", k1280, {"VYN_AUDIO_MODE=browser", "VYN_SYSTEM_SINK=0"},
       kVideoDefault + kGuidance48k, "", {}, {"added channel"}},
      {"guidance over bluetooth off", k1280, {"VYN_GUIDANCE_BT=0"}, kVideoDefault + kDrop9, "", {},
       {"GUIDANCE -> SYSTEM_AUDIO"}},
      {"guidance over bluetooth on in a2i mode", k1280, {"VYN_AUDIO_MODE=a2i", "VYN_GUIDANCE_BT=1"},
       kVideoDefault + kRetype8, "", {"GUIDANCE -> SYSTEM_AUDIO"}, {}},
      {"guidance over bluetooth on in browser mode is ignored", k1280,
       {"VYN_AUDIO_MODE=browser", "VYN_GUIDANCE_BT=1"}, kVideoDefault + kGuidance48k, kChannel16,
       {"[SDR] VYN_GUIDANCE_BT=1 ignored in browser audio mode: channel 8 stays GUIDANCE\n"},
       {"GUIDANCE -> SYSTEM_AUDIO"}},
      {"bluetooth entry before the system sink", k1280,
       {"VYN_AUDIO_MODE=browser", "VYN_BT_ADDR=AA:BB:CC:DD:EE:FF"}, kVideoDefault + kGuidance48k,
       "1 {\n  1: 15\n  6 {\n    1: \"AA:BB:CC:DD:EE:FF\"\n  }\n}\n" + kChannel16, {}, {}},
  };
  // Decoded once and shared by the rows, since the reference does not depend on a row's
  // environment.
  const std::string base = protocDecodeRaw(defaultBuilt());
  // Stops early with the decoded text in the message if decoding failed; otherwise each row would
  // fail with a less useful difference.
  ASSERT_EQ(base.compare(0, 3, "1 {"), 0) << base;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    Bytes r = patched(c.car, c.env, &log);
    // Compares the whole text, so a patcher that touches something outside the listed edits fails
    // the row too.
    EXPECT_EQ(protocDecodeRaw(r), vyn::test::applyEdits(base, c.edits, c.appended));
    // A substring search: a row may give a fragment of a line, and the order of the lines is not
    // checked.
    for (const auto& l : c.logs) EXPECT_NE(log.find(l), std::string::npos) << "missing: " << l << "\nin:\n" << log;
    // Catches a patcher that reports a change its row says it must not make, even when the bytes
    // are right.
    for (const auto& l : c.noLogs) EXPECT_EQ(log.find(l), std::string::npos) << "unexpected: " << l << "\nin:\n" << log;
  }
}

// Calls the patchers one after another on the same buffer, so each result depends on the calls
// before it. Moving a line can change the expected numbers further down.
TEST_F(SdpPatch, ResultsOfThePatchers) {
  vyn::test::setEnv({"VYN_AUDIO_MODE=browser"});
  Bytes r = defaultBuilt();
  testing::internal::CaptureStdout();
  EXPECT_EQ(vyn::patchMainVideo(r, car(1280, 480)), 1);
  EXPECT_TRUE(vyn::patchTouchConfig(r));
  // Browser mode has no default drop list and keeps channel 8 as guidance, so this call and the
  // next one find nothing to do.
  EXPECT_EQ(vyn::dropSdrChannels(r), 0);
  EXPECT_EQ(vyn::retypeGuidanceSink(r), 0);
  EXPECT_EQ(vyn::addSystemAudioSink(r), 1);
  EXPECT_EQ(vyn::addSystemAudioSink(r), 0);  // already there
  // Channel 8 offers 16000 and 48000 Hz. The default keeps 48000, so one offer is removed, and the
  // result counts removed offers.
  EXPECT_EQ(vyn::limitGuidanceOffers(r), 1);
  EXPECT_EQ(vyn::limitGuidanceOffers(r), 0);  // nothing left to remove
  // Changing the variables between calls takes effect, since the patchers read them at each call.
  // The list replaces the default, and both named channels are present, hence 2.
  vyn::test::setEnv({"VYN_AUDIO_MODE=bt", "VYN_SDR_DROP=9,10"});
  EXPECT_EQ(vyn::dropSdrChannels(r), 2);
  // The first call turns audio type 1 into 2; the second finds no type 1 left on channel 8 and
  // returns 0.
  EXPECT_EQ(vyn::retypeGuidanceSink(r), 1);
  EXPECT_EQ(vyn::retypeGuidanceSink(r), 0);
  // The text itself is not needed here, but the capture has to end before the one further down can
  // begin.
  testing::internal::GetCapturedStdout();
  // The added channel 16 is what the audio offers read back.
  std::vector<vyn::AaAudioConfig> sys = vyn::sdrAudioConfigs(r.data(), r.size(), 16);
  // An assertion that ends the test, because the lines below index element 0.
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_EQ(sys[0].rate, 16000u);
  EXPECT_EQ(sys[0].bits, 16u);
  EXPECT_EQ(sys[0].channels, 1u);
  std::vector<vyn::AaAudioConfig> guidance = vyn::sdrAudioConfigs(r.data(), r.size(), 8);
  // Only the 48000 Hz offer survived limitGuidanceOffers, and neither the later retyping nor the
  // drops changed it.
  ASSERT_EQ(guidance.size(), 1u);
  EXPECT_EQ(guidance[0].rate, 48000u);
  // The appended entry is exactly these 19 bytes.
  const Bytes entry = {0x0A, 0x11, 0x08, 0x10, 0x1A, 0x0D, 0x08, 0x01, 0x10, 0x02,
                       0x1A, 0x07, 0x08, 0x80, 0x7D, 0x10, 0x10, 0x18, 0x01};
  // Works on the raw template instead of the built response; the new entry goes to the end either
  // way.
  Bytes t(vyn::kDhuSdpProtobuf, vyn::kDhuSdpProtobuf + vyn::kDhuSdpProtobufSize);
  testing::internal::CaptureStdout();
  // The audio mode is still bt from above, which by default adds no system sink; this variable
  // turns it on.
  vyn::test::setEnv({"VYN_SYSTEM_SINK=1"});
  ASSERT_EQ(vyn::addSystemAudioSink(t), 1);
  testing::internal::GetCapturedStdout();
  // The outer length 0x11 is 17, plus two bytes for key and length makes 19. The rate bytes 0x80
  // 0x7D give 0x7D * 128 = 16000, followed by 16 bits and 1 channel.
  EXPECT_EQ(Bytes(t.end() - 19, t.end()), entry);
}

// Each patcher has its own way of dealing with bytes it cannot parse: leave the buffer alone, copy
// the entry, keep earlier changes, or append anyway.
TEST_F(SdpPatch, UnparseableInputIsLeftAloneOrCopied) {
  // Bluetooth mode has a default drop list and retyping, and the second variable turns the system
  // sink on. A result of 0 below therefore comes from the bytes, not from a patcher that is
  // switched off.
  vyn::test::setEnv({"VYN_AUDIO_MODE=bt", "VYN_SYSTEM_SINK=1"});
  testing::internal::CaptureStdout();
  // A top level that cannot be parsed (cut inside the last field): unchanged.
  Bytes cut = defaultBuilt();
  // The length of the last field now reaches one byte past the end of the buffer.
  cut.pop_back();
  for (int step = 0; step < 4; ++step) {
    // A fresh copy for each step, so that a change made by one patcher could not hide in the next
    // one's input.
    Bytes r = cut;
    switch (step) {
      case 0: EXPECT_EQ(vyn::patchMainVideo(r, car(1280, 480)), 0); break;
      case 1: EXPECT_FALSE(vyn::patchTouchConfig(r)); break;
      case 2: EXPECT_EQ(vyn::dropSdrChannels(r), 0); break;
      case 3: EXPECT_EQ(vyn::keepAudioSinkRate(r, 8, 48000), 0); break;
    }
    // Checked besides the return value, since a patcher could report no change and still have
    // written to the buffer.
    EXPECT_EQ(r, cut) << "step " << step;
  }

  // A channel-6 entry whose video configuration does not parse is copied unchanged; a second
  // channel-6 entry that parses is still rebuilt.
  Bytes badEntry = {0x0A, 0x08, 0x08, 0x06, 0x1A, 0x04, 0x22, 0x02, 0x0B, 0x00};
  // The same shape as badEntry, but the video configuration holds 0x28 0x05, a readable field 5
  // with the density 5. The bad one holds 0x0B, a group start key that the parser does not accept.
  Bytes goodEntry = {0x0A, 0x08, 0x08, 0x06, 0x1A, 0x04, 0x22, 0x02, 0x28, 0x05};
  Bytes r(badEntry.size() + goodEntry.size());
  // The inner copy returns the position behind the bad entry, where the good one starts. The bad
  // one comes first to show that the walk goes on after it.
  std::copy(goodEntry.begin(), goodEntry.end(),
            std::copy(badEntry.begin(), badEntry.end(), r.begin()));
  // Without insets the density is the only change in the rebuilt entry, which keeps the expected
  // bytes short.
  vyn::test::setEnv({"VYN_VID_INSETS=off"});
  ASSERT_EQ(vyn::patchMainVideo(r, car(1280, 480)), 1);
  Bytes expect = badEntry;
  // The density becomes 140, written as 0x8C 0x01 (12 + 128). That is one byte more than the old
  // value 5, so each enclosing length grows by one: 2 to 3, 4 to 5 and 8 to 9.
  const Bytes rebuilt = {0x0A, 0x09, 0x08, 0x06, 0x1A, 0x05, 0x22, 0x03, 0x28, 0x8C, 0x01};
  expect.insert(expect.end(), rebuilt.begin(), rebuilt.end());
  EXPECT_EQ(r, expect);
  // Only the bad entry: nothing rebuilt, nothing printed for it.
  Bytes only = badEntry;
  // The result counts rebuilt entries, and a copied one does not count.
  EXPECT_EQ(vyn::patchMainVideo(only, car(1280, 480)), 0);
  EXPECT_EQ(only, badEntry);

  // The retyping walk keeps what it changed before an unreadable field; the system sink is
  // appended after one.
  Bytes g = {0x0A, 0x06, 0x08, 0x08, 0x1A, 0x02, 0x10, 0x01, 0x0A, 0x06, 0x08, 0x08, 0x1A, 0x02, 0x10, 0x01, 0x0B};
  Bytes g2 = g;
  // Two entries of 8 bytes each stand before the unreadable 0x0B. The type is overwritten in
  // place, at offsets 7 and 15, so both changes remain when the walk stops.
  EXPECT_EQ(vyn::retypeGuidanceSink(g2), 2);
  EXPECT_EQ(g2[7], 2);
  EXPECT_EQ(g2[15], 2);
  // With the unreadable byte first, the walk ends before it reaches the channel 8 entry.
  Bytes early = {0x0B, 0x0A, 0x06, 0x08, 0x08, 0x1A, 0x02, 0x10, 0x01};
  Bytes early2 = early;
  EXPECT_EQ(vyn::retypeGuidanceSink(early2), 0);
  EXPECT_EQ(early2, early);
  // Audio type 1 written in two bytes (0x81 0x00) is not retyped.
  Bytes wide = {0x0A, 0x07, 0x08, 0x08, 0x1A, 0x03, 0x10, 0x81, 0x00};
  Bytes wide2 = wide;
  EXPECT_EQ(vyn::retypeGuidanceSink(wide2), 0);
  EXPECT_EQ(wide2, wide);
  Bytes bad = {0x0B};
  // Appending does not need the existing bytes to parse: 1 byte plus the 19 of the entry gives 20.
  EXPECT_EQ(vyn::addSystemAudioSink(bad), 1);
  EXPECT_EQ(bad.size(), 20u);
  testing::internal::GetCapturedStdout();
}

// Builds responses with several entries per channel to pin down which one is limited and what the
// result counts.
TEST_F(SdpPatch, KeepAudioSinkRateChangesOnlyTheFirstEntryWithAMatch) {
  // An audio configuration: rate in field 1, 16 bits in field 2, one channel in field 3.
  auto config = [](uint64_t rate) {
    Bytes c;
    vyn::putVarintField(c, 1, rate);
    vyn::putVarintField(c, 2, 16);
    vyn::putVarintField(c, 3, 1);
    return c;
  };
  // A complete top-level service entry: the channel id in field 1 and the media sink in field 3,
  // with one audio configuration per rate in the given order.
  auto entry = [&](uint64_t ch, const std::vector<uint64_t>& rates) {
    Bytes sink;
    vyn::putVarintField(sink, 1, 1);
    vyn::putVarintField(sink, 2, 1);
    for (uint64_t r : rates) vyn::putLen(sink, 3, config(r));
    Bytes e;
    vyn::putVarintField(e, 1, ch);
    vyn::putLen(e, 3, sink);
    Bytes out;
    vyn::putLen(out, 1, e);
    return out;
  };
  Bytes r;
  for (const Bytes& e : {entry(8, {48000}), entry(9, {16000, 48000}), entry(8, {16000, 48000, 8000}),
                         entry(8, {16000, 48000})}) {
    r.insert(r.end(), e.begin(), e.end());
  }
  // The first channel 8 entry offers only 48000, so there is nothing to remove and the search goes
  // on; channel 9 is passed over. The third entry loses 16000 and 8000, which gives 2, and the
  // last one keeps both offers because the work ends there.
  EXPECT_EQ(vyn::keepAudioSinkRate(r, 8, 48000), 2);
  Bytes expect;
  for (const Bytes& e : {entry(8, {48000}), entry(9, {16000, 48000}), entry(8, {48000}),
                         entry(8, {16000, 48000})}) {
    expect.insert(expect.end(), e.begin(), e.end());
  }
  EXPECT_EQ(r, expect);
  Bytes empty;
  EXPECT_EQ(vyn::keepAudioSinkRate(empty, 8, 48000), 0);
  // The last channel 8 entry still has two offers, so the 0 comes from the rate: 0 asks for no
  // limit.
  EXPECT_EQ(vyn::keepAudioSinkRate(r, 8, 0), 0);
}

}  // namespace
