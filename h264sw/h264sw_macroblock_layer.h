// The syntax of one macroblock (I and P slices of the baseline syntax), the choice of its
// residual blocks with their nC, and the decoding of one macroblock up to its prediction.
//
// Macroblock types: 0 P_Skip, 1 P_L0_16x16, 2 P_L0_L0_16x8, 3 P_L0_L0_8x16, 4 P_8x8,
// 5 P_8x8ref0, 6 I_NxN, 7..30 Intra 16x16 (7 + mode + 4 x chroma pattern + 12 for luma 15),
// 31 I_PCM. Blocks: luma 0..15, Cb 16..19, Cr 20..23, Intra 16x16 DC 24, chroma DC 25 (Cb), 26 (Cr).
#pragma once

#include "h264sw_dpb.h"
#include "h264sw_mb_state.h"
#include "h264sw_neighbour.h"
#include "h264sw_stream.h"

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
uint32_t h264swMbPartPredMode(uint32_t mbType);
uint32_t h264swNumMbPart(uint32_t mbType);
uint32_t h264swNumSubMbPart(uint32_t subMbType);
inline uint32_t h264swSubMbPartMode(uint32_t subMbType) { return subMbType; }
inline uint32_t h264swPredModeIntra16x16(uint32_t mbType) { return (mbType + 1) & 3; }
inline bool h264swIsIntraMb(uint32_t mbType) { return mbType >= H264SW_I_NXN; }

// Clears everything of `layer` but the coefficient rows: the residual decoding writes what the
// transforms read of a row (the coded entries by their mask, and the DC entry, which decoding
// sets for a row not coded).
void h264swClearMbLayer(h264swMbLayer* layer);
// Parses one macroblock into `layer` (cleared first, h264swClearMbLayer). `mb` is the macroblock's state (its
// neighbours give nC). H264SW_OK or H264SW_NOK.
uint32_t h264swDecodeMacroblockLayer(h264swBitReader* r, h264swMbLayer* layer, h264swMbState* mb,
                                     uint32_t sliceType, uint32_t numRefIdxActive);
// Decodes the parsed macroblock `addr` into the picture: QP, residual, prediction, write-out.
// `qp` is the running QP of the slice; inter macroblocks take their reference pictures from
// `dpb`. H264SW_OK or H264SW_NOK.
uint32_t h264swDecodeMacroblock(h264swMbState* mb, h264swMbLayer* layer, h264swImage* image,
                                h264swDpb* dpb, int32_t* qp, uint32_t addr,
                                uint32_t constrainedIntraPred, uint8_t* pred);
// nC of block 0..23 (Part of CAVLC parsing).
int32_t h264swDetermineNc(const h264swMbState* mb, uint32_t block, const int16_t* totalCoeff);
// The same nC with the neighbours looked up once per macroblock: `totalCoeff` are the totals of
// the macroblock being parsed, those of its left and upper neighbours are taken when available.
struct h264swNcSource {
  const int16_t* own;
  const int16_t* left;  // null when not available
  const int16_t* up;
  h264swNcSource(const h264swMbState* mb, const int16_t* totalCoeff)
      : own(totalCoeff),
        left(h264swIsNeighbourAvailable(mb, mb->mbA) ? mb->mbA->totalCoeff : nullptr),
        up(h264swIsNeighbourAvailable(mb, mb->mbB) ? mb->mbB->totalCoeff : nullptr) {}
  int32_t operator()(uint32_t block) const {
    const h264swNeighbour a = h264swBlockA[block], b = h264swBlockB[block];
    const int16_t* ta = a.mb == H264SW_MB_CURR ? own : left;
    const int16_t* tb = b.mb == H264SW_MB_CURR ? own : up;
    if (ta && tb) return (ta[a.index] + tb[b.index] + 1) >> 1;
    if (ta) return ta[a.index];
    if (tb) return tb[b.index];
    return 0;
  }
};
