// X25519 and Ed25519 over libsodium. Its key-pair calls take the public key first; its X25519
// refuses a peer key of low order (with -1, the output left as it was) where X25519 itself gives
// all zeros.
#include <sodium.h>
#include <string.h>

#include "cp_crypto.h"
#include "cp_util.h"

namespace {
// sodium_init picks the fastest implementations; it is safe to call from any thread, once is
// enough.
void sodiumReady() {
  static const int ready = sodium_init();
  (void)ready;
}
}  // namespace

void x25519_keys(uint8_t secret[32], uint8_t pub[32]) {
  sodiumReady();
  cp_random(secret, 32);
  if (crypto_scalarmult_base(pub, secret) != 0) memset(pub, 0, 32);
}

void x25519_shared(uint8_t shared[32], const uint8_t secret[32], const uint8_t peer[32]) {
  sodiumReady();
  if (crypto_scalarmult(shared, secret, peer) != 0) memset(shared, 0, 32);
}

void ed25519_keys(const uint8_t seed[32], uint8_t secret[64], uint8_t pub[32]) {
  sodiumReady();
  uint8_t copy[32];
  memcpy(copy, seed, sizeof copy);
  crypto_sign_seed_keypair(pub, secret, copy);
  sodium_memzero(copy, sizeof copy);
}

void ed25519_sign(uint8_t sig[64], const uint8_t secret[64], const uint8_t* msg, size_t len) {
  sodiumReady();
  crypto_sign_detached(sig, nullptr, msg, len, secret);
}

int ed25519_verify(const uint8_t sig[64], const uint8_t pub[32], const uint8_t* msg, size_t len) {
  sodiumReady();
  return crypto_sign_verify_detached(sig, msg, len, pub) == 0 ? 0 : -1;
}
