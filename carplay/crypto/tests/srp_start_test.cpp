// srp_start on values a test fixes: b is drawn again while B would start with a zero byte, and a
// generator that keeps giving such values ends in -1 instead of a hang.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cp_crypto.h"
#include "crypto_test_support.h"

namespace {

using vyn::test::Bytes;
using vyn::test::unhex;

const Bytes kSalt = unhex("0102030405060708090a0b0c0d0e0f10");
// For "Pair-Setup" / "6172" with that salt: B = k v + g^b starts with a zero byte for the first b
// and does not for the second.
const Bytes kZeroB = unhex("c628b669ea741b6730b200cbf70053ad52d4c7f9683e9b548efac01bb3b3b680");
const Bytes kGoodB = unhex("c02c0b965e023abee808f2b548d8d5193a8b5229be6f3121a6f16e2d41a449b3");

// Hands out the values in order, the last one again when they run out.
struct Draws {
  std::vector<Bytes> values;
  size_t taken = 0;
  static void draw(void* ctx, uint8_t* buf, size_t len) {
    auto* d = static_cast<Draws*>(ctx);
    const Bytes& v = d->values[d->taken < d->values.size() ? d->taken : d->values.size() - 1];
    ASSERT_EQ(len, v.size());
    memcpy(buf, v.data(), len);
    ++d->taken;
  }
};

TEST(SrpStart, DrawsBAgainWhileBStartsWithZero) {
  srp_state st;
  Draws d{{kSalt, kZeroB, kGoodB}};
  ASSERT_EQ(srp_start_drawn(&st, "Pair-Setup", "6172", &Draws::draw, &d), 0);
  EXPECT_EQ(d.taken, 3u);
  EXPECT_EQ(Bytes(st.salt, st.salt + 16), kSalt);
  EXPECT_EQ(Bytes(st.b, st.b + 32), kGoodB);
  EXPECT_NE(st.B[0], 0);
  EXPECT_STREQ(st.user, "Pair-Setup");

  // The first value alone keeps giving a zero first byte: refused after a bounded number of draws.
  Draws stuck{{kSalt, kZeroB}};
  EXPECT_EQ(srp_start_drawn(&st, "Pair-Setup", "6172", &Draws::draw, &stuck), -1);
  EXPECT_EQ(stuck.taken, 1u + 64u);
}

TEST(SrpStart, FreshValuesEachTimeAndTheUserNameKeptToThirtyOne) {
  srp_state a, b;
  const std::string longName(40, 'u');
  ASSERT_EQ(srp_start(&a, longName.c_str(), "6172"), 0);
  ASSERT_EQ(srp_start(&b, "Pair-Setup", "6172"), 0);
  EXPECT_EQ(std::string(a.user), longName.substr(0, 31));
  EXPECT_NE(Bytes(a.salt, a.salt + 16), Bytes(b.salt, b.salt + 16));
  EXPECT_NE(Bytes(a.b, a.b + 32), Bytes(b.b, b.b + 32));
  EXPECT_NE(a.B[0], 0);
  EXPECT_NE(b.B[0], 0);
}

}  // namespace
