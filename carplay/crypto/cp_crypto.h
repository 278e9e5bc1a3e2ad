// The cryptographic toolbox of the AirPlay side: the SRP-6a server of pair-setup, HKDF-SHA512,
// ChaCha20-Poly1305 with its two nonce forms, X25519 and Ed25519, AES-128 in counter mode and
// one-shot digests. Thin wrappers over mbed TLS (digests, AES, ChaCha20-Poly1305, HKDF, big
// numbers) and libsodium (X25519, Ed25519); what they decide are the byte layouts, paddings and
// orders that make the results agree with the iPhone.
//
// Results: 0 for success and -1 for failure (hkdf512 returns mbed TLS's error); nothing is logged
// on failure, the callers log and answer. Outputs are caller-owned buffers of the sizes given.
// The functions keep no state between calls and may run on any thread at once; random numbers come
// from the program's one generator (cp_random), which serialises itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Widths of the 3072-bit group's fixed-width big-endian values and of the SRP values.
constexpr size_t kSrpBytes = 384;
constexpr size_t kSrpSaltBytes = 16;
constexpr size_t kSrpSecretBytes = 32;
constexpr size_t kSrpUserMax = 31;

// Server side of one pair-setup attempt: written by srp_start, read by srp_verify.
struct srp_state {
  uint8_t salt[kSrpSaltBytes];
  uint8_t B[kSrpBytes];  // server public value, big-endian, left-padded with zeros
  uint8_t b[kSrpSecretBytes];
  uint8_t v[kSrpBytes];  // verifier, big-endian, left-padded with zeros
  char user[kSrpUserMax + 1];
};

// SRP-6a with the 3072-bit group of RFC 5054, g = 5 and SHA-512 throughout. Draws the salt, then
// the secret b again until B's first byte is not zero (so that no client can disagree on B's
// form). The user name is kept to its first 31 characters. -1 on a big-number failure.
int srp_start(srp_state* st, const char* user, const char* password);
// srp_start with the salt and each b taken from `draw` (which fills `len` bytes) instead of the
// program's generator: the same steps on values a test fixes.
using srp_draw_fn = void (*)(void* ctx, uint8_t* buf, size_t len);
int srp_start_drawn(srp_state* st, const char* user, const char* password, srp_draw_fn draw,
                    void* ctx);

// Checks the client's proof M1 (exactly 64 bytes) for its public value A (1 to 384 bytes, taken
// as a big-endian number; A mod N = 0 is refused) and writes the session key K and the server
// proof M2 (64 bytes each). K is SHA-512 of the shared secret S in its shortest form, and M1 is
// over A left-padded to 384 bytes. Where S or A has a leading zero byte, SRP-6a clients differ in
// whether they pad S for K and strip A for M1: M1 is then also checked against those forms (at most
// four hashes), and K and M2 are answered in the form that matched, which is logged.
int srp_verify(const srp_state* st, const uint8_t* A, size_t alen, const uint8_t* M1, size_t m1len,
               uint8_t K[64], uint8_t M2[64]);

// HKDF (RFC 5869) with SHA-512. `salt` and `info` are texts used without their terminating NUL
// (nullptr is empty). 0, or mbed TLS's error.
int hkdf512(const uint8_t* ikm, size_t ikm_len, const char* salt, const char* info, uint8_t* out,
            size_t out_len);

// ChaCha20-Poly1305 (RFC 8439). aead_seal writes n bytes of ciphertext and then the 16-byte tag.
// aead_open takes m >= 16 input bytes, the last 16 being the tag, and writes m - 16 bytes of
// plaintext; fewer than 16 bytes give -1 with `out` untouched, a wrong tag gives -1.
int aead_seal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aad_len,
              const uint8_t* in, size_t n, uint8_t* out);
int aead_open(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aad_len,
              const uint8_t* in, size_t m, uint8_t* out);

// 12-byte nonces: four zero bytes, then a 64-bit counter little-endian, or the first (at most 8)
// characters of a label with zeros after them.
void nonce_counter(uint8_t nonce[12], uint64_t counter);
void nonce_label(uint8_t nonce[12], const char* label);

// X25519 (RFC 7748). x25519_keys draws 32 random bytes as the secret. x25519_shared writes 32
// zero bytes for a peer key of low order (what X25519 itself gives there), so a caller's all-zero
// check sees it.
void x25519_keys(uint8_t secret[32], uint8_t pub[32]);
void x25519_shared(uint8_t shared[32], const uint8_t secret[32], const uint8_t peer[32]);

// Ed25519 (RFC 8032). The secret key is the seed followed by the public key (64 bytes); the
// caller's seed is left as it was. ed25519_verify is 0 only for a valid signature.
void ed25519_keys(const uint8_t seed[32], uint8_t secret[64], uint8_t pub[32]);
void ed25519_sign(uint8_t sig[64], const uint8_t secret[64], const uint8_t* msg, size_t len);
int ed25519_verify(const uint8_t sig[64], const uint8_t pub[32], const uint8_t* msg, size_t len);

// Digest of `a` followed by `b` (blen 0: `a` alone).
void sha1_of(uint8_t out[20], const void* a, size_t alen, const void* b, size_t blen);
void sha256_of(uint8_t out[32], const void* a, size_t alen, const void* b, size_t blen);
void sha512_of(uint8_t out[64], const void* a, size_t alen, const void* b, size_t blen);

// AES-128 in counter mode (NIST SP 800-38A): `ctr` is the first counter block, incremented as a
// 128-bit big-endian number per block; the caller's block is not changed.
int aes128_ctr(const uint8_t key[16], const uint8_t ctr[16], const uint8_t* in, size_t len,
               uint8_t* out);
