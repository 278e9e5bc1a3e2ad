// Reassembly of multi-frame messages: a table of frame sequences and what each yields.
#include "aa_reassembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using R = vyn::AaReassembly::Result;

// One feed() call and what it must return. The plaintext is filled with the step number, counted
// from 1.
struct Step {
  uint8_t channel;
  uint8_t flags;
  uint32_t total;
  uint32_t size;      // plaintext bytes (value = step number)
  // Since 0 stands for size, a step cannot ask for a non-empty plaintext with zero wire bytes.
  uint32_t wire;      // 0: same as size
  R result;
  // Compared only for kWhole; after any other result the output buffer must still be empty.
  uint32_t whole;     // size of the whole message when result is kWhole
};

struct Case {
  const char* name;
  bool authenticated;
  std::vector<Step> steps;
  // Searched for as a substring, so other output may surround it. Null means the output is not
  // checked, not that there must be none.
  const char* line;   // a line the sequence prints, or null
};

TEST(Reassembly, Table) {
  const uint8_t F = 0x01, L = 0x02, FL = 0x03, M = 0x00;
  // Worked numbers: 30 + 30 wire bytes meet an announced 60 although the message is 20 bytes,
  // while 10 + 10 against 50 is dropped. On one channel 8388607 + 1 is exactly 8 MiB and passes;
  // 8388607 + 2 is dropped together with the held part, so the LAST that follows finds nothing.
  // Two channels of 8388608 fill the 16777216 shared by all channels, so one more byte is dropped
  // until channel 1 completes and makes room.
  const Case cases[] = {
      {"whole frame", true, {{0, FL, 0, 10, 0, R::kWhole, 10}}, nullptr},
      {"first, two middles, last", true,
       {{3, F, 40, 10, 0, R::kStored, 0}, {3, M, 0, 10, 0, R::kStored, 0},
        {3, M, 0, 10, 0, R::kStored, 0}, {3, L, 0, 10, 0, R::kWhole, 40}},
       nullptr},
      {"fewer wire bytes than announced", true,
       {{3, F, 50, 10, 0, R::kStored, 0}, {3, L, 0, 10, 0, R::kDropped, 0}},
       "[AASession] channel 3 reassembled 20 wire bytes, phone announced 50: dropping\n"},
      {"more wire bytes than announced", true,
       {{3, F, 20, 10, 30, R::kStored, 0}, {3, L, 0, 10, 30, R::kWhole, 20}}, nullptr},
      {"wire bytes are compared, not plaintext", true,
       {{3, F, 60, 10, 30, R::kStored, 0}, {3, L, 0, 10, 30, R::kWhole, 20}}, nullptr},
      {"middles and last without first", true,
       {{5, M, 0, 4, 0, R::kStored, 0}, {5, M, 0, 4, 0, R::kStored, 0}, {5, L, 0, 4, 0, R::kWhole, 12}},
       nullptr},
      {"lone last", true, {{7, L, 0, 4, 0, R::kDropped, 0}},
       "[AASession] LAST fragment on channel 7 with no FIRST: dropping\n"},
      {"a new first discards the old part", true,
       {{3, F, 0, 10, 0, R::kStored, 0}, {3, F, 0, 6, 0, R::kStored, 0}, {3, L, 0, 1, 0, R::kWhole, 7}},
       nullptr},
      {"interleaved channels", true,
       {{6, F, 0, 100, 0, R::kStored, 0}, {9, F, 0, 7, 0, R::kStored, 0}, {6, M, 0, 100, 0, R::kStored, 0},
        {0, FL, 0, 3, 0, R::kWhole, 3}, {9, L, 0, 1, 0, R::kWhole, 8}, {6, L, 0, 50, 0, R::kWhole, 250}},
       nullptr},
      {"exactly 8 MiB held is accepted", true,
       {{6, F, 0, 8388607, 0, R::kStored, 0}, {6, M, 0, 1, 0, R::kStored, 0}, {6, L, 0, 0, 0, R::kWhole, 8388608}},
       nullptr},
      {"one byte more drops the partial message", true,
       {{6, F, 0, 8388607, 0, R::kStored, 0}, {6, M, 0, 2, 0, R::kDropped, 0},
        {6, L, 0, 3, 0, R::kDropped, 0}},
       "[AASession] Reassembly overflow on channel 6: dropping fragments.\n"},
      {"the limit is tested for whole frames too", true,
       {{6, F, 0, 8388600, 0, R::kStored, 0}, {6, FL, 0, 9, 0, R::kDropped, 0}, {6, L, 0, 1, 0, R::kDropped, 0}},
       "[AASession] Reassembly overflow on channel 6: dropping fragments.\n"},
      {"all channels together are capped", true,
       {{1, F, 0, 8388608, 0, R::kStored, 0}, {2, F, 0, 8388608, 0, R::kStored, 0},
        {3, F, 0, 1, 0, R::kDropped, 0}, {1, L, 0, 0, 0, R::kWhole, 8388608},
        {3, F, 0, 1, 0, R::kStored, 0}},
       "[AASession] Reassembly above 16777216 bytes on all channels: dropping the fragments of channel 3.\n"},
      {"before authentication only whole frames", false,
       {{0, FL, 0, 8, 0, R::kWhole, 8}, {0, F, 100, 8, 0, R::kRefused, 0}},
       "[AASession] Fragmented message on channel 0 before authentication: refused.\n"},
      {"before authentication a middle frame is refused", false, {{2, M, 0, 8, 0, R::kRefused, 0}}, nullptr},
      {"before authentication a last frame is refused", false, {{2, L, 0, 8, 0, R::kRefused, 0}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own object, so bytes held by one sequence cannot count towards the limits
    // of the next.
    vyn::AaReassembly r;
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      Bytes plain(s.size, static_cast<uint8_t>(i + 1));
      // Fresh for each step, so the emptiness check below sees only what this call wrote.
      Bytes message;
      R got = r.feed(s.channel, s.flags, s.total, s.wire ? s.wire : s.size, c.authenticated, plain, message);
      EXPECT_EQ(static_cast<int>(got), static_cast<int>(s.result));
      if (got == R::kWhole) {
        EXPECT_EQ(message.size(), s.whole);
      } else {
        EXPECT_TRUE(message.empty());
      }
    }
    // Ends the capture begun above. gtest allows one stdout capture at a time, so every pass must
    // get here before the next begins; the checks in the loop are EXPECTs, which do not return
    // early.
    std::string out = testing::internal::GetCapturedStdout();
    if (c.line != nullptr) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    // Recounts the held bytes from the parts themselves, because the running total could drift
    // from them after a drop or a completion. In the case that caps all channels, 8388608 bytes on
    // channel 2 and 1 on channel 3 remain: 8388609.
    uint64_t held = 0;
    for (const auto& kv : r.reassembly) held += kv.second.size();
    EXPECT_EQ(r.heldTotal(), held);
  }
}

// The table compares sizes only; this test checks the content, with fragments of different lengths
// so that a swap or a lost byte shows.
TEST(Reassembly, MessageBytesInOrder) {
  vyn::AaReassembly r;
  Bytes a = {1, 2}, b = {3}, c = {4, 5, 6}, m;
  EXPECT_EQ(r.feed(4, 0x01, 0, 2, true, a, m), R::kStored);
  EXPECT_EQ(r.feed(4, 0x00, 0, 1, true, b, m), R::kStored);
  EXPECT_EQ(r.feed(4, 0x02, 0, 3, true, c, m), R::kWhole);
  EXPECT_EQ(m, (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(r.heldTotal(), 0u);
  // A finished message must leave no entry in any of the three maps, not even an empty one, which
  // the byte total alone would not reveal.
  EXPECT_TRUE(r.reassembly.empty() && r.announcedTotal.empty() && r.wireBytes.empty());
}

// Long runs of fragmented messages on two channels at once, the fragments of different sizes and
// the caller's buffers reused as the session reuses them: every message comes out whole, with
// the bytes its fragments carried, in order, and nothing stays held.
TEST(Reassembly, InterleavedStreamsComeOutAsTheirFragmentsConcatenated) {
  vyn::AaReassembly r;
  Bytes plaintext, message;
  uint32_t seed = 7;
  // A linear congruential generator with a fixed seed: every run sees the same sequence, and the
  // unsigned product wraps by definition. Callers shift the value right because the low bits of
  // such a generator repeat quickly.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  // The message in progress on one channel: the bytes fed so far and the number of fragments still
  // to come.
  struct Open {
    Bytes expected;
    int left = 0;
  } open[2];
  const uint8_t channels[2] = {3, 6};
  int whole = 0;
  for (int step = 0; step < 3000; ++step) {
    const int k = static_cast<int>((next() >> 16) & 1);
    Open& o = open[k];
    uint8_t flags;
    if (o.left == 0) {
      o.expected.clear();
      // 1 to 12 fragments. A count of 1 makes a whole frame with both bits set; otherwise this
      // fragment is the FIRST.
      o.left = 1 + static_cast<int>((next() >> 16) % 12);
      flags = o.left == 1 ? 0x03 : 0x01;
    } else {
      flags = o.left == 1 ? 0x02 : 0x00;
    }
    // Up to 16384 bytes on channel 3 and 900 on channel 6. Twelve of the largest make 196608
    // bytes, far below the 8 MiB limit, so no drop is expected.
    const size_t n = 1 + (next() >> 16) % (k == 0 ? 16384 : 900);
    plaintext.resize(n);
    for (size_t i = 0; i < n; ++i) plaintext[i] = static_cast<uint8_t>(next() >> 24);
    // Recorded before feed() gets the buffer, so the expectation does not depend on what the call
    // leaves in it.
    o.expected.insert(o.expected.end(), plaintext.begin(), plaintext.end());
    --o.left;
    // A FIRST announces just 1 byte, which any fragment reaches, so the announced size never
    // causes a drop here.
    const R got = r.feed(channels[k], flags, flags == 0x01 ? 1 : 0, static_cast<uint32_t>(n), true,
                         plaintext, message);
    if (o.left > 0) {
      ASSERT_EQ(got, R::kStored) << step;
      continue;
    }
    ASSERT_EQ(got, R::kWhole) << step;
    // Compared as a bool so that a failure prints the two sizes instead of up to 196608 bytes.
    ASSERT_TRUE(message == o.expected) << "step " << step << ": " << message.size() << " bytes, "
                                       << o.expected.size() << " expected";
    ++whole;
  }
  // Messages average 6.5 fragments, so 3000 steps give roughly 460; the bound shows that the loop
  // really completed messages.
  EXPECT_GT(whole, 300);
  // The loop may stop in the middle of a message on either channel; exactly those bytes must still
  // be held.
  uint64_t unfinished = 0;
  for (const Open& o : open) unfinished += o.left > 0 ? o.expected.size() : 0;
  EXPECT_EQ(r.heldTotal(), unfinished);
}

}  // namespace
