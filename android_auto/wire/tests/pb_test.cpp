/*
 * Checks the wire helpers from both sides. The writers' bytes are compared with the text
 * protocDecodeRaw gives for them, so that an error shared by writer and reader cannot hide itself.
 * The readers run mostly over tables of hand-written bytes, where a row holds the input, the
 * expected result and, for the low-level readers, the position afterwards. The remaining tests
 * build a message with the writers and then walk or search it.
 */
#include "pb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protoc_decode.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(PbWriters, ProtocReadsWhatTheWritersWrite) {
  Bytes inner;
  vyn::putVarintField(inner, 1, 1);
  vyn::putStr(inner, 2, "");
  Bytes m;
  vyn::putVarintField(m, 1, 150);
  vyn::putStr(m, 2, "testing");
  // The decoder has no schema, so it shows a length-delimited value as a nested message when its
  // bytes parse as fields. These do; "testing" does not, since 't' is 0x74, a key of wire type 4.
  vyn::putLen(m, 3, inner);
  vyn::putVarintField(m, 4, UINT64_MAX);
  // A negative number is sign-extended to 64 bits, so -5 is expected back as 2^64 - 5.
  vyn::putVarintField(m, 5, static_cast<uint64_t>(static_cast<int64_t>(-5)));
  vyn::putVarintField(m, 536870911, 0);  // the largest field number protoc accepts
  // A null pointer with length 0 must still produce the key and a zero length. Key 16 * 8 + 2 =
  // 130 is also the first here to need two bytes.
  vyn::putLen(m, 16, nullptr, 0);
  EXPECT_EQ(vyn::test::protocDecodeRaw(m),
            "1: 150\n"
            "2: \"testing\"\n"
            "3 {\n  1: 1\n  2: \"\"\n}\n"
            "4: 18446744073709551615\n"
            "5: 18446744073709551611\n"
            "536870911: 0\n"
            "16: \"\"\n");
  // Shortest forms: key 0x08, 150 as 96 01; a 10-byte all-ones value.
  EXPECT_EQ(m[0], 0x08);
  EXPECT_EQ(m[1], 0x96);
  EXPECT_EQ(m[2], 0x01);
  Bytes v;
  vyn::putVarint(v, UINT64_MAX);
  // Nine bytes carry 63 bits, which leaves one bit for the tenth.
  EXPECT_EQ(v.size(), 10u);
  EXPECT_EQ(v.back(), 0x01);
}

// In rows with ok false, value and pos are fillers that are not compared, because a failed read
// leaves both unspecified.
struct VarintCase {
  Bytes in;
  bool ok;
  uint64_t value;
  size_t pos;  // position after a successful read
};

TEST(PbReaders, GetVarintTable) {
  const VarintCase cases[] = {
      {{0x00}, true, 0, 1},
      {{0x7F, 0xAA}, true, 127, 1},
      {{0x96, 0x01}, true, 150, 2},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true, 0xFFFFFFFFull, 5},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, true, UINT64_MAX, 10},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, 0, 0},  // 11 bytes
      {{0x80}, false, 0, 0},   // ends inside the varint
      {{}, false, 0, 0},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    // No row expects 12345, so a successful read that forgot to store its value would show.
    uint64_t v = 12345;
    bool ok = vyn::getVarint(c.in.data(), c.in.size(), pos, v);
    EXPECT_EQ(ok, c.ok) << "case of " << c.in.size() << " bytes";
    if (ok && c.ok) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(pos, c.pos);
    }
  }
  // Reading starts at the position given and never passes the length given.
  const Bytes two = {0x01, 0x96, 0x01};
  // From position 1 with length 2 only 0x96 is visible, and its continuation bit asks for more.
  // The next byte does exist in the vector, so a success here would mean the length was ignored.
  size_t pos = 1;
  uint64_t v = 0;
  EXPECT_FALSE(vyn::getVarint(two.data(), 2, pos, v));
  // Set again because the failed read may have moved it.
  pos = 1;
  EXPECT_TRUE(vyn::getVarint(two.data(), 3, pos, v));
  EXPECT_EQ(v, 150u);
}

