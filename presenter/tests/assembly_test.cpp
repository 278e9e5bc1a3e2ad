// Cutting the FIFO's byte stream into access units, over every way the reads can split it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "assembly.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> g_units;  // what was dispatched
// The dispatch callback receives only a length, so collect finds the buffer through this pointer.
// It refers to the Harness built last and is valid only while that one lives.
AuAssembly* g_asm = nullptr;

// Copies the bytes at once, because every access unit is assembled in the same buffer.
void collect(uint32_t len) { g_units.emplace_back(g_asm->au, g_asm->au + len); }

// Owns the buffers and the assembly that works on them. The buffers are declared first because the
// initializer of the assembly takes their addresses. Building one clears the shared list of units,
// so a test needs its own Harness and only one at a time.
struct Harness {
  Bytes read_buf = Bytes(kReadBufferSize);
  Bytes au = Bytes(kAuBufferSize);
  AuAssembly a{read_buf.data(), au.data()};
  Harness() {
    a.dispatch = collect;
    g_asm = &a;
    g_units.clear();
    au_reset(&a);
  }
  // Feeds `data` in reads of at most `chunk` bytes, as the session loop does.
  void feed(const Bytes& data, size_t chunk) {
    size_t pos = 0;
    while (pos < data.size()) {
      size_t room = au_prepare_read(&a);
      // Each read is the smallest of the chunk, the reported room and the rest of the data: 9
      // bytes in chunks of 7 arrive as 7 and 2 when there is room.
      size_t n = std::min({chunk, room, data.size() - pos});
      std::memcpy(a.read_buf + a.filled, data.data() + pos, n);
      pos += n;
      au_feed(&a, n);
    }
  }
  void close() { au_writer_closed(&a); }
};

// NAL units by name; the start code is added by the stream builder.
Bytes nal(const std::string& kind) {
  // The low five bits of the first byte are the unit type: 0x67 gives 7 (SPS), 0x65 gives 5 (IDR
  // slice), 0x41 gives 1 (other slice) and 0x0c gives 12 (filler).
  if (kind == "AUD") return {0x09, 0xf0};
  if (kind == "SPS") return {0x67, 0x42, 0xc0, 0x1e, 0x95, 0xa0, 0x50, 0x7c};
  if (kind == "PPS") return {0x68, 0xce, 0x3c, 0x80};
  if (kind == "IDR") return {0x65, 0x88, 0x84, 0x21, 0x7e, 0x55, 0x55};   // first_mb 0
  if (kind == "P") return {0x41, 0x9a, 0x22, 0x4c, 0x3f};                // first_mb 0
  // first_mb is an Exp-Golomb number right after the header byte. 0x9a begins with a 1 bit, which
  // codes 0; 0x23 begins with 00100, which codes 3, so this slice continues a picture.
  if (kind == "P2") return {0x41, 0x23, 0x61, 0x11, 0x4d};               // first_mb > 0
  if (kind == "FILL") return {0x0c, 0xff, 0xff, 0xff, 0x80};
  if (kind == "SEI") return {0x06, 0x05, 0x01, 0x80};
  return {};
}

Bytes start_code(int len) { return len == 4 ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1}; }

struct Case {
  const char* name;
  std::vector<std::string> stream;            // units in order
  std::vector<std::vector<int>> expected;     // per dispatched access unit: indexes into stream
  Bytes prefix = {};                          // bytes before the first start code
  size_t cut_last = 0;                        // bytes cut off the end (writer closes mid-unit)
};

// An index missing from the expected lists is a unit that must be dropped, such as FILL at index 2
// in the filler case. The last list of a row is what closing the writer flushes out. In the final
// row the P unit loses 2 of its 5 bytes and is still dispatched with the remaining 3.
const Case kCases[] = {
    {"delimited access units",
     {"AUD", "SPS", "PPS", "IDR", "AUD", "P", "AUD"},
     {{0, 1, 2, 3}, {4, 5}, {6}}},
    {"stream that starts with its parameter sets",
     {"SPS", "PPS", "IDR", "AUD", "P", "AUD"},
     {{0, 1, 2}, {3, 4}, {5}}},
    {"two slices of one picture stay together",
     {"SPS", "PPS", "IDR", "P2", "P", "P2"},
     {{0, 1, 2, 3}, {4, 5}}},
    {"filler units never reach the access unit",
     {"AUD", "P", "FILL", "P2", "AUD", "P", "FILL"},
     {{0, 1, 3}, {4, 5}}},
    {"trailing first slice of a new picture at the writer's close",
     {"SPS", "PPS", "IDR", "P"},
     {{0, 1, 2}, {3}}},
    {"parameter sets after a picture start a new access unit",
     {"SPS", "PPS", "IDR", "SEI", "SPS", "PPS", "IDR"},
     {{0, 1, 2, 3}, {4, 5, 6}}},
    {"bytes before the first start code are dropped",
     {"SPS", "PPS", "IDR", "AUD"},
     {{0, 1, 2}, {3}},
     {0x12, 0x34, 0x00, 0x56}},
    {"writer closes in the middle of a unit",
     {"AUD", "IDR", "AUD", "P"},
     {{0, 1}, {2, 3}},
     {},
     2},
};

