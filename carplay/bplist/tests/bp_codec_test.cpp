// Property lists on their own: byte vectors of the encoder and decoder, text conversion,
// refusals, the node cap, look-ups and the printer.
#include <gtest/gtest.h>

#include <cmath>

#include "bp_test_util.h"
#include "cp_bplist.h"

namespace {

using namespace bptest;

// Owns one root node for the length of a scope. Nodes attached with bp_add or bp_set belong to
// their parent, so only a root goes into a Tree; wrapping a child as well would free it twice. A
// null root is fine, since bp_free accepts null, so a refused decode can be wrapped before it is
// checked.
struct Tree {
  bp_node* n;
  explicit Tree(bp_node* node) : n(node) {}
  ~Tree() { bp_free(n); }
  // Copying is ruled out because two owners of one root would both free it.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
};

Bytes ascii(const char* text) { return Bytes(text, text + std::strlen(text)); }

// Takes `a` by value, so the bytes are appended to a copy and the caller's vector stays as it was.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Objects of one node each: what the encoder writes, and what decoding those bytes and encoding
// the result again gives.
TEST(BpCodec, ObjectBytes) {
  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer. The node is made only
    // when its case runs, so the table owns no nodes and the Tree in the loop frees each one.
    bp_node* (*make)();
    Bytes object;
    const char* canon;  // the decoded tree
  };
  // An integer marker's low digit is the power of two of its width: 255 fits 0x10 (one byte), 256
  // needs 0x11 (two). For strings and data the low digit is the length itself up to 14; 15 means
  // that an integer object with the length follows, hence 5F 10 0F for 15 characters. The emoji is
  // U+1F697: less 0x10000 that leaves 0xF697, whose upper ten bits 0x3D give D83D and lower ten
  // bits 0x297 give DE97.
  const Case cases[] = {
      {"false", [] { return bp_bool(0); }, {0x08}, "F"},
      {"true from any non-zero", [] { return bp_bool(7); }, {0x09}, "T"},
      {"0", [] { return bp_int(0); }, {0x10, 0x00}, "i0"},
      {"255", [] { return bp_int(255); }, {0x10, 0xFF}, "i255"},
      {"256", [] { return bp_int(256); }, {0x11, 0x01, 0x00}, "i256"},
      {"65536", [] { return bp_int(65536); }, {0x12, 0x00, 0x01, 0x00, 0x00}, "i65536"},
      {"2^32", [] { return bp_int(1ll << 32); }, {0x13, 0, 0, 0, 1, 0, 0, 0, 0}, "i4294967296"},
      {"-1 as an 8-byte signed integer", [] { return bp_int(-1); },
       {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "i-1"},
      {"smallest signed", [] { return bp_int(INT64_MIN); }, {0x13, 0x80, 0, 0, 0, 0, 0, 0, 0},
       "i-9223372036854775808"},
      {"2^63 unsigned as 16 bytes", [] { return bp_uint(1ull << 63); },
       {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}, "i9223372036854775808"},
      {"2^64-1 unsigned", [] { return bp_uint(~0ull); },
       {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "i18446744073709551615"},
      {"small unsigned is an ordinary integer", [] { return bp_uint(5); }, {0x10, 0x05}, "i5"},
      {"real", [] { return bp_real(-1.0); }, {0x23, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0},
       "rbff0000000000000"},
      {"14 ASCII bytes", [] { return bp_str("abcdefghijklmn"); },
       cat({0x5E}, ascii("abcdefghijklmn")), "s6162636465666768696a6b6c6d6e"},
      {"15 ASCII bytes", [] { return bp_str("abcdefghijklmno"); },
       cat({0x5F, 0x10, 0x0F}, ascii("abcdefghijklmno")), "s6162636465666768696a6b6c6d6e6f"},
      {"empty string", [] { return bp_str(""); }, {0x50}, "s"},
      {"U+00E9", [] { return bp_str("\xC3\xA9"); }, {0x61, 0x00, 0xE9}, "sc3a9"},
      {"euro sign", [] { return bp_str("\xE2\x82\xAC"); }, {0x61, 0x20, 0xAC}, "se282ac"},
      {"emoji as a surrogate pair", [] { return bp_str("\xF0\x9F\x9A\x97"); },
       {0x62, 0xD8, 0x3D, 0xDE, 0x97}, "sf09f9a97"},
      {"empty data", [] { return bp_data("", 0); }, {0x40}, "d"},
      {"data", [] { return bp_data("\x01\x02\x03", 3); }, {0x43, 1, 2, 3}, "d010203"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t(c.make());
    Bytes file = encode(t.n);
    // The comparison goes through hex text so that a failure shows readable bytes. Both
    // temporaries from raw live until the statement ends, which keeps the data pointer valid.
    EXPECT_EQ(hex(file.data(), file.size()), hex(raw({c.object}).data(), raw({c.object}).size()));
    Tree back(decode(raw({c.object})));
    ASSERT_NE(back.n, nullptr);
    EXPECT_EQ(canon(back.n), c.canon);
    // Encoding the decoded tree must give the same bytes, so details that canon may not show, such
    // as the chosen integer width, are held too.
    EXPECT_EQ(encode(back.n), file);
  }
}

TEST(BpCodec, EmptyDictionaryIsFortyTwoBytes) {
  Tree d(bp_dict());
  // Written out by hand instead of through raw, so the layout is checked independently of that
  // helper: 8 header bytes, the object D0, one offset-table entry (8, where D0 lies) and a 32-byte
  // trailer. The trailer holds six zeros, offset size 1, reference size 1, then three 8-byte
  // numbers: 1 object, top object 0, table at 9. Together 8 + 1 + 1 + 32 = 42.
  Bytes want = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xD0, 0x08, 0, 0, 0, 0, 0, 0, 1, 1,
                0,   0,   0,   0,   0,   0,   0,   1,   0,    0,    0, 0, 0, 0, 0, 0, 0, 0,
                0,   0,   0,   0,   0,   9};
  EXPECT_EQ(encode(d.n), want);
}

TEST(BpCodec, ContainersAndReferences) {
  Tree d(bp_dict());
  bp_set(d.n, "k", bp_int(1));
  // bp_set hands back the node it attached, so the array can be filled while the dictionary
  // already owns it.
  bp_node* a = bp_set(d.n, "list", bp_array());
  bp_add(a, bp_bool(1));
  bp_add(a, bp_str("x"));
  // Objects: 0 dict, 1 "k", 2 "list", 3 1, 4 array, 5 true, 6 "x".
  Bytes want = raw({{0xD2, 1, 2, 3, 4}, {0x51, 'k'}, {0x54, 'l', 'i', 's', 't'}, {0x10, 1},
                    {0xA2, 5, 6}, {0x09}, {0x51, 'x'}});
  // In the dictionary object all key references come before all value references: D2, then 1 2 for
  // the keys, then 3 4 for the values.
  EXPECT_EQ(encode(d.n), want);
  Tree back(decode(want));
  EXPECT_EQ(canon(back.n), canon(d.n));
}

TEST(BpCodec, ReferenceAndOffsetSizes) {
  struct Case {
    uint32_t elements;  // integers in one array
    uint32_t data;      // bytes of one data object after them (0: none)
    // Expected widths in bytes of an object reference and of an offset-table entry.
    unsigned rsize, osize;
  };
  // The root counts as an object: 254 elements make 255 objects and keep one-byte references, 255
  // make 256 and need two. Reference width goes from 2 to 4, while an offset may take 3 bytes.
  // With 65600 data bytes the objects themselves all start below offset 20, but the table starts
  // at 65625, so the offset width has to cover the table's position as well.
  for (Case c : {Case{254, 0, 1, 2}, Case{255, 0, 2, 2}, Case{3, 60000, 1, 2},
                 Case{3, 65600, 1, 3}, Case{70000, 0, 4, 3}}) {
    SCOPED_TRACE(c.elements);
    Tree a(bp_array());
    for (uint32_t i = 0; i < c.elements; ++i) bp_add(a.n, bp_int(i));
    // The string is gone when this statement ends, so the later encode relies on the node holding
    // its own copy of the bytes.
    if (c.data) bp_add(a.n, bp_data(std::string(c.data, 'z').data(), c.data));
    Bytes b = encode(a.n);
    // Keeps the subtraction of 32 below from wrapping around if encoding returned nothing.
    ASSERT_GT(b.size(), 40u);
    const uint8_t* t = b.data() + b.size() - 32;
    EXPECT_EQ(t[6], c.osize);
    EXPECT_EQ(t[7], c.rsize);
    Tree back(decode(b));
    ASSERT_NE(back.n, nullptr);
    EXPECT_EQ(back.n->count, a.n->count);
    EXPECT_EQ(canon(back.n), canon(a.n));
  }
}

// Text the encoder is given that is no UTF-8 becomes U+FFFD, one for each maximal part of a
// sequence; what the decoder writes is always UTF-8, never a surrogate half.
TEST(BpCodec, TextConversion) {
  struct Case {
    const char* name;
    const char* utf8;
    std::vector<uint16_t> units;
    const char* back;  // UTF-8 after decoding
  };
  // How many U+FFFD appear depends on how far a sequence was still valid. F0 9F 9A is a good start
  // of a four-byte character, so it gives one when cut short. In ED A0 80 the A0 may not follow
  // ED, so each of the three bytes gives its own. U+10FFFF is the highest code point and gives the
  // highest pair, DBFF DFFF.
  const Case cases[] = {
      {"lone continuation byte", "\x80", {0xFFFD}, "\xEF\xBF\xBD"},
      {"cut two-byte sequence", "a\xC3", {'a', 0xFFFD}, "a\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", {0xFFFD, 0xFFFD}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate half in UTF-8", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD},
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD},
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut four-byte sequence", "\xF0\x9F\x9A" "x", {0xFFFD, 'x'}, "\xEF\xBF\xBDx"},
      {"last plane", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
      {"mixed", "caf\xC3\xA9 \xE8\xBB\x8A\xF0\x9F\x9A\x97", {'c', 'a', 'f', 0xE9, ' ', 0x8ECA, 0xD83D, 0xDE97},
       "caf\xC3\xA9 \xE8\xBB\x8A\xF0\x9F\x9A\x97"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree s(bp_str(c.utf8));
    // Putting the count into the marker works only below 15 units, as 15 would announce a separate
    // count object; the longest case here has 8.
    Bytes obj = {static_cast<uint8_t>(0x60 | c.units.size())};
    for (uint16_t u : c.units) put_be(&obj, u, 2);
    EXPECT_EQ(encode(s.n), raw({obj}));
    Tree back(decode(raw({obj})));
    ASSERT_NE(back.n, nullptr);
    EXPECT_EQ(std::string(back.n->text, back.n->count), c.back);
    // The node's count is in UTF-8 bytes without the terminator, not in UTF-16 units: a lone
    // U+FFFD is one unit but counts 3.
    EXPECT_EQ(back.n->count, std::strlen(c.back));
  }
  // UTF-16 the phone might send with a half missing.
  const struct {
    std::vector<uint16_t> units;
    const char* utf8;
  } halves[] = {
      {{0xD83D}, "\xEF\xBF\xBD"},
      {{0xDE97, 'a'}, "\xEF\xBF\xBD" "a"},
      {{0xD83D, 'A'}, "\xEF\xBF\xBD" "A"},
      {{0xD83D, 0xD83D, 0xDE97}, "\xEF\xBF\xBD\xF0\x9F\x9A\x97"},
  };
  // A high half that no low half follows is replaced alone, and the unit after it is read afresh.
  // So D83D 'A' keeps its 'A', and in D83D D83D DE97 the second D83D still pairs with DE97.
  for (const auto& h : halves) {
    Bytes obj = {static_cast<uint8_t>(0x60 | h.units.size())};
    for (uint16_t u : h.units) put_be(&obj, u, 2);
    Tree back(decode(raw({obj})));
    ASSERT_NE(back.n, nullptr);
    EXPECT_EQ(std::string(back.n->text, back.n->count), h.utf8);
  }
}

TEST(BpCodec, DecodedKinds) {
  struct Case {
    const char* name;
    Bytes object;
    const char* canon;
    uint32_t isUnsigned;
  };
  // Integers of 1, 2 and 4 bytes are read as unsigned, those of 8 bytes as signed, and of 16 bytes
  // only the last 8 count, with the unsigned flag set if their top bit is set. That is why four FF
  // bytes give 4294967295 and not -1. The float 3FC00000 is 1.5, which as a double is
  // 3FF8000000000000.
  const Case cases[] = {
      {"16-byte integer with bit 63", {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 1},
       "i9223372036854775809", 1},
      {"16-byte integer takes its last 8 bytes", {0x14, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 7},
       "i7", 0},
      {"8-byte integer with bit 63 is negative", {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
       "i-2", 0},
      {"4-byte integer", {0x12, 0xFF, 0xFF, 0xFF, 0xFF}, "i4294967295", 0},
      {"float widened", {0x22, 0x3F, 0xC0, 0, 0}, "r3ff8000000000000", 0},
      {"date as its seconds", {0x33, 0x41, 0xC0, 0, 0, 0, 0, 0, 0}, "r41c0000000000000", 0},
      {"ASCII string with a count object", cat({0x5F, 0x10, 0x03}, ascii("abc")), "s616263", 0},
      {"count in 8 bytes", cat({0x4F, 0x13, 0, 0, 0, 0, 0, 0, 0, 2}, {7, 8}), "d0708", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree n(decode(raw({c.object})));
    ASSERT_NE(n.n, nullptr);
    EXPECT_EQ(canon(n.n), c.canon);
    // The flag is read only from integer nodes; for other kinds the expected value is 0.
    EXPECT_EQ(n.n->type == BP_INT ? n.n->isUnsigned : 0u, c.isUnsigned);
  }
  // The 16-byte one encodes as 16 bytes again; the negative 8-byte one as 8 bytes.
  Tree u(decode(raw({cases[0].object})));
  // The 64 bits in ival would also fit a negative number; isUnsigned is what makes the encoder
  // choose the 16-byte form. The cases are picked by position, so a new row placed ahead of them
  // changes what is tested here.
  EXPECT_EQ(encode(u.n), raw({cases[0].object}));
  Tree s(decode(raw({cases[2].object})));
  EXPECT_EQ(encode(s.n), raw({cases[2].object}));
}

Bytes nested_arrays(int levels) {
  bp_node* root = bp_array();
  bp_node* at = root;
  // bp_add returns the child just attached, so `at` moves one level down each time. The root is
  // level one, which is why the loop starts at 1.
  for (int i = 1; i < levels; ++i) at = bp_add(at, bp_array());
  Bytes b = encode(root);
  bp_free(root);
  return b;
}

// A chain of `levels` arrays each naming the next one twice, ending in true: 2^(levels+1) - 1
// nodes from 4 * levels + 42 bytes.
Bytes doubling_dag(unsigned levels) {
  // Object i names object i + 1 twice, and the last object is the single true. References are one
  // byte each, so the chain has to stay short enough for its numbers and offsets to fit a byte.
  std::vector<Bytes> objs;
  for (unsigned i = 0; i < levels; ++i)
    objs.push_back({0xA2, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 1)});
  objs.push_back({0x09});
  return raw(objs);
}

// A list whose top object is the very last byte of the input (the low byte of the trailer's table
// offset, made equal to `marker` by a filler object in front), so that what the marker announces
// lies past the end.
Bytes marker_at_end(uint8_t marker) {
  // The header (8), the filler and the object true (1) must end exactly at `marker`, because that
  // is where the table begins. For 0x13, which is 19, the filler is 10 bytes, the table sits at 19
  // and 20, the input is 53 bytes long, and object 1 is redirected to offset 52. The marker must
  // be above 9 to leave room for a filler, and at most 222 so that the offset marker + 33 fits one
  // byte.
  size_t filler = marker - 9u;  // header and the object true before the table
  // The filler is a well-formed data object: one marker byte for up to 14 bytes of content, else
  // three bytes of marker and length, hence the 3 subtracted.
  Bytes f = filler - 1 < 15 ? Bytes{static_cast<uint8_t>(0x40 | (filler - 1))}
                            : Bytes{0x4F, 0x10, static_cast<uint8_t>(filler - 3)};
  f.resize(filler, 0x11);
  Trailer t;
  // Decoding has to start at object 1, the redirected one; object 0 is the harmless filler.
  t.top = 1;
  Bytes b = raw({f, {0x09}}, t);
  b[marker + 1] = static_cast<uint8_t>(b.size() - 1);  // the second offset-table entry
  EXPECT_EQ(b.back(), marker);
  return b;
}

TEST(BpCodec, Refusals) {
  Bytes one = raw({{0x09}});
  // At 41 bytes this still passes the minimum length. The trailer is then read one byte too early,
  // so its offset size comes out as 0.
  Bytes cut_trailer(one.begin(), one.end() - 1);
  Bytes short_input(one.begin(), one.begin() + 39);
  Bytes magic = one;
  magic[7] = '1';
  Trailer t;
  struct Case {
    const char* name;
    Bytes input;
  };
  // Each use changes one trailer field of a 44-byte file with two objects that is otherwise well
  // formed, so the refusal comes from that field. Its table starts at 10, so 35 one-byte entries
  // would end at 45.
  auto trailer = [](auto f) {
    Trailer t;
    f(t);
    return raw({{0x09}, {0x08}}, t);
  };
  // Several counts are chosen to look harmless once cut to 32 bits. 0x80000001 dictionary entries
  // need twice as many references, which wraps to 2, just the two bytes present. The 8-byte count
  // 0x100000001 would be cut to 1, and one data byte follows. The bad value after good entries
  // makes the decoder give up with a partly built dictionary, which it must free.
  std::vector<Case> cases = {
      {"shorter than 40 bytes", short_input},
      {"another magic", magic},
      {"a truncated trailer", cut_trailer},
      {"offset size 0", trailer([](Trailer& t) { t.osize = 0; })},
      {"offset size 9", trailer([](Trailer& t) { t.osize = 9; })},
      {"reference size 0", trailer([](Trailer& t) { t.rsize = 0; })},
      {"reference size 9", trailer([](Trailer& t) { t.rsize = 9; })},
      {"table offset at the end", trailer([](Trailer& t) { t.table = 54; })},
      {"table offset of 2^32", trailer([](Trailer& t) { t.table = 1ll << 32; })},
      {"more objects than the table holds", trailer([](Trailer& t) { t.objects = 35; })},
      {"top object beyond the count", trailer([](Trailer& t) { t.top = 2; })},
      {"an offset beyond the input", [] { Bytes b = raw({{0x09}}); b[9] = 200; return b; }()},
      {"null", raw({{0x00}})},
      {"fill", raw({{0x0F}})},
      {"32-byte integer", raw({cat({0x15}, Bytes(32, 1))})},
      {"integer past the end", marker_at_end(0x13)},
      {"real past the end", marker_at_end(0x23)},
      {"count object past the end", marker_at_end(0x5F)},
      {"2-byte real", raw({{0x21, 1, 2}})},
      {"uid", raw({{0x80, 1}})},
      {"set", raw({{0xC1, 0}, {0x09}})},
      {"unused marker", raw({{0x70}})},
      {"data past the end", marker_at_end(0x45)},
      {"UTF-16 past the end", marker_at_end(0x63)},
      {"references past the end", marker_at_end(0xA3)},
      {"array count near 2^32 over a tiny input", raw({{0xAF, 0x12, 0xFF, 0xFF, 0xFF, 0xF0, 0}})},
      {"data count near 2^32", raw({{0x4F, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 1}})},
      {"dictionary count near 2^31", raw({{0xDF, 0x12, 0x80, 0, 0, 1, 0, 0}})},
      {"count beyond 32 bits", raw({{0x4F, 0x13, 0, 0, 0, 1, 0, 0, 0, 1, 0xAA}})},
      {"count object of 16 bytes", raw({cat({0x4F, 0x14}, Bytes(16, 0))})},
      {"count object that is no integer", raw({{0x5F, 0x23, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"reference beyond the count", raw({{0xA1, 5}})},
      {"an integer key", raw({{0xD1, 1, 2}, {0x10, 1}, {0x51, 'x'}})},
      {"a data key", raw({{0xD1, 1, 2}, {0x41, 'k'}, {0x51, 'x'}})},
      {"a bad value after good entries", raw({{0xD2, 1, 1, 2, 3}, {0x51, 'k'}, {0x09}, {0x00}})},
      {"34 levels of arrays", nested_arrays(34)},
      {"a doubling chain beyond the node cap", doubling_dag(5)},
      {"a doubling chain of 2^33 nodes", doubling_dag(32)},
  };
  // One 1000-byte data object named by 40 references: 40000 bytes of copies from 1090 bytes.
  std::vector<Bytes> bomb = {Bytes{0xAF, 0x10, 40}, cat({0x4F, 0x11, 0x03, 0xE8}, Bytes(1000, 7))};
  for (int i = 0; i < 40; ++i) bomb[0].push_back(1);
  cases.push_back({"copies beyond their cap", raw(bomb)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bp_node* n = decode(c.input);
    // The streamed text is evaluated only when the check fails, so canon is not called for the
    // expected null.
    EXPECT_EQ(n, nullptr) << canon(n);
    bp_free(n);
  }
  EXPECT_EQ(bp_decode(nullptr, 100), nullptr);
}

// The limits themselves: 33 levels are taken, so are as many nodes as the input has bytes, and
// as many text and data bytes as the cap allows.
TEST(BpCodec, LimitsThatAreTaken) {
  Tree deep(decode(nested_arrays(33)));
  ASSERT_NE(deep.n, nullptr);
  // One level more, as in the refusals, gives 63 nodes from 62 bytes, just over the cap.
  Bytes dag = doubling_dag(4);  // 31 nodes from 58 bytes
  Tree shared(decode(dag));
  ASSERT_NE(shared.n, nullptr);
  EXPECT_EQ(canon(shared.n), "[[[[T,T],[T,T]],[[T,T],[T,T]]],[[[T,T],[T,T]],[[T,T],[T,T]]]]");
  std::vector<Bytes> copies = {Bytes{0xAF, 0x10, 30}, cat({0x4F, 0x11, 0x03, 0xE8}, Bytes(1000, 7))};
  for (int i = 0; i < 30; ++i) copies[0].push_back(1);
  Bytes b = raw(copies);
  // Checks the fixture itself: if kBpCopyFactor is lowered, the test stops here and not at an
  // unexplained refusal.
  ASSERT_LE(30u * 1000, b.size() * kBpCopyFactor);
  Tree many(decode(b));
  ASSERT_NE(many.n, nullptr);
  EXPECT_EQ(many.n->count, 30u);
}

TEST(BpTree, LookUpsAndContainers) {
  Tree d(bp_dict());
  bp_set(d.n, "name", bp_str("first"));
  bp_set(d.n, "name", bp_str("second"));  // kept, but look-ups take the first
  bp_set(d.n, "flag", bp_bool(1));
  bp_set(d.n, "rate", bp_real(-2.7));
  bp_set(d.n, "big", bp_real(1e300));
  bp_set(d.n, "nan", bp_real(NAN));
  bp_set(d.n, "mode", bp_int(-1));
  // Both entries called "name" count, since bp_set does not replace.
  EXPECT_EQ(d.n->count, 7u);
  EXPECT_STREQ(bp_text(d.n, "name"), "first");
  EXPECT_EQ(bp_text(d.n, "flag"), nullptr);
  EXPECT_EQ(bp_get(d.n, "Name"), nullptr);
  EXPECT_EQ(bp_num_or(d.n, "flag", 9), 1);
  EXPECT_EQ(bp_num_or(d.n, "rate", 9), -2);
  // 1e300 does not fit in 64 bits, and converting such a double directly is undefined in C++, so
  // the value is held at the limit.
  EXPECT_EQ(bp_num_or(d.n, "big", 9), INT64_MAX);
  EXPECT_EQ(bp_num_or(d.n, "nan", 9), 0);
  // A stored -1 is a valid value and must not be mistaken for the -1 that bp_num returns on
  // failure.
  EXPECT_EQ(bp_num_or(d.n, "mode", 9), -1);
  EXPECT_EQ(bp_num_or(d.n, "name", 9), 9);
  EXPECT_EQ(bp_num_or(d.n, "none", 9), 9);
  EXPECT_EQ(bp_num_or(nullptr, "none", 9), 9);
  uint64_t v = 0;
  EXPECT_EQ(bp_num(nullptr, &v), -1);
  // Growth past the first 8 slots keeps keys and items together.
  Tree a(bp_array());
  for (int i = 0; i < 100; ++i) ASSERT_NE(bp_add(a.n, bp_int(i)), nullptr);
  EXPECT_EQ(a.n->count, 100u);
  EXPECT_GE(a.n->capacity, 100u);
  // Each key string is destroyed after its statement, so the look-up of "k99" relies on the
  // dictionary keeping its own copy of the key.
  for (int i = 0; i < 100; ++i) bp_set(d.n, ("k" + std::to_string(i)).c_str(), bp_int(i));
  EXPECT_EQ(bp_num_or(d.n, "k99", -5), 99);
  // Wrong containers: the node is freed (the leak check sees it) and null returned.
  EXPECT_EQ(bp_add(d.n, bp_str("lost")), nullptr);
  EXPECT_EQ(bp_set(a.n, "k", bp_str("lost")), nullptr);
  EXPECT_EQ(bp_add(nullptr, bp_str("lost")), nullptr);
  EXPECT_EQ(bp_set(nullptr, "k", bp_str("lost")), nullptr);
  // This is what a failed constructor chained into bp_add looks like: null comes back and the
  // array stays usable.
  EXPECT_EQ(bp_add(a.n, nullptr), nullptr);
  EXPECT_EQ(bp_str(nullptr), nullptr);
  EXPECT_EQ(bp_get(a.n, "k"), nullptr);
  bp_free(nullptr);
}

TEST(BpPrint, LineAndCut) {
  Tree d(bp_dict());
  bp_set(d.n, "a", bp_str("x y"));
  bp_node* l = bp_set(d.n, "list", bp_array());
  bp_add(l, bp_int(-3));
  bp_add(l, bp_bool(1));
  bp_add(l, bp_real(2.5));
  bp_add(l, bp_data("abc", 3));
  bp_set(d.n, "empty", bp_dict());
  const std::string full = "{a: \"x y\", list: [-3, true, 2.5, <3 bytes>], empty: {}}";
  // Every cut position is tried. The whole line first fits at full.size() + 1, which leaves room
  // for the terminator; the last size has one byte to spare.
  for (uint32_t size = 0; size <= full.size() + 2; ++size) {
    SCOPED_TRACE(size);
    // The buffer is longer than the size passed on and filled with '#', so a write past the limit
    // shows up.
    std::vector<char> buf(size + 4, '#');
    bp_print(d.n, buf.data(), size);
    if (size == 0) {
      EXPECT_EQ(buf[0], '#');
      continue;
    }
    EXPECT_EQ(std::string(buf.data()), full.substr(0, std::min<size_t>(full.size(), size - 1)));
    EXPECT_EQ(buf[size], '#');  // nothing past the buffer
  }
  char out[64];
  bp_print(nullptr, out, sizeof out);
  EXPECT_STREQ(out, "?");
  Tree deep(bp_array());
  bp_node* at = deep.n;
  // Ten arrays in all with an integer innermost: deeper than the printer goes, so the dots stand
  // in for the rest and the brackets still close.
  for (int i = 0; i < 9; ++i) at = bp_add(at, bp_array());
  bp_add(at, bp_int(1));
  bp_print(deep.n, out, sizeof out);
  EXPECT_STREQ(out, "[[[[[[[[...]]]]]]]]");
}

}  // namespace
