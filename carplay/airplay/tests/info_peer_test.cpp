// /info as the iPhone reads it: info_client.py (plistlib, zlib, and its own reckoning of the round
// logo and the disc) drives cp_airplay_driver inside a sandbox, where the label, icon and car logo
// files sit at the head unit's own paths. Each "connect" is a fresh process, so each starts with
// an empty icon cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cp_input.h"
#include "sandbox_runner.h"
#include "shell_command.h"

namespace {

using Lines = std::vector<std::string>;
using vyn::test::readFile;

// Checks the /info answer from the outside: a test puts label, icon or logo files in place, runs
// the Python client with a list of steps, and compares its result lines with the expected ones.
// The client's lines show what was received; the driver's log shows which source was chosen and
// why another was refused. Both the sandbox and the log last for a whole test, so files and log
// lines of an earlier run are still there in the next. Loops therefore remove or overwrite files
// and compare counts taken before and after a run.
const std::string kLabel = "/var/opt/hmi/data/rw/CorvaneRT/carplay.oem-label";
const std::string kIcon = "/var/opt/hmi/data/rw/CorvaneRT/carplay.oem-icon.png";
const std::string kLogo1 = "/fs/sda0/opt/mm/data/ipodlogo/zem_310_168.logo";
const std::string kLogo2 = "/fs/sda0/opt/mm/data/ipodlogo/zem_166_76.logo";
// The sizes follow from 120 rows of one filter byte and 480 pixel bytes: 120 x 481 = 57720
// inflated. A single stored block adds 2 + 5 + 4 bytes of zlib framing, giving 57731, and the
// chunk's own 12 make 57743. With signature and IHDR (33) and IEND (12) the file has 57788 bytes.
const std::string kPngFacts =
    "png 57788 ihdr 120x120 depth 8 type 6 idat 57720 filters 0 crc ok adler ok chunks "
    "IHDR,IDAT,IEND";
// An icon made from a car logo has the same size and flags, so this line alone does not tell logo
// from disc. The model comparison or the log has to settle that.
const std::string kDiscIcon = "icon 120x120 57788 bytes visible=True prerendered=True";

std::string hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  // The unsigned loop variable keeps bytes from 0x80 up from becoming negative indexes: 0xC3 gives
  // entries 12 and 3, "c3".
  for (unsigned char c : s) h += {d[c >> 4], d[c & 15]};
  return h;
}
std::string hex(const uint8_t* p, size_t n) {
  return hex(std::string(reinterpret_cast<const char*>(p), n));
}

// Gives each test its own sandbox and turns client runs into lines that can be compared. The log
// is read afresh at each call, so a count taken before a run can be set against one taken after
// it.
class InfoPeer : public ::testing::Test {
 protected:
  void SetUp() override { VYN_REQUIRE_SANDBOX(); }
  // The result lines of one client run in this test's sandbox.
  Lines run(const Lines& steps) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", vyn::test::sourceDir() + "/carplay/airplay/tests/info_client.py",
        vyn::test::buildDir() + "/tests/cp_airplay_driver", "/fs/ram3/state", "/fs/ram3/driver.log"};
    // The steps become separate arguments with no shell between, so spaces and quotes in them need
    // no escaping.
    argv.insert(argv.end(), steps.begin(), steps.end());
    const auto r = box_.run(argv, {}, 120000);
    EXPECT_EQ(r.status, 0) << r.err << log();
    Lines lines;
    size_t at = 0;
    // A line counts when its newline is there; text after the last newline is dropped, so output
    // broken off in the middle of a line shows up as a missing entry.
    for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(r.out.substr(at, nl - at));
    return lines;
  }
  std::string log() const { return readFile(box_.host("/fs/ram3/driver.log")); }
  size_t count(const std::string& text) const {
    const std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  vyn::test::Sandbox box_;
};

