/*
 * Drives a TLS client by hand over a caller-supplied transfer function, wrapping its output in
 * four-byte frame headers and unwrapping the replies. One client object is shared by the stages:
 * it must be initialised before a run, and each run that passes the argument check ends by
 * cleaning it up. A run hands one receive buffer from the handshake stage to the discovery stage,
 * so bytes that arrived behind the last handshake frame are still read. Passes, frames and bytes
 * are capped, so a peer that keeps sending cannot hold the loops forever.
 */
#include "tls_probe.h"

#include <cstdio>
#include <cstring>

#include "aa_cryptor.h"

namespace {

constexpr size_t kTransferMax = 65536;
constexpr size_t kHandshakeTotalMax = 262144;
constexpr size_t kDiscoveryTotalMax = 65536;
// Bounds the unconsumed bytes, not a single read: with 100 bytes of a partial frame left over, a
// receive of more than 65436 bytes fails.
constexpr size_t kReceiveBufferMax = 65536;
constexpr unsigned kMaxPasses = 32;
constexpr unsigned kMaxHandshakeFrames = 16;
constexpr size_t kMaxHandshakeOut = 16384;
constexpr size_t kMaxEncryptedPayload = 18432;
constexpr size_t kMaxRequest = 16384;

// Owned here; null until init succeeds and after free. The stages use it unchecked, relying on the
// test at the start of the run.
vyn::AACryptor* crypt = nullptr;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void line(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Sends the bytes as one transfer; true only when all of them went.
bool sendAll(vyn_transfer_fn transfer, void* context, std::vector<uint8_t>& bytes) {
  // The count goes in as the bytes offered and comes back as the bytes moved, so a short write
  // counts as failure.
  size_t n = bytes.size();
  return transfer(context, 0, bytes.data(), &n) && n == bytes.size();
}

// One receive of up to 64 KiB appended to `rx`, within the stage's byte budget.
bool receive(vyn_transfer_fn transfer, void* context, std::vector<uint8_t>& rx, size_t& total,
             size_t totalMax) {
  std::vector<uint8_t> buffer(kTransferMax);
  size_t n = buffer.size();
  if (!transfer(context, 1, buffer.data(), &n)) return false;
  // Must precede the insert, which would otherwise read past the end of the buffer.
  if (n < 1 || n > kTransferMax) return false;
  if (total + n > totalMax || rx.size() + n > kReceiveBufferMax) return false;
  total += n;
  rx.insert(rx.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
  return true;
}

void eraseFront(std::vector<uint8_t>& v, size_t n) {
  v.erase(v.begin(), v.begin() + static_cast<long>(n));
}

// Each pass sends pending output, tests for completion, then either consumes one whole frame or
// receives more bytes.
bool handshakeStage(vyn_transfer_fn transfer, void* context, std::vector<uint8_t>& rx) {
  std::vector<uint8_t> out;
  unsigned frames = 0;
  size_t total = 0;
  bool ok = crypt->startHandshake(out);
  bool done = false;
  for (unsigned pass = 0; pass < kMaxPasses && ok; ++pass) {
    // Sending comes before the completion test so that the client's last handshake bytes leave
    // before the stage reports success.
    if (!out.empty()) {
      if (out.size() > kMaxHandshakeOut) break;
      // The length covers the two type bytes as well: 300 TLS bytes give 302, so the frame starts
      // 00 03 01 2E 00 03.
      size_t payload = out.size() + 2;
      std::vector<uint8_t> frame = {0x00, 0x03, static_cast<uint8_t>(payload >> 8),
                                    static_cast<uint8_t>(payload & 0xFF), 0x00, 0x03};
      frame.insert(frame.end(), out.begin(), out.end());
      if (!sendAll(transfer, context, frame)) break;
      out.clear();
    }
    if (crypt->isHandshakeComplete()) {
      done = true;
      break;
    }
    if (rx.size() >= 4) {
      size_t length = be16(&rx[2]);
      if (rx[0] != 0x00 || rx[1] != 0x03 || length < 2 || length > kMaxHandshakeOut + 2) {
        line("AA_TLS_FRAME_REFUSED");
        break;
      }
      if (rx.size() >= length + 4) {
        if (++frames > kMaxHandshakeFrames) break;
        if (rx[4] != 0x00 || rx[5] != 0x03) break;
        // The TLS bytes start after four header and two type bytes; the earlier check that length
        // is at least 2 keeps the subtraction from wrapping.
        ok = crypt->processHandshakeData(rx.data() + 6, static_cast<uint32_t>(length - 2), out);
        eraseFront(rx, length + 4);
        // Goes round again without receiving, so the reply just produced is sent first and further
        // buffered frames are used up.
        continue;
      }
    }
    if (!receive(transfer, context, rx, total, kHandshakeTotalMax)) break;
  }
  if (!done) {
    std::printf("AA_USB_TLS_FAILED frames=%u bytes=%u detail=%s\n", frames,
                static_cast<unsigned>(total), crypt->lastError);
    std::fflush(stdout);
    return false;
  }
  line("AA_USB_TLS12_HANDSHAKE_OK peer_verified=1 no_auth_complete=1 no_projection=1");
  return true;
}

// Checks the decrypted message and answers it with a ByeByeRequest.
int answerRequest(vyn_transfer_fn transfer, void* context, const std::vector<uint8_t>& plain) {
  unsigned fields = 0;
  // The size test comes first because the next two index the bytes. A bare two-byte type passes,
  // with zero fields.
  if (plain.size() < 2 || plain.size() > kMaxRequest || plain[0] != 0x00 || plain[1] != 0x05 ||
      !vyn::tls_probe::walkMessage(plain, 2, fields)) {
    line("AA_DISCOVERY_MESSAGE_REFUSED");
    return 3;
  }
  std::printf(
      "AA_SERVICE_DISCOVERY_REQUEST_OK encrypted=1 protobuf_bytes=%u fields=%u "
      "no_capabilities_sent=1\n",
      static_cast<unsigned>(plain.size() - 2), fields);
  std::fflush(stdout);

  // Type 00 0F, then protobuf field 1 (key 08) with the value 1.
  const uint8_t bye[4] = {0x00, 0x0F, 0x08, 0x01};
  std::vector<uint8_t> records;
  if (!crypt->encrypt(bye, sizeof bye, records) || records.size() > kMaxEncryptedPayload) {
    return 3;
  }
  // The length counts only the encrypted records; the message type travels inside them.
  std::vector<uint8_t> frame = {0x00, 0x0B, static_cast<uint8_t>(records.size() >> 8),
                                static_cast<uint8_t>(records.size() & 0xFF)};
  frame.insert(frame.end(), records.begin(), records.end());
  if (!sendAll(transfer, context, frame)) return 3;
  line("AA_DISCOVERY_PROBE_OK shutdown_request_sent=1 shutdown_ack_checked=0 no_projection=1");
  return 0;
}

int discoveryStage(vyn_transfer_fn transfer, void* context, std::vector<uint8_t>& rx) {
  // Sent unencrypted, hence flags 03 rather than 0B: length 4, type 00 04, then field 1 set to 0.
  std::vector<uint8_t> auth = {0x00, 0x03, 0x00, 0x04, 0x00, 0x04, 0x08, 0x00};
  if (!sendAll(transfer, context, auth)) return 3;
  line("AA_AUTH_COMPLETE_SENT status=0 after_verified_tls=1");

  size_t total = 0;
  for (unsigned pass = 0; pass < kMaxPasses; ++pass) {
    if (rx.size() >= 4) {
      size_t length = be16(&rx[2]);
      if (rx[0] != 0x00 || rx[1] != 0x0B || length < 1 || length > kMaxEncryptedPayload) {
        line("AA_DISCOVERY_FRAME_REFUSED expected_encrypted_control=1");
        return 3;
      }
      if (rx.size() >= length + 4) {
        std::vector<uint8_t> plain;
        crypt->decrypt(rx.data() + 4, static_cast<uint32_t>(length), plain);
        eraseFront(rx, length + 4);
        // A decryption failure is recognised by the client no longer reporting a complete
        // handshake, not by an empty result.
        if (!crypt->isHandshakeComplete()) {
          line("AA_DISCOVERY_TLS_FAILED");
          return 3;
        }
        // A frame may yield no message; it still uses up a pass.
        if (plain.empty()) continue;
        return answerRequest(transfer, context, plain);
      }
    }
    if (!receive(transfer, context, rx, total, kDiscoveryTotalMax)) return 3;
  }
  line("AA_DISCOVERY_LIMIT_REACHED");
  return 3;
}

}  // namespace

namespace vyn::tls_probe {

// Low seven bits come first: AC 02 gives 44 + (2 << 7) = 300. On failure the position may have
// moved, but the value is untouched.
bool varint(const std::vector<uint8_t>& bytes, size_t& position, uint64_t& value) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (position >= bytes.size()) return false;
    uint8_t b = bytes[position++];
    // Nine bytes supply 63 bits, leaving room for just one more.
    if (i == 9 && b > 1) return false;
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      value = v;
      return true;
    }
  }
  return false;  // not reached: the tenth byte has no continuation bit
}

