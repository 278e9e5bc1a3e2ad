// The cluster's calls: RLE32 bitmaps (checked against the test equipment's decoder), MOST strings
// in both forms, the UTF-8 decoding of malformed texts, and the payload of every call.
#include "cluster_encode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rle32_decode.h"

namespace {

using namespace vyn::cluster;

// One call as the sink received it. The payload is a copy, because the sink only gets a reference
// to it.
struct Captured {
  uint16_t fkt;
  Bytes payload;
  uint32_t tx;
};

// Records what the encoder sends instead of putting it on a bus. The encoder's settings are
// process-wide globals, so each test starts from the same values: UTF-16 texts, instance 0x1F and
// item 0.
class Calls : public ::testing::Test {
 protected:
  void SetUp() override {
    setCallSink([this](uint16_t f, const Bytes& p, uint32_t tx) { calls.push_back({f, p, tx}); });
    g_isoText = false;
    g_inst = 0x1F;
    g_item = 0;
  }
  void TearDown() override {
    // The sink captured this fixture's address, so it has to go before the fixture is destroyed; a
    // later call would otherwise write into a dead object.
    setCallSink(nullptr);
    g_isoText = false;
  }
  std::vector<Captured> calls;
};

// Expected wire form of one pixel: 0x11223344 gives 11 44 33 22. It shifts the bytes out by itself
// rather than through putArgb, so an error there cannot hide in the expectation.
Bytes px4(uint32_t p) { return {static_cast<uint8_t>(p >> 24), static_cast<uint8_t>(p),
                                static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p >> 16)}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Pixels that all differ, so the coder can find no run in them. The step changes red, green and
// blue at once; for up to 128 pixels the sum stays below the alpha byte, the last offset being 127
// * 0x010203 = 0x7FFF7D.
std::vector<uint32_t> distinct(size_t n, uint32_t base = 0xFF000000) {
  std::vector<uint32_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(base + static_cast<uint32_t>(i) * 0x010203u);
  return v;
}

TEST(Rle32, PacketsAndPadding) {
  const uint32_t a = 0x11223344, b = 0xFF00579C;
  // One literal more than a packet holds. The packets take 1 + 127 * 4 = 509 and 1 + 4 = 5 bytes,
  // together 514; 514 % 8 is 2, so six zero bytes bring the length to 520.
  std::vector<uint32_t> lit128 = distinct(128);
  Bytes lit128Bytes{127};
  for (size_t i = 0; i < 127; ++i) lit128Bytes = cat({lit128Bytes, px4(lit128[i])});
  lit128Bytes = cat({lit128Bytes, {1}, px4(lit128[127])});
  lit128Bytes.insert(lit128Bytes.end(), 8 - lit128Bytes.size() % 8, 0);

  std::vector<uint32_t> eight = distinct(8);
  // One header and 32 pixel bytes make 33, and seven zero bytes fill up to 40.
  Bytes eightBytes{8};
  for (uint32_t p : eight) eightBytes = cat({eightBytes, px4(p)});
  eightBytes.insert(eightBytes.end(), 7, 0);

  std::vector<uint32_t> pairs;  // eight runs of 2: 40 bytes, already a multiple of 8
  // The two colours alternate, since equal neighbouring pairs would join into one longer run. Each
  // run takes 5 bytes; the 40 bytes still get padding and end at 48.
  for (int i = 0; i < 8; ++i) pairs.insert(pairs.end(), 2, i % 2 ? a : b);
  Bytes pairsBytes;
  for (int i = 0; i < 8; ++i) pairsBytes = cat({pairsBytes, {0x82}, px4(i % 2 ? a : b)});
  pairsBytes.insert(pairsBytes.end(), 8, 0);

  struct Case {
    const char* name;
    std::vector<uint32_t> pixels;
    Bytes bytes;
  };
  // The cases sit at the packet limits. Of 128 equal pixels the last one is left over alone, and
  // as a run needs at least two it becomes a literal; with 129 the two left over form a run again.
  // Both give 10 bytes and six of padding.
  const Case cases[] = {
      {"three equal pixels", {a, a, a}, {0x83, 0x11, 0x44, 0x33, 0x22, 0, 0, 0}},
      {"eight different pixels", eight, eightBytes},
      {"empty picture", {}, Bytes(8, 0)},
      {"128 literals: 127 + 1", lit128, lit128Bytes},
      {"run of 127", std::vector<uint32_t>(127, b), cat({{0xFF}, px4(b), {0, 0, 0}})},
      {"run of 128: 127 + a literal", std::vector<uint32_t>(128, b),
       cat({{0xFF}, px4(b), {0x01}, px4(b), Bytes(6, 0)})},
      {"run of 129: 127 + 2", std::vector<uint32_t>(129, b),
       cat({{0xFF}, px4(b), {0x82}, px4(b), Bytes(6, 0)})},
      {"literal then run", {a, b, b}, cat({{0x01}, px4(a), {0x82}, px4(b), Bytes(6, 0)})},
      {"a length of a multiple of 8 gets 8 zero bytes", pairs, pairsBytes},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.bytes, rle32(c.pixels)) << c.name;
    EXPECT_EQ(0u, rle32(c.pixels).size() % 8) << c.name;
  }
}

