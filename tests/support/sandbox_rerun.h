// Tests that need the head unit's paths (/opt/sys/lib, /fs/ram3, /var/opt, ...) run themselves
// again, alone, in a fresh sandbox (sandbox_runner.h): on the host the body returns after the
// inner run, whose failure is the calling test's; inside, VYN_TEST_INSIDE_SANDBOX is set and the
// body goes on.
//
//   TEST(Suite, Name) {
//     VYN_IN_SANDBOX();  // or VYN_IN_SANDBOX(timeout_ms, "sim-dir-prefix")
//     ... runs inside only ...
//   }
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sandbox_runner.h"
#include "temp_dir.h"

namespace vyn::test {

inline bool insideSandbox() { return getenv("VYN_TEST_INSIDE_SANDBOX") != nullptr; }

// True on the host, after the calling test has run inside (for at most `timeout_ms`; with
// `sim_dir_prefix`, a fresh folder of that name is its SIM_DIR); false inside.
inline bool relaunched(int timeout_ms = 30000, const char* sim_dir_prefix = nullptr) {
  if (insideSandbox()) return false;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "no /proc/self/exe";
    return true;
  }
  self[n] = '\0';
  Sandbox box;
  std::vector<std::string> env = {"VYN_TEST_INSIDE_SANDBOX=1"};
  std::unique_ptr<TempDir> sim;
  if (sim_dir_prefix) {
    sim = std::make_unique<TempDir>(sim_dir_prefix);
    env.push_back("SIM_DIR=" + sim->path());
  }
  const Sandbox::Result r = box.run({self, "--gtest_filter=" + filter}, env, timeout_ms);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
  return true;
}

}  // namespace vyn::test

// Skips the calling test when no sandbox can be made; else runs it inside (relaunched's
// arguments) and returns on the host.
#define VYN_IN_SANDBOX(...)                                     \
  do {                                                          \
    VYN_REQUIRE_SANDBOX();                                      \
    if (::vyn::test::relaunched(__VA_ARGS__)) return;           \
  } while (0)
