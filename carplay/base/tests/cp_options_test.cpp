// The CarPlay program's options: a table of command lines and environments and what each gives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cp_util.h"

namespace {

// The usage text as the program must print it, written out here on its own.
const char kUsage[] =
    "usage: vyn_carplay [--stop-after usb|iap2|net|airplay|video [--seconds N]] [--pcap FILE] "
    "[--dump FILE] [--audio-dump DIR] [--no-audio] [--no-mic] [--fps N] [--knob-invert] "
    "[--state DIR] [--fifo PATH|none] [--input PATH]\n";

// parse clears these before and after each run. A variable that cp_options_parse reads but that is
// absent here would let the shell's own value change the results.
const char* const kEnvNames[] = {"VYN_AA_MEDIA_OUT", "VYN_AA_PROMPT_OUT", "VYN_AUX_SOURCE",
                                 "VYN_KNOB_INVERT"};

// One variable to set for a case. Those a case does not list stay unset during its parse.
struct Env {
  const char* name;
  const char* value;
};

// What a parse gives: the usage result, or the default record with the case's changes.
using Change = void (*)(cp_options&);

// One row of the table. args leaves out the program name, which parse puts in front. change turns
// a default record into the expected one; it may be null only when rc is CP_OPTIONS_USAGE, because
// Table calls it for each row that parses successfully.
struct Case {
  const char* name;
  std::vector<const char*> args;
  std::vector<Env> env;
  int rc;
  Change change;
};

// EXPECT checks carry on after a mismatch, so one run shows all differences among the fields
// listed. A new option needs its own line here, or the table cannot notice a wrong value in it.
void expect_same(const cp_options& got, const cp_options& want) {
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.fps, want.fps);
  EXPECT_EQ(got.phys_width, want.phys_width);
  EXPECT_EQ(got.phys_height, want.phys_height);
  EXPECT_EQ(got.stop_after, want.stop_after);
  EXPECT_EQ(got.stop_seconds, want.stop_seconds);
  EXPECT_EQ(got.state_dir, want.state_dir);
  EXPECT_EQ(got.video_fifo, want.video_fifo);
  EXPECT_EQ(got.input_fifo, want.input_fifo);
  EXPECT_EQ(got.pcap, want.pcap);
  EXPECT_EQ(got.dump, want.dump);
  EXPECT_EQ(got.audio_dump, want.audio_dump);
  EXPECT_EQ(got.audio, want.audio);
  EXPECT_EQ(got.mic, want.mic);
  EXPECT_EQ(got.media_out, want.media_out);
  EXPECT_EQ(got.prompt_out, want.prompt_out);
  EXPECT_EQ(got.aux_source, want.aux_source);
  EXPECT_EQ(got.knob_invert, want.knob_invert);
}

// Runs one parse in a clean environment; the text written to the error stream goes to *err.
int parse(const Case& c, cp_options* o, std::string* err) {
  // Clearing comes before setting, so values inherited from the shell are gone and the case's own
  // remain.
  for (const char* n : kEnvNames) unsetenv(n);
  for (const Env& e : c.env) setenv(e.name, e.value, 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("vyn_carplay"));
  // The cast only satisfies the char** parameter: cp_options_parse compares and copies these
  // strings but does not write to them.
  for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
  // Ends the array with a null as main's argv does. It is not counted in argc: for --fps 15 the
  // vector has 4 entries and argc is 3.
  argv.push_back(nullptr);
  FILE* f = tmpfile();
  int rc = cp_options_parse(o, static_cast<int>(argv.size() - 1), argv.data(), f);
  // A stream that was just written must be repositioned before it is read; this also goes back to
  // the first byte.
  rewind(f);
  // Must stay larger than the usage text, since a longer output would be cut here and fail the
  // comparison.
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  // fread adds no terminator, so the length is passed; with nothing printed n is 0 and *err
  // becomes empty.
  err->assign(buf, n);
  for (const char* n : kEnvNames) unsetenv(n);
  return rc;
}

