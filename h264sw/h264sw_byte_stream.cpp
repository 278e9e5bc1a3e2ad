#include "h264sw_byte_stream.h"

#include <string.h>

uint32_t h264swExtractNalUnit(uint8_t* buffer, uint32_t length, h264swBitReader* r,
                              uint32_t* bytesRead) {
  *bytesRead = 0;
  const bool byteStream =
      length > 3 && buffer[0] == 0 && buffer[1] == 0 && (buffer[2] == 0 || buffer[2] == 1);
  uint32_t start = 0;
  uint32_t size = length;
  bool escapes = false;
  if (!byteStream) {
    h264swInitBitReader(r, buffer, length);
    *bytesRead = length;
  } else {
    // The start code: at least two zeros and a one.
    uint32_t i = 2;
    uint32_t zeros = 2;
    for (;;) {
      if (i >= length) {
        *bytesRead = length;
        return H264SW_NOK;
      }
      const uint8_t b = buffer[i++];
      if (b == 0) {
        ++zeros;
      } else if (b == 1 && zeros >= 2) {
        break;
      } else {
        zeros = 0;
      }
    }
    start = i;
    // The end: the next start code, or the end of the buffer without its trailing zeros.
    bool invalid = false;
    zeros = 0;
    uint32_t consumedZeros = 0;
    size = 0;
    for (;;) {
      // Four bytes a step while none of them is zero: after a non-zero byte such bytes can
      // neither end the unit nor be an escape.
      if (zeros == 0) {
        while (i + 4 <= length) {
          uint32_t v;
          memcpy(&v, buffer + i, 4);
          if (((v - 0x01010101u) & ~v & 0x80808080u) != 0) break;  // a zero byte in v
          i += 4;
        }
      }
      if (i >= length) {
        size = length - start - zeros;
        consumedZeros = zeros;
        break;
      }
      const uint8_t b = buffer[i++];
      if (b == 0) {
        ++zeros;
        continue;
      }
      if (b == 3 && zeros == 2) {
        escapes = true;
      } else if (b == 1 && zeros >= 2) {
        size = i - 1 - start - zeros;
        consumedZeros = zeros > 3 ? zeros - 3 : 0;
        break;
      } else if (zeros >= 3) {
        invalid = true;
      }
      zeros = 0;
    }
    *bytesRead = start + size + consumedZeros;
    h264swInitBitReader(r, buffer + start, size);
    if (invalid) return H264SW_NOK;
    if (!escapes) return H264SW_OK;
  }
  if (!escapes && byteStream) return H264SW_OK;
  // Emulation prevention, in place.
  uint8_t* p = buffer + start;
  uint32_t out = 0;
  uint32_t zeros = 0;
  for (uint32_t i = 0; i < size; ++i) {
    const uint8_t b = p[i];
    if (zeros >= 2 && b == 3) {
      if (i + 1 == size || p[i + 1] > 3) return H264SW_NOK;
      zeros = 0;
      continue;
    }
    if (zeros >= 2 && b <= 2) return H264SW_NOK;
    p[out++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  h264swInitBitReader(r, p, out);
  return H264SW_OK;
}
