// The presenter in the sandbox: a fixture that lays out the head unit's folders, the FIFO the
// phone's session writes, the simulated peers' folder ($SIM_DIR), a running session state, and
// starts vyn_gpu_video with its environment and log.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sandbox_runner.h"
#include "stream_util.h"
#include "temp_dir.h"

namespace ptest {

// A presenter that ends early must not end the test with SIGPIPE.
struct IgnorePipe {
  IgnorePipe() { signal(SIGPIPE, SIG_IGN); }
};
inline IgnorePipe g_ignore_pipe;

constexpr char kDir[] = "/fs/ram3/vyn-aa-native";

class PresenterFixture : public ::testing::Test {
 protected:
  // `fifo_name`: the FIFO in kDir the presenter reads.
  explicit PresenterFixture(const char* fifo_name = "annexb.fifo") : fifo_name_(fifo_name) {}

  void SetUp() override {
    VYN_REQUIRE_SANDBOX();
    sim_ = sb_.root() + "/sim";
    ASSERT_EQ(mkdir(sim_.c_str(), 0755), 0);
    ASSERT_EQ(system(("mkdir -p '" + sb_.host(kDir) + "'").c_str()), 0);
    fifo_ = sb_.host(std::string(kDir) + "/" + fifo_name_);
    ready_ = sb_.host(std::string(kDir) + "/http.ready");
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0644), 0);
    put(std::string(kDir) + "/gpu.bootwait", "0\n");
    running();
  }
  // Writes `text` to a file given by its path inside the sandbox.
  void put(const std::string& inside, const std::string& text) {
    FILE* f = std::fopen(sb_.host(inside).c_str(), "w");
    ASSERT_NE(f, nullptr) << inside;
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  // The supervisor's session state: a running session, freshly written.
  void running() { put("/fs/ram3/vyn-aa-state", "state=running\nphone=1\nsession=1\n"); }

  // The presenter's command: vyn_gpu_video on the FIFO with its ready file, then `extra`.
  std::vector<std::string> command(const std::vector<std::string>& extra) const {
    std::vector<std::string> c = {vyn::test::binDir() + "/vyn_gpu_video", "--fifo", fifo_name_,
                                  "--ready", "http.ready"};
    c.insert(c.end(), extra.begin(), extra.end());
    return c;
  }
  // Starts `argv` in the sandbox with the simulated peers' environment added to `env`, its output
  // into the presenter's log.
  pid_t startPresenter(const std::vector<std::string>& argv, std::vector<std::string> env = {},
                       const std::string& chdir = "") {
    env.push_back("SIM_DIR=" + sim_);
    env.push_back("LD_LIBRARY_PATH=/opt/sys/lib");
    log_ = sim_ + "/presenter.log";
    return sb_.start(argv, env, log_, chdir);
  }
  std::string log() const { return vyn::test::readFile(log_); }

  // Waits until the screen has recorded `n` pictures.
  bool waitShown(size_t n, int timeout_ms) {
    for (int64_t end = monoMs() + timeout_ms; monoMs() < end; sleepMs(5))
      if (shownFrames(sim_).size() >= n) return true;
    return shownFrames(sim_).size() >= n;
  }

  // The counts of the "sw stop (input ended)" line; false when the line is missing.
  struct StopCounts {
    unsigned long pictures = 0, shown = 0, skipped = 0, errors = 0;
  };
  static bool stopCounts(const std::string& l, StopCounts* c) {
    size_t at = l.find("sw stop (input ended): ");
    return at != std::string::npos &&
           std::sscanf(l.c_str() + at,
                       "sw stop (input ended): %lu pictures, %lu shown, %lu skipped, %lu errors",
                       &c->pictures, &c->shown, &c->skipped, &c->errors) == 4;
  }

  // Every shown picture is one of the reference pictures, in order; returns how many were shown.
  size_t expectExact(const std::vector<ptest::Shown>& shown, const std::vector<std::string>& ref,
                     int width, int height) {
    size_t next = 0;
    for (const auto& s : shown) {
      EXPECT_EQ(s.width, width);
      EXPECT_EQ(s.height, height);
      auto it = std::find(ref.begin() + static_cast<long>(next), ref.end(), s.md5);
      EXPECT_NE(it, ref.end()) << "picture " << s.n << " is not a reference picture (or out of order)";
      if (it == ref.end()) break;
      next = static_cast<size_t>(it - ref.begin()) + 1;
    }
    return shown.size();
  }

  vyn::test::Sandbox sb_;
  std::string fifo_name_;
  std::string sim_, fifo_, ready_, log_;
};

}  // namespace ptest