// The parameters are the index into kCases, the start code length and the largest read size.
class AssemblyTable : public ::testing::TestWithParam<std::tuple<size_t, int, size_t>> {};

TEST_P(AssemblyTable, DispatchesTheExpectedAccessUnits) {
  const Case& c = kCases[std::get<0>(GetParam())];
  int sc = std::get<1>(GetParam());
  size_t chunk = std::get<2>(GetParam());
  Bytes stream = c.prefix;
  std::vector<Bytes> with_sc;
  for (const auto& name : c.stream) {
    Bytes u = start_code(sc);
    Bytes body = nal(name);
    u.insert(u.end(), body.begin(), body.end());
    // Kept with its start code, since a dispatched access unit contains the start codes of its
    // units.
    with_sc.push_back(u);
    stream.insert(stream.end(), u.begin(), u.end());
  }
  stream.resize(stream.size() - c.cut_last);
  // The expected last unit is shortened like the stream, so both end at the same byte.
  with_sc.back().resize(with_sc.back().size() - c.cut_last);

  Harness h;
  h.feed(stream, chunk);
  h.close();
  // Fatal on a mismatch, because the loop below indexes g_units by the expected count.
  ASSERT_EQ(g_units.size(), c.expected.size()) << c.name;
  for (size_t i = 0; i < c.expected.size(); ++i) {
    Bytes want;
    for (int idx : c.expected[i]) want.insert(want.end(), with_sc[idx].begin(), with_sc[idx].end());
    EXPECT_EQ(g_units[i], want) << c.name << ": access unit " << i;
  }
}

// 8 cases, 2 start code lengths and 5 read sizes make 80 runs. Reads of 1 and 2 bytes split every
// start code, while 4096 takes each of these streams in one read.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssemblyTable,
    ::testing::Combine(::testing::Range<size_t>(0, sizeof kCases / sizeof kCases[0]),
                       ::testing::Values(3, 4), ::testing::Values(1, 2, 3, 7, 4096)),
    [](const auto& info) {
      return "case" + std::to_string(std::get<0>(info.param)) + "_sc" +
             std::to_string(std::get<1>(info.param)) + "_read" +
             std::to_string(std::get<2>(info.param));
    });

// A delimiter is passed on the moment its header byte arrives, without waiting for more input.
TEST(Assembly, DispatchesAtTheDelimitersHeaderByte) {
  Harness h;
  // A 7-byte IDR unit followed by a bare start code. Until the next header byte shows the type,
  // that unit could still belong to the same picture, so nothing is dispatched yet.
  Bytes s = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1};
  h.feed(s, 4096);
  EXPECT_TRUE(g_units.empty());
  h.feed({0x09}, 1);
  ASSERT_EQ(g_units.size(), 1u);
  EXPECT_EQ(g_units[0], Bytes(s.begin(), s.begin() + 7));
}

TEST(Assembly, OverflowWithoutStartCodeResyncs) {
  Harness h;
  testing::internal::CaptureStdout();
  // 0x55 never forms a start code, so 1000 bytes more than the buffer holds must force the resync.
  h.feed(Bytes(kReadBufferSize + 1000, 0x55), 4096);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("input overflow, resync"), std::string::npos);
  Bytes s = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x09, 0xf0};
  h.feed(s, 4096);
  ASSERT_EQ(g_units.size(), 1u);
  // The unit after the resync comes out whole, with none of the 0x55 bytes in front of it.
  EXPECT_EQ(g_units[0], Bytes(s.begin(), s.begin() + 7));
}

TEST(Assembly, AccessUnitLimitKeepsTheFullUnitAndDropsTheNext) {
  Harness h;
  Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e};
  Bytes idr = {0, 0, 0, 1, 0x65, 0x88};
  // The SPS takes 8 bytes, so the IDR unit is padded to kAuMax - 8 and the two fill the limit to
  // the byte.
  idr.resize(kAuMax - sps.size(), 0x55);  // exactly the limit together
  Bytes extra = {0, 0, 0, 1, 0x41, 0x23, 0x44};  // second slice of the same picture
  Bytes stream = sps;
  stream.insert(stream.end(), idr.begin(), idr.end());
  stream.insert(stream.end(), extra.begin(), extra.end());
  // The delimiter ends the access unit, so it is dispatched without closing the writer.
  stream.insert(stream.end(), {0, 0, 0, 1, 0x09, 0xf0});
  h.feed(stream, 4096);
  ASSERT_EQ(g_units.size(), 1u);
  EXPECT_EQ(g_units[0].size(), kAuMax);
  Bytes want = sps;
  want.insert(want.end(), idr.begin(), idr.end());
  EXPECT_EQ(g_units[0], want);
}

}  // namespace
