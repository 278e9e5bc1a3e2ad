#include "h264sw_conceal.h"

uint32_t h264swConceal(h264swStorage* s, h264swImage* image, uint32_t sliceType) {
  (void)s;
  (void)image;
  (void)sliceType;
  return H264SW_OK;
}
