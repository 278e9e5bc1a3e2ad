/*
 * Runs the server side of a TLS 1.2 connection with OpenSSL on two memory BIOs, so the caller
 * carries all the bytes itself. Received bytes go through fromClient(), which first drives the
 * handshake and then decrypts. Whatever OpenSSL wants to send collects in the write BIO until
 * takeOutput() fetches it, so the caller has to drain it after feeding input, writing or closing.
 * The first failure is latched: from then on input and writes are refused, while pending output
 * can still be taken.
 */
#include "tls_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace sim {

namespace {

SSL* S(void* p) { return static_cast<SSL*>(p); }
BIO* B(void* p) { return static_cast<BIO*>(p); }

// Empties OpenSSL's per-thread error queue, oldest entry first, so that nothing from this failure
// is blamed on a later call.
std::string opensslErrors() {
  std::string all;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!all.empty()) all += "; ";
    all += buf;
  }
  return all;
}

}  // namespace

// Keeps the first message only, since later errors tend to be consequences. Returns false so that
// callers can return its result directly.
bool TlsServer::fail(const std::string& what) {
  failed_ = true;
  std::string detail = opensslErrors();
  if (error_.empty()) error_ = detail.empty() ? what : what + ": " + detail;
  return false;
}

// Each early return leaves ssl_ null, so ready() stays false. ctx_ is stored before anything can
// fail, which lets the destructor free it after a partial setup.
TlsServer::TlsServer(const TlsServerOptions& o) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  if (ctx == nullptr) {
    fail("SSL_CTX_new");
    return;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, o.certFile.c_str()) != 1) {
    fail("phone certificate");
    return;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    fail("phone key");
    return;
  }
  if (o.requireClientCert) {
    if (SSL_CTX_load_verify_locations(ctx, o.clientCaFile.c_str(), nullptr) != 1) {
      fail("client CA");
      return;
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o.clientCaFile.c_str());
    // The context takes over the name list. It only tells the client which CAs are accepted; the
    // verification itself uses the locations loaded above.
    if (names != nullptr) SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  if (!o.cipherList.empty() && SSL_CTX_set_cipher_list(ctx, o.cipherList.c_str()) != 1) {
    fail("cipher list");
    return;
  }
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    fail("SSL_new");
    return;
  }
  BIO* r = BIO_new(BIO_s_mem());
  BIO* w = BIO_new(BIO_s_mem());
  if (r == nullptr || w == nullptr) {
    // Not yet attached to the SSL, so both have to be freed here; BIO_free accepts null.
    BIO_free(r);
    BIO_free(w);
    SSL_free(ssl);
    fail("BIO_new");
    return;
  }
  SSL_set_bio(ssl, r, w);  // the SSL owns both now
  SSL_set_accept_state(ssl);
  ssl_ = ssl;
  rbio_ = r;
  wbio_ = w;
}

// SSL_free releases the two BIOs as well, so freeing rbio_ or wbio_ here would be a double free.
TlsServer::~TlsServer() {
  if (ssl_ != nullptr) SSL_free(S(ssl_));
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

bool TlsServer::fromClient(const uint8_t* data, size_t len, std::vector<uint8_t>& plain) {
  if (ssl_ == nullptr || failed_) return false;
  ERR_clear_error();
  if (len != 0 && BIO_write(B(rbio_), data, static_cast<int>(len)) != static_cast<int>(len)) {
    return fail("BIO_write");
  }
  if (!done_) {
    int rc = SSL_do_handshake(S(ssl_));
    if (rc == 1) {
      done_ = true;
    } else {
      int e = SSL_get_error(S(ssl_), rc);
      // The input so far ends inside a handshake message or flight: not an error, the next call
      // goes on from there.
      if (e == SSL_ERROR_WANT_READ) return true;
      return fail("handshake");
    }
  }
  // Also reached in the call that completes the handshake, as application data may follow in the
  // same input. It loops because one input can hold several records.
  unsigned char buf[16384];
  for (;;) {
    int n = SSL_read(S(ssl_), buf, sizeof buf);
    if (n > 0) {
      plain.insert(plain.end(), buf, buf + n);
      continue;
    }
    int e = SSL_get_error(S(ssl_), n);
    if (e == SSL_ERROR_WANT_READ) return true;
    // The client's close-notify ends the connection for good, but plaintext read before it is
    // already in `plain`.
    if (e == SSL_ERROR_ZERO_RETURN) return fail("client closed the connection");
    return fail("read");
  }
}

std::vector<uint8_t> TlsServer::takeOutput() {
  std::vector<uint8_t> out;
  if (wbio_ == nullptr) return out;
  size_t pending = BIO_ctrl_pending(B(wbio_));
  out.resize(pending);
  if (pending != 0) {
    int n = BIO_read(B(wbio_), out.data(), static_cast<int>(pending));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return out;
}

bool TlsServer::write(const uint8_t* data, size_t len) {
  if (ssl_ == nullptr || failed_ || !done_ || len == 0) return false;
  ERR_clear_error();
  int n = SSL_write(S(ssl_), data, static_cast<int>(len));
  // Without partial-write mode SSL_write takes the whole buffer or fails.
  if (n != static_cast<int>(len)) return fail("write");
  return true;
}

bool TlsServer::closeNotify() {
  if (ssl_ == nullptr || failed_ || !done_) return false;
  // 0 means our alert is out and the client's has not come yet, which counts as success here.
  return SSL_shutdown(S(ssl_)) >= 0;
}

std::string TlsServer::cipher() const {
  return ssl_ != nullptr ? SSL_get_cipher_name(S(ssl_)) : "";
}

std::string TlsServer::version() const {
  return ssl_ != nullptr ? SSL_get_version(S(ssl_)) : "";
}

std::string TlsServer::peerSubject() const {
  if (ssl_ == nullptr) return "";
  // This call returns a counted reference, hence X509_free below; the subject name belongs to the
  // certificate and must be formatted before that.
  X509* peer = SSL_get1_peer_certificate(S(ssl_));
  if (peer == nullptr) return "";
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
  X509_free(peer);
  return buf;
}

}  // namespace sim
