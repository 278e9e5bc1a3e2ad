/*
 * Decodes a sequence parameter set into h264swSeqParamSet, refusing streams outside what the
 * decoder handles, and derives the size of the decoded picture buffer. That size starts from the
 * level table and may be lowered by the VUI bitstream restriction. The structure owns two heap
 * blocks, the POC offsets and the VUI, which h264swFreeSeqParamSetArrays releases. The comparison
 * function tells whether two decoded sets differ in the fields it checks.
 */
#include "h264sw_seq_param_set.h"

#include <stdlib.h>
#include <string.h>

#include "h264sw_util.h"
#include "h264sw_vlc.h"

namespace {

using h264sw_syntax::bits;
using h264sw_syntax::se;
using h264sw_syntax::ue;

// Limits of one level: the bytes available for decoded pictures, and the largest picture in
// macroblocks.
struct LevelLimits {
  uint32_t level_idc;
  uint32_t max_dpb_bytes;
  uint32_t max_fs;
};

constexpr LevelLimits kLevels[] = {
    {9, 152064, 99},        {10, 152064, 99},       {11, 345600, 396},     {12, 912384, 396},
    {13, 912384, 396},      {20, 912384, 396},      {21, 1824768, 792},    {22, 3110400, 1620},
    {30, 3110400, 1620},    {31, 6912000, 3600},    {32, 7864320, 5120},   {40, 12582912, 8192},
    {41, 12582912, 8192},   {42, 13369344, 8704},   {50, 42393600, 22080}, {51, 70778880, 36864},
    {52, 70778880, 36864},
};

}  // namespace

