/*
 * Decodes Exp-Golomb codes by looking at the next 32 bits, finding the leading one, then consuming
 * the code. The signed, mapped and truncated forms build on the unsigned decoder and translate its
 * codeNum. Failure normally leaves the output unwritten; the exception is the all-ones value that
 * the unsigned decoder stores with H264SW_NOK for the signed one to interpret.
 */
#include "h264sw_vlc.h"

namespace {

// coded_block_pattern by codeNum for chroma formats 1 and 2 (Table 9-4 of the standard).
constexpr uint8_t kCbpIntra[48] = {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                                   16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                                   8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
constexpr uint8_t kCbpInter[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                   14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                   17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};

}  // namespace

uint32_t h264swDecodeExpGolombUnsigned(h264swBitReader* r, uint32_t* value) {
  uint32_t w = h264swShowBits32(r);
  if (w >= 0x80000000u) {
    // Past the payload h264swShowBits32 gives zeros, so a set top bit is a real one and this flush
    // needs no check.
    h264swFlushBits(r, 1);
    *value = 0;
    return H264SW_OK;
  }
  if (w >= 0x40000000u) {
    // The suffix bits may be zero fill from beyond the payload; the flush result tells, so it is
    // tested before the value is stored.
    if (h264swFlushBits(r, 3) != H264SW_OK) return H264SW_NOK;
    *value = 1 + ((w >> 29) & 1);
    return H264SW_OK;
  }
  if (w >= 0x20000000u) {
    if (h264swFlushBits(r, 5) != H264SW_OK) return H264SW_NOK;
    *value = 3 + ((w >> 27) & 3);
    return H264SW_OK;
  }
  if (w >= 0x10000000u) {
    if (h264swFlushBits(r, 7) != H264SW_OK) return H264SW_NOK;
    *value = 7 + ((w >> 25) & 7);
    return H264SW_OK;
  }
  // The top four bits are known to be zero, so counting covers the low 28. For 000010000 the count
  // is 0 and len is 4: five bits are flushed, four read as 0, and the value is 15.
  uint32_t len = 4 + h264swCountLeadingZeros(w, 28);
  if (len < 32) {
    if (h264swFlushBits(r, len + 1) != H264SW_OK) return H264SW_NOK;
    uint32_t x = h264swGetBits(r, len);
    if (x == H264SW_END_OF_STREAM) return H264SW_NOK;  // len < 32: never a real value
    *value = (1u << len) - 1 + x;
    return H264SW_OK;
  }
  // 32 leading zeros: only codeNum 2^32 - 1 (x = 0) and, for se(v), 2^32 (x = 1) exist.
  if (h264swFlushBits(r, 32) != H264SW_OK) return H264SW_NOK;
  if (h264swGetBits(r, 1) != 1) return H264SW_NOK;
  uint32_t x = h264swShowBits32(r);
  if (h264swFlushBits(r, 32) != H264SW_OK) return H264SW_NOK;
  if (x == 0) {
    *value = 0xFFFFFFFFu;
    return H264SW_OK;
  }
  if (x == 1) {
    *value = 0xFFFFFFFFu;
    return H264SW_NOK;
  }
  return H264SW_NOK;
}

uint32_t h264swDecodeExpGolombSigned(h264swBitReader* r, int32_t* value) {
  // Must start at 0: an ordinary failure leaves k unwritten, and only the all-ones marker may
  // reach the branch below.
  uint32_t k = 0;
  uint32_t rc = h264swDecodeExpGolombUnsigned(r, &k);
  if (k == 0xFFFFFFFFu) {
    // codeNum 2^32 (reported as a failure with all ones) is -2^31; codeNum 2^32 - 1 would be
    // +2^31, which no 32-bit value holds.
    if (rc == H264SW_NOK) {
      *value = INT32_MIN;
      return H264SW_OK;
    }
    return H264SW_NOK;
  }
  if (rc != H264SW_OK) return H264SW_NOK;
  // Odd codes are positive, even ones zero or negative: 3 gives 2, 4 gives -2. The largest k left,
  // 0xFFFFFFFE, gives -2147483647, so neither cast overflows.
  if (k & 1)
    *value = static_cast<int32_t>(k / 2 + 1);
  else
    *value = -static_cast<int32_t>(k / 2);
  return H264SW_OK;
}

uint32_t h264swDecodeExpGolombMapped(h264swBitReader* r, uint32_t* value, bool isIntra) {
  uint32_t code = 0;
  // The tables have 48 entries, so a larger code must fail before it is used as an index.
  if (h264swDecodeExpGolombUnsigned(r, &code) != H264SW_OK || code > 47) return H264SW_NOK;
  *value = isIntra ? kCbpIntra[code] : kCbpInter[code];
  return H264SW_OK;
}

uint32_t h264swDecodeExpGolombTruncated(h264swBitReader* r, uint32_t* value,
                                        bool greaterThanOne) {
  if (greaterThanOne) return h264swDecodeExpGolombUnsigned(r, value);
  uint32_t b = h264swGetBits(r, 1);
  if (b == H264SW_END_OF_STREAM) return H264SW_NOK;
  *value = 1 - b;
  return H264SW_OK;
}
