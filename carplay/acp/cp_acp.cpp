/*
 * Drives the authentication chip through one descriptor that is opened on first need and, after a
 * successful open, kept for the process. Opening fills the version and certificate buffers;
 * signing opens if necessary, writes the challenge, starts the chip, polls its control register
 * and fetches the signature. The helpers that use the shared descriptor expect the caller to hold
 * the chip lock, while the two exported register functions take any descriptor and no lock. Pauses
 * and time stamps go through the replaceable clock.
 */
#include "cp_acp.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "cp_util.h"

namespace {

constexpr const char* kPath = "/dev/i2c/i2c_0/acp";
constexpr unsigned kMaxData = 128;
constexpr unsigned kMaxCert = 1280;
constexpr unsigned kPiece = 128;
constexpr int kWriteAttempts = 50;
constexpr int kReadRounds = 5;
constexpr int kReadsPerRound = 20;
constexpr int kVersionTries = 3;
constexpr int kStatusPolls = 250;
constexpr unsigned kPollMs = 20;

enum : uint8_t {
  kRegVersion = 0x00,
  kRegError = 0x05,
  kRegControl = 0x10,
  kRegSigLen = 0x11,
  kRegSig = 0x12,
  kRegChallengeLen = 0x20,
  kRegChallenge = 0x21,
  kRegCertLen = 0x30,
  kRegCert = 0x31,
};

const acp_clock kSystemClock = {vyn_clock{}, sleep_ms};
acp_clock g_clock = kSystemClock;

// The chip's lock and what it guards.
std::mutex g_chip;
int g_fd = -1;
uint8_t g_version[4];
uint8_t g_cert[kMaxCert];
unsigned g_cert_len = 0;

// Zeroing the version makes acp_major fall back to 2 and zeroing the length makes acp_cert fail,
// so an open that broke off halfway leaves nothing to be seen.
void chip_close() {
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  memset(g_version, 0, sizeof g_version);
  g_cert_len = 0;
}

// The register access with its log line on failure.
int write_reg(uint8_t reg, const uint8_t* data, unsigned n) {
  if (acp_write_register(g_fd, reg, data, n) == 0) return 0;
  say("acp: write of register 0x%02x failed: %s", reg, strerror(errno));
  return -1;
}

int read_reg(uint8_t reg, uint8_t* buf, unsigned n) {
  int r = acp_read_register(g_fd, reg, buf, n);
  if (r == 0) return 0;
  if (r == -2) {
    say("acp: write of register 0x%02x failed: %s", reg, strerror(errno));
  } else {
    say("acp: read of register 0x%02x (%u bytes) failed: %s", reg, n, strerror(errno));
  }
  return -1;
}

int open_locked() {
  if (g_fd >= 0) return 0;
  g_fd = open(kPath, O_RDWR | O_CLOEXEC);
  if (g_fd < 0) {
    say("acp: %s: %s", kPath, strerror(errno));
    return -1;
  }
  bool have_version = false;
  for (int i = 0; i < kVersionTries && !have_version; ++i) {
    have_version = read_reg(kRegVersion, g_version, 4) == 0 && g_version[0] != 0xFF;
  }
  if (!have_version) {
    say("acp: no version block after %d tries", kVersionTries);
    // Also wipes what the tries left in g_version: after ff ff ff ff, acp_major would otherwise
    // answer 255.
    chip_close();
    return -1;
  }
  say("acp: version 0x%02x (%s), protocol %u.%u", g_version[0], acp_version_name(g_version[0]),
      g_version[2], g_version[3]);
  uint8_t len[2];
  if (read_reg(kRegCertLen, len, 2) != 0) {
    chip_close();
    return -1;
  }
  unsigned cert_len = get16(len);
  if (cert_len < 1 || cert_len > kMaxCert) {
    say("acp: certificate length %u", cert_len);
    chip_close();
    return -1;
  }
  // Each piece has its own register, counting up: 300 bytes come as 128 from 0x31, 128 from 0x32
  // and 44 from 0x33. The limit of 1280 ends at 0x3a.
  for (unsigned at = 0, reg = kRegCert; at < cert_len; at += kPiece, ++reg) {
    unsigned piece = cert_len - at < kPiece ? cert_len - at : kPiece;
    if (read_reg(static_cast<uint8_t>(reg), g_cert + at, piece) != 0) {
      chip_close();
      return -1;
    }
  }
  // Set only after the last piece, because acp_cert takes a non-zero length to mean a complete
  // certificate.
  g_cert_len = cert_len;
  say("acp: certificate %u bytes", cert_len);
  return 0;
}

}  // namespace