struct SkipCase {
  Bytes in;
  uint32_t wireType;
  bool ok;
  size_t pos;
};

// The rows give wire types as plain numbers. Some inputs are longer than the value, such as nine
// bytes for the eight-byte type, to show that the skip stops at the value's end.
TEST(PbReaders, SkipValueTable) {
  const SkipCase cases[] = {
      {{0x96, 0x01, 0x00}, 0, true, 2},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 1, true, 8},
      {{1, 2, 3, 4, 5, 6, 7}, 1, false, 0},
      {{1, 2, 3, 4}, 5, true, 4},
      {{1, 2, 3}, 5, false, 0},
      {{0x03, 'a', 'b', 'c', 'd'}, 2, true, 4},
      {{0x00}, 2, true, 1},
      {{0x04, 'a', 'b', 'c'}, 2, false, 0},  // length past the end
      // A length of 2^32 does not fit in 32 bits.
      {{0x80, 0x80, 0x80, 0x80, 0x10}, 2, false, 0},
      {{0x00}, 3, false, 0},
      {{0x00}, 4, false, 0},
      {{0x00}, 6, false, 0},
      {{0x00}, 7, false, 0},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    bool ok = vyn::skipValue(c.in.data(), c.in.size(), pos, c.wireType);
    EXPECT_EQ(ok, c.ok) << "wire type " << c.wireType << ", " << c.in.size() << " bytes";
    if (ok && c.ok) {
      EXPECT_EQ(pos, c.pos);
    }
  }
}

