// VUI and HRD parameters of a sequence parameter set.
#pragma once

#include "h264sw_stream.h"

// Sizes the per-entry arrays and bounds the coded count, so the largest accepted cpb_cnt_minus1 is
// 31.
constexpr uint32_t H264SW_MAX_CPB_CNT = 32;

// Holds either coded parameters or defaults; entries from cpb_cnt upward carry no data.
struct h264swHrdParameters {
  uint32_t cpb_cnt;  // cpb_cnt_minus1 + 1, 1..32
  // Kept as coded, 0 to 15. The values below already include the scale, so it must not be applied
  // again.
  uint32_t bit_rate_scale;
  uint32_t cpb_size_scale;
  uint32_t bit_rate_value[H264SW_MAX_CPB_CNT];  // (bit_rate_value_minus1 + 1) << (scale + 6)
  uint32_t cpb_size_value[H264SW_MAX_CPB_CNT];  // (cpb_size_value_minus1 + 1) << (scale + 4)
  uint32_t cbr_flag[H264SW_MAX_CPB_CNT];
  // This length and the next two are 1 to 32 when coded, from five bits plus one, and 24 by
  // default.
  uint32_t initial_cpb_removal_delay_length;  // coded minus1 + 1
  uint32_t cpb_removal_delay_length;
  uint32_t dpb_output_delay_length;
  // Stored as coded, 0 to 31, without the added one.
  uint32_t time_offset_length;
};

// The presence flags say whether a group was coded or holds zeros or defaults.
struct h264swVuiParameters {
  uint32_t aspect_ratio_info_present_flag;
  uint32_t aspect_ratio_idc;
  uint32_t sar_width;
  uint32_t sar_height;
  uint32_t overscan_info_present_flag;
  uint32_t overscan_appropriate_flag;
  uint32_t video_signal_type_present_flag;
  uint32_t video_format;
  uint32_t video_full_range_flag;
  uint32_t colour_description_present_flag;
  uint32_t colour_primaries;
  uint32_t transfer_characteristics;
  uint32_t matrix_coefficients;
  uint32_t chroma_loc_info_present_flag;
  uint32_t chroma_sample_loc_type_top_field;
  uint32_t chroma_sample_loc_type_bottom_field;
  uint32_t timing_info_present_flag;
  // This and time_scale are both 0 when timing_info_present_flag is 0.
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  uint32_t fixed_frame_rate_flag;
  uint32_t nal_hrd_parameters_present_flag;
  // Filled even when its flag is 0, then with a single default entry.
  h264swHrdParameters nal_hrd_parameters;
  uint32_t vcl_hrd_parameters_present_flag;
  h264swHrdParameters vcl_hrd_parameters;
  uint32_t low_delay_hrd_flag;
  uint32_t pic_struct_present_flag;
  uint32_t bitstream_restriction_flag;
  uint32_t motion_vectors_over_pic_boundaries_flag;
  uint32_t max_bytes_per_pic_denom;
  uint32_t max_bits_per_mb_denom;
  uint32_t log2_max_mv_length_horizontal;
  uint32_t log2_max_mv_length_vertical;
  uint32_t num_reorder_frames;
  uint32_t max_dec_frame_buffering;
};

// Clears `vui` and decodes it; H264SW_OK or H264SW_NOK.
uint32_t h264swDecodeVuiParameters(h264swBitReader* r, h264swVuiParameters* vui);
