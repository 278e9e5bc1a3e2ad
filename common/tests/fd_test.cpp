/*
 * Follows descriptors through scope end, move, reset, release and assignment, and asks the kernel
 * after each step whether the number is still open.
 */
#include "vyn_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

// F_GETFD fails on a closed number, but the kernel may give that number out again, so ask before
// the next open().
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Each way an owner ends closes the descriptor once; a release hands it on open.
TEST(UniqueFd, ClosesOnceOnEveryWayOut) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  { vyn::UniqueFd fd(raw); }
  EXPECT_FALSE(isOpen(raw)) << "scope end";

  raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  vyn::UniqueFd a(raw);
  vyn::UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw);
  EXPECT_TRUE(isOpen(raw)) << "a move keeps it open";
  b.reset(b.get());
  EXPECT_TRUE(isOpen(raw)) << "a reset to itself keeps it open";
  b.reset();
  EXPECT_FALSE(isOpen(raw)) << "reset";

  raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int given = -1;
  {
    vyn::UniqueFd c(raw);
    given = c.release();
  }
  EXPECT_EQ(given, raw);
  EXPECT_TRUE(isOpen(raw)) << "released";
  vyn::UniqueFd d;
  d = vyn::UniqueFd(given);
  vyn::UniqueFd e(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int other = e.get();
  // Here e closes its own descriptor and takes over the one c released, so other closes while
  // given stays open.
  e = std::move(d);
  EXPECT_FALSE(isOpen(other)) << "assignment closes what it held";
  EXPECT_TRUE(isOpen(given));
}

}  // namespace
