// Bit reader, Exp-Golomb codes and the end-of-payload helpers on bit strings written by the test
// kit's writer.
#include <gtest/gtest.h>

#include <string>

#include "h264sw_util.h"
#include "h264sw_vlc.h"
#include "h264sw_rbsp.h"

namespace {

using h264sw_test::Payload;
using vyn::test::BitWriter;

Payload payloadOf(const std::string& pattern) {
  BitWriter w;
  w.bits(pattern);
  return Payload(w.data());
}

std::string zeros(int n) { return std::string(static_cast<size_t>(n), '0'); }

TEST(H264swBitReader, UnsignedCodes) {
  struct Case {
    std::string bits;
    uint32_t rc;
    uint32_t value;
    uint32_t consumed;
  };
  const Case cases[] = {
      {"1", 0, 0, 1},
      {"010", 0, 1, 3},
      {"011", 0, 2, 3},
      {"00100", 0, 3, 5},
      {"00111", 0, 6, 5},
      {"0001000", 0, 7, 7},
      {"0001111", 0, 14, 7},
      {"000010000", 0, 15, 9},
      {zeros(15) + "1" + zeros(14) + "1", 0, 32768 - 1 + 1, 31},
      {zeros(31) + "1" + std::string(31, '1'), 0, 0xFFFFFFFEu, 63},
      // The two 32-zero codes: all-ones with success for x = 0, a failure for x = 1.
      {zeros(32) + "1" + zeros(32), 0, 0xFFFFFFFFu, 65},
      {zeros(32) + "1" + zeros(31) + "1", 1, 0xFFFFFFFFu, 65},
      {zeros(32) + "1" + zeros(30) + "10", 1, 1234, 65},
      {zeros(32) + "0" + zeros(32), 1, 1234, 0},
      // Codes cut off by the end of the payload.
      {"00000001", 1, 1234, 0},
      {zeros(15) + "1", 1, 1234, 0},
      {zeros(8), 1, 1234, 0},
  };
  for (const Case& c : cases) {
    BitWriter w;
    w.bits(c.bits);
    // A payload of exactly the code's bits, padded to a whole byte with ones so that the padding
    // never completes a shorter code.
    while (!w.aligned()) w.u(1, 1);
    Payload p(w.data());
    uint32_t v = 1234;
    EXPECT_EQ(h264swDecodeExpGolombUnsigned(&p.reader, &v), c.rc) << c.bits;
    EXPECT_EQ(v, c.value) << c.bits;
    if (c.rc == 0) {
      EXPECT_EQ(p.reader.strmBuffReadBits, c.consumed) << c.bits;
    }
  }
}

TEST(H264swBitReader, SignedCodes) {
  struct Case {
    std::string bits;
    uint32_t rc;
    int32_t value;
  };
  const Case cases[] = {
      {"1", 0, 0},
      {"010", 0, 1},
      {"011", 0, -1},
      {"00100", 0, 2},
      {"00101", 0, -2},
      {zeros(31) + "1" + std::string(30, '1') + "0", 0, 2147483647},
      {zeros(31) + "1" + std::string(31, '1'), 0, -2147483647},
      // 32 zeros, a one, 31 zeros and a one: codeNum 2^32, -2^31.
      {zeros(32) + "1" + zeros(31) + "1", 0, INT32_MIN},
      // codeNum 2^32 - 1 would be +2^31.
      {zeros(32) + "1" + zeros(32), 1, 99},
      {"00000001", 1, 99},
  };
  for (const Case& c : cases) {
    BitWriter w;
    w.bits(c.bits);
    while (!w.aligned()) w.u(1, 1);
    Payload p(w.data());
    int32_t v = 99;
    EXPECT_EQ(h264swDecodeExpGolombSigned(&p.reader, &v), c.rc) << c.bits;
    EXPECT_EQ(v, c.value) << c.bits;
  }
}

TEST(H264swBitReader, MappedAndTruncatedCodes) {
  // coded_block_pattern: both columns are permutations of 0..47, and known entries.
  std::vector<bool> seenIntra(48), seenInter(48);
  for (uint32_t code = 0; code < 48; ++code) {
    for (bool intra : {true, false}) {
      BitWriter w;
      w.ue(code);
      w.trailingBits();
      Payload p(w.data());
      uint32_t cbp = 99;
      ASSERT_EQ(h264swDecodeExpGolombMapped(&p.reader, &cbp, intra), 0u);
      ASSERT_LT(cbp, 48u);
      (intra ? seenIntra : seenInter)[cbp] = true;
    }
  }
  EXPECT_EQ(std::count(seenIntra.begin(), seenIntra.end(), true), 48);
  EXPECT_EQ(std::count(seenInter.begin(), seenInter.end(), true), 48);
  struct Known {
    uint32_t code;
    bool intra;
    uint32_t cbp;
  };
  for (const Known& k : {Known{0, true, 47}, Known{3, true, 0}, Known{0, false, 0},
                         Known{12, false, 47}, Known{47, true, 41}, Known{1, false, 16}}) {
    BitWriter w;
    w.ue(k.code);
    w.trailingBits();
    Payload p(w.data());
    uint32_t cbp = 99;
    ASSERT_EQ(h264swDecodeExpGolombMapped(&p.reader, &cbp, k.intra), 0u);
    EXPECT_EQ(cbp, k.cbp) << k.code;
  }
  {
    BitWriter w;
    w.ue(48);
    w.trailingBits();
    Payload p(w.data());
    uint32_t cbp;
    EXPECT_EQ(h264swDecodeExpGolombMapped(&p.reader, &cbp, true), 1u);
  }
  // te(v) without the greater-than-one flag: one bit, 1 gives 0 and 0 gives 1.
  Payload t = payloadOf("10011000");
  uint32_t v = 9;
  ASSERT_EQ(h264swDecodeExpGolombTruncated(&t.reader, &v, false), 0u);
  EXPECT_EQ(v, 0u);
  ASSERT_EQ(h264swDecodeExpGolombTruncated(&t.reader, &v, false), 0u);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(h264swDecodeExpGolombTruncated(&t.reader, &v, true), 0u);  // "011" as ue
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(t.reader.strmBuffReadBits, 5u);
}

TEST(H264swBitReader, ReadsEndAtThePayload) {
  Payload p = payloadOf("10110001");
  EXPECT_EQ(h264swGetBits(&p.reader, 7), 0x58u);
  EXPECT_EQ(h264swShowBits32(&p.reader), 0x80000000u);  // the last bit, zeros below
  EXPECT_EQ(h264swGetBits(&p.reader, 1), 1u);
  EXPECT_EQ(h264swShowBits32(&p.reader), 0u);
  EXPECT_EQ(h264swGetBits(&p.reader, 1), H264SW_END_OF_STREAM);
  uint32_t v;
  EXPECT_EQ(h264swDecodeExpGolombUnsigned(&p.reader, &v), 1u);

  // Exactly four bytes left at a byte boundary: the word is whole and nothing past the payload
  // is read (the buffer has exactly these bytes, so AddressSanitizer would see a fifth).
  Payload four(vyn::test::Bytes{0xDE, 0xAD, 0xBE, 0xEF});
  EXPECT_EQ(h264swShowBits32(&four.reader), 0xDEADBEEFu);
  EXPECT_TRUE(h264swIsByteAligned(&four.reader));
  EXPECT_EQ(h264swFlushBits(&four.reader, 4), 0u);
  EXPECT_FALSE(h264swIsByteAligned(&four.reader));
  EXPECT_EQ(h264swShowBits32(&four.reader), 0xEADBEEF0u);
  EXPECT_EQ(h264swFlushBits(&four.reader, 29), H264SW_END_OF_STREAM);
  EXPECT_EQ(h264swShowBits32(&four.reader), 0u);

  Payload five(vyn::test::Bytes{0x12, 0x34, 0x56, 0x78, 0x9A});
  h264swFlushBits(&five.reader, 4);
  EXPECT_EQ(h264swShowBits32(&five.reader), 0x23456789u);
  EXPECT_EQ(h264swGetBits(&five.reader, 32), 0x23456789u);
  EXPECT_EQ(h264swGetBits(&five.reader, 4), 0xAu);
}

TEST(H264swBitReader, MoreRbspDataAndTrailingBits) {
  struct Case {
    std::string bits;  // whole bytes
    uint32_t skip;
    bool more;
  };
  const Case cases[] = {
      {"10000000", 0, false},                 // exactly the trailing bits
      {"11000000", 0, true},
      {"01000000", 0, true},
      {"00000000", 0, true},
      {"1" + zeros(15), 7, true},             // nine bits left: always more
      {"0" + std::string(7, '1') + "10000000", 7, true},
      {"0000000110000000", 7, true},          // nine bits: "1" then 0x80
      {"0000000110000000", 8, false},
      {"10101000", 4, false},                 // "1000" at the end
      {"10101000", 8, false},                 // nothing left
  };
  for (const Case& c : cases) {
    Payload p = payloadOf(c.bits);
    h264swFlushBits(&p.reader, c.skip);
    EXPECT_EQ(h264swMoreRbspData(&p.reader), c.more) << c.bits << " after " << c.skip;
  }
  Payload ok = payloadOf("10110000");
  h264swFlushBits(&ok.reader, 3);
  EXPECT_EQ(h264swRbspTrailingBits(&ok.reader), 0u);
  Payload aligned = payloadOf("10000000");
  EXPECT_EQ(h264swRbspTrailingBits(&aligned.reader), 0u);
  Payload bad = payloadOf("10111000");
  h264swFlushBits(&bad.reader, 3);
  EXPECT_EQ(h264swRbspTrailingBits(&bad.reader), 1u);
  Payload none = payloadOf("11111111");
  h264swFlushBits(&none.reader, 8);
  EXPECT_EQ(h264swRbspTrailingBits(&none.reader), 1u);
}

TEST(H264swBitReader, CountLeadingZeros) {
  EXPECT_EQ(h264swCountLeadingZeros(0, 28), 28u);
  EXPECT_EQ(h264swCountLeadingZeros(1, 28), 27u);
  EXPECT_EQ(h264swCountLeadingZeros(0x08000000, 28), 0u);
  EXPECT_EQ(h264swCountLeadingZeros(0x80000000u, 32), 0u);
  EXPECT_EQ(h264swCountLeadingZeros(0x00010000, 32), 15u);
}

}  // namespace
