// Writing H.264 bitstreams for tests: a bit writer (fixed-length, Exp-Golomb and truncated codes,
// trailing bits), NAL-unit wrapping with emulation prevention and start codes, and builders of
// sequence / picture parameter sets and slice headers from plain structs whose fields carry the
// syntax element names of the H.264 standard. The defaults give a valid Baseline stream:
// 176x144, frame_num in 4 bits, order count type 2, one reference frame, one slice group, CAVLC.
//
// Fields are wide unsigned or signed integers so that a test can also write values a decoder
// must refuse (ue codes up to 2^32 - 1 and beyond, sizes past any limit).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vyn::test {

using Bytes = std::vector<uint8_t>;

class BitWriter {
 public:
  // n (0..64) bits of v, most significant first.
  void u(int n, uint64_t v);
  void flag(bool b) { u(1, b ? 1 : 0); }
  // Unsigned Exp-Golomb code of v (0 .. 2^64 - 2); ue(2^32 - 1) has 32 leading zeros.
  void ue(uint64_t v);
  // Signed Exp-Golomb code: k > 0 maps to 2k - 1, k <= 0 to -2k.
  void se(int64_t v);
  // Truncated Exp-Golomb code for a syntax element whose range is 0..range_max: a single inverted
  // bit when range_max is 1, ue otherwise.
  void te(uint64_t range_max, uint64_t v);
  // Bits written as a string of '0' and '1' (anything else is ignored).
  void bits(const std::string& pattern);
  // Zero bits until the next byte boundary.
  void alignZero();
  // rbsp_stop_one_bit followed by alignment zero bits.
  void trailingBits();
  // Raw bytes (the writer must be byte-aligned).
  void bytes(const Bytes& b);

  bool aligned() const { return bit_count_ % 8 == 0; }
  uint64_t bitCount() const { return bit_count_; }
  // The bits written so far; a partial last byte is padded with zero bits.
  const Bytes& data() const { return data_; }

 private:
  Bytes data_;
  uint64_t bit_count_ = 0;
};

// Inserts emulation_prevention_three_byte where an RBSP would otherwise contain 00 00 0x (x <= 3),
// and after a final 00.
Bytes escapeRbsp(const Bytes& rbsp);
// nal header + escaped payload, after a start code (00 00 00 01, or 00 00 01 when `long_start`
// is false).
Bytes nalUnit(int nal_ref_idc, int nal_unit_type, const Bytes& rbsp, bool long_start = true);

struct HrdParameters {
  uint64_t cpb_cnt_minus1 = 0;
  uint32_t bit_rate_scale = 4;
  uint32_t cpb_size_scale = 6;
  // One entry per coded picture buffer (cpb_cnt_minus1 + 1 entries are written; missing ones are
  // written as 0 / false).
  std::vector<uint64_t> bit_rate_value_minus1 = {2999};
  std::vector<uint64_t> cpb_size_value_minus1 = {2999};
  std::vector<bool> cbr_flag = {false};
  uint32_t initial_cpb_removal_delay_length_minus1 = 23;
  uint32_t cpb_removal_delay_length_minus1 = 23;
  uint32_t dpb_output_delay_length_minus1 = 23;
  uint32_t time_offset_length = 24;
};

struct Vui {
  bool aspect_ratio_info_present_flag = false;
  uint32_t aspect_ratio_idc = 0;  // 255 = Extended_SAR
  uint32_t sar_width = 0;
  uint32_t sar_height = 0;
  bool overscan_info_present_flag = false;
  bool overscan_appropriate_flag = false;
  bool video_signal_type_present_flag = false;
  uint32_t video_format = 5;
  bool video_full_range_flag = false;
  bool colour_description_present_flag = false;
  uint32_t colour_primaries = 2;
  uint32_t transfer_characteristics = 2;
  uint32_t matrix_coefficients = 2;
  bool chroma_loc_info_present_flag = false;
  uint64_t chroma_sample_loc_type_top_field = 0;
  uint64_t chroma_sample_loc_type_bottom_field = 0;
  bool timing_info_present_flag = false;
  uint32_t num_units_in_tick = 1;
  uint32_t time_scale = 60;
  bool fixed_frame_rate_flag = false;
  bool nal_hrd_parameters_present_flag = false;
  HrdParameters nal_hrd;
  bool vcl_hrd_parameters_present_flag = false;
  HrdParameters vcl_hrd;
  bool low_delay_hrd_flag = false;  // written when either HRD is present
  bool pic_struct_present_flag = false;
  bool bitstream_restriction_flag = false;
  bool motion_vectors_over_pic_boundaries_flag = true;
  uint64_t max_bytes_per_pic_denom = 0;
  uint64_t max_bits_per_mb_denom = 0;
  uint64_t log2_max_mv_length_horizontal = 16;
  uint64_t log2_max_mv_length_vertical = 16;
  uint64_t max_num_reorder_frames = 0;
  uint64_t max_dec_frame_buffering = 1;
};

