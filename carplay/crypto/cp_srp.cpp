// SRP-6a server of pair-setup over mbed TLS big numbers: the 3072-bit group of RFC 5054, g = 5,
// SHA-512 throughout.
#include <mbedtls/bignum.h>
#include <string.h>
// This header has no C++ guard of its own.
extern "C" {
#include <mbedtls/constant_time.h>
}
#include <mbedtls/platform_util.h>
#include <mbedtls/sha512.h>

#include "cp_crypto.h"
#include "cp_util.h"

namespace {

// The 3072-bit prime of RFC 5054 (the same as RFC 3526's 3072-bit group).
const char kPrimeHex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF";
const uint8_t kGenerator = 5;
// A fresh b gives a B with a zero first byte about once in 256 draws; a generator that keeps
// giving such values is broken.
const int kMaxDraws = 64;

// A big number released on every path.
struct Mpi {
  Mpi() { mbedtls_mpi_init(&m); }
  ~Mpi() { mbedtls_mpi_free(&m); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  operator mbedtls_mpi*() { return &m; }
  mbedtls_mpi m;
};

// An incremental SHA-512, released on every path.
struct Sha512 {
  Sha512() {
    mbedtls_sha512_init(&c);
    mbedtls_sha512_starts(&c, 0);
  }
  ~Sha512() { mbedtls_sha512_free(&c); }
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;
  Sha512& add(const void* p, size_t n) {
    mbedtls_sha512_update(&c, static_cast<const unsigned char*>(p), n);
    return *this;
  }
  void copyFrom(const Sha512& other) { mbedtls_sha512_clone(&c, &other.c); }
  void finish(uint8_t out[64]) { mbedtls_sha512_finish(&c, out); }
  mbedtls_sha512_context c;
};

#define SRP_TRY(call)           \
  do {                          \
    if ((call) != 0) return -1; \
  } while (0)

// The prime as 384 big-endian bytes.
int primeBytes(mbedtls_mpi* N, uint8_t out[kSrpBytes]) {
  SRP_TRY(mbedtls_mpi_read_string(N, 16, kPrimeHex));
  SRP_TRY(mbedtls_mpi_write_binary(N, out, kSrpBytes));
  return 0;
}

size_t leadingZeros(const uint8_t* p, size_t n) {
  size_t z = 0;
  while (z < n && p[z] == 0) ++z;
  return z;
}

}  // namespace

int srp_start(srp_state* st, const char* user, const char* password) {
  return srp_start_drawn(
      st, user, password, [](void*, uint8_t* buf, size_t len) { cp_random(buf, len); }, nullptr);
}

int srp_start_drawn(srp_state* st, const char* user, const char* password, srp_draw_fn draw,
                    void* ctx) {
  memset(st->user, 0, sizeof st->user);
  strncpy(st->user, user, kSrpUserMax);
  draw(ctx, st->salt, sizeof st->salt);

  Mpi N, g, x, v, k, b, B, RR;
  uint8_t nbytes[kSrpBytes];
  SRP_TRY(primeBytes(N, nbytes));
  SRP_TRY(mbedtls_mpi_lset(g, kGenerator));

  // x = H(salt || H(user ":" password))
  uint8_t inner[64], xh[64];
  Sha512()
      .add(st->user, strlen(st->user))
      .add(":", 1)
      .add(password, strlen(password))
      .finish(inner);
  Sha512().add(st->salt, sizeof st->salt).add(inner, sizeof inner).finish(xh);
  SRP_TRY(mbedtls_mpi_read_binary(x, xh, sizeof xh));
  mbedtls_platform_zeroize(inner, sizeof inner);
  mbedtls_platform_zeroize(xh, sizeof xh);

  // v = g^x mod N
  SRP_TRY(mbedtls_mpi_exp_mod(v, g, x, N, RR));
  SRP_TRY(mbedtls_mpi_write_binary(v, st->v, sizeof st->v));

  // k = H(N || PAD(g))
  uint8_t padG[kSrpBytes] = {};
  padG[kSrpBytes - 1] = kGenerator;
  uint8_t kh[64];
  Sha512().add(nbytes, sizeof nbytes).add(padG, sizeof padG).finish(kh);
  SRP_TRY(mbedtls_mpi_read_binary(k, kh, sizeof kh));

  // B = (k * v + g^b) mod N, with b drawn again while B would start with a zero byte.
  Mpi kv;
  SRP_TRY(mbedtls_mpi_mul_mpi(kv, k, v));
  for (int tries = 0; tries < kMaxDraws; ++tries) {
    draw(ctx, st->b, sizeof st->b);
    Mpi gb, sum;
    SRP_TRY(mbedtls_mpi_read_binary(b, st->b, sizeof st->b));
    SRP_TRY(mbedtls_mpi_exp_mod(gb, g, b, N, RR));
    SRP_TRY(mbedtls_mpi_add_mpi(sum, kv, gb));
    SRP_TRY(mbedtls_mpi_mod_mpi(B, sum, N));
    SRP_TRY(mbedtls_mpi_write_binary(B, st->B, sizeof st->B));
    if (st->B[0] != 0) return 0;
  }
  return -1;
}

int srp_verify(const srp_state* st, const uint8_t* A, size_t alen, const uint8_t* M1, size_t m1len,
               uint8_t K[64], uint8_t M2[64]) {
  if (A == nullptr || alen < 1 || alen > kSrpBytes || M1 == nullptr || m1len != 64) return -1;
  uint8_t padA[kSrpBytes] = {};
  memcpy(padA + kSrpBytes - alen, A, alen);

  Mpi N, a, rem, u, v, b, vu, avu, base, S, RR;
  uint8_t nbytes[kSrpBytes];
  SRP_TRY(primeBytes(N, nbytes));
  SRP_TRY(mbedtls_mpi_read_binary(a, padA, sizeof padA));
  SRP_TRY(mbedtls_mpi_mod_mpi(rem, a, N));
  if (mbedtls_mpi_cmp_int(rem, 0) == 0) return -1;

  // u = H(PAD(A) || B)
  uint8_t uh[64];
  Sha512().add(padA, sizeof padA).add(st->B, sizeof st->B).finish(uh);
  SRP_TRY(mbedtls_mpi_read_binary(u, uh, sizeof uh));

  // S = (A * v^u mod N)^b mod N
  SRP_TRY(mbedtls_mpi_read_binary(v, st->v, sizeof st->v));
  SRP_TRY(mbedtls_mpi_read_binary(b, st->b, sizeof st->b));
  SRP_TRY(mbedtls_mpi_exp_mod(vu, v, u, N, RR));
  SRP_TRY(mbedtls_mpi_mul_mpi(avu, rem, vu));
  SRP_TRY(mbedtls_mpi_mod_mpi(base, avu, N));
  SRP_TRY(mbedtls_mpi_exp_mod(S, base, b, N, RR));
  uint8_t padS[kSrpBytes];
  SRP_TRY(mbedtls_mpi_write_binary(S, padS, sizeof padS));

  // The forms: K from S in its shortest form (ours) or padded; A padded (ours) or stripped.
  size_t sZeros = leadingZeros(padS, sizeof padS);
  size_t aZeros = leadingZeros(padA, sizeof padA);
  uint8_t keys[2][64];
  sha512_of(keys[0], padS + sZeros, sizeof padS - sZeros, nullptr, 0);
  sha512_of(keys[1], padS, sizeof padS, nullptr, 0);
  mbedtls_platform_zeroize(padS, sizeof padS);
  const int keyForms = sZeros > 0 ? 2 : 1;
  const int aForms = aZeros > 0 ? 2 : 1;

  // M1 = H((H(N) XOR H(g)) || H(user) || salt || A || B || K)
  uint8_t hn[64], hg[64], hu[64];
  sha512_of(hn, nbytes, sizeof nbytes, nullptr, 0);
  sha512_of(hg, &kGenerator, 1, nullptr, 0);
  for (int i = 0; i < 64; ++i) hn[i] ^= hg[i];
  sha512_of(hu, st->user, strlen(st->user), nullptr, 0);
  Sha512 prefix;
  prefix.add(hn, sizeof hn).add(hu, sizeof hu).add(st->salt, sizeof st->salt);

  int matchA = -1, matchK = -1;
  for (int af = 0; af < aForms && matchA < 0; ++af) {
    const uint8_t* ap = padA + (af == 0 ? 0 : aZeros);
    size_t an = sizeof padA - (af == 0 ? 0 : aZeros);
    for (int kf = 0; kf < keyForms && matchA < 0; ++kf) {
      Sha512 h;
      h.copyFrom(prefix);
      uint8_t want[64];
      h.add(ap, an).add(st->B, sizeof st->B).add(keys[kf], 64).finish(want);
      if (mbedtls_ct_memcmp(want, M1, 64) == 0) {
        matchA = af;
        matchK = kf;
      }
    }
  }
  if (matchA < 0) {
    mbedtls_platform_zeroize(keys, sizeof keys);
    return -1;
  }

  // M2 = H(A || M1 || K), in the form the client used.
  const uint8_t* ap = padA + (matchA == 0 ? 0 : aZeros);
  size_t an = sizeof padA - (matchA == 0 ? 0 : aZeros);
  memcpy(K, keys[matchK], 64);
  mbedtls_platform_zeroize(keys, sizeof keys);
  Sha512().add(ap, an).add(M1, 64).add(K, 64).finish(M2);
  if (keyForms > 1 || aForms > 1)
    say("srp: S or A has a leading zero byte; the proof matched with K from S %s and A %s",
        matchK == 0 ? "short" : "padded to 384 bytes", matchA == 0 ? "padded" : "stripped");
  return 0;
}
