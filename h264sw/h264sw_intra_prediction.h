// Intra prediction (4x4, 16x16 and chroma) into a macroblock's 384-byte prediction buffer
// (16x16 Y, 8x8 Cb, 8x8 Cr), with the residual added block by block so that later blocks
// predict from reconstructed samples.
#pragma once

#include <stdint.h>

#include "h264sw_mb_layer_types.h"
#include "h264sw_mb_state.h"

// Offsets of luma block 0..15 in the macroblock.
extern const uint8_t h264swBlockX[16];
extern const uint8_t h264swBlockY[16];

// Predicts intra macroblock `addr` (not I_PCM) and writes it to the picture when it was decoded
// once in this picture. H264SW_NOK when a mode needs a neighbour that is not available.
uint32_t h264swIntraPrediction(h264swMbState* mb, h264swMbLayer* layer, h264swImage* image,
                               uint32_t addr, uint32_t constrainedIntraPred, uint8_t* pred);
// above: 21 samples (above-left, 16 above, 4 above-right); left: 16 samples.
uint32_t h264swIntra4x4Prediction(h264swMbState* mb, uint8_t* pred, h264swMbLayer* layer,
                                  const uint8_t* above, const uint8_t* left,
                                  uint32_t constrainedIntraPred);
uint32_t h264swIntra16x16Prediction(h264swMbState* mb, uint8_t* pred, int32_t (*residual)[16],
                                    const uint8_t* above, const uint8_t* left,
                                    uint32_t constrainedIntraPred);
// pred: the chroma part (Cb 64, Cr 64); residual: rows of blocks 16..23; above: per plane the
// above-left sample and 8 above (2 x 9); left: 2 x 8.
uint32_t h264swIntraChromaPrediction(h264swMbState* mb, uint8_t* pred, int32_t (*residual)[16],
                                     const uint8_t* above, const uint8_t* left,
                                     uint32_t predMode, uint32_t constrainedIntraPred);
// Gathers the neighbouring samples of macroblock `addr` (luma above 21, left 16; chroma above
// 2 x 9, left 2 x 8) from the picture; parts outside the picture are left unchanged.
void h264swGetNeighbourPels(const h264swImage* image, uint8_t* above, uint8_t* left,
                            uint32_t addr);
// Adds one 4x4 residual (raster rows) to the prediction at `data` (row stride `stride`).
void h264swAddResidual(uint8_t* data, const int32_t* residual, uint32_t stride);