// Profiles whose parameter set carries the chroma format, bit depth, bypass and scaling fields
// after the id. A profile missing here would have those bits read as the frame number length and
// what follows it.
bool h264swHasChromaFormatInfo(uint32_t p) {
  switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Pictures that fit the level's memory, at least numRefFrames and at least 1. Level 30 with 1620
// macroblocks of 384 bytes gives 3110400 / 622080 = 5. An unknown level, an empty picture or one
// too large for the level gets the lower bound alone; testing for 0 first also protects the
// division.
uint32_t h264swDpbSizeForLevel(uint32_t level_idc, uint32_t picSizeInMbs, uint32_t numRefFrames) {
  uint32_t floor = numRefFrames > 0 ? numRefFrames : 1;
  for (const LevelLimits& l : kLevels) {
    if (l.level_idc != level_idc) continue;
    if (picSizeInMbs == 0 || picSizeInMbs > l.max_fs) return floor;
    uint64_t size = l.max_dpb_bytes / (uint64_t{picSizeInMbs} * H264SW_MB_BYTES);
    if (size > H264SW_MAX_REF_FRAMES) size = H264SW_MAX_REF_FRAMES;
    return size < floor ? floor : static_cast<uint32_t>(size);
  }
  return floor;
}

// Can be called repeatedly, as the pointers are cleared and free accepts null. It is also needed
// after a failed decode, which may leave either block allocated.
void h264swFreeSeqParamSetArrays(h264swSeqParamSet* sps) {
  free(sps->offset_for_ref_frame);
  sps->offset_for_ref_frame = nullptr;
  free(sps->vui_parameters);
  sps->vui_parameters = nullptr;
}

uint32_t h264swDecodeSeqParamSet(h264swBitReader* r, h264swSeqParamSet* sps) {
  // Drops old pointers without freeing them, so a structure in use must go through
  // h264swFreeSeqParamSetArrays first. From here on the pointers are null or owned, on every
  // return path.
  memset(sps, 0, sizeof(*sps));
  uint32_t v;
  if (!bits(r, 8, &sps->profile_idc)) return H264SW_NOK;
  if (!bits(r, 8, &v)) return H264SW_NOK;  // constraint_set flags and reserved bits
  if (!bits(r, 8, &sps->level_idc)) return H264SW_NOK;
  if (!ue(r, &sps->seq_parameter_set_id) || sps->seq_parameter_set_id > 31) return H264SW_NOK;
  if (h264swHasChromaFormatInfo(sps->profile_idc)) {
    // Only what this decoder produces passes: 4:2:0, 8 bits, no bypass, flat scaling.
    uint32_t chroma_format_idc, bit_depth_luma_minus8, bit_depth_chroma_minus8, bypass, scaling;
    if (!ue(r, &chroma_format_idc) || chroma_format_idc != 1) return H264SW_NOK;
    if (!ue(r, &bit_depth_luma_minus8) || bit_depth_luma_minus8 != 0) return H264SW_NOK;
    if (!ue(r, &bit_depth_chroma_minus8) || bit_depth_chroma_minus8 != 0) return H264SW_NOK;
    if (!bits(r, 1, &bypass) || bypass != 0) return H264SW_NOK;
    if (!bits(r, 1, &scaling) || scaling != 0) return H264SW_NOK;
  }
  if (!ue(r, &v) || v > 12) return H264SW_NOK;
  // The coded value 0 to 12 gives 16 to 65536; the check above keeps the shift in range.
  sps->maxFrameNum = 1u << (v + 4);
  if (!ue(r, &sps->pic_order_cnt_type) || sps->pic_order_cnt_type > 2) return H264SW_NOK;
  if (sps->pic_order_cnt_type == 0) {
    if (!ue(r, &v) || v > 12) return H264SW_NOK;
    sps->maxPicOrderCntLsb = 1u << (v + 4);
  } else if (sps->pic_order_cnt_type == 1) {
    if (!bits(r, 1, &sps->delta_pic_order_always_zero_flag) ||
        !se(r, &sps->offset_for_non_ref_pic) || !se(r, &sps->offset_for_top_to_bottom_field) ||
        !ue(r, &sps->num_ref_frames_in_pic_order_cnt_cycle) ||
        sps->num_ref_frames_in_pic_order_cnt_cycle > 255)
      return H264SW_NOK;
    uint32_t n = sps->num_ref_frames_in_pic_order_cnt_cycle;
    // An empty cycle leaves the pointer null. The limit of 255 above bounds the allocation, and
    // the pointer is stored in sps at once so that a failed read in the loop does not lose it.
    if (n > 0) {
      sps->offset_for_ref_frame = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
      if (!sps->offset_for_ref_frame) return H264SW_MEMORY_FAIL;
      for (uint32_t i = 0; i < n; ++i)
        if (!se(r, &sps->offset_for_ref_frame[i])) return H264SW_NOK;
    }
  }
  if (!ue(r, &sps->num_ref_frames) || sps->num_ref_frames > H264SW_MAX_REF_FRAMES)
    return H264SW_NOK;
  if (!bits(r, 1, &sps->gaps_in_frame_num_value_allowed_flag)) return H264SW_NOK;
  // Sizes are checked on the coded values, before the + 1 and before any product.
  if (!ue(r, &v) || v >= H264SW_MAX_PIC_SIDE_IN_MBS) return H264SW_NOK;
  sps->pic_width_in_mbs = v + 1;
  if (!ue(r, &v) || v >= H264SW_MAX_PIC_SIDE_IN_MBS) return H264SW_NOK;
  sps->pic_height_in_mbs = v + 1;
  const uint32_t picSize = sps->pic_width_in_mbs * sps->pic_height_in_mbs;
  if (picSize > H264SW_MAX_PIC_SIZE_IN_MBS) return H264SW_NOK;
  // Only frame coding is accepted, so the height read above is already the frame height and needs
  // no doubling.
  if (!bits(r, 1, &v) || v != 1) return H264SW_NOK;  // frame_mbs_only_flag
  if (!bits(r, 1, &v)) return H264SW_NOK;            // direct_8x8_inference_flag
  if (!bits(r, 1, &sps->frame_cropping_flag)) return H264SW_NOK;
  if (sps->frame_cropping_flag) {
    if (!ue(r, &sps->frame_crop_left_offset) || !ue(r, &sps->frame_crop_right_offset) ||
        !ue(r, &sps->frame_crop_top_offset) || !ue(r, &sps->frame_crop_bottom_offset))
      return H264SW_NOK;
    // Offsets count units of two luma samples, 8 to a macroblock, and at least one unit must
    // remain in each direction. For 68 rows the limit is 544, so a bottom offset of 4 passes and
    // leaves 1088 - 8 = 1080 lines. The sums are 64-bit because two 32-bit offsets could wrap to a
    // small number.
    if (uint64_t{sps->frame_crop_left_offset} + sps->frame_crop_right_offset >=
            uint64_t{8} * sps->pic_width_in_mbs ||
        uint64_t{sps->frame_crop_top_offset} + sps->frame_crop_bottom_offset >=
            uint64_t{8} * sps->pic_height_in_mbs)
      return H264SW_NOK;
  }
  sps->max_dpb_size = h264swDpbSizeForLevel(sps->level_idc, picSize, sps->num_ref_frames);
  if (!bits(r, 1, &sps->vui_parameters_present_flag)) return H264SW_NOK;
  if (sps->vui_parameters_present_flag) {
    sps->vui_parameters = static_cast<h264swVuiParameters*>(malloc(sizeof(h264swVuiParameters)));
    if (!sps->vui_parameters) return H264SW_MEMORY_FAIL;
    if (h264swDecodeVuiParameters(r, sps->vui_parameters) != H264SW_OK) return H264SW_NOK;
    const h264swVuiParameters* vui = sps->vui_parameters;
    if (vui->bitstream_restriction_flag) {
      // The stream's own figure replaces the level's when it is smaller: with 5 from the level, 2
      // gives 2 and 8 gives 5. It must cover the reorder depth and the reference frames. The
      // result never falls below num_ref_frames, since the level size is no less than that, and 0
      // becomes 1.
      uint32_t m = vui->max_dec_frame_buffering;
      if (m < vui->num_reorder_frames || m < sps->num_ref_frames) return H264SW_NOK;
      // A stream may announce more than its level allows; the level's size then holds.
      if (m > sps->max_dpb_size) m = sps->max_dpb_size;
      sps->max_dpb_size = m == 0 ? 1 : m;
    }
  }
  h264swRbspTrailingBits(r);  // its result is not used
  return H264SW_OK;
}

// Returns 0 when the compared fields match, 1 otherwise. The set's id is left out, and for VUI
// just its presence counts, not its contents.
uint32_t h264swCompareSeqParamSets(const h264swSeqParamSet* a, const h264swSeqParamSet* b) {
  if (a->profile_idc != b->profile_idc || a->level_idc != b->level_idc ||
      a->maxFrameNum != b->maxFrameNum || a->pic_order_cnt_type != b->pic_order_cnt_type ||
      a->num_ref_frames != b->num_ref_frames ||
      a->gaps_in_frame_num_value_allowed_flag != b->gaps_in_frame_num_value_allowed_flag ||
      a->pic_width_in_mbs != b->pic_width_in_mbs || a->pic_height_in_mbs != b->pic_height_in_mbs ||
      a->frame_cropping_flag != b->frame_cropping_flag ||
      a->vui_parameters_present_flag != b->vui_parameters_present_flag)
    return 1;
  if (a->pic_order_cnt_type == 0 && a->maxPicOrderCntLsb != b->maxPicOrderCntLsb) return 1;
  if (a->pic_order_cnt_type == 1) {
    if (a->delta_pic_order_always_zero_flag != b->delta_pic_order_always_zero_flag ||
        a->offset_for_non_ref_pic != b->offset_for_non_ref_pic ||
        a->offset_for_top_to_bottom_field != b->offset_for_top_to_bottom_field ||
        a->num_ref_frames_in_pic_order_cnt_cycle != b->num_ref_frames_in_pic_order_cnt_cycle)
      return 1;
    // Both counts were found equal above, so the index is valid in both arrays; with a count of 0
    // the null pointers are not touched.
    for (uint32_t i = 0; i < a->num_ref_frames_in_pic_order_cnt_cycle; ++i)
      if (a->offset_for_ref_frame[i] != b->offset_for_ref_frame[i]) return 1;
  }
  // Both sets have the same flag by now, so testing one is enough.
  if (a->frame_cropping_flag &&
      (a->frame_crop_left_offset != b->frame_crop_left_offset ||
       a->frame_crop_right_offset != b->frame_crop_right_offset ||
       a->frame_crop_top_offset != b->frame_crop_top_offset ||
       a->frame_crop_bottom_offset != b->frame_crop_bottom_offset))
    return 1;
  return 0;
}
