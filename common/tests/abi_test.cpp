// The head unit is a 32-bit x86 machine: nothing may be built for another ABI by accident.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

TEST(Abi, ThirtyTwoBitIntel) {
  EXPECT_EQ(sizeof(void*), 4u);
  EXPECT_EQ(sizeof(long), 4u);
  EXPECT_EQ(sizeof(size_t), 4u);
#if !defined(__i386__)
  ADD_FAILURE() << "not built for i386";
#endif
  struct Probe {
    char c;
    int64_t v;
  };
  EXPECT_EQ(offsetof(Probe, v), 4u) << "i386 System V aligns 64-bit integers in structs to 4";
}
