// Folders for the supervisor's tests: a fresh working directory per test (the supervisor runs
// in its runtime directory), and the build tree.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sandbox_runner.h"
#include "temp_dir.h"

namespace sv_test {

inline std::string build_dir() { return vyn::test::buildDir(); }

// Makes a fresh folder the working directory; the old one comes back and the folder goes at
// the end.
class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<vyn::test::TempDir>("vyn-sv-work");
    dir_ = tmp_->path();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    tmp_.reset();
  }
  // Empties the working directory.
  void clear_dir() {
    DIR* d = opendir(dir_.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (const struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    for (const std::string& n : names) ASSERT_TRUE(vyn::test::removeTree(dir_ + "/" + n)) << n;
  }
  std::unique_ptr<vyn::test::TempDir> tmp_;
  std::string dir_, old_cwd_;
};

}  // namespace sv_test
