/*
 * Parses one picture parameter set from a bit reader into a caller-owned struct, field by field in
 * bitstream order, returning at the first value out of range. Slice-group data goes into heap
 * arrays whose pointers sit in the struct, so a failed decode can leave some of them allocated for
 * the free function to release. Limits that depend on the real picture size are tested by a
 * separate check, which needs a set that decoded successfully.
 */
#include "h264sw_pic_param_set.h"

#include <stdlib.h>
#include <string.h>

#include "h264sw_common.h"
#include "h264sw_util.h"
#include "h264sw_vlc.h"

namespace {

using h264sw_syntax::bits;
using h264sw_syntax::se;
using h264sw_syntax::ue;

// The words come back uninitialised; the decoder fills them one by one, so after a failure midway
// the rest hold no meaningful value.
uint32_t* allocWords(uint32_t n) { return static_cast<uint32_t*>(malloc(n * sizeof(uint32_t))); }

}  // namespace

// Works after a decode that failed at any point, and twice in a row, because unused pointers are
// null and free ignores null.
void h264swFreePicParamSetArrays(h264swPicParamSet* pps) {
  free(pps->run_length);
  free(pps->top_left);
  free(pps->bottom_right);
  free(pps->slice_group_id);
  pps->run_length = pps->top_left = pps->bottom_right = pps->slice_group_id = nullptr;
}

uint32_t h264swDecodePicParamSet(h264swBitReader* r, h264swPicParamSet* pps) {
  // Overwrites the array pointers without freeing them, so a struct that already holds a decoded
  // set must have its arrays freed first.
  memset(pps, 0, sizeof(*pps));
  uint32_t v;
  int32_t s;
  if (!ue(r, &pps->pic_parameter_set_id) || pps->pic_parameter_set_id > 255) return H264SW_NOK;
  if (!ue(r, &pps->seq_parameter_set_id) || pps->seq_parameter_set_id > 31) return H264SW_NOK;
  if (!bits(r, 1, &v) || v != 0) return H264SW_NOK;  // entropy_coding_mode_flag: CAVLC only
  if (!bits(r, 1, &pps->pic_order_present_flag)) return H264SW_NOK;
  if (!ue(r, &v) || v >= H264SW_MAX_SLICE_GROUPS) return H264SW_NOK;
  pps->num_slice_groups = v + 1;
  // With a single group the map type stays 0 and all four pointers stay null.
  if (pps->num_slice_groups > 1) {
    if (!ue(r, &pps->slice_group_map_type) || pps->slice_group_map_type > 6) return H264SW_NOK;
    const uint32_t groups = pps->num_slice_groups;
    // Every count and size is bounded by the largest picture on its coded value, so that no
    // "+ 1" wraps and no array is allocated beyond it.
    if (pps->slice_group_map_type == 0) {
      pps->run_length = allocWords(groups);
      if (!pps->run_length) return H264SW_MEMORY_FAIL;
      for (uint32_t i = 0; i < groups; ++i) {
        if (!ue(r, &v) || v >= H264SW_MAX_PIC_SIZE_IN_MBS) return H264SW_NOK;
        pps->run_length[i] = v + 1;
      }
    } else if (pps->slice_group_map_type == 2) {
      // The last group has no rectangle: it takes the macroblocks the others leave over, hence one
      // entry fewer than groups.
      pps->top_left = allocWords(groups - 1);
      pps->bottom_right = allocWords(groups - 1);
      if (!pps->top_left || !pps->bottom_right) return H264SW_MEMORY_FAIL;
      for (uint32_t i = 0; i + 1 < groups; ++i) {
        if (!ue(r, &pps->top_left[i]) || !ue(r, &pps->bottom_right[i])) return H264SW_NOK;
        if (pps->top_left[i] >= H264SW_MAX_PIC_SIZE_IN_MBS ||
            pps->bottom_right[i] >= H264SW_MAX_PIC_SIZE_IN_MBS)
          return H264SW_NOK;
      }
    } else if (pps->slice_group_map_type >= 3 && pps->slice_group_map_type <= 5) {
      if (!bits(r, 1, &pps->slice_group_change_direction_flag)) return H264SW_NOK;
      if (!ue(r, &v) || v >= H264SW_MAX_PIC_SIZE_IN_MBS) return H264SW_NOK;
      pps->slice_group_change_rate = v + 1;
    } else if (pps->slice_group_map_type == 6) {
      if (!ue(r, &v) || v >= H264SW_MAX_PIC_SIZE_IN_MBS) return H264SW_NOK;
      pps->pic_size_in_map_units = v + 1;
      pps->slice_group_id = allocWords(pps->pic_size_in_map_units);
      if (!pps->slice_group_id) return H264SW_MEMORY_FAIL;
      // Width of each coded id, the base-2 logarithm of the group count rounded up: 2 groups give
      // 1 bit, 5 give 3. Three bits can also hold 5 to 7, so each id is still compared with the
      // group count.
      uint32_t idBits = 0;
      while ((1u << idBits) < groups) ++idBits;
      for (uint32_t i = 0; i < pps->pic_size_in_map_units; ++i)
        if (!bits(r, idBits, &pps->slice_group_id[i]) || pps->slice_group_id[i] >= groups)
          return H264SW_NOK;
    }
  }
  if (!ue(r, &v) || v > 31) return H264SW_NOK;
  pps->num_ref_idx_l0_active = v + 1;
  // Not stored, but it must be read to keep the reader aligned with the fields after it.
  if (!ue(r, &v) || v > 31) return H264SW_NOK;  // num_ref_idx_l1_default_active_minus1
  if (!bits(r, 1, &v) || v != 0) return H264SW_NOK;  // weighted_pred_flag
  if (!bits(r, 2, &v) || v > 2) return H264SW_NOK;   // weighted_bipred_idc
  if (!se(r, &s) || s < -26 || s > 25) return H264SW_NOK;
  // The range test comes first, so the sum runs from 0 (s = -26) to 51 (s = 25) and the cast
  // cannot wrap.
  pps->pic_init_qp = static_cast<uint32_t>(s + 26);
  if (!se(r, &s) || s < -26 || s > 25) return H264SW_NOK;  // pic_init_qs_minus26
  if (!se(r, &pps->chroma_qp_index_offset) || pps->chroma_qp_index_offset < -12 ||
      pps->chroma_qp_index_offset > 12)
    return H264SW_NOK;
  if (!bits(r, 1, &pps->deblocking_filter_control_present_flag) ||
      !bits(r, 1, &pps->constrained_intra_pred_flag) ||
      !bits(r, 1, &pps->redundant_pic_cnt_present_flag))
    return H264SW_NOK;
  if (h264swMoreRbspData(r)) {
    // The High profiles' tail: accepted only when it changes nothing for this decoder.
    uint32_t transform8x8, scaling;
    if (!bits(r, 1, &transform8x8) || transform8x8 != 0) return H264SW_NOK;
    if (!bits(r, 1, &scaling) || scaling != 0) return H264SW_NOK;
    if (!se(r, &s) || s != pps->chroma_qp_index_offset) return H264SW_NOK;
  }
  h264swRbspTrailingBits(r);  // its result is not used
  return H264SW_OK;
}

