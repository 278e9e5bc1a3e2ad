// The chip's stand-in as a program sees its file: plain and positioned reads and writes from a
// Python peer in the sandbox, in each access mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <signal.h>

#include "acp_chip_fixture.h"
#include "file_wait.h"
#include "sandbox_runner.h"
#include "temp_dir.h"

namespace vyn::test {
namespace {

// Each argument is one access on one open file; each result is printed on its own line as hex
// bytes, the byte count of a write, or "E<errno>".
//   r:N        plain read of N bytes          w:HEX       plain write
//   pr:N@OFF   positioned read at OFF         pw:HEX@OFF  positioned write at OFF
const char kPeer[] = R"PY(import os, sys
fd = os.open("/dev/i2c/i2c_0/acp", os.O_RDWR)
for op in sys.argv[1:]:
    kind, arg = op.split(":", 1)
    try:
        if kind == "r":
            print(os.read(fd, int(arg)).hex())
        elif kind == "w":
            print(os.write(fd, bytes.fromhex(arg)))
        elif kind == "pr":
            n, off = arg.split("@")
            print(os.pread(fd, int(n), int(off, 0)).hex())
        elif kind == "pw":
            data, off = arg.split("@")
            print(os.pwrite(fd, bytes.fromhex(data), int(off, 0)))
    except OSError as e:
        print("E%d" % e.errno)
)PY";

class AcpChipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VYN_REQUIRE_ACP_CHIP();
    ASSERT_EQ(chip.error(), "");
    ASSERT_TRUE(writeFile(chip.dir() + "/peer.py", kPeer));
  }
  std::string access(const char* mode, const std::vector<std::string>& ops) {
    Sandbox box;
    std::vector<std::string> argv = {"/usr/bin/python3", chip.dir() + "/peer.py"};
    argv.insert(argv.end(), ops.begin(), ops.end());
    Sandbox::Result r = chip.run(box, argv, {std::string("SIM_ACP_ACCESS=") + mode});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  AcpChip chip;
};

std::string be16(size_t n) {
  char b[8];
  snprintf(b, sizeof b, "%04zx", n);
  return b;
}

TEST_F(AcpChipTest, EachModeTakesItsOwnAccesses) {
  const std::string len = be16(chip.cert().size());
  struct Case {
    const char* mode;
    std::vector<std::string> ops;
    std::string out;
  };
  const Case cases[] = {
      // Register 0 until one is selected; a write of the register alone selects it; a
      // positioned read gets the selected register whatever its offset; the challenge length
      // takes two bytes and refuses one.
      {"plain",
       {"r:4", "w:04", "r:4", "w:30", "r:2", "pr:4@4", "w:200014", "w:2000"},
       "05010200\n1\n00000200\n1\n" + len + "\n" + len + "0000\n3\nE5\n"},
      // The offset is the register, writes carry the data alone: a plain read at the start is
      // the version block, a plain write of a register number is a write to register 4 (refused).
      {"positioned",
       {"r:4", "w:04", "pr:4@4", "pr:2@0x30", "pr:1@0x05", "pr:4@0x40", "pw:01@0x04"},
       "05010200\nE5\n00000200\n" + len + "\n00\nE5\nE5\n"},
      // Plain where the plain accesses have brought the file position, positioned elsewhere.
      {"both",
       {"r:4", "pr:2@0x30", "w:04", "r:4", "pr:4@4", "pr:4@9"},
       "05010200\n" + len + "\n1\n00000200\n00000200\n00000200\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(access(c.mode, c.ops), c.out) << chip.log();
  }
}

TEST_F(AcpChipTest, PositionedSignatureVerifies) {
  std::string challenge;
  std::string hex;
  for (int i = 0; i < 32; ++i) {
    challenge += static_cast<char>(i * 5 + 3);
    char b[3];
    snprintf(b, sizeof b, "%02x", i * 5 + 3);
    hex += b;
  }
  std::string out = access("positioned", {"pw:0020@0x20", "pw:" + hex + "@0x21", "pw:01@0x10",
                                          "pr:1@0x10", "pr:2@0x11", "pr:128@0x12"});
  EXPECT_EQ(out.rfind("2\n32\n1\n10\n0080\n", 0), 0u) << out;
  std::string sig_hex = out.substr(out.rfind('\n', out.size() - 2) + 1);
  sig_hex.pop_back();
  ASSERT_EQ(sig_hex.size(), 256u) << out;
  std::string sig;
  for (size_t i = 0; i < sig_hex.size(); i += 2)
    sig += static_cast<char>(std::stoi(sig_hex.substr(i, 2), nullptr, 16));
  EXPECT_EQ(chip.verify({{challenge, sig}}), "");
  EXPECT_EQ(chip.logCount("sign: 32 bytes as a SHA-256 digest -> 128 bytes"), 1) << chip.log();
}

// A program run in the background with the chip: the sandbox's stop signal reaches the program,
// its exit status comes back, and the chip's file is there while it runs.
TEST_F(AcpChipTest, StopSignalReachesTheProgram) {
  Sandbox box;
  std::string ready = chip.dir() + "/ready";
  std::string script = "trap 'exit 7' TERM; test -f /dev/i2c/i2c_0/acp && echo up > '" + ready +
                       "'; while :; do sleep 0.05; done";
  pid_t pid = chip.start(box, {"/bin/sh", "-c", script}, {}, {}, chip.dir() + "/run.log");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitForText(ready, "up", 20000)) << readFile(chip.dir() + "/run.log");
  EXPECT_EQ(box.stop(pid), 7) << readFile(chip.dir() + "/run.log");
}

}  // namespace
}  // namespace vyn::test
