/*
 * Turns the bits of one macroblock into picture samples in two stages. Parsing fills the layer
 * record with type, prediction data and coefficient levels; decoding then settles the QP, runs the
 * inverse transforms in place on those levels and hands over to intra or inter prediction. The
 * stages must alternate macroblock by macroblock: decoding stores the coefficient totals in the
 * macroblock state, and parsing the macroblocks to the right and below reads them to choose VLC
 * tables. The running QP likewise passes from one macroblock to the next through the caller.
 */
#include "h264sw_macroblock_layer.h"

#include <stddef.h>
#include <string.h>

#include "h264sw_cavlc.h"
#include "h264sw_image.h"
#include "h264sw_inter_prediction.h"
#include "h264sw_intra_prediction.h"
#include "h264sw_neighbour.h"
#include "h264sw_slice_header.h"
#include "h264sw_transform.h"
#include "h264sw_util.h"
#include "h264sw_vlc.h"

namespace {

// Chroma QP by clipped QP + chroma_qp_index_offset (30 and up; below 30 the same value).
const uint8_t kChromaQp[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                               36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

// DC result index of each luma block (its place in the 4x4 raster of blocks).
const uint8_t kDcIndex[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

uint32_t readRefIdx(h264swBitReader* r, uint32_t active, uint32_t* out) {
  uint32_t v;
  // With two active references H.264 codes the index as a single inverted bit, so the flag asks
  // for the Exp-Golomb form only from three up.
  if (h264swDecodeExpGolombTruncated(r, &v, active > 2) != H264SW_OK) return H264SW_NOK;
  if (v >= active) return H264SW_NOK;
  *out = v;
  return H264SW_OK;
}

uint32_t readMvd(h264swBitReader* r, h264swMvd* mvd) {
  int32_t h, v;
  if (h264swDecodeExpGolombSigned(r, &h) != H264SW_OK) return H264SW_NOK;
  if (h264swDecodeExpGolombSigned(r, &v) != H264SW_OK) return H264SW_NOK;
  // The record keeps 16 bits per component.
  if (h < -32768 || h > 32767 || v < -32768 || v > 32767) return H264SW_NOK;
  mvd->hor = static_cast<int16_t>(h);
  mvd->ver = static_cast<int16_t>(v);
  return H264SW_OK;
}

uint32_t readBlock(h264swBitReader* r, h264swMbLayer* layer, const h264swMbState* mb,
                   uint32_t block, uint32_t nCBlock, int32_t* levels, uint32_t maxCoeff,
                   int32_t nC) {
  (void)nCBlock;
  uint32_t rc = h264swDecodeResidualBlockCavlc(r, levels, nC, maxCoeff);
  if (rc & H264SW_CAVLC_FAIL) return H264SW_NOK;
  // Stored at once, because the nC of blocks parsed later in this macroblock is computed from
  // these totals.
  layer->residual.totalCoeff[block] = static_cast<int16_t>(h264swCavlcTotalCoeff(rc));
  // The mask array has 24 entries, so the DC blocks 24..26 keep just a total.
  if (block < 24) layer->residual.coeffMap[block] = h264swCavlcCoeffMask(rc);
  (void)mb;
  return H264SW_OK;
}

uint32_t decodeResidual(h264swBitReader* r, h264swMbLayer* layer, const h264swMbState* mb) {
  h264swResidual& res = layer->residual;
  const h264swNcSource ncOf(mb, res.totalCoeff);
  const uint32_t cbp = layer->codedBlockPattern;
  const bool intra16 = layer->mbType >= H264SW_I_16X16_FIRST && layer->mbType < H264SW_I_PCM;
  if (intra16) {
    // The DC transform reads all sixteen entries.
    memset(res.level[24], 0, sizeof(res.level[24]));
    // The DC block borrows the nC of block 0 but files its total under 24, which leaves entry 0
    // free for that block's own total.
    if (readBlock(r, layer, mb, 24, 0, res.level[24], 16, ncOf(0)) != H264SW_OK) return H264SW_NOK;
  }
  for (uint32_t q = 0; q < 4; ++q) {
    // Each bit covers four consecutive blocks: pattern 5 reads blocks 0..3 and 8..11. Skipped
    // blocks keep the total 0 from the clear, and later nC values count it.
    if (!(cbp & (1u << q))) continue;
    for (uint32_t b = 4 * q; b < 4 * q + 4; ++b) {
      if (readBlock(r, layer, mb, b, b, res.level[b], intra16 ? 15 : 16, ncOf(b)) != H264SW_OK)
        return H264SW_NOK;
    }
  }
  const uint32_t chroma = cbp >> 4;
  if (chroma >= 1) {
    // Both chroma DC blocks share row 25, Cr from entry 4 on. The fixed nC of -1 selects the table
    // for 2x2 chroma DC.
    if (readBlock(r, layer, mb, 25, 0, res.level[25], 4, -1) != H264SW_OK) return H264SW_NOK;
    if (readBlock(r, layer, mb, 26, 0, res.level[25] + 4, 4, -1) != H264SW_OK) return H264SW_NOK;
  }
  if (chroma == 2) {
    for (uint32_t b = 16; b < 24; ++b) {
      if (readBlock(r, layer, mb, b, b, res.level[b], 15, ncOf(b)) != H264SW_OK) return H264SW_NOK;
    }
  }
  return H264SW_OK;
}

uint32_t readIntra4x4Modes(h264swBitReader* r, h264swMbPred* pred) {
  for (uint32_t group = 0; group < 2; ++group) {
    // One peek serves eight blocks, as each takes at most 4 bits and 8 x 4 = 32.
    uint32_t word = h264swShowBits32(r);
    uint32_t used = 0;
    for (uint32_t i = 8 * group; i < 8 * group + 8; ++i) {
      uint32_t flag = (word >> (31 - used)) & 1;
      ++used;
      pred->prevIntra4x4PredModeFlag[i] = flag;
      if (!flag) {
        // The flag is already counted in `used`, so the three mode bits end at bit 29 - used.
        // After seven 4-bit blocks and the eighth flag, `used` is 29 and the shift is 0.
        pred->remIntra4x4PredMode[i] = (word >> (29 - used)) & 7;
        used += 3;
      }
    }
    if (h264swFlushBits(r, used) != H264SW_OK) return H264SW_NOK;
  }
  return H264SW_OK;
}

}  // namespace

int32_t h264swDetermineNc(const h264swMbState* mb, uint32_t block, const int16_t* totalCoeff) {
  int32_t n[2];
  bool avail[2];
  const h264swNeighbour nb[2] = {h264swNeighbour4x4BlockA(block), h264swNeighbour4x4BlockB(block)};
  for (int i = 0; i < 2; ++i) {
    avail[i] = false;
    n[i] = 0;
    if (nb[i].mb == H264SW_MB_CURR) {
      avail[i] = true;
      n[i] = totalCoeff[nb[i].index];
    } else if (nb[i].mb != H264SW_MB_NA) {
      const h264swMbState* other =
          h264swGetNeighbourMb(const_cast<h264swMbState*>(mb), nb[i].mb);
      if (h264swIsNeighbourAvailable(mb, other)) {
        avail[i] = true;
        n[i] = other->totalCoeff[nb[i].index];
      }
    }
  }
  // The mean rounds half up: totals 3 and 4 give 4. A single available neighbour passes its total
  // on unchanged.
  if (avail[0] && avail[1]) return (n[0] + n[1] + 1) >> 1;
  if (avail[0]) return n[0];
  if (avail[1]) return n[1];
  return 0;
}

void h264swClearMbLayer(h264swMbLayer* layer) {
  // Relies on the field order: one run clears all that precedes the rows, and the masks behind
  // them need their own clear. So would a field added after the rows.
  memset(layer, 0, offsetof(h264swMbLayer, residual.level));
  memset(layer->residual.coeffMap, 0, sizeof(layer->residual.coeffMap));
}

uint32_t h264swDecodeMacroblockLayer(h264swBitReader* r, h264swMbLayer* layer, h264swMbState* mb,
                                     uint32_t sliceType, uint32_t numRefIdxActive) {
  h264swClearMbLayer(layer);
  uint32_t v;
  if (h264swDecodeExpGolombUnsigned(r, &v) != H264SW_OK) return H264SW_NOK;
  if (h264swIsISlice(sliceType)) {
    if (v > 25) return H264SW_NOK;
    layer->mbType = v + 6;
  } else {
    if (v > 30) return H264SW_NOK;
    layer->mbType = v + 1;
  }
  const uint32_t type = layer->mbType;

  if (type == H264SW_I_PCM) {
    while (!h264swIsByteAligned(r)) {
      if (h264swGetBits(r, 1) != 0) return H264SW_NOK;
    }
    int32_t* out = &layer->residual.level[0][0];
    // The samples fill rows 0..23 as one flat run (24 x 16 = 384), and decoding reads them back in
    // the same way.
    for (uint32_t i = 0; i < 384; ++i) {
      uint32_t s = h264swGetBits(r, 8);
      if (s == H264SW_END_OF_STREAM) return H264SW_NOK;
      out[i] = static_cast<int32_t>(s);
    }
    return H264SW_OK;
  }

  const uint32_t predMode = h264swMbPartPredMode(type);
  if (predMode == 2) {
    if (type == H264SW_P_8X8 || type == H264SW_P_8X8REF0) {
      h264swSubMbPred& sub = layer->subMbPred;
      // The order is that of the bitstream: four sub-types, then the reference indices, then the
      // vectors, whose number depends on the sub-types.
      for (uint32_t i = 0; i < 4; ++i) {
        if (h264swDecodeExpGolombUnsigned(r, &sub.subMbType[i]) != H264SW_OK) return H264SW_NOK;
        if (sub.subMbType[i] > 3) return H264SW_NOK;
      }
      // When the indices are not in the stream they stay 0 from the clear.
      if (numRefIdxActive > 1 && type != H264SW_P_8X8REF0) {
        for (uint32_t i = 0; i < 4; ++i) {
          if (readRefIdx(r, numRefIdxActive, &sub.refIdxL0[i]) != H264SW_OK) return H264SW_NOK;
        }
      }
      for (uint32_t i = 0; i < 4; ++i) {
        for (uint32_t j = 0; j < h264swNumSubMbPart(sub.subMbType[i]); ++j) {
          if (readMvd(r, &sub.mvdL0[i][j]) != H264SW_OK) return H264SW_NOK;
        }
      }
    } else {
      h264swMbPred& pred = layer->mbPred;
      const uint32_t parts = h264swNumMbPart(type);
      if (numRefIdxActive > 1) {
        for (uint32_t i = 0; i < parts; ++i) {
          if (readRefIdx(r, numRefIdxActive, &pred.refIdxL0[i]) != H264SW_OK) return H264SW_NOK;
        }
      }
      for (uint32_t i = 0; i < parts; ++i) {
        if (readMvd(r, &pred.mvdL0[i]) != H264SW_OK) return H264SW_NOK;
      }
    }
    if (h264swDecodeExpGolombMapped(r, &layer->codedBlockPattern, false) != H264SW_OK)
      return H264SW_NOK;
  } else if (predMode == 0) {
    if (readIntra4x4Modes(r, &layer->mbPred) != H264SW_OK) return H264SW_NOK;
    if (h264swDecodeExpGolombUnsigned(r, &v) != H264SW_OK || v > 3) return H264SW_NOK;
    layer->mbPred.intraChromaPredMode = v;
    if (h264swDecodeExpGolombMapped(r, &layer->codedBlockPattern, true) != H264SW_OK)
      return H264SW_NOK;
  } else {
    if (h264swDecodeExpGolombUnsigned(r, &v) != H264SW_OK || v > 3) return H264SW_NOK;
    layer->mbPred.intraChromaPredMode = v;
    // Undoes the type numbering. For type 24, (24 - 7) / 4 = 4 and 4 % 3 = 1, so chroma is 1; 24
    // >= 19 sets luma 15, and the pattern is 31.
    layer->codedBlockPattern = (((type - 7) / 4) % 3) << 4 | (type >= 19 ? 15u : 0u);
  }

  // Intra 16x16 goes on even with pattern 0, because its QP delta and DC block are always coded.
  // Other types stop here with delta 0.
  if (layer->codedBlockPattern == 0 && predMode != 1) return H264SW_OK;
  int32_t delta;
  if (h264swDecodeExpGolombSigned(r, &delta) != H264SW_OK) return H264SW_NOK;
  // This range lets decoding bring the QP back into 0..51 with a single correction.
  if (delta < -26 || delta > 25) return H264SW_NOK;
  layer->mbQpDelta = delta;
  return decodeResidual(r, layer, mb);
}

uint32_t h264swDecodeMacroblock(h264swMbState* mb, h264swMbLayer* layer, h264swImage* image,
                                h264swDpb* dpb, int32_t* qp, uint32_t addr,
                                uint32_t constrainedIntraPred, uint8_t* pred) {
  const uint32_t type = layer->mbType;
  mb->mbType = type;
  mb->decoded++;
  // The write-out takes no address, so the image must point at this macroblock before a path below
  // writes.
  h264swSetCurrImageMbPointers(image, addr);

  if (type == H264SW_I_PCM) {
    // QP 0 only for the loop filter; the running QP of the slice stays.
    mb->qpY = 0;
    // Neighbours derive their nC from 16 for these blocks, although no coefficients were coded.
    for (uint32_t i = 0; i < 24; ++i) mb->totalCoeff[i] = 16;
    mb->totalCoeff[24] = mb->totalCoeff[25] = mb->totalCoeff[26] = 0;
    if (mb->decoded > 1) return H264SW_OK;
    const int32_t* s = &layer->residual.level[0][0];
    for (uint32_t i = 0; i < 384; ++i) pred[i] = static_cast<uint8_t>(s[i]);
    h264swWriteMacroblock(image, pred);
    return H264SW_OK;
  }
  if (type == H264SW_P_SKIP) {
    // The state may still hold the totals of an earlier picture; neighbours must see 0 for a
    // skipped macroblock.
    memset(mb->totalCoeff, 0, sizeof(mb->totalCoeff));
    mb->qpY = static_cast<uint32_t>(*qp);
    return h264swInterPrediction(mb, layer, dpb, addr, image, pred);
  }

  memcpy(mb->totalCoeff, layer->residual.totalCoeff, sizeof(mb->totalCoeff));
  if (layer->mbQpDelta != 0) {
    // The QP wraps modulo 52: 50 + 5 = 55 becomes 3, and 2 - 5 = -3 becomes 49.
    int32_t q = *qp + layer->mbQpDelta;
    if (q < 0) q += 52;
    else if (q > 51) q -= 52;
    *qp = q;
  }
  mb->qpY = static_cast<uint32_t>(*qp);

  h264swResidual& res = layer->residual;
  const uint32_t qpY = static_cast<uint32_t>(*qp);
  const bool intra16 = type >= H264SW_I_16X16_FIRST && type < H264SW_I_PCM;
  if (intra16) {
    if (res.totalCoeff[24]) h264swProcessLumaDc(res.level[24], qpY);
    for (uint32_t b = 0; b < 16; ++b) {
      // The DC results lie in raster order but blocks run in coding order: block 4, top of the
      // third column, takes entry 2.
      int32_t dc = res.totalCoeff[24] ? res.level[24][kDcIndex[b]] : 0;
      res.level[b][0] = dc;
      if (dc == 0 && res.totalCoeff[b] == 0) {
        // The marker stands in for a transformed row. The other entries may be left from an
        // earlier macroblock, as the rows are not cleared.
        res.level[b][0] = H264SW_NO_RESIDUAL;
        continue;
      }
      // The DC was coded apart from this block, so the parsed mask doesn't know of it and bit 0 is
      // added here.
      if (h264swProcessBlock(res.level[b], qpY, 1, res.coeffMap[b] | (dc != 0 ? 1u : 0u)) !=
          H264SW_OK)
        return H264SW_NOK;
    }
  } else {
    for (uint32_t b = 0; b < 16; ++b) {
      if (res.totalCoeff[b] == 0) {
        res.level[b][0] = H264SW_NO_RESIDUAL;
        continue;
      }
      // These blocks carry their own DC, hence the 0 where blocks with a separate DC pass 1, and
      // the mask as parsed.
      if (h264swProcessBlock(res.level[b], qpY, 0, res.coeffMap[b]) != H264SW_OK)
        return H264SW_NOK;
    }
  }

  int32_t qpi = *qp + mb->chromaQpIndexOffset;
  if (qpi < 0) qpi = 0;
  if (qpi > 51) qpi = 51;
  // Clipping to 0..51 keeps the index within the 22 entries. For example, 35 reads entry 5 and
  // gives 33.
  const uint32_t qpc = qpi < 30 ? static_cast<uint32_t>(qpi) : kChromaQp[qpi - 30];
  const bool chromaDc = res.totalCoeff[25] || res.totalCoeff[26];
  if (chromaDc) h264swProcessChromaDc(res.level[25], qpc);
  for (uint32_t b = 16; b < 24; ++b) {
    // Blocks 16..19 take entries 0..3 (Cb) and 20..23 take 4..7 (Cr).
    int32_t dc = chromaDc ? res.level[25][b - 16] : 0;
    res.level[b][0] = dc;
    if (dc == 0 && res.totalCoeff[b] == 0) {
      res.level[b][0] = H264SW_NO_RESIDUAL;
      continue;
    }
    if (h264swProcessBlock(res.level[b], qpc, 1, res.coeffMap[b] | (dc != 0 ? 1u : 0u)) !=
        H264SW_OK)
      return H264SW_NOK;
  }

  // Both predictions receive the layer, so by now each block row must be transformed or marked.
  if (!h264swIsIntraMb(type)) return h264swInterPrediction(mb, layer, dpb, addr, image, pred);
  return h264swIntraPrediction(mb, layer, image, addr, constrainedIntraPred, pred);
}
