// Pairing: the accessory's identity, the list of paired iPhones, pair-setup, pair-verify and
// auth-setup.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "cp_acp.h"
#include "cp_airplay.h"
#include "cp_tlv8.h"
#include "cp_util.h"

namespace {

// Serves an iPhone's pairing requests and keeps the keys behind them. airplay_identity loads or
// makes the accessory's long-term Ed25519 key and id, and has to run before requests are served.
// pair_setup takes a session through M1, M3 and M5: SRP with the setup code, its proof, then the
// exchange of long-term keys, which pairings_store saves. pair_verify later checks an iPhone
// against that list and derives the control connection's keys. auth_setup stands apart and signs
// with the chip. Progress between messages lives in the airplay_session, while the pairing list is
// shared and locked.
constexpr const char* kTlvType = "application/pairing+tlv8";
constexpr unsigned kMaxPairings = 16;

enum : uint8_t {
  T_ID = 1, T_SALT = 2, T_KEY = 3, T_PROOF = 4, T_DATA = 5, T_STATE = 6, T_ERROR = 7, T_SIG = 10,
};

// The seed is what the identity file stores; the secret and public keys are derived from it at
// each load. None of these has a lock, since only airplay_identity writes them.
uint8_t g_seed[32];
uint8_t g_secret[64];
uint8_t g_public[32];
char g_public_hex[65];
// At most 39 characters and the terminator. The message buffers in setup_m5 and verify_m1 are
// sized for 39, so a longer id needs them changed too.
char g_pairing_id[40];

struct pairing {
  char id[64];
  uint8_t key[32];
};
// The paired iPhones in order of first pairing, under g_pairings_lock.
std::mutex g_pairings_lock;
pairing g_pairings[kMaxPairings];
unsigned g_npairings = 0;
// Set once the file has been looked at, even if it was missing or empty, so that it is not read
// again for each request.
bool g_pairings_loaded = false;

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `chars` is the number of hex digits and should be even. On false the bytes before the bad pair
// are already written, so callers must discard `out`.
bool unhex(const char* text, size_t chars, uint8_t* out) {
  for (size_t i = 0; i < chars / 2; ++i) {
    const int hi = hexval(text[2 * i]), lo = hexval(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// An iPhone's pairing identifier goes into a line of "airplay-pairings" and the log: 1 to 63
// printable ASCII bytes without blanks.
bool good_identifier(const uint8_t* id, int len) {
  // Callers pass tlv_get's result straight in, so the length is checked before `id` is touched.
  if (len < 1 || len > 63) return false;
  for (int i = 0; i < len; ++i)
    if (id[i] <= 0x20 || id[i] >= 0x7F) return false;
  return true;
}

void pairings_load_locked() {
  if (g_pairings_loaded) return;
  g_pairings_loaded = true;
  g_npairings = 0;
  // Ample for a full list: 16 lines of at most 63 + 1 + 64 + 1 = 129 bytes are 2064. One byte is
  // kept back for the terminator.
  char text[4096];
  const int n = state_read("airplay-pairings", text, sizeof text - 1);
  if (n <= 0) return;
  text[n] = '\0';
  char* save = nullptr;
  for (char* line = strtok_r(text, "\n", &save); line && g_npairings < kMaxPairings;
       line = strtok_r(nullptr, "\n", &save)) {
    char* blank = strchr(line, ' ');
    if (!blank) continue;
    const size_t idlen = static_cast<size_t>(blank - line);
    const char* key = blank + 1;
    if (!good_identifier(reinterpret_cast<const uint8_t*>(line), static_cast<int>(idlen)) ||
        strlen(key) != 64)
      continue;
    pairing& p = g_pairings[g_npairings];
    // A line with a bad key leaves the slot partly filled but not counted, so the next line
    // overwrites it. Skipped lines vanish from the file at the next write, which holds only what
    // is in the table.
    if (!unhex(key, 64, p.key)) continue;
    memcpy(p.id, line, idlen);
    p.id[idlen] = '\0';
    ++g_npairings;
  }
}

// Rewrites the whole file, one "id key" line per iPhone, in table order; that order is what
// decides which one is dropped when the table is full. The caller holds g_pairings_lock.
void pairings_write_locked() {
  std::string text;
  for (unsigned i = 0; i < g_npairings; ++i) {
    char hex[65];
    tohex(hex, g_pairings[i].key, 32);
    text += g_pairings[i].id;
    text += ' ';
    text += hex;
    text += '\n';
  }
  state_write("airplay-pairings", text.data(), static_cast<unsigned>(text.size()));
}

void pairings_store(const char* id, const uint8_t key[32]) {
  std::lock_guard<std::mutex> lock(g_pairings_lock);
  // The file has to be loaded before a new entry is added; otherwise the write below would replace
  // the saved list with this one iPhone.
  pairings_load_locked();
  unsigned i = 0;
  while (i < g_npairings && strcmp(g_pairings[i].id, id) != 0) ++i;
  if (i == g_npairings) {
    if (g_npairings == kMaxPairings) {
      // A full table loses its oldest entry: 1..15 move down to 0..14 and the new iPhone takes 15.
      // One that pairs again keeps its place and only gets its new key.
      memmove(&g_pairings[0], &g_pairings[1], sizeof(pairing) * (kMaxPairings - 1));
      --g_npairings;
    }
    i = g_npairings++;
    snprintf(g_pairings[i].id, sizeof g_pairings[i].id, "%s", id);
  }
  memcpy(g_pairings[i].key, key, 32);
  pairings_write_locked();
}

bool pairings_find(const char* id, uint8_t key[32]) {
  std::lock_guard<std::mutex> lock(g_pairings_lock);
  pairings_load_locked();
  for (unsigned i = 0; i < g_npairings; ++i) {
    if (strcmp(g_pairings[i].id, id) == 0) {
      // Copied out under the lock, because a later store may shift the table.
      memcpy(key, g_pairings[i].key, 32);
      return true;
    }
  }
  return false;
}

void tlv_answer(airplay_response* resp, const uint8_t* tlv, size_t len) {
  // malloc(0) may return null, which would look like a shortage of memory. The copy is needed
  // because callers build their answers on the stack; the response owns it afterwards.
  uint8_t* body = static_cast<uint8_t*>(malloc(len ? len : 1));
  if (!body) {
    resp->status = 500;
    return;
  }
  memcpy(body, tlv, len);
  free(resp->body);
  resp->body = body;
  resp->body_len = len;
  resp->content_type = kTlvType;
}

// -1 covers a missing body as well as a missing or odd-sized state. The handlers for M1, M3 and M5
// can therefore rely on req->body being there.
int state_of(const airplay_request* req) {
  uint8_t st[1];
  if (!req->body || tlv_get(req->body, req->body_len, T_STATE, st, sizeof st) != 1) return -1;
  return st[0];
}

bool all_zero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

void setup_m1(airplay_session* s, airplay_response* resp) {
  char code[9];
  airplay_setup_code(code);
  const uint64_t t0 = ms_now();
  // Everything from an earlier attempt goes first, so a failing srp_start leaves no old proof or
  // key that M3 or M5 could use.
  s->srp_started = false;
  s->srp_verified = false;
  memset(s->K, 0, sizeof s->K);
  const int rc = srp_start(&s->srp, "Pair-Setup", code);
  memset(code, 0, sizeof code);
  if (rc != 0) {
    tlv_error(resp, 2);
    return;
  }
  s->srp_started = true;
  say("airplay: pair-setup M1 -> M2 (SRP in %lld ms)", static_cast<long long>(ms_now() - t0));
  // The state item takes 3 bytes: type, length, value. tlv_size gives the room for the longer
  // ones.
  uint8_t out[3 + tlv_size(kSrpBytes) + tlv_size(kSrpSaltBytes)];
  size_t n = 0;
  const uint8_t two = 2;
  tlv_put(out, &n, T_STATE, &two, 1);
  tlv_put(out, &n, T_KEY, s->srp.B, kSrpBytes);
  tlv_put(out, &n, T_SALT, s->srp.salt, kSrpSaltBytes);
  tlv_answer(resp, out, n);
}

void setup_m3(airplay_session* s, const airplay_request* req, airplay_response* resp) {
  uint8_t A[400], M1[64], M2[64];
  const int alen = tlv_get(req->body, req->body_len, T_KEY, A, sizeof A);
  const int m1len = tlv_get(req->body, req->body_len, T_PROOF, M1, sizeof M1);
  // A failed proof ends this attempt: M5 needs a fresh M1 and M3.
  s->srp_verified = false;
  // The conditions run in order, so srp_verify is reached only after an M1 and with both items
  // present. It fills s->K, which M5 uses, and M2, our proof for the iPhone.
  if (!s->srp_started || alen <= 0 || m1len != 64 ||
      srp_verify(&s->srp, A, static_cast<size_t>(alen), M1, 64, s->K, M2) != 0) {
    memset(s->K, 0, sizeof s->K);
    say("airplay: pair-setup M3: wrong proof");
    tlv_error(resp, 4);
    return;
  }
  s->srp_verified = true;
  say("airplay: pair-setup M3 -> M4");
  uint8_t out[3 + tlv_size(64)];
  size_t n = 0;
  const uint8_t four = 4;
  tlv_put(out, &n, T_STATE, &four, 1);
  tlv_put(out, &n, T_PROOF, M2, 64);
  tlv_answer(resp, out, n);
}

void setup_m5(airplay_session* s, const airplay_request* req, airplay_response* resp) {
  uint8_t data[1024];
  const int dlen = tlv_get(req->body, req->body_len, T_DATA, data, sizeof data);
  // Encrypted data ends in a 16-byte authentication tag; anything shorter would make plen below
  // wrap round.
  if (!s->srp_verified || dlen < 16) {
    tlv_error(resp, 6);
    return;
  }
  uint8_t key[32], nonce[12];
  hkdf512(s->K, 64, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info", key, 32);
  nonce_label(nonce, "PS-Msg05");
  uint8_t plain[1024];
  if (aead_open(key, nonce, nullptr, 0, data, static_cast<size_t>(dlen), plain) != 0) {
    say("airplay: pair-setup M5 not authentic");
    tlv_error(resp, 6);
    return;
  }
  const size_t plen = static_cast<size_t>(dlen) - 16;
  // ltpk and sig have one byte more than wanted, so an overlong item cannot pass for one of
  // exactly 32 or 64 bytes. id is read with a limit of 63 to leave room for its terminator.
  uint8_t id[64], ltpk[33], sig[65];
  const int idlen = tlv_get(plain, plen, T_ID, id, 63);
  const int klen = tlv_get(plain, plen, T_KEY, ltpk, sizeof ltpk);
  const int slen = tlv_get(plain, plen, T_SIG, sig, sizeof sig);
  if (!good_identifier(id, idlen) || klen != 32 || slen != 64) {
    tlv_error(resp, 6);
    return;
  }
  uint8_t info[32 + 63 + 32];
  hkdf512(s->K, 64, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info", info,
          32);
  memcpy(info + 32, id, idlen);
  memcpy(info + 32 + idlen, ltpk, 32);
  // The signature covers a value derived from the SRP key, the id and the key itself. It shows
  // that the iPhone holds the matching secret and belongs to this SRP session, so the pairing is
  // stored only after it.
  if (ed25519_verify(sig, ltpk, info, 32 + idlen + 32) != 0) {
    say("airplay: pair-setup M5: the iPhone's signature is wrong");
    tlv_error(resp, 6);
    return;
  }
  id[idlen] = '\0';
  pairings_store(reinterpret_cast<char*>(id), ltpk);
  say("airplay: pair-setup M5: iPhone %s paired", reinterpret_cast<char*>(id));

  const size_t pidlen = strlen(g_pairing_id);
  uint8_t own[32 + 39 + 32];
  hkdf512(s->K, 64, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info", own, 32);
  memcpy(own + 32, g_pairing_id, pidlen);
  memcpy(own + 32 + pidlen, g_public, 32);
  uint8_t own_sig[64];
  ed25519_sign(own_sig, g_secret, own, 32 + pidlen + 32);
  uint8_t sub[tlv_size(39) + tlv_size(32) + tlv_size(64)];
  size_t sn = 0;
  tlv_put(sub, &sn, T_ID, reinterpret_cast<const uint8_t*>(g_pairing_id), pidlen);
  tlv_put(sub, &sn, T_KEY, g_public, 32);
  tlv_put(sub, &sn, T_SIG, own_sig, 64);
  uint8_t sealed[sizeof sub + 16];
  // M6 is sealed with the same key as M5, so it needs a different nonce.
  nonce_label(nonce, "PS-Msg06");
  aead_seal(key, nonce, nullptr, 0, sub, sn, sealed);
  uint8_t out[3 + tlv_size(sizeof sealed)];
  size_t n = 0;
  const uint8_t six = 6;
  tlv_put(out, &n, T_STATE, &six, 1);
  tlv_put(out, &n, T_DATA, sealed, sn + 16);
  tlv_answer(resp, out, n);
  // One pairing per proof: a repeated M5 needs a new M1 and M3.
  s->srp_verified = false;
}

void verify_m1(airplay_session* s, const airplay_request* req, airplay_response* resp) {
  // A new M1 withdraws an earlier verification at once, even if this one then fails.
  s->pair_verified = false;
  uint8_t peer[33];
  if (tlv_get(req->body, req->body_len, T_KEY, peer, sizeof peer) != 32) {
    tlv_error(resp, 2);
    return;
  }
  memcpy(s->peer_public, peer, 32);
  x25519_keys(s->own_secret, s->own_public);
  x25519_shared(s->shared, s->own_secret, s->peer_public);
  // Certain public keys force an all-zero X25519 result whatever our secret is; a key derived from
  // that would be known to everyone.
  if (all_zero(s->shared, 32)) {
    say("airplay: pair-verify M1: the iPhone's key gives no shared secret");
    tlv_error(resp, 2);
    return;
  }
  hkdf512(s->shared, 32, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info", s->verify_key,
          32);
  const size_t pidlen = strlen(g_pairing_id);
  uint8_t info[32 + 39 + 32];
  // Our fresh key, our id, the iPhone's fresh key. verify_m3 expects the mirrored order, so each
  // side signs its own key first and one side's signature does not serve as the other's.
  memcpy(info, s->own_public, 32);
  memcpy(info + 32, g_pairing_id, pidlen);
  memcpy(info + 32 + pidlen, s->peer_public, 32);
  uint8_t sig[64];
  ed25519_sign(sig, g_secret, info, 32 + pidlen + 32);
  uint8_t sub[tlv_size(39) + tlv_size(64)];
  size_t sn = 0;
  tlv_put(sub, &sn, T_ID, reinterpret_cast<const uint8_t*>(g_pairing_id), pidlen);
  tlv_put(sub, &sn, T_SIG, sig, 64);
  uint8_t sealed[sizeof sub + 16], nonce[12];
  nonce_label(nonce, "PV-Msg02");
  aead_seal(s->verify_key, nonce, nullptr, 0, sub, sn, sealed);
  uint8_t out[3 + tlv_size(32) + tlv_size(sizeof sealed)];
  size_t n = 0;
  const uint8_t two = 2;
  tlv_put(out, &n, T_STATE, &two, 1);
  tlv_put(out, &n, T_KEY, s->own_public, 32);
  tlv_put(out, &n, T_DATA, sealed, sn + 16);
  tlv_answer(resp, out, n);
  say("airplay: pair-verify M1 -> M2");
}

void verify_m3(airplay_session* s, const airplay_request* req, airplay_response* resp) {
  uint8_t data[300], plain[300], nonce[12];
  const int dlen = tlv_get(req->body, req->body_len, T_DATA, data, sizeof data);
  nonce_label(nonce, "PV-Msg03");
  // Without a good M1 the pair-verify key is zero and nothing the iPhone sends opens with it.
  if (all_zero(s->verify_key, 32) || dlen < 16 ||
      aead_open(s->verify_key, nonce, nullptr, 0, data, static_cast<size_t>(dlen), plain) != 0) {
    say("airplay: pair-verify M3 not authentic");
    tlv_error(resp, 4);
    return;
  }
  const size_t plen = static_cast<size_t>(dlen) - 16;
  uint8_t id[64], sig[65];
  const int idlen = tlv_get(plain, plen, T_ID, id, 63);
  const int slen = tlv_get(plain, plen, T_SIG, sig, sizeof sig);
  if (!good_identifier(id, idlen) || slen != 64) {
    tlv_error(resp, 4);
    return;
  }
  id[idlen] = '\0';
  const char* name = reinterpret_cast<char*>(id);
  uint8_t ltpk[32];
  // The long-term key comes from the stored list, not from the message; the id only selects the
  // entry. This ties pair-verify to an earlier pair-setup.
  if (!pairings_find(name, ltpk)) {
    say("airplay: pair-verify: iPhone %s is not paired with us (it pairs again)", name);
    tlv_error(resp, 4);
    return;
  }
  uint8_t info[32 + 63 + 32];
  memcpy(info, s->peer_public, 32);
  memcpy(info + 32, id, idlen);
  memcpy(info + 32 + idlen, s->own_public, 32);
  if (ed25519_verify(sig, ltpk, info, 32 + idlen + 32) != 0) {
    say("airplay: pair-verify: the iPhone's signature is wrong");
    tlv_error(resp, 4);
    return;
  }
  // Derived from the X25519 secret and not from verify_key, which is why that key can be cleared
  // below.
  control_keys(s->shared, &s->control);
  s->pair_verified = true;
  s->seal_after_answer = true;
  // This key's work is done; a repeated M3 needs a new M1.
  memset(s->verify_key, 0, sizeof s->verify_key);
  uint8_t out[3];
  size_t n = 0;
  const uint8_t four = 4;
  tlv_put(out, &n, T_STATE, &four, 1);
  tlv_answer(resp, out, n);
  say("airplay: pair-verify done: iPhone %s, control connection encrypted from now on", name);
}

}  // namespace

void tlv_error(airplay_response* resp, uint8_t state) {
  // Two items of one byte each; state 4 gives 06 01 04 07 01 02. The error value is 2 in every
  // case, and resp->status is left as it was.
  const uint8_t body[6] = {T_STATE, 1, state, T_ERROR, 1, 2};
  tlv_answer(resp, body, sizeof body);
}

void airplay_setup_code(char out[9]) {
  // The configured code goes in first, so each early return below leaves it standing. More than 8
  // characters are cut to fit.
  snprintf(out, 9, "%s", g_opt.setup_code.c_str());
  char path[CP_PATH_MAX];
  if (snprintf(path, sizeof path, "%s/airplay-setup-code", g_opt.state_dir.c_str()) >=
      static_cast<int>(sizeof path))
    return;
  struct stat st;
  // lstat looks at a link itself, so a symbolic link fails the regular-file test.
  if (lstat(path, &st) != 0) return;
  // Any permission bit for group or others is refused: 0600 passes, 0640 leaves 040 and does not.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    say("airplay: airplay-setup-code is readable by others or no file: the default code instead");
    return;
  }
  char text[16];
  int n = state_read("airplay-setup-code", text, sizeof text - 1);
  if (n < 0) return;
  // One final newline is allowed, so "1234\n" counts as 4 digits. The 15 bytes read are more than
  // a code may have, so a longer file fails the length test instead of being cut.
  if (n > 0 && text[n - 1] == '\n') --n;
  bool digits = n >= 4 && n <= 8;
  for (int i = 0; digits && i < n; ++i) digits = text[i] >= '0' && text[i] <= '9';
  if (!digits) {
    say("airplay: airplay-setup-code holds no code of 4 to 8 digits: the default code instead");
    return;
  }
  memcpy(out, text, n);
  out[n] = '\0';
  memset(text, 0, sizeof text);
}

int airplay_identity() {
  char text[256];
  const int n = state_read("airplay-identity", text, sizeof text - 1);
  bool ok = false;
  if (n > 0) {
    text[n] = '\0';
    // "seed=<64 hex>\nid=<at most 39>\n"
    if (strncmp(text, "seed=", 5) == 0 && n >= 5 + 64 + 1 + 3 && text[5 + 64] == '\n' &&
        strncmp(text + 70, "id=", 3) == 0 && unhex(text + 5, 64, g_seed)) {
      // "seed=" takes 5 bytes, the digits end at 68, the newline is at 69 and "id=" at 70..72. The
      // id must end in a newline too, so a file cut short is not accepted.
      const char* id = text + 73;
      size_t len = strcspn(id, "\n");
      if (len >= 1 && len <= 39 && id[len] == '\n' &&
          good_identifier(reinterpret_cast<const uint8_t*>(id), static_cast<int>(len))) {
        memcpy(g_pairing_id, id, len);
        g_pairing_id[len] = '\0';
        ok = true;
      }
    }
  }
  if (!ok) {
    // Any flaw in the file replaces both seed and id. iPhones that paired with the old identity do
    // not know the new key and have to pair again.
    cp_random(g_seed, sizeof g_seed);
    char id[37];
    uuid(id);
    snprintf(g_pairing_id, sizeof g_pairing_id, "%s", id);
    char seed_hex[65];
    tohex(seed_hex, g_seed, 32);
    char file[160];
    const int len = snprintf(file, sizeof file, "seed=%s\nid=%s\n", seed_hex, g_pairing_id);
    state_write("airplay-identity", file, static_cast<unsigned>(len));
    memset(seed_hex, 0, sizeof seed_hex);
    memset(file, 0, sizeof file);
    say("airplay: new identity %s", g_pairing_id);
  }
  memset(text, 0, sizeof text);
  ed25519_keys(g_seed, g_secret, g_public);
  tohex(g_public_hex, g_public, 32);
  say("airplay: identity %s, key %.16s...", g_pairing_id, g_public_hex);
  return 0;
}

// These three point into static buffers that callers must not free; they hold only zeros until
// airplay_identity has run.
const char* airplay_public_hex() { return g_public_hex; }
const char* airplay_pairing_id() { return g_pairing_id; }
const uint8_t* airplay_public_key() { return g_public; }

// Drops the list in memory only. The file stays, and the next lookup or store reads it again.
void pairings_forget() {
  std::lock_guard<std::mutex> lock(g_pairings_lock);
  g_pairings_loaded = false;
  g_npairings = 0;
}

void pair_setup(airplay_session* s, const airplay_request* req, airplay_response* resp) {
  const int state = state_of(req);
  switch (state) {
    case -1: tlv_error(resp, 0); break;
    case 1: setup_m1(s, resp); break;
    case 3: setup_m3(s, req, resp); break;
    case 5: setup_m5(s, req, resp); break;
    // Answers carry the state after the request's own, so an unexpected 7 is refused as 8; 255
    // wraps to 0.
    default: tlv_error(resp, static_cast<uint8_t>(state + 1)); break;
  }
}

void pair_verify(airplay_session* s, const airplay_request* req, airplay_response* resp) {
  const int state = state_of(req);
  switch (state) {
    case -1: tlv_error(resp, 0); break;
    case 1: verify_m1(s, req, resp); break;
    case 3: verify_m3(s, req, resp); break;
    default: tlv_error(resp, static_cast<uint8_t>(state + 1)); break;
  }
}

void auth_setup(const airplay_request* req, airplay_response* resp) {
  const uint8_t* cert = nullptr;
  unsigned cert_len = 0;
  // The body is one byte of value 1 and the iPhone's 32-byte X25519 key. The length is tested
  // before the first byte is read, and the chip is asked only for a well-formed request.
  if (req->body_len != 33 || req->body[0] != 1 || acp_cert(&cert, &cert_len) != 0) {
    say("airplay: auth-setup: %u bytes, or no chip", static_cast<unsigned>(req->body_len));
    resp->status = 400;
    return;
  }
  uint8_t secret[32], pub[32], shared[32];
  x25519_keys(secret, pub);
  x25519_shared(shared, secret, req->body + 1);
  memset(secret, 0, sizeof secret);
  if (all_zero(shared, 32)) {
    resp->status = 400;
    return;
  }
  // SHA-1 gives 20 bytes, of which AES-128 uses the first 16 for key and counter block.
  uint8_t aes_key[20], aes_iv[20];
  sha1_of(aes_key, "AES-KEY", 7, shared, 32);
  sha1_of(aes_iv, "AES-IV", 6, shared, 32);
  memset(shared, 0, sizeof shared);
  uint8_t digest[32];
  unsigned dlen;
  // The chip's major version selects the hash it signs: SHA-1 with 20 bytes below 3, SHA-256 with
  // 32 from 3 on. Both cover our public key followed by the iPhone's.
  if (acp_major() < 3) {
    sha1_of(digest, pub, 32, req->body + 1, 32);
    dlen = 20;
  } else {
    sha256_of(digest, pub, 32, req->body + 1, 32);
    dlen = 32;
  }
  uint8_t sig[128], enc[128];
  unsigned sig_len = 0;
  if (acp_sign(digest, dlen, sig, &sig_len) != 0 ||
      aes128_ctr(aes_key, aes_iv, sig, sig_len, enc) != 0) {
    resp->status = 500;
    return;
  }
  // Our key, then certificate and encrypted signature, each behind a 4-byte length. With 600 and
  // 64 bytes the total is 704, the second length at 636 and the signature at 640. CTR mode keeps
  // the size, so sig_len holds for the encrypted form too.
  const size_t len = 32 + 4 + cert_len + 4 + sig_len;
  uint8_t* body = static_cast<uint8_t*>(malloc(len));
  if (!body) {
    resp->status = 500;
    return;
  }
  memcpy(body, pub, 32);
  put32(body + 32, cert_len);
  memcpy(body + 36, cert, cert_len);
  put32(body + 36 + cert_len, sig_len);
  memcpy(body + 40 + cert_len, enc, sig_len);
  free(resp->body);
  resp->body = body;
  resp->body_len = len;
  resp->content_type = "application/octet-stream";
  say("airplay: auth-setup: chip certificate and signature sent");
}
