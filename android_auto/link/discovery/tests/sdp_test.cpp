/*
 * Checks how the service-discovery response is built from a template and read back, along with the
 * small parsers around it. Identity strings come from a car configuration, are overridden by VYN_*
 * variables, and are then written over the template's own strings; results are compared as decoded
 * text or byte by byte. Handmade messages go to the readers of audio offers and start requests,
 * and tables of text to the channel-list and environment parsers. Because the environment is
 * shared by the process, it is cleared around each test, and again before each row of the identity
 * table.
 */
#include "sdp.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "pb.h"
#include "protoc_decode.h"
#include "sdp_golden.h"
#include "sandbox_runner.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vyn::test::protocDecodeRaw;

// The clearing afterwards also removes the VYN_TEST_* variables that the environment test sets.
class Sdp : public ::testing::Test {
 protected:
  void SetUp() override { vyn::test::clearVynEnv(); }
  void TearDown() override { vyn::test::clearVynEnv(); }
};

// Returns a copy, so a test can cut or change it while the template stays as it is.
Bytes templateBytes() {
  return Bytes(vyn::kDhuSdpProtobuf, vyn::kDhuSdpProtobuf + vyn::kDhuSdpProtobufSize);
}

// The decoded template as stored text. The identity test reuses its first part, the service
// entries, as the start of its own expected texts.
std::string templateText() {
  return vyn::test::readFile(vyn::test::sourceDir() +
                             "/android_auto/link/discovery/tests/data/sdp_template.txt");
}

// Does no escaping, so the identity strings used here must have no quotes, backslashes or
// non-ASCII bytes, which protoc would print escaped. They must also not happen to parse as a
// message, because --decode_raw would then print a nested block.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// protoc's text of the identity fields 2 to 17 as the builder writes them.
std::string trailerText(const vyn::SdrIdentity& id) {
  // Identity strings and constants alternate in field order, so the text can be appended directly
  // to the service entries of the template.
  std::string t;
  t += "2: " + quoted(id.carMake) + "\n3: " + quoted(id.carModel) + "\n4: " + quoted(id.carYear) +
       "\n5: " + quoted(id.vehicleId) + "\n6: 0\n7: " + quoted(id.huMake) + "\n8: " +
       quoted(id.huModel) + "\n9: " + quoted(id.swBuild) + "\n10: " + quoted(id.swVersion) + "\n";
  // These fields hold no identity strings and keep the template's values, whatever the car or the
  // environment.
  t += "13: 0\n14: \"\"\n15: 0\n16 {\n  1 {\n    1: 3000\n    2: 1000\n    3: 200\n    4: 5\n  }\n}\n";
  // Field 17 repeats the same eight strings as its fields 1 to 8. A builder that replaced only the
  // top-level ones would fail here.
  t += "17 {\n  1: " + quoted(id.carMake) + "\n  2: " + quoted(id.carModel) + "\n  3: " +
       quoted(id.carYear) + "\n  4: " + quoted(id.vehicleId) + "\n  5: " + quoted(id.huMake) +
       "\n  6: " + quoted(id.huModel) + "\n  7: " + quoted(id.swBuild) + "\n  8: " +
       quoted(id.swVersion) + "\n}\n";
  return t;
}

TEST_F(Sdp, TemplateIs846BytesAndDecodesToTheDesktopHeadUnit) {
  ASSERT_EQ(vyn::kDhuSdpProtobufSize, 846u);
  const std::string golden = templateText();
  // An empty text means the reference file could not be read, which would make the comparison
  // below misleading.
  ASSERT_FALSE(golden.empty());
  const std::string text = protocDecodeRaw(templateBytes());
  EXPECT_EQ(text, golden);
  // Fourteen service entries, channels 1 to 14 in order.
  int entries = 0;
  // The step of 9 is the length of the searched text, so the position lands on the channel number,
  // where atoi reads up to the line end.
  for (size_t pos = 0; (pos = text.find("1 {\n  1: ", pos)) != std::string::npos; pos += 9) {
    // Nested blocks are indented, so the character before them is a space rather than a line
    // break.
    if (pos != 0 && text[pos - 1] != '\n') continue;  // a nested field 1
    ++entries;
    EXPECT_EQ(atoi(text.c_str() + pos + 9), entries);
  }
  EXPECT_EQ(entries, 14);
  EXPECT_NE(text.find("\n2: \"Google\"\n3: \"Desktop Head Unit\"\n4: \"2015\"\n"), std::string::npos);
  EXPECT_NE(text.find("\n17 {\n  1: \"Google\"\n"), std::string::npos);
}