struct Sps {
  uint32_t profile_idc = 66;
  bool constraint_set0_flag = true;
  bool constraint_set1_flag = true;
  bool constraint_set2_flag = false;
  bool constraint_set3_flag = false;
  bool constraint_set4_flag = false;
  bool constraint_set5_flag = false;
  uint32_t level_idc = 30;
  uint64_t seq_parameter_set_id = 0;
  // Written only for the high profiles (100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134,
  // 135).
  uint64_t chroma_format_idc = 1;
  bool separate_colour_plane_flag = false;  // written when chroma_format_idc is 3
  uint64_t bit_depth_luma_minus8 = 0;
  uint64_t bit_depth_chroma_minus8 = 0;
  bool qpprime_y_zero_transform_bypass_flag = false;
  bool seq_scaling_matrix_present_flag = false;
  // Per list (8, or 12 with chroma_format_idc 3): empty = seq_scaling_list_present_flag 0,
  // otherwise the delta_scale values written for it (a list ends early where the running scale
  // reaches 0, as the decoder reads it).
  std::vector<std::vector<int64_t>> scaling_lists;
  uint64_t log2_max_frame_num_minus4 = 0;
  uint64_t pic_order_cnt_type = 2;
  uint64_t log2_max_pic_order_cnt_lsb_minus4 = 0;  // type 0
  bool delta_pic_order_always_zero_flag = false;   // type 1
  int64_t offset_for_non_ref_pic = 0;
  int64_t offset_for_top_to_bottom_field = 0;
  // num_ref_frames_in_pic_order_cnt_cycle is written as the number of entries, unless overridden.
  std::vector<int64_t> offset_for_ref_frame;
  int64_t num_ref_frames_in_pic_order_cnt_cycle_override = -1;
  uint64_t max_num_ref_frames = 1;
  bool gaps_in_frame_num_value_allowed_flag = false;
  uint64_t pic_width_in_mbs_minus1 = 10;
  uint64_t pic_height_in_map_units_minus1 = 8;
  bool frame_mbs_only_flag = true;
  bool mb_adaptive_frame_field_flag = false;  // written when frame_mbs_only_flag is 0
  bool direct_8x8_inference_flag = true;
  bool frame_cropping_flag = false;
  uint64_t frame_crop_left_offset = 0;
  uint64_t frame_crop_right_offset = 0;
  uint64_t frame_crop_top_offset = 0;
  uint64_t frame_crop_bottom_offset = 0;
  bool vui_parameters_present_flag = false;
  Vui vui;
};

// True for the profile_idc values whose SPS carries chroma format, bit depths and scaling lists.
bool spsHasChromaInfo(uint32_t profile_idc);

struct Pps {
  uint64_t pic_parameter_set_id = 0;
  uint64_t seq_parameter_set_id = 0;
  bool entropy_coding_mode_flag = false;
  bool bottom_field_pic_order_in_frame_present_flag = false;
  uint64_t num_slice_groups_minus1 = 0;
  uint64_t slice_group_map_type = 0;
  std::vector<uint64_t> run_length_minus1;  // type 0: one per slice group
  std::vector<uint64_t> top_left;           // type 2: one per slice group but the last
  std::vector<uint64_t> bottom_right;
  bool slice_group_change_direction_flag = false;  // types 3..5
  uint64_t slice_group_change_rate_minus1 = 0;
  uint64_t pic_size_in_map_units_minus1 = 0;  // type 6
  std::vector<uint64_t> slice_group_id;        // type 6: pic_size_in_map_units_minus1 + 1 entries
  uint64_t num_ref_idx_l0_default_active_minus1 = 0;
  uint64_t num_ref_idx_l1_default_active_minus1 = 0;
  bool weighted_pred_flag = false;
  uint32_t weighted_bipred_idc = 0;
  int64_t pic_init_qp_minus26 = 0;
  int64_t pic_init_qs_minus26 = 0;
  int64_t chroma_qp_index_offset = 0;
  bool deblocking_filter_control_present_flag = true;
  bool constrained_intra_pred_flag = false;
  bool redundant_pic_cnt_present_flag = false;
  // The optional tail (transform_8x8_mode_flag, pic_scaling_matrix_present_flag and its lists,
  // second_chroma_qp_index_offset), written when `has_tail` is set.
  bool has_tail = false;
  bool transform_8x8_mode_flag = false;
  bool pic_scaling_matrix_present_flag = false;
  std::vector<std::vector<int64_t>> scaling_lists;  // 6 + 2 * transform_8x8_mode_flag lists
  int64_t second_chroma_qp_index_offset = 0;
};

// One command of ref_pic_list_modification (modification_of_pic_nums_idc 0..2 with its value:
// abs_diff_pic_num_minus1 for 0 and 1, long_term_pic_num for 2). The closing 3 is added.
struct RefPicListModification {
  uint64_t modification_of_pic_nums_idc = 0;
  uint64_t value = 0;
};