// Checks the defaults against literals first, because the expected records start from the same
// defaults and a wrong one would otherwise match itself. Each row is then parsed, and either its
// usage text or its whole record is compared.
TEST(CpOptions, Table) {
  const int OK = CP_OPTIONS_OK, USAGE = CP_OPTIONS_USAGE;
  // Rows sit on the edges of the rules: 14 and 61 are just outside the fps range, while 14
  // followed by 30 passes because ranges are checked after the loop. For VYN_AUX_SOURCE, strtoul
  // alone would take the b8 of b8zz and the sign of -1; both must leave 0xF6.
  const Case cases[] = {
      {"defaults", {}, {}, OK, [](cp_options&) {}},
      {"fps 15", {"--fps", "15"}, {}, OK, [](cp_options& o) { o.fps = 15; }},
      {"fps 30", {"--fps", "30"}, {}, OK, [](cp_options& o) { o.fps = 30; }},
      {"fps 14", {"--fps", "14"}, {}, USAGE, nullptr},
      {"fps 61", {"--fps", "61"}, {}, USAGE, nullptr},
      {"fps that is no whole number", {"--fps", "3x"}, {}, USAGE, nullptr},
      {"fps empty", {"--fps", ""}, {}, USAGE, nullptr},
      {"the last fps counts", {"--fps", "14", "--fps", "30"}, {}, OK,
       [](cp_options& o) { o.fps = 30; }},
      {"seconds -1", {"--stop-after", "usb", "--seconds", "-1"}, {}, USAGE, nullptr},
      {"seconds 0", {"--stop-after", "usb", "--seconds", "0"}, {}, OK,
       [](cp_options& o) { o.stop_seconds = 0; o.stop_after = CP_STEP_USB; }},
      {"seconds that are no whole number", {"--seconds", "5s"}, {}, USAGE, nullptr},
      {"step video", {"--stop-after", "video"}, {}, OK,
       [](cp_options& o) { o.stop_after = CP_STEP_VIDEO; }},
      {"step airplay", {"--stop-after", "airplay"}, {}, OK,
       [](cp_options& o) { o.stop_after = CP_STEP_AIRPLAY; }},
      {"an unknown step word", {"--stop-after", "tls"}, {}, USAGE, nullptr},
      {"an unknown option", {"--verbose"}, {}, USAGE, nullptr},
      {"a bare word", {"30"}, {}, USAGE, nullptr},
      {"state last without its value", {"--fps", "30", "--state"}, {}, USAGE, nullptr},
      {"every path option",
       {"--state", "/tmp/s", "--pcap", "/tmp/p", "--dump", "/tmp/d", "--audio-dump", "/tmp/a",
        "--input", "/tmp/i", "--fifo", "/tmp/none"},
       {}, OK,
       [](cp_options& o) {
         // Only the exact word none switches the FIFO off, so /tmp/none must arrive as an ordinary
         // path.
         o.state_dir = "/tmp/s"; o.pcap = "/tmp/p"; o.dump = "/tmp/d"; o.audio_dump = "/tmp/a";
         o.input_fifo = "/tmp/i"; o.video_fifo = "/tmp/none";
       }},
      {"fifo none means no FIFO", {"--fifo", "none"}, {}, OK,
       [](cp_options& o) { o.video_fifo = ""; }},
      {"no-audio clears the microphone too", {"--no-audio"}, {}, OK,
       [](cp_options& o) { o.audio = false; o.mic = false; }},
      {"no-mic leaves audio on", {"--no-mic"}, {}, OK, [](cp_options& o) { o.mic = false; }},
      {"aux source b8", {}, {{"VYN_AUX_SOURCE", "b8"}}, OK,
       [](cp_options& o) { o.aux_source = 0xB8; }},
      {"aux source zz", {}, {{"VYN_AUX_SOURCE", "zz"}}, OK, [](cp_options&) {}},
      {"aux source b8zz", {}, {{"VYN_AUX_SOURCE", "b8zz"}}, OK, [](cp_options&) {}},
      {"aux source negative", {}, {{"VYN_AUX_SOURCE", "-1"}}, OK, [](cp_options&) {}},
      {"knob invert 1", {}, {{"VYN_KNOB_INVERT", "1"}}, OK,
       [](cp_options& o) { o.knob_invert = true; }},
      {"knob invert yes", {}, {{"VYN_KNOB_INVERT", "yes"}}, OK, [](cp_options&) {}},
      {"knob invert true", {}, {{"VYN_KNOB_INVERT", "true"}}, OK, [](cp_options&) {}},
      {"knob invert option", {"--knob-invert"}, {}, OK,
       [](cp_options& o) { o.knob_invert = true; }},
      {"outputs from the environment", {},
       {{"VYN_AA_MEDIA_OUT", "input_stereo_3"}, {"VYN_AA_PROMPT_OUT", "input_mono_2"}}, OK,
       [](cp_options& o) { o.media_out = "input_stereo_3"; o.prompt_out = "input_mono_2"; }},
  };
  cp_options defaults;
  EXPECT_EQ(defaults.fps, 60);
  EXPECT_EQ(defaults.stop_after, CP_STEP_NONE);
  EXPECT_EQ(defaults.stop_seconds, 15);
  EXPECT_EQ(defaults.aux_source, 0xF6u);
  EXPECT_EQ(defaults.state_dir, "/var/opt/hmi/data/rw/CorvaneRT/carplay");
  EXPECT_EQ(defaults.video_fifo, "/fs/ram3/vyn-aa-native/annexb.fifo");
  // The record takes this default from kVynInputFifoPath; the literal makes a change of that
  // constant show up here.
  EXPECT_EQ(defaults.input_fifo, "/fs/ram3/vyn-aa-native/input.fifo");
  EXPECT_EQ(defaults.media_out, "input_stereo_1");
  EXPECT_EQ(defaults.prompt_out, "");
  // The joined text is empty only if all three strings are.
  EXPECT_EQ(defaults.pcap + defaults.dump + defaults.audio_dump, "");
  EXPECT_TRUE(defaults.audio && defaults.mic && !defaults.knob_invert);
  // Packs two numbers into one check: 1280 * 1000 + 480 is 1280480, and the next line does the
  // same with 243 and 91.
  EXPECT_EQ(defaults.width * 1000 + defaults.height, 1280480);
  EXPECT_EQ(defaults.phys_width * 1000 + defaults.phys_height, 243091);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cp_options o;
    // 0 lies outside 15..60, so a successful parse that left the record alone would show up as a
    // wrong fps.
    o.fps = 0;  // the parse fills every field
    std::string err;
    int rc = parse(c, &o, &err);
    // ASSERT ends the whole test, so later rows do not run. Going on would be wrong: a usage row
    // that parsed successfully would reach the call of its null change.
    ASSERT_EQ(rc, c.rc);
    if (rc == CP_OPTIONS_USAGE) {
      // The record is not compared after a usage result, because its contents are then
      // unspecified.
      EXPECT_EQ(err, kUsage);
      continue;
    }
    EXPECT_EQ(err, "");
    cp_options want;
    c.change(want);
    expect_same(o, want);
  }
}

// Numbers 0 and 6 lie on either side of the real steps and must give an empty string. kStepNames
// ends at index 5, so 6 also proves that the range test comes before the lookup.
TEST(CpOptions, StepNames) {
  const char* const names[] = {"", "usb", "iap2", "net", "airplay", "video", ""};
  // STREQ compares the characters, not the pointers, and the streamed s tells which step failed.
  for (int s = 0; s <= 6; ++s) EXPECT_STREQ(cp_step_name(s), names[s]) << s;
}

}  // namespace