// One row: kind and model go into a car configuration, env is applied on top, and expect holds the
// resulting strings.
struct IdentityCase {
  const char* name;
  int32_t kind;
  const char* model;
  std::vector<std::string> env;
  vyn::SdrIdentity expect;  // filled below from the defaults
};

// Overwrites each string of the default identity, so an expected value does not silently depend on
// the constructor under test.
vyn::SdrIdentity identity(const char* make, const char* model, const char* year, const char* vid,
                          const char* huMake, const char* huModel, const char* build,
                          const char* version, const char* bt = "") {
  vyn::SdrIdentity id{vyn::CarConfig()};
  id.carMake = make;
  id.carModel = model;
  id.carYear = year;
  id.vehicleId = vid;
  id.huMake = huMake;
  id.huModel = huModel;
  id.swBuild = build;
  id.swVersion = version;
  id.btAddress = bt;
  return id;
}

// The kind picks make, year and vehicle id. For kinds other than 0 the model is cut at its dash,
// so "J26-x" gives "J26", but "-J26" stays whole and an empty model gives "Kivo". Kind 0 ignores
// the model given.
TEST_F(Sdp, IdentityFromCarConfigurationAndEnvironment) {
  const char* const kDefaultVid = "6f1c2a40-5a1e-4c7e-9e21-0a90bd51e0a7";
  // Shared by kind 1 and by kinds without an entry of their own, such as 9 in the table.
  const char* const kOtherVid = "3b9e7d52-1c4f-4a8e-b6d0-5f2a9c81e4b3";
  const IdentityCase cases[] = {
      {"defaults", 0, "J26-x", {},
       identity("Halvo", "Nalo Kesta", "2020", kDefaultVid, "Halvo", "VYN Lumo Yra6", "vyn-aad", "1.3.33")},
      {"kind 1, model cut at its dash", 1, "J26-x", {},
       identity("ZEM", "J26", "2018", kOtherVid, "ZEM", "VYN Lumo Yra6", "vyn-aad", "1.3.33")},
      {"kind 2, model beginning with a dash", 2, "-J26", {},
       identity("PELLO", "-J26", "2018", "8d4f1b26-3e7a-4c95-a0b2-6c1e9f73d548", "PELLO",
                "VYN Lumo Yra6", "vyn-aad", "1.3.33")},
      {"kind 3, empty model", 3, "", {},
       identity("Sorvena", "Kivo", "2018", "c27a9e14-6b3d-4f81-9d5c-2e8b7a40f619", "Sorvena",
                "VYN Lumo Yra6", "vyn-aad", "1.3.33")},
      {"kind 1, model without a dash", 1, "Kesta 5", {},
       identity("ZEM", "Kesta 5", "2018", kOtherVid, "ZEM", "VYN Lumo Yra6", "vyn-aad", "1.3.33")},
      {"other kind", 9, "", {},
       identity("Halvo", "Kivo", "2018", kOtherVid, "Halvo", "VYN Lumo Yra6", "vyn-aad", "1.3.33")},
      {"empty make variable leaves it; make replaces car make only", 0, "",
       {"VYN_CAR_MAKE=", "VYN_HU_MAKE="},
       identity("Halvo", "Nalo Kesta", "2020", kDefaultVid, "Halvo", "VYN Lumo Yra6", "vyn-aad", "1.3.33")},
      {"make variable", 2, "", {"VYN_CAR_MAKE=ZEM"},
       identity("ZEM", "Kivo", "2018", "8d4f1b26-3e7a-4c95-a0b2-6c1e9f73d548", "PELLO",
                "VYN Lumo Yra6", "vyn-aad", "1.3.33")},
      {"every variable", 1, "X-1",
       {"VYN_CAR_MAKE=Mk", "VYN_CAR_MODEL=Md", "VYN_CAR_YEAR=2031", "VYN_VEHICLE_ID=vid-1",
        "VYN_HU_MAKE=HuMake", "VYN_HU_MODEL=Hmd", "VYN_SW_VERSION=9.9", "VYN_BT_ADDR=00:11:22:33:44:55"},
       identity("Mk", "Md", "2031", "vid-1", "HuMake", "Hmd", "vyn-aad", "9.9", "00:11:22:33:44:55")},
  };
  const std::string tmpl = templateText();
  // Splits the reference where the identity fields begin; what stands before it must come through
  // the builder unchanged.
  const size_t trailerAt = tmpl.find("2: \"Google\"\n");
  ASSERT_NE(trailerAt, std::string::npos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vyn::test::clearVynEnv();
    vyn::test::setEnv(c.env);
    vyn::CarConfig car;
    car.kind = c.kind;
    car.model = c.model;
    // The constructor fills the identity from the car, and loadEnv then replaces only what a
    // non-empty variable names. VYN_CAR_MAKE changes the car make but leaves the head unit make,
    // as the "make variable" row shows.
    vyn::SdrIdentity id(car);
    id.loadEnv();
    // Compared one by one before the response is built, so a wrong string is reported by its field
    // and not only as a text difference.
    EXPECT_EQ(id.carMake, c.expect.carMake);
    EXPECT_EQ(id.carModel, c.expect.carModel);
    EXPECT_EQ(id.carYear, c.expect.carYear);
    EXPECT_EQ(id.vehicleId, c.expect.vehicleId);
    EXPECT_EQ(id.huMake, c.expect.huMake);
    EXPECT_EQ(id.huModel, c.expect.huModel);
    EXPECT_EQ(id.swBuild, c.expect.swBuild);
    EXPECT_EQ(id.swVersion, c.expect.swVersion);
    EXPECT_EQ(id.btAddress, c.expect.btAddress);

    Bytes built = vyn::buildServiceDiscovery(vyn::kDhuSdpProtobuf, vyn::kDhuSdpProtobufSize, id);
    std::string expect = tmpl.substr(0, trailerAt) + trailerText(c.expect);
    // The Bluetooth entry, channel 15, exists only when there is an address, and it stands behind
    // field 17 rather than among the other service entries.
    if (!c.expect.btAddress.empty()) {
      expect += "1 {\n  1: 15\n  6 {\n    1: " + quoted(c.expect.btAddress) + "\n  }\n}\n";
    }
    EXPECT_EQ(protocDecodeRaw(built), expect);
  }
}

