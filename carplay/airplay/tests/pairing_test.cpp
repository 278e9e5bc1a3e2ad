// Pairing's state guards, the identity and pairings files, the setup code setting and auth-setup's
// refusals, in process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cp_airplay.h"
#include "cp_tlv8.h"
#include "cp_util.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packs the items in order into a 4096-byte scratch buffer; tlv_put advances n past each one and
// the buffer is cut to that length. All items of a call must fit in the scratch buffer together.
Bytes tlv(std::initializer_list<std::pair<uint8_t, Bytes>> items) {
  Bytes out(4096);
  size_t n = 0;
  for (const auto& it : items) tlv_put(out.data(), &n, it.first, it.second.data(), it.second.size());
  out.resize(n);
  return out;
}

// Calls pair_setup or pair_verify directly, with no socket. The body is only lent for the call,
// while the response body is heap memory: it is copied into out first and then freed here.
Bytes answer(airplay_session* s, const Bytes& body, bool verify) {
  airplay_request req{};
  snprintf(req.method, sizeof req.method, "POST");
  snprintf(req.url, sizeof req.url, verify ? "/pair-verify" : "/pair-setup");
  req.body = body.data();
  req.body_len = body.size();
  airplay_response resp{200, nullptr, nullptr, 0};
  if (verify)
    pair_verify(s, &req, &resp);
  else
    pair_setup(s, &req, &resp);
  // A pairing refusal is an item inside a 200 answer, so this holds for the refused steps too.
  EXPECT_EQ(resp.status, 200);
  Bytes out(resp.body, resp.body + resp.body_len);
  free(resp.body);
  return out;
}

// Item 6 carries the state and item 7 the error code 2: err(4) is the bytes 6 1 4 7 1 2. The
// expected state is the request's plus one, or 0 when the request had no state item.
Bytes err(uint8_t state) { return {6, 1, state, 7, 1, 2}; }

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Pairing : public ::testing::Test {
 protected:
  // The state directory must be set before airplay_identity(), which puts its file there. The code
  // 6172 is the fallback that SetupCodeSetting expects.
  void SetUp() override {
    g_opt.state_dir = dir_.path() + "/state";
    g_opt.setup_code = "6172";
    pairings_forget();
    airplay_identity();
    s_ = airplay_session_new();
  }
  void TearDown() override { airplay_session_free(s_); }
  vyn::test::TempDir dir_{"cp-pairing"};
  airplay_session* s_ = nullptr;
};

TEST_F(Pairing, StateGuards) {
  const Bytes fakeA(384, 7), fakeProof(64, 1), fakeData(80, 2);
  struct Step {
    bool verify;
    Bytes body;
    Bytes expected;  // empty: anything but an error
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"no state item", {{false, tlv({{3, fakeA}}), err(0)}}},
      {"no state item in pair-verify", {{true, {}, err(0)}}},
      {"M3 before M1", {{false, tlv({{6, {3}}, {3, fakeA}, {4, fakeProof}}), err(4)}}},
      {"M5 before M3", {{false, tlv({{6, {1}}}), {}}, {false, tlv({{6, {5}}, {5, fakeData}}), err(6)}}},
      {"M5 after a failed M3",
       {{false, tlv({{6, {1}}}), {}},
        {false, tlv({{6, {3}}, {3, fakeA}, {4, fakeProof}}), err(4)},
        {false, tlv({{6, {5}}, {5, fakeData}}), err(6)}}},
      {"M3 with a short proof", {{false, tlv({{6, {1}}}), {}}, {false, tlv({{6, {3}}, {3, fakeA}, {4, Bytes(63, 1)}}), err(4)}}},
      {"unknown state", {{false, tlv({{6, {7}}}), err(8)}}},
      {"pair-verify M3 before M1", {{true, tlv({{6, {3}}, {5, fakeData}}), err(4)}}},
      {"pair-verify M1 with a short key", {{true, tlv({{6, {1}}, {3, Bytes(31, 9)}}), err(2)}}},
      // A low-order point gives an all-zero shared secret.
      {"pair-verify M1 with an all-zero secret", {{true, tlv({{6, {1}}, {3, Bytes(32, 0)}}), err(2)}}},
  };
  // Each case gets a new session so that no progress leaks into the next one; the steps within a
  // case share theirs, since the guards depend on what came before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    airplay_session* s = airplay_session_new();
    for (const Step& st : c.steps) {
      const Bytes a = answer(s, st.body, st.verify);
      // A result of -1 means that item 7 is absent. The one-byte vector is a throwaway output that
      // lives until the end of the statement.
      if (st.expected.empty())
        EXPECT_EQ(tlv_get(a.data(), a.size(), 7, Bytes(1).data(), 1), -1);
      else
        EXPECT_EQ(a, st.expected);
    }
    EXPECT_FALSE(s->pair_verified);
    EXPECT_FALSE(s->srp_verified);
    airplay_session_free(s);
  }
  struct stat st;
  EXPECT_NE(stat((g_opt.state_dir + "/airplay-pairings").c_str(), &st), 0) << "nothing stored";
}

