// The bus watcher's change filter, line format and cap in process (lines into a temporary file),
// and its key check as a program.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "carbus_sim.h"
#include "child_process.h"
#include "sandbox_runner.h"
#include "manual_clock.h"
#include "mostwatch.h"
#include "temp_dir.h"

using namespace vyn::mw;

namespace {

// The filter table, counters, output and clock are globals, so each test starts with a reset and
// its own temporary file. TearDown points the output back to standard output before closing the
// file, so that no later line is written to a closed stream.
class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    out = tmpfile();
    ASSERT_NE(out, nullptr);
    setOutput(out);
  }
  void TearDown() override {
    setOutput(nullptr);
    setClock({});
    fclose(out);
  }
  // Source, block, instance and op are fixed, so target and fkt alone decide which header a
  // message has. The view borrows the vector's bytes, which is enough because onTap formats them
  // before it returns.
  void msg(uint16_t target, const std::vector<uint8_t>& data, uint16_t fkt = 0xC08) {
    vyn::most::View v;
    v.source = 0x0110;
    v.target = target;
    v.fblock = 0x20;
    v.inst = 1;
    v.fkt = fkt;
    v.op = 0xC;
    v.data = data.data();
    v.len = static_cast<uint32_t>(data.size());
    onTap(v, vyn::most::kNormal, nullptr);
  }
  // Reads from the start of the file on every call, so the result holds all lines so far and not
  // just the new ones. The buffer is larger than onTap's 700 characters, so one line is never
  // split in two.
  std::vector<std::string> lines() {
    fflush(out);
    rewind(out);
    std::vector<std::string> l;
    char buf[1024];
    while (fgets(buf, sizeof buf, out)) l.emplace_back(buf);
    return l;
  }
  FILE* out = nullptr;
};

}  // namespace

// Messages 1, 3, 4, 6 and 7 print. The fourth has known content but a new target; the fifth is
// dropped because the line for 0x0181 left the stored sum of 0x0180 alone. A shorter and then an
// empty payload each count as new content, and the second empty one does not.
TEST_F(Watch, ChangeModePrintsOnlyNewContentPerHeader) {
  g_changes = 1;
  msg(0x0180, {1, 2, 3});
  msg(0x0180, {1, 2, 3});
  msg(0x0180, {1, 9, 3});
  msg(0x0181, {1, 9, 3});
  msg(0x0180, {1, 9, 3});
  msg(0x0180, {1, 9});
  msg(0x0180, {});
  msg(0x0180, {});
  EXPECT_EQ(lines().size(), 5u);
  EXPECT_EQ(g_msgs, 8u);
  EXPECT_EQ(g_printed, 5u);
}

// SetUp's reset leaves g_changes at 0, so the repeat is never compared.
TEST_F(Watch, WithoutChangeModeEveryMessagePrints) {
  msg(0x0180, {1});
  msg(0x0180, {1});
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(Watch, LongPayloadLine) {
  std::vector<uint8_t> d;
  // Bytes 0 to 29 are A to Z and then A to D; bytes 30 to 59 hold their own index. Of these, 30
  // and 31 are control characters and show as dots, while 32 to 59 run from the blank to the
  // semicolon.
  for (int i = 0; i < 60; ++i) d.push_back(static_cast<uint8_t>(i < 30 ? 'A' + (i % 26) : i));
  msg(0x0180, d);
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  const std::string& s = l[0];
  EXPECT_NE(s.find(" 0110->0180 20/01 fkt C08 op C Status/Result len  60 normal: 41 42"),
            std::string::npos)
      << s;
  std::string hex = s.substr(s.find("normal:") + 7, s.find("  |") - s.find("normal:") - 7);
  // Only 48 of the 60 bytes appear in hexadecimal, three characters each, followed by the four of
  // " ...". The character column has room for 96 and so shows all 60.
  EXPECT_EQ(hex.size(), 48u * 3 + 4) << hex;
  EXPECT_EQ(hex.substr(hex.size() - 4), " ...");
  std::string chars = s.substr(s.find("  |") + 3);
  EXPECT_EQ(chars, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCD" + std::string(2, '.') + " !\"#$%&'()*+,-./0123456789:;|\n")
      << chars;
}

// The first column: seconds since the start with three decimals, widening past 999 s.
TEST_F(Watch, SecondsSinceTheStart) {
  vyn::test::ManualClock clock;
  clock.ms = 50000;
  setClock(clock.source());
  // SetUp took the start time from the default clock; this second reset takes it from the manual
  // one, which makes g_t0 50000.
  reset();
  struct Case {
    int64_t afterMs;
    const char* column;
  } cases[] = {{0, "  0.000 "}, {1234, "  1.234 "}, {61005, " 61.005 "}, {1234567, "1234.567 "}};
  for (const Case& c : cases) {
    clock.ms = 50000 + c.afterMs;
    msg(0x0180, {1});
  }
  auto l = lines();
  ASSERT_EQ(l.size(), 4u);
  for (size_t i = 0; i < l.size(); ++i)
    EXPECT_EQ(l[i].substr(0, l[i].find("0110->")), cases[i].column) << l[i];
}

TEST_F(Watch, AtMostTwentyThousandLinesButEveryMessageCounts) {
  // The filter is off, so the byte wrapping round after 255 does not matter. The last message is
  // counted but not printed.
  for (int i = 0; i < 20001; ++i) msg(0x0180, {static_cast<uint8_t>(i)});
  EXPECT_EQ(lines().size(), 20000u);
  EXPECT_EQ(g_msgs, 20001u);
}

TEST_F(Watch, FullTableStillPrints) {
  g_changes = 1;
  // The index stays below 65536, so fkt is 0 throughout and the target alone makes each header
  // different. There are ten more headers than slots.
  for (uint32_t i = 0; i < kSlots + 10; ++i)
    msg(static_cast<uint16_t>(i), {1}, static_cast<uint16_t>(i >> 16));
  EXPECT_EQ(g_printed, kSlots + 10);
  // Header 0 came first and found a place in the table, so its repeat is still recognised when the
  // table is full.
  msg(0, {1}, 0);
  EXPECT_EQ(g_printed, kSlots + 10) << "a stored header with the same content";
}

TEST_F(Watch, RegistryLines) {
  // A count of 2, low byte first, then entries of address, instance and block: 21 20 01 E5 reads
  // as 0x2021 with E5/01. The last byte belongs to no entry and must not show.
  std::vector<uint8_t> reg = {2, 0, 0, 0, 0x01, 0x01, 0x00, 0xCA, 0x21, 0x20, 0x01, 0xE5, 0x99};
  onInfo(0xC0000001, reg.data(), static_cast<uint32_t>(reg.size()), nullptr);
  // Three bytes cannot hold the count, so this call adds no line, not even a heading.
  onInfo(0xC0000001, reg.data(), 3, nullptr);
  auto l = lines();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "=== MOST registry: 2 function blocks (address  fblock/inst)\n");
  EXPECT_EQ(l[1], "  0x0101  CA/00\n");
  EXPECT_EQ(l[2], "  0x2021  E5/01\n");
  EXPECT_EQ(l[3], "=== end of registry\n");
}