TEST_F(Sdp, BluetoothEntryBytesComeLast) {
  vyn::SdrIdentity id{vyn::CarConfig()};
  id.btAddress = "AA:BB:CC:DD:EE:FF";
  Bytes built = vyn::buildServiceDiscovery(vyn::kDhuSdpProtobuf, vyn::kDhuSdpProtobufSize, id);
  const Bytes tail = {0x0A, 0x17, 0x08, 0x0F, 0x32, 0x13, 0x0A, 0x11, 'A', 'A', ':', 'B', 'B', ':',
                      'C', 'C', ':', 'D', 'D', ':', 'E', 'E', ':', 'F', 'F'};
  // Without this check a short result would put the iterator below in front of the buffer.
  ASSERT_GE(built.size(), tail.size());
  // The address has 17 characters (0x11), its message 19 bytes (0x13) and the entry 23 (0x17), so
  // the tail is 25 bytes with its key and length.
  EXPECT_EQ(Bytes(built.end() - tail.size(), built.end()), tail);
  // Without an address nothing is appended: the default identity has the template's lengths
  // changed only by the strings.
  id.btAddress.clear();
  Bytes plain = vyn::buildServiceDiscovery(vyn::kDhuSdpProtobuf, vyn::kDhuSdpProtobufSize, id);
  EXPECT_EQ(plain.size() + tail.size(), built.size());
}

