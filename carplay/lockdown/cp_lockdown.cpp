// Lockdown: requests and answers, the pair record and its certificates, the session TLS and the
// carkit service.
#include "cp_lockdown.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <mbedtls/base64.h>
#include <mbedtls/error.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha1.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

#include "cp_util.h"
#include "vyn_files.h"

#if !defined(MBEDTLS_VERSION_NUMBER) || MBEDTLS_VERSION_NUMBER < 0x03060000 || \
    MBEDTLS_VERSION_NUMBER >= 0x03070000
#error "mbed TLS 3.6 is required"
#endif

// The record in use. load_tls_identity parses its PEM texts and start_session sends its two ids,
// so after a change drop_identity must run before the next load.
pair_record g_pair;

namespace {

// Ends inside an open dict that kTail closes, so callers pass only bare key/value lines.
const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "<key>Label</key>\n"
    "<string>vyn</string>\n";
const char kTail[] = "</dict>\n</plist>\n";

const char kDefaultTrustFlag[] = "/fs/ram3/vyn-carplay-trust";

// One buffer for the last answer, overwritten by each lockdown_request. Copy out what is needed
// before sending the next request. The extra byte holds the closing NUL.
char g_answer[LOCKDOWN_MAX_ANSWER + 1];
std::string g_trust_flag = kDefaultTrustFlag;
vyn_clock g_clock;
void (*g_sleep)(unsigned) = sleep_ms;

// The TLS identity (root certificate and key) and the phone's key from the device certificate.
mbedtls_x509_crt g_root_crt;
mbedtls_pk_context g_root_pk;
mbedtls_x509_crt g_device_crt;
// 1 from the moment the three contexts above are initialised, even before they are parsed, so that
// drop_identity knows they may be freed.
int g_identity = 0;

mux_stream g_session;
mux_stream g_carkit;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Does nothing when no identity is held, so it can be called before any load. It must run before
// load_tls_identity can pick up a different g_pair.
void drop_identity() {
  if (!g_identity) return;
  mbedtls_x509_crt_free(&g_root_crt);
  mbedtls_pk_free(&g_root_pk);
  mbedtls_x509_crt_free(&g_device_crt);
  g_identity = 0;
}

// Clears a secret buffer so no key text stays behind on the stack.
void wipe(void* p, size_t n) { mbedtls_platform_zeroize(p, n); }

}  // namespace

void lockdown_set_clock(vyn_clock now, void (*sleep)(unsigned ms)) {
  g_clock = now;
  g_sleep = sleep ? sleep : sleep_ms;
}

void lockdown_set_trust_flag(const char* path) { g_trust_flag = path ? path : kDefaultTrustFlag; }

mux_stream* lockdown_session_stream() { return &g_session; }

// --- requests --------------------------------------------------------------------------------------

int lockdown_build(const char* lines, char* out, size_t size) {
  // n leaves out the NUL, hence n + 1 against the buffer size. lockdown_request passes
  // LOCKDOWN_MAX_REQUEST + 1 bytes, so a text of exactly 16379 characters still fits.
  size_t n = strlen(kHead) + strlen(lines) + strlen(kTail);
  if (n > LOCKDOWN_MAX_REQUEST || n + 1 > size) {
    if (size) out[0] = 0;
    return -1;
  }
  snprintf(out, size, "%s%s%s", kHead, lines, kTail);
  return static_cast<int>(n);
}

const char* lockdown_answer() { return g_answer; }

// Text beyond the buffer is cut off. It must not point into g_answer itself, as snprintf may not
// read from its own output.
void lockdown_set_answer(const char* text) {
  snprintf(g_answer, sizeof g_answer, "%s", text);
}

