// Command line and switch files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "presenter.h"
#include "temp_dir.h"

namespace {

// The result of one parse: status is 0 for accepted arguments and 2 for a usage error, and err is
// what was printed on stderr meanwhile. The strings in o belong to the argument list that parse
// keeps.
struct Parsed {
  int status;
  PresenterOptions o;
  std::string err;
};

// Runs parse_options on a private copy of the arguments. The copies stay in a static list for the
// whole run because o keeps pointers into them. When that list grows, its inner vectors are moved
// and not copied, so the characters of earlier calls stay where they are.
Parsed parse(std::vector<std::string> given) {
  static std::vector<std::vector<std::string>> kept;  // the options point into the arguments
  kept.push_back(given);
  std::vector<std::string>& args = kept.back();
  // The program name goes in before any pointer is taken, because an insertion moves the strings
  // and would leave earlier data() pointers dangling.
  args.insert(args.begin(), "vyn_gpu_video");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // As for main, argv ends with a null pointer that the argument count does not include.
  argv.push_back(nullptr);
  Parsed p;
  testing::internal::CaptureStderr();
  p.status = parse_options(static_cast<int>(args.size()), argv.data(), &p.o);
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

const std::string kUsage =
    "usage: vyn_gpu_video --fifo FILE --ready FILE [--rows N] [--out WxH] [--id N]\n";

TEST(Options, UsageErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {"--fifo"},
      {"--fifo", "f", "--ready"},
      {"--raw", "800"},
      {"--bogus"},
      {"-fifo", "x"},
      {"--raw", "801", "480"},   // odd
      {"--raw", "8", "480"},     // too small
      {"--raw", "800", "5000"},  // too large
      {"--raw", "abc", "480"},
      {"--out", "99999x480"},
      {"--out", "1280x0"},
      {"--rows", "0"},
      {"--rows", "5000"},
      {"--crop", "-1"},
      {"--crop", "480x"},
      {"--crop", "9999"},
      // The window id (stream id + 1052) must stay a 32-bit number.
      {"--id", "2147483647"},
      {"--id", "2147482596"},
      {"--id", "-1053"},
      {"--id", "-2147483648"},
      {"--id", "12x"},
      {"--id"},
  };
  // Comparing the whole of stderr shows that a bad argument prints the usage text once and nothing
  // else.
  for (const auto& args : bad) {
    Parsed p = parse(args);
    EXPECT_EQ(p.status, 2) << args[0];
    EXPECT_EQ(p.err, kUsage) << args[0];
  }
}

// Options may come in any order, and a repeated one takes its last value: b.fifo replaces a.fifo.
// The -5 after --id is taken as its value although it begins with a dash.
TEST(Options, ValuesAndOverrides) {
  Parsed p = parse({"--fifo", "a.fifo", "--ready", "r", "--sw", "--persist", "--crop", "480",
                    "--rows", "720", "--id", "-5", "--out", "800x480", "--fifo", "b.fifo",
                    "--raw", "640", "360", "--dry", "--h264sw"});
  ASSERT_EQ(p.status, 0);
  EXPECT_STREQ(p.o.fifo_path, "b.fifo");
  EXPECT_STREQ(p.o.ready_path, "r");
  EXPECT_TRUE(p.o.software && p.o.persist && p.o.dry_run && p.o.h264sw && p.o.raw_mode);
  EXPECT_EQ(p.o.crop_rows, 480);
  EXPECT_EQ(p.o.rows, 720);
  EXPECT_EQ(p.o.stream_id, -5);
  EXPECT_EQ(p.o.window_width, 800);
  EXPECT_EQ(p.o.window_height, 480);
  EXPECT_EQ(p.o.raw_width, 640);
  EXPECT_EQ(p.o.raw_height, 360);
  EXPECT_TRUE(p.err.empty());
}

// The ends follow from the window id: 2147482595 + 1052 is 2147483647, the largest 32-bit signed
// number, and -1052 + 1052 is 0. One step further on either side is among the usage errors above.
TEST(Options, StreamIdAtTheEdgesOfItsRange) {
  for (const char* id : {"2147482595", "-1052", "0"}) {
    Parsed p = parse({"--id", id});
    ASSERT_EQ(p.status, 0) << id;
    EXPECT_EQ(p.o.stream_id, std::atoi(id));
  }
}

// A width alone leaves the height at its default of 480. A command line without --fifo is still
// accepted here, with a null path. The default stream id of -28 gives window id 1024.
TEST(Options, DefaultsAndOutWithoutHeight) {
  Parsed p = parse({"--out", "1024"});
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.o.window_width, 1024);
  EXPECT_EQ(p.o.window_height, 480);
  EXPECT_EQ(p.o.fifo_path, nullptr);
  EXPECT_EQ(p.o.rows, 480);
  EXPECT_EQ(p.o.stream_id, -28);
  EXPECT_EQ(p.o.raw_width, 800);
  EXPECT_EQ(p.o.raw_height, 480);
}