TEST_F(Sdp, EmptyIdentityStringGivesEmptyFieldAndBadTemplatesComeBackUnchanged) {
  vyn::SdrIdentity id{vyn::CarConfig()};
  id.carYear.clear();
  Bytes built = vyn::buildServiceDiscovery(vyn::kDhuSdpProtobuf, vyn::kDhuSdpProtobufSize, id);
  std::string text = protocDecodeRaw(built);
  // An empty string is still written as a field of length 0. The indented search below finds the
  // copy of the year inside field 17.
  EXPECT_NE(text.find("\n4: \"\"\n"), std::string::npos);
  EXPECT_NE(text.find("\n  3: \"\"\n"), std::string::npos);

  // Cut inside the last field, or a field 17 whose inside is no message: the input comes back.
  Bytes cut = templateBytes();
  cut.pop_back();
  EXPECT_EQ(vyn::buildServiceDiscovery(cut.data(), cut.size(), id), cut);
  // The key 0x8A 0x01 is 138, field 17 with a length. Its two bytes announce a string of five
  // bytes that is not there. Field 2 in front is readable, yet it comes back as "x" too: the
  // builder returns the whole input, not a half-replaced one.
  Bytes bad17 = {0x12, 0x01, 'x', 0x8A, 0x01, 0x02, 0x0A, 0x05};
  EXPECT_EQ(vyn::buildServiceDiscovery(bad17.data(), bad17.size(), id), bad17);
  // Fixed-width and varint fields are copied as they are, even in a longer form.
  Bytes odd = {0x30, 0x80, 0x00, 0x0D, 1, 2, 3, 4, 0x12, 0x00};
  // The varint 0x80 0x00 is a two-byte zero and is not shortened. Only the empty field 2 changes,
  // to the five letters of the default make.
  Bytes expect = {0x30, 0x80, 0x00, 0x0D, 1, 2, 3, 4, 0x12, 0x05, 'H', 'a', 'l', 'v', 'o'};
  EXPECT_EQ(vyn::buildServiceDiscovery(odd.data(), odd.size(), id), expect);
}

// Compares field by field and in order, so the sequence of the offers counts; a start request
// refers to an offer by its index.
bool sameConfigs(const std::vector<vyn::AaAudioConfig>& a, const std::vector<vyn::AaAudioConfig>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].rate != b[i].rate || a[i].bits != b[i].bits || a[i].channels != b[i].channels) return false;
  }
  return true;
}

