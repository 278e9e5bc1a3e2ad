// The display stand-in's stepped chroma split gives the bytes of the per-byte loop.
#include "sim_planes.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Splits random interleaved bytes into two rows and compares each output byte with plain even and
// odd indexing, then checks that the 0x5A fill around both rows survived.
TEST(SimPlanes, ChromaSplitMatchesTheByteLoopForEveryWidthAndAlignment) {
  std::mt19937 rng(3);
  // The furthest read ends at 3 + 2 * 640 = 1283 bytes, inside the 1400.
  std::vector<uint8_t> uv(1400);
  for (auto& b : uv) b = static_cast<uint8_t>(rng());
  for (uint32_t pairs : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 13u, 16u, 17u, 400u, 640u}) {
    for (size_t in_at = 0; in_at < 4; ++in_at) {
      SCOPED_TRACE(::testing::Message() << pairs << " pairs at " << in_at);
      std::vector<uint8_t> cb(pairs + 8, 0x5A), cr(pairs + 8, 0x5A);
      // Offsets 1 and 3 give the two outputs different alignments and leave guard bytes before
      // them.
      simscreen::splitChromaRow(uv.data() + in_at, cb.data() + 1, cr.data() + 3, pairs);
      for (uint32_t i = 0; i < pairs; ++i) {
        ASSERT_EQ(cb[1 + i], uv[in_at + 2 * i]) << i;
        ASSERT_EQ(cr[3 + i], uv[in_at + 2 * i + 1]) << i;
      }
      // Nothing written outside the rows.
      EXPECT_EQ(cb[0], 0x5A);
      EXPECT_EQ(cb[1 + pairs], 0x5A);
      EXPECT_EQ(cr[2], 0x5A);
      EXPECT_EQ(cr[3 + pairs], 0x5A);
    }
  }
}

}  // namespace
