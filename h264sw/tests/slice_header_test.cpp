// Slice headers, the peeks and the picture order count, on headers written by the test kit.
#include <gtest/gtest.h>

#include <functional>

#include "h264sw_slice_header.h"
#include "h264sw_rbsp.h"

namespace {

using h264sw_test::Payload;
using vyn::test::BitWriter;
using vyn::test::Pps;
using vyn::test::SliceHeader;
using vyn::test::Sps;

// Holds decoded parameter sets for as long as a test needs them. The constructor writes each set
// to bits and decodes it with the decoder under test, so slice headers are parsed against values
// the decoder itself derived, such as maxFrameNum. The object owns the arrays inside both sets and
// frees them in its destructor.
struct Sets {
  h264swSeqParamSet sps;
  h264swPicParamSet pps;
  // Both decodes must succeed, which also proves that sets altered by a test are legal by
  // themselves. A refusal seen later then comes from the slice header, not from its parameter
  // sets.
  Sets(const Sps& s, const Pps& p) {
    Payload a(vyn::test::spsRbsp(s));
    EXPECT_EQ(h264swDecodeSeqParamSet(&a.reader, &sps), H264SW_OK);
    Payload b(vyn::test::ppsRbsp(p, s));
    EXPECT_EQ(h264swDecodePicParamSet(&b.reader, &pps), H264SW_OK);
  }
  ~Sets() {
    h264swFreeSeqParamSetArrays(&sps);
    h264swFreePicParamSetArrays(&pps);
  }
};

// Gives the bytes of a slice header without the NAL header in front. The extra 1 bit and the zero
// padding come after the last field, so a header that ends in the middle of a byte is still
// followed by something, as in a real slice.
vyn::test::Bytes headerBits(const SliceHeader& sh, const Sps& sps, const Pps& pps) {
  BitWriter w;
  vyn::test::writeSliceHeader(w, sh, sps, pps);
  w.bits("1");  // slice data would follow
  w.alignZero();
  return w.data();
}

// Round trip from a described header to the decoder's struct, returning the decoder's code. The
// parameter sets are destroyed on return, so callers look only at what was stored in out.
uint32_t decode(const SliceHeader& in, const Sps& sps, const Pps& pps, h264swSliceHeader* out) {
  Sets sets(sps, pps);
  Payload p(headerBits(in, sps, pps));
  // The type and reference idc are not part of the header bits, yet they decide which fields
  // exist: idr_pic_id is there only for type 5, and reference marking only when the idc is not 0.
  // They are taken from the same description the writer used, so both sides agree on the layout.
  h264swNalHeader nal{static_cast<uint32_t>(in.nal_unit_type),
                      static_cast<uint32_t>(in.nal_ref_idc)};
  return h264swDecodeSliceHeader(&p.reader, out, &sets.sps, &sets.pps, &nal);
}

// Base for the header tests: the order count lsb has 0 + 4 = 4 bits and so runs from 0 to 15. The
// four reference frames set the limits that the memory management rows probe.
Sps pocType0Sps() {
  Sps s;
  s.pic_order_cnt_type = 0;
  s.log2_max_pic_order_cnt_lsb_minus4 = 0;
  s.max_num_ref_frames = 4;
  return s;
}

// Switches on most optional parts of a P header at once. A field read with the wrong width shifts
// what follows, so the checks on the last fields also guard the parsing of the earlier ones.
TEST(H264swSliceHeader, PSliceWithCommands) {
  Sps sps = pocType0Sps();
  Pps pps;
  pps.bottom_field_pic_order_in_frame_present_flag = true;
  pps.num_slice_groups_minus1 = 1;
  pps.slice_group_map_type = 4;
  pps.slice_group_change_rate_minus1 = 9;  // 99 / 10 rounded up = 10: 4 bits
  SliceHeader in;
  in.nal_unit_type = 1;
  in.nal_ref_idc = 2;
  in.first_mb_in_slice = 98;
  in.slice_type = 5;
  in.frame_num = 9;
  in.pic_order_cnt_lsb = 14;
  in.delta_pic_order_cnt_bottom = -3;
  in.num_ref_idx_active_override_flag = true;
  in.num_ref_idx_l0_active_minus1 = 2;
  in.ref_pic_list_modification_flag_l0 = true;
  // Pairs of command and coded value. Commands 0 and 1 carry the difference minus 1, so 3 is
  // decoded as 4 and 0 as 1, while command 2 carries a long-term number that is stored as it is.
  in.modifications_l0 = {{0, 3}, {2, 1}, {1, 0}};
  in.adaptive_ref_pic_marking_mode_flag = true;
  // Each entry is the operation followed by its possible operands; the writer needs only those the
  // operation uses. Operation 1 codes the difference minus 1, so 2 becomes 3, and operation 4
  // codes the highest index plus 1, so 2 becomes 1.
  in.mmcos = {{1, 2, 0, 0, 0}, {4, 0, 0, 0, 2}, {3, 0, 0, 1, 0}, {2, 0, 5, 0, 0}, {6, 0, 0, 0, 0}};
  in.slice_qp_delta = -7;
  in.disable_deblocking_filter_idc = 2;
  in.slice_alpha_c0_offset_div2 = -6;
  in.slice_beta_offset_div2 = 6;
  // The largest cycle allowed for 99 macroblocks at a rate of 10. The field is the last one in the
  // header, so it comes out right only if the reader is in the right place after everything before
  // it.
  in.slice_group_change_cycle = 10;
  h264swSliceHeader sh;
  ASSERT_EQ(decode(in, sps, pps, &sh), H264SW_OK);
  EXPECT_EQ(sh.first_mb_in_slice, 98u);
  EXPECT_EQ(sh.slice_type, 5u);
  EXPECT_EQ(sh.frame_num, 9u);
  EXPECT_EQ(sh.pic_order_cnt_lsb, 14u);
  EXPECT_EQ(sh.delta_pic_order_cnt_bottom, -3);
  // Stored as a count, not as the coded minus 1 value: 2 becomes 3. Three active references also
  // leave room for the three reordering commands above.
  EXPECT_EQ(sh.num_ref_idx_l0_active, 3u);
  const h264swRefPicListReordering& r = sh.ref_pic_list_reordering;
  EXPECT_EQ(r.ref_pic_list_reordering_flag_l0, 1u);
  EXPECT_EQ(r.command[0].reordering_of_pic_nums_idc, 0u);
  EXPECT_EQ(r.command[0].abs_diff_pic_num, 4u);
  EXPECT_EQ(r.command[1].long_term_pic_num, 1u);
  EXPECT_EQ(r.command[2].abs_diff_pic_num, 1u);
  // The end marker is stored as a command of its own, so code walking the list can stop at 3
  // without a separate count.
  EXPECT_EQ(r.command[3].reordering_of_pic_nums_idc, 3u);
  const h264swDecRefPicMarking& m = sh.dec_ref_pic_marking;
  EXPECT_EQ(m.adaptive_ref_pic_marking_mode_flag, 1u);
  EXPECT_EQ(m.operation[0].difference_of_pic_nums, 3u);
  EXPECT_EQ(m.operation[1].max_long_term_frame_idx, 1u);
  EXPECT_EQ(m.operation[2].long_term_frame_idx, 1u);
  EXPECT_EQ(m.operation[3].long_term_pic_num, 5u);
  EXPECT_EQ(m.operation[4].memory_management_control_operation, 6u);
  // The closing 0 is kept after the five operations and ends the list in the same way.
  EXPECT_EQ(m.operation[5].memory_management_control_operation, 0u);
  EXPECT_EQ(sh.slice_qp_delta, -7);
  EXPECT_EQ(sh.disable_deblocking_filter_idc, 2u);
  // The header codes half the offset, and the decoder stores the doubled value: -6 becomes -12 and
  // 6 becomes 12.
  EXPECT_EQ(sh.slice_alpha_c0_offset, -12);
  EXPECT_EQ(sh.slice_beta_offset, 12);
  EXPECT_EQ(sh.slice_group_change_cycle, 10u);
}

// Each row makes one change to a valid header, and many limits are tested from both sides, so a
// bound that is off by one in either direction shows up. Expected code 0 means accepted and 1
// refused.
TEST(H264swSliceHeader, RefusedHeaders) {
  struct Case {
    const char* what;
    // The edit runs before anything is written, so it may change the parameter sets as well as the
    // header. Changed sets must still decode, since Sets expects that.
    std::function<void(Sps&, Pps&, SliceHeader&)> edit;
    uint32_t rc;
  };
  auto p = [](SliceHeader& s) {
    s.nal_unit_type = 1;
    s.slice_type = 0;
    s.frame_num = 1;
  };
  // Some bounds worked out: an IDR picture must have order count 0, the smaller of its two fields,
  // so lsb 2 with bottom -1 gives min(2, 1) = 1 and fails, while -2 gives 0. Four references allow
  // 2 x 4 + 2 = 10 marking operations. The start QP is 26, so deltas 26 and -27 give 52 and -1. In
  // the all ones rows, adding 1 would wrap to 0 in 32 bits, and they must fail all the same.
  const Case cases[] = {
      {"IDR I slice", [](Sps&, Pps&, SliceHeader&) {}, 0},
      {"IDR with frame_num 1", [](Sps&, Pps&, SliceHeader& s) { s.frame_num = 1; }, 1},
      {"IDR lsb 2, bottom -1", [](Sps&, Pps& pp, SliceHeader& s) { pp.bottom_field_pic_order_in_frame_present_flag = true; s.pic_order_cnt_lsb = 2; s.delta_pic_order_cnt_bottom = -1; }, 1},
      {"IDR lsb 2, bottom -2", [](Sps&, Pps& pp, SliceHeader& s) { pp.bottom_field_pic_order_in_frame_present_flag = true; s.pic_order_cnt_lsb = 2; s.delta_pic_order_cnt_bottom = -2; }, 0},
      {"IDR lsb 1", [](Sps&, Pps&, SliceHeader& s) { s.pic_order_cnt_lsb = 1; }, 1},
      {"idr_pic_id 65536", [](Sps&, Pps&, SliceHeader& s) { s.idr_pic_id = 65536; }, 1},
      {"P slice in IDR", [](Sps&, Pps&, SliceHeader& s) { s.slice_type = 0; }, 1},
      {"P slice", [p](Sps&, Pps&, SliceHeader& s) { p(s); }, 0},
      {"P slice without references", [p](Sps& sp, Pps&, SliceHeader& s) { p(s); sp.max_num_ref_frames = 0; }, 1},
      {"B slice", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.slice_type = 1; }, 1},
      {"SP slice", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.slice_type = 3; }, 1},
      {"SI slice", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.slice_type = 9; }, 1},
      {"slice type 10", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.slice_type = 10; }, 1},
      {"first_mb_in_slice 99", [](Sps&, Pps&, SliceHeader& s) { s.first_mb_in_slice = 99; }, 1},
      {"other PPS id", [](Sps&, Pps&, SliceHeader& s) { s.pic_parameter_set_id = 1; }, 1},
      {"16 active references", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.num_ref_idx_active_override_flag = true; s.num_ref_idx_l0_active_minus1 = 15; }, 0},
      {"17 active references", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.num_ref_idx_active_override_flag = true; s.num_ref_idx_l0_active_minus1 = 16; }, 1},
      {"PPS default of 17", [p](Sps&, Pps& pp, SliceHeader& s) { p(s); pp.num_ref_idx_l0_default_active_minus1 = 16; }, 1},
      {"empty reordering", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.ref_pic_list_modification_flag_l0 = true; }, 1},
      {"two commands, one reference", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.ref_pic_list_modification_flag_l0 = true; s.modifications_l0 = {{0, 0}, {0, 0}}; }, 1},
      {"abs_diff 16 of 16", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.ref_pic_list_modification_flag_l0 = true; s.modifications_l0 = {{1, 15}}; }, 0},
      {"abs_diff 17 of 16", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.ref_pic_list_modification_flag_l0 = true; s.modifications_l0 = {{1, 16}}; }, 1},
      {"abs_diff all ones", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.ref_pic_list_modification_flag_l0 = true; s.modifications_l0 = {{0, 0xFFFFFFFF}}; }, 1},
      {"reordering idc 4", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.ref_pic_list_modification_flag_l0 = true; s.modifications_l0 = {{4, 0}}; }, 1},
      {"mmco 7", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.adaptive_ref_pic_marking_mode_flag = true; s.mmcos = {{7}}; }, 1},
      {"two mmco 5", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.adaptive_ref_pic_marking_mode_flag = true; s.mmcos = {{5}, {5}}; }, 1},
      {"mmco 5 with 1", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.adaptive_ref_pic_marking_mode_flag = true; s.mmcos = {{1}, {5}}; }, 1},
      {"two mmco 4", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.adaptive_ref_pic_marking_mode_flag = true; s.mmcos = {{4, 0, 0, 0, 1}, {4, 0, 0, 0, 1}}; }, 1},
      {"two mmco 6", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.adaptive_ref_pic_marking_mode_flag = true; s.mmcos = {{6}, {6}}; }, 1},
      {"mmco 4 above refs", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.adaptive_ref_pic_marking_mode_flag = true; s.mmcos = {{4, 0, 0, 0, 5}}; }, 1},
      {"mmco 4 of refs", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.adaptive_ref_pic_marking_mode_flag = true; s.mmcos = {{4, 0, 0, 0, 4}}; }, 0},
      {"11 operations for 4 refs", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.adaptive_ref_pic_marking_mode_flag = true; s.mmcos.assign(11, {1}); }, 1},
      {"10 operations for 4 refs", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.adaptive_ref_pic_marking_mode_flag = true; s.mmcos.assign(10, {1}); }, 0},
      {"difference all ones", [p](Sps&, Pps&, SliceHeader& s) { p(s); s.adaptive_ref_pic_marking_mode_flag = true; s.mmcos = {{1, 0xFFFFFFFF}}; }, 1},
      {"long-term IDR without references", [](Sps& sp, Pps&, SliceHeader& s) { sp.max_num_ref_frames = 0; s.long_term_reference_flag = true; }, 1},
      {"qp 52", [](Sps&, Pps&, SliceHeader& s) { s.slice_qp_delta = 26; }, 1},
      {"qp -1", [](Sps&, Pps&, SliceHeader& s) { s.slice_qp_delta = -27; }, 1},
      {"qp delta -2^31", [](Sps&, Pps&, SliceHeader& s) { s.slice_qp_delta = INT32_MIN; }, 1},
      {"deblocking idc 3", [](Sps&, Pps&, SliceHeader& s) { s.disable_deblocking_filter_idc = 3; }, 1},
      {"alpha 7", [](Sps&, Pps&, SliceHeader& s) { s.slice_alpha_c0_offset_div2 = 7; }, 1},
      {"beta -7", [](Sps&, Pps&, SliceHeader& s) { s.slice_beta_offset_div2 = -7; }, 1},
      {"redundant 128", [](Sps&, Pps& pp, SliceHeader& s) { pp.redundant_pic_cnt_present_flag = true; s.redundant_pic_cnt = 128; }, 1},
      {"change cycle above 99/10", [](Sps&, Pps& pp, SliceHeader& s) { pp.num_slice_groups_minus1 = 1; pp.slice_group_map_type = 3; pp.slice_group_change_rate_minus1 = 9; s.slice_group_change_cycle = 11; }, 1},
      {"type 1 IDR offsets", [](Sps& sp, Pps& pp, SliceHeader& s) { sp.pic_order_cnt_type = 1; sp.offset_for_ref_frame = {2}; sp.offset_for_top_to_bottom_field = -3; pp.bottom_field_pic_order_in_frame_present_flag = true; s.delta_pic_order_cnt[0] = 0; s.delta_pic_order_cnt[1] = 1; }, 1},
      {"type 1 IDR fine", [](Sps& sp, Pps& pp, SliceHeader& s) { sp.pic_order_cnt_type = 1; sp.offset_for_ref_frame = {2}; sp.offset_for_top_to_bottom_field = -3; pp.bottom_field_pic_order_in_frame_present_flag = true; s.delta_pic_order_cnt[0] = 3; s.delta_pic_order_cnt[1] = 0; }, 0},
  };
  for (const Case& c : cases) {
    // Fresh objects for each row, so that no edit leaks into the next one.
    Sps sps = pocType0Sps();
    Pps pps;
    SliceHeader in;
    c.edit(sps, pps, in);
    h264swSliceHeader sh;
    EXPECT_EQ(decode(in, sps, pps, &sh), c.rc) << c.what;
  }
}