void acp_set_clock(const acp_clock* clock) { g_clock = clock ? *clock : kSystemClock; }

const char* acp_version_name(uint8_t v) {
  switch (v) {
    case 0x03: return "2.0B";
    case 0x05: return "2.0C";
    case 0x07: return "3.0";
    default: return "?";
  }
}

int acp_write_register(int fd, uint8_t reg, const uint8_t* data, unsigned n) {
  if (n > kMaxData) {
    errno = EINVAL;
    return -1;
  }
  uint8_t msg[1 + kMaxData];
  msg[0] = reg;
  if (n) memcpy(msg + 1, data, n);
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (attempt) g_clock.sleep(1);
    ssize_t w = write(fd, msg, n + 1);
    if (w == static_cast<ssize_t>(n + 1)) return 0;
    // A short write leaves errno untouched, so it is set here for the caller's log line; the next
    // attempt sends the whole message again.
    if (w >= 0) errno = EIO;
  }
  return -1;
}

int acp_read_register(int fd, uint8_t reg, uint8_t* buf, unsigned n) {
  for (int round = 0; round < kReadRounds; ++round) {
    if (acp_write_register(fd, reg, nullptr, 0) != 0) return -2;
    for (int i = 0; i < kReadsPerRound; ++i) {
      g_clock.sleep(1);
      ssize_t r = read(fd, buf, n);
      if (r == static_cast<ssize_t>(n)) return 0;
      if (r >= 0) errno = EIO;
    }
  }
  return -1;
}

int acp_open() {
  std::lock_guard<std::mutex> lock(g_chip);
  return open_locked();
}

int acp_cert(const uint8_t** cert, unsigned* len) {
  std::lock_guard<std::mutex> lock(g_chip);
  if (g_fd < 0 || g_cert_len == 0) return -1;
  *cert = g_cert;
  *len = g_cert_len;
  return 0;
}

int acp_major() {
  std::lock_guard<std::mutex> lock(g_chip);
  return g_version[2] ? g_version[2] : 2;
}

int acp_sign(const uint8_t* challenge, unsigned n, uint8_t* sig, unsigned* sig_len) {
  if (n == 0 || n > kMaxData) return -1;
  if (acp_open() != 0) return -1;
  // acp_open has taken and released the lock by itself, as std::mutex cannot be locked twice by
  // one thread; hence the descriptor is checked again under this lock.
  std::lock_guard<std::mutex> lock(g_chip);
  if (g_fd < 0) return -1;
  const int64_t start = g_clock.clock.now();
  uint8_t len[2];
  put16(len, static_cast<uint16_t>(n));
  const uint8_t go = 1;
  // The control write starts the signature, so it comes last and is skipped when the length or
  // challenge did not get through.
  if (write_reg(kRegChallengeLen, len, 2) != 0 || write_reg(kRegChallenge, challenge, n) != 0 ||
      write_reg(kRegControl, &go, 1) != 0) {
    return -1;
  }
  uint8_t status = 0;
  bool ready = false, error = false;
  for (int poll = 0; poll < kStatusPolls && !ready && !error; ++poll) {
    g_clock.sleep(kPollMs);
    uint8_t s = 0;
    if (read_reg(kRegControl, &s, 1) != 0) continue;
    status = s;
    // 0x10 is ready and 0x80 an error; 0x90 sets both flags, and the check after the loop then
    // counts it as failed.
    ready = (s & 0x70) == 0x10;
    error = (s & 0x80) != 0;
  }
  long long elapsed = static_cast<long long>(g_clock.clock.now() - start);
  if (!ready || error) {
    say("acp: signing ended with status 0x%02x after %lld ms", status, elapsed);
    uint8_t code = 0;
    if (read_reg(kRegError, &code, 1) == 0) say("acp: error code 0x%02x", code);
    return -1;
  }
  if (read_reg(kRegSigLen, len, 2) != 0) return -1;
  unsigned slen = get16(len);
  // Checked before the read, since sig has room for 128 bytes only.
  if (slen < 1 || slen > kMaxData) {
    say("acp: signature length %u", slen);
    return -1;
  }
  if (read_reg(kRegSig, sig, slen) != 0) return -1;
  *sig_len = slen;
  say("acp: signed %u bytes in %lld ms", n, static_cast<long long>(g_clock.clock.now() - start));
  return 0;
}
