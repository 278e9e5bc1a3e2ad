// The wrappers against python3-cryptography (OpenSSL) on random inputs: HKDF-SHA512,
// ChaCha20-Poly1305 with both nonce forms, X25519 and Ed25519; and X25519 of low-order keys
// against RFC 7748's ladder computed in Python.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cp_crypto.h"
#include "crypto_test_support.h"
#include "shell_command.h"
#include "temp_dir.h"

namespace {

using vyn::test::Bytes;
using vyn::test::hexOf;
using vyn::test::unhex;

// One run of crypto_peer.py over all requests; one answer line per request.
std::vector<std::string> askPython(const std::vector<std::string>& requests) {
  // The requests go through a file and not the command line, as one line can hold thousands of hex
  // digits. The directory stays in scope until the shell has read it.
  vyn::test::TempDir dir("cp-crypto-peer");
  std::string body;
  for (const std::string& r : requests) body += r + "\n";
  EXPECT_TRUE(vyn::test::writeFile(dir.file("requests"), body));
  std::string out =
      vyn::test::runShell(vyn::test::python() + " " + vyn::test::cryptoTestFile("crypto_peer.py") +
                          " < " + dir.file("requests"));
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines.size(), requests.size()) << out;
  // The count check above does not stop the run. Missing answers become empty strings here, so a
  // caller can index one answer per request and sees a mismatch.
  lines.resize(requests.size());
  return lines;
}

class CryptoPeer : public ::testing::Test {
 protected:
  CryptoPeer() : seed_(std::random_device{}()), rng_(seed_) {}
  // The seed goes into the test report so that the values drawn from rng_ can be made again; the
  // secrets x25519_keys makes do not come from it.
  void SetUp() override { RecordProperty("seed", std::to_string(seed_)); }

  Bytes random(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }
  // Both ends are included, so upTo(100) can give 0 and an empty field is tried now and then.
  size_t upTo(size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng_); }
  // A text without NUL, as the HKDF salt and info are.
  std::string randomText(size_t n) {
    std::string s;
    // hkdf512 gets salt and info as C strings without a length: a NUL inside would end the text
    // there, while Python would be sent all of it.
    std::uniform_int_distribution<int> notNul(1, 255);
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(notNul(rng_));
    return s;
  }

  // Must stay declared before rng_, which is initialised from it.
  unsigned seed_;
  std::mt19937 rng_;
};

TEST_F(CryptoPeer, HkdfSha512) {
  struct Case {
    Bytes ikm;
    std::string salt, info;
    size_t len;
  };
  std::vector<Case> cases;
  // SHA-512 gives 64 bytes a block: 64 is exactly one, 65 needs a second, 200 needs four, and
  // 16320 = 255 * 64 is the most HKDF can give.
  for (size_t len : {size_t{1}, size_t{32}, size_t{64}, size_t{65}, size_t{200}, size_t{16320}})
    cases.push_back({random(upTo(100)), randomText(upTo(40)), randomText(upTo(40)), len});
  // The pairing's own texts.
  cases.push_back({random(64), "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info", 32});
  cases.push_back({random(32), "", "", 32});
  std::vector<std::string> req;
  for (const Case& c : cases)
    req.push_back("hkdf " + hexOf(c.ikm) + " " + hexOf(Bytes(c.salt.begin(), c.salt.end())) + " " +
                  hexOf(Bytes(c.info.begin(), c.info.end())) + " " + std::to_string(c.len));
  std::vector<std::string> want = askPython(req);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(req[i]);
    Bytes out(cases[i].len);
    ASSERT_EQ(hkdf512(cases[i].ikm.data(), cases[i].ikm.size(), cases[i].salt.c_str(),
                      cases[i].info.c_str(), out.data(), out.size()),
              0);
    EXPECT_EQ(hexOf(out), want[i]);
  }
  // More than 255 blocks is refused by HKDF itself.
  Bytes big(16321);
  // 16321 is one byte over 255 * 64. The first 32 bytes of big are the key and all of it is the
  // output.
  EXPECT_NE(hkdf512(big.data(), 32, "", "", big.data(), big.size()), 0);
}