// Cuts a P header with reordering and marking commands at each whole byte before its end, starting
// with an empty payload. The decoder must report failure wherever the data stops, even inside a
// command list.
TEST(H264swSliceHeader, TruncatedHeadersFail) {
  Sps sps = pocType0Sps();
  Pps pps;
  SliceHeader in;
  in.nal_unit_type = 1;
  in.slice_type = 0;
  in.frame_num = 3;
  in.ref_pic_list_modification_flag_l0 = true;
  in.modifications_l0 = {{0, 1}};
  in.adaptive_ref_pic_marking_mode_flag = true;
  in.mmcos = {{1, 0}};
  Sets sets(sps, pps);
  BitWriter w;
  vyn::test::writeSliceHeader(w, in, sps, pps);
  // Counted before anything is added after the header, so this is the exact length in bits.
  const uint64_t bits = w.bitCount();
  vyn::test::Bytes all = w.data();
  // A prefix of n bits is tried only if at least 8 header bits are cut off. For a 45-bit header
  // that means 0, 8, 16, 24 and 32 bits; a longer prefix could hold the complete header and
  // decode.
  for (uint64_t n = 0; n + 8 <= bits; n += 8) {
    Payload p(vyn::test::Bytes(all.begin(), all.begin() + static_cast<long>(n / 8)));
    h264swNalHeader nal{1, 3};
    h264swSliceHeader sh;
    EXPECT_EQ(h264swDecodeSliceHeader(&p.reader, &sh, &sets.sps, &sets.pps, &nal), H264SW_NOK)
        << n;
  }
}

