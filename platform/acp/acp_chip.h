// Register model of the head unit's accessory authentication chip, as its I2C device file serves
// it. `acp-chip` (acp_chip_main.cpp) puts this behind a FUSE file at "/dev/i2c/i2c_0/acp".
//
// Registers (multi-byte numbers big-endian; a read of more bytes than a register holds is filled
// with zeros):
//   0x00 read 4    version block: device version, firmware, protocol major, protocol minor
//   0x04 read 4    device identifier 00 00 02 00 (Config::device_id)
//   0x05 read 1    error code of the last signing (0 when none)
//   0x10 read 1    status: 0x00 idle or busy, 0x10 signature ready, 0x80 error
//        write 1   1 starts a signature over the challenge
//   0x11 read 2    signature length
//   0x12 read n    signature
//   0x20 write 2   challenge length
//   0x21 write n   challenge (at most 128 bytes)
//   0x30 read 2    certificate length
//   0x31..0x3A     certificate, 128 bytes per register
// Any other register, a write to a read-only register or a write of more than 128 data bytes is
// refused with EIO, as the chip not acknowledging on the bus.
//
// The challenge is signed as a digest with RSA PKCS#1 v1.5: 20 bytes as SHA-1, 32 bytes as SHA-256.
// Another length ends the signing with status 0x80 and error code 0x08.
//
// Access modes (the `mode` of Config), for the two ways a caller may reach a register through the
// file; a plain read or write carries the file position as its offset:
//   plain       every access is plain: a write is the register number followed by the data (the
//               register number alone only selects it), a read gives the bytes of the selected
//               register (register 0 until one is selected). Offsets are ignored.
//   positioned  every access is positioned: the offset is the register; a write carries the data
//               alone. A plain read at the start of the file therefore reads register 0.
//   both        an access at the offset that the plain accesses of that open file have moved the
//               file position to is plain, any other offset is positioned (so a positioned access
//               exactly at that position is taken as plain; plain accesses are assumed not to
//               seek).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vyn::acp {

enum class Mode { kPlain, kPositioned, kBoth };

struct Config {
  Mode mode = Mode::kPlain;
  uint8_t version[4] = {0x05, 0x01, 0x02, 0x00};  // 2.0C
  std::vector<uint8_t> cert;                      // DER, served as it is
  std::string key_pem;                            // RSA private key (PEM)
  unsigned version_ff = 0;     // this many reads of register 0 answer FF FF FF FF (no chip)
  int sign_error = -1;         // >= 0: signing ends with status 0x80 and this error code
  bool never_ready = false;    // the status never leaves 0x00 after a signature is started
  unsigned busy_polls = 0;     // status reads that still answer 0x00 before the result
  unsigned short_reads = 0;    // this many reads come back one byte short
  int cert_len = -1;           // >= 0: register 0x30 answers this instead of the real length
  uint8_t device_id[4] = {0x00, 0x00, 0x02, 0x00};  // register 0x04
};

// Reads the configuration from SIM_* variables and the files in SIM_DIR (see acp_chip_main.cpp).
// False with `why` set when something is missing or malformed.
bool config_from_env(Config* out, std::string* why);

class Chip {
 public:
  explicit Chip(Config cfg);
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // One access to the file. `position` is the file position that plain accesses of this open
  // file have reached (advanced by the caller with each result of a plain access; `plain` says
  // whether the access counted as plain). Returns the bytes read or written, or -errno.
  int read(uint8_t* buf, unsigned n, uint64_t offset, uint64_t position, bool* plain);
  int write(const uint8_t* data, unsigned n, uint64_t offset, uint64_t position, bool* plain);

  // One line per access and per event, for $SIM_DIR/acp.log.
  void set_log(int fd) { log_fd_ = fd; }
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  bool is_plain(uint64_t offset, uint64_t position) const;
  int read_register(unsigned reg, uint8_t* buf, unsigned n, const char* how);
  int write_register(unsigned reg, const uint8_t* data, unsigned n, const char* how);
  void sign();

  Config cfg_;
  int log_fd_ = -1;
  unsigned selected_ = 0;
  uint8_t status_ = 0;
  uint8_t error_ = 0;
  bool signing_ = false;
  unsigned busy_left_ = 0;
  unsigned challenge_len_ = 0;
  std::vector<uint8_t> challenge_;
  std::vector<uint8_t> signature_;
  uint8_t result_status_ = 0;  // what the status turns into once the busy polls are over
};

}  // namespace vyn::acp
