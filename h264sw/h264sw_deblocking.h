// Loop filter of a finished picture: boundary strengths from the macroblock states, thresholds
// from the quantisers and the slice's offsets, and the luma and chroma edge filters, applied in
// place to the whole picture (frame macroblocks only).
//
// Strengths of one macroblock are 16 entries in raster order of its 4x4 blocks
// (entry = 4 x block row + block column), each with the strength of the block's top and of its
// left edge; entries 0..3 hold the top macroblock edge, entries 0, 4, 8, 12 the left one.
// Blocks named by number elsewhere (totalCoeff, mv, blockP/blockQ) use the luma4x4BlkIdx order.
#pragma once

#include <stdint.h>

#include "h264sw_mb_state.h"

struct h264swBoundaryStrength {
  uint32_t top;
  uint32_t left;
};

// Thresholds of one edge kind: the three tC0 values of indexA (for bS 1, 2, 3), alpha, beta.
struct h264swEdgeThreshold {
  const uint8_t* tc0;
  uint32_t alpha;
  uint32_t beta;
};

// Filters the picture in place from its macroblock states (raster order). A picture of height 0
// is left alone.
void h264swFilterPicture(h264swImage* image, h264swMbState* mb);

// All 32 strengths of `mb` (top edge filtered when `filterTop`, left edge when `filterLeft`;
// an edge not filtered gets 0). True when any strength is non-zero.
bool h264swGetBoundaryStrengths(const h264swMbState* mb, h264swBoundaryStrength* bS,
                                bool filterTop, bool filterLeft);
// Thresholds of an edge between macroblocks of luma quantisers qpP and qpQ, with the offsets of
// the current macroblock `mb`; `chroma` maps both through the chroma quantiser table first.
h264swEdgeThreshold h264swEdgeThresholds(const h264swMbState* mb, uint32_t qpP, uint32_t qpQ,
                                         bool chroma);

// The 24 inner strengths of an inter macroblock with one partition: 2 where either adjacent
// block has coefficients, else 0.
void GetBoundaryStrengthsA(const h264swMbState* mb, h264swBoundaryStrength* bS);
// 1 when blocks blockP and blockQ of `mb` differ by 4 or more quarter samples in a vector
// component or use different reference pictures, else 0.
uint32_t InnerBoundaryStrength2(const h264swMbState* mb, uint32_t blockP, uint32_t blockQ);
// One vertical luma edge over four rows; `data` points at q0 of the first row, `imageWidth` is
// the row stride.
void FilterVerLumaEdge(uint8_t* data, uint32_t bS, const h264swEdgeThreshold* thresholds,
                       uint32_t imageWidth);
// One vertical chroma edge over two rows.
void FilterVerChromaEdge(uint8_t* data, uint32_t bS, const h264swEdgeThreshold* thresholds,
                         uint32_t width);
// One horizontal chroma edge over eight columns with one strength.
void FilterHorChroma(uint8_t* data, uint32_t bS, const h264swEdgeThreshold* thresholds,
                     uint32_t width);