// The first half reads the template, the second half a handmade response with repeated, unreadable
// and oversized entries.
TEST_F(Sdp, AudioOffersOfAChannel) {
  const Bytes t = templateBytes();
  struct Case {
    uint32_t channel;
    std::vector<vyn::AaAudioConfig> expect;
  } cases[] = {
      {8, {{16000, 16, 1}, {48000, 16, 1}}},
      {9, {{48000, 16, 2}}},
      {16, {}},
      {14, {}},  // the microphone is field 5, not a media sink
      {6, {}},   // a video sink has no audio configurations
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(sameConfigs(vyn::sdrAudioConfigs(t.data(), t.size(), c.channel), c.expect))
        << "channel " << c.channel;
  }

  // Two entries of one channel, a configuration without a rate, one that does not parse and one
  // whose values need more than 32 bits (cut).
  Bytes r;
  // Appends to r, so the order of the calls below is the order of the entries in the response.
  auto entry = [&](uint64_t ch, const Bytes& sink) {
    Bytes e;
    vyn::putVarintField(e, 1, ch);
    vyn::putLen(e, 3, sink);
    vyn::putLen(r, 1, e);
  };
  auto config = [](uint64_t rate, uint64_t bits, uint64_t channels) {
    Bytes c;
    vyn::putVarintField(c, 1, rate);
    vyn::putVarintField(c, 2, bits);
    vyn::putVarintField(c, 3, channels);
    return c;
  };
  Bytes sinkA;
  vyn::putLen(sinkA, 3, config(0, 16, 1));
  // Neither this unreadable configuration nor the one with rate 0 above is reported, and neither
  // keeps the 44100 Hz one behind them from being read.
  vyn::putLen(sinkA, 3, Bytes{0x0B});
  vyn::putLen(sinkA, 3, config(44100, 24, 2));
  Bytes sinkB;
  // 0x100003E80 is 2^32 + 16000; the reader keeps the low 32 bits, so 16000 comes out.
  vyn::putLen(sinkB, 3, config(0x100003E80ull, 16, 1));
  entry(16, sinkA);
  // Uses the same sink on another channel. If the channel were not checked, 44100 would appear
  // twice in the result.
  entry(9, sinkA);
  entry(16, sinkB);
  std::vector<vyn::AaAudioConfig> got = vyn::sdrAudioConfigs(r.data(), r.size(), 16);
  EXPECT_TRUE(sameConfigs(got, {{44100, 24, 2}, {16000, 16, 1}}));
  // A channel id above 32 bits never matches its low half.
  Bytes big;
  Bytes e;
  // 2^32 + 16: unlike the rate, the channel id is compared at full width, so it does not pass for
  // channel 16.
  vyn::putVarintField(e, 1, 0x100000010ull);
  vyn::putLen(e, 3, sinkB);
  vyn::putLen(big, 1, e);
  EXPECT_TRUE(vyn::sdrAudioConfigs(big.data(), big.size(), 16).empty());
  // A cut response keeps what was gathered before the cut.
  Bytes cut = r;
  // The cut falls in the last entry, whose length then runs past the end. Its 16000 Hz offer is
  // lost, while the one from the first entry stays.
  cut.resize(r.size() - 3);
  EXPECT_TRUE(sameConfigs(vyn::sdrAudioConfigs(cut.data(), cut.size(), 16), {{44100, 24, 2}}));
}

// The payload carries the session in field 1 and the index of the chosen offer in field 2. Only
// the index decides success: a missing session gives 0xFFFFFFFF and still succeeds, while a
// missing or too large index fails.
TEST_F(Sdp, ResolveAudioStartTable) {
  const std::vector<vyn::AaAudioConfig> offers = {{16000, 16, 1}, {48000, 16, 1}};
  struct Case {
    Bytes payload;
    bool emptyOffers;
    bool ok;
    uint32_t session;
    uint32_t index;
    uint32_t rate;
  } cases[] = {
      {{0x08, 0x05, 0x10, 0x01}, false, true, 5, 1, 48000},
      {{0x08, 0x05, 0x10, 0x00}, false, true, 5, 0, 16000},
      {{0x08, 0x05, 0x10, 0x02}, false, false, 5, 2, 0},
      {{0x08, 0x05}, false, false, 5, 0xFFFFFFFF, 0},
      {{}, false, false, 0xFFFFFFFF, 0xFFFFFFFF, 0},
      {{0x10, 0x01, 0x10, 0x00}, false, true, 0xFFFFFFFF, 0, 16000},   // the later field wins
      {{0x10, 0x01, 0x0B, 0x10, 0x00}, false, true, 0xFFFFFFFF, 1, 48000},  // stops at the bad key
      {{0x12, 0x01, 0x10, 0x10, 0x00}, false, true, 0xFFFFFFFF, 0, 16000},  // nested 2 skipped
      {{0x08, 0x05, 0x10, 0x00}, true, false, 5, 0, 0},
      // 2^32 + 1 keeps its low 32 bits.
      {{0x10, 0x81, 0x80, 0x80, 0x80, 0x10}, false, true, 0xFFFFFFFF, 1, 48000},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const auto& c = cases[i];
    // Starts from 7, a value no row expects, so a row also proves that both outputs are written
    // when the call fails.
    uint32_t session = 7, index = 7;
    // Starts at zero because rows that fail expect the rate 0.
    vyn::AaAudioConfig cfg = {0, 0, 0};
    const std::vector<vyn::AaAudioConfig> none;
    bool ok = vyn::resolveAudioStart(c.payload.empty() ? nullptr : c.payload.data(), c.payload.size(),
                                     c.emptyOffers ? none : offers, &session, &index, &cfg);
    EXPECT_EQ(ok, c.ok) << "case " << i;
    EXPECT_EQ(session, c.session) << "case " << i;
    EXPECT_EQ(index, c.index) << "case " << i;
    EXPECT_EQ(cfg.rate, c.rate) << "case " << i;
  }
  // Every output is optional.
  const Bytes p = {0x08, 0x05, 0x10, 0x01};
  // Callers that only want to know whether the request is valid may pass null for all three
  // outputs.
  EXPECT_TRUE(vyn::resolveAudioStart(p.data(), p.size(), offers, nullptr, nullptr, nullptr));
}

