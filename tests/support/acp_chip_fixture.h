// Test equipment for the authentication chip: the chip's stand-in (platform/acp, "acp-chip")
// mounted at "/dev/i2c/i2c_0/acp" in a sandbox run while a given program runs there, with a fresh
// RSA-1024 key and a self-signed DER certificate made by openssl for each chip, and python3's
// cryptography package to check the chip's signatures against that certificate.
//
//   vyn::test::AcpChip chip;                       // key and certificate in a fresh SIM_DIR
//   vyn::test::Sandbox box;
//   auto r = chip.run(box, {prog, args...}, {"SIM_ACP_VERSION=3.0"});
//   chip.log();                                    // $SIM_DIR/acp.log: every access
//
// A chip may share the SIM_DIR of other simulators (pass their folder); its files there are
// "acp-cert.der", "acp-key.pem" and "acp.log".
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "sandbox_runner.h"
#include "temp_dir.h"

namespace vyn::test {

// Exit status of a run whose chip file could not be mounted (the reason on standard error).
constexpr int kAcpChipNotMounted = 121;

class AcpChip {
 public:
  // Makes the key and certificate in `dir` (a fresh temporary folder when empty).
  explicit AcpChip(const std::string& dir = "");
  AcpChip(const AcpChip&) = delete;
  AcpChip& operator=(const AcpChip&) = delete;

  const std::string& dir() const { return dir_; }
  // Empty when the key and certificate were made, else why not.
  const std::string& error() const { return error_; }
  std::string certPath() const { return dir_ + "/acp-cert.der"; }
  std::string cert() const;  // the bytes the chip serves
  // Serves other bytes as the certificate (at most 1280); false when they cannot be written.
  bool setCertificate(const std::string& bytes) const;
  std::string log() const;  // "acp.log"
  // Lines of the log that contain `text`.
  int logCount(const std::string& text) const;

  // `argv` as run with the chip mounted: {acp-chip, "--", argv...}.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
  // "SIM_DIR=<dir>" and the chip's settings ("SIM_ACP_...=...").
  std::vector<std::string> env(const std::vector<std::string>& settings = {}) const;

  // Runs `argv` in `box` while the chip is mounted there; `env` as Sandbox::run.
  Sandbox::Result run(Sandbox& box, const std::vector<std::string>& argv,
                      const std::vector<std::string>& settings = {},
                      const std::vector<std::string>& env = {}, int timeout_ms = 30000) const;
  // The same in the background (Sandbox::start); SIGTERM reaches the program.
  pid_t start(Sandbox& box, const std::vector<std::string>& argv,
              const std::vector<std::string>& settings, const std::vector<std::string>& env,
              const std::string& log) const;

  // Checks each (challenge, signature) pair, as raw bytes, with python3's cryptography package
  // against the certificate: RSA PKCS#1 v1.5 over the challenge as a SHA-1 (20 bytes) or SHA-256
  // (32 bytes) digest. Empty when every one verifies, else what failed.
  std::string verify(const std::vector<std::pair<std::string, std::string>>& pairs) const;

 private:
  TempDir tmp_{"vyn-acp"};
  std::string dir_;
  std::string error_;
};

// Empty when the chip's FUSE file can be mounted in a sandbox here, else why not. As root (CI)
// only a missing sandbox or /dev/fuse is a reason: a chip that fails to mount fails the test.
const std::string& acpChipUnavailable();

}  // namespace vyn::test

// Skips the calling test, with the reason, when no chip can be mounted here.
#define VYN_REQUIRE_ACP_CHIP()                                                    \
  do {                                                                            \
    if (!::vyn::test::acpChipUnavailable().empty())                               \
      GTEST_SKIP() << "no chip stand-in: " << ::vyn::test::acpChipUnavailable();  \
  } while (0)
