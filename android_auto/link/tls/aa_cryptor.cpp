/*
 * Runs the client side of a TLS 1.2 session with mbed TLS over memory buffers instead of a socket.
 * init() takes the identity files and the expected peer from the environment and builds a fresh
 * State; the handshake calls then trade bytes with the peer until isHandshakeComplete(), after
 * which encrypt() and decrypt() work. The library reaches the buffers through the send and receive
 * callbacks, and the caller carries the bytes of each `out` to the other side. An error reported
 * through failure() marks the State as failed, and further calls are refused until init() is run
 * again.
 */
#include "aa_cryptor.h"

#include <mbedtls/build_info.h>

#if !defined(MBEDTLS_VERSION_NUMBER) || MBEDTLS_VERSION_NUMBER < 0x03060000
#error "the Android Auto TLS client needs mbed TLS 3.6 or later"
#endif

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>
#include <mbedtls/platform_util.h>

#include "vyn_files.h"

#include <sys/stat.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vyn {

namespace {

// Personalisation of the random generator's seed: 14 bytes, no terminator.
constexpr unsigned char seedLabel[14] = {'v', 'y', 'n', '-', 'a', 'a', '-',
                                         't', 'l', 's', '-', 'c', 'l', 'i'};

constexpr int kWantRead = MBEDTLS_ERR_SSL_WANT_READ;             // -0x6900
constexpr int kAllocFailed = MBEDTLS_ERR_SSL_ALLOC_FAILED;       // -0x7F00
constexpr int kBadInput = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;        // -0x7100
constexpr int kVerifyFailed = MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;  // -0x2700
constexpr int kPeerClose = MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY;    // -0x7880
static_assert(kWantRead == -26880 && kAllocFailed == -32512 && kBadInput == -28928 &&
                  kVerifyFailed == -9984 && kPeerClose == -30848,
              "library codes the link's error texts rely on");

// A variable that is set but empty counts as missing, so init() rejects it like an unset one.
const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The car's private key must not be readable by anyone but its owner; say so once per process
// (the file is still used: refusing would leave the car without Android Auto).
void warnOnceIfKeyShared(const char* path) {
  // exchange() hands back the old value, so only one thread prints even if several get here
  // together.
  static std::atomic<bool> warned{false};
  struct stat st;
  // Silent on purpose: the read that follows in init() reports a missing file with its reason.
  if (::stat(path, &st) != 0) return;
  // Mode 0640 or 0604 warns, 0600 does not.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  if (warned.exchange(true)) return;
  std::printf("[TLS] warning: private key file %s is readable by group or others (mode %03o)\n",
              path, static_cast<unsigned>(st.st_mode & 0777));
  std::fflush(stdout);
}

// Swapping with an empty temporary gives the memory back, whereas clear() would keep the capacity.
void release(std::vector<uint8_t>& v) { std::vector<uint8_t>().swap(v); }

// The identity files lie in a folder other programs write into: they are read like every shared
// file (never waiting on a FIFO, nothing but a regular file) and parsed from memory.
constexpr size_t kIdentityFileCap = 1 << 20;
constexpr int kCertFileError = MBEDTLS_ERR_X509_FILE_IO_ERROR;  // -0x2900
constexpr int kKeyFileError = MBEDTLS_ERR_PK_FILE_IO_ERROR;     // -0x3E00

// The length to hand the parsers: PEM text is parsed only with its terminating NUL counted, DER
// without one (as the library's own file readers do).
size_t parseLength(const std::string& text) {
  // The extra byte is the NUL that c_str() guarantees after the text, so a PEM file of 1200 bytes
  // is passed as 1201. The search stops at the first zero byte, which in DER can come early.
  return std::strstr(text.c_str(), "-----BEGIN ") != nullptr ? text.size() + 1 : text.size();
}

// Reads one identity file; false with the reason in `why` when it cannot be used.
bool readIdentity(const char* path, std::string* text, char* why, size_t cap) {
  if (vyn_read_file(path, kIdentityFileCap, text)) return true;
  // errno still belongs to the failed read here, so no other call may come between the two. The
  // text starts with a space because it is appended to an error message.
  std::snprintf(why, cap, " (%s: %s)", path, vyn_shared_file_error(errno));
  return false;
}

}  // namespace

