// Known answers from the algorithms' own documents, the nonce layouts, and the refusals a wrapper
// could get wrong (a tag or signature not checked, a counter block moved, a low-order key).
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "cp_crypto.h"
#include "crypto_test_support.h"

namespace {

using vyn::test::Bytes;
using vyn::test::unhex;

// The characters alone, without the NUL that ends a C string.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// RFC 8439 section 2.8.2.
struct AeadVector {
  Bytes key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // Starts with 07, while nonce_label and nonce_counter leave the first four bytes zero; so it is
  // passed as it stands and not built by either.
  Bytes nonce = unhex("070000004041424344454647");
  Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  Bytes plain = text(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  // 114 bytes of ciphertext, as long as the plaintext, and then the 16-byte tag on the last line.
  Bytes sealed = unhex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
      "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
};

TEST(CryptoVectors, ChaChaPolySealAndOpen) {
  AeadVector v;
  Bytes out(v.plain.size() + 16);
  ASSERT_EQ(aead_seal(v.key.data(), v.nonce.data(), v.aad.data(), v.aad.size(), v.plain.data(),
                      v.plain.size(), out.data()),
            0);
  EXPECT_EQ(out, v.sealed);
  // Opened from the document's sealed bytes and not from out, so that a mistake shared by sealing
  // and opening cannot cancel itself.
  Bytes back(v.plain.size());
  ASSERT_EQ(aead_open(v.key.data(), v.nonce.data(), v.aad.data(), v.aad.size(), v.sealed.data(),
                      v.sealed.size(), back.data()),
            0);
  EXPECT_EQ(back, v.plain);
}

TEST(CryptoVectors, ChaChaPolyRefusesEveryChangedByte) {
  AeadVector v;
  struct Flip {
    const char* what;
    size_t sealedAt;  // byte of the sealed message to flip, or npos
    size_t aadAt;     // byte of the additional data to flip, or npos
  };
  // npos is no valid index, so 0 stays free to mean the first byte.
  const size_t none = std::string::npos;
  // With 114 bytes of plaintext the four sealed positions are 0, 113, 114 and 129: both ends of
  // the ciphertext and both ends of the tag.
  const Flip flips[] = {
      {"first ciphertext byte", 0, none},
      {"last ciphertext byte", v.plain.size() - 1, none},
      {"first tag byte", v.plain.size(), none},
      {"last tag byte", v.sealed.size() - 1, none},
      {"first additional byte", none, 0},
      {"last additional byte", none, v.aad.size() - 1},
  };
  for (const Flip& f : flips) {
    SCOPED_TRACE(f.what);
    // Fresh copies for each row, so that exactly one bit differs from the valid message.
    Bytes sealed = v.sealed, aad = v.aad;
    if (f.sealedAt != none) sealed[f.sealedAt] ^= 0x01;
    if (f.aadAt != none) aad[f.aadAt] ^= 0x80;
    Bytes out(v.plain.size());
    EXPECT_EQ(aead_open(v.key.data(), v.nonce.data(), aad.data(), aad.size(), sealed.data(),
                        sealed.size(), out.data()),
              -1);
    // out starts as zeros, so it can equal the plaintext only if aead_open wrote it there in spite
    // of its refusal.
    EXPECT_NE(out, v.plain) << "the plaintext of a forgery was handed out";
  }
  // The additional data left out altogether.
  Bytes out(v.plain.size());
  // The tag covers the additional data and its length, so the same ciphertext and tag do not hold
  // without it.
  EXPECT_EQ(aead_open(v.key.data(), v.nonce.data(), nullptr, 0, v.sealed.data(), v.sealed.size(),
                      out.data()),
            -1);
}

TEST(CryptoVectors, ChaChaPolyShortInputs) {
  const Bytes key(32, 0x42);
  uint8_t nonce[12];
  nonce_label(nonce, "PS-Msg05");
  // An empty message seals to its tag alone, and opens to nothing.
  uint8_t tag[17];
  // The 17th byte is a guard: a seal of nothing has to write 16 bytes and leave it at 0xEE.
  memset(tag, 0xEE, sizeof tag);
  // Null pointers with length 0 have to be accepted, both for the additional data and for the
  // message.
  ASSERT_EQ(aead_seal(key.data(), nonce, nullptr, 0, nullptr, 0, tag), 0);
  EXPECT_EQ(tag[16], 0xEE) << "more than the tag was written";
  uint8_t out[4];
  memset(out, 0xEE, sizeof out);
  // The tag is valid and there is no plaintext, so this succeeds without writing to out.
  EXPECT_EQ(aead_open(key.data(), nonce, nullptr, 0, tag, 16, out), 0);
  EXPECT_EQ(out[0], 0xEE);
  // 15 bytes cannot hold a tag: refused, the output untouched.
  EXPECT_EQ(aead_open(key.data(), nonce, nullptr, 0, tag, 15, out), -1);
  EXPECT_EQ(out[0], 0xEE);
  // A tag for another nonce.
  uint8_t other[12];
  // Counter 0 gives twelve zero bytes, while the label's nonce has text in its last eight. Key and
  // tag are unchanged, so the nonce alone causes the refusal.
  nonce_counter(other, 0);
  EXPECT_EQ(aead_open(key.data(), other, nullptr, 0, tag, 16, out), -1);
}

TEST(CryptoVectors, NonceForms) {
  struct Case {
    const char* what;
    bool label;
    const char* text;
    uint64_t counter;
    Bytes want;
  };
  // In all rows the first four bytes are zero and the value fills the last eight. The counter goes
  // lowest byte first: 0x0102030405060708 ends as 08 07 06 05 04 03 02 01. A label is copied as
  // text: "PV" gives 50 56 and six zeros.
  const Case cases[] = {
      {"counter 1", false, nullptr, 1, unhex("000000000100000000000000")},
      {"counter 0", false, nullptr, 0, unhex("000000000000000000000000")},
      {"counter little-endian over 64 bits", false, nullptr, 0x0102030405060708ull,
       unhex("000000000807060504030201")},
      {"label of eight characters", true, "PS-Msg05", 0, unhex("00000000" "50532d4d73673035")},
      {"longer label cut to eight", true, "PV-Msg02-and-more", 0,
       unhex("00000000" "50562d4d73673032")},
      {"shorter label padded with zeros", true, "PV", 0, unhex("00000000" "5056000000000000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled with 0xEE so that a byte the helper leaves unwritten shows up: it has to set all
    // twelve, the zeros included.
    Bytes n(12, 0xEE);
    if (c.label)
      nonce_label(n.data(), c.text);
    else
      nonce_counter(n.data(), c.counter);
    EXPECT_EQ(n, c.want);
  }
}

// RFC 7748 sections 5.2 and 6.1.
TEST(CryptoVectors, X25519) {
  struct Case {
    const char* what;
    const char* scalar;
    const char* u;
    const char* out;
  };
  // The second u ends in 93, so its top bit is set and has to be ignored. The two shared secrets
  // of 6.1 are equal, as both sides must reach the same one. The last row multiplies the base
  // point 9 by Alice's secret and gives the public key that Bob uses in the row above.
  const Case cases[] = {
      {"5.2 first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"5.2 second", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      {"6.1 Alice with Bob's key",
       "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"6.1 Bob with Alice's key",
       "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"6.1 Alice's public key", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "0900000000000000000000000000000000000000000000000000000000000000",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out(32);
    // The scalars are handed over unclamped: the first starts with a5, whose low three bits are
    // not all clear. x25519_shared has to clamp them itself to reach these answers.
    x25519_shared(out.data(), unhex(c.scalar).data(), unhex(c.u).data());
    EXPECT_EQ(out, unhex(c.out));
  }
  // The iterated form of 5.2: after 1 and after 1000 rounds.
  Bytes k = unhex("0900000000000000000000000000000000000000000000000000000000000000"), u = k;
  // Each round computes X25519(k, u), then the old k becomes u and the result becomes k. The
  // result needs its own buffer, and u has to be set before k, or the old k would be lost.
  for (int i = 1; i <= 1000; ++i) {
    Bytes r(32);
    x25519_shared(r.data(), k.data(), u.data());
    u = k;
    k = r;
    if (i == 1) {
      EXPECT_EQ(k, unhex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, unhex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(CryptoVectors, X25519KeysMatchTheBasePoint) {
  uint8_t secret[32], pub[32], again[32];
  x25519_keys(secret, pub);
  const Bytes nine = unhex("0900000000000000000000000000000000000000000000000000000000000000");
  // A public key is the secret times the base point, whose u is 9. Computing it again through
  // x25519_shared ties the two functions together, although the secret is random and no fixed
  // answer exists.
  x25519_shared(again, secret, nine.data());
  EXPECT_EQ(Bytes(pub, pub + 32), Bytes(again, again + 32));
  uint8_t secret2[32], pub2[32];
  x25519_keys(secret2, pub2);
  // Two calls have to give different secrets; a generator stuck on one value would pass the check
  // above.
  EXPECT_NE(Bytes(secret, secret + 32), Bytes(secret2, secret2 + 32));
}

// Points of order 1, 2, 4 and 8 and their non-canonical forms: X25519 gives zero for them (the
// clamped scalar is a multiple of 8), which is what the callers' all-zero checks look for, even
// though libsodium refuses them instead of computing.
TEST(CryptoVectors, X25519LowOrderKeysGiveZero) {
  // The bytes are little-endian and p is 2^255 - 19, so p starts with 256 - 19 = 237 = 0xed and
  // ends with 7f; ec and ee are its neighbours. The last key is zero once its top bit is masked.
  const char* keys[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p (= 0)
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1 (= 1)
      "0000000000000000000000000000000000000000000000000000000000000080",  // 0, top bit set
  };
  uint8_t secret[32], pub[32];
  x25519_keys(secret, pub);
  for (const char* k : keys) {
    SCOPED_TRACE(k);
    uint8_t shared[32];
    // Without this fill, a function that refuses the key and writes nothing might leave zeros from
    // the stack and pass by chance.
    memset(shared, 0xEE, sizeof shared);
    x25519_shared(shared, secret, unhex(k).data());
    EXPECT_EQ(Bytes(shared, shared + 32), Bytes(32, 0));
  }
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(CryptoVectors, Ed25519) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  };
  // Messages of 0, 1 and 2 bytes. unhex turns the empty text into no bytes, so the first row signs
  // an empty message.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const Bytes seed = unhex(c.seed), msg = unhex(c.msg), sig = unhex(c.sig);
    Bytes seedCopy = seed, secret(64), pub(32), secret2(64), pub2(32);
    ed25519_keys(seedCopy.data(), secret.data(), pub.data());
    // A second run from the same seed: the keys must depend on nothing else, so that a stored seed
    // gives the same identity again.
    ed25519_keys(seedCopy.data(), secret2.data(), pub2.data());
    EXPECT_EQ(seedCopy, seed) << "the seed was changed";
    EXPECT_EQ(pub, unhex(c.pub));
    EXPECT_EQ(secret, secret2);
    EXPECT_EQ(pub, pub2);
    // This is libsodium's 64-byte layout. Signing needs the public key as well as the seed, and
    // ed25519_sign gets it only from here.
    Bytes secretForm = seed;
    secretForm.insert(secretForm.end(), pub.begin(), pub.end());
    EXPECT_EQ(secret, secretForm) << "the secret key is the seed followed by the public key";
    Bytes s(64);
    ed25519_sign(s.data(), secret.data(), msg.data(), msg.size());
    EXPECT_EQ(s, sig);
    // Checks the document's signature and not s, so that verifying is tested apart from signing.
    EXPECT_EQ(ed25519_verify(sig.data(), pub.data(), msg.data(), msg.size()), 0);
  }
}

TEST(CryptoVectors, Ed25519RefusesBadSignaturesAndChangedMessages) {
  const Bytes seed = unhex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7");
  Bytes secret(64), pub(32), sig(64);
  ed25519_keys(seed.data(), secret.data(), pub.data());
  const Bytes msg = text("pair-verify: accessory key, identifier, iPhone key");
  ed25519_sign(sig.data(), secret.data(), msg.data(), msg.size());
  // Has to hold first: a verify that refuses everything would pass all the checks below.
  ASSERT_EQ(ed25519_verify(sig.data(), pub.data(), msg.data(), msg.size()), 0);
  // A signature is R in bytes 0 to 31 and S in bytes 32 to 63; these are the ends of both halves.
  for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
    SCOPED_TRACE(at);
    Bytes bad = sig;
    bad[at] ^= 0x04;
    EXPECT_EQ(ed25519_verify(bad.data(), pub.data(), msg.data(), msg.size()), -1);
  }
  Bytes changed = msg;
  changed.back() ^= 0x01;
  EXPECT_EQ(ed25519_verify(sig.data(), pub.data(), changed.data(), changed.size()), -1);
  // The same buffer and one byte less: the length has to count, not just the bytes at the pointer.
  EXPECT_EQ(ed25519_verify(sig.data(), pub.data(), msg.data(), msg.size() - 1), -1);
  Bytes otherPub(32), otherSecret(64);
  Bytes otherSeed = seed;
  // One changed bit in the seed gives an unrelated key pair, so a well-formed public key of
  // someone else is tried.
  otherSeed[0] ^= 1;
  ed25519_keys(otherSeed.data(), otherSecret.data(), otherPub.data());
  EXPECT_EQ(ed25519_verify(sig.data(), otherPub.data(), msg.data(), msg.size()), -1);
  // Zeros have the right length and an S of 0, which is below the group order, so length and range
  // checks alone would not refuse them.
  EXPECT_EQ(ed25519_verify(Bytes(64, 0).data(), pub.data(), msg.data(), msg.size()), -1);
}

// NIST SP 800-38A F.5.1, and a counter block of all ones whose increment carries through all 128
// bits (the key stream then is AES(FF..FF), AES(00..00)).
TEST(CryptoVectors, AesCtr) {
  const Bytes key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  struct Case {
    const char* what;
    Bytes ctr, in, out;
  };
  // F.5.1 is four blocks, and its counter ends in ff, so the first step already carries into the
  // next byte: ..fdfeff becomes ..fdff00. The cut row has 35 bytes, two blocks and 3 more, and its
  // output is the same text cut at 35. The carry row encrypts zeros, so its output is the bare key
  // stream.
  const Case cases[] = {
      {"F.5.1", unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
       unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fb"
           "c1191a0a52eff69f2445df4f9b17ad2b417be66c3710"),
       unhex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f"
           "09020db03eab1e031dda2fbe03d1792170a0f3009cee")},
      {"F.5.1 cut inside its third block", unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
       unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c"),
       unhex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df")},
      {"128-bit carry", unhex("ffffffffffffffffffffffffffffffff"), Bytes(32, 0),
       unhex("8af2860142f786f409307c1a3f7eaaac7df76b0c1ab899b33e42f047b91b546f")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The call gets a copy of the counter block, so that a change to it shows against c.ctr
    // afterwards.
    Bytes ctr = c.ctr, out(c.in.size());
    ASSERT_EQ(aes128_ctr(key.data(), ctr.data(), c.in.data(), c.in.size(), out.data()), 0);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(ctr, c.ctr) << "the caller's counter block was moved";
    // Decryption is the same operation, from the same (unchanged) block.
    Bytes back(out.size());
    // CTR XORs the data with a key stream, and the same stream a second time restores it. Had the
    // first call moved ctr on, this one would use later blocks and give garbage.
    ASSERT_EQ(aes128_ctr(key.data(), ctr.data(), out.data(), out.size(), back.data()), 0);
    EXPECT_EQ(back, c.in);
  }
}

// FIPS 180 "abc", whole and as two buffers.
TEST(CryptoVectors, Digests) {
  const Bytes sha1 = unhex("a9993e364706816aba3e25717850c26c9cd0d89d");
  const Bytes sha256 = unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Bytes sha512 = unhex(
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
      "a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  struct Split {
    const char* a;
    const char* b;
  };
  // All three splits join to "abc", so one expected digest serves them: where the input is cut
  // must not matter. The first has an empty second buffer that is not null.
  for (const Split& s : {Split{"abc", ""}, Split{"ab", "c"}, Split{"a", "bc"}}) {
    SCOPED_TRACE(std::string(s.a) + "|" + s.b);
    uint8_t d1[20], d256[32], d512[64];
    sha1_of(d1, s.a, strlen(s.a), s.b, strlen(s.b));
    sha256_of(d256, s.a, strlen(s.a), s.b, strlen(s.b));
    sha512_of(d512, s.a, strlen(s.a), s.b, strlen(s.b));
    EXPECT_EQ(Bytes(d1, d1 + 20), sha1);
    EXPECT_EQ(Bytes(d256, d256 + 32), sha256);
    EXPECT_EQ(Bytes(d512, d512 + 64), sha512);
  }
  // A second buffer of length 0 is not read at all.
  uint8_t d[64];
  // A null pointer here, unlike the empty string above, would crash if it were read.
  sha512_of(d, "abc", 3, nullptr, 0);
  EXPECT_EQ(Bytes(d, d + 64), sha512);
}

}  // namespace
