/*
 * Moves through a payload by a count of bits read, from which the current byte and the bit offset
 * in it are derived. Reading is a peek of 32 bits followed by a flush of those used. The slow
 * variants take over near the payload's end and for very large payloads.
 */
#include "h264sw_stream.h"

void h264swInitBitReader(h264swBitReader* r, const uint8_t* data, uint32_t size) {
  r->strmBuffStart = data;
  r->strmCurrPos = data;
  r->bitPosInWord = 0;
  r->strmBuffSize = size;
  r->strmBuffReadBits = 0;
}

constexpr uint32_t kSmallPayload = H264SW_SMALL_PAYLOAD;

uint32_t h264swBitsLeft(const h264swBitReader* r) {
  if (r->strmBuffSize < kSmallPayload) {
    // Below 2^29 bytes the product stays under 2^32, so 32 bits hold it.
    const uint32_t total = r->strmBuffSize * 8;
    return r->strmBuffReadBits >= total ? 0 : total - r->strmBuffReadBits;
  }
  uint64_t total = uint64_t{r->strmBuffSize} * 8;
  if (r->strmBuffReadBits >= total) return 0;
  uint64_t left = total - r->strmBuffReadBits;
  return left > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(left);
}

uint32_t h264swShowBits32Slow(const h264swBitReader* r) {
  uint32_t left = h264swBitsLeft(r);
  if (left == 0) return 0;
  const uint8_t* p = r->strmCurrPos;
  uint32_t shift = r->bitPosInWord;
  if (left >= 32) {
    uint32_t w = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    // A fifth byte holds bits of this word only when the position is inside a byte; at a byte
    // boundary it may lie past the payload.
    if (shift != 0) w = (w << shift) | (uint32_t{p[4]} >> (8 - shift));
    return w;
  }
  // Fewer than 32 bits: the bytes that remain, left-aligned, zeros below.
  uint32_t bytes = (left + shift + 7) / 8;
  uint64_t w = 0;
  for (uint32_t i = 0; i < bytes; ++i) w |= uint64_t{p[i]} << (56 - 8 * i);
  w <<= shift;
  uint32_t out = static_cast<uint32_t>(w >> 32);
  return out & ~(0xFFFFFFFFu >> left);
}

uint32_t h264swFlushBitsSlow(h264swBitReader* r, uint32_t count) {
  // The limit on bits already read keeps the 32-bit sum from wrapping.
  if (r->strmBuffSize < kSmallPayload && count <= 32 && r->strmBuffReadBits < 0x80000000u) {
    const uint32_t read = r->strmBuffReadBits + count;
    r->strmBuffReadBits = read;
    if (read > r->strmBuffSize * 8) return H264SW_END_OF_STREAM;
    r->bitPosInWord = read & 7;
    r->strmCurrPos = r->strmBuffStart + read / 8;
    return H264SW_OK;
  }
  uint64_t read = uint64_t{r->strmBuffReadBits} + count;
  uint64_t total = uint64_t{r->strmBuffSize} * 8;
  if (read > total) {
    // The count saturates instead of wrapping, so h264swBitsLeft keeps returning 0 after an
    // overrun.
    r->strmBuffReadBits = read > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(read);
    return H264SW_END_OF_STREAM;
  }
  r->strmBuffReadBits = static_cast<uint32_t>(read);
  r->bitPosInWord = r->strmBuffReadBits & 7;
  r->strmCurrPos = r->strmBuffStart + r->strmBuffReadBits / 8;
  return H264SW_OK;
}

// The peek must come before the flush moves the position. For 3 bits the word is shifted down by
// 29; a count of 32 uses it whole.
uint32_t h264swGetBits(h264swBitReader* r, uint32_t count) {
  uint32_t w = h264swShowBits32(r);
  if (count < 32) w >>= 32 - count;
  if (h264swFlushBits(r, count) != H264SW_OK) return H264SW_END_OF_STREAM;
  return w;
}

bool h264swIsByteAligned(const h264swBitReader* r) { return r->bitPosInWord == 0; }