TEST(WatchArgs, KeysAndSeconds) {
  struct K {
    const char* text;
    bool ok;
    uint16_t key;
  } keys[] = {{"0x1502", true, 0x1502}, {"0xFFFF", true, 0xFFFF}, {"1", true, 1},
              {"0x10000", false, 0},    {"abc", false, 0},        {"0", false, 0},
              {"0x15zz", false, 0},     {"-1", false, 0},         {"", false, 0}};
  for (const K& k : keys) {
    uint16_t got = 0;
    EXPECT_EQ(parseKey(k.text, &got), k.ok) << k.text;
    if (k.ok) {
      EXPECT_EQ(got, k.key) << k.text;
    }
  }
  // A value out of range falls back to 60 and is not clamped: 601 gives 60, not 600. 3600 passes
  // only with the filter on.
  EXPECT_EQ(watchSeconds("4", false), 60);
  EXPECT_EQ(watchSeconds("601", false), 60);
  EXPECT_EQ(watchSeconds("600", false), 600);
  EXPECT_EQ(watchSeconds("5", false), 5);
  EXPECT_EQ(watchSeconds("3600", false), 60);
  EXPECT_EQ(watchSeconds("3600", true), 3600);
  EXPECT_EQ(watchSeconds(nullptr, false), 60);
}

TEST(WatchProgram, BadKeysExitTwo) {
  for (const char* key : {"0x10000", "abc"}) {
    vyn::test::TempDir dir("vyn-mw");
    vyn::test::ChildProcess p;
    // The valid key 0x1502 comes first, so the loop has to get past it to the bad one. The program
    // exits before the client starts, so no simulator is needed.
    ASSERT_TRUE(p.start({VYN_MOSTWATCH, "10", "0x1502", key}, {"SIM_DIR=" + dir.path()},
                        dir.file("out")));
    EXPECT_EQ(p.wait(20000), 2) << key;
    EXPECT_NE(p.output().find(std::string("bad key ") + key), std::string::npos) << p.output();
  }
}

// The program on the bus simulator: the registry, a received message, the end after the time.
TEST(WatchProgram, PrintsTheRegistryAndTrafficThenEnds) {
  vyn::test::TempDir dir("vyn-mw-bus");
  vyn::sim::CarBus bus(dir.path());
  ASSERT_TRUE(bus.command("device 0101 ca.00 03.00"));
  ASSERT_TRUE(bus.start());
  vyn::test::ChildProcess p;
  // Five seconds is the shortest time watchSeconds accepts; a smaller number would make the
  // program run for 60.
  ASSERT_TRUE(p.start({VYN_MOSTWATCH, "5", "0xE503"},
                      {"SIM_DIR=" + dir.path(), "VYN_DSI_LIB=" + vyn::test::platformLibDir() +
                                                    "/libsys_dsi_colibry.so.3"},
                      dir.file("out")));
  ASSERT_NE(p.waitFor("link up, own device 0x0180\n"), std::string::npos) << p.output();
  ASSERT_NE(p.waitFor("=== end of registry"), std::string::npos) << p.output();
  // Sent only after the registry has been printed, so the watcher is known to be connected and
  // listening.
  ASSERT_TRUE(bus.command("message 2021 0130 e5.03 c46 c 0010000000"));
  ASSERT_NE(p.waitFor("0130->2021 E5/03 fkt C46 op C Status/Result len   5 normal: 00 10 00 00 00  |.....|"),
            std::string::npos)
      << p.output();
  EXPECT_EQ(p.wait(20000), 0);
  std::string o = p.output();
  EXPECT_NE(o.find("device controller key 0xE503 (fblock E5 inst 03)\n"), std::string::npos);
  EXPECT_NE(o.find("  0x0101  CA/00\n  0x0101  03/00\n"), std::string::npos) << o;
  EXPECT_NE(o.find("vyn_mostwatch: end, "), std::string::npos);
  // The simulator's log must show no message from a client, which checks that the watcher only
  // listens.
  for (auto& l : bus.log()) EXPECT_EQ(l.find(" message client="), std::string::npos) << "sent: " << l;
}
