// Sequence parameter set: decoding, comparison, and the decoded-picture buffer size by level.
//
// Refused: field coding (frame_mbs_only_flag 0); in the High profiles' syntax, every chroma
// format but 4:2:0, bit depths above 8, lossless transform bypass and scaling matrices; pictures
// over 543 macroblocks wide or high or over 36864 macroblocks.
#pragma once

#include "h264sw_stream.h"
#include "h264sw_vui.h"

struct h264swSeqParamSet {
  uint32_t profile_idc;
  uint32_t level_idc;
  uint32_t seq_parameter_set_id;  // 0..31
  uint32_t maxFrameNum;           // 2^(log2_max_frame_num_minus4 + 4)
  uint32_t pic_order_cnt_type;    // 0..2
  uint32_t maxPicOrderCntLsb;     // 2^(log2_max_pic_order_cnt_lsb_minus4 + 4), type 0
  uint32_t delta_pic_order_always_zero_flag;
  int32_t offset_for_non_ref_pic;
  int32_t offset_for_top_to_bottom_field;
  uint32_t num_ref_frames_in_pic_order_cnt_cycle;  // 0..255
  int32_t* offset_for_ref_frame;                   // owned, that many entries, or null
  uint32_t num_ref_frames;                         // 0..16
  uint32_t gaps_in_frame_num_value_allowed_flag;
  uint32_t pic_width_in_mbs;   // minus1 + 1
  uint32_t pic_height_in_mbs;  // minus1 + 1
  uint32_t frame_cropping_flag;
  uint32_t frame_crop_left_offset;
  uint32_t frame_crop_right_offset;
  uint32_t frame_crop_top_offset;
  uint32_t frame_crop_bottom_offset;
  uint32_t vui_parameters_present_flag;
  h264swVuiParameters* vui_parameters;  // owned, or null
  uint32_t max_dpb_size;                // frames, at least max(num_ref_frames, 1)
};
#if defined(__i386__)
static_assert(sizeof(h264swSeqParamSet) == 92, "23 32-bit fields on the head unit");
#endif

// True for the profile_idc values whose SPS carries chroma format, bit depths and scaling lists.
bool h264swHasChromaFormatInfo(uint32_t profile_idc);

// Clears `sps` and decodes it: H264SW_OK, H264SW_NOK, or H264SW_MEMORY_FAIL. On any result but
// H264SW_OK the caller frees the record's arrays (h264swFreeSeqParamSetArrays).
uint32_t h264swDecodeSeqParamSet(h264swBitReader* r, h264swSeqParamSet* sps);
// Frees the offset list and the VUI record and sets their pointers to null.
void h264swFreeSeqParamSetArrays(h264swSeqParamSet* sps);
// 0 when the two sets are equal for decoding, else 1 (the id and the VUI are not compared).
uint32_t h264swCompareSeqParamSets(const h264swSeqParamSet* a, const h264swSeqParamSet* b);
// Decoded-picture buffer size in frames for a level and picture size (Table A-1; levels 1b as 9
// and 5.2 included), at most 16 and at least max(num_ref_frames, 1); max(num_ref_frames, 1) for
// an unknown level or a picture above the level's frame size.
uint32_t h264swDpbSizeForLevel(uint32_t level_idc, uint32_t picSizeInMbs, uint32_t numRefFrames);