// The 0xEE in front shows that flushLit appends and leaves earlier output alone. With nothing
// pending not even a header may appear.
TEST(Rle32, FlushLitWritesThePendingPacketOnly) {
  Bytes out{0xEE};
  std::vector<uint32_t> lit;
  flushLit(out, lit);
  EXPECT_EQ(Bytes{0xEE}, out);
  lit = {0x01020304, 0x05060708};
  flushLit(out, lit);
  EXPECT_EQ(cat({{0xEE, 2}, px4(0x01020304), px4(0x05060708)}), out);
  EXPECT_TRUE(lit.empty());
}

TEST(Rle32, DecodingGivesThePictureBack) {
  // The fixed seed makes a failing picture come back on the next run of the same build.
  std::mt19937 rng(26);
  std::vector<std::vector<uint32_t>> pictures;
  for (int k = 0; k < 20; ++k) {  // random pixels from a small palette: short runs everywhere
    // The 1 + keeps the picture from being empty; the empty one has its own case in
    // PacketsAndPadding.
    std::vector<uint32_t> p(1 + rng() % 3000);
    for (uint32_t& v : p) v = (rng() % 4) * 0x3F3F3F3Fu;
    pictures.push_back(p);
  }
  for (int k = 0; k < 5; ++k) {  // random full colours: mostly literals
    std::vector<uint32_t> p(1 + rng() % 1000);
    for (uint32_t& v : p) v = static_cast<uint32_t>(rng());
    pictures.push_back(p);
  }
  for (int k = 0; k < 20; ++k) {  // long runs with lengths around the packet limits
    std::vector<uint32_t> p;
    static const size_t kLens[] = {1, 2, 126, 127, 128, 129, 254, 255, 256, 1000};
    // Neighbouring stretches can draw the same colour and then merge, which gives run lengths
    // beyond those in the table.
    for (int r = 0; r < 12; ++r) p.insert(p.end(), kLens[rng() % 10], static_cast<uint32_t>(rng() % 3));
    pictures.push_back(p);
  }
  // 13420 equal pixels: 105 full runs of 127 and one of 85. The pixel bytes are zero like the
  // padding, so the decoder must tell the two apart by position.
  pictures.push_back(std::vector<uint32_t>(305 * 44, 0));  // a transparent top line
  for (const auto& p : pictures) {
    const Bytes b = rle32(p);
    std::vector<uint32_t> back;
    std::string why;
    // Fatal checks, because the comparison means nothing once decoding has failed.
    ASSERT_TRUE(vyn::sim::rle32Decode(b.data(), b.size(), &back, &why)) << why;
    ASSERT_EQ(p, back);
  }
}

TEST(MostString, StrasseInBothForms) {
  // The literal is split before the e because a hex escape takes every hex digit that follows, and
  // e is one.
  EXPECT_EQ((Bytes{0x01, 'S', 't', 'r', 'a', 0xDF, 'e', 0x00}), mostString("Stra\xC3\x9F" "e", true));
  EXPECT_EQ((Bytes{0x00, 0x00, 0x53, 0x00, 0x74, 0x00, 0x72, 0x00, 0x61, 0x00, 0xDF, 0x00, 0x65, 0x00, 0x00}),
            mostString("Stra\xC3\x9F" "e", false));
  // An empty text still carries its form byte and its terminator, two zero bytes in the UTF-16
  // form and one in the other.
  EXPECT_EQ((Bytes{0x00, 0x00, 0x00}), mostString("", false));
  EXPECT_EQ((Bytes{0x01, 0x00}), mostString("", true));
}

// The UTF-16 form has no surrogate pairs: a code point that needs more than one unit is replaced
// as a whole, so one emoji costs one character.
TEST(MostString, CodePointsBeyondSixteenBitsBecomeAQuestionMark) {
  const std::string emoji = "a\xF0\x9F\x98\x80" "b";  // U+1F600
  EXPECT_EQ((Bytes{0x00, 0x00, 'a', 0x00, 0x3F, 0x00, 'b', 0x00, 0x00}), mostString(emoji, false));
  EXPECT_EQ((Bytes{0x01, 'a', 0x3F, 'b', 0x00}), mostString(emoji, true));
  // The highest 16-bit code point still goes out as it is.
  EXPECT_EQ((Bytes{0x00, 0xFF, 0xFD, 0x00, 0x00}), mostString("\xEF\xBF\xBD", false));
}

