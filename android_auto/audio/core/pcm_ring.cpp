/*
 * Stores bytes in a circle described by readPos_ and fill_ alone; the write position is derived
 * from them, so a full ring and an empty one cannot be confused. A write first makes room by
 * moving the read position, then copies, and a read copies from the oldest byte on. Positions
 * count bytes, so samples stay whole only if the capacity and all transfers are multiples of the
 * frame size.
 */
#include "pcm_ring.h"

#include <string.h>

namespace vyn {

// At least one byte, because positions are taken modulo the capacity.
PcmRing::PcmRing(uint32_t capacity)
    : buffer_(capacity == 0 ? 1 : capacity, 0), capacity_(capacity == 0 ? 1 : capacity) {}

uint32_t PcmRing::write(const uint8_t* data, uint32_t bytes) {
  if (data == nullptr || bytes == 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts the full offer, before an oversized write is cut down.
  written_ += bytes;
  uint32_t droppedNow = 0;
  if (bytes > capacity_) {
    // Everything held goes, and only the newest `capacity` bytes of the data are kept.
    droppedNow = fill_ + (bytes - capacity_);
    data += bytes - capacity_;
    bytes = capacity_;
    readPos_ = 0;
    fill_ = 0;
  } else if (capacity_ - fill_ < bytes) {
    droppedNow = bytes + fill_ - capacity_;
    // With capacity 8, 6 bytes held and 4 arriving, the oldest 2 are skipped and 4 remain, so the
    // copy below fills the ring exactly.
    readPos_ = (readPos_ + droppedNow) % capacity_;
    fill_ = capacity_ - bytes;
  }
  uint32_t at = (readPos_ + fill_) % capacity_;
  // The part up to the end of the buffer; the rest wraps to the start.
  uint32_t first = capacity_ - at < bytes ? capacity_ - at : bytes;
  memcpy(&buffer_[at], data, first);
  if (bytes > first) memcpy(&buffer_[0], data + first, bytes - first);
  fill_ += bytes;
  dropped_ += droppedNow;
  return droppedNow;
}

uint32_t PcmRing::read(uint8_t* out, uint32_t bytes) {
  if (out == nullptr || bytes == 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t n = bytes < fill_ ? bytes : fill_;
  uint32_t first = capacity_ - readPos_ < n ? capacity_ - readPos_ : n;
  memcpy(out, &buffer_[readPos_], first);
  if (n > first) memcpy(out + first, &buffer_[0], n - first);
  readPos_ = (readPos_ + n) % capacity_;
  fill_ -= n;
  return n;
}

uint32_t PcmRing::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t held = fill_;
  fill_ = 0;
  readPos_ = 0;
  return held;
}

uint32_t PcmRing::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fill_;
}

uint64_t PcmRing::writtenBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

uint64_t PcmRing::droppedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

}  // namespace vyn
