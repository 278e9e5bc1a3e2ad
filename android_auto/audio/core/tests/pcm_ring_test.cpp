/*
 * Checks how a byte ring of fixed capacity accounts for what passes through it: bytes come out
 * oldest first, an overfull write discards the oldest ones, and separate counters keep the written
 * and dropped totals. Small helpers build recognisable byte runs and empty the ring, so a table of
 * overflow cases can compare exact contents with the counters. Further tests carry data round the
 * buffer end, pass null and zero-length arguments, and run one writer thread against one reader.
 */
#include "pcm_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> bytes(uint8_t from, uint32_t count) {
  std::vector<uint8_t> v(count);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// The buffer is 8 bytes larger than the capacity, so a ring that gave out more than it may hold
// would show up as extra bytes in the comparison.
std::vector<uint8_t> drain(vyn::PcmRing& ring) {
  std::vector<uint8_t> out(ring.capacity() + 8);
  out.resize(ring.read(out.data(), static_cast<uint32_t>(out.size())));
  return out;
}

// dropped is held + write - capacity, or 0 if that is negative, with capacity 0 acting as 1. In
// largerThanRingOverHeld that is 7 + 12 - 10 = 9: all seven held bytes go, then 101 and 102 of the
// new ones, which leaves 103..112.
struct OverflowCase {
  const char* name;
  uint32_t capacity;
  uint32_t held;       // bytes 1.. written first
  uint32_t write;      // then bytes 101..
  uint32_t dropped;    // returned by the second write
  std::vector<uint8_t> left;  // what the ring then holds, oldest first
};

