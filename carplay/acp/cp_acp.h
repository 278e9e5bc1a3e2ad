// The accessory authentication chip on the head unit's I2C bus, reached through its device file
// "/dev/i2c/i2c_0/acp": its version block and certificate, read once per process, and signatures
// over the iPhone's challenges.
//
// Register protocol: every access is one plain write or read on the device file. A register write
// is one write of the register number followed by the data; a register read writes the register
// number alone and then reads. Multi-byte numbers are big-endian.
//
// Threads: iAP2 (main thread) and AirPlay's auth-setup (a session thread) sign at the same time.
// One lock, the chip's, covers each whole transaction: all of `acp_open`, and in `acp_sign`
// everything from writing the challenge length to reading the signature, so two signatures never
// mix at the chip. `acp_cert` and `acp_major` read what `acp_open` stored under the same lock.
// The chip lock is never held while taking another lock but the log's (inside `say`).
//
// Results: 0 for success, -1 for failure (each failure logged with "acp: "); nothing throws.
#pragma once

#include <stdint.h>

#include "vyn_clock.h"

// Opens the chip, reads its version block (up to 3 tries: a failed read or a device version of
// 0xFF, no chip answering, fails a try) and its certificate (1 to 1280 bytes, in 128-byte pieces).
// Once open, later calls return 0 at once. On any failure the file is closed and the next call
// starts again.
int acp_open();

// The certificate read by `acp_open` (DER); -1 while the chip is not open. The bytes stay valid
// for the life of the process.
int acp_cert(const uint8_t** cert, unsigned* len);

// The chip's signature over `n` bytes of challenge (1 to 128; anything else is -1 without touching
// the chip) into `sig`, which holds 128 bytes; its length in `*sig_len` (1 to 128). Opens the chip
// when needed. Waits up to 250 polls of 20 ms for the chip; a status with bit 7 set ends the wait
// at once and the chip's error code is logged.
int acp_sign(const uint8_t* challenge, unsigned n, uint8_t* sig, unsigned* sig_len);

// The protocol major version from the version block; 2 when the block holds 0 there (and while
// the chip has not been opened).
int acp_major();

// The name the log gives a device version: 0x03 "2.0B", 0x05 "2.0C", 0x07 "3.0", else "?".
const char* acp_version_name(uint8_t device_version);

// --- the register protocol on an open chip file (shared with the probe; no log lines) ---------

// Up to 50 attempts 1 ms apart until one write takes the register number and all `n` data bytes
// (at most 128). -1 with errno set (EIO for a write that took only part) when none did.
int acp_write_register(int fd, uint8_t reg, const uint8_t* data, unsigned n);

// Up to 5 rounds, each writing the register number (`acp_write_register`) and then trying up to
// 20 reads, each after a 1 ms pause, until one gives exactly `n` bytes. 0 when one did; -1 when the
// five rounds did not (errno of the last read, EIO when it came back short); -2 when writing the
// register number failed (errno from the write), which ends the read at once.
int acp_read_register(int fd, uint8_t reg, uint8_t* buf, unsigned n);

// --- time ----------------------------------------------------------------------------------------

// The clock and the sleep behind every wait of this module: the monotonic clock and `sleep_ms`
// unless a test sets its own (before any thread uses the chip). Null restores them.
struct acp_clock {
  vyn_clock clock;             // a default one is the monotonic clock
  void (*sleep)(unsigned ms);  // never null
};
void acp_set_clock(const acp_clock* clock);
