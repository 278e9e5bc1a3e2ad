// The program's one random generator: a CTR-DRBG seeded from the system's entropy, shared by TLS,
// key generation, pairing and the TCP/IP stack under one lock.
#include <cstdlib>
#include <mutex>

#include <mbedtls/build_info.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#if MBEDTLS_VERSION_NUMBER < 0x03060000 || MBEDTLS_VERSION_NUMBER >= 0x03070000
#error "mbed TLS 3.6 is required"
#endif

#include "cp_util.h"

namespace {

// Seeds one CTR-DRBG on first use and serves all random bytes from it. cp_random_init and cp_rng
// both call seed_locked under g_rng, so the generator is seeded before the first draw whichever
// runs first. cp_rng hands an error code to its caller, while cp_random, and through it cp_rand32
// and uuid, aborts rather than return unfilled bytes.
std::mutex g_rng;
mbedtls_ctr_drbg_context g_drbg;
mbedtls_entropy_context g_entropy;
bool g_seeded = false;

// Under g_rng.
int seed_locked() {
  if (g_seeded) return 0;
  mbedtls_entropy_init(&g_entropy);
  mbedtls_ctr_drbg_init(&g_drbg);
  static const unsigned char kLabel[] = "vyn_carplay";  // 11 characters
  int rc = mbedtls_ctr_drbg_seed(&g_drbg, mbedtls_entropy_func, &g_entropy, kLabel,
                                 sizeof kLabel - 1);
  if (rc != 0) {
    // Both contexts are freed and g_seeded stays false, so the next call starts over from the two
    // init calls.
    mbedtls_ctr_drbg_free(&g_drbg);
    mbedtls_entropy_free(&g_entropy);
    return rc;
  }
  g_seeded = true;
  return 0;
}

}  // namespace

int cp_random_init() {
  std::lock_guard<std::mutex> lock(g_rng);
  return seed_locked() == 0 ? 0 : -1;
}

int cp_rng(void*, unsigned char* buf, size_t len) {
  std::lock_guard<std::mutex> lock(g_rng);
  int rc = seed_locked();
  while (rc == 0 && len > 0) {
    // mbed TLS refuses a larger single request. With a limit of 1024, 2500 bytes go as 1024, 1024
    // and 452.
    size_t piece = len < MBEDTLS_CTR_DRBG_MAX_REQUEST ? len : MBEDTLS_CTR_DRBG_MAX_REQUEST;
    rc = mbedtls_ctr_drbg_random(&g_drbg, buf, piece);
    buf += piece;
    len -= piece;
  }
  return rc;
}

void cp_random(void* buf, size_t len) {
  if (cp_rng(nullptr, static_cast<unsigned char*>(buf), len) != 0) {
    say("random: the generator failed");
    std::abort();
  }
}

uint32_t cp_rand32() {
  uint8_t b[4];
  cp_random(b, sizeof b);
  return get32(b);
}

void uuid(char out[37]) {
  uint8_t b[16];
  cp_random(b, sizeof b);
  // The high four bits become 4, the version: 0xAB turns into 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, the variant: 0xFF turns into 0xBF.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::snprintf(out, 37,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
}
