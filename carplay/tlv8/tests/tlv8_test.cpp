// TLV8 reading and writing: a table of inputs for tlv_get, and tlv_put's splitting read back.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "cp_tlv8.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The header keeps only the low byte of `len` while the body gets all of it, so a well-formed item
// needs `len` of at most 255.
Bytes item(uint8_t type, size_t len, uint8_t fill) {
  Bytes b = {type, static_cast<uint8_t>(len)};
  b.insert(b.end(), len, fill);
  return b;
}

// Joins the parts byte for byte without looking at them, so a row can end in a truncated item or a
// lone byte.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Each pair is a run: how many bytes, then the value they hold.
Bytes filled(std::initializer_list<std::pair<size_t, uint8_t>> runs) {
  Bytes b;
  for (auto& r : runs) b.insert(b.end(), r.first, r.second);
  return b;
}

struct GetCase {
  const char* name;
  Bytes input;
  uint8_t type;
  size_t cap;
  int want;      // result of tlv_get
  Bytes value;   // the value when want >= 0
};

TEST(Tlv8, GetTable) {
  // The two items have different fills, so a lost, repeated or swapped piece shows in the joined
  // 384 bytes.
  const Bytes n384 = cat({item(3, 255, 0xA1), item(3, 129, 0xB2)});
  const GetCase cases[] = {
      {"255 + 129 joined into one value", n384, 3, 400, 384, filled({{255, 0xA1}, {129, 0xB2}})},
      {"joined value exactly at the capacity", n384, 3, 384, 384,
       filled({{255, 0xA1}, {129, 0xB2}})},
      {"joined value one byte over the capacity", n384, 3, 383, -1, {}},
      {"the last separate occurrence wins",
       cat({item(3, 4, 0x11), item(6, 1, 0x02), item(3, 2, 0x33)}), 3, 16, 2, {0x33, 0x33}},
      {"an earlier occurrence too long for the capacity does not matter",
       cat({item(3, 200, 0x11), item(6, 1, 0x02), item(3, 2, 0x33)}), 3, 16, 2, {0x33, 0x33}},
      {"the last occurrence too long for the capacity is refused",
       cat({item(3, 2, 0x11), item(6, 1, 0x02), item(3, 20, 0x33)}), 3, 16, -1, {}},
      {"an item past the end stops the walk",
       cat({item(6, 1, 0x03), item(4, 2, 0x44), Bytes{4, 9, 0x55, 0x55}}), 4, 64, 2,
       {0x44, 0x44}},
      {"the type only in the item past the end is absent",
       cat({item(6, 1, 0x03), Bytes{4, 9, 0x55, 0x55}}), 4, 64, -1, {}},
      {"a first item past the end is refused", Bytes{6, 3, 0x01, 0x02}, 6, 64, -1, {}},
      {"a single byte is refused", Bytes{6}, 6, 64, -1, {}},
      {"empty input is refused", Bytes{}, 6, 64, -1, {}},
      {"an absent type", cat({item(6, 1, 0x01), item(7, 1, 0x02)}), 3, 64, -1, {}},
      {"a zero-length value is present", cat({item(6, 1, 0x01), item(5, 0, 0)}), 5, 64, 0, {}},
      {"a zero-length value with no room is present", item(5, 0, 0), 5, 0, 0, {}},
      {"a trailing lone byte is ignored", cat({item(6, 1, 0x05), Bytes{7}}), 6, 64, 1, {0x05}},
      {"short consecutive items are joined too", cat({item(1, 3, 0x61), item(1, 2, 0x62)}), 1,
       64, 5, {0x61, 0x61, 0x61, 0x62, 0x62}},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte more than tlv_get is told about: it stays 0xEE unless the copy passes `cap`.
    Bytes out(c.cap + 1, 0xEE);
    int got = tlv_get(c.input.data(), c.input.size(), c.type, out.data(), c.cap);
    ASSERT_EQ(got, c.want);
    // A refused value may have been copied in part, so the content is compared only on success.
    if (got >= 0) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + got), c.value);
      EXPECT_EQ(out[c.cap], 0xEE) << "written past the capacity";
    }
  }
}

TEST(Tlv8, PutSplitsAtTwoHundredFiftyFiveAndReadsBack) {
  // Sizes on both sides of the item limit: 255 and 510 fill their last item exactly and must not
  // add an empty one, while 256 and 511 need a further item for one byte.
  for (size_t n : {size_t{0}, size_t{1}, size_t{254}, size_t{255}, size_t{256}, size_t{384},
                   size_t{510}, size_t{511}}) {
    SCOPED_TRACE(n);
    Bytes value(n);
    // The pattern repeats only after 256 bytes, so a second piece taken from the wrong offset
    // differs: value[0] is 1, value[255] is 250.
    for (size_t i = 0; i < n; ++i) value[i] = static_cast<uint8_t>(i * 7 + 1);
    // Three bytes for the item of type 6, the room tlv_size promises, and three spare bytes that
    // show an overrun.
    Bytes buf(3 + tlv_size(n) + 3, 0xEE);
    size_t len = 0;
    const uint8_t state = 2;
    tlv_put(buf.data(), &len, 6, &state, 1);
    // Starts at len 3, which checks that the item is appended and not written at the start of the
    // buffer.
    tlv_put(buf.data(), &len, 3, value.data(), n);
    ASSERT_EQ(len, 3 + tlv_size(n));
    EXPECT_EQ(buf[len], 0xEE);
    // Item headers: 255-byte items, then the rest (one empty item for an empty value).
    size_t at = 3, left = n;
    do {
      size_t piece = left > 255 ? 255 : left;
      ASSERT_EQ(buf[at], 3);
      ASSERT_EQ(buf[at + 1], piece);
      at += 2 + piece;
      left -= piece;
    } while (left > 0);
    EXPECT_EQ(at, len);
    // The extra byte gives an empty value a real buffer, and lets a result one byte too long show
    // as a wrong length.
    Bytes back(n + 1);
    ASSERT_EQ(tlv_get(buf.data(), len, 3, back.data(), back.size()), static_cast<int>(n));
    back.resize(n);
    EXPECT_EQ(back, value);
    // The first item must still read back after the second was appended behind it.
    uint8_t s = 0;
    EXPECT_EQ(tlv_get(buf.data(), len, 6, &s, 1), 1);
    EXPECT_EQ(s, 2);
  }
}

}  // namespace
