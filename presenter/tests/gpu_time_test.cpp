// The decoder timestamps of the GPU paths: picture count x 33333 us, without a wrap after the
// hour of pictures that 32 bits hold.
#include <gtest/gtest.h>

#include "gpu.h"

namespace {

TEST(GpuTimestamp, CountsTimes33333InSixtyFourBits) {
  struct Row {
    uint32_t count;
    int64_t us;
  } rows[] = {
      {0, 0},
      {1, 33333},
      {64427, 2147545191LL},             // the first one past 2^31 - 1 (about 36 minutes)
      {128855, 4295123715LL},            // past 2^32 (about 72 minutes)
      {0xFFFFFFFFu, 143164144844235LL},  // the last count
  };
  for (const Row& r : rows) EXPECT_EQ(gpu_timestamp_us(r.count), r.us) << r.count;
}

}  // namespace