TEST_F(CryptoPeer, ChaChaPolyBothNonceForms) {
  struct Case {
    Bytes key, nonce, aad, plain;
  };
  std::vector<Case> cases;
  const char* labels[] = {"PS-Msg05", "PS-Msg06", "PV-Msg02", "PV-Msg03"};
  for (int i = 0; i < 16; ++i) {
    // Every third case has no additional data, and case 0 has no message either, so its sealed
    // form is the 16-byte tag alone.
    Case c{random(32), Bytes(12), random(i % 3 == 0 ? 0 : upTo(64)),
           random(i == 0 ? 0 : upTo(1500))};
    // Even cases take a label: i / 2 % 4 gives 0, 1, 2, 3 for i = 0, 2, 4, 6 and then starts over,
    // so each label is used twice. Odd cases take a counter.
    if (i % 2 == 0) {
      nonce_label(c.nonce.data(), labels[i / 2 % 4]);
    } else {
      Bytes n = random(8);
      uint64_t counter = 0;
      // Eight random bytes are joined, first byte highest, so that all 64 bits of the counter are
      // in play.
      for (int k = 0; k < 8; ++k) counter = counter << 8 | n[k];
      // Zero is set by hand, since a random 64-bit draw would hardly ever give it.
      if (i == 1) counter = 0;
      nonce_counter(c.nonce.data(), counter);
    }
    cases.push_back(c);
  }
  std::vector<std::string> req;
  // Python gets the finished 12 nonce bytes and knows nothing of labels or counters. A wrong
  // layout would therefore still agree here; the fixed answers in NonceForms catch that.
  for (const Case& c : cases)
    req.push_back("seal " + hexOf(c.key) + " " + hexOf(c.nonce) + " " + hexOf(c.aad) + " " +
                  hexOf(c.plain));
  std::vector<std::string> want = askPython(req);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // 120 characters hold the whole key and nonce (5 + 64 + 1 + 24) and leave out the long
    // message.
    SCOPED_TRACE(req[i].substr(0, 120));
    Bytes sealed(c.plain.size() + 16);
    ASSERT_EQ(aead_seal(c.key.data(), c.nonce.data(), c.aad.data(), c.aad.size(), c.plain.data(),
                        c.plain.size(), sealed.data()),
              0);
    EXPECT_EQ(hexOf(sealed), want[i]);
    // What the peer sealed opens here.
    Bytes theirs = unhex(want[i]), plain(c.plain.size());
    ASSERT_EQ(aead_open(c.key.data(), c.nonce.data(), c.aad.data(), c.aad.size(), theirs.data(),
                        theirs.size(), plain.data()),
              0);
    EXPECT_EQ(plain, c.plain);
  }
}

TEST_F(CryptoPeer, X25519) {
  std::vector<std::string> req;
  std::vector<std::pair<Bytes, Bytes>> cases;
  for (int i = 0; i < 16; ++i) {
    Bytes secret(32), pub(32);
    x25519_keys(secret.data(), pub.data());
    // Half of them with a peer key made the same way, half with any 32 bytes.
    Bytes peerSecret(32), peerPub(32);
    x25519_keys(peerSecret.data(), peerPub.data());
    // Random bytes have the top bit set about half the time. X25519 ignores that bit of a peer
    // key, so both sides have to mask it alike.
    cases.push_back({secret, i % 2 ? random(32) : peerPub});
    req.push_back("x25519 " + hexOf(secret) + " " + hexOf(cases.back().second));
  }
  std::vector<std::string> want = askPython(req);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(req[i]);
    Bytes shared(32);
    x25519_shared(shared.data(), cases[i].first.data(), cases[i].second.data());
    EXPECT_EQ(hexOf(shared), want[i]);
  }
}

TEST_F(CryptoPeer, X25519LowOrderKeysAsTheLadderGivesThem) {
  // The last key is the third with its top bit set: masking that bit makes them the same point.
  const char* lowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
  };
  std::vector<std::string> req;
  Bytes secret = random(32);
  // "ladder" and not "x25519", because OpenSSL reports an error for an all-zero shared secret
  // instead of returning it.
  for (const char* k : lowOrder) req.push_back("ladder " + hexOf(secret) + " " + k);
  std::vector<std::string> want = askPython(req);
  for (size_t i = 0; i < req.size(); ++i) {
    SCOPED_TRACE(req[i]);
    // Filled with 0xEE so that a call which returns without writing its output cannot pass for
    // zero.
    Bytes shared(32, 0xEE);
    x25519_shared(shared.data(), secret.data(), unhex(lowOrder[i]).data());
    EXPECT_EQ(hexOf(shared), want[i]);
    EXPECT_EQ(shared, Bytes(32, 0));
  }
}

// Ed25519 hashes 32 bytes plus the message, then 64 bytes plus the message. Lengths 96 and 64 make
// those inputs exactly one 128-byte SHA-512 block; 127 and 128 are the block's own edge.
TEST_F(CryptoPeer, Ed25519) {
  std::vector<std::string> req;
  std::vector<std::pair<Bytes, Bytes>> cases;
  for (size_t len : {size_t{0}, size_t{1}, size_t{32}, size_t{64}, size_t{96}, size_t{127},
                     size_t{128}, size_t{1000}}) {
    cases.push_back({random(32), random(len)});
    req.push_back("ed25519 " + hexOf(cases.back().first) + " " + hexOf(cases.back().second));
  }
  std::vector<std::string> want = askPython(req);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(req[i].substr(0, 120));
    const Bytes& seed = cases[i].first;
    const Bytes& msg = cases[i].second;
    Bytes secret(64), pub(32), sig(64);
    ed25519_keys(seed.data(), secret.data(), pub.data());
    ed25519_sign(sig.data(), secret.data(), msg.data(), msg.size());
    // Ed25519 signatures are deterministic, so the two sides can be compared byte for byte.
    EXPECT_EQ(hexOf(pub) + " " + hexOf(sig), want[i]);
    // The answer is 64 digits of public key, a space, then the signature, which so starts at 65.
    Bytes theirs = unhex(want[i].substr(65));
    EXPECT_EQ(ed25519_verify(theirs.data(), pub.data(), msg.data(), msg.size()), 0);
  }
}

}  // namespace