bool walkMessage(const std::vector<uint8_t>& bytes, size_t start, unsigned& fields) {
  size_t pos = start;
  unsigned count = 0;
  while (pos < bytes.size()) {
    if (++count > 256) return false;
    uint64_t key = 0;
    if (!varint(bytes, pos, key) || key >= (uint64_t{1} << 35)) return false;
    uint64_t number = key >> 3;
    if (number < 1 || number > 0x1FFFFFFF) return false;
    uint64_t skip = 0;
    switch (key & 7) {
      case 0: {
        uint64_t ignored = 0;
        if (!varint(bytes, pos, ignored)) return false;
        // Continues the while loop, since the varint read has already advanced the position.
        continue;
      }
      case 1:
        skip = 8;
        break;
      case 2:
        if (!varint(bytes, pos, skip)) return false;
        break;
      case 5:
        skip = 4;
        break;
      default:
        return false;
    }
    // Compared with the remaining bytes because adding a huge skip to the position could overflow.
    if (skip > bytes.size() - pos) return false;
    pos += static_cast<size_t>(skip);
  }
  fields = count;
  return true;
}

}  // namespace vyn::tls_probe

bool vyn_tls_probe_init() {
  vyn_tls_probe_free();
  crypt = new vyn::AACryptor();
  if (crypt->init()) return true;
  // The error text belongs to the client, so it is printed before the client is freed.
  std::printf("AA_TLS_INIT_FAILED %s\n", crypt->lastError);
  std::fflush(stdout);
  vyn_tls_probe_free();
  return false;
}

void vyn_tls_probe_free() {
  delete crypt;
  crypt = nullptr;
}

int vyn_tls_probe_run(vyn_transfer_fn transfer, void* context, bool discover) {
  if (crypt == nullptr || transfer == nullptr) return 3;
  std::vector<uint8_t> rx;
  int result = 3;
  if (handshakeStage(transfer, context, rx)) {
    result = discover ? discoveryStage(transfer, context, rx) : 0;
  }
  crypt->cleanup();  // the run's TLS state and buffers go; the client object stays until free
  return result;
}
