#include "h264sw_util.h"

bool h264swMoreRbspData(const h264swBitReader* r) {
  uint32_t left = h264swBitsLeft(r);
  if (left == 0) return false;
  if (left > 8) return true;
  uint32_t rest = h264swShowBits32(r) >> (32 - left);
  return rest != (1u << (left - 1));
}

uint32_t h264swRbspTrailingBits(h264swBitReader* r) {
  uint32_t len = 8 - r->bitPosInWord;
  uint32_t bits = h264swGetBits(r, len);
  if (bits == H264SW_END_OF_STREAM) return H264SW_NOK;
  return bits == (1u << (len - 1)) ? H264SW_OK : H264SW_NOK;
}
