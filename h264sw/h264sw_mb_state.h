// Per-macroblock state and the picture being decoded; the storage allocates one state per
// macroblock when a sequence parameter set is activated.
#pragma once

#include <stdint.h>

struct h264swMbState {
  uint32_t mbType;
  uint32_t sliceId;  // slice that decoded it in this picture, from 1; 0 = none yet
  uint32_t disableDeblockingFilterIdc;
  int32_t filterOffsetA;
  int32_t filterOffsetB;
  uint32_t qpY;
  int32_t chromaQpIndexOffset;
  int16_t totalCoeff[27];
  uint8_t intra4x4PredMode[16];
  uint32_t refIdx[4];
  uint8_t* refPic[4];
  struct {
    int16_t hor;
    int16_t ver;
  } mv[16];
  uint32_t decoded;  // times decoded in this picture
  h264swMbState* mbA;  // left
  h264swMbState* mbB;  // above
  h264swMbState* mbC;  // above right
  h264swMbState* mbD;  // above left
};

struct h264swImage {
  uint8_t* data;  // planar 4:2:0, 384 bytes per macroblock
  uint32_t width;   // macroblocks
  uint32_t height;  // macroblocks
  uint8_t* luma;    // current macroblock
  uint8_t* cb;
  uint8_t* cr;
};