// Owns the library objects and the buffers of one session. The objects point at each other (ssl to
// conf, conf to the certificates, the key and the generator), and the callbacks hold the State's
// own address, so it must stay in one place from init() to cleanup().
struct AACryptor::State {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ownCert;
  mbedtls_x509_crt caChain;
  mbedtls_pk_context ownKey;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  // Bytes from the peer that the library has still to read, preceded by inConsumed bytes it has
  // already taken.
  std::vector<uint8_t> inBuffer;
  // Bytes the library wrote for the peer, held until handshake() or encrypt() swaps them into the
  // caller's vector.
  std::vector<uint8_t> outBuffer;
  uint32_t inConsumed = 0;
  // The caller's bytes of the decrypt() under way, read by the library in place while nothing
  // of inBuffer is left unread; what it does not take is kept in inBuffer before decrypt()
  // returns.
  const uint8_t* lent = nullptr;
  uint32_t lentLeft = 0;
  bool handshakeDone = false;
  // Set by failure() and not reset afterwards; only a new State gets rid of it.
  bool failed = false;
  // True when no host name is to be matched, which holds for both the "chain" and the "sha256:"
  // form of the peer setting.
  bool noPeerName = false;
  // Trust rests on the CA chain alone; verify() then skips the comparison with peerPin.
  bool chainOnly = false;
  // SHA-256 of the peer's whole certificate in DER form; compared only when noPeerName is set and
  // chainOnly is not.
  uint8_t peerPin[32] = {};

  State() {
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&ownCert);
    mbedtls_x509_crt_init(&caChain);
    mbedtls_pk_init(&ownKey);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
  }
  // Users go before what they point to: ssl before conf, conf before the certificates and key, the
  // generator before its entropy source.
  ~State() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&ownCert);
    mbedtls_x509_crt_free(&caChain);
    mbedtls_pk_free(&ownKey);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  // A copy would free the same library memory twice, and its callbacks would still point at the
  // first State.
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  uint32_t unread() const { return static_cast<uint32_t>(inBuffer.size()) - inConsumed; }

  // The library's write callback. It takes all of the bytes or none, and a full buffer is a hard
  // error because no caller here handles a request to write again later.
  static int send(void* ctx, const unsigned char* buf, size_t len) {
    State* s = static_cast<State*>(ctx);
    if (s->outBuffer.size() + len > kBufferCap) return kAllocFailed;
    s->outBuffer.insert(s->outBuffer.end(), buf, buf + len);
    return static_cast<int>(len);
  }

  // The library's read callback. Buffered bytes come before lent ones, which keeps the stream in
  // order. A call may return fewer bytes than asked for, and the library then calls again.
  static int receive(void* ctx, unsigned char* buf, size_t len) {
    State* s = static_cast<State*>(ctx);
    uint32_t available = s->unread();
    if (available == 0) {
      // Not an error: the library pauses and resumes at the same point once more bytes have been
      // supplied.
      if (s->lentLeft == 0) return kWantRead;
      size_t n = len < s->lentLeft ? len : s->lentLeft;
      std::memcpy(buf, s->lent, n);
      // Moving the pointer and the count together lets decrypt() tell which bytes were left
      // unread.
      s->lent += n;
      s->lentLeft -= static_cast<uint32_t>(n);
      return static_cast<int>(n);
    }
    size_t n = len < available ? len : available;
    std::memcpy(buf, s->inBuffer.data() + s->inConsumed, n);
    s->inConsumed += static_cast<uint32_t>(n);
    return static_cast<int>(n);
  }

  // Called by the library for each certificate of the peer's chain. It logs the certificate and
  // may add a flag; the result travels in the flags, so returning 0 only says that the callback
  // itself worked. As verification is required, a flag left set fails the handshake.
  static int verify(void* ctx, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
    State* s = static_cast<State*>(ctx);
    char subject[160];
    char issuer[160];
    // A name that does not fit the buffer gives a negative result and is logged as empty.
    if (mbedtls_x509_dn_gets(subject, sizeof subject, &crt->subject) < 0) subject[0] = '\0';
    if (mbedtls_x509_dn_gets(issuer, sizeof issuer, &crt->issuer) < 0) issuer[0] = '\0';
    const mbedtls_x509_time& a = crt->valid_from;
    const mbedtls_x509_time& b = crt->valid_to;
    std::printf(
        "[TLS] depth %d flags 0x%x subject '%s' issuer '%s' valid %04d-%02d-%02d %02d:%02d .. "
        "%04d-%02d-%02d %02d:%02d\n",
        depth, static_cast<unsigned>(*flags), subject, issuer, a.year, a.mon, a.day, a.hour,
        a.min, b.year, b.mon, b.day, b.hour, b.min);
    // Depth 0 is the peer's own certificate, the only one the fingerprint applies to. A failed
    // hash calculation counts as a mismatch.
    if (depth == 0 && s->noPeerName && !s->chainOnly) {
      unsigned char digest[32];
      if (mbedtls_sha256(crt->raw.p, crt->raw.len, digest, 0) != 0 ||
          std::memcmp(digest, s->peerPin, sizeof digest) != 0) {
        *flags |= MBEDTLS_X509_BADCERT_OTHER;
      }
    }
    return 0;
  }
};