class RingOverflow : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(RingOverflow, DropsTheOldestAndCountsThem) {
  const OverflowCase& c = GetParam();
  vyn::PcmRing ring(c.capacity);
  if (c.held != 0) {
    ASSERT_EQ(ring.write(bytes(1, c.held).data(), c.held), 0u);
  }
  EXPECT_EQ(ring.write(bytes(101, c.write).data(), c.write), c.dropped);
  EXPECT_EQ(ring.size(), c.left.size());
  EXPECT_EQ(ring.droppedBytes(), c.dropped);
  // The written total includes bytes that were dropped, even those of the same write that never
  // became readable.
  EXPECT_EQ(ring.writtenBytes(), uint64_t(c.held) + c.write);
  EXPECT_EQ(drain(ring), c.left);
  EXPECT_EQ(ring.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RingOverflow,
    ::testing::Values(
        OverflowCase{"fits", 10, 4, 6, 0, {1, 2, 3, 4, 101, 102, 103, 104, 105, 106}},
        OverflowCase{"eightPlusFour", 10, 8, 4, 2, {3, 4, 5, 6, 7, 8, 101, 102, 103, 104}},
        OverflowCase{"largerThanRingIntoEmpty", 10, 0, 25, 15,
                     {116, 117, 118, 119, 120, 121, 122, 123, 124, 125}},
        OverflowCase{"largerThanRingOverHeld", 10, 7, 12, 9,
                     {103, 104, 105, 106, 107, 108, 109, 110, 111, 112}},
        OverflowCase{"exactlyFull", 10, 10, 10, 10,
                     {101, 102, 103, 104, 105, 106, 107, 108, 109, 110}},
        OverflowCase{"capacityZeroIsOne", 0, 0, 3, 2, {103}}),
    [](const ::testing::TestParamInfo<OverflowCase>& i) { return std::string(i.param.name); });

TEST(PcmRing, WrappedDataComesOutInOrder) {
  vyn::PcmRing ring(10);
  std::vector<uint8_t> all;
  uint8_t next = 0;
  // Writes and reads of uneven sizes walk the positions round the buffer end many times.
  for (int round = 0; round < 40; ++round) {
    uint32_t n = 1 + round % 7;
    std::vector<uint8_t> piece = bytes(next, n);
    next = static_cast<uint8_t>(next + n);
    ASSERT_EQ(ring.write(piece.data(), n), 0u);
    std::vector<uint8_t> out(n);
    ASSERT_EQ(ring.read(out.data(), n), n);
    ASSERT_EQ(out, piece) << "round " << round;
    all.insert(all.end(), piece.begin(), piece.end());
  }
  // Held data wrapped over the end, then an overflow on top of it.
  ring.write(bytes(200, 6).data(), 6);
  std::vector<uint8_t> two(2);
  ring.read(two.data(), 2);
  // Of 200..205 two were read, so 202..205 are held; 4 + 8 - 10 = 2 more must go, and 204 becomes
  // the oldest.
  EXPECT_EQ(ring.write(bytes(50, 8).data(), 8), 2u);
  EXPECT_EQ(drain(ring), (std::vector<uint8_t>{204, 205, 50, 51, 52, 53, 54, 55, 56, 57}));
  EXPECT_EQ(ring.writtenBytes(), all.size() + 14);
  EXPECT_EQ(ring.droppedBytes(), 2u);
}

TEST(PcmRing, ReadClearAndNullArguments) {
  vyn::PcmRing ring(64);
  EXPECT_EQ(ring.write(nullptr, 5), 0u);
  EXPECT_EQ(ring.write(bytes(1, 5).data(), 0), 0u);
  EXPECT_EQ(ring.writtenBytes(), 0u);
  ring.write(bytes(1, 30).data(), 30);
  uint8_t big[100];
  EXPECT_EQ(ring.read(nullptr, 10), 0u);
  EXPECT_EQ(ring.read(big, 0), 0u);
  EXPECT_EQ(ring.size(), 30u);
  EXPECT_EQ(ring.read(big, 100), 30u);
  EXPECT_EQ(big[29], 30);
  EXPECT_EQ(ring.size(), 0u);
  EXPECT_EQ(ring.read(big, 100), 0u);
  ring.write(bytes(1, 12).data(), 12);
  // Clearing returns the number of bytes discarded but leaves the drop counter alone, which is
  // still 0 below; the written total stays at 30 + 12 = 42.
  EXPECT_EQ(ring.clear(), 12u);
  EXPECT_EQ(ring.size(), 0u);
  EXPECT_EQ(ring.clear(), 0u);
  EXPECT_EQ(ring.writtenBytes(), 42u);
  EXPECT_EQ(ring.droppedBytes(), 0u);
}

// A writer and a reader at once: every byte is either read, in order, or counted as dropped.
TEST(PcmRing, ConcurrentWriterAndReaderLoseNothingUncounted) {
  vyn::PcmRing ring(1000);
  const uint32_t kTotal = 200000;
  std::thread writer([&] {
    uint8_t piece[97];
    for (uint32_t sent = 0; sent < kTotal;) {
      uint32_t n = kTotal - sent < 97 ? kTotal - sent : 97;
      for (uint32_t i = 0; i < n; ++i) piece[i] = static_cast<uint8_t>((sent + i) % 251);
      ring.write(piece, n);
      sent += n;
    }
  });
  uint64_t got = 0;
  bool ordered = true;
  uint8_t buf[64];
  while (true) {
    // Must be sampled before the read. Once the total is reached, an empty read proves the ring is
    // drained; sampled afterwards, the last piece could arrive between the empty read and the
    // check and never be collected.
    bool finished = ring.writtenBytes() == kTotal;
    uint32_t n = ring.read(buf, sizeof buf);
    // One read is one run of the stream (drops only open gaps between reads, of any length).
    for (uint32_t i = 1; i < n; ++i) {
      // The pattern runs 0..250, so 250 is followed by 0.
      if (buf[i] != (buf[i - 1] + 1) % 251) ordered = false;
    }
    got += n;
    if (finished && n == 0) break;
  }
  writer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(got + ring.droppedBytes(), kTotal);
}

}  // namespace