// One memory_management_control_operation (1..6) with the fields it carries. The closing 0 is
// added.
struct Mmco {
  uint64_t memory_management_control_operation = 1;
  uint64_t difference_of_pic_nums_minus1 = 0;  // 1, 3
  uint64_t long_term_pic_num = 0;              // 2
  uint64_t long_term_frame_idx = 0;            // 3, 6
  uint64_t max_long_term_frame_idx_plus1 = 0;  // 4
};

struct PredWeight {
  bool luma_weight_flag = false;
  int64_t luma_weight = 0;
  int64_t luma_offset = 0;
  bool chroma_weight_flag = false;
  int64_t chroma_weight[2] = {0, 0};
  int64_t chroma_offset[2] = {0, 0};
};

struct SliceHeader {
  int nal_unit_type = 5;  // 5 (IDR) or 1; decides idr_pic_id and the marking syntax
  int nal_ref_idc = 3;    // 0: no dec_ref_pic_marking
  uint64_t first_mb_in_slice = 0;
  uint64_t slice_type = 7;  // 0 P, 1 B, 2 I, 3 SP, 4 SI; +5 for "all slices of the picture"
  uint64_t pic_parameter_set_id = 0;
  uint64_t frame_num = 0;
  bool field_pic_flag = false;  // written when frame_mbs_only_flag is 0
  bool bottom_field_flag = false;
  uint64_t idr_pic_id = 0;
  uint64_t pic_order_cnt_lsb = 0;
  int64_t delta_pic_order_cnt_bottom = 0;
  int64_t delta_pic_order_cnt[2] = {0, 0};
  uint64_t redundant_pic_cnt = 0;
  bool direct_spatial_mv_pred_flag = true;
  bool num_ref_idx_active_override_flag = false;
  uint64_t num_ref_idx_l0_active_minus1 = 0;
  uint64_t num_ref_idx_l1_active_minus1 = 0;
  bool ref_pic_list_modification_flag_l0 = false;
  std::vector<RefPicListModification> modifications_l0;
  bool ref_pic_list_modification_flag_l1 = false;
  std::vector<RefPicListModification> modifications_l1;
  // pred_weight_table (written for P/SP with weighted_pred_flag, B with weighted_bipred_idc 1);
  // entries missing from the vectors are written with both flags 0.
  uint64_t luma_log2_weight_denom = 0;
  uint64_t chroma_log2_weight_denom = 0;
  std::vector<PredWeight> weights_l0;
  std::vector<PredWeight> weights_l1;
  bool no_output_of_prior_pics_flag = false;  // IDR
  bool long_term_reference_flag = false;      // IDR
  bool adaptive_ref_pic_marking_mode_flag = false;
  std::vector<Mmco> mmcos;
  uint64_t cabac_init_idc = 0;
  int64_t slice_qp_delta = 0;
  bool sp_for_switch_flag = false;
  int64_t slice_qs_delta = 0;
  uint64_t disable_deblocking_filter_idc = 0;
  int64_t slice_alpha_c0_offset_div2 = 0;
  int64_t slice_beta_offset_div2 = 0;
  uint64_t slice_group_change_cycle = 0;
};

// The RBSPs (with trailing bits).
Bytes spsRbsp(const Sps& sps);
Bytes ppsRbsp(const Pps& pps, const Sps& sps);
// Appends the slice header to `w` (no trailing bits: slice data follows).
void writeSliceHeader(BitWriter& w, const SliceHeader& sh, const Sps& sps, const Pps& pps);

// Whole NAL units with start codes.
Bytes spsNal(const Sps& sps);
Bytes ppsNal(const Pps& pps, const Sps& sps);

// An I slice (IDR unless sh.nal_unit_type says otherwise) of I_PCM macroblocks from
// sh.first_mb_in_slice up to `mb_count` macroblocks, each filled from `sample(mb, plane, i)`
// (plane 0: 256 luma samples, 1 and 2: 64 chroma samples; values 1..255). CAVLC only.
template <typename SampleFn>
Bytes pcmSliceNal(const SliceHeader& sh, const Sps& sps, const Pps& pps, uint32_t mb_count,
                  SampleFn sample) {
  BitWriter w;
  writeSliceHeader(w, sh, sps, pps);
  for (uint32_t m = 0; m < mb_count; ++m) {
    w.ue(25);  // I_PCM in an I slice
    w.alignZero();
    uint32_t mb = static_cast<uint32_t>(sh.first_mb_in_slice) + m;
    for (int i = 0; i < 256; ++i) w.u(8, sample(mb, 0, i));
    for (int plane = 1; plane <= 2; ++plane)
      for (int i = 0; i < 64; ++i) w.u(8, sample(mb, plane, i));
  }
  w.trailingBits();
  return nalUnit(sh.nal_ref_idc, sh.nal_unit_type, w.data());
}

}  // namespace vyn::test
