// The simulated screen's records: frames.txt gets one exact line per shown picture, and last.png
// ends up holding the latest picture once the pictures pause.
#include "sim_screen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sandbox_runner.h"
#include "temp_dir.h"
#include "vyn_clock.h"

namespace {

struct Picture {
  std::vector<uint8_t> y, u, v;
  explicit Picture(uint8_t seed) : y(16 * 8), u(8 * 4), v(8 * 4) {
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(seed + i * 3);
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(seed * 5 + i);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed * 7 + 2 * i);
  }
};

// Waits (bounded) until `path` holds exactly `want`.
bool waitForContent(const std::string& path, const std::string& want) {
  const int64_t deadline = vyn_clock_ms() + 20000;
  while (vyn_clock_ms() < deadline) {
    if (vyn::test::readFile(path) == want) return true;
    usleep(5000);
  }
  return false;
}

TEST(SimScreen, LastPictureIsKeptAndEveryPictureIsListed) {
  vyn::test::TempDir dir("vyn-sim-screen");
  ASSERT_EQ(setenv("SIM_DIR", dir.path().c_str(), 1), 0);
  const std::string screen = dir.path() + "/screen";
  std::vector<Picture> pics;
  for (uint8_t s : {1, 2, 3}) pics.emplace_back(s);
  auto png = [&](const Picture& p) {
    std::string f = dir.file("want.png");
    EXPECT_TRUE(simscreen::writePng(f, 16, 8, p.y.data(), p.u.data(), p.v.data()));
    return vyn::test::readFile(f);
  };
  // The first picture is written at once.
  simscreen::show(0, 16, 8, pics[0].y.data(), pics[0].u.data(), pics[0].v.data());
  EXPECT_TRUE(waitForContent(screen + "/last.png", png(pics[0])));
  // Two more in a row: after the pause the file holds the last one.
  for (size_t i = 1; i < pics.size(); ++i)
    simscreen::show(0, 16, 8, pics[i].y.data(), pics[i].u.data(), pics[i].v.data());
  EXPECT_TRUE(waitForContent(screen + "/last.png", png(pics.back())));
  std::string want;
  for (size_t i = 0; i < pics.size(); ++i)
    want += std::to_string(i + 1) + " 0 16 8 0 " +
            simscreen::md5I420(16, 8, pics[i].y.data(), pics[i].u.data(), pics[i].v.data()) + "\n";
  EXPECT_EQ(vyn::test::readFile(screen + "/frames.txt"), want);
  EXPECT_EQ(vyn::test::readFile(screen + "/standin.cpu").rfind("cpu_us ", 0), 0u);
  unsetenv("SIM_DIR");
}

}  // namespace