TEST_F(InfoPeer, KeysInTheirOrderWithAudioAndHidDevices) {
  const std::string latencies =
      "latencies 100,100/default,100/media,100/telephony,100/speechRecognition,100/alert,101,"
      "101/default";
  const std::string formats_mic =
      "formats 100/compatibility/0x4540/0x14,101/compatibility/0xcc00,100/default/0x4540/0x14,"
      "100/alert/0xcc00,100/media/0x8800,100/telephony/0x54/0x14,"
      "100/speechRecognition/0x4540/0x14,101/default/0xcc00";
  // The same entries in the same order as with a microphone, without the trailing 0x14. Entries
  // that never had it, such as 100/media/0x8800, do not change.
  const std::string formats_no_mic =
      "formats 100/compatibility/0x4540,101/compatibility/0xcc00,100/default/0x4540,"
      "100/alert/0xcc00,100/media/0x8800,100/telephony/0x54,100/speechRecognition/0x4540,"
      "101/default/0xcc00";
  // Ends in a comma because the two audio keys, when present, stand between head and tail; without
  // audio the two parts join directly.
  const std::string head =
      "keys sourceVersion,features,statusFlags,model,manufacturer,deviceID,bluetoothIDs,name,"
      "rightHandDrive,keepAliveLowPower,keepAliveSendStatsAsBody,modes,";
  const std::string tail = "extendedFeatures,displays,hidDevices,oemIconVisible,oemIconLabel,oemIcons";
  const std::string display = "e5f7a68d-7b0f-4305-984b-974f677a150b";
  // The descriptors come from the arrays in cp_input.h, so this checks that they arrive unaltered
  // and in order, while a change to their contents changes the expectation too.
  const std::string hid =
      "hid 2a2a2a2b/ZEM Kivo Controller/1/2/0/" + display + "/" +
      hex(KNOB_DESCRIPTOR, sizeof KNOB_DESCRIPTOR) + ",2a2a2a2c/ZEM Media Keys/1/2/0/" + display +
      "/" + hex(MEDIA_DESCRIPTOR, sizeof MEDIA_DESCRIPTOR) + ",2a2a2a2d/ZEM Telephony/1/2/0/" +
      display + "/" + hex(PHONE_DESCRIPTOR, sizeof PHONE_DESCRIPTOR);
  // Four connections cover the option sets: defaults, no audio, no microphone, and all three
  // options together. The last shows that no audio wins over no microphone, as both audio keys are
  // gone, and that the frame rate reaches the display entry.
  const Lines got = run({"connect", "keys", "features", "audio", "display", "hid", "label",
                         "connect:--no-audio", "keys", "audio", "connect:--no-mic", "keys", "audio",
                         "connect:--fps,30,--no-mic,--no-audio", "keys", "audio", "display"});
  const std::string area =
      "viewArea.viewAreaIndex=0,viewArea.widthPixels=1280,viewArea.heightPixels=480,"
      "viewArea.originXPixels=0,viewArea.originYPixels=0,viewArea.viewAreaTransitionControl=0,"
      "viewArea.viewAreaStatusBarEdge=0,viewArea.viewAreaSupportsFocusTransfer=False,"
      "safeArea.widthPixels=1280,safeArea.heightPixels=480,safeArea.originXPixels=0,"
      "safeArea.originYPixels=0,safeArea.drawUIOutsideSafeArea=True,initialViewArea=0,"
      "adjacentViewAreas=[]";
  auto displayLine = [&](int fps) {
    return "display uuid=" + display + ",type=110,maxFPS=" + std::to_string(fps) +
           ",widthPixels=1280,heightPixels=480,widthPixelsMax=1280,heightPixelsMax=480,"
           "widthPhysical=243,heightPhysical=91,features=2,primaryInputDevice=3," + area;
  };
  const Lines want = {"connected",
                      head + "audioLatencies,audioFormats," + tail,
                      "features 0x615653aee2",
                      latencies + " " + formats_mic,
                      displayLine(60),
                      hid,
                      "label " + hex("ZEM"),
                      "connected",
                      head + tail,
                      "latencies none formats none",
                      "connected",
                      head + "audioLatencies,audioFormats," + tail,
                      latencies + " " + formats_no_mic,
                      "connected",
                      head + tail,
                      "latencies none formats none",
                      displayLine(30)};
  EXPECT_EQ(got, want) << log();
  EXPECT_NE(log().find("airplay: /info (1280x480, 30 fps)"), std::string::npos);
  EXPECT_NE(log().find("airplay: /info the car's icon \"ZEM\""), std::string::npos);
}

