// Digests, HKDF, ChaCha20-Poly1305, nonces and AES-CTR over mbed TLS.
#include "cp_crypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/build_info.h>
#include <mbedtls/chachapoly.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>
#include <string.h>

#if !defined(MBEDTLS_VERSION_NUMBER) || MBEDTLS_VERSION_NUMBER < 0x03060000 || \
    MBEDTLS_VERSION_NUMBER >= 0x03070000
#error "mbed TLS 3.6 is required"
#endif

namespace {
// Wraps mbed TLS in one-shot calls for digests, key derivation, authenticated encryption and
// counter mode. Where a context is needed it lives on the stack and goes through init, key or
// start, work and free within the call, so nothing carries over to the next one. The nonce helpers
// fill the 12-byte layout that aead_seal and aead_open take.
const unsigned char* bytes(const void* p) { return static_cast<const unsigned char*>(p); }
}  // namespace

int hkdf512(const uint8_t* ikm, size_t ikm_len, const char* salt, const char* info, uint8_t* out,
            size_t out_len) {
  const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
  if (md == nullptr) return MBEDTLS_ERR_MD_FEATURE_UNAVAILABLE;
  // A null text gets length 0 here because strlen must not be given a null pointer.
  size_t slen = salt ? strlen(salt) : 0;
  size_t ilen = info ? strlen(info) : 0;
  // HKDF yields at most 255 hash blocks, so an out_len above 255 * 64 = 16320 comes back as an
  // error.
  return mbedtls_hkdf(md, bytes(salt), slen, ikm, ikm_len, bytes(info), ilen, out, out_len);
}

int aead_seal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aad_len,
              const uint8_t* in, size_t n, uint8_t* out) {
  mbedtls_chachapoly_context ctx;
  mbedtls_chachapoly_init(&ctx);
  int rc = mbedtls_chachapoly_setkey(&ctx, key);
  // The tag goes right behind the ciphertext, so `out` needs n + 16 bytes: 116 for a message of
  // 100.
  if (rc == 0)
    rc = mbedtls_chachapoly_encrypt_and_tag(&ctx, n, nonce, aad, aad_len, in, out, out + n);
  mbedtls_chachapoly_free(&ctx);
  return rc == 0 ? 0 : -1;
}

int aead_open(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aad_len,
              const uint8_t* in, size_t m, uint8_t* out) {
  // Without this check m - 16 would wrap to a huge length. Exactly 16 bytes is an empty message
  // whose tag is still checked.
  if (m < 16) return -1;
  mbedtls_chachapoly_context ctx;
  mbedtls_chachapoly_init(&ctx);
  int rc = mbedtls_chachapoly_setkey(&ctx, key);
  if (rc == 0)
    rc = mbedtls_chachapoly_auth_decrypt(&ctx, m - 16, nonce, aad, aad_len, in + m - 16, in, out);
  mbedtls_chachapoly_free(&ctx);
  return rc == 0 ? 0 : -1;
}

void nonce_counter(uint8_t nonce[12], uint64_t counter) {
  memset(nonce, 0, 4);
  // Lowest byte first: counter 0x0102 gives nonce[4] = 0x02 and nonce[5] = 0x01.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

void nonce_label(uint8_t nonce[12], const char* label) {
  memset(nonce, 0, 12);
  // Stops at the NUL, leaving the zeros from memset as padding. Labels that agree in their first
  // eight characters give the same nonce.
  for (int i = 0; i < 8 && label[i] != '\0'; ++i) nonce[4 + i] = static_cast<uint8_t>(label[i]);
}

void sha1_of(uint8_t out[20], const void* a, size_t alen, const void* b, size_t blen) {
  mbedtls_sha1_context ctx;
  mbedtls_sha1_init(&ctx);
  mbedtls_sha1_starts(&ctx);
  mbedtls_sha1_update(&ctx, bytes(a), alen);
  // With blen 0 the second part is skipped, so `b` may be null, as srp_verify passes it.
  if (blen > 0) mbedtls_sha1_update(&ctx, bytes(b), blen);
  mbedtls_sha1_finish(&ctx, out);
  mbedtls_sha1_free(&ctx);
}

void sha256_of(uint8_t out[32], const void* a, size_t alen, const void* b, size_t blen) {
  mbedtls_sha256_context ctx;
  mbedtls_sha256_init(&ctx);
  // The 0 selects SHA-256; 1 would give SHA-224.
  mbedtls_sha256_starts(&ctx, 0);
  mbedtls_sha256_update(&ctx, bytes(a), alen);
  if (blen > 0) mbedtls_sha256_update(&ctx, bytes(b), blen);
  mbedtls_sha256_finish(&ctx, out);
  mbedtls_sha256_free(&ctx);
}

void sha512_of(uint8_t out[64], const void* a, size_t alen, const void* b, size_t blen) {
  mbedtls_sha512_context ctx;
  mbedtls_sha512_init(&ctx);
  // The 0 selects SHA-512; 1 would give SHA-384.
  mbedtls_sha512_starts(&ctx, 0);
  mbedtls_sha512_update(&ctx, bytes(a), alen);
  if (blen > 0) mbedtls_sha512_update(&ctx, bytes(b), blen);
  mbedtls_sha512_finish(&ctx, out);
  mbedtls_sha512_free(&ctx);
}

int aes128_ctr(const uint8_t key[16], const uint8_t ctr[16], const uint8_t* in, size_t len,
               uint8_t* out) {
  // mbed TLS moves the counter block it is given: it gets a copy.
  unsigned char counter[16], stream[16];
  memcpy(counter, ctr, 16);
  // Each call starts at the beginning of a keystream block. A 20-byte input uses two blocks and
  // drops the last 12 bytes of the second, so a later call does not resume there.
  size_t offset = 0;
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  // Counter mode uses the encryption key schedule in both directions, so this function also
  // decrypts.
  int rc = mbedtls_aes_setkey_enc(&ctx, key, 128);
  if (rc == 0) rc = mbedtls_aes_crypt_ctr(&ctx, len, &offset, counter, stream, in, out);
  mbedtls_aes_free(&ctx);
  // `stream` still holds keystream; unlike a plain memset, this wipe is not optimised away.
  mbedtls_platform_zeroize(stream, sizeof stream);
  return rc == 0 ? 0 : -1;
}
