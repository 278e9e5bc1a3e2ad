// Map from macroblocks to slice groups (frames only: map units are macroblocks).
#pragma once

#include "h264sw_pic_param_set.h"

// Fills `map` (one entry per macroblock of a `width` x `height` picture) for the slice group map
// type of `pps` and the slice's slice_group_change_cycle. The parameters must have passed
// h264swCheckSliceGroupParams for this size.
void h264swDecodeSliceGroupMap(uint32_t* map, const h264swPicParamSet* pps,
                               uint32_t sliceGroupChangeCycle, uint32_t width, uint32_t height);