// The label ends at the first CR or LF and holds at most 63 bytes, cut back to a whole UTF-8
// character. With 61 letters and a four-byte character the total is 65, so the character goes
// entirely and 61 bytes stay; with 59 letters it is exactly 63 and everything fits. An empty first
// line or a missing file gives "ZEM".
TEST_F(InfoPeer, LabelIsTheFileFirstLineCutOnACharacter) {
  const std::string car = "\xF0\x9F\x9A\x97";  // U+1F697, four bytes
  struct Case {
    std::string file;  // "-" for no file
    std::string label;
  } cases[] = {
      {"Garage\nSecond line\n", "Garage"},
      {"Werkstatt\r\nZwei", "Werkstatt"},
      {"\n", "ZEM"},
      {"\r\nsecond", "ZEM"},
      {"", "ZEM"},
      {"-", "ZEM"},
      {"Auto " + car + " \xE2\x9C\x93", "Auto " + car + " \xE2\x9C\x93"},
      {std::string(63, 'a') + "bc", std::string(63, 'a')},
      {std::string(59, 'a') + car, std::string(59, 'a') + car},  // exactly 63 bytes
      {std::string(61, 'a') + car + "\n", std::string(61, 'a')},
      {std::string(60, 'a') + "\xC3\xA9\xC3\xA9", std::string(60, 'a') + "\xC3\xA9"},
      {std::string(62, 'a') + "\xE2\x9C\x93", std::string(62, 'a')},
  };
  // All cases share one connection, so the changing answers also show that the label is read again
  // while the process runs, unlike the icon, which is kept.
  Lines steps = {"connect"}, want = {"connected"};
  for (const Case& c : cases) {
    // The contents travel as hex, which keeps line breaks and colons out of the step's own syntax.
    // An empty string makes an empty file, which is a different case from removing it.
    steps.push_back(c.file == "-" ? "rm:" + kLabel : "file:" + kLabel + ":" + hex(c.file));
    steps.push_back("label");
    want.push_back("label " + hex(c.label));
  }
  EXPECT_EQ(run(steps), want) << log();
}

TEST_F(InfoPeer, IconFileSentAsItIsOrRefused) {
  struct Case {
    // Both sides must lie in 16..192, bounds included, so 193 fails as width and as height. The
    // last row has valid sides and is refused for its padding of 204800 alone.
    int w, h, pad;
    bool used;
  } cases[] = {{16, 16, 0, true},    {192, 192, 0, true}, {16, 193, 0, false},
               {15, 100, 0, false},  {193, 16, 0, false}, {16, 16, 204800, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " +" + std::to_string(c.pad));
    // The log still holds refusals of earlier rows, so a row is judged by the increase: none for a
    // usable file, exactly one for a refused one.
    const size_t refused = count("airplay: carplay.oem-icon.png is no PNG of 16..192 px: the car's logo instead");
    const Lines got = run({"png:" + kIcon + ":" + std::to_string(c.w) + ":" + std::to_string(c.h) +
                               ":" + std::to_string(c.pad),
                           "connect", "same:" + kIcon, "icon"});
    ASSERT_EQ(got.size(), 3u);
    if (c.used) {
      EXPECT_EQ(got[1], "same");
      const std::string size = std::to_string(readFile(box_.host(kIcon)).size());
      EXPECT_EQ(got[2], "icon " + std::to_string(c.w) + "x" + std::to_string(c.h) + " " + size +
                            " bytes visible=True prerendered=True");
      EXPECT_NE(log().find("airplay: /info the car's icon from carplay.oem-icon.png (" +
                           std::to_string(c.w) + "x" + std::to_string(c.h) + ", " + size +
                           " bytes)"),
                std::string::npos);
      EXPECT_EQ(count("airplay: carplay.oem-icon.png is no PNG"), refused);
    } else {
      EXPECT_EQ(got[1], "differs");
      EXPECT_EQ(got[2], kDiscIcon);
      EXPECT_EQ(count("airplay: carplay.oem-icon.png is no PNG of 16..192 px: the car's logo instead"),
                refused + 1);
    }
  }
  // Files that are no PNG at all; an empty one says nothing.
  const size_t refused = count("is no PNG");
  // The first file holds just the first four bytes of the PNG signature and is logged as refused.
  // The second is empty and also leads to the fallback, but without a log line, so the two runs
  // together add one.
  EXPECT_EQ(run({"file:" + kIcon + ":89504e47", "connect", "icon", "file:" + kIcon + ":",
                 "connect", "icon"}),
            (Lines{"connected", kDiscIcon, "connected", kDiscIcon}));
  EXPECT_EQ(count("is no PNG"), refused + 1);
}

