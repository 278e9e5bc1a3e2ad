// Concealment of the macroblocks of a picture that were not decoded (lost, never sent, or handed
// back by a failed slice): a copy of the co-located area of the first usable reference picture
// in P pictures, or a smooth fill from the edges of the neighbours that already hold samples.
// Concealed macroblocks are marked intra with quantiser 40 and deblocking on; a picture of
// which nothing was decoded is copied (or set to grey) whole and marked not to be deblocked.
#pragma once

#include "h264sw_storage.h"

// Conceals every macroblock of `image` whose `decoded` is 0, in an order in which each has a
// neighbour with samples, and counts them in the storage's concealed-macroblock count.
// `sliceType` is the slice_type of the picture's last accepted slice (0 and 5 P, 2 and 7 I).
// Always H264SW_OK.
uint32_t h264swConceal(h264swStorage* s, h264swImage* image, uint32_t sliceType);

// Conceals the one macroblock at (row, col) of `image` whose state is `mb`: a co-located copy
// from `refPicture` (a picture buffer of the same size) unless the slice type is I or there is
// no reference, else the fill from its usable neighbours. H264SW_OK.
uint32_t ConcealMb(h264swMbState* mb, h264swImage* image, uint32_t row, uint32_t col,
                   uint32_t sliceType, const uint8_t* refPicture);
