// The restart ledger after a display loss.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hostile_files.h"
#include "session.h"
#include "stdout_capture.h"
#include "temp_dir.h"

namespace {

// A missing file reads as an empty string, the same as an empty file, so a comparison with a
// non-empty expected text also proves that the file exists.
std::string read_all(const std::string& p) {
  std::string s;
  if (FILE* f = std::fopen(p.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// Each row writes a ledger, makes one call and checks both the answer and the whole file. An entry
// is recent while it is less than 600 s old: 1799999400 is exactly 600 s before now and is
// dropped, which leaves two entries and room for this restart. An allowed restart appends now; a
// refused one leaves the file as it was.
TEST(RestartLedger, Table) {
  // The clock is an argument of the call, so the ages in the table are exact and do not depend on
  // when the test runs.
  const int64_t now = 1800000000;
  struct Row {
    const char* name;
    const char* before;  // nullptr: no file
    bool allowed;
    std::string after;
  } rows[] = {
      {"missing", nullptr, true, "1800000000\n"},
      {"empty", "", true, "1800000000\n"},
      {"garbage", "abc\n", true, "1800000000\n"},
      {"one recent", "1799999900\n", true, "1799999900\n1800000000\n"},
      {"two recent", "1799999500\n1799999900\n", true, "1799999500\n1799999900\n1800000000\n"},
      {"three recent", "1799999500\n1799999600\n1799999900\n", false,
       "1799999500\n1799999600\n1799999900\n"},
      {"700 s and 100 s old", "1799999300\n1799999900\n", true, "1799999900\n1800000000\n"},
      {"all old", "1799990000\n1799991000\n1799992000\n", true, "1800000000\n"},
      {"oldest old, two recent", "1799990000\n1799999800\n1799999900\n", true,
       "1799999800\n1799999900\n1800000000\n"},
      {"future entries count as recent", "1800000500\n1800000600\n1800000700\n", false,
       "1800000500\n1800000600\n1800000700\n"},
      {"exactly 600 s is old", "1799999400\n1799999500\n1799999600\n", true,
       "1799999500\n1799999600\n1800000000\n"},
      // Entries that cannot be a time are stale, whatever their place.
      {"lowest 64-bit number", "-9223372036854775808\n", true, "1800000000\n"},
      {"highest 64-bit number and two recent", "9223372036854775807\n1799999800\n1799999900\n",
       true, "1799999800\n1799999900\n1800000000\n"},
      {"beyond 64 bits between recent ones", "1799999800\n99999999999999999999\n1799999900\n",
       true, "1799999800\n1799999900\n1800000000\n"},
      {"negative time", "-5\n1799999900\n", true, "1799999900\n1800000000\n"},
      {"decimal, not octal", "01799999900\n", true, "1799999900\n1800000000\n"},
  };
  vyn::test::TempDir tmp("vyn-ledger");
  std::string path = tmp.file("gpu.restarts");
  for (const Row& r : rows) {
    // All rows share one path. Without this the "missing" case would not be guaranteed, and a
    // ledger left by the row before could be counted.
    unlink(path.c_str());
    if (r.before) {
      FILE* f = std::fopen(path.c_str(), "w");
      std::fputs(r.before, f);
      std::fclose(f);
    }
    EXPECT_EQ(restart_ledger_allow(path.c_str(), now), r.allowed) << r.name;
    EXPECT_EQ(read_all(path), r.after) << r.name;
  }
}

// Something planted at the ledger's name: a FIFO, a link (read like any file, never written
// through) or a 1 GiB file is read without a hang and replaced by the ledger, which then counts as always (the fourth restart within 10 minutes
// refused); a folder keeps the ledger from being read or written, and every try says so.
TEST(RestartLedger, HostileObjectAtItsName) {
  using vyn::test::Hostile;
  const int64_t now = 1800000000;
  for (Hostile kind : vyn::test::kHostileKinds) {
    SCOPED_TRACE(vyn::test::hostileName(kind));
    // A new directory for each kind keeps the object planted for one kind out of the next round.
    vyn::test::TempDir tmp("vyn-ledger");
    const std::string path = tmp.file("gpu.restarts");
    // This file must keep its text whatever is planted; a write that followed a link to it would
    // show here.
    const std::string victim = tmp.file("victim");
    ASSERT_TRUE(vyn::test::writeFile(victim, "precious\n"));
    ASSERT_TRUE(vyn::test::plantHostile(kind, path, victim));
    std::vector<bool> allowed;
    std::string out;
    {
      vyn::test::StdoutCapture capture(tmp.file("out.txt"));
      // The four calls are one second apart, far inside the 600 s window, so the fourth finds the
      // three entries of the calls before it.
      for (int i = 0; i < 4; ++i) allowed.push_back(restart_ledger_allow(path.c_str(), now + i));
      out = capture.text();
    }
    EXPECT_EQ(read_all(victim), "precious\n");
    if (kind == Hostile::folder) {
      // Nothing can be recorded in a folder, so each call counts no earlier restart and allows
      // this one.
      EXPECT_EQ(allowed, std::vector<bool>(4, true));
      EXPECT_EQ(vyn::test::countOf(out, "gpu.restarts cannot be read"), 4u) << out;
      EXPECT_EQ(vyn::test::countOf(out, "gpu.restarts cannot be written"), 4u) << out;
      EXPECT_TRUE(vyn::test::hostileStillThere(kind, path));
    } else {
      EXPECT_EQ(allowed, (std::vector<bool>{true, true, true, false}));
      // The refused fourth call adds no 1800000003.
      EXPECT_EQ(read_all(path), "1800000000\n1800000001\n1800000002\n");
      // Only the first call meets the FIFO. It puts a regular file in its place, so the other
      // three read without a message.
      EXPECT_EQ(vyn::test::countOf(out, "cannot be read"), kind == Hostile::fifo ? 1u : 0u)
          << out;
      EXPECT_EQ(vyn::test::countOf(out, "cannot be written"), 0u) << out;
    }
  }
}

}  // namespace