TEST_F(InfoPeer, RoundLogoIsThePictureThePythonModelComputes) {
  struct Case {
    const std::string& path;
    // The box's corners are inclusive and its longer side is the circle's diameter. In the first
    // row x runs 41..270, so 270 - 41 + 1 = 230 px, and the centre is (41 + 271) / 2 = 156 by (10
    // + 162) / 2 = 86. In the third, 76 px around x = 23 begins at -15, outside the picture.
    int w, h, stride, x0, y0, x1, y1;
    const char* line;  // the log line's middle part
  } cases[] = {
      // Whole centres, a wider than tall box.
      {kLogo1, 310, 168, 620, 41, 10, 270, 161, "(310x168, its circle 230 px across at 156,86)"},
      // Centres on half pixels, rows with padding.
      {kLogo1, 310, 168, 626, 40, 10, 270, 160, nullptr},
      // A taller than wide box: the circle reaches past the left edge (clamped samples).
      {kLogo2, 166, 76, 332, 5, 0, 40, 75, "(166x76, its circle 76 px across at 23,38)"},
      // A box smaller than the icon: samples repeat source pixels.
      {kLogo2, 166, 76, 340, 60, 20, 100, 70, nullptr},
      // A circle 704 px across: sampled in the x87's extended precision some points land on the
      // pixel before the one they lie in.
      {kLogo1, 704, 40, 1408, 0, 2, 703, 37, "(704x40, its circle 704 px across at 352,20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.x0) + "," + std::to_string(c.y0));
    const std::string logo = "logo:" + c.path + ":" + std::to_string(c.w) + ":" +
                             std::to_string(c.h) + ":" + std::to_string(c.stride) + ":" +
                             std::to_string(c.x0) + ":" + std::to_string(c.y0) + ":" +
                             std::to_string(c.x1) + ":" + std::to_string(c.y1);
    // The first logo file is preferred, so one left by an earlier row would hide the second file
    // under test. Removing the other path makes the source certain.
    const std::string other = c.path == kLogo1 ? kLogo2 : kLogo1;
    EXPECT_EQ(run({"rm:" + other, logo, "connect", "icon", "model:" + c.path, "pngfacts",
                   "save:/fs/ram3/icon.png"}),
              (Lines{"connected", kDiscIcon, "pixels match", kPngFacts, "saved 57788"}))
        << log();
    const std::string line = "airplay: the car's logo from " + c.path + " (";
    EXPECT_NE(log().find(line), std::string::npos) << log();
    if (c.line) {
      EXPECT_NE(log().find("airplay: the car's logo from " + c.path + " " + c.line +
                           " as a 120x120 icon"),
                std::string::npos)
          << log();
    }
    // runShell hands back the output, so the exit status is echoed into it and can be checked
    // along with the tool's verdict. The tool runs outside the sandbox and needs the host's path.
    const std::string check = vyn::test::runShell("pngcheck " + box_.host("/fs/ram3/icon.png") +
                                                  " 2>&1; echo status $?");
    EXPECT_NE(check.find("OK: "), std::string::npos) << check;
    EXPECT_NE(check.find("status 0"), std::string::npos) << check;
  }
}

// Two kinds of failure end differently. A file whose header or size is unusable is passed over and
// the second is tried; a well-formed one without a large enough dark box stops the search, and the
// disc is drawn although a usable second file is there. A box needs more than 20 px on both sides:
// columns 100..123 and rows 50..69 make 24 x 20 and fail.
TEST_F(InfoPeer, LogoFallsBackToTheNextFileAndToTheDisc) {
  const std::string usable2 = "logo:" + kLogo2 + ":166:76:332:30:5:120:70";
  // A header saying 256 rows of 16 MiB: 8 + 256 x 2^24 wraps to 8 in 32 bits.
  const std::string wraps = "file:" + kLogo1 + ":2000000100000001" + std::string(128, '0');
  // Despite its name this is the text that both log lines begin with, the one for a logo used and
  // the one for no round logo found.
  const std::string none = "airplay: the car's logo ";
  struct Case {
    const char* name;
    Lines files;
    const char* used;  // the logo file the icon comes from, or null for the disc
    const char* no_round;  // the file logged as holding no round logo
  } cases[] = {
      {"31 x 100 skipped", {"logo:" + kLogo1 + ":31:100:62:0:0:30:99", usable2}, "2", nullptr},
      {"32 x 31 skipped", {"logo:" + kLogo1 + ":32:31:64:0:0:31:30", usable2}, "2", nullptr},
      {"stride below two bytes a pixel", {"logo:" + kLogo1 + ":64:64:127:0:0:63:63", usable2}, "2",
       nullptr},
      {"fewer bytes than its rows", {"logo:" + kLogo1 + ":64:64:128:0:0:63:63:1", usable2}, "2",
       nullptr},
      {"rows that wrap in 32 bits", {wraps, usable2}, "2", nullptr},
      {"fewer than 8 bytes", {"file:" + kLogo1 + ":2000200080", usable2}, "2", nullptr},
      {"no dark pixel", {"logo:" + kLogo1 + ":310:168:620:-1:0:0:0", usable2}, nullptr, "1"},
      {"a box of 24 x 20", {"logo:" + kLogo1 + ":310:168:620:100:50:123:69", usable2}, nullptr,
       "1"},
      {"a box of 20 x 24", {"logo:" + kLogo1 + ":310:168:620:100:50:119:73", usable2}, nullptr,
       "1"},
      {"neither usable", {"file:" + kLogo1 + ":2000", "rm:" + kLogo2}, nullptr, nullptr},
      {"none there", {"rm:" + kLogo1, "rm:" + kLogo2}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = count(none + "from "), nothing = count("no round logo found in it");
    // Counts lines for the second logo file, the one that the table's used column names wherever
    // it is set. A row expecting the first file would need a count of its own.
    const size_t from2 = count(none + "from " + kLogo2 + " (");
    // Clears what the row before left, so that a row listing one file does not meet an old second
    // one.
    Lines steps = {"rm:" + kLogo1, "rm:" + kLogo2};
    steps.insert(steps.end(), c.files.begin(), c.files.end());
    const std::string used = c.used ? (std::string(c.used) == "1" ? kLogo1 : kLogo2) : "";
    // The model is computed from the expected source, so matching pixels prove which picture was
    // used, which the icon's size could not.
    steps.insert(steps.end(), {"connect", "model:" + (c.used ? used : std::string("disc"))});
    EXPECT_EQ(run(steps), (Lines{"connected", "pixels match"})) << log();
    // A logo used adds exactly one line and the disc adds none, so a second attempt that also
    // succeeded would be noticed.
    EXPECT_EQ(count(none + "from "), from + (c.used ? 1 : 0)) << log();
    if (c.used) {
      EXPECT_EQ(count(none + "from " + used + " ("), from2 + 1) << log();
    }
    EXPECT_EQ(count("no round logo found in it"), nothing + (c.no_round ? 1 : 0)) << log();
    if (c.no_round) {
      EXPECT_NE(log().find(none + kLogo1 + ": no round logo found in it"), std::string::npos);
    }
  }
}

TEST_F(InfoPeer, DrawnDiscPixelsAndItsPng) {
  // The corners carry the rim's grey of 200 with alpha 0, so it is alpha that makes them
  // invisible. Near the centre the disc is an opaque 32, and at 59,2 the light rim is already
  // fully opaque.
  EXPECT_EQ(run({"connect", "icon", "pixel:0:0", "pixel:59:59", "pixel:59:2", "pixel:119:119",
                 "model:disc", "pngfacts", "save:/fs/ram3/icon.png"}),
            (Lines{"connected", kDiscIcon, "pixel 0,0 200,200,200,0", "pixel 59,59 32,32,32,255",
                   "pixel 59,2 200,200,200,255", "pixel 119,119 200,200,200,0", "pixels match",
                   kPngFacts, "saved 57788"}))
      << log();
  // With -v the tool words its verdict differently, hence the search for "No errors detected" here
  // and for "OK: " in the logo test.
  const std::string check =
      vyn::test::runShell("pngcheck -v " + box_.host("/fs/ram3/icon.png") + " 2>&1; echo status $?");
  EXPECT_NE(check.find("No errors detected"), std::string::npos) << check;
  EXPECT_NE(check.find("status 0"), std::string::npos) << check;
  // The icon is made once: the second /info does not look at the files again.
  EXPECT_EQ(count("no round logo"), 0u);
}

}  // namespace