uint32_t h264swCheckSliceGroupParams(const h264swPicParamSet* pps, uint32_t picWidthInMbs,
                                     uint32_t picSizeInMbs) {
  // Also keeps the null run_length of a single-group set from being read below.
  if (pps->num_slice_groups <= 1) return H264SW_OK;
  switch (pps->slice_group_map_type) {
    case 0:
      for (uint32_t i = 0; i < pps->num_slice_groups; ++i)
        if (pps->run_length[i] > picSizeInMbs) return H264SW_NOK;
      return H264SW_OK;
    case 2:
      for (uint32_t i = 0; i + 1 < pps->num_slice_groups; ++i) {
        uint32_t tl = pps->top_left[i], br = pps->bottom_right[i];
        // The corners are raster-scan macroblock addresses, so the column needs its own test: at
        // width 10, corners 5 and 12 are in order, yet column 2 lies left of column 5.
        // picWidthInMbs must not be zero.
        if (tl > br || br >= picSizeInMbs || br % picWidthInMbs < tl % picWidthInMbs)
          return H264SW_NOK;
      }
      return H264SW_OK;
    case 3:
    case 4:
    case 5:
      return pps->slice_group_change_rate > picSizeInMbs ? H264SW_NOK : H264SW_OK;
    case 6:
      return pps->pic_size_in_map_units != picSizeInMbs ? H264SW_NOK : H264SW_OK;
    // A decoded set gets here only with type 1, which carries no parameters.
    default:
      return H264SW_OK;
  }
}