TEST_F(Pairing, M1AnswersStateBAndSalt) {
  // The public key B has 384 bytes, more than one item can hold, so it is split into 255 and 129.
  // With two header bytes per item the whole is 3 + 257 + 131 + 18 = 409 bytes.
  const Bytes a = answer(s_, tlv({{6, {1}}}), false);
  // state item, then B as items of 255 and 129 bytes, then the salt.
  ASSERT_EQ(a.size(), 3u + 257 + 131 + 18);
  // The items start at offsets 0, 3, 260 and 391; each check reads a type byte or the length byte
  // after it.
  EXPECT_EQ(a[3], 3);
  EXPECT_EQ(a[4], 255);
  EXPECT_EQ(a[3 + 257], 3);
  EXPECT_EQ(a[3 + 258], 129);
  EXPECT_EQ(a[3 + 257 + 131], 2);
  EXPECT_EQ(a[3 + 257 + 132], 16);
  EXPECT_TRUE(s_->srp_started);
}

TEST_F(Pairing, IdentityFile) {
  const std::string path = g_opt.state_dir + "/airplay-identity";
  const std::string first = airplay_public_hex();
  const std::string id = airplay_pairing_id();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(path).rfind("seed=", 0), 0u);
  airplay_identity();  // a restart keeps it
  EXPECT_EQ(airplay_public_hex(), first);
  EXPECT_EQ(airplay_pairing_id(), id);

  // A 62-character seed is no identity: a new one is made and written.
  const std::string bad = "seed=" + std::string(62, 'a') + "\nid=" + id + "\n";
  // Written behind the module's back; only the next airplay_identity() call reads it.
  ASSERT_EQ(state_write("airplay-identity", bad.data(), bad.size()), 0);
  airplay_identity();
  EXPECT_NE(airplay_public_hex(), first);
  const std::string now = readFile(path);
  EXPECT_NE(now, bad);
  // "seed=", 64 characters, a newline, "id=", 36 characters and a newline: 110 bytes.
  EXPECT_EQ(now.size(), 5u + 64 + 1 + 3 + 36 + 1);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Pairing, SetupCodeSetting) {
  // Room for the longest accepted code, eight digits, and the terminator.
  char code[9];
  airplay_setup_code(code);
  EXPECT_STREQ(code, "6172");
  struct Case {
    std::string text;
    mode_t mode;
    const char* expected;
  } cases[] = {{"12345678\n", 0600, "12345678"}, {"4321", 0600, "4321"},
               {"123", 0600, "6172"},          {"123456789", 0600, "6172"},
               {"12a4", 0600, "6172"},         {"5555\n", 0644, "6172"}};
  // Four and eight digits are taken, with or without a newline; three, nine or a letter fall back
  // to 6172.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(state_write("airplay-setup-code", c.text.data(), c.text.size()), 0);
    // Sets the mode under test after the write. "5555" has a valid form, so only its 0644 mode
    // makes the fallback apply.
    chmod((g_opt.state_dir + "/airplay-setup-code").c_str(), c.mode);
    airplay_setup_code(code);
    EXPECT_STREQ(code, c.expected);
  }
}

TEST(AuthSetup, RefusedBodies) {
  // One byte too short, one too long, then the right length of 33 with nothing but zeros.
  const Bytes cases[] = {Bytes(32, 1), Bytes(34, 1), Bytes(33, 0)};
  for (const Bytes& b : cases) {
    SCOPED_TRACE(b.size());
    airplay_request req{};
    req.body = b.data();
    req.body_len = b.size();
    airplay_response resp{200, nullptr, nullptr, 0};
    auth_setup(&req, &resp);
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body_len, 0u);
  }
}

}  // namespace
