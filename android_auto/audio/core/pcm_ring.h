// A byte ring of 16-bit PCM between the session thread (writer) and the mixer thread (reader).
//
// It never blocks and never refuses data: when a write does not fit, the oldest bytes are dropped
// (and a write larger than the whole ring keeps only its own last `capacity` bytes). Every
// operation takes the ring's own mutex for its whole duration; no operation waits for data or
// space. Totals of the bytes offered and dropped run from construction.
#pragma once

#include <stdint.h>

#include <mutex>
#include <vector>

namespace vyn {

class PcmRing {
 public:
  explicit PcmRing(uint32_t capacity);  // zero-filled; capacity 0 counts as 1
  PcmRing(const PcmRing&) = delete;
  PcmRing& operator=(const PcmRing&) = delete;

  // Bytes dropped by this write (0 when it fitted). Null data or 0 bytes: 0, nothing changes.
  uint32_t write(const uint8_t* data, uint32_t bytes);
  // Bytes copied into `out`, at most the fill. Null buffer or 0 bytes: 0.
  uint32_t read(uint8_t* out, uint32_t bytes);
  // Empties the ring; returns the bytes it held.
  uint32_t clear();

  uint32_t size() const;  // bytes held
  uint32_t capacity() const { return capacity_; }
  uint64_t writtenBytes() const;  // bytes offered to write since construction
  uint64_t droppedBytes() const;  // bytes discarded by overflow since construction

 private:
  std::vector<uint8_t> buffer_;
  const uint32_t capacity_;
  uint32_t readPos_ = 0;
  uint32_t fill_ = 0;
  uint64_t dropped_ = 0;
  uint64_t written_ = 0;
  mutable std::mutex mutex_;
};

}  // namespace vyn
