// TLS 1.2 server on memory buffers (OpenSSL): the phone's end of the Android Auto TLS link.
// It asks for the client's certificate and requires it to verify against the given CA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct TlsServerOptions {
  std::string certFile;        // the phone's certificate (PEM, may hold the chain)
  std::string keyFile;         // its private key
  std::string clientCaFile;    // CA that the car's certificate must verify against
  bool requireClientCert = true;
  std::string cipherList;      // TLS 1.2 cipher list; empty for OpenSSL's default
};

class TlsServer {
 public:
  explicit TlsServer(const TlsServerOptions& o);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Set up without error (certificate, key and CA loaded).
  bool ready() const { return ssl_ != nullptr && !failed_; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  bool handshakeDone() const { return done_; }

  // TLS bytes from the client: advances the handshake and appends every plaintext byte that is
  // complete to `plain`. False once the connection has failed.
  bool fromClient(const uint8_t* data, size_t len, std::vector<uint8_t>& plain);
  // TLS bytes for the client written so far (handshake flights, records, alerts).
  std::vector<uint8_t> takeOutput();
  // One application-data write (after the handshake).
  bool write(const uint8_t* data, size_t len);
  // Sends the close-notify alert.
  bool closeNotify();

  // Details of the established connection.
  std::string cipher() const;
  std::string version() const;
  std::string peerSubject() const;  // the client's certificate subject, one line

 private:
  bool fail(const std::string& what);
  void* ctx_ = nullptr;  // SSL_CTX
  void* ssl_ = nullptr;  // SSL
  void* rbio_ = nullptr;
  void* wbio_ = nullptr;
  bool done_ = false;
  bool failed_ = false;
  std::string error_;
};

}  // namespace sim
