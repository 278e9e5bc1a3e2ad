// The program entry's parsers and its command-line table.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "aa_entry.h"
#include "sandbox_runner.h"
#include "temp_dir.h"

namespace {

using vyn::aa_entry::load_hello;
using vyn::aa_entry::number;
using vyn::aa_entry::valid_hello;
using vyn::aa_entry::version_response;

// The two long rows test when parsing stops: the twenty nines are refused at the third digit (9,
// 99, 999), while the long run of zeros keeps v at 0 and still ends in 42.
TEST(AaNumber, Table) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {"0", 0},    {"7", 7},      {"007", 7},  {"127", 127}, {"128", -1},
      {"", -1},    {"+1", -1},    {"-1", -1},  {"1 ", -1},   {" 1", -1},
      {"0x1", -1}, {"abc", -1},   {"99999999999999999999", -1},
      {"0000000000000000000000000000000000000000000000000000000000000000000000000000000000000042", 42},
  };
  for (const Case& c : cases) EXPECT_EQ(number(c.text), c.want) << "'" << c.text << "'";
  EXPECT_EQ(number(nullptr), -1);
}

// Builds a 12-byte frame that version_response accepts when major is 1 and status is 0; each value
// is split high byte first.
std::vector<uint8_t> response(uint16_t major, uint16_t minor, uint16_t status) {
  return {0x00, 0x03, 0x00, 0x08, 0x00, 0x02, uint8_t(major >> 8), uint8_t(major),
          uint8_t(minor >> 8), uint8_t(minor), uint8_t(status >> 8), uint8_t(status)};
}

TEST(AaVersionResponse, AcceptsMajorOneStatusZeroAnyMinor) {
  for (uint16_t minor : {0, 1, 7, 0xFFFF}) {
    auto f = response(1, minor, 0);
    EXPECT_TRUE(version_response(f.data(), f.size(), false)) << minor;
  }
  // A 13-byte frame whose length field says 8: the trailing byte is ignored.
  auto f = response(1, 7, 0);
  f.push_back(0xAA);
  // n - 4 is 9 here, and the length 8 does not exceed it.
  EXPECT_TRUE(version_response(f.data(), f.size(), false));
}

TEST(AaVersionResponse, RefusesMalformedOrIncompatible) {
  // Each row overwrites one byte of an accepted frame, so that byte alone causes the refusal.
  // Length 9 fails because 12 - 4 leaves only 8, and message id 0x0102 shows that the high byte is
  // compared too.
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"channel 1", 0, 1},       {"encrypted flags", 1, 0x0B}, {"message id 1", 5, 1},
      {"length 7", 3, 7},        {"length 9 > n-4", 3, 9},     {"major 2", 7, 2},
      {"major 0", 7, 0},         {"status 1", 11, 1},          {"message id 0x0102", 4, 1},
  };
  for (const Case& c : cases) {
    auto f = response(1, 7, 0);
    f[c.at] = c.value;
    EXPECT_FALSE(version_response(f.data(), f.size(), false)) << c.what;
  }
  auto f = response(1, 7, 0);
  for (size_t n = 0; n < 12; ++n) EXPECT_FALSE(version_response(f.data(), n, false)) << n;
}

TEST(AaVersionResponse, PrintsWhatItRead) {
  auto f = response(1, 9, 3);
  testing::internal::CaptureStdout();
  // The frame is well-formed but has status 3, so the line is printed although the result is
  // false.
  EXPECT_FALSE(version_response(f.data(), f.size(), true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "AA_VERSION_RESPONSE major=1 minor=9 status=3\n");
}

std::vector<uint8_t> clientHello(size_t n) {
  // One record with one ClientHello filling it.
  std::vector<uint8_t> h(n, 0);
  h[0] = 22;
  h[1] = 3;
  h[2] = 1;
  // For n = 300 the record length is 295 = 01 27 and the handshake length 291 = 00 01 23.
  h[3] = uint8_t((n - 5) >> 8);
  h[4] = uint8_t(n - 5);
  h[5] = 1;
  h[6] = uint8_t((n - 9) >> 16);
  h[7] = uint8_t((n - 9) >> 8);
  h[8] = uint8_t(n - 9);
  h[9] = 3;
  h[10] = 3;
  return h;
}

TEST(AaClientHello, ValidShapes) {
  for (size_t n : {44u, 517u, 4096u}) {
    auto h = clientHello(n);
    EXPECT_TRUE(valid_hello(h.data(), h.size())) << n;
  }
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"not a handshake record", 0, 23}, {"record major 2", 1, 2},  {"record minor 4", 2, 4},
      {"record length short", 4, 0x10},  {"server hello", 5, 2},    {"handshake length", 8, 1},
      {"client version 1.1", 10, 2},     {"client major 2", 9, 2},
  };
  // At 300 bytes, a low byte of 0x10 turns the record length into 0x0110 = 272, and a handshake
  // low byte of 1 gives 0x0101 = 257, so neither matches any more.
  for (const Case& c : cases) {
    auto h = clientHello(300);
    h[c.at] = c.value;
    EXPECT_FALSE(valid_hello(h.data(), h.size())) << c.what;
  }
  auto small = clientHello(44);
  EXPECT_FALSE(valid_hello(small.data(), 43));
}

