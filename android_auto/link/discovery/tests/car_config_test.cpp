/*
 * Checks how the car configuration is worked out, from single text matches up to the finished
 * service-discovery response. The table tests call the carcfg_detail functions in this process,
 * with a carplay.ini written to a temporary directory and settings passed through the environment.
 * The sandbox tests run the aa_sdp_dump program instead, because fixed system paths, the layer
 * manager tool and the once-only load need a file system and a process of their own; they read its
 * key=value output. The environment is shared by the whole process, so it is cleared around each
 * test and before each row of the load table.
 */
#include "car_config.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "pb.h"
#include "protoc_decode.h"
#include "sandbox_runner.h"
#include "sdp_golden.h"
#include "temp_dir.h"

namespace {

std::string fixture(const char* name) {
  return vyn::test::sourceDir() + "/android_auto/link/discovery/tests/data/carplay/" + name;
}

// Gives each test an empty VYN environment and a directory of its own, so neither settings of the
// calling shell nor files of an earlier test can affect a result.
class CarConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vyn::test::clearVynEnv();
    tmp_ = std::make_unique<vyn::test::TempDir>("vyn-carcfg");
    dir_ = tmp_->path();
  }
  void TearDown() override {
    // Cleared before the directory is released, so that VYN_CARPLAY_INI does not go on naming a
    // file in it.
    vyn::test::clearVynEnv();
    tmp_.reset();
  }
  // Writes `text` as a carplay.ini and points VYN_CARPLAY_INI at it.
  std::string ini(const std::string& text) {
    std::string path = dir_ + "/carplay.ini";
    // Mode "w" truncates, so the load table can write every row to the same path without leftovers
    // of a longer text.
    FILE* f = fopen(path.c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    setenv("VYN_CARPLAY_INI", path.c_str(), 1);
    return path;
  }
  std::unique_ptr<vyn::test::TempDir> tmp_;
  std::string dir_;
};

// Kinds are 0 halvo, 1 zem, 2 pello, 3 sorvena and -1 for no match. The rows with two brands fix
// the precedence: "halvo zem" gives 0 and "pello sorvena" gives 3. Dots and blanks inside a word
// are skipped, as in "Z.E.M", but an accented letter breaks the match. The short "Sorv" counts
// alone or in a logo's file name, not in "sorv x".
TEST_F(CarConfigTest, MakeFromTextTable) {
  struct Case {
    const char* text;
    int kind;
  } cases[] = {
      {"ZEM Motors", 1},   {"Pello Automobili", 2}, {"SORVENA", 3},  {"Sorv", 3},
      {"sorv x", -1},      {"OEM-Sorv.png", 3},     {"Halvo", 0},   {"halvo zem", 0},
      {"pello sorvena", 3}, {"Z.E.M", 1},           {"Acme", -1},   {"", -1},
      {"p\xc3\xa9llo", -1}, {"PEL LO", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vyn::carcfg_detail::makeFromText(c.text), c.kind) << c.text;
  }
}

// The line needs the word "resolution:" and x before y; the comma is optional. The rows 4096 and
// 4097 pin the upper limit of the width from both sides.
TEST_F(CarConfigTest, ScreenLineTable) {
  struct Case {
    const char* line;
    bool ok;
    int w, h;
  } cases[] = {
      {"        resolution: x=1280, y=480\n", true, 1280, 480},
      {"resolution: x=1920 y=720", true, 1920, 720},
      {"resolution: y=480 x=1280", false, 0, 0},  // y= must come after x=
      {"x=1280, y=480", false, 0, 0},
      {"resolution: x=100, y=480", false, 0, 0},  // out of range
      {"resolution: x=4096, y=2160", true, 4096, 2160},
      {"resolution: x=4097, y=2160", false, 0, 0},
  };
  for (const auto& c : cases) {
    int32_t w = 0, h = 0;
    EXPECT_EQ(vyn::carcfg_detail::parseScreenLine(c.line, w, h), c.ok) << c.line;
    // The sizes are compared only for accepted lines; what a rejected line leaves in them is not
    // part of this test.
    if (c.ok) {
      EXPECT_EQ(w, c.w) << c.line;
      EXPECT_EQ(h, c.h) << c.line;
    }
  }
}

