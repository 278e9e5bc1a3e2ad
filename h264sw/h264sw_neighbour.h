// Neighbour relations between the macroblocks of a picture.
#pragma once

#include "h264sw_mb_state.h"

// Links A (left), B (above), C (above right) and D (above left) of every macroblock of a
// picture `width` macroblocks wide; null outside the picture.
void h264swInitMbNeighbours(h264swMbState* mbs, uint32_t width, uint32_t picSizeInMbs);
// The neighbour by code: 0 A, 1 B, 2 C, 3 D, 4 the macroblock itself; null otherwise.
h264swMbState* h264swGetNeighbourMb(h264swMbState* mb, uint32_t code);

// A 4x4 block's neighbour: the macroblock by code (0 A, 1 B, 2 C, 3 D, 4 the current one,
// 255 not available) and the block number in it.
struct h264swNeighbour {
  uint8_t mb;
  uint8_t index;
};
constexpr uint8_t H264SW_MB_A = 0;
constexpr uint8_t H264SW_MB_B = 1;
constexpr uint8_t H264SW_MB_C = 2;
constexpr uint8_t H264SW_MB_D = 3;
constexpr uint8_t H264SW_MB_CURR = 4;
constexpr uint8_t H264SW_MB_NA = 255;

// Left and above neighbours of block 0..23 (luma 0..15 in luma4x4BlkIdx order, Cb 16..19, Cr
// 20..23): the left one is always in A or the current macroblock, the upper one in B or it.
static constexpr h264swNeighbour h264swBlockA[24] = {
    {H264SW_MB_A, 5},     {H264SW_MB_CURR, 0},  {H264SW_MB_A, 7},     {H264SW_MB_CURR, 2},
    {H264SW_MB_CURR, 1},  {H264SW_MB_CURR, 4},  {H264SW_MB_CURR, 3},  {H264SW_MB_CURR, 6},
    {H264SW_MB_A, 13},    {H264SW_MB_CURR, 8},  {H264SW_MB_A, 15},    {H264SW_MB_CURR, 10},
    {H264SW_MB_CURR, 9},  {H264SW_MB_CURR, 12}, {H264SW_MB_CURR, 11}, {H264SW_MB_CURR, 14},
    {H264SW_MB_A, 17},    {H264SW_MB_CURR, 16}, {H264SW_MB_A, 19},    {H264SW_MB_CURR, 18},
    {H264SW_MB_A, 21},    {H264SW_MB_CURR, 20}, {H264SW_MB_A, 23},    {H264SW_MB_CURR, 22}};
static constexpr h264swNeighbour h264swBlockB[24] = {
    {H264SW_MB_B, 10},    {H264SW_MB_B, 11},    {H264SW_MB_CURR, 0},  {H264SW_MB_CURR, 1},
    {H264SW_MB_B, 14},    {H264SW_MB_B, 15},    {H264SW_MB_CURR, 4},  {H264SW_MB_CURR, 5},
    {H264SW_MB_CURR, 2},  {H264SW_MB_CURR, 3},  {H264SW_MB_CURR, 8},  {H264SW_MB_CURR, 9},
    {H264SW_MB_CURR, 6},  {H264SW_MB_CURR, 7},  {H264SW_MB_CURR, 12}, {H264SW_MB_CURR, 13},
    {H264SW_MB_B, 18},    {H264SW_MB_B, 19},    {H264SW_MB_CURR, 16}, {H264SW_MB_CURR, 17},
    {H264SW_MB_B, 22},    {H264SW_MB_B, 23},    {H264SW_MB_CURR, 20}, {H264SW_MB_CURR, 21}};

// Left, above, above-right and above-left neighbours of block 0..23, as above.
h264swNeighbour h264swNeighbour4x4BlockA(uint32_t block);
h264swNeighbour h264swNeighbour4x4BlockB(uint32_t block);
h264swNeighbour h264swNeighbour4x4BlockC(uint32_t block);
h264swNeighbour h264swNeighbour4x4BlockD(uint32_t block);
// True when `neighbour` exists and was decoded by the same slice as `mb`.
bool h264swIsNeighbourAvailable(const h264swMbState* mb, const h264swMbState* neighbour);
