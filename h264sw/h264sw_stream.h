// Bit reader over the payload of one NAL unit (emulation-prevention bytes already removed).
// Copies are cheap and used to peek ahead. A read that passes the end of the payload returns
// H264SW_END_OF_STREAM (0xFFFFFFFF).
#pragma once

#include "h264sw_common.h"

struct h264swBitReader {
  const uint8_t* strmBuffStart;  // start of the payload
  const uint8_t* strmCurrPos;    // current byte
  uint32_t bitPosInWord;         // 0..7, 0 = most significant bit of the current byte next
  uint32_t strmBuffSize;         // payload size in bytes
  uint32_t strmBuffReadBits;     // bits read so far
};
#if defined(__i386__)
static_assert(sizeof(h264swBitReader) == 20, "five 32-bit fields on the head unit");
#endif

// Sets the reader to the start of `size` bytes at `data`.
void h264swInitBitReader(h264swBitReader* r, const uint8_t* data, uint32_t size);

// The next 32 bits, most significant first, without moving; bits past the payload read as 0;
// 0 when nothing is left.
inline uint32_t h264swShowBits32(const h264swBitReader* r);
// Moves on by `count` bits: H264SW_OK, or H264SW_END_OF_STREAM when this passes the end (the
// bit count still moves; the current byte stays).
inline uint32_t h264swFlushBits(h264swBitReader* r, uint32_t count);
// The next `count` (1..32) bits as an unsigned number, or H264SW_END_OF_STREAM past the end.
uint32_t h264swGetBits(h264swBitReader* r, uint32_t count);
bool h264swIsByteAligned(const h264swBitReader* r);
// Bits left in the payload (0 once the reader has passed its end).
uint32_t h264swBitsLeft(const h264swBitReader* r);

// Payloads below 2^29 bytes count their bits in 32 bits (every real NAL unit): the readers above
// handle those inline while 32 bits remain and leave the rest to these.
constexpr uint32_t H264SW_SMALL_PAYLOAD = 1u << 29;
uint32_t h264swShowBits32Slow(const h264swBitReader* r);
uint32_t h264swFlushBitsSlow(h264swBitReader* r, uint32_t count);

inline uint32_t h264swShowBits32(const h264swBitReader* r) {
  const uint32_t total = r->strmBuffSize * 8;
  if (r->strmBuffSize < H264SW_SMALL_PAYLOAD && r->strmBuffReadBits < total &&
      total - r->strmBuffReadBits >= 32) {
    const uint8_t* p = r->strmCurrPos;
    const uint32_t shift = r->bitPosInWord;
    uint32_t w = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    if (shift != 0) w = (w << shift) | (uint32_t{p[4]} >> (8 - shift));
    return w;
  }
  return h264swShowBits32Slow(r);
}

inline uint32_t h264swFlushBits(h264swBitReader* r, uint32_t count) {
  if (r->strmBuffSize < H264SW_SMALL_PAYLOAD && count <= 32 &&
      r->strmBuffReadBits < 0x80000000u) {
    const uint32_t read = r->strmBuffReadBits + count;
    r->strmBuffReadBits = read;
    if (read > r->strmBuffSize * 8) return H264SW_END_OF_STREAM;
    r->bitPosInWord = read & 7;
    r->strmCurrPos = r->strmBuffStart + read / 8;
    return H264SW_OK;
  }
  return h264swFlushBitsSlow(r, count);
}