TEST_F(CarConfigTest, FixtureFiles) {
  vyn::CarConfig c;
  // Starts from -1 so that a size the parser did not write would show up.
  int32_t w = -1, h = -1;
  ASSERT_TRUE(vyn::carcfg_detail::parseIni(fixture("round_pello.ini").c_str(), c, w, h));
  EXPECT_EQ(c.manufacturer, "Pello Automobili");  // the first value wins
  EXPECT_EQ(c.model, "J26-x");
  EXPECT_EQ(c.coded, "CP-1180-480-R");
  EXPECT_EQ(c.logo, "round_badge.png");
  EXPECT_EQ(w, 1180);  // the second [Screen] section is ignored
  EXPECT_EQ(h, 480);

  // A fresh object, because values already found in the first file would otherwise win over those
  // of the second.
  vyn::CarConfig z;
  ASSERT_TRUE(vyn::carcfg_detail::parseIni(fixture("small_zem.ini").c_str(), z, w, h));
  EXPECT_EQ(z.logo, "zem_emblem.png");  // a value without ".png" leaves room for a later key
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 480);

  // Nonzero on purpose: the zeros expected below then prove that a file that does not open resets
  // the size.
  w = h = 7;
  EXPECT_FALSE(vyn::carcfg_detail::parseIni((dir_ + "/missing.ini").c_str(), z, w, h));
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
}

// One run of load(): the input, then every field expected in the result. The ini and display sizes
// are what was read, while width and height are what was chosen from them.
struct LoadCase {
  const char* name;
  std::string ini;  // empty: VYN_CARPLAY_INI names a missing file
  std::vector<std::string> env;
  int width, height, kind, iniWidth, iniHeight, displayWidth, displayHeight;
  const char* manufacturer;
  const char* model;
  const char* logo;
  const char* log;  // a line that must be printed, or ""
};