TEST(MostString, IsoFormUsesIso8859_15Places) {
  struct Case {
    uint32_t cp;
    uint8_t byte;
  };
  const Case cases[] = {
      {0x20AC, 0xA4}, {0x0160, 0xA6}, {0x0161, 0xA8}, {0x017D, 0xB4}, {0x017E, 0xB8},
      {0x0152, 0xBC}, {0x0153, 0xBD}, {0x0178, 0xBE},
      // The Latin-1 signs whose places those took: no byte of their own.
      {0x00A4, 0x3F}, {0x00A6, 0x3F}, {0x00A8, 0x3F}, {0x00B4, 0x3F}, {0x00B8, 0x3F},
      {0x00BC, 0x3F}, {0x00BD, 0x3F}, {0x00BE, 0x3F},
      // Unchanged places.
      {'A', 'A'}, {0x7F, 0x7F}, {0x00A0, 0xA0}, {0x00A5, 0xA5}, {0x00A7, 0xA7}, {0x00DF, 0xDF},
      {0x00E9, 0xE9}, {0x00FF, 0xFF},
      // Nothing else has a place.
      {0x0080, 0x3F}, {0x009F, 0x3F}, {0x0100, 0x3F}, {0x0179, 0x3F}, {0x2013, 0x3F}, {0x1F600, 0x3F},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.byte, isoByte(c.cp)) << std::hex << c.cp;
    // The same row is also checked along the whole path. The euro becomes E2 82 AC, is decoded to
    // 0x20AC again and ends as 01 A4 00.
    const std::string utf8 = fromCps(&c.cp, 1);
    EXPECT_EQ((Bytes{0x01, c.byte, 0x00}), mostString(utf8, true)) << std::hex << c.cp;
  }
}

TEST(ToCps, MalformedTexts) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<uint32_t> cps;
  };
  // Two results worked out: C3 28 gives (3 << 6) | 0x28 = 0xE8, and E2 'b' 'c' gives 0x2000 |
  // (0x22 << 6) | 0x23 = 0x28A3. The text with the zero byte passes its length, as the string
  // would otherwise end at that byte.
  const Case cases[] = {
      {"ascii", "Ab1", {'A', 'b', '1'}},
      {"two, three and four bytes", "\xC3\x9F\xE2\x82\xAC\xF0\x9F\x98\x80", {0xDF, 0x20AC, 0x1F600}},
      {"stray continuation bytes are skipped", "\x80" "a\xBF" "b", {'a', 'b'}},
      {"0xFF and 11111xxx leads are skipped", "\xFF" "a\xF8\xFC" "b", {'a', 'b'}},
      {"continuation bits are not checked", "\xC3\x28", {0xE8}},
      {"two bytes cut at the end", "ab\xC3", {'a', 'b'}},
      {"three bytes cut at the end", "ab\xE2\x82", {'a', 'b'}},
      {"four bytes cut at the end: the rest is dropped", "a\xF0\x9F\x98", {'a'}},
      {"any following bytes are taken", "a\xE2" "bc", {'a', 0x28A3}},
      {"a lead too near the end drops the rest", "a\xE2" "b", {'a'}},
      {"the largest four-byte lead", "\xF7\xBF\xBF\xBF", {0x1FFFFF}},
      {"an embedded zero byte is a code point", std::string("a\0b", 3), {'a', 0, 'b'}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.cps, toCps(c.in)) << c.name;
}

TEST(ToCps, FromCpsEncodesBackToTheSameCodePoints) {
  // The values lie on both sides of each change of length, 0x7F and 0x80 for example. The last one
  // is beyond Unicode but fits four bytes, so it must survive too.
  const std::vector<uint32_t> cps{'a', 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF, 0x1FFFFF};
  const std::string s = fromCps(cps.data(), cps.size());
  EXPECT_EQ(1u + 1 + 2 + 2 + 3 + 3 + 4 + 4 + 4, s.size());
  EXPECT_EQ(cps, toCps(s));
}

TEST(Put, SixteenBitsHighByteFirstAndPixelsAlphaBlueGreenRed) {
  Bytes out;
  put16(out, 0x1234);
  put16(out, 0x12345);  // only the low 16 bits
  put16(out, -1);
  putArgb(out, 0xAA112233);
  EXPECT_EQ((Bytes{0x12, 0x34, 0x23, 0x45, 0xFF, 0xFF, 0xAA, 0x33, 0x22, 0x11}), out);
}

