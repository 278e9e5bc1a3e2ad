/*
 * Unpacks and checks the header that starts a NAL unit; both fields are stored before the type
 * rules run, so a header those rules reject still leaves them set.
 */
#include "h264sw_nal_unit.h"

uint32_t h264swDecodeNalUnit(h264swBitReader* r, h264swNalHeader* nal) {
  if (h264swGetBits(r, 1) == H264SW_END_OF_STREAM) return H264SW_NOK;
  uint32_t v = h264swGetBits(r, 2);
  if (v == H264SW_END_OF_STREAM) return H264SW_NOK;
  nal->nalRefIdc = v;
  v = h264swGetBits(r, 5);
  if (v == H264SW_END_OF_STREAM) return H264SW_NOK;
  nal->nalUnitType = v;
  if (v >= 2 && v <= 4) return H264SW_NOK;
  if ((v == 5 || v == 7 || v == 8) && nal->nalRefIdc == 0) return H264SW_NOK;
  if ((v == 6 || (v >= 9 && v <= 12)) && nal->nalRefIdc != 0) return H264SW_NOK;
  return H264SW_OK;
}