TEST_F(CarConfigTest, LoadTable) {
  // '#' and 510 letters make 511 characters, with no line end before the "Model=Tail" that follows
  // in its row. The row expects that key to be found, so the reader's first piece has to end
  // exactly there, as with a 512-byte fgets buffer. Another buffer size would need another length
  // here.
  const std::string longComment = "#" + std::string(510, 'a');
  // VYN_DISPLAY_SIZE is set in every row, which keeps load() from running the layer manager tool
  // on the test machine; "x" cannot be read and gives 0x0. A display replaces the ini size only if
  // it is no smaller either way: 1280x480 beats 800x480, but 1280x400 does not. Without a usable
  // ini size the result is 1280x480, whatever the display.
  const LoadCase cases[] = {
      {"1180x480 becomes the 1280x480 panel", "[General]\nManufacturer=PELLO Automobili\n[Screen]\nWidth=1180\nHeight=480\n",
       {"VYN_DISPLAY_SIZE=1280x480"}, 1280, 480, 2, 1180, 480, 1280, 480, "PELLO Automobili", "", "", ""},
      {"display larger than the ini wins", "[Screen]\nWidth=800\nHeight=480\n", {"VYN_DISPLAY_SIZE=1280x480"},
       1280, 480, 0, 800, 480, 1280, 480, "", "", "", ""},
      {"display not higher: the ini stays", "[Screen]\nWidth=800\nHeight=480\n", {"VYN_DISPLAY_SIZE=1280x400"},
       800, 480, 0, 800, 480, 1280, 400, "", "", "", ""},
      {"display equal to the ini", "[Screen]\nWidth=800\nHeight=480\n", {"VYN_DISPLAY_SIZE=800x480"},
       800, 480, 0, 800, 480, 800, 480, "", "", "", ""},
      {"display out of range is recorded only", "[Screen]\nWidth=800\nHeight=480\n", {"VYN_DISPLAY_SIZE=9000x480"},
       800, 480, 0, 800, 480, 9000, 480, "", "", "", ""},
      {"display size that does not read", "[Screen]\nWidth=800\nHeight=480\n", {"VYN_DISPLAY_SIZE=big"},
       800, 480, 0, 800, 480, 0, 0, "", "", "", ""},
      {"no ini size: the display is only recorded", "[General]\nModel=M\n", {"VYN_DISPLAY_SIZE=1920x720"},
       1280, 480, 0, 0, 0, 1920, 720, "", "M", "", ""},
      {"ini size out of range", "[Screen]\nWidth=5000\nHeight=480\n", {"VYN_DISPLAY_SIZE=1920x720"},
       1280, 480, 0, 0, 0, 1920, 720, "", "", "", ""},
      {"second screen section ignored", "[Screen]\nWidth=1024\nHeight=600\n[Screen]\nWidth=1920\nHeight=720\n",
       {"VYN_DISPLAY_SIZE=1024x600"}, 1024, 600, 0, 1024, 600, 1024, 600, "", "", "", ""},
      {"keys with case and blanks", "[Screen]\n  width=900\n Width = 1024 \t\nHeight=600\nHeight=700\n",
       {"VYN_DISPLAY_SIZE=x"}, 1024, 700, 0, 1024, 700, 0, 0, "", "", "", ""},
      {"logo beats the manufacturer", "[General]\nManufacturer=PELLO\n[X]\nOEMIcon=/usr/share/oem/zem_logo.png\n",
       {"VYN_DISPLAY_SIZE=x"}, 1280, 480, 1, 0, 0, 0, 0, "PELLO", "", "zem_logo.png", ""},
      {"logo cut at a colon", "OEMIconSet=skin:pello-emblem.png?v=2\n", {"VYN_DISPLAY_SIZE=x"},
       1280, 480, 2, 0, 0, 0, 0, "", "", "pello-emblem.png", ""},
      {"unknown maker gives kind 1", "[General]\nManufacturer=sorv x\n", {"VYN_DISPLAY_SIZE=x"},
       1280, 480, 1, 0, 0, 0, 0, "sorv x", "", "", ""},
      {"the brand word alone", "[General]\nManufacturer=Sorv\n", {"VYN_DISPLAY_SIZE=x"},
       1280, 480, 3, 0, 0, 0, 0, "Sorv", "", "", ""},
      {"the default brand", "[General]\nManufacturer=Halvo\n", {"VYN_DISPLAY_SIZE=x"},
       1280, 480, 0, 0, 0, 0, 0, "Halvo", "", "", ""},
      {"manufacturer outside [General] is not read", "[Other]\nManufacturer=ZEM\n", {"VYN_DISPLAY_SIZE=x"},
       1280, 480, 0, 0, 0, 0, 0, "", "", "", ""},
      {"a long line is read in pieces", "[General]\n" + longComment + "Model=Tail\n", {"VYN_DISPLAY_SIZE=x"},
       1280, 480, 0, 0, 0, 0, 0, "", "Tail", "", ""},
      {"no carplay.ini", "", {"VYN_DISPLAY_SIZE=1920x720"}, 1280, 480, 0, 0, 0, 1920, 720, "", "", "", ""},
      {"VYN_SCREEN sets the size", "[Screen]\nWidth=800\nHeight=480\n",
       {"VYN_DISPLAY_SIZE=1280x480", "VYN_SCREEN=1440x540"}, 1440, 540, 0, 800, 480, 1280, 480, "", "", "", ""},
      {"VYN_SCREEN out of range", "", {"VYN_DISPLAY_SIZE=x", "VYN_SCREEN=100x100"}, 1280, 480, 0, 0, 0, 0, 0,
       "", "", "", "[Car] VYN_SCREEN='100x100' ignored (expected e.g. 1440x540)\n"},
      {"VYN_SCREEN with one number", "", {"VYN_DISPLAY_SIZE=x", "VYN_SCREEN=1440"}, 1280, 480, 0, 0, 0, 0, 0,
       "", "", "", "[Car] VYN_SCREEN='1440' ignored (expected e.g. 1440x540)\n"},
      {"VYN_VEHICLE sets the kind", "[General]\nManufacturer=ZEM\n", {"VYN_DISPLAY_SIZE=x", "VYN_VEHICLE=PELLO"},
       1280, 480, 2, 0, 0, 0, 0, "ZEM", "", "", ""},
      {"VYN_VEHICLE back to no brand", "[General]\nManufacturer=ZEM\n", {"VYN_DISPLAY_SIZE=x", "VYN_VEHICLE=halvo"},
       1280, 480, 0, 0, 0, 0, 0, "ZEM", "", "", ""},
      {"VYN_VEHICLE unknown", "[General]\nManufacturer=ZEM\n", {"VYN_DISPLAY_SIZE=x", "VYN_VEHICLE=Acme"},
       1280, 480, 1, 0, 0, 0, 0, "ZEM", "", "",
       "[Car] VYN_VEHICLE='Acme' ignored (halvo, zem, pello or sorvena)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows set different variables; a VYN_SCREEN or VYN_VEHICLE left from the previous row would
    // override this one.
    vyn::test::clearVynEnv();
    if (c.ini.empty()) {
      // A missing VYN_CARPLAY_INI falls through to these two paths, so a row that expects no file
      // can only run where neither exists.
      if (access("/var/opt/conn/carplay/carplay.ini", F_OK) == 0 ||
          access("/fs/sda1/opt/conn/carplay/carplay.ini", F_OK) == 0) {
        continue;  // this machine has a car's file; the sandbox test covers the missing one
      }
      setenv("VYN_CARPLAY_INI", (dir_ + "/missing.ini").c_str(), 1);
    } else {
      ini(c.ini);
    }
    // Set after ini(), so the row has the last word on any variable.
    vyn::test::setEnv(c.env);
    testing::internal::CaptureStdout();
    vyn::CarConfig r = vyn::carcfg_detail::load();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
    EXPECT_EQ(r.kind, c.kind);
    // Only kind 0 counts as not known; an unrecognised maker is given kind 1 and is therefore
    // known.
    EXPECT_EQ(r.known, c.kind != 0);
    EXPECT_EQ(r.iniWidth, c.iniWidth);
    EXPECT_EQ(r.iniHeight, c.iniHeight);
    EXPECT_EQ(r.displayWidth, c.displayWidth);
    EXPECT_EQ(r.displayHeight, c.displayHeight);
    EXPECT_EQ(r.manufacturer, c.manufacturer);
    EXPECT_EQ(r.model, c.model);
    EXPECT_EQ(r.logo, c.logo);
    EXPECT_EQ(r.iniPath, c.ini.empty() ? "" : dir_ + "/carplay.ini");
    // Compares the entire standard output, so a row with an empty log also fails when load()
    // prints anything at all.
    EXPECT_EQ(log, c.log);
  }
}

// In the head unit's file system: the candidate files, the layer manager tool and the whole chain
// up to the response, in a program of its own.
class CarConfigSandbox : public CarConfigTest {
 protected:
  // Runs the dump tool in the sandbox. `env` is taken by value because SIM_DIR is added to it;
  // that is the directory in which the tests look for layer_manager.log.
  vyn::test::Sandbox::Result dump(vyn::test::Sandbox& sb, std::vector<std::string> env) {
    env.push_back("SIM_DIR=" + dir_);
    // The build tree may be given relative to the working directory; the sandbox starts elsewhere.
    char* build = realpath(vyn::test::buildDir().c_str(), nullptr);
    std::string tool = std::string(build != nullptr ? build : ".") + "/tests/aa_sdp_dump";
    // realpath allocates its result when given a null buffer, so it is released here, after the
    // path has been copied into `tool`.
    free(build);
    return sb.run({tool}, env, 20000);
  }
  static std::string value(const std::string& out, const std::string& key) {
    // The added line end lets the first line match like the others, and searching from line end to
    // '=' keeps "width" from matching inside "iniWidth".
    const std::string text = "\n" + out;
    size_t at = text.find("\n" + key + "=");
    // Tells a key that was not printed from one with an empty value, which iniPath has when no
    // file was found.
    if (at == std::string::npos) return "<none>";
    // Skips the line end and the '=' as well as the key: for "width" found at 0 the value starts
    // at 7.
    size_t from = at + key.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
  }
  // Copies a file to where the sandboxed program will see it as `inside`, making the directories
  // on the way. It returns void because ASSERT_EQ needs that; a failure ends this function but not
  // the test that called it.
  static void place(vyn::test::Sandbox& sb, const std::string& inside, const std::string& from) {
    std::string host = sb.host(inside);
    std::string cmd = "mkdir -p \"$(dirname '" + host + "')\" && cp '" + from + "' '" + host + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  static std::vector<uint8_t> sdp(const std::string& out) {
    std::string hex = value(out, "sdp");
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
  }
};

TEST_F(CarConfigSandbox, NoCarplayIniAndTheLayerManagerSize) {
  VYN_REQUIRE_SANDBOX();
  vyn::test::Sandbox sb;
  auto r = dump(sb, {"SIM_SCREEN_SIZE=1920x720"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The size stays at the default although the display is larger, because there is no ini size to
  // compare it with.
  EXPECT_EQ(value(r.out, "width"), "1280");
  EXPECT_EQ(value(r.out, "height"), "480");
  EXPECT_EQ(value(r.out, "kind"), "0");
  EXPECT_EQ(value(r.out, "displayWidth"), "1920");
  EXPECT_EQ(value(r.out, "displayHeight"), "720");
  EXPECT_EQ(value(r.out, "iniPath"), "");
  // Loaded once, although the tool asks from several threads at once.
  EXPECT_EQ(vyn::test::readFile(dir_ + "/layer_manager.log"), "get screen 0\n");
  // Removed so that the next look at the log sees later runs only.
  unlink((dir_ + "/layer_manager.log").c_str());

  // A tool without a resolution line leaves the display unknown; VYN_DISPLAY_SIZE replaces the
  // tool (which then is not run).
  r = dump(sb, {"SIM_SCREEN_SIZE=none"});
  EXPECT_EQ(value(r.out, "displayWidth"), "0");
  unlink((dir_ + "/layer_manager.log").c_str());
  r = dump(sb, {"VYN_DISPLAY_SIZE=1024x600"});
  EXPECT_EQ(value(r.out, "displayWidth"), "1024");
  // The log was deleted before this run, so empty text means the tool was not started.
  EXPECT_EQ(vyn::test::readFile(dir_ + "/layer_manager.log"), "");
}

TEST_F(CarConfigSandbox, CandidateFilesInOrder) {
  VYN_REQUIRE_SANDBOX();
  vyn::test::Sandbox sb;
  place(sb, "/fs/sda1/opt/conn/carplay/carplay.ini", fixture("small_zem.ini"));
  auto r = dump(sb, {"SIM_SCREEN_SIZE=1280x480"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(value(r.out, "iniPath"), "/fs/sda1/opt/conn/carplay/carplay.ini");
  EXPECT_EQ(value(r.out, "width"), "1280");  // 800x480 coded, the display is wider
  EXPECT_EQ(value(r.out, "iniWidth"), "800");
  EXPECT_EQ(value(r.out, "kind"), "1");
  // The first file stays in place, so the changed result shows that the /var path is tried before
  // /fs/sda1.
  place(sb, "/var/opt/conn/carplay/carplay.ini", fixture("round_pello.ini"));
  r = dump(sb, {"SIM_SCREEN_SIZE=1280x480"});
  EXPECT_EQ(value(r.out, "iniPath"), "/var/opt/conn/carplay/carplay.ini");
  EXPECT_EQ(value(r.out, "kind"), "2");
  // Both candidates still exist here, which shows that the variable goes before either.
  r = dump(sb, {"SIM_SCREEN_SIZE=1280x480", "VYN_CARPLAY_INI=" + fixture("small_zem.ini")});
  EXPECT_EQ(value(r.out, "iniPath"), fixture("small_zem.ini"));
  // A VYN_CARPLAY_INI that does not open falls through to the next candidate.
  r = dump(sb, {"SIM_SCREEN_SIZE=1280x480", "VYN_CARPLAY_INI=/fs/none.ini"});
  EXPECT_EQ(value(r.out, "iniPath"), "/var/opt/conn/carplay/carplay.ini");
}

// Follows one car through the whole chain: the ini file and display size, the log line, the
// identity fields and the video configuration of the response.
TEST_F(CarConfigSandbox, RoundDisplayCarEndToEnd) {
  VYN_REQUIRE_SANDBOX();
  vyn::test::Sandbox sb;
  place(sb, "/var/opt/conn/carplay/carplay.ini", fixture("round_pello.ini"));
  auto r = dump(sb, {"SIM_SCREEN_SIZE=1280x480", "VYN_AUDIO_MODE=a2i"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(value(r.out, "width"), "1280");
  EXPECT_EQ(value(r.out, "iniWidth"), "1180");
  EXPECT_EQ(value(r.out, "coded"), "CP-1180-480-R");
  EXPECT_NE(r.out.find("[SDR] PELLO round display (carplay.ini 1180_480)"), std::string::npos) << r.out;
  std::string text = vyn::test::protocDecodeRaw(sdp(r.out));
  // Nested fields are indented in the decoded text, so a number right after a line end can only be
  // a field of the top level.
  EXPECT_NE(text.find("\n2: \"PELLO\"\n3: \"J26\"\n4: \"2018\"\n5: \"8d4f1b26-3e7a-4c95-a0b2-6c1e9f73d548\"\n"
                      "6: 0\n7: \"PELLO\"\n"),
            std::string::npos)
      << text;
  // Density 152 stands in both fields 5 and 9. The insets are top 0, bottom 240 (720 - 480), and
  // 40 on the left and right.
  EXPECT_NE(text.find("      5: 152\n      6: 0\n      7: 500\n      8: 10000\n      9: 152\n      10: 3\n"
                      "      11 {\n        1 {\n          1: 0\n          2: 240\n          3: 40\n"
                      "          4: 40\n"),
            std::string::npos)
      << text;

  // The identity rewrite is off only with VYN_WIRELESS off and VYN_SDR_IDENTITY unset.
  r = dump(sb, {"SIM_SCREEN_SIZE=1280x480", "VYN_WIRELESS=0"});
  text = vyn::test::protocDecodeRaw(sdp(r.out));
  EXPECT_NE(text.find("\n2: \"Google\"\n"), std::string::npos);
  EXPECT_NE(text.find("      5: 152\n"), std::string::npos);  // the patchers still run
  // An empty value is enough: the variable only has to exist for the identity to be written
  // despite VYN_WIRELESS=0.
  r = dump(sb, {"SIM_SCREEN_SIZE=1280x480", "VYN_WIRELESS=0", "VYN_SDR_IDENTITY="});
  text = vyn::test::protocDecodeRaw(sdp(r.out));
  EXPECT_NE(text.find("\n2: \"PELLO\"\n"), std::string::npos);
}

}  // namespace
