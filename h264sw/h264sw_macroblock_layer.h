// The syntax of one macroblock (I and P slices of the baseline syntax), the choice of its
// residual blocks with their nC, and the decoding of one macroblock up to its prediction (intra
// and inter prediction sit below it; the parsed macroblock they read is h264sw_mb_layer_types.h).
#pragma once

#include "h264sw_dpb.h"
#include "h264sw_mb_layer_types.h"
#include "h264sw_mb_state.h"
#include "h264sw_neighbour.h"
#include "h264sw_stream.h"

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
