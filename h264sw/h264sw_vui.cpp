/*
 * Decodes the video usability part of a sequence parameter set strictly in bitstream order, since
 * each flag decides whether the fields after it are there at all. The structure is cleared first,
 * then filled field by field; groups that are absent keep zero or receive explicit defaults. The
 * first short read or out-of-range value ends the decode with H264SW_NOK, leaving the structure
 * partly filled, so its contents count only after H264SW_OK.
 */
#include "h264sw_vui.h"

#include <string.h>

#include "h264sw_vlc.h"

namespace {

using h264sw_syntax::bits;
using h264sw_syntax::ue;

// A whole 32-bit word, shown and flushed so that all ones is a value, not an overrun.
bool word32(h264swBitReader* r, uint32_t* out) {
  // Near the end of the payload the shown word is padded with zeros; the flush detects that, and
  // *out is then left untouched.
  uint32_t v = h264swShowBits32(r);
  if (h264swFlushBits(r, 32) != H264SW_OK) return false;
  *out = v;
  return true;
}

bool hrd(h264swBitReader* r, h264swHrdParameters* h) {
  uint32_t cnt_minus1;
  // Comparing before adding 1 keeps 0xFFFFFFFF from wrapping to a count of 0, and the limit keeps
  // the loop inside the three arrays.
  if (!ue(r, &cnt_minus1) || cnt_minus1 >= H264SW_MAX_CPB_CNT) return false;
  h->cpb_cnt = cnt_minus1 + 1;
  if (!bits(r, 4, &h->bit_rate_scale) || !bits(r, 4, &h->cpb_size_scale)) return false;
  for (uint32_t i = 0; i < h->cpb_cnt; ++i) {
    uint32_t v;
    // All ones is refused because v + 1 would wrap to 0.
    if (!ue(r, &v) || v == 0xFFFFFFFFu) return false;
    // With a coded value of 999 and scale 0 this stores 1000 << 6 = 64000. The 4-bit scale keeps
    // the shift between 6 and 21.
    h->bit_rate_value[i] = (v + 1) << (h->bit_rate_scale + 6);
    if (!ue(r, &v) || v == 0xFFFFFFFFu) return false;
    h->cpb_size_value[i] = (v + 1) << (h->cpb_size_scale + 4);
    if (!bits(r, 1, &h->cbr_flag[i])) return false;
  }
  uint32_t v;
  if (!bits(r, 5, &v)) return false;
  h->initial_cpb_removal_delay_length = v + 1;
  if (!bits(r, 5, &v)) return false;
  h->cpb_removal_delay_length = v + 1;
  if (!bits(r, 5, &v)) return false;
  h->dpb_output_delay_length = v + 1;
  return bits(r, 5, &h->time_offset_length);
}

// Sets just the first entry and the lengths. The scales, cbr_flag and the other entries rely on
// the memset in h264swDecodeVuiParameters, so it must run first.
void defaultHrd(h264swHrdParameters* h, uint32_t rate) {
  h->cpb_cnt = 1;
  h->bit_rate_value[0] = rate;
  h->cpb_size_value[0] = rate;
  h->initial_cpb_removal_delay_length = 24;
  h->cpb_removal_delay_length = 24;
  h->dpb_output_delay_length = 24;
  h->time_offset_length = 24;
}

}  // namespace