AACryptor::AACryptor() : state(nullptr) { lastError[0] = '\0'; }

AACryptor::~AACryptor() { cleanup(); }

// Does nothing without a State, so init() and the destructor can both call it whatever happened
// before.
void AACryptor::cleanup() {
  if (state == nullptr) return;
  // The State's destructor frees the library objects in the link's order, then the buffers.
  delete state;
  state = nullptr;
}

// Always returns false so that callers can report and leave in one statement. lastError becomes,
// for example, "input limit: -32512" followed by the library's description. A State, if there is
// one, can no longer be used for traffic.
bool AACryptor::failure(const char* message, int32_t code) {
  char desc[128];
  mbedtls_strerror(code, desc, sizeof desc);
  std::snprintf(lastError, sizeof lastError, "%s: %d %s", message != nullptr ? message : "",
                static_cast<int>(code), desc);
  if (state != nullptr) {
    state->failed = true;
    state->handshakeDone = false;
  }
  return false;
}

bool AACryptor::fileFailure(const char* message, int32_t code, const char* why) {
  failure(message, code);
  size_t used = std::strlen(lastError);
  // Appends after the text failure() wrote. The remaining size includes the terminator, so a long
  // reason is cut instead of running past the array.
  std::snprintf(lastError + used, sizeof lastError - used, "%s", why);
  return false;
}