TEST(AaClientHello, LoadDetectsAnExtraByte) {
  vyn::test::TempDir dir("vyn-hello");
  std::string fits = dir.file("fits"), over = dir.file("over");
  auto h = clientHello(4096);
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before load_hello opens it.
  std::ofstream(fits, std::ios::binary).write(reinterpret_cast<const char*>(h.data()), 4096);
  h.push_back(0);
  std::ofstream(over, std::ios::binary).write(reinterpret_cast<const char*>(h.data()), 4097);
  uint8_t buf[4096];
  size_t n = 0;
  EXPECT_TRUE(load_hello(fits.c_str(), buf, &n));
  EXPECT_EQ(n, 4096u);
  EXPECT_TRUE(valid_hello(buf, n));
  // The first 4096 bytes of this file are a valid hello on their own, so only the end-of-file test
  // can refuse it.
  EXPECT_FALSE(load_hello(over.c_str(), buf, &n));
  EXPECT_FALSE(load_hello(dir.file("missing").c_str(), buf, &n));
}

// Runs the program with the given arguments; returns the status, the output in out/err.
int runProgram(const std::vector<std::string>& args, std::string* out, std::string* err) {
  std::string o = "/tmp/vyn-aa-cli-out-" + std::to_string(getpid());
  std::string e = "/tmp/vyn-aa-cli-err-" + std::to_string(getpid());
  pid_t pid = fork();
  // The child writes to files, so the parent can wait first and read afterwards without a pipe
  // filling up. prog and copy must stay alive until execv, because argv points into their
  // characters.
  if (pid == 0) {
    freopen(o.c_str(), "w", stdout);
    freopen(e.c_str(), "w", stderr);
    std::vector<char*> argv;
    std::string prog = vyn::test::binDir() + "/vyn_aa_native";
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    // Reached only if execv failed; _exit keeps the child from running the test program's own exit
    // handlers.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  *out = vyn::test::readFile(o);
  *err = vyn::test::readFile(e);
  unlink(o.c_str());
  unlink(e.c_str());
  // A signal maps to 128 plus its number, so a run ended by SIGALRM (14) gives 142 and cannot pass
  // for a status expected here.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(AaCommandLine, SelftestPasses) {
  std::string out, err;
  EXPECT_EQ(runProgram({"--selftest"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "AA_VERSION_PARSER_OK truncated refused incompatible oversized completion-wait "
                 "timeout\n");
}

TEST(AaCommandLine, BadCommandLinesPrintTheOneUsageLine) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--query"},
      {"--switch-aa"},
      {"--bogus"},
      {"--selftest", "x"},
      {"--tls-preflight", "1"},
      {"--query", "1"},
      {"--query", "1", "0"},
      {"--query", "1", "128"},
      {"--query", "128", "1"},
      {"--query", "+1", "2"},
      {"--query", "1 ", "2"},
      {"--query", "", "2"},
      {"--query", "1", "2", "3"},
      {"--capture", "1", "2"},
      {"--selftest", "1", "2"},
      {"query", "1", "2"},
  };
  for (const auto& args : bad) {
    std::string out, err, shown;
    for (const auto& a : args) shown += "'" + a + "' ";
    EXPECT_EQ(runProgram(args, &out, &err), 2) << shown;
    EXPECT_EQ(err, "Usage: vyn_aa_native --query|--switch-aa|--version|--tls-inspect bus device\n")
        << shown;
    // Usage goes to stderr, and run returns before usb_mode can print anything, so stdout has to
    // stay empty.
    EXPECT_EQ(out, "") << shown;
  }
}

TEST(AaCommandLine, UsbModesRefuseWithoutTheGuardBeforeTouchingTheBus) {
  // As a normal user, or with the stock programs open, every mode but --query refuses.
  if (geteuid() == 0) {
    // The stock paths do not exist on this machine: the check refuses (ENOENT).
    ASSERT_NE(access("/opt/mm/bin/aoap-switch", F_OK), 0);
  }
  for (const char* mode : {"--switch-aa", "--version", "--tls-inspect", "--tls-handshake",
                           "--discover", "--capture-video"}) {
    std::string out, err;
    // The guard check comes before the ClientHello and TLS checks in usb_mode, so --tls-inspect
    // gives 3 here and not the 2 of a missing hello.
    EXPECT_EQ(runProgram({mode, "1", "2"}, &out, &err), 3) << mode;
    EXPECT_EQ(out, "AOA_SWITCH_REFUSED_NO_VYN_AOA_GUARD\n") << mode;
  }
}

}  // namespace
