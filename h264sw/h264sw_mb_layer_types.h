// One parsed macroblock (what the macroblock layer reads and intra and inter prediction use) and
// the properties of its types.
//
// Macroblock types: 0 P_Skip, 1 P_L0_16x16, 2 P_L0_L0_16x8, 3 P_L0_L0_8x16, 4 P_8x8,
// 5 P_8x8ref0, 6 I_NxN, 7..30 Intra 16x16 (7 + mode + 4 x chroma pattern + 12 for luma 15),
// 31 I_PCM. Blocks: luma 0..15, Cb 16..19, Cr 20..23, Intra 16x16 DC 24, chroma DC 25 (Cb), 26 (Cr).
#pragma once

#include <stdint.h>

constexpr uint32_t H264SW_P_SKIP = 0;
constexpr uint32_t H264SW_P_8X8 = 4;
constexpr uint32_t H264SW_P_8X8REF0 = 5;
constexpr uint32_t H264SW_I_NXN = 6;
constexpr uint32_t H264SW_I_16X16_FIRST = 7;
constexpr uint32_t H264SW_I_PCM = 31;

struct h264swMvd {
  int16_t hor;
  int16_t ver;
};

struct h264swMbPred {
  uint32_t prevIntra4x4PredModeFlag[16];
  uint32_t remIntra4x4PredMode[16];
  uint32_t intraChromaPredMode;
  uint32_t refIdxL0[4];
  h264swMvd mvdL0[4];
};

struct h264swSubMbPred {
  uint32_t subMbType[4];
  uint32_t refIdxL0[4];
  h264swMvd mvdL0[4][4];
};

struct h264swResidual {
  int16_t totalCoeff[27];
  int32_t level[26][16];  // rows 0..23 blocks, 24 Intra 16x16 DC, 25 chroma DC (Cb 0-3, Cr 4-7)
  uint32_t coeffMap[24];
};

struct h264swMbLayer {
  uint32_t mbType;
  uint32_t codedBlockPattern;
  int32_t mbQpDelta;
  h264swMbPred mbPred;
  h264swSubMbPred subMbPred;
  h264swResidual residual;
};

// 2 (inter) below 6, 0 (Intra 4x4) for 6, 1 (Intra 16x16, I_PCM counted with it) above.
inline uint32_t h264swMbPartPredMode(uint32_t mbType) {
  return mbType < H264SW_I_NXN ? 2 : mbType == H264SW_I_NXN ? 0 : 1;
}
inline uint32_t h264swNumMbPart(uint32_t mbType) {
  constexpr uint8_t kParts[4] = {1, 1, 2, 2};
  return mbType < 4 ? kParts[mbType] : 4;
}
inline uint32_t h264swNumSubMbPart(uint32_t subMbType) {
  constexpr uint8_t kParts[4] = {1, 2, 2, 4};
  return subMbType < 4 ? kParts[subMbType] : 0;
}
inline uint32_t h264swSubMbPartMode(uint32_t subMbType) { return subMbType; }
inline uint32_t h264swPredModeIntra16x16(uint32_t mbType) { return (mbType + 1) & 3; }
inline bool h264swIsIntraMb(uint32_t mbType) { return mbType >= H264SW_I_NXN; }