// Numbers outside 0 to 255 are skipped and reading goes on, but a character that is neither digit
// nor separator ends the list, so "7 x 9" gives only 7. Prefixes select the base: 0x10 is 16 and
// 010 is 8.
TEST_F(Sdp, ParseChannelListTable) {
  struct Case {
    const char* text;
    size_t capacity;
    std::vector<int> expect;
  } cases[] = {
      {"2, 4;9", 16, {2, 4, 9}},
      {"300,5", 16, {5}},
      {"7 x 9", 16, {7}},
      {"0x10,010", 16, {16, 8}},
      {"-1,3", 16, {3}},
      {" ;, \t", 16, {}},
      {"", 16, {}},
      {"255,256", 16, {255}},
      {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18", 16,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"1,2,3", 2, {1, 2}},
  };
  for (const auto& c : cases) {
    // Left uninitialized on purpose of the check below, which reads only the first n elements.
    int out[32];
    size_t n = vyn::parseChannelList(c.text, out, c.capacity);
    EXPECT_EQ(std::vector<int>(out, out + n), c.expect) << c.text;
  }
  int out[4];
  EXPECT_EQ(vyn::parseChannelList(nullptr, out, 4), 0u);
}

// Unset and empty both count as not set: the result is false and the variable keeps its value.
// Text without a number counts as set and gives 0. Only decimal is read, so "0x10" gives 0 here
// but 16 in a channel list, and too large a number ends at 2147483647.
TEST_F(Sdp, EnvIntAndEnvStr) {
  struct Case {
    const char* value;  // nullptr: unset
    bool ok;
    int expect;
  } cases[] = {
      {nullptr, false, 42}, {"", false, 42}, {"abc", true, 0}, {"12px", true, 12},
      {" -7", true, -7},    {"0x10", true, 0}, {"99999999999", true, 2147483647},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("VYN_TEST_INT", c.value, 1);
    } else {
      unsetenv("VYN_TEST_INT");
    }
    // Reset for each row, so 42 afterwards shows that the call left the value alone.
    int v = 42;
    EXPECT_EQ(vyn::envInt("VYN_TEST_INT", v), c.ok) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(v, c.expect) << (c.value ? c.value : "(unset)");
  }
  std::string s = "keep";
  setenv("VYN_TEST_STR", "", 1);
  EXPECT_FALSE(vyn::envStr("VYN_TEST_STR", s));
  EXPECT_EQ(s, "keep");
  setenv("VYN_TEST_STR", "new", 1);
  EXPECT_TRUE(vyn::envStr("VYN_TEST_STR", s));
  EXPECT_EQ(s, "new");
}

}  // namespace
