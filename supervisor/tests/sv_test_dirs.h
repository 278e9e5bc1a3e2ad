// Folders for the supervisor's tests: a fresh working directory per test (the supervisor runs
// in its runtime directory), and the build tree.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "sandbox_runner.h"

namespace sv_test {

inline std::string build_dir() { return vyn::test::buildDir(); }

// Makes a fresh folder the working directory; the old one comes back and the folder goes at
// the end.
class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyn-sv-work-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  // Empties the working directory.
  void clear_dir() {
    ASSERT_EQ(system(("rm -rf '" + dir_ + "'/* '" + dir_ + "'/.[!.]*").c_str()), 0);
  }
  std::string dir_, old_cwd_;
};

}  // namespace sv_test