// Sends a 4-byte length followed by the text, and reads an answer of the same shape. The request
// buffer is static, so calls must not overlap.
int lockdown_request(mux_stream* s, const char* lines) {
  static uint8_t req[4 + LOCKDOWN_MAX_REQUEST + 1];
  // Emptied first, so that a failed request cannot leave the previous answer for plist_value to
  // find.
  g_answer[0] = 0;
  // The text is built 4 bytes in, leaving room for the length, so that both go out in one write.
  int n = lockdown_build(lines, reinterpret_cast<char*>(req + 4), sizeof req - 4);
  uint8_t len[4];
  if (n < 0) {
    say("lockdown: request too long");
    return -1;
  }
  put32(req, static_cast<uint32_t>(n));
  if (stream_write(s, req, 4 + static_cast<uint32_t>(n)) != 0 || stream_read_all(s, len, 4) != 0) {
    say("lockdown: no answer");
    return -1;
  }
  uint32_t alen = get32(len);
  // The length is checked before reading into the fixed buffer. An oversized answer stays unread
  // in the stream, so no further request can follow on that connection.
  if (alen > LOCKDOWN_MAX_ANSWER || stream_read_all(s, g_answer, alen) != 0) {
    say("lockdown: answer of %u bytes not read", alen);
    // A read that broke off may have left part of the text here.
    g_answer[0] = 0;
    return -1;
  }
  g_answer[alen] = 0;
  return 0;
}

// A plain text search, not a parser: it takes the first matching key at whatever depth, and copies
// the value without decoding entities.
int plist_value(const char* key, char* out, size_t size) {
  if (size == 0) return 0;
  std::string tag = std::string("<key>") + key + "</key>";
  const char* p = strstr(g_answer, tag.c_str());
  if (p == nullptr) return 0;
  p += tag.size();
  while (is_space(*p)) ++p;
  // These two elements hold no text between tags, so their name is returned as the value. The
  // comparison turns a cut-off snprintf into 0.
  if (strncmp(p, "<true/>", 7) == 0) return snprintf(out, size, "true") < static_cast<int>(size);
  if (strncmp(p, "<false/>", 8) == 0) return snprintf(out, size, "false") < static_cast<int>(size);
  // Takes the text between the end of the opening tag and the next '<', whatever the element type.
  // For "<integer>49152</integer>" that is "49152", with n = 5, which needs a buffer of at least 6
  // bytes.
  const char* open = strchr(p, '>');
  if (open == nullptr) return 0;
  ++open;
  const char* close = strchr(open, '<');
  if (close == nullptr) return 0;
  size_t n = static_cast<size_t>(close - open);
  if (n >= size) return 0;
  memcpy(out, open, n);
  out[n] = 0;
  return 1;
}

// The error name stays in `out` for the caller to compare, as start_session does. An "Error" value
// too long for `out` counts as no error.
int lockdown_error(char* out, size_t size) {
  if (!plist_value("Error", out, size)) return 0;
  say("lockdown: error %s", out);
  return 1;
}

int device_key_decode(const char* value, char* pem, size_t size) {
  std::string b64;
  for (const char* p = value; *p; ++p)
    if (!is_space(*p)) b64 += *p;
  size_t n = 0;
  if (b64.empty() || size < 2) return -1;
  // One byte is held back because the decoder writes no NUL; the next line adds it at pem[n].
  if (mbedtls_base64_decode(reinterpret_cast<unsigned char*>(pem), size - 1, &n,
                            reinterpret_cast<const unsigned char*>(b64.data()), b64.size()) != 0)
    return -1;
  pem[n] = 0;
  // A zero byte inside the data would make strlen stop early. Later code treats the key as a C
  // string, so such data is refused.
  if (strlen(pem) != n) return -1;  // text only
  return 0;
}

int base64_text(const char* text, char* out, size_t size) {
  size_t n = 0;
  // The encoder needs room for its NUL as well: 2250 characters of text become 3000 of Base64 and
  // need 3001 bytes.
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out), size, &n,
                            reinterpret_cast<const unsigned char*>(text), strlen(text)) != 0) {
    if (size) out[0] = 0;
    return -1;
  }
  return 0;
}

// --- certificates ----------------------------------------------------------------------------------