TEST_F(Calls, PayloadOfEveryCall) {
  visible(0x1F, true);
  visible(0x20, false);
  clearInst(0x23);
  lineWidth(0x1F, 6);
  colour(0x1F, 2);
  text(0x1A, "Hanau");
  // The form is read at each call, so the two equal texts on either side of this line come out
  // differently.
  g_isoText = true;
  text(0x0110, "Hanau");
  // Must be fatal: the loop below indexes want by the number of calls, and more than seven would
  // read past the table.
  ASSERT_EQ(7u, calls.size());
  struct Want {
    uint16_t fkt;
    Bytes payload;
  };
  const Want want[] = {
      {0x204, {0x00, 0x1F, 0x01}},
      {0x204, {0x00, 0x20, 0x00}},
      {0x220, {0x00, 0x23}},
      {0x219, {0x00, 0x1F, 0x06}},
      {0x21B, {0x00, 0x1F, 0x02}},
      {0x210, {0x00, 0x1A, 0x00, 0, 'H', 0, 'a', 0, 'n', 0, 'a', 0, 'u', 0, 0}},
      {0x210, {0x01, 0x10, 0x01, 'H', 'a', 'n', 'a', 'u', 0x00}},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(want[i].fkt, calls[i].fkt) << i;
    EXPECT_EQ(want[i].payload, calls[i].payload) << i;
    EXPECT_EQ(4u, calls[i].tx) << i;
  }
}

TEST_F(Calls, PolylineGoesToTheCurrentInstanceAndAdvancesTheItem) {
  g_inst = 0x23;
  g_item = 128;
  ASSERT_TRUE(sendPolyline({{116, 140}, {-24, 14}}, 3));
  ASSERT_TRUE(sendPolyline({{1, 2}}, 2));
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(0x21D, calls[0].fkt);
  EXPECT_EQ(4u, calls[0].tx);
  // The item 128 goes out as 00 80. Negative coordinates are sent as two's complement, so -24
  // becomes FF E8.
  EXPECT_EQ((Bytes{0x00, 0x23, 0x00, 0x80, 3, 2, 0x00, 0x74, 0x00, 0x8C, 0xFF, 0xE8, 0x00, 0x0E}), calls[0].payload);
  EXPECT_EQ((Bytes{0x00, 0x23, 0x00, 0x81, 2, 1, 0x00, 0x01, 0x00, 0x02}), calls[1].payload);
  EXPECT_EQ(130u, g_item);
}

TEST_F(Calls, PolylineOfMoreThan255PointsIsNotSent) {
  std::vector<Pt> pts(255, Pt{3, 4});
  ASSERT_TRUE(sendPolyline(pts, 2));
  ASSERT_EQ(1u, calls.size());
  // Six bytes of header, then four per point; the count is the byte at index 5.
  EXPECT_EQ(6u + 4 * 255, calls[0].payload.size());
  EXPECT_EQ(255, calls[0].payload[5]);

  // 256 is the first count that does not fit and would wrap to 0 in the count byte.
  pts.push_back(Pt{5, 6});
  testing::internal::CaptureStdout();
  EXPECT_FALSE(sendPolyline(pts, 2));
  EXPECT_EQ("[cluster] polyline of 256 points not sent (at most 255)\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(1u, calls.size());
  EXPECT_EQ(1u, g_item);  // the refused one took no item number
}

TEST_F(Calls, PayloadsTheCallersSendThemselves) {
  EXPECT_EQ((Bytes{0x00, 0x04, 0x00, 0x05}), swapPayload(0x04, 0x05));
  EXPECT_EQ((Bytes{0x00, 0x35, 0x00, 0x00, 0x00, 0xCC, 0x02}), barPayload(0x35, 204));
  EXPECT_EQ((Bytes{0x00, 0x17, 0x01}), imageSizePayload(0x17));
  const Bytes rle = rle32({0xFF000000, 0xFF000000});
  // The bitmap number 200 is the last header byte, 0xC8, directly in front of the RLE bytes.
  EXPECT_EQ(cat({{0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0xC8}, rle}),
            addBitmapPayload(0x18, 200, rle));
  sendCall(0x20E, swapPayload(0x04, 0x05), 4);
  sendCall(0xC05, addBitmapPayload(0x19, 1, rle), 1);
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(0x20E, calls[0].fkt);
  EXPECT_EQ(1u, calls[1].tx);
}

TEST(CallSink, WithoutASinkCallsAreDropped) {
  setCallSink(nullptr);
  visible(1, true);  // nothing to see, nothing to crash
  // This test has no fixture to reset the globals, so it compares with the item number it finds.
  // The number advances even though the call reaches nobody.
  uint32_t item = g_item;
  EXPECT_TRUE(sendPolyline({{0, 0}, {1, 1}}, 2));
  EXPECT_EQ(item + 1, g_item);
}

}  // namespace
