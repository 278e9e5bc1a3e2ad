// Picture parameter set.
//
// Refused: CABAC, weighted prediction, and the High profiles' tail when it asks for anything
// this decoder does not do (transform_8x8_mode_flag, scaling matrices, a second chroma QP offset
// unlike the first). Slice-group parameters are bounded by the largest picture here and checked
// against the actual picture size when the set is activated.
#pragma once

#include "h264sw_stream.h"

struct h264swPicParamSet {
  uint32_t pic_parameter_set_id;  // 0..255
  uint32_t seq_parameter_set_id;  // 0..31
  uint32_t pic_order_present_flag;
  uint32_t num_slice_groups;       // minus1 + 1, 1..8
  uint32_t slice_group_map_type;   // 0..6
  uint32_t* run_length;            // owned, minus1 + 1 per group (type 0)
  uint32_t* top_left;              // owned, groups - 1 entries (type 2)
  uint32_t* bottom_right;          // owned, groups - 1 entries (type 2)
  uint32_t slice_group_change_direction_flag;
  uint32_t slice_group_change_rate;  // minus1 + 1 (types 3..5)
  uint32_t pic_size_in_map_units;    // minus1 + 1 (type 6)
  uint32_t* slice_group_id;          // owned, pic_size_in_map_units entries (type 6)
  uint32_t num_ref_idx_l0_active;    // minus1 + 1, 1..32
  uint32_t pic_init_qp;              // 26 + pic_init_qp_minus26, 0..51
  int32_t chroma_qp_index_offset;    // -12..12
  uint32_t deblocking_filter_control_present_flag;
  uint32_t constrained_intra_pred_flag;
  uint32_t redundant_pic_cnt_present_flag;
};
#if defined(__i386__)
static_assert(sizeof(h264swPicParamSet) == 72, "18 32-bit fields on the head unit");
#endif

// Clears `pps` and decodes it: H264SW_OK, H264SW_NOK or H264SW_MEMORY_FAIL; on any failure the
// caller frees the arrays (h264swFreePicParamSetArrays).
uint32_t h264swDecodePicParamSet(h264swBitReader* r, h264swPicParamSet* pps);
// Frees the four slice-group arrays and sets their pointers to null.
void h264swFreePicParamSetArrays(h264swPicParamSet* pps);
// H264SW_OK when the slice-group parameters fit a picture of `picSizeInMbs` macroblocks that is
// `picWidthInMbs` wide, else H264SW_NOK.
uint32_t h264swCheckSliceGroupParams(const h264swPicParamSet* pps, uint32_t picWidthInMbs,
                                     uint32_t picSizeInMbs);
