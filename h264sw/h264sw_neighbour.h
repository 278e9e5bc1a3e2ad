// Neighbour relations between the macroblocks of a picture.
#pragma once

#include "h264sw_mb_state.h"

// Links A (left), B (above), C (above right) and D (above left) of every macroblock of a
// picture `width` macroblocks wide; null outside the picture.
void h264swInitMbNeighbours(h264swMbState* mbs, uint32_t width, uint32_t picSizeInMbs);
// The neighbour by code: 0 A, 1 B, 2 C, 3 D, 4 the macroblock itself; null otherwise.
h264swMbState* h264swGetNeighbourMb(h264swMbState* mb, uint32_t code);
