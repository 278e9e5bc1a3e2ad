// The chip module against the chip's stand-in: a FUSE file at its device path in a sandbox run,
// driven by cp_acp_driver, its signatures checked with python3's cryptography package against the
// stand-in's certificate.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "acp_chip_fixture.h"
#include "sandbox_runner.h"

namespace vyn::test {
namespace {

struct DriverRun {
  int status = -1;
  std::string out;  // the driver's results and the module's log lines without their time
};

// The module's lines start with the time ("%5ld.%03ld "), which the checks leave out.
std::string untimed(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(' ');
    size_t dot = line.find_first_not_of("0123456789", i);
    bool stamped = i != std::string::npos && dot != i && dot != std::string::npos &&
                   line[dot] == '.' && line.size() > dot + 4 &&
                   line.find_first_not_of("0123456789", dot + 1) == dot + 4 && line[dot + 4] == ' ';
    out += (stamped ? line.substr(dot + 5) : line) + "\n";
  }
  return out;
}

DriverRun drive(const AcpChip& chip, const std::vector<std::string>& settings,
          const std::vector<std::string>& steps) {
  Sandbox box;
  std::vector<std::string> argv = {buildDir() + "/tests/cp_acp_driver"};
  argv.insert(argv.end(), steps.begin(), steps.end());
  Sandbox::Result r = chip.run(box, argv, settings);
  return {r.status, untimed(r.out) + r.err};
}

int count(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find(needle) != std::string::npos;
  return n;
}

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Lines "challenge signature" (hexadecimal) as raw pairs.
std::vector<std::pair<std::string, std::string>> pairs(const std::string& file) {
  std::vector<std::pair<std::string, std::string>> v;
  std::istringstream in(readFile(file));
  std::string c, s;
  while (in >> c >> s) v.emplace_back(unhex(c), unhex(s));
  return v;
}

class AcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VYN_REQUIRE_ACP_CHIP();
    ASSERT_EQ(chip.error(), "");
  }
  AcpChip chip;
};

struct VersionCase {
  const char* setting;
  const char* line;
  const char* major;
  int version_reads;
};

TEST_F(AcpTest, VersionBlockIsLoggedAndGivesTheMajorVersion) {
  const VersionCase cases[] = {
      {"SIM_ACP_VERSION=2.0C", "acp: version 0x05 (2.0C), protocol 2.0", "major -> 2", 1},
      {"SIM_ACP_VERSION=3.0", "acp: version 0x07 (3.0), protocol 3.0", "major -> 3", 1},
      {"SIM_ACP_VERSION=2.0B", "acp: version 0x03 (2.0B), protocol 2.0", "major -> 2", 1},
      // A block that holds 0 as the major version counts as 2.
      {"SIM_ACP_VERSION=05010000", "acp: version 0x05 (2.0C), protocol 0.0", "major -> 2", 1},
      {"SIM_ACP_VERSION=09010301", "acp: version 0x09 (?), protocol 3.1", "major -> 3", 1},
      // Two reads without a chip answering, then the block on the third and last try.
      {"SIM_ACP_VERSION_FF=2", "acp: version 0x05 (2.0C), protocol 2.0", "major -> 2", 3},
  };
  const std::string cert_line = "acp: certificate " + std::to_string(chip.cert().size()) + " bytes";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    std::remove((chip.dir() + "/acp.log").c_str());
    DriverRun r = drive(chip, {c.setting}, {"major", "open", "major", "open", "fds"});
    EXPECT_EQ(r.status, 0) << r.out;
    // Before the chip is open the major version is 2 whatever the chip holds.
    EXPECT_NE(r.out.find("major -> 2\nacp: "), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "open -> 0"), 2) << r.out;
    EXPECT_EQ(count(r.out, c.line), 1) << r.out;
    EXPECT_EQ(count(r.out, cert_line), 1) << r.out;  // read once: the second open is cached
    EXPECT_NE(r.out.find(std::string(c.major) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("chip files open: 1"), std::string::npos) << r.out;
    EXPECT_EQ(chip.logCount("read 0x00 4 bytes"), c.version_reads) << chip.log();
    EXPECT_EQ(chip.logCount("open"), 1) << chip.log();
  }
}

