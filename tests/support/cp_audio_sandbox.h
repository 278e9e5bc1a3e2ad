// Tests that need the head unit's paths (the audio library at /opt/sys/lib, /fs/ram3) run
// themselves again inside the sandbox: on the host the body returns after the inner run.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "sandbox_runner.h"
#include "temp_dir.h"

namespace cp_test {

inline bool insideSandbox() { return getenv("VYN_CP_AUDIO_INSIDE") != nullptr; }

// True on the host (after the inner run of the calling test), false inside.
inline bool relaunched() {
  if (insideSandbox()) return false;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "no /proc/self/exe";
    return true;
  }
  self[n] = '\0';
  vyn::test::Sandbox box;
  vyn::test::TempDir sim("vyn-cp-audio-sim");
  auto r = box.run({self, "--gtest_filter=" + filter},
                   {"VYN_CP_AUDIO_INSIDE=1", "SIM_DIR=" + sim.path()}, 280000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
  return true;
}

}  // namespace cp_test

#define CP_IN_SANDBOX()                   \
  do {                                    \
    VYN_REQUIRE_SANDBOX();                \
    if (cp_test::relaunched()) return;    \
  } while (0)