namespace {

const unsigned char kBasicCa[] = {0x30, 0x03, 0x01, 0x01, 0xFF};
const unsigned char kBasicEnd[] = {0x30, 0x00};
const unsigned char kKeyUsage[] = {0x03, 0x02, 0x05, 0xA0};
// The three object identifiers are raw encoded bytes. None holds a zero byte, and each is passed
// with its length of 3, so the literal's NUL is left out.
const char kOidBasic[] = "\x55\x1D\x13";
const char kOidSki[] = "\x55\x1D\x0E";
const char kOidKeyUsage[] = "\x55\x1D\x0F";

// Expects an initialised, empty context. The caller frees it on failure too.
int make_key(mbedtls_pk_context* pk) {
  const uint64_t t0 = ms_now();
  int rc = mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
  // The pk context must be set up as RSA first, since the generator fills the RSA context inside
  // it.
  if (rc == 0) rc = mbedtls_rsa_gen_key(mbedtls_pk_rsa(*pk), cp_rng, nullptr, 2048, 65537);
  if (rc != 0) {
    tls_error("RSA key", rc);
    return -1;
  }
  say("pair: RSA-2048 key made in %lld ms", static_cast<long long>(ms_now() - t0));
  return 0;
}

enum CertKind { kRoot, kHost, kDevice };

// Writes a certificate for the subject's key, signed with the root's private key. Only the public
// half of `subject` is used, which is why the phone's key, known only by its public part, works
// for kDevice. For kRoot both arguments are the same key, making it self-signed.
int make_cert(CertKind kind, mbedtls_pk_context* subject, mbedtls_pk_context* root, char* pem,
              size_t size) {
  mbedtls_x509write_cert w;
  mbedtls_x509write_crt_init(&w);
  const unsigned char serial = 0x00;
  mbedtls_x509write_crt_set_version(&w, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(&w, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(&w, subject);
  mbedtls_x509write_crt_set_issuer_key(&w, root);
  int rc = mbedtls_x509write_crt_set_serial_raw(&w, const_cast<unsigned char*>(&serial), 1);
  // Each step runs only while rc is 0, so the first error is the one logged, and the writer is
  // still freed on the way out. The fixed dates keep the validity independent of the local clock.
  if (rc == 0) rc = mbedtls_x509write_crt_set_validity(&w, "20260101000000", "20360101000000");
  if (rc == 0 && kind == kRoot)
    rc = mbedtls_x509write_crt_set_extension(&w, kOidBasic, 3, 1, kBasicCa, sizeof kBasicCa);
  if (rc == 0 && kind != kRoot)
    rc = mbedtls_x509write_crt_set_extension(&w, kOidBasic, 3, 1, kBasicEnd, sizeof kBasicEnd);
  if (rc == 0 && kind == kDevice) {
    // The key identifier: SHA-1 of the phone's RSAPublicKey in DER.
    unsigned char der[1024];
    unsigned char* end = der + sizeof der;
    unsigned char* p = end;
    // The writer fills the buffer from its end backwards and moves p down to the first byte, so
    // the n bytes to hash start at p, not at der.
    int n = mbedtls_pk_write_pubkey(&p, der, subject);
    if (n < 0) {
      rc = n;
    } else {
      // Two header bytes and the 20-byte SHA-1 digest make up the 22 bytes.
      unsigned char ski[22] = {0x04, 0x14};
      rc = mbedtls_sha1(p, static_cast<size_t>(n), ski + 2);
      if (rc == 0) rc = mbedtls_x509write_crt_set_extension(&w, kOidSki, 3, 0, ski, sizeof ski);
    }
  }
  if (rc == 0 && kind != kRoot)
    rc = mbedtls_x509write_crt_set_extension(&w, kOidKeyUsage, 3, 1, kKeyUsage, sizeof kKeyUsage);
  if (rc == 0)
    rc = mbedtls_x509write_crt_pem(&w, reinterpret_cast<unsigned char*>(pem), size, cp_rng, nullptr);
  mbedtls_x509write_crt_free(&w);
  if (rc != 0) {
    tls_error("certificate", rc);
    return -1;
  }
  return 0;
}

}  // namespace

// Does not set host_id or buid; pair() fills those. A failure part way can leave some fields of
// `rec` written, so use it only after a 0.
int make_pair_certificates(const char* device_key_pem, pair_record* rec) {
  psa_crypto_init();
  mbedtls_pk_context phone, root, host;
  // All three are initialised before anything can fail, so the common exit can free them whichever
  // step was reached.
  mbedtls_pk_init(&phone);
  mbedtls_pk_init(&root);
  mbedtls_pk_init(&host);
  int rc = -1;
  // The PEM parser wants the closing NUL counted in the length, hence the + 1. load_tls_identity
  // does the same.
  if (mbedtls_pk_parse_public_key(&phone, reinterpret_cast<const unsigned char*>(device_key_pem),
                                  strlen(device_key_pem) + 1) != 0 ||
      mbedtls_pk_get_type(&phone) != MBEDTLS_PK_RSA) {
    say("pair: the iPhone's key could not be read");
  } else if (make_key(&root) == 0 && make_key(&host) == 0 &&
             make_cert(kRoot, &root, &root, rec->root_cert, sizeof rec->root_cert) == 0 &&
             make_cert(kHost, &host, &root, rec->host_cert, sizeof rec->host_cert) == 0 &&
             make_cert(kDevice, &phone, &root, rec->device_cert, sizeof rec->device_cert) == 0) {
    int a = mbedtls_pk_write_key_pem(&root, reinterpret_cast<unsigned char*>(rec->root_key),
                                     sizeof rec->root_key);
    // Once the root key failed, its code is carried over and the host key is not attempted.
    int b = a ? a : mbedtls_pk_write_key_pem(&host, reinterpret_cast<unsigned char*>(rec->host_key),
                                             sizeof rec->host_key);
    if (a || b)
      tls_error("RSA key", a ? a : b);
    else
      rc = 0;
  }
  mbedtls_pk_free(&phone);
  mbedtls_pk_free(&root);
  mbedtls_pk_free(&host);
  return rc;
}

// --- the record's files ------------------------------------------------------------------------------

int get_text(const char* name, char* buf, size_t size) {
  if (size < 2) return -1;
  int n = state_read(name, buf, static_cast<unsigned>(size - 1));
  if (n <= 0) {
    buf[0] = 0;
    return -1;
  }
  buf[n] = 0;
  return 0;
}

int put_text(const char* name, const char* text) {
  return state_write(name, text, static_cast<unsigned>(strlen(text)));
}

// The host key and host certificate are not read back, because the TLS identity is built from the
// root pair. A failure can leave g_pair partly filled, which is why carkit_connect_link clears it
// before pairing.
int pair_record_load() {
  char done[8];
  pair_record& r = g_pair;
  if (get_text("pair-host-id", r.host_id, sizeof r.host_id) != 0 ||
      get_text("pair-buid", r.buid, sizeof r.buid) != 0 ||
      get_text("pair-root-key.pem", r.root_key, sizeof r.root_key) != 0 ||
      get_text("pair-root-cert.pem", r.root_cert, sizeof r.root_cert) != 0 ||
      get_text("pair-device-cert.pem", r.device_cert, sizeof r.device_cert) != 0 ||
      get_text("pair-done", done, sizeof done) != 0)
    return -1;
  return 0;
}

namespace {

void clear_record() {
  wipe(&g_pair, sizeof g_pair);
}

// Removes "pair-done" from the state directory: 0 when it is gone.
int remove_done() {
  std::string path = g_opt.state_dir + "/pair-done";
  // A missing file is success too, as on a first pairing.
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  say("state: %s could not be removed", path.c_str());
  return -1;
}

}  // namespace

// --- TLS -----------------------------------------------------------------------------------------

int load_tls_identity() {
  if (g_identity) return 0;
  psa_crypto_init();
  mbedtls_x509_crt_init(&g_root_crt);
  mbedtls_pk_init(&g_root_pk);
  mbedtls_x509_crt_init(&g_device_crt);
  // Set before parsing, so that drop_identity on the error path below really frees the contexts.
  g_identity = 1;
  const pair_record& r = g_pair;
  // A positive result means that some certificates in the text did not parse. It is treated as a
  // failure as well.
  int rc = mbedtls_x509_crt_parse(&g_root_crt, reinterpret_cast<const unsigned char*>(r.root_cert),
                                  strlen(r.root_cert) + 1);
  if (rc == 0)
    rc = mbedtls_pk_parse_key(&g_root_pk, reinterpret_cast<const unsigned char*>(r.root_key),
                              strlen(r.root_key) + 1, nullptr, 0, cp_rng, nullptr);
  if (rc == 0)
    rc = mbedtls_x509_crt_parse(&g_device_crt, reinterpret_cast<const unsigned char*>(r.device_cert),
                                strlen(r.device_cert) + 1);
  if (rc != 0) {
    tls_error("pair record", rc);
    drop_identity();
    return -1;
  }
  return 0;
}

namespace {

// The phone must present the record's device key; its chain is not looked at.
int verify_phone(void*, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
  // Depth 0 is the phone's own certificate. Findings on those above it are cleared, so they cannot
  // fail the handshake.
  if (depth != 0) {
    *flags = 0;
    return 0;
  }
  unsigned char a[1200], b[1200];
  int na = mbedtls_pk_write_pubkey_der(&crt->pk, a, sizeof a);
  int nb = mbedtls_pk_write_pubkey_der(&g_device_crt.pk, b, sizeof b);
  // The DER writer puts its output at the end of the buffer. A 294-byte key therefore starts at a
  // + 906, and that is where the comparison begins.
  bool same = na > 0 && na == nb && memcmp(a + sizeof a - na, b + sizeof b - nb, na) == 0;
  *flags = same ? 0 : MBEDTLS_X509_BADCERT_NOT_TRUSTED;
  // A mismatch is reported through the flags; the required verification mode then fails the
  // handshake. A nonzero return would mean that the callback itself had failed.
  return 0;
}

}  // namespace

// Turns an already connected stream into a TLS client, in place. Needs load_tls_identity first,
// because the configuration points at the global root certificate and key instead of copying them.
// They must stay loaded while the stream is in use.
int stream_tls(mux_stream* s) {
  if (s->conn == nullptr || !g_identity) return -1;
  psa_crypto_init();
  mbedtls_ssl_init(&s->ssl);
  mbedtls_ssl_config_init(&s->conf);
  s->tls_ready = 1;
  const char* what = "config";
  int rc = mbedtls_ssl_config_defaults(&s->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc == 0) {
    mbedtls_ssl_conf_max_tls_version(&s->conf, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_rng(&s->conf, cp_rng, nullptr);
    mbedtls_ssl_conf_authmode(&s->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&s->conf, &g_root_crt, nullptr);
    mbedtls_ssl_conf_verify(&s->conf, verify_phone, nullptr);
    rc = mbedtls_ssl_conf_own_cert(&s->conf, &g_root_crt, &g_root_pk);
  }
  if (rc == 0) {
    what = "setup";
    rc = mbedtls_ssl_setup(&s->ssl, &s->conf);
    // A null name says outright that no host name is to be checked. Some mbed TLS 3.6 releases
    // refuse a client handshake with required verification if this call was never made.
    if (rc == 0) rc = mbedtls_ssl_set_hostname(&s->ssl, nullptr);
  }
  if (rc == 0) {
    what = "handshake";
    // The callbacks get the connection, not the stream, as their context.
    mbedtls_ssl_set_bio(&s->ssl, s->conn, bio_send, bio_recv, nullptr);
    do {
      rc = mbedtls_ssl_handshake(&s->ssl);
    } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
  }
  if (rc != 0) {
    tls_error(what, rc);
    mbedtls_ssl_free(&s->ssl);
    mbedtls_ssl_config_free(&s->conf);
    // Both contexts were just freed, and stream_clear must not free them a second time.
    s->tls_ready = 0;
    return -1;
  }
  s->tls = 1;
  say("tls: %s, %s", mbedtls_ssl_get_version(&s->ssl), mbedtls_ssl_get_ciphersuite(&s->ssl));
  return 0;
}

// --- session and pairing -----------------------------------------------------------------------------

int start_session() {
  char lines[512], err[256];
  snprintf(lines, sizeof lines,
           "<key>Request</key>\n<string>StartSession</string>\n<key>HostID</key>\n<string>%s</string>\n"
           "<key>SystemBUID</key>\n<string>%s</string>\n",
           g_pair.host_id, g_pair.buid);
  if (lockdown_connect(&g_session) != 0) return -1;
  if (lockdown_request(&g_session, lines) != 0) {
    tcp_close(g_session.conn);
    return -1;
  }
  if (lockdown_error(err, sizeof err)) {
    tcp_close(g_session.conn);
    return strcmp(err, "InvalidHostID") == 0 ? -2 : -1;
  }
  char ssl[16];
  if (plist_value("EnableSessionSSL", ssl, sizeof ssl) && strcmp(ssl, "true") == 0) {
    // g_pair may have been replaced by pair() since the last load, so the identity is parsed
    // afresh.
    drop_identity();
    if (load_tls_identity() != 0 || stream_tls(&g_session) != 0) return -1;
  } else {
    say("lockdown: session without TLS");
  }
  return 0;
}

namespace {

// One request on a connection of its own.
int request_once(const char* lines) {
  mux_stream s;
  if (lockdown_connect(&s) != 0) return -1;
  int rc = lockdown_request(&s, lines);
  tcp_close(s.conn);
  stream_clear(&s);
  return rc;
}

// Stops at the first failed write. "pair-done" is written last, so an interrupted save is not
// loaded as a complete record.
int write_record(const pair_record& r, const char* escrow) {
  const char* names[] = {"pair-host-id",       "pair-buid",          "pair-root-key.pem",
                         "pair-root-cert.pem", "pair-host-key.pem",  "pair-host-cert.pem",
                         "pair-device-cert.pem"};
  // Must stay in the same order as the names above, since the loop pairs them by index.
  const char* texts[] = {r.host_id,  r.buid,      r.root_key,   r.root_cert,
                         r.host_key, r.host_cert, r.device_cert};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (put_text(names[i], texts[i]) != 0) return -1;
  if (escrow && put_text("pair-escrow.b64", escrow) != 0) return -1;
  return put_text("pair-done", "1\n");
}

}  // namespace

// Both requests share one connection, with SetValue first. Once a step fails, `ok` skips the later
// ones, but control still reaches the cleanup.
int fetch_device_key(const char* buid, char* pem, size_t size) {
  static char value[4096];
  char lines[512];
  mux_stream s;
  int ok = lockdown_connect(&s) == 0;
  snprintf(lines, sizeof lines,
           "<key>Request</key>\n<string>SetValue</string>\n<key>Key</key>\n"
           "<string>UntrustedHostBUID</string>\n<key>Value</key>\n<string>%s</string>\n",
           buid);
  ok = ok && lockdown_request(&s, lines) == 0;
  ok = ok && lockdown_request(&s,
                              "<key>Request</key>\n<string>GetValue</string>\n<key>Key</key>\n"
                              "<string>DevicePublicKey</string>\n") == 0;
  // The GetValue answer has replaced the SetValue one by now, so "Value" is read from the right
  // answer.
  ok = ok && plist_value("Value", value, sizeof value) && device_key_decode(value, pem, size) == 0;
  if (s.conn) tcp_close(s.conn);
  stream_clear(&s);
  if (!ok) {
    say("pair: no DevicePublicKey");
    return -1;
  }
  return 0;
}

int pair_request_lines(const pair_record& r, char* out, size_t size) {
  // Room for 3000 Base64 characters and a NUL, so each certificate text may be up to 2250
  // characters long. The PEM text as a whole is encoded, header lines included. The private keys
  // are not part of the request.
  static char b64_root[3001], b64_host[3001], b64_device[3001];
  if (base64_text(r.device_cert, b64_device, sizeof b64_device) != 0 ||
      base64_text(r.host_cert, b64_host, sizeof b64_host) != 0 ||
      base64_text(r.root_cert, b64_root, sizeof b64_root) != 0) {
    say("pair: a certificate could not be encoded");
    return -1;
  }
  std::string lines = std::string("<key>PairRecord</key>\n<dict>\n<key>DeviceCertificate</key>\n<data>") +
                      b64_device + "</data>\n<key>HostCertificate</key>\n<data>" + b64_host +
                      "</data>\n<key>HostID</key>\n<string>" + r.host_id +
                      "</string>\n<key>RootCertificate</key>\n<data>" + b64_root +
                      "</data>\n<key>SystemBUID</key>\n<string>" + r.buid +
                      "</string>\n</dict>\n<key>Request</key>\n<string>Pair</string>\n"
                      "<key>ProtocolVersion</key>\n<string>2</string>\n<key>PairingOptions</key>\n"
                      "<dict>\n<key>ExtendedPairingErrors</key>\n<true/>\n</dict>\n";
  // Checked before copying, so a request is never cut short. lockdown_build checks again later,
  // with the head and tail added.
  if (lines.size() + 1 > size || lines.size() > LOCKDOWN_MAX_REQUEST) {
    say("pair: request too long");
    return -1;
  }
  snprintf(out, size, "%s", lines.c_str());
  return 0;
}

// Fetches the phone's key, makes a new record for it, and repeats the Pair request until the phone
// accepts or refuses, the time runs out or g_stop is set. g_pair changes only after success.
int pair() {
  static pair_record fresh;  // the new record, kept apart until it is on disk
  static char pem[2048];
  static char request[LOCKDOWN_MAX_REQUEST + 1];
  static char escrow_raw[LOCKDOWN_MAX_ANSWER + 1];
  char err[256];

  wipe(&fresh, sizeof fresh);
  if (g_pair.buid[0])
    snprintf(fresh.buid, sizeof fresh.buid, "%s", g_pair.buid);
  else
    uuid(fresh.buid);

  if (fetch_device_key(fresh.buid, pem, sizeof pem) != 0) return -1;

  say("pair: making the pair record (two RSA-2048 keys, once)");
  if (make_pair_certificates(pem, &fresh) != 0) return -1;
  uuid(fresh.host_id);
  if (pair_request_lines(fresh, request, sizeof request) != 0) return -1;

  say("pair: asking the iPhone (answer \"Trust\" on it, with the passcode if it asks)");
  // Failing to set the flag is only logged; pairing goes on without it.
  if (flag_set(g_trust_flag.c_str(), nullptr) != 0)
    say("pair: the trust flag %s cannot be set (%s)", g_trust_flag.c_str(),
        vyn_shared_file_error(errno));
  // Taken after the slow key generation, so the two minutes cover only the wait for the phone's
  // answer.
  const int64_t t0 = g_clock.now();
  bool paired = false, timed_out = false, asked_unlock = false;
  while (!g_stop.load()) {
    // Checked before each attempt: a request begun at 119999 ms still runs to its end, so the
    // total wait can be a little longer.
    if (g_clock.now() - t0 >= 120000) {
      timed_out = true;
      break;
    }
    // A request without an answer ends the pairing, unlike the two waiting errors below, which are
    // retried every second.
    if (request_once(request) != 0) break;
    // An answer without an "Error" is what counts as paired.
    if (!plist_value("Error", err, sizeof err)) {
      paired = true;
      break;
    }
    if (strcmp(err, "PairingDialogResponsePending") == 0) {
      // The same request is sent again after the pause, so the keys and HostID stay the same
      // throughout the wait.
      g_sleep(1000);
      continue;
    }
    if (strcmp(err, "PasswordProtected") == 0) {
      // A locked phone shows its question only once unlocked.
      if (!asked_unlock) say("pair: the iPhone is locked: unlock it to answer \"Trust\"");
      asked_unlock = true;
      g_sleep(1000);
      continue;
    }
    say("pair: refused: %s", err);
    break;
  }
  // Every way out of the loop passes here, so the flag does not outlast the question.
  flag_clear(g_trust_flag.c_str());
  if (!paired) {
    if (timed_out) say("pair: no answer on the iPhone within 2 minutes");
    return -1;
  }
  say("pair: paired");
  // Must be read before another request replaces the answer. Its absence is no error; write_record
  // is then given a null pointer and skips that file.
  bool has_escrow = plist_value("EscrowBag", escrow_raw, sizeof escrow_raw) == 1;
  std::string escrow;
  if (has_escrow)
    for (const char* p = escrow_raw; *p; ++p)
      if (!is_space(*p)) escrow += *p;
  // The old record stays valid until the new one replaces it: "pair-done" goes first, comes last.
  if (remove_done() != 0 || write_record(fresh, has_escrow ? escrow.c_str() : nullptr) != 0) return -1;
  // Reached only when every write succeeded, so the record in memory matches the one on disk.
  g_pair = fresh;
  wipe(&fresh, sizeof fresh);
  return 0;
}

// Each call starts from scratch. The stream handed out is the static g_carkit, so the pointer
// holds until the next call clears it.
int carkit_connect_link(const mux_link* link, mux_stream** out) {
  *out = nullptr;
  // Old streams are released before mux_reset clears the slots that their connections point to.
  stream_clear(&g_session);
  stream_clear(&g_carkit);
  drop_identity();
  mux_reset(link);
  if (mux_version_exchange() != 0) return -1;
  if (pair_record_load() == 0) {
    say("pair: record from the state directory (HostID %s)", g_pair.host_id);
  } else {
    clear_record();
    if (pair() != 0) return -1;
  }
  int rc = start_session();
  // Pairs again at most once: if the new record is refused too, the call fails.
  if (rc == -2) {
    say("pair: the iPhone does not know this record any more: pairing again");
    clear_record();
    drop_identity();
    if (pair() != 0 || start_session() != 0) return -1;
  } else if (rc != 0) {
    return -1;
  }
  char port_text[16], ssl[16], err[256];
  // Sent on the session stream, so it goes through TLS if the session uses it.
  if (lockdown_request(&g_session,
                       "<key>Request</key>\n<string>StartService</string>\n<key>Service</key>\n"
                       "<string>com.apple.carkit.service</string>\n") != 0 ||
      lockdown_error(err, sizeof err) || !plist_value("Port", port_text, sizeof port_text))
    return -1;
  char* end = nullptr;
  unsigned long port = strtoul(port_text, &end, 10);
  // Rejects text with no digits, anything after the number, zero, and values that would not
  // survive the cast to 16 bits. "49152" passes, while "49152x" and "70000" do not.
  if (end == port_text || *end || port == 0 || port > 65535) {
    say("carkit: bad port %s", port_text);
    return -1;
  }
  // A missing key means a plain connection, just like "false".
  bool tls = plist_value("EnableServiceSSL", ssl, sizeof ssl) && strcmp(ssl, "true") == 0;
  say("carkit: port %lu%s", port, tls ? ", TLS" : "");
  // Returns at once when the session already uses TLS; it only loads something after a plain
  // session.
  if (tls && load_tls_identity() != 0) return -1;
  // Uses a slot of its own, so the lockdown session stays open beside the service.
  g_carkit.conn = tcp_open(MUX_SLOT_SERVICE, static_cast<uint16_t>(port));
  if (g_carkit.conn == nullptr) return -1;
  if (tls && stream_tls(&g_carkit) != 0) return -1;
  say("carkit: connected");
  *out = &g_carkit;
  return 0;
}
