// Dequantisation and inverse transforms of the residual of one macroblock.
#pragma once

#include <stdint.h>

// Entry 0 of a level row when the block has no residual.
constexpr int32_t H264SW_NO_RESIDUAL = 0xFFFFFF;

// LevelScale v-values per QP mod 6: both even positions, mixed, both odd.
extern const int32_t h264swLevelScale[6][3];
// Chroma quantiser QPc by qPi 0..51 (qPi = luma QP + chroma_qp_index_offset, clipped).
extern const uint8_t h264swQpC[52];
// Raster position of each 4x4 zig-zag scan position.
extern const uint8_t h264swZigZag4x4[16];

// Dequantises the 16 levels (scan order) and inverse-transforms them in place into the block's
// residual in raster order. `dcScaled`: entry 0 already holds a scaled DC (Intra 16x16, chroma).
// `coeffMask`: bit k set for a non-zero scan position k; it chooses the DC-only, first-row or
// full path, and only entry 0 and the entries it names are read. H264SW_NOK when a residual
// sample leaves -512..511.
uint32_t h264swProcessBlock(int32_t* data, uint32_t qp, uint32_t dcScaled, uint32_t coeffMask);
// The Intra 16x16 DC: 16 levels in scan order become 16 scaled DC values in raster order.
void h264swProcessLumaDc(int32_t* data, uint32_t qp);
// The chroma DC: Cb in entries 0-3, Cr in 4-7, scaled with the chroma QP.
void h264swProcessChromaDc(int32_t* data, uint32_t qpc);
