// The stepped plane copies give the bytes of the plain loops, for every width and alignment.
#include "plane_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using vyn::planes::copyRows;
using vyn::planes::interleaveRow;
using vyn::planes::interleaveRowBytes;
using vyn::planes::interleaveRowSteps;

// Compares three forms of the interleave. The byte loop gives the expected row and is itself
// checked against the inputs at the end, so a mistake common to all three would also show. The
// widths lie on and around multiples of 8 and 16, where a stepped copy passes from whole steps to
// its remainder.
TEST(PlaneCopy, InterleaveMatchesTheByteLoopForEveryWidthAndAlignment) {
  std::mt19937 rng(36);
  // 700 bytes cover the widest row, 640 pairs, plus the largest input offset of 3.
  std::vector<uint8_t> cb(700), cr(700);
  for (auto& b : cb) b = static_cast<uint8_t>(rng());
  for (auto& b : cr) b = static_cast<uint8_t>(rng());
  for (int pairs :
       {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 47, 48, 320, 399, 640}) {
    for (int offset = 0; offset < 4; ++offset) {
      for (int out_at = 8; out_at < 11; ++out_at) {  // misaligned inputs and outputs
        SCOPED_TRACE(::testing::Message() << pairs << " pairs, in at " << offset << ", out at "
                                          << out_at);
        // Guard bytes on both sides catch a write past either end.
        std::vector<uint8_t> want(2 * pairs + 16, 0xA5), got(2 * pairs + 16, 0xA5);
        const uint8_t* b = cb.data() + offset;
        // The offsets run against each other (0 and 3, 1 and 2, and so on), so the two inputs are
        // never shifted by the same amount.
        const uint8_t* r = cr.data() + 3 - offset;
        interleaveRowBytes(want.data() + out_at, b, r, pairs);
        interleaveRow(got.data() + out_at, b, r, pairs);
        // The whole buffers are compared, guard bytes included.
        EXPECT_EQ(got, want);
        std::vector<uint8_t> steps(2 * pairs + 16, 0xA5);  // the form without the vector unit
        interleaveRowSteps(steps.data() + out_at, b, r, pairs);
        EXPECT_EQ(steps, want);
        for (int i = 0; i < pairs; ++i) {
          ASSERT_EQ(want[out_at + 2 * i], b[i]);
          ASSERT_EQ(want[out_at + 2 * i + 1], r[i]);
        }
      }
    }
  }
}

TEST(PlaneCopy, RowsLandAtTheDestinationStrideAndNothingElseIsTouched) {
  struct Case {
    int rows, cols;
    ptrdiff_t src_stride;
    size_t dst_stride;
  };
  for (const Case& k : {Case{4, 6, 6, 6}, Case{4, 6, 8, 6}, Case{3, 5, 5, 9}, Case{2, 4, 7, 10},
                        Case{0, 4, 4, 4}}) {
    SCOPED_TRACE(::testing::Message() << k.rows << "x" << k.cols << " " << k.src_stride << "->"
                                      << k.dst_stride);
    // Four strides are enough for the tallest case.
    std::vector<uint8_t> src(static_cast<size_t>(k.src_stride) * 4 + 8);
    // Within these sizes no two source bytes are equal and none is 0xEE, so a byte from the wrong
    // place or one not copied is noticed.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> dst(k.dst_stride * 4 + 8, 0xEE);
    copyRows(dst.data(), k.dst_stride, src.data(), k.src_stride, k.rows, k.cols);
    for (size_t i = 0; i < dst.size(); ++i) {
      // With 3 rows of 5 and strides 5 and 9, byte 13 is row 1, column 4, and must equal src[9],
      // which is 64; byte 14 is column 5, in the gap, and must stay 0xEE.
      size_t r = i / k.dst_stride, c = i % k.dst_stride;
      bool inside = r < static_cast<size_t>(k.rows) && c < static_cast<size_t>(k.cols);
      uint8_t want = inside ? src[r * static_cast<size_t>(k.src_stride) + c] : 0xEE;
      ASSERT_EQ(dst[i], want) << "byte " << i;
    }
  }
}

}  // namespace