uint32_t h264swDecodeVuiParameters(h264swBitReader* r, h264swVuiParameters* v) {
  // Fields whose presence flag turns out to be 0 are not written later, so this is what gives them
  // a defined value.
  memset(v, 0, sizeof(*v));
  if (!bits(r, 1, &v->aspect_ratio_info_present_flag)) return H264SW_NOK;
  if (v->aspect_ratio_info_present_flag) {
    if (!bits(r, 8, &v->aspect_ratio_idc)) return H264SW_NOK;
    // Only the value 255 is followed by an explicit width and height; for other values both stay
    // 0.
    if (v->aspect_ratio_idc == 255 &&
        (!bits(r, 16, &v->sar_width) || !bits(r, 16, &v->sar_height)))
      return H264SW_NOK;
  }
  if (!bits(r, 1, &v->overscan_info_present_flag)) return H264SW_NOK;
  if (v->overscan_info_present_flag && !bits(r, 1, &v->overscan_appropriate_flag))
    return H264SW_NOK;
  if (!bits(r, 1, &v->video_signal_type_present_flag)) return H264SW_NOK;
  // Set before the flag is tested because the colour description is optional even inside a present
  // signal type; whatever is coded overwrites these.
  v->video_format = 5;
  v->colour_primaries = 2;
  v->transfer_characteristics = 2;
  v->matrix_coefficients = 2;
  if (v->video_signal_type_present_flag) {
    if (!bits(r, 3, &v->video_format) || !bits(r, 1, &v->video_full_range_flag) ||
        !bits(r, 1, &v->colour_description_present_flag))
      return H264SW_NOK;
    if (v->colour_description_present_flag &&
        (!bits(r, 8, &v->colour_primaries) || !bits(r, 8, &v->transfer_characteristics) ||
         !bits(r, 8, &v->matrix_coefficients)))
      return H264SW_NOK;
  }
  if (!bits(r, 1, &v->chroma_loc_info_present_flag)) return H264SW_NOK;
  if (v->chroma_loc_info_present_flag) {
    // Each location is checked right after it is read, so a bad top value stops before the bottom
    // one is consumed.
    if (!ue(r, &v->chroma_sample_loc_type_top_field) || v->chroma_sample_loc_type_top_field > 5 ||
        !ue(r, &v->chroma_sample_loc_type_bottom_field) ||
        v->chroma_sample_loc_type_bottom_field > 5)
      return H264SW_NOK;
  }
  if (!bits(r, 1, &v->timing_info_present_flag)) return H264SW_NOK;
  if (v->timing_info_present_flag) {
    // A zero in either number fails the whole decode, so after success both are nonzero whenever
    // the timing flag is set.
    if (!word32(r, &v->num_units_in_tick) || v->num_units_in_tick == 0 ||
        !word32(r, &v->time_scale) || v->time_scale == 0 ||
        !bits(r, 1, &v->fixed_frame_rate_flag))
      return H264SW_NOK;
  }
  if (!bits(r, 1, &v->nal_hrd_parameters_present_flag)) return H264SW_NOK;
  if (v->nal_hrd_parameters_present_flag) {
    if (!hrd(r, &v->nal_hrd_parameters)) return H264SW_NOK;
  } else {
    defaultHrd(&v->nal_hrd_parameters, 288000001);
  }
  if (!bits(r, 1, &v->vcl_hrd_parameters_present_flag)) return H264SW_NOK;
  if (v->vcl_hrd_parameters_present_flag) {
    if (!hrd(r, &v->vcl_hrd_parameters)) return H264SW_NOK;
  } else {
    defaultHrd(&v->vcl_hrd_parameters, 240000001);
  }
  // This bit is in the stream only if at least one HRD was coded; reading it otherwise would shift
  // every later field by one bit.
  if ((v->nal_hrd_parameters_present_flag || v->vcl_hrd_parameters_present_flag) &&
      !bits(r, 1, &v->low_delay_hrd_flag))
    return H264SW_NOK;
  if (!bits(r, 1, &v->pic_struct_present_flag)) return H264SW_NOK;
  if (!bits(r, 1, &v->bitstream_restriction_flag)) return H264SW_NOK;
  if (v->bitstream_restriction_flag) {
    if (!bits(r, 1, &v->motion_vectors_over_pic_boundaries_flag) ||
        !ue(r, &v->max_bytes_per_pic_denom) || v->max_bytes_per_pic_denom > 16 ||
        !ue(r, &v->max_bits_per_mb_denom) || v->max_bits_per_mb_denom > 16 ||
        !ue(r, &v->log2_max_mv_length_horizontal) || v->log2_max_mv_length_horizontal > 16 ||
        !ue(r, &v->log2_max_mv_length_vertical) || v->log2_max_mv_length_vertical > 16 ||
        !ue(r, &v->num_reorder_frames) || !ue(r, &v->max_dec_frame_buffering))
      return H264SW_NOK;
  } else {
    // bitstream_restriction_flag stays 0 here, which lets a reader tell these defaults from coded
    // limits.
    v->motion_vectors_over_pic_boundaries_flag = 1;
    v->max_bytes_per_pic_denom = 2;
    v->max_bits_per_mb_denom = 1;
    v->log2_max_mv_length_horizontal = 16;
    v->log2_max_mv_length_vertical = 16;
    v->num_reorder_frames = 16;
    v->max_dec_frame_buffering = 16;
  }
  return H264SW_OK;
}