// The peeks read single fields ahead of the full decode. Each one has to step over the fields
// before its own, so the sets enable the optional fields and the values differ from one another,
// which exposes a peek that stops at the wrong field.
TEST(H264swSliceHeader, PeeksLeaveTheReader) {
  Sps sps = pocType0Sps();
  sps.pic_order_cnt_type = 0;
  Pps pps;
  pps.pic_parameter_set_id = 7;
  pps.bottom_field_pic_order_in_frame_present_flag = true;
  pps.redundant_pic_cnt_present_flag = true;
  SliceHeader in;
  in.pic_parameter_set_id = 7;
  in.idr_pic_id = 300;
  in.pic_order_cnt_lsb = 3;
  in.delta_pic_order_cnt_bottom = -3;
  in.redundant_pic_cnt = 5;
  in.no_output_of_prior_pics_flag = true;
  Sets sets(sps, pps);
  Payload p(headerBits(in, sps, pps));
  // A copy of the reader's state, compared at the end to show that none of the peeks, including
  // the one that fails, moved the position.
  const h264swBitReader before = p.reader;
  uint32_t v = 0;
  int32_t d = 0;
  ASSERT_EQ(h264swCheckPpsId(&p.reader, &v), H264SW_OK);
  EXPECT_EQ(v, 7u);
  // frame_num has as many bits as maxFrameNum requires, so the peek cannot find its end without
  // that value.
  ASSERT_EQ(h264swCheckFrameNum(&p.reader, sets.sps.maxFrameNum, &v), H264SW_OK);
  EXPECT_EQ(v, 0u);
  ASSERT_EQ(h264swCheckIdrPicId(&p.reader, sets.sps.maxFrameNum, 5, &v), H264SW_OK);
  EXPECT_EQ(v, 300u);
  // The same bits presented as a type 1 slice: such a slice has no idr_pic_id, so the peek fails
  // instead of returning whatever stands there.
  EXPECT_EQ(h264swCheckIdrPicId(&p.reader, sets.sps.maxFrameNum, 1, &v), H264SW_NOK);
  ASSERT_EQ(h264swCheckPicOrderCntLsb(&p.reader, &sets.sps, 5, &v), H264SW_OK);
  EXPECT_EQ(v, 3u);
  ASSERT_EQ(h264swCheckDeltaPicOrderCntBottom(&p.reader, &sets.sps, 5, &d), H264SW_OK);
  EXPECT_EQ(d, -3);
  // Needs both sets, because they decide together which order count fields lie in front of
  // redundant_pic_cnt.
  ASSERT_EQ(h264swCheckRedundantPicCnt(&p.reader, &sets.sps, &sets.pps, 5, &v), H264SW_OK);
  EXPECT_EQ(v, 5u);
  ASSERT_EQ(h264swCheckPriorPicsFlag(&v, &p.reader, &sets.sps, &sets.pps), H264SW_OK);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(p.reader.strmBuffReadBits, before.strmBuffReadBits);
  EXPECT_EQ(p.reader.strmCurrPos, before.strmCurrPos);

  // A pic_parameter_set_id above 255 fails its peek.
  BitWriter w;
  // first_mb_in_slice 0 and slice type 7 are valid, so only the id 256 can be the reason for the
  // failure.
  w.ue(0);
  w.ue(7);
  w.ue(256);
  w.trailingBits();
  Payload big(w.data());
  EXPECT_EQ(h264swCheckPpsId(&big.reader, &v), H264SW_NOK);
}