// Switch files live in the working directory.
class SwitchFiles : public ::testing::Test {
 protected:
  // The old directory is recorded before the change, since TearDown needs it to get back.
  void SetUp() override {
    tmp_ = std::make_unique<vyn::test::TempDir>("vyn-presenter-switch");
    dir_ = tmp_->path();
    // On success getcwd returns the buffer it was given and on failure null, so comparing the
    // pointers is the check.
    ASSERT_EQ(getcwd(old_, sizeof old_), old_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  // The process leaves the temporary directory before its object is destroyed, so it is never left
  // standing in a removed directory.
  void TearDown() override {
    ASSERT_EQ(chdir(old_), 0);
    tmp_.reset();
  }
  // An empty text still creates the file, which is enough for switches that count by presence.
  void put(const char* name, const char* text) {
    FILE* f = std::fopen(name, "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  std::unique_ptr<vyn::test::TempDir> tmp_;
  std::string dir_;
  char old_[4096];
};

// A null name means no file, which gives the defaults of 5000 and 90000. The two values differ
// below zero: gpu.stale takes -1 as it is, while -5 in gpu.bootwait falls back to the default.
// Reading stops at the first character that is no digit, so 0x20 gives 0, and a number too large
// for the field gives the default.
TEST_F(SwitchFiles, ValueFiles) {
  struct Row {
    const char* stale;
    int32_t stale_ms;
    const char* bootwait;
    int32_t boot_ms;
  } rows[] = {{nullptr, 5000, nullptr, 90000},
              {"abc", 5000, "-5", 90000},
              {"-1", -1, "0", 0},
              {"250\n", 250, "12000", 12000},
              // Decimal, whatever the leading zeros: never octal or hexadecimal.
              {"08\n", 8, "010", 10},
              {"0x20", 0, "0x20", 0},
              {"099999999999", 5000, "99999999999", 90000}};
  for (const Row& r : rows) {
    unlink("gpu.stale");
    unlink("gpu.bootwait");
    if (r.stale) put("gpu.stale", r.stale);
    if (r.bootwait) put("gpu.bootwait", r.bootwait);
    PresenterOptions o;
    read_switch_files(&o);
    EXPECT_EQ(o.stale_ms, r.stale_ms) << (r.stale ? r.stale : "none");
    EXPECT_EQ(o.boot_wait_ms, r.boot_ms) << (r.bootwait ? r.bootwait : "none");
  }
}

// The modes depend on the options and the files together. In these rows gpu.slowwait turns the
// fast wait off unless gpu.fastwait is there too, and native1280 is on only with software
// decoding, 480 crop rows, no dry run and neither gpu.swdec nor h264sw.
TEST_F(SwitchFiles, DerivedModes) {
  struct Row {
    bool sw, dry, h264sw_arg;
    int32_t crop;
    std::vector<const char*> files;
    bool native1280, fast_wait, h264sw, camera;
  } rows[] = {
      {true, true, false, 480, {}, false, true, false, true},
      {true, false, false, 480, {"gpu.slowwait"}, true, false, false, true},
      {true, false, false, 480, {"gpu.slowwait", "gpu.fastwait"}, true, true, false, true},
      {true, false, false, 480, {"gpu.swdec"}, false, true, false, true},
      {true, false, false, 480, {"sw.h264sw"}, false, true, true, true},
      {true, false, false, 0, {"gpu.camerafix.off"}, false, false, false, false},
      {false, false, false, 480, {}, false, true, false, true},
      {true, false, true, 480, {}, false, true, true, true},
  };
  for (const Row& r : rows) {
    // All five switches are removed first, because the rows share one directory and a leftover
    // file would change the next result.
    for (const char* f : {"gpu.slowwait", "gpu.fastwait", "gpu.swdec", "sw.h264sw",
                          "gpu.camerafix.off"})
      unlink(f);
    for (const char* f : r.files) put(f, "");
    PresenterOptions o;
    o.software = r.sw;
    o.dry_run = r.dry;
    o.h264sw = r.h264sw_arg;
    o.crop_rows = r.crop;
    // The options must be set before this call, which works out the modes from them.
    read_switch_files(&o);
    std::string what = std::string(r.sw ? "sw " : "") + (r.dry ? "dry " : "") +
                       std::to_string(r.crop) + (r.files.empty() ? "" : std::string(" ") + r.files[0]);
    EXPECT_EQ(o.native1280, r.native1280) << what;
    EXPECT_EQ(o.fast_wait, r.fast_wait) << what;
    EXPECT_EQ(o.h264sw, r.h264sw) << what;
    EXPECT_EQ(o.camera_handling, r.camera) << what;
  }
}

}  // namespace