// Drops any earlier session first. If a variable is missing, no State is created; a later error
// leaves a failed State in place, which refuses all traffic. True means ready to start, with
// nothing produced for the peer yet.
bool AACryptor::init() {
  cleanup();
  lastError[0] = '\0';

  const char* certPath = envValue("VYN_AA_TLS_CERT");
  const char* keyPath = envValue("VYN_AA_TLS_KEY");
  const char* caPath = envValue("VYN_AA_TLS_CA");
  const char* peer = envValue("VYN_AA_TLS_PEER");
  if (certPath == nullptr || keyPath == nullptr || caPath == nullptr || peer == nullptr) {
    std::snprintf(lastError, sizeof lastError, "%s",
                  "VYN_AA_TLS_CERT/KEY/CA/PEER are required (no fallback identity)");
    return false;
  }

  state = new State();
  State& s = *state;

  // The setting has three forms: "chain", "sha256:" with 64 hex digits, or otherwise a host name,
  // which is handed to the library further down.
  if (std::strcmp(peer, "chain") == 0) {
    s.noPeerName = true;
    s.chainOnly = true;
  } else if (std::strncmp(peer, "sha256:", 7) == 0) {
    const char* hex = peer + 7;
    // Checked before the loop, which reads up to index 63.
    if (std::strlen(hex) != 64) return failure("peer fingerprint length", kBadInput);
    for (int i = 0; i < 32; ++i) {
      int hi = hexNibble(hex[2 * i]);
      int lo = hexNibble(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return failure("peer fingerprint encoding", kBadInput);
      // The first digit is the high half: "a7" gives (10 << 4) | 7 = 167.
      s.peerPin[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    s.noPeerName = true;
  }

  psa_status_t ps = psa_crypto_init();
  if (ps != PSA_SUCCESS) return failure("PSA init", static_cast<int32_t>(ps));

  // Seeded before the identity is loaded because parsing the key, checking the pair and the TLS
  // configuration all draw on this generator.
  int rc = mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy, seedLabel,
                                 sizeof seedLabel);
  if (rc != 0) return failure("OS entropy", rc);

  std::string text;
  char why[160];
  if (!readIdentity(certPath, &text, why, sizeof why))
    return fileFailure("own certificate", kCertFileError, why);
  rc = mbedtls_x509_crt_parse(&s.ownCert, reinterpret_cast<const unsigned char*>(text.c_str()),
                              parseLength(text));
  // The parser returns a positive count when some certificates of a PEM file could not be read, so
  // comparing with 0 refuses a partly readable file too. The same holds for the trust chain below.
  if (rc != 0) return failure("own certificate", rc);

  warnOnceIfKeyShared(keyPath);
  if (!readIdentity(keyPath, &text, why, sizeof why))
    return fileFailure("own key", kKeyFileError, why);
  rc = mbedtls_pk_parse_key(&s.ownKey, reinterpret_cast<const unsigned char*>(text.c_str()),
                            parseLength(text), nullptr, 0, mbedtls_ctr_drbg_random, &s.drbg);
  // The key's text does not stay in memory once parsed.
  mbedtls_platform_zeroize(&text[0], text.size());
  // Tested only after the wipe, so the text of a key that fails to parse is cleared as well.
  if (rc != 0) return failure("own key", rc);

  // Finds a certificate and key that do not belong together now, with a clear message, instead of
  // during the handshake.
  rc = mbedtls_pk_check_pair(&s.ownCert.pk, &s.ownKey, mbedtls_ctr_drbg_random, &s.drbg);
  if (rc != 0) return failure("own certificate/key match", rc);

  if (!readIdentity(caPath, &text, why, sizeof why))
    return fileFailure("trust chain", kCertFileError, why);
  rc = mbedtls_x509_crt_parse(&s.caChain, reinterpret_cast<const unsigned char*>(text.c_str()),
                              parseLength(text));
  if (rc != 0) return failure("trust chain", rc);

  rc = mbedtls_ssl_config_defaults(&s.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) return failure("TLS defaults", rc);

  // Equal lower and upper limits leave TLS 1.2 as the only version offered.
  mbedtls_ssl_conf_min_tls_version(&s.conf, MBEDTLS_SSL_VERSION_TLS1_2);
  mbedtls_ssl_conf_max_tls_version(&s.conf, MBEDTLS_SSL_VERSION_TLS1_2);
  mbedtls_ssl_conf_authmode(&s.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_verify(&s.conf, &State::verify, &s);
  mbedtls_ssl_conf_rng(&s.conf, mbedtls_ctr_drbg_random, &s.drbg);
  // The configuration keeps pointers to the chain, and likewise to the own certificate and key,
  // which is why they live in the State. The nullptr means no revocation list.
  mbedtls_ssl_conf_ca_chain(&s.conf, &s.caChain, nullptr);

  rc = mbedtls_ssl_conf_own_cert(&s.conf, &s.ownCert, &s.ownKey);
  if (rc != 0) return failure("own TLS identity", rc);

  rc = mbedtls_ssl_setup(&s.ssl, &s.conf);
  if (rc != 0) return failure("TLS setup", rc);

  // Without a name the library must be told explicitly that no host name is to be checked.
  rc = mbedtls_ssl_set_hostname(&s.ssl, s.noPeerName ? nullptr : peer);
  if (rc != 0) return failure("peer name", rc);

  // The State is the context both callbacks receive. The last argument is a read callback with a
  // timeout, not needed because receive() never waits.
  mbedtls_ssl_set_bio(&s.ssl, &s, &State::send, &State::receive, nullptr);
  return true;
}

// Called without input because the client speaks first: `out` receives its opening message.
bool AACryptor::startHandshake(std::vector<uint8_t>& out) { return handshake(out); }

// Runs the library until it needs more bytes or finishes. True therefore covers both "send `out`
// and go on" and "done", and isHandshakeComplete() tells them apart. Once the handshake is
// complete, another call returns false.
bool AACryptor::handshake(std::vector<uint8_t>& out) {
  release(out);
  if (state == nullptr || state->failed || state->handshakeDone) return false;
  State& s = *state;
  int rc = mbedtls_ssl_handshake(&s.ssl);
  // `out` was emptied above, so the swap also leaves outBuffer empty. Doing it before the result
  // is examined lets the caller still send an alert after a failure.
  out.swap(s.outBuffer);  // whatever the library wrote, also on failure
  if (rc == kWantRead) return true;
  if (rc != 0) return failure("TLS handshake", rc);
  if (mbedtls_ssl_get_verify_result(&s.ssl) != 0) return failure("peer verification", kVerifyFailed);
  s.handshakeDone = true;
  return true;
}

// The input may end anywhere in a message, as an incomplete part waits for the next call. Bytes
// that follow the last handshake message stay buffered, and decrypt() reads them ahead of its own
// input.
bool AACryptor::processHandshakeData(const uint8_t* data, uint32_t length,
                                     std::vector<uint8_t>& out) {
  release(out);
  if (!feed(data, length)) return false;
  return handshake(out);
}

bool AACryptor::isHandshakeComplete() const {
  return state != nullptr && state->handshakeDone && !state->failed;
}

const char* AACryptor::ciphersuite() const {
  if (!isHandshakeComplete()) return nullptr;
  return mbedtls_ssl_get_ciphersuite(&state->ssl);
}

// decrypt() does not hand out what the library writes while reading. Such bytes are counted here
// and leave with the next successful encrypt(), ahead of its record.
size_t AACryptor::pendingOut() const { return state != nullptr ? state->outBuffer.size() : 0; }

bool AACryptor::feed(const uint8_t* data, uint32_t length) {
  if (state == nullptr || state->failed || (data == nullptr && length != 0)) return false;
  State& s = *state;
  // Unread bytes stay within kBufferCap, so the subtraction cannot wrap, while a sum could.
  // Exceeding the limit ends the session, since a TLS stream cannot continue with bytes missing.
  if (length > kBufferCap - s.unread()) return failure("input limit", kAllocFailed);
  // Removes what was already read before appending: with 100 bytes held and 60 consumed, feeding
  // 50 leaves 90.
  if (s.inConsumed != 0) {
    s.inBuffer.erase(s.inBuffer.begin(), s.inBuffer.begin() + s.inConsumed);
    s.inConsumed = 0;
  }
  if (length != 0) s.inBuffer.insert(s.inBuffer.end(), data, data + length);
  return true;
}

// Takes at most kMaxRecordPlain bytes, so the caller splits anything larger. Empty, null or
// oversized input returns false without failing the session.
bool AACryptor::encrypt(const uint8_t* plaintext, uint32_t length, std::vector<uint8_t>& out) {
  release(out);
  if (!isHandshakeComplete() || plaintext == nullptr || length < 1 || length > kMaxRecordPlain) {
    return false;
  }
  State& s = *state;
  int rc = mbedtls_ssl_write(&s.ssl, plaintext, length);
  // Anything short of a full write is a failure, as nothing here would send the rest.
  if (rc != static_cast<int>(length)) return failure("TLS write", rc);
  out.swap(s.outBuffer);
  return !out.empty();
}

// False does not always mean an error: with only part of a record so far, the bytes are kept and
// `out` is empty. isHandshakeComplete() remains true in that case and turns false after a failure.
bool AACryptor::decrypt(const uint8_t* data, uint32_t length, std::vector<uint8_t>& out) {
  if (!isHandshakeComplete()) {
    release(out);
    return false;
  }
  State& s = *state;
  // The caller's bytes are read in place when nothing fed earlier waits before them; whatever
  // the library leaves of them is kept as if fed.
  if (s.unread() == 0 && data != nullptr && length != 0) {
    // feed() is bypassed on this path, so its limit is applied here; with nothing unread, the two
    // checks are equal.
    if (length > kBufferCap) {
      release(out);
      return failure("input limit", kAllocFailed);
    }
    s.lent = data;
    s.lentLeft = length;
  } else if (!feed(data, length)) {
    release(out);
    return false;
  }
  // Runs on each way out of decrypt(), because the caller's memory may be gone after the return.
  // After a failure the rest is dropped, since no later call would read it.
  struct Unlend {
    AACryptor& c;
    ~Unlend() {
      State* st = c.state;
      if (st == nullptr || st->lentLeft == 0) return;
      const uint8_t* rest = st->lent;
      const uint32_t n = st->lentLeft;
      st->lent = nullptr;
      st->lentLeft = 0;
      if (!st->failed) c.feed(rest, n);  // within the limit checked above
    }
  } unlend{*this};
  // The plaintext goes straight into `out` (kept for its capacity): the library is asked for
  // each record with an empty read, then for exactly its bytes.
  out.clear();
  // Each round handles one record, so records of 100, 200 and 50 bytes in one input give 350 bytes
  // in `out`.
  for (;;) {
    int rc = mbedtls_ssl_read(&s.ssl, nullptr, 0);
    // The normal end: the input is used up. True only if at least one byte was decrypted.
    if (rc == kWantRead) return !out.empty();
    const size_t avail = rc == 0 ? mbedtls_ssl_get_bytes_avail(&s.ssl) : 0;
    // Both limits are checked before `out` grows: the size of one record and the total for one
    // call.
    if (rc == 0 && avail > 0 && avail <= kMaxRecordPlain && out.size() + avail <= kBufferCap) {
      const size_t used = out.size();
      out.resize(used + avail);
      rc = mbedtls_ssl_read(&s.ssl, out.data() + used, avail);
      if (rc == static_cast<int>(avail)) continue;
      // Takes back the space added for a record that was not delivered in full.
      out.resize(used);
    } else if (rc == 0 && avail > 0) {
      rc = static_cast<int>(avail < kMaxRecordPlain ? avail : kMaxRecordPlain);
    }
    // Plaintext from earlier records of this call is discarded too, so a failed call does not
    // return part of its data.
    release(out);
    // A negative code is passed on as it is. Zero, meaning the read gave no bytes, is reported as
    // the peer having closed the session.
    return failure("TLS read", rc < 0 ? rc : (rc == 0 ? kPeerClose : rc));
  }
}

}  // namespace vyn
