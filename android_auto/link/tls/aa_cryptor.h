// TLS 1.2 client of the Android Auto link, on memory buffers.
//
// The client never touches a descriptor: the caller hands it the TLS bytes that arrived from the
// phone and takes back the TLS bytes that must go to the phone, which the caller frames itself.
// Its identity (own certificate and key, trusted CA chain, how the phone is checked) comes from
// VYN_AA_TLS_CERT, VYN_AA_TLS_KEY, VYN_AA_TLS_CA and VYN_AA_TLS_PEER; there is no built-in one.
//
// VYN_AA_TLS_PEER is one of:
//   "chain"               the phone's chain must verify against the CA chain;
//   "sha256:<64 hex>"     the chain must verify and the leaf certificate's DER must have this
//                         SHA-256 digest;
//   any other text        the chain must verify and the leaf must carry this host name.
//
// Every operation returns true on success. After a failure lastError holds
// "<message>: <code> <library description>" and every operation refuses until init() or
// cleanup(). One instance is used by one thread only; the class has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vyn {

class AACryptor {
 public:
  // Everything of the TLS library that one client owns; made by init(), freed by cleanup().
  struct State;

  // Most bytes of unread input, of queued output and of plaintext from one decrypt().
  static constexpr uint32_t kBufferCap = 262144;
  // Most plaintext bytes of one encrypt(); decrypt() reads in chunks of this size.
  static constexpr uint32_t kMaxRecordPlain = 16384;

  AACryptor();
  ~AACryptor();
  AACryptor(const AACryptor&) = delete;
  AACryptor& operator=(const AACryptor&) = delete;

  // Builds the whole client from the environment; may be called again at any time and starts
  // over. False with lastError set when it cannot. The certificate, key and CA files are read
  // into memory like every shared file (at most 1 MiB each, never waiting on a FIFO, nothing but
  // a regular file); one that cannot be read fails with "<what>: <code> <description> (<path>:
  // <reason>)".
  bool init();
  // The first handshake step: leaves the ClientHello in out.
  bool startHandshake(std::vector<uint8_t>& out);
  // One handshake step: out receives whatever the library wrote (also on failure). False at
  // once, with nothing recorded, without a client, after a failure or once the handshake is done.
  bool handshake(std::vector<uint8_t>& out);
  // feed(), then handshake().
  bool processHandshakeData(const uint8_t* data, uint32_t length, std::vector<uint8_t>& out);
  // The handshake finished and the phone passed verification.
  bool isHandshakeComplete() const;
  // Bytes the library wrote that no caller has taken yet.
  size_t pendingOut() const;
  // Appends TLS bytes received from the phone.
  bool feed(const uint8_t* data, uint32_t length);
  // One application-data write of 1..16384 bytes; out receives the records (after any bytes the
  // library had queued before). True when out is non-empty.
  bool encrypt(const uint8_t* plaintext, uint32_t length, std::vector<uint8_t>& out);
  // Feeds the bytes and reads every plaintext byte the library can produce. True exactly when out
  // is non-empty; false with isHandshakeComplete() still true means no record is complete yet.
  bool decrypt(const uint8_t* data, uint32_t length, std::vector<uint8_t>& out);
  // Records a failure; always false.
  bool failure(const char* message, int32_t code);
  // The same for an identity file that cannot be read, with `why` (its name and the reason) added.
  bool fileFailure(const char* message, int32_t code, const char* why);
  // Frees the client; lastError is kept.
  void cleanup();

  // The negotiated cipher suite's name once the handshake is complete, else null.
  const char* ciphersuite() const;

  // A client exists (init() got past reading the environment and no cleanup() since).
  bool hasState() const { return state != nullptr; }

 private:
  State* state;

 public:
  // The last failure as text; empty after construction and at the start of every init().
  char lastError[192];
};

}  // namespace vyn
