/*
 * Tells where the syntax elements of a payload end, steps through the macroblocks of a slice
 * group, and places macroblock pointers in a planar 4:2:0 picture.
 */
#include "h264sw_util.h"

bool h264swMoreRbspData(const h264swBitReader* r) {
  uint32_t left = h264swBitsLeft(r);
  if (left == 0) return false;
  if (left > 8) return true;
  // left is 1 to 8 here, so the shift stays within 24 to 31. With "1000" unread, rest is 8, equal
  // to 1 << 3: no more data.
  uint32_t rest = h264swShowBits32(r) >> (32 - left);
  return rest != (1u << (left - 1));
}

uint32_t h264swRbspTrailingBits(h264swBitReader* r) {
  uint32_t len = 8 - r->bitPosInWord;
  uint32_t bits = h264swGetBits(r, len);
  if (bits == H264SW_END_OF_STREAM) return H264SW_NOK;
  return bits == (1u << (len - 1)) ? H264SW_OK : H264SW_NOK;
}

uint32_t h264swNextMbAddress(const uint32_t* sliceGroupMap, uint32_t picSizeInMbs, uint32_t addr) {
  const uint32_t group = sliceGroupMap[addr];
  for (uint32_t i = addr + 1; i < picSizeInMbs; ++i) {
    if (sliceGroupMap[i] == group) return i;
  }
  return 0;
}

void h264swSetCurrImageMbPointers(h264swImage* image, uint32_t addr) {
  const uint32_t w = image->width;
  const uint32_t wh = w * image->height;
  const uint32_t row = addr / w;
  const uint32_t col = addr % w;
  // A macroblock row holds 256 * w luma samples: with w = 3, address 4 starts at 768 + 16.
  image->luma = image->data + row * 256 * w + col * 16;
  image->cb = image->data + 256 * wh + row * 64 * w + col * 8;
  image->cr = image->cb + 64 * wh;
}
