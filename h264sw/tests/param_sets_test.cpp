// Sequence and picture parameter sets and slice-group maps, from sets written by the test kit.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "h264sw_pic_param_set.h"
#include "h264sw_seq_param_set.h"
#include "h264sw_slice_group_map.h"
#include "h264sw_rbsp.h"

namespace {

using h264sw_test::Payload;
using vyn::test::Pps;
using vyn::test::Sps;

// Writes the set out as RBSP bytes and runs the decoder on them. On a refusal the arrays are freed
// here, so a caller frees the result only after H264SW_OK; the payload need only live until the
// decode returns.
uint32_t decodeSps(const Sps& in, h264swSeqParamSet* out) {
  Payload p(vyn::test::spsRbsp(in));
  uint32_t rc = h264swDecodeSeqParamSet(&p.reader, out);
  if (rc != H264SW_OK) h264swFreeSeqParamSetArrays(out);
  return rc;
}

// The picture set counterpart of decodeSps, with the same ownership: arrays are freed here on
// refusal and by the caller on success. The sequence set goes only to the writer; the decoder gets
// nothing but the bytes, which is why checks against the picture size are a separate call.
uint32_t decodePps(const Pps& in, h264swPicParamSet* out, const Sps& sps = Sps()) {
  Payload p(vyn::test::ppsRbsp(in, sps));
  uint32_t rc = h264swDecodePicParamSet(&p.reader, out);
  if (rc != H264SW_OK) h264swFreePicParamSetArrays(out);
  return rc;
}

// Signed offsets, derived values and plain copies in one set. What the test does not set, such as
// the profile, level and picture size, comes from the defaults of Sps.
TEST(H264swSeqParamSet, BaselineFields) {
  Sps in;
  in.seq_parameter_set_id = 3;
  in.log2_max_frame_num_minus4 = 2;
  in.pic_order_cnt_type = 1;
  in.offset_for_non_ref_pic = -5;
  in.offset_for_top_to_bottom_field = 3;
  in.offset_for_ref_frame = {2, -1, 7};
  in.max_num_ref_frames = 4;
  in.gaps_in_frame_num_value_allowed_flag = true;
  in.frame_cropping_flag = true;
  in.frame_crop_right_offset = 4;
  in.frame_crop_bottom_offset = 2;
  h264swSeqParamSet s;
  ASSERT_EQ(decodeSps(in, &s), H264SW_OK);
  EXPECT_EQ(s.profile_idc, 66u);
  EXPECT_EQ(s.level_idc, 30u);
  EXPECT_EQ(s.seq_parameter_set_id, 3u);
  // 2 to the power of log2_max_frame_num_minus4 + 4, here 2^6 = 64.
  EXPECT_EQ(s.maxFrameNum, 64u);
  EXPECT_EQ(s.pic_order_cnt_type, 1u);
  EXPECT_EQ(s.offset_for_non_ref_pic, -5);
  EXPECT_EQ(s.offset_for_top_to_bottom_field, 3);
  // The test sets no count, so it follows from the three offsets in the list. It is asserted
  // because the next line indexes the decoded array.
  ASSERT_EQ(s.num_ref_frames_in_pic_order_cnt_cycle, 3u);
  EXPECT_EQ(s.offset_for_ref_frame[2], 7);
  EXPECT_EQ(s.num_ref_frames, 4u);
  EXPECT_EQ(s.gaps_in_frame_num_value_allowed_flag, 1u);
  // The default picture is 11 x 9 = 99 macroblocks, or 176x144 samples. The cropping cases and the
  // slice-group checks below count on this size.
  EXPECT_EQ(s.pic_width_in_mbs, 11u);
  EXPECT_EQ(s.pic_height_in_mbs, 9u);
  EXPECT_EQ(s.frame_crop_right_offset, 4u);
  EXPECT_EQ(s.vui_parameters, nullptr);
  // Level 3.0 with 99 macroblocks: 3110400 / (99 x 384) = 81, at most 16.
  EXPECT_EQ(s.max_dpb_size, 16u);
  h264swFreeSeqParamSetArrays(&s);
}

// Each case changes a fresh default set and names the result it expects. Values on both sides of a
// limit are paired where possible, so that a limit off by one shows up as either a wrong refusal
// or a wrong acceptance.
TEST(H264swSeqParamSet, MalformedSetsAreRefused) {
  // The edit works on the set in place before it is written; rc is 0 where the set must be
  // accepted and 1 where it must be refused.
  struct Case {
    const char* what;
    std::function<void(Sps&)> edit;
    uint32_t rc;
  };
  // A side may be at most 543 macroblocks, the root of 8 x 36864 rounded down, and the area at
  // most 256 x 144 = 36864; 257 x 144 = 37008 is refused. Crop offsets count two luma samples each
  // in 4:2:0: 40 + 48 = 88 units take all 176 columns, while 71 units leave 2 of 144 rows.
  // 0xFFFFFFFE + 3 wraps to 1 in 32 bits and would look like a tiny crop if the sum were not
  // guarded.
  const Case cases[] = {
      {"field coding", [](Sps& s) { s.frame_mbs_only_flag = false; }, 1},
      {"id 32", [](Sps& s) { s.seq_parameter_set_id = 32; }, 1},
      {"log2_max_frame_num_minus4 13", [](Sps& s) { s.log2_max_frame_num_minus4 = 13; }, 1},
      {"order count type 3", [](Sps& s) { s.pic_order_cnt_type = 3; }, 1},
      {"lsb bits 13", [](Sps& s) { s.pic_order_cnt_type = 0; s.log2_max_pic_order_cnt_lsb_minus4 = 13; }, 1},
      {"cycle 256", [](Sps& s) { s.pic_order_cnt_type = 1; s.num_ref_frames_in_pic_order_cnt_cycle_override = 256; }, 1},
      {"17 references", [](Sps& s) { s.max_num_ref_frames = 17; }, 1},
      {"544 wide", [](Sps& s) { s.pic_width_in_mbs_minus1 = 543; s.pic_height_in_map_units_minus1 = 0; }, 1},
      {"543 wide", [](Sps& s) { s.pic_width_in_mbs_minus1 = 542; s.pic_height_in_map_units_minus1 = 0; }, 0},
      {"544 high", [](Sps& s) { s.pic_height_in_map_units_minus1 = 543; s.pic_width_in_mbs_minus1 = 0; }, 1},
      {"width all ones", [](Sps& s) { s.pic_width_in_mbs_minus1 = 0xFFFFFFFFull; }, 1},
      {"36864 macroblocks", [](Sps& s) { s.pic_width_in_mbs_minus1 = 255; s.pic_height_in_map_units_minus1 = 143; }, 0},
      {"36865 and more", [](Sps& s) { s.pic_width_in_mbs_minus1 = 256; s.pic_height_in_map_units_minus1 = 143; }, 1},
      {"crop = width", [](Sps& s) { s.frame_cropping_flag = true; s.frame_crop_left_offset = 40; s.frame_crop_right_offset = 48; }, 1},
      {"crop sum wraps", [](Sps& s) { s.frame_cropping_flag = true; s.frame_crop_left_offset = 0xFFFFFFFE; s.frame_crop_right_offset = 3; }, 1},
      {"crop just inside", [](Sps& s) { s.frame_cropping_flag = true; s.frame_crop_top_offset = 71; }, 0},
      {"high 4:2:0 8 bit", [](Sps& s) { s.profile_idc = 100; }, 0},
      {"high 4:2:2", [](Sps& s) { s.profile_idc = 122; s.chroma_format_idc = 2; }, 1},
      {"high 4:0:0", [](Sps& s) { s.profile_idc = 100; s.chroma_format_idc = 0; }, 1},
      {"high 10 bit luma", [](Sps& s) { s.profile_idc = 110; s.bit_depth_luma_minus8 = 2; }, 1},
      {"high 10 bit chroma", [](Sps& s) { s.profile_idc = 110; s.bit_depth_chroma_minus8 = 2; }, 1},
      {"high scaling", [](Sps& s) { s.profile_idc = 100; s.seq_scaling_matrix_present_flag = true; s.scaling_lists = {{1}}; }, 1},
      {"high bypass", [](Sps& s) { s.profile_idc = 244; s.qpprime_y_zero_transform_bypass_flag = true; }, 1},
      {"VUI zero tick", [](Sps& s) { s.vui_parameters_present_flag = true; s.vui.timing_info_present_flag = true; s.vui.num_units_in_tick = 0; }, 1},
      {"VUI 33 CPBs", [](Sps& s) { s.vui_parameters_present_flag = true; s.vui.nal_hrd_parameters_present_flag = true; s.vui.nal_hrd.cpb_cnt_minus1 = 32; }, 1},
      {"VUI bit rate all ones", [](Sps& s) { s.vui_parameters_present_flag = true; s.vui.vcl_hrd_parameters_present_flag = true; s.vui.vcl_hrd.bit_rate_value_minus1 = {0xFFFFFFFF}; }, 1},
      {"VUI chroma location 6", [](Sps& s) { s.vui_parameters_present_flag = true; s.vui.chroma_loc_info_present_flag = true; s.vui.chroma_sample_loc_type_top_field = 6; }, 1},
      {"VUI mv length 17", [](Sps& s) { s.vui_parameters_present_flag = true; s.vui.bitstream_restriction_flag = true; s.vui.log2_max_mv_length_vertical = 17; }, 1},
      {"VUI buffering below reorder", [](Sps& s) { s.vui_parameters_present_flag = true; s.vui.bitstream_restriction_flag = true; s.vui.max_num_reorder_frames = 2; s.vui.max_dec_frame_buffering = 1; }, 1},
      {"VUI buffering below refs", [](Sps& s) { s.vui_parameters_present_flag = true; s.vui.bitstream_restriction_flag = true; s.max_num_ref_frames = 3; s.vui.max_dec_frame_buffering = 2; }, 1},
  };
  for (const Case& c : cases) {
    Sps in;
    c.edit(in);
    h264swSeqParamSet s;
    uint32_t rc = decodeSps(in, &s);
    EXPECT_EQ(rc, c.rc) << c.what;
    // Refused sets were already freed inside decodeSps.
    if (rc == H264SW_OK) h264swFreeSeqParamSetArrays(&s);
  }
  // Cut short anywhere: refused, no read past the bytes.
  Sps full;
  // Order count type 1, the offset list, timing and HRD data make the set long, so that the cuts
  // fall into loops and optional parts as well as into the plain fields at the start.
  full.pic_order_cnt_type = 1;
  full.offset_for_ref_frame = {1, 2};
  full.vui_parameters_present_flag = true;
  full.vui.timing_info_present_flag = true;
  full.vui.nal_hrd_parameters_present_flag = true;
  vyn::test::Bytes rbsp = vyn::test::spsRbsp(full);
  // Runs from no bytes at all up to two bytes short of the whole. The last byte of an RBSP can
  // hold nothing but trailing bits, so a set that lacks only that byte is not tried.
  for (size_t n = 0; n + 1 < rbsp.size(); ++n) {
    Payload p(vyn::test::Bytes(rbsp.begin(), rbsp.begin() + static_cast<long>(n)));
    h264swSeqParamSet s;
    EXPECT_NE(h264swDecodeSeqParamSet(&p.reader, &s), H264SW_OK) << n;
    // This loop calls the decoder directly, without the clean-up of decodeSps, so the arrays are
    // freed here even though the decode failed. The decoder must therefore leave the structure fit
    // for freeing wherever it stops.
    h264swFreeSeqParamSetArrays(&s);
  }
}

// The size is the level's macroblock budget divided by the picture's macroblocks, at most 16. It
// is raised to the number of reference frames where that is larger, and it is never below 1 in
// these cases. A VUI buffering value replaces the level's figure but cannot exceed it.
TEST(H264swSeqParamSet, DpbSizeByLevel) {
  struct Case {
    const char* what;
    uint32_t level, width, height, refs;
    bool vui;
    uint64_t maxDecFrameBuffering;
    uint32_t dpb;
  };
  // Level 3.0 allows 8100 macroblocks: 8100 / (45 x 36) = 5, or 6 when six references are asked
  // for. Level 5.2 allows 184320: divided by 34560 that is 5, and divided by 8160 it is 22, cut to
  // 16. Level 4.0 gives 32768 / 8160 = 4, which also caps a VUI value of 16. CIF at level 1.0 gets
  // 396 / 396 = 1, raised to its 2 references. Level 14 has no budget, so only the reference count
  // speaks.
  const Case cases[] = {
      {"720x576 at 3.0", 30, 45, 36, 1, false, 0, 5},
      {"720x576 at 3.0, 6 refs", 30, 45, 36, 6, false, 0, 6},
      {"QCIF at 1b", 9, 11, 9, 1, false, 0, 4},
      {"QCIF at 1.0", 10, 11, 9, 1, false, 0, 4},
      {"4096x2160 at 5.2", 52, 256, 135, 1, false, 0, 5},
      {"1080p at 5.2", 52, 120, 68, 1, false, 0, 16},
      {"1080p at 4.0", 40, 120, 68, 1, false, 0, 4},
      {"CIF above level 1.0", 10, 22, 18, 2, false, 0, 2},
      {"unknown level", 14, 11, 9, 3, false, 0, 3},
      {"unknown level, no refs", 14, 11, 9, 0, false, 0, 1},
      {"VUI buffering 0, no refs", 30, 11, 9, 0, true, 0, 1},
      {"VUI buffering 2", 30, 11, 9, 1, true, 2, 2},
      {"VUI buffering above the level is clamped", 40, 120, 68, 4, true, 16, 4},
  };
  for (const Case& c : cases) {
    Sps in;
    in.level_idc = c.level;
    // The table holds sizes in macroblocks, while the syntax carries them minus one.
    in.pic_width_in_mbs_minus1 = c.width - 1;
    in.pic_height_in_map_units_minus1 = c.height - 1;
    in.max_num_ref_frames = c.refs;
    in.vui_parameters_present_flag = c.vui;
    // max_dec_frame_buffering is in the syntax only under this flag, so the 0 in the rows without
    // VUI is not written.
    in.vui.bitstream_restriction_flag = c.vui;
    in.vui.max_dec_frame_buffering = c.maxDecFrameBuffering;
    h264swSeqParamSet s;
    ASSERT_EQ(decodeSps(in, &s), H264SW_OK) << c.what;
    EXPECT_EQ(s.max_dpb_size, c.dpb) << c.what;
    h264swFreeSeqParamSetArrays(&s);
  }
}

// Covers fields that are copied, fields that are scaled, and the values used for parts that are
// absent. The picture aspect, signal type, timing and NAL HRD parts are present; the VCL HRD and
// the bitstream restriction are left out.
TEST(H264swSeqParamSet, VuiFields) {
  Sps in;
  in.vui_parameters_present_flag = true;
  vyn::test::Vui& v = in.vui;
  v.aspect_ratio_info_present_flag = true;
  // 255 is the extended aspect ratio; with any other value the width and height would not be in
  // the stream.
  v.aspect_ratio_idc = 255;
  v.sar_width = 64;
  v.sar_height = 45;
  v.video_signal_type_present_flag = true;
  v.video_full_range_flag = true;
  v.colour_description_present_flag = true;
  v.colour_primaries = 1;
  v.matrix_coefficients = 6;
  v.timing_info_present_flag = true;
  v.num_units_in_tick = 0xFFFFFFFF;  // all ones is a value, not an overrun
  v.time_scale = 50;
  v.nal_hrd_parameters_present_flag = true;
  v.nal_hrd.cpb_cnt_minus1 = 1;
  v.nal_hrd.bit_rate_value_minus1 = {99, 199};
  v.nal_hrd.cpb_size_value_minus1 = {9, 19};
  v.nal_hrd.cbr_flag = {false, true};
  v.nal_hrd.bit_rate_scale = 1;
  v.nal_hrd.cpb_size_scale = 2;
  h264swSeqParamSet s;
  ASSERT_EQ(decodeSps(in, &s), H264SW_OK);
  // The VUI sits behind a pointer that is null when the set has none, as BaselineFields shows, so
  // it is asserted before the reference below is bound. That reference must not be used after the
  // set is freed.
  ASSERT_NE(s.vui_parameters, nullptr);
  const h264swVuiParameters& d = *s.vui_parameters;
  EXPECT_EQ(d.sar_width, 64u);
  EXPECT_EQ(d.sar_height, 45u);
  // Not set by this test: the signal type part is present, so the 5 is what the kit wrote by
  // default. The same goes for the transfer characteristics of 2 below.
  EXPECT_EQ(d.video_format, 5u);
  EXPECT_EQ(d.video_full_range_flag, 1u);
  EXPECT_EQ(d.colour_primaries, 1u);
  EXPECT_EQ(d.transfer_characteristics, 2u);
  EXPECT_EQ(d.matrix_coefficients, 6u);
  EXPECT_EQ(d.num_units_in_tick, 0xFFFFFFFFu);
  EXPECT_EQ(d.time_scale, 50u);
  EXPECT_EQ(d.nal_hrd_parameters.cpb_cnt, 2u);
  // The value plus one, shifted by 6 plus the scale: (199 + 1) << (6 + 1) = 25600 bits per second.
  EXPECT_EQ(d.nal_hrd_parameters.bit_rate_value[1], 200u << 7);
  // Buffer sizes start from a shift of 4: (9 + 1) << (4 + 2) = 640 bits.
  EXPECT_EQ(d.nal_hrd_parameters.cpb_size_value[0], 10u << 6);
  EXPECT_EQ(d.nal_hrd_parameters.cbr_flag[1], 1u);
  EXPECT_EQ(d.nal_hrd_parameters.cpb_removal_delay_length, 24u);
  EXPECT_EQ(d.vcl_hrd_parameters.bit_rate_value[0], 240000001u);  // absent: the default
  EXPECT_EQ(d.max_dec_frame_buffering, 16u);  // no restriction: the defaults
  h264swFreeSeqParamSetArrays(&s);
}

// The comparison returns 0 for sets that count as equal and 1 for sets that differ. The first set
// stays decoded throughout, while the second is freed before each new decode into it, since the
// decode would otherwise lose the old arrays.
TEST(H264swSeqParamSet, Comparison) {
  h264swSeqParamSet a, b;
  Sps in;
  in.pic_order_cnt_type = 1;
  in.offset_for_ref_frame = {1, 2};
  ASSERT_EQ(decodeSps(in, &a), H264SW_OK);
  Sps other = in;
  other.seq_parameter_set_id = 5;  // the id and the VUI do not count
  other.vui_parameters_present_flag = false;
  ASSERT_EQ(decodeSps(other, &b), H264SW_OK);
  EXPECT_EQ(h264swCompareSeqParamSets(&a, &b), 0u);
  h264swFreeSeqParamSetArrays(&b);
  // Same count and same first offset, only the last one differs: the comparison has to walk the
  // whole array.
  other.offset_for_ref_frame = {1, 3};
  ASSERT_EQ(decodeSps(other, &b), H264SW_OK);
  EXPECT_EQ(h264swCompareSeqParamSets(&a, &b), 1u);
  h264swFreeSeqParamSetArrays(&b);
  // Starting again from the original drops the changed offsets and id, so the height, now 18 map
  // units, is the only difference.
  other = in;
  other.pic_height_in_map_units_minus1 = 17;
  ASSERT_EQ(decodeSps(other, &b), H264SW_OK);
  EXPECT_EQ(h264swCompareSeqParamSets(&a, &b), 1u);
  h264swFreeSeqParamSetArrays(&b);
  h264swFreeSeqParamSetArrays(&a);
}

// First one set with distinct values in its fields, then a table of single edits to a default set,
// as for the sequence sets.
TEST(H264swPicParamSet, FieldsAndRefusals) {
  Pps in;
  in.pic_parameter_set_id = 200;
  in.seq_parameter_set_id = 31;
  in.bottom_field_pic_order_in_frame_present_flag = true;
  in.num_ref_idx_l0_default_active_minus1 = 3;
  in.pic_init_qp_minus26 = -4;
  in.chroma_qp_index_offset = -2;
  in.redundant_pic_cnt_present_flag = true;
  h264swPicParamSet p;
  ASSERT_EQ(decodePps(in, &p), H264SW_OK);
  EXPECT_EQ(p.pic_parameter_set_id, 200u);
  EXPECT_EQ(p.seq_parameter_set_id, 31u);
  EXPECT_EQ(p.pic_order_present_flag, 1u);
  EXPECT_EQ(p.num_slice_groups, 1u);
  // Stored as a count, so 3 in the stream becomes 4.
  EXPECT_EQ(p.num_ref_idx_l0_active, 4u);
  // The stream carries the difference from 26: 26 - 4 = 22. The decoded field is unsigned, so a
  // negative sum has to be refused before it is stored.
  EXPECT_EQ(p.pic_init_qp, 22u);
  EXPECT_EQ(p.chroma_qp_index_offset, -2);
  EXPECT_EQ(p.deblocking_filter_control_present_flag, 1u);
  EXPECT_EQ(p.redundant_pic_cnt_present_flag, 1u);

  struct Case {
    const char* what;
    std::function<void(Pps&)> edit;
    uint32_t rc;
  };
  // A qp of 26 + 26 = 52 is one above the top of the range, and a qs of 26 - 27 = -1 one below the
  // bottom. A 32-bit field of all ones would wrap to 0 when one is added, so it needs a refusal of
  // its own. 36864 in the minus-one field means 36865 map units, one too many. With three slice
  // groups the ids take two bits, which can carry the invalid id 3. The optional tail is accepted
  // only while it switches nothing on and leaves the second chroma offset as the first.
  const Case cases[] = {
      {"CABAC", [](Pps& p) { p.entropy_coding_mode_flag = true; }, 1},
      {"weighted prediction", [](Pps& p) { p.weighted_pred_flag = true; }, 1},
      {"bipred idc 3", [](Pps& p) { p.weighted_bipred_idc = 3; }, 1},
      {"id 256", [](Pps& p) { p.pic_parameter_set_id = 256; }, 1},
      {"SPS id 32", [](Pps& p) { p.seq_parameter_set_id = 32; }, 1},
      {"9 slice groups", [](Pps& p) { p.num_slice_groups_minus1 = 8; }, 1},
      {"map type 7", [](Pps& p) { p.num_slice_groups_minus1 = 1; p.slice_group_map_type = 7; }, 1},
      {"33 references", [](Pps& p) { p.num_ref_idx_l0_default_active_minus1 = 32; }, 1},
      {"qp 52", [](Pps& p) { p.pic_init_qp_minus26 = 26; }, 1},
      {"qs -1", [](Pps& p) { p.pic_init_qs_minus26 = -27; }, 1},
      {"chroma offset 13", [](Pps& p) { p.chroma_qp_index_offset = 13; }, 1},
      {"tail, nothing new", [](Pps& p) { p.has_tail = true; p.second_chroma_qp_index_offset = 0; }, 0},
      {"tail, 8x8 transform", [](Pps& p) { p.has_tail = true; p.transform_8x8_mode_flag = true; }, 1},
      {"tail, scaling matrices", [](Pps& p) { p.has_tail = true; p.pic_scaling_matrix_present_flag = true; }, 1},
      {"tail, second offset", [](Pps& p) { p.has_tail = true; p.second_chroma_qp_index_offset = 3; }, 1},
      {"run length all ones", [](Pps& p) { p.num_slice_groups_minus1 = 1; p.slice_group_map_type = 0; p.run_length_minus1 = {0xFFFFFFFF, 0}; }, 1},
      {"change rate all ones", [](Pps& p) { p.num_slice_groups_minus1 = 1; p.slice_group_map_type = 3; p.slice_group_change_rate_minus1 = 0xFFFFFFFF; }, 1},
      {"map units all ones", [](Pps& p) { p.num_slice_groups_minus1 = 1; p.slice_group_map_type = 6; p.pic_size_in_map_units_minus1 = 0xFFFFFFFF; }, 1},
      {"map units too many", [](Pps& p) { p.num_slice_groups_minus1 = 1; p.slice_group_map_type = 6; p.pic_size_in_map_units_minus1 = 36864; }, 1},
      {"group id out of range", [](Pps& p) { p.num_slice_groups_minus1 = 2; p.slice_group_map_type = 6; p.pic_size_in_map_units_minus1 = 1; p.slice_group_id = {3, 0}; }, 1},
  };
  for (const Case& c : cases) {
    Pps e;
    c.edit(e);
    h264swPicParamSet d;
    uint32_t rc = decodePps(e, &d);
    EXPECT_EQ(rc, c.rc) << c.what;
    // decodePps has freed the refused ones.
    if (rc == H264SW_OK) h264swFreePicParamSetArrays(&d);
  }
}

// The ids are written in just enough bits for the group count, three for eight groups. A wrong
// width would corrupt the ids and shift every field after them, so the test also looks at fields
// behind the list.
TEST(H264swPicParamSet, EightGroupsOfExplicitIdsUseThreeBits) {
  Pps in;
  in.num_slice_groups_minus1 = 7;
  in.slice_group_map_type = 6;
  in.pic_size_in_map_units_minus1 = 98;
  for (uint32_t i = 0; i < 99; ++i) in.slice_group_id.push_back(i % 8);
  h264swPicParamSet p;
  ASSERT_EQ(decodePps(in, &p), H264SW_OK);
  ASSERT_EQ(p.pic_size_in_map_units, 99u);
  for (uint32_t i = 0; i < 99; ++i) ASSERT_EQ(p.slice_group_id[i], i % 8);
  EXPECT_EQ(p.num_ref_idx_l0_active, 1u);  // the fields after the ids come right
  EXPECT_EQ(p.deblocking_filter_control_present_flag, 1u);
  // The arguments are the picture's width and its size in macroblocks. With explicit ids the set's
  // own map size has to match the latter exactly: 99 passes and 110 does not.
  EXPECT_EQ(h264swCheckSliceGroupParams(&p, 11, 99), H264SW_OK);
  EXPECT_EQ(h264swCheckSliceGroupParams(&p, 11, 110), H264SW_NOK);  // must equal the picture
  std::vector<uint32_t> map(99);
  // The 0 is the slice group change cycle, which plays no part for explicit ids; the map is a
  // plain copy of the list.
  h264swDecodeSliceGroupMap(map.data(), &p, 0, 11, 9);
  for (uint32_t i = 0; i < 99; ++i) ASSERT_EQ(map[i], i % 8);
  h264swFreePicParamSetArrays(&p);
}

// These sets are valid by themselves; only the picture they are used with, 11 wide and 99 in all,
// decides. That is why the decode has to succeed for each and the refusal has to come from the
// separate check.
TEST(H264swPicParamSet, SliceGroupParamsAgainstThePicture) {
  struct Case {
    const char* what;
    std::function<void(Pps&)> edit;
    uint32_t rc;
  };
  // A run of 98 + 1 = 99 fills the picture and 100 overruns it; the change rate has the same
  // limit. Rectangle corners are raster positions: 12, 24 and 36 lie on the diagonal at column and
  // row 1, 2 and 3. Position 99 is one past the end. Corner 14 is a later position than 5, yet it
  // lies in column 3, left of column 5, so comparing positions alone would miss it.
  const Case cases[] = {
      {"run 99", [](Pps& p) { p.slice_group_map_type = 0; p.run_length_minus1 = {98, 0}; }, 0},
      {"run 100", [](Pps& p) { p.slice_group_map_type = 0; p.run_length_minus1 = {99, 0}; }, 1},
      {"rate 99", [](Pps& p) { p.slice_group_map_type = 4; p.slice_group_change_rate_minus1 = 98; }, 0},
      {"rate 100", [](Pps& p) { p.slice_group_map_type = 5; p.slice_group_change_rate_minus1 = 99; }, 1},
      {"rectangles fine", [](Pps& p) { p.num_slice_groups_minus1 = 3; p.slice_group_map_type = 2; p.top_left = {0, 12, 24}; p.bottom_right = {12, 24, 36}; }, 0},
      {"top left after bottom right", [](Pps& p) { p.num_slice_groups_minus1 = 3; p.slice_group_map_type = 2; p.top_left = {0, 30, 24}; p.bottom_right = {12, 20, 36}; }, 1},
      {"bottom right outside", [](Pps& p) { p.slice_group_map_type = 2; p.top_left = {0}; p.bottom_right = {99}; }, 1},
      {"bottom right left of top left", [](Pps& p) { p.slice_group_map_type = 2; p.top_left = {5}; p.bottom_right = {14}; }, 1},
      {"map units 98", [](Pps& p) { p.slice_group_map_type = 6; p.pic_size_in_map_units_minus1 = 97; }, 1},
  };
  for (const Case& c : cases) {
    Pps in;
    // Two groups by default, set before the edit so that a case can ask for more.
    in.num_slice_groups_minus1 = 1;
    c.edit(in);
    h264swPicParamSet p;
    // Asserted, so that a refusal by the decoder is not mistaken for one by the check.
    ASSERT_EQ(decodePps(in, &p), H264SW_OK) << c.what;
    EXPECT_EQ(h264swCheckSliceGroupParams(&p, 11, 99), c.rc) << c.what;
    h264swFreePicParamSetArrays(&p);
  }
}

// Draws each map type on a small picture and compares it with a map worked out by hand. The same
// set is edited from step to step, so fields not mentioned keep their value from the step before.
TEST(H264swSliceGroupMap, MapTypes) {
  // Follows the order the decoder needs: decode, check against the picture, then fill the map. It
  // reports with EXPECT because a gtest ASSERT cannot return from a function that has a result.
  auto mapOf = [](const Pps& in, uint32_t cycle, uint32_t w, uint32_t h) {
    h264swPicParamSet p;
    EXPECT_EQ(decodePps(in, &p), H264SW_OK);
    EXPECT_EQ(h264swCheckSliceGroupParams(&p, w, w * h), H264SW_OK);
    // 77 is no valid group id, so an entry that the decoder leaves unwritten shows up in the
    // comparison.
    std::vector<uint32_t> map(w * h, 77);
    h264swDecodeSliceGroupMap(map.data(), &p, cycle, w, h);
    h264swFreePicParamSetArrays(&p);
    return map;
  };
  Pps in;
  in.num_slice_groups_minus1 = 1;
  // Type 4 with the direction flag on 99 macroblocks, cycle x rate = 10: 0..88 in group 1 and
  // 89..98 in group 0.
  in.slice_group_map_type = 4;
  in.slice_group_change_direction_flag = true;
  in.slice_group_change_rate_minus1 = 4;
  // The rate is 4 + 1 = 5 and the cycle 2, which makes 10 units. With the direction flag set the
  // upper left part gets the remaining 99 - 10 = 89.
  std::vector<uint32_t> m = mapOf(in, 2, 11, 9);
  for (uint32_t i = 0; i < 99; ++i) EXPECT_EQ(m[i], i < 89 ? 1u : 0u) << i;
  // Type 5 (wipe) without the direction flag: the first 10 units column by column in group 0.
  in.slice_group_map_type = 5;
  in.slice_group_change_direction_flag = false;
  m = mapOf(in, 2, 11, 9);
  for (uint32_t i = 0; i < 99; ++i) {
    uint32_t column = i % 11, row = i / 11;
    // column * 9 + row is the position when counting down the columns. The first 10 are the whole
    // of column 0 and the top unit of column 1, that is i = 1.
    EXPECT_EQ(m[i], column * 9 + row < 10 ? 0u : 1u) << i;
  }
  // Type 3 (box-out) on 3x3: the centre, then its left neighbour, then clockwise.
  in.slice_group_map_type = 3;
  in.slice_group_change_rate_minus1 = 0;
  // A rate of 1 and a cycle of 2 place two units: the centre at index 4 and its left neighbour at
  // index 3.
  m = mapOf(in, 2, 3, 3);
  EXPECT_EQ(m, (std::vector<uint32_t>{1, 1, 1, 0, 0, 1, 1, 1, 1}));
  m = mapOf(in, 9, 3, 3);
  EXPECT_EQ(m, std::vector<uint32_t>(9, 0));
  m = mapOf(in, 20, 3, 3);  // cycle x rate above the picture: all of it
  EXPECT_EQ(m, std::vector<uint32_t>(9, 0));
  // Type 0 (interleaved runs) and 1 (dispersed).
  in.slice_group_map_type = 0;
  in.num_slice_groups_minus1 = 2;
  // Runs of 2, 1 and 3 units, repeated until the map is full: after six units group 0 starts again
  // and is cut off at the end of the picture.
  in.run_length_minus1 = {1, 0, 2};
  m = mapOf(in, 0, 4, 2);
  EXPECT_EQ(m, (std::vector<uint32_t>{0, 0, 1, 2, 2, 2, 0, 0}));
  in.slice_group_map_type = 1;
  // Each row is shifted by row x groups / 2, rounded down. For three groups row 1 moves by one, so
  // it starts with group 1.
  m = mapOf(in, 0, 4, 2);
  EXPECT_EQ(m, (std::vector<uint32_t>{0, 1, 2, 0, 1, 2, 0, 1}));
  // Type 2: lower groups win where rectangles overlap; the rest is the last group.
  in.slice_group_map_type = 2;
  // On a picture 4 wide, group 0 covers positions 5 and 6 in row 1, and group 1 the square from 0
  // to 5. Position 5 lies in both and goes to group 0.
  in.top_left = {5, 0};
  in.bottom_right = {6, 5};
  m = mapOf(in, 0, 4, 2);
  EXPECT_EQ(m, (std::vector<uint32_t>{1, 1, 2, 2, 1, 0, 0, 2}));
}

}  // namespace