TEST_F(AcpTest, ThreeVersionsWithoutAChipFailAndCloseTheFile) {
  DriverRun r = drive(chip, {"SIM_ACP_VERSION_FF=3"}, {"open", "fds", "major", "open", "fds"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The first open fails after three tries and leaves nothing open; the next one starts again
  // from opening the file and (the chip answering now) succeeds.
  EXPECT_NE(r.out.find("acp: no version block after 3 tries\nopen -> -1\nchip files open: 0\n"
                       "major -> 2\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("open -> 0\nchip files open: 1\n"), std::string::npos) << r.out;
  EXPECT_EQ(count(r.out, "acp: version 0x"), 1) << r.out;
  EXPECT_EQ(chip.logCount("read 0x00 4 bytes -> 4: ff ff ff ff"), 3) << chip.log();
  EXPECT_NE(chip.log().find("ff ff ff ff\nclose\nopen\nselect 0x00\n"), std::string::npos)
      << chip.log();
  EXPECT_EQ(chip.logCount("open"), 2) << chip.log();
  // The failed open read no certificate.
  std::string log = chip.log();
  EXPECT_LT(log.find("read 0x00 4 bytes -> 4: 05"), log.find("read 0x30")) << log;
}

TEST_F(AcpTest, NoDeviceFileIsOneLine) {
  Sandbox box;
  Sandbox::Result r = box.run({buildDir() + "/tests/cp_acp_driver", "open", "fds"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("acp: /dev/i2c/i2c_0/acp: No such file or directory\nopen -> -1\n"
                       "chip files open: 0"),
            std::string::npos)
      << r.out;
}

TEST_F(AcpTest, CertificateIsReadIn128BytePieces) {
  // 1280 bytes: ten pieces from registers 0x31 to 0x3a.
  std::string big;
  for (int i = 0; i < 1280; ++i) big += static_cast<char>(i == 0 ? 0x30 : (i * 7) % 251);
  ASSERT_TRUE(chip.setCertificate(big));
  std::string out = chip.dir() + "/cert.out";
  DriverRun r = drive(chip, {}, {"open", "cert", out});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("acp: certificate 1280 bytes\nopen -> 0\ncert -> 0 1280"), std::string::npos)
      << r.out;
  EXPECT_EQ(readFile(out), big);
  for (int reg = 0x31; reg <= 0x3a; ++reg) {
    char line[40];
    snprintf(line, sizeof line, "read 0x%02x 128 bytes -> 128", reg);
    EXPECT_EQ(chip.logCount(line), 1) << line << "\n" << chip.log();
  }
  EXPECT_EQ(chip.logCount("read 0x3b"), 0) << chip.log();
}

TEST_F(AcpTest, ARealCertificateEndsWithAShorterPiece) {
  const std::string der = chip.cert();
  ASSERT_GT(der.size(), 128u);
  ASSERT_NE(der.size() % 128, 0u);
  std::string out = chip.dir() + "/cert.out";
  DriverRun r = drive(chip, {}, {"open", "cert", out});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFile(out), der);
  unsigned last = 0x31 + static_cast<unsigned>(der.size() / 128);
  char line[48];
  snprintf(line, sizeof line, "read 0x%02x %zu bytes -> %zu", last, der.size() % 128,
           der.size() % 128);
  EXPECT_EQ(chip.logCount(line), 1) << line << "\n" << chip.log();
}

TEST_F(AcpTest, CertificateLengthOutsideTheRangeIsRefused) {
  for (const char* len : {"1281", "0"}) {
    SCOPED_TRACE(len);
    std::remove((chip.dir() + "/acp.log").c_str());
    DriverRun r = drive(chip, {std::string("SIM_ACP_CERT_LEN=") + len},
                  {"open", "fds", "cert", chip.dir() + "/cert.out"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(std::string("acp: certificate length ") + len + "\nopen -> -1\n"
                         "chip files open: 0\ncert -> -1 0"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(chip.logCount("read 0x31"), 0) << chip.log();
  }
}

TEST_F(AcpTest, SignaturesVerifyAgainstTheCertificate) {
  struct Case {
    const char* version;
    const char* length;
  };
  // The caller signs a SHA-1 digest below protocol 3, a SHA-256 one from 3 on; the chip signs
  // whichever it gets.
  const Case cases[] = {{"2.0C", "20"}, {"3.0", "32"}, {"2.0C", "32"}, {"3.0", "20"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.length);
    std::string out = chip.dir() + "/sig.out";
    std::remove(out.c_str());
    DriverRun r = drive(chip, {std::string("SIM_ACP_VERSION=") + c.version}, {"sign", c.length, out});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("sign -> 0 128"), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, std::string("acp: signed ") + c.length + " bytes in "), 1) << r.out;
    auto p = pairs(out);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(chip.verify(p), "");
    // A signature over another challenge does not verify: the check is a real one.
    p[0].first[0] = static_cast<char>(p[0].first[0] ^ 1);
    EXPECT_NE(chip.verify(p), "");
  }
}

TEST_F(AcpTest, ChallengeOutsideOneTo128NeverReachesTheChip) {
  std::string out = chip.dir() + "/sig.out";
  DriverRun r = drive(chip, {}, {"open", "sign", "129", out, "sign", "0", out});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count(r.out, "sign -> -1 0"), 2) << r.out;
  EXPECT_EQ(chip.logCount("write 0x"), 0) << chip.log();
  // 128 bytes do reach it (and this chip signs only digests: its error code comes back).
  r = drive(chip, {}, {"--fake-clock", "sign", "128", out});
  EXPECT_EQ(chip.logCount("write 0x20 2 bytes: 00 80"), 1) << chip.log();
  EXPECT_EQ(chip.logCount("write 0x21 128 bytes"), 1) << chip.log();
  EXPECT_NE(r.out.find("acp: error code 0x08\nsign -> -1 0"), std::string::npos) << r.out;
}

TEST_F(AcpTest, StatusPollsUntilReady) {
  std::string out = chip.dir() + "/sig.out";
  DriverRun r = drive(chip, {"SIM_ACP_BUSY_POLLS=3"}, {"open", "--fake-clock", "sign", "20", out});
  EXPECT_EQ(r.status, 0) << r.out;
  // Four polls of 20 ms on the test's clock; the register reads pause 1 ms before each read.
  EXPECT_NE(r.out.find("acp: signed 20 bytes in 86 ms\nsign -> 0 128"), std::string::npos) << r.out;
  EXPECT_EQ(chip.logCount("read 0x10 1 bytes"), 4) << chip.log();
  EXPECT_EQ(chip.verify(pairs(out)), "");
}

TEST_F(AcpTest, ErrorStatusEndsTheWaitAndLogsTheErrorCode) {
  std::string out = chip.dir() + "/sig.out";
  DriverRun r = drive(chip, {"SIM_ACP_SIGN_ERROR=0b", "SIM_ACP_BUSY_POLLS=2"},
                {"open", "--fake-clock", "sign", "20", out});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("acp: signing ended with status 0x80 after 63 ms\nacp: error code 0x0b\n"
                       "sign -> -1 0"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(chip.logCount("read 0x10 1 bytes"), 3) << chip.log();
  EXPECT_EQ(chip.logCount("read 0x05 1 bytes"), 1) << chip.log();
  EXPECT_EQ(chip.logCount("read 0x12"), 0) << chip.log();
}

TEST_F(AcpTest, NeverReadyGivesUpAfter250Polls) {
  std::string out = chip.dir() + "/sig.out";
  DriverRun r = drive(chip, {"SIM_ACP_NEVER_READY=1"}, {"open", "--fake-clock", "sign", "32", out});
  EXPECT_EQ(r.status, 0) << r.out;
  // 250 polls of 20 ms and a 1 ms pause before each read: about 5 s.
  EXPECT_NE(r.out.find("acp: signing ended with status 0x00 after 5250 ms\nacp: error code 0x00\n"
                       "sign -> -1 0"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(chip.logCount("read 0x10 1 bytes"), 250) << chip.log();
}

TEST_F(AcpTest, ShortReadsAreRetried) {
  struct Case {
    const char* shorts;
    const char* open;
    int failures;  // "read of register 0x00" lines: one per try whose five rounds all came short
    int selects;   // register 0 written before a read
  };
  const Case cases[] = {
      {"25", "open -> 0", 0, 2},    // 20 short reads in the first round, 5 in the second
      {"99", "open -> 0", 0, 5},    // the very last read of the fifth round
      {"100", "open -> 0", 1, 6},   // the first try fails, the second one reads it
      {"300", "open -> -1", 3, 15}, // every try fails
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shorts);
    std::remove((chip.dir() + "/acp.log").c_str());
    DriverRun r = drive(chip, {std::string("SIM_ACP_SHORT_READS=") + c.shorts},
                  {"--fake-clock", "open", "fds"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count(r.out, c.open), 1) << r.out;
    EXPECT_EQ(count(r.out, "acp: read of register 0x00 (4 bytes) failed: Input/output error"),
              c.failures)
        << r.out;
    EXPECT_EQ(chip.logCount("select 0x00"), c.selects) << chip.log();
    EXPECT_EQ(chip.logCount("(short)"), atoi(c.shorts)) << chip.log();
    EXPECT_EQ(count(r.out, "chip files open: 0"), c.failures == 3 ? 1 : 0) << r.out;
  }
}

TEST_F(AcpTest, TwoThreadsSignAtOnceAndEverySignatureVerifies) {
  std::string out = chip.dir() + "/pairs.out";
  DriverRun r = drive(chip, {}, {"threads", "2", "15", out});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("threads -> failed 0"), std::string::npos) << r.out;
  // Both threads open the chip at once: one of them reads it, the other finds it open.
  EXPECT_EQ(count(r.out, "acp: certificate "), 1) << r.out;
  EXPECT_EQ(chip.logCount("open"), 1) << chip.log();
  auto p = pairs(out);
  EXPECT_EQ(p.size(), 30u);
  EXPECT_EQ(chip.verify(p), "");
}

}  // namespace
}  // namespace vyn::test