// The order count is rebuilt from its low 4 bits and the state left by the previous reference
// picture. The steps share one state, so their order matters and a wrong result can carry over
// into later rows.
TEST(H264swPicOrderCnt, Type0) {
  h264swSeqParamSet sps{};
  sps.pic_order_cnt_type = 0;
  sps.maxPicOrderCntLsb = 16;
  h264swPocState st{};
  h264swSliceHeader sh{};
  h264swNalHeader idr{5, 3}, ref{1, 2}, nonRef{1, 0};
  EXPECT_EQ(h264swDecodePicOrderCnt(&st, &sps, &sh, &idr), 0);
  struct Step {
    uint32_t lsb;
    int32_t bottom;
    const h264swNalHeader* nal;
    // The smaller of the top and bottom counts: lsb 4 with bottom -1 at Msb 16 gives 20 and 19, so
    // 19.
    int32_t poc;
  };
  const Step steps[] = {
      {6, 0, &ref, 6},
      {12, 0, &ref, 12},
      {14, 0, &ref, 14},
      {2, 0, &ref, 18},      // 2 < 14 and 12 >= 8: Msb + 16
      {15, 0, &nonRef, 15},  // 15 > 2 and 13 > 8: Msb - 16, state unchanged
      {4, -1, &ref, 19},     // bottom first
      {12, 0, &ref, 28},     // 8 is exactly half: no wrap
      {3, 0, &ref, 35},
  };
  for (const Step& s : steps) {
    sh.pic_order_cnt_lsb = s.lsb;
    sh.delta_pic_order_cnt_bottom = s.bottom;
    EXPECT_EQ(h264swDecodePicOrderCnt(&st, &sps, &sh, s.nal), s.poc) << s.lsb;
  }
  // Operation 5: the result and the state start over.
  sh.pic_order_cnt_lsb = 9;
  // Before the reset this picture has Msb 32, top 32 + 9 = 41 and bottom 39. Operation 5 subtracts
  // the smaller, leaving top 2 and bottom 0: the result is 0, and the top value 2 becomes the
  // previous lsb checked below.
  sh.delta_pic_order_cnt_bottom = -2;
  sh.dec_ref_pic_marking.adaptive_ref_pic_marking_mode_flag = 1;
  sh.dec_ref_pic_marking.operation[0].memory_management_control_operation = 5;
  EXPECT_EQ(h264swDecodePicOrderCnt(&st, &sps, &sh, &ref), 0);
  EXPECT_EQ(st.prevPicOrderCntMsb, 0);
  EXPECT_EQ(st.prevPicOrderCntLsb, 2u);
}