TEST(PbReaders, ForEachFieldHandsOverEveryFieldAndRefusesBadInput) {
  Bytes m;
  vyn::putVarintField(m, 1, 6);
  vyn::putStr(m, 3, "abc");
  // There is no writer for fixed-width fields, so the key is written alone and the raw bytes
  // follow by hand.
  vyn::putKey(m, 4, vyn::kPbFixed32);
  m.insert(m.end(), {1, 2, 3, 4});
  vyn::putKey(m, 5, vyn::kPbFixed64);
  m.insert(m.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  vyn::putVarintField(m, 300, 7);
  std::vector<vyn::PbField> seen;
  // The copied fields still point into m, so m must stay unchanged until the checks on data are
  // done.
  ASSERT_TRUE(vyn::forEachField(m.data(), m.size(), [&](const vyn::PbField& f) { seen.push_back(f); }));
  // ASSERT rather than EXPECT, because the lines below index seen up to 4.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].number, 1u);
  EXPECT_EQ(seen[0].wireType, 0u);
  EXPECT_EQ(seen[0].varint, 6u);
  EXPECT_EQ(seen[0].valueStart, 1u);
  EXPECT_EQ(seen[0].end, 2u);
  EXPECT_EQ(seen[1].number, 3u);
  EXPECT_EQ(seen[1].wireType, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(seen[1].data), seen[1].length), "abc");
  // The second field is 1A 03 61 62 63 from offset 2: key at 2, length at 3, text from 4, end at
  // 7.
  EXPECT_EQ(seen[1].start, 2u);
  EXPECT_EQ(seen[1].valueStart, 4u);
  EXPECT_EQ(seen[1].end, 7u);
  EXPECT_EQ(seen[2].length, 4u);
  EXPECT_EQ(seen[3].length, 8u);
  EXPECT_EQ(seen[3].data[7], 8);
  EXPECT_EQ(seen[4].number, 300u);
  EXPECT_EQ(seen[4].end, m.size());

  // A reader returning false ends the walk early; that is no failure.
  int calls = 0;
  // The count is 1 at the first field, which continues the walk, and 2 at the second, which ends
  // it.
  EXPECT_TRUE(vyn::forEachField(m.data(), m.size(), [&](const vyn::PbField&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);

  // Wire types 3, 4, 6, 7, a truncated value and a truncated key each fail the walk.
  for (uint8_t key : {0x0B, 0x0C, 0x0E, 0x0F}) {
    Bytes bad = {0x08, 0x01, key, 0x00};
    EXPECT_FALSE(vyn::forEachField(bad.data(), bad.size(), [](const vyn::PbField&) {}));
  }
  // Leaves 08 06 1A 03 61: the length promises three bytes and one is there.
  Bytes cut(m.begin(), m.begin() + 5);  // inside "abc"
  EXPECT_FALSE(vyn::forEachField(cut.data(), cut.size(), [](const vyn::PbField&) {}));
  Bytes key = {0x08, 0x01, 0x80};
  EXPECT_FALSE(vyn::forEachField(key.data(), key.size(), [](const vyn::PbField&) {}));
  EXPECT_TRUE(vyn::forEachField(nullptr, 0, [](const vyn::PbField&) {}));
}

struct FirstCase {
  Bytes msg;
  size_t offset;
  uint32_t field;
  int32_t expect;
};

TEST(PbReaders, PbFirstVarintTable) {
  // Message id 0x8001 in front, as the session passes it.
  const FirstCase cases[] = {
      {{0x80, 0x01, 0x08, 0x03}, 2, 1, 3},
      {{0x80, 0x01, 0x08, 0x03}, 2, 2, -1},
      {{0x80, 0x01, 0x12, 0x02, 0x10, 0x07, 0x10, 0x05}, 2, 2, 5},  // nested field 2 is skipped
      {{0x80, 0x01, 0x10, 0x01, 0x10, 0x09}, 2, 2, 1},              // first one wins
      {{0x80, 0x01, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0x18, 0x04}, 2, 3, 4},
      {{0x80, 0x01, 0x0D, 1, 2, 3, 4, 0x18, 0x04}, 2, 3, 4},
      {{0x80, 0x01, 0x0B, 0x18, 0x04}, 2, 3, -1},                   // wire type 3 ends the search
      {{0x80, 0x01, 0x12, 0x09, 0x18, 0x04}, 2, 3, -1},             // length past the end
      {{0x80, 0x01, 0x08}, 2, 1, -1},                               // value missing
      // Values are cut to 32 bits: 2^32 + 7 gives 7, a sign-extended -5 gives -5.
      {{0x80, 0x01, 0x08, 0x87, 0x80, 0x80, 0x80, 0x10}, 2, 1, 7},
      {{0x80, 0x01, 0x08, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 2, 1, -5},
      {{0x08, 0x05}, 0, 1, 5},
      {{0x08, 0x05}, 5, 1, -1},                                     // offset past the end
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const auto& c = cases[i];
    // The vector overload forwards to the pointer one, so the table covers both.
    EXPECT_EQ(vyn::pbFirstVarint(c.msg, c.offset, c.field), c.expect) << "case " << i;
  }
  // The length of 4 would start the walk, so only the null check can give -1 here.
  EXPECT_EQ(vyn::pbFirstVarint(nullptr, 4, 0, 1), -1);
}

TEST(PbReaders, FirstVarintField) {
  Bytes m;
  vyn::putStr(m, 1, "x");  // same number, wire type 2: not taken
  vyn::putVarintField(m, 1, 8);
  vyn::putVarintField(m, 1, 9);
  uint64_t v = 0;
  EXPECT_TRUE(vyn::firstVarintField(m.data(), m.size(), 1, v));
  EXPECT_EQ(v, 8u);
  // Field 2 is absent, so the whole message is read without an error and the result is still
  // false.
  EXPECT_FALSE(vyn::firstVarintField(m.data(), m.size(), 2, v));
  // 0x0B has wire type 3, which stops the walk before the matching 08 01 behind it.
  Bytes bad = {0x0B, 0x08, 0x01};  // unreadable before the field
  EXPECT_FALSE(vyn::firstVarintField(bad.data(), bad.size(), 1, v));
}

}  // namespace
