// One sandbox run of a TAP runner: a Python script that brings up vyn_sim_iphone bridged to "tap0"
// in the sandbox's own network namespace, the program side over it (vyn_carplay or cp_link_check)
// with the chip's stand-in mounted, drives them and prints one JSON object of results. The
// runners share their set-up in carplay/tests/tap_link.py; every one takes
// "OUT_DIR SIM_IPHONE PROGRAM ..." as its first arguments.
//
//   VYN_REQUIRE_TAP();                               // skips without a sandbox, chip or TUN
//   vyn::test::TapRun run("sc");                     // its folder /fs/ram3/sc in a fresh sandbox
//   ASSERT_EQ(run.error(), "");
//   std::vector<std::string> ref;
//   ASSERT_TRUE(run.makeStream(120, &ref)) << run.error();  // /fs/ram3/sc/in.264 and its MD5s
//   run.run("carplay/screen/tests/screen_tap_run.py", absTestBin("cp_link_check"),
//           {run.stream()});
//   run.result().status; run.result().out;  run.file("steps.log");
#pragma once

#include <string>
#include <vector>

#include "acp_chip_fixture.h"
#include "sandbox_runner.h"

namespace vyn::test {

class TapRun {
 public:
  // The run's folder "/fs/ram3/<name>" made in a fresh sandbox, and a fresh chip.
  explicit TapRun(const std::string& name);
  TapRun(const TapRun&) = delete;
  TapRun& operator=(const TapRun&) = delete;

  // Empty while everything went well, else what failed (the chip, the folder, the stream).
  const std::string& error() const { return error_; }
  Sandbox& box() { return box_; }
  AcpChip& chip() { return chip_; }

  // A path of the run's folder as the runner sees it, and as the test sees it.
  std::string inside(const std::string& name) const { return dir_ + "/" + name; }
  std::string host(const std::string& name) const { return box_.host(inside(name)); }
  // The runner's OUT_DIR ("out" in the run's folder) on the host, and a file of it (empty when
  // missing).
  std::string outDir() const { return host("out"); }
  std::string file(const std::string& name) const;

  // A 1280x480 x264 stream of `frames` pictures (a key frame every 30) as "in.264", and (unless
  // null) the reference decode's MD5 of each picture. False, with error(), when it cannot be made
  // or the reference has another number of pictures.
  bool makeStream(int frames, std::vector<std::string>* reference = nullptr);
  std::string stream() const { return inside("in.264"); }

  // python3 <source>/`script` OUT_DIR vyn_sim_iphone `program` `args`... with the chip mounted;
  // `env` as Sandbox::run. The result stays in result().
  const Sandbox::Result& run(const std::string& script, const std::string& program,
                             const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {}, int timeout_ms = 280000);
  const Sandbox::Result& result() const { return result_; }

 private:
  Sandbox box_;
  AcpChip chip_;
  std::string dir_;
  std::string error_;
  Sandbox::Result result_;
};

// Empty when a TUN device can be made here, else why not.
std::string tunUnavailable();

}  // namespace vyn::test

// Skips the calling test, with the reason, when no TUN device can be made here (the simulated
// iPhone's "--tap").
#define VYN_REQUIRE_TUN()                                                          \
  do {                                                                             \
    if (!::vyn::test::tunUnavailable().empty())                                    \
      GTEST_SKIP() << ::vyn::test::tunUnavailable();                               \
  } while (0)

// Skips the calling test, with the reason, when a TAP run cannot be made here: no sandbox, no
// chip stand-in or no TUN device.
#define VYN_REQUIRE_TAP()    \
  do {                       \
    VYN_REQUIRE_SANDBOX();   \
    VYN_REQUIRE_ACP_CHIP();  \
    VYN_REQUIRE_TUN();       \
  } while (0)