// These types derive the count from frame_num, which wraps at 16, so the state has to remember the
// offset added by earlier wraps.
TEST(H264swPicOrderCnt, Types1And2) {
  h264swSeqParamSet sps{};
  sps.pic_order_cnt_type = 2;
  sps.maxFrameNum = 16;
  h264swPocState st{};
  h264swSliceHeader sh{};
  h264swNalHeader idr{5, 3}, ref{1, 2}, nonRef{1, 0};
  EXPECT_EQ(h264swDecodePicOrderCnt(&st, &sps, &sh, &idr), 0);
  // Runs past the wrap: at n = 16 frame_num falls from 15 to 0, the offset becomes 16 and the
  // count 32. Each fifth picture is not a reference and comes one lower, for example 9 for n = 5.
  for (uint32_t n = 1; n <= 20; ++n) {
    sh.frame_num = n % 16;
    EXPECT_EQ(h264swDecodePicOrderCnt(&st, &sps, &sh, n % 5 == 0 ? &nonRef : &ref),
              static_cast<int32_t>(2 * n - (n % 5 == 0 ? 1 : 0)))
        << n;
  }

  // One cycle adds up to 4 + 2 - 1 = 5. The set only borrows this local array, so nothing is freed
  // here.
  int32_t offsets[3] = {4, 2, -1};
  sps.pic_order_cnt_type = 1;
  sps.num_ref_frames_in_pic_order_cnt_cycle = 3;
  sps.offset_for_ref_frame = offsets;
  sps.offset_for_non_ref_pic = -3;
  // Puts the bottom field one above the top while the second delta stays 0, so the smaller of the
  // two is the top count.
  sps.offset_for_top_to_bottom_field = 1;
  st = h264swPocState{};
  // Clears the frame_num 4 left by the loop above; the IDR picture needs 0 to get count 0.
  sh = h264swSliceHeader{};
  EXPECT_EQ(h264swDecodePicOrderCnt(&st, &sps, &sh, &idr), 0);
  struct Step {
    uint32_t frameNum;
    const h264swNalHeader* nal;
    int32_t delta0;
    int32_t poc;
  };
  // Expected counts: absFrameNum n (reference) gives the sum of the first n cycle offsets.
  const Step steps[] = {
      {1, &ref, 0, 4},
      {2, &ref, 0, 6},
      {3, &ref, 1, 6},      // 4 + 2 - 1 + delta 1
      {4, &nonRef, 0, 2},   // absFrameNum 3: 5, then -3
      {4, &ref, 0, 9},      // one cycle (5) + 4
  };
  for (int i = 0; i < 5; ++i) {
    sh.frame_num = steps[i].frameNum;
    sh.delta_pic_order_cnt[0] = steps[i].delta0;
    EXPECT_EQ(h264swDecodePicOrderCnt(&st, &sps, &sh, steps[i].nal), steps[i].poc) << i;
  }
  sh.delta_pic_order_cnt[0] = 0;
  sh.frame_num = 1;  // wraps: FrameNumOffset 16, absFrameNum 17 = 5 cycles + 2: 25 + 6
  EXPECT_EQ(h264swDecodePicOrderCnt(&st, &sps, &sh, &ref), 31);
}

}  // namespace
