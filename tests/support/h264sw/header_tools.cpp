/*
 * Turns H.264 byte streams into text that a test can compare, using the h264sw decoder's own
 * header parsing and reference handling. Both entry points split the stream into NAL units, keep
 * the parameter sets in a decoder storage and look them up again for each slice, so a set must
 * precede the slices that use it. The header trace converts the decoder's stored values back to
 * syntax element values, one per line. The reference trace runs picture order count, marking and
 * output without decoding macroblocks, then lists the frames held after each reference picture and
 * finally the output order.
 */
#include "header_tools.h"

#include <memory>
#include <sstream>

#include "h264_streams.h"
#include "h264sw_storage.h"
#include "h264sw_rbsp.h"

namespace h264sw_test {

namespace {

// Smallest n with 2^n >= v, which is the exact logarithm for the powers of two passed here: a
// maxFrameNum of 16 gives 4, printed as log2_max_frame_num_minus4 = 0. Both 0 and 1 give 0; v must
// not exceed 2^31, since the shift count has to stay below 32.
uint32_t log2Of(uint32_t v) {
  uint32_t n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

// One NAL unit with its header byte taken apart and its payload ready for a bit reader.
struct Nal {
  uint32_t type = 0, refIdc = 0;
  vyn::test::Bytes rbsp;
};

std::vector<Nal> nalsOf(const vyn::test::Bytes& stream) {
  std::vector<Nal> out;
  for (const vyn::test::Bytes& unit : vyn::test::splitNals(stream)) {
    // p stops on the 01 byte that ends the start code, so the NAL header is at p + 1. For 00 00 00
    // 01 67, p is 3 and 0x67 gives type 7 with refIdc 3.
    size_t p = 0;
    while (p < unit.size() && unit[p] == 0) ++p;
    // A unit with nothing after its start code has no header byte to read and is dropped.
    if (p + 1 >= unit.size()) continue;
    Nal n;
    n.type = unit[p + 1] & 31;
    n.refIdc = (unit[p + 1] >> 5) & 3;
    n.rbsp = unescapeNal(unit);
    out.push_back(std::move(n));
  }
  return out;
}

class Printer {
 public:
  // The 64-bit signed parameter takes negative offsets as well as full 32-bit unsigned values such
  // as num_units_in_tick without changing them.
  void field(const std::string& name, int64_t value) { out_ << name << " = " << value << "\n"; }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Called for the NAL and the VCL parameters alike, with the same field names; the present flag
// printed just before tells the two apart.
void printHrd(Printer& p, const h264swHrdParameters& h) {
  p.field("cpb_cnt_minus1", h.cpb_cnt - 1);
  p.field("bit_rate_scale", h.bit_rate_scale);
  p.field("cpb_size_scale", h.cpb_size_scale);
  for (uint32_t i = 0; i < h.cpb_cnt; ++i) {
    std::string k = "[" + std::to_string(i) + "]";
    // Undoes the scaling of the standard, (value_minus1 + 1) << (scale + 6) for the rate and <<
    // (scale + 4) for the size. With bit_rate_scale 4, a stored rate of 3072000 shifts down to
    // 3000 and prints 2999.
    p.field("bit_rate_value_minus1" + k, (h.bit_rate_value[i] >> (h.bit_rate_scale + 6)) - 1);
    p.field("cpb_size_value_minus1" + k, (h.cpb_size_value[i] >> (h.cpb_size_scale + 4)) - 1);
    p.field("cbr_flag" + k, h.cbr_flag[i]);
  }
  // The three delay lengths are held as real bit counts, one above their syntax elements;
  // time_offset_length is coded directly and needs no adjustment.
  p.field("initial_cpb_removal_delay_length_minus1", h.initial_cpb_removal_delay_length - 1);
  p.field("cpb_removal_delay_length_minus1", h.cpb_removal_delay_length - 1);
  p.field("dpb_output_delay_length_minus1", h.dpb_output_delay_length - 1);
  p.field("time_offset_length", h.time_offset_length);
}

// Prints in syntax order and leaves out a conditional field when its condition does not hold, so
// the set of lines itself shows which branches were taken.
void printSps(Printer& p, const h264swSeqParamSet& s) {
  p.field("profile_idc", s.profile_idc);
  p.field("level_idc", s.level_idc);
  p.field("seq_parameter_set_id", s.seq_parameter_set_id);
  p.field("log2_max_frame_num_minus4", log2Of(s.maxFrameNum) - 4);
  p.field("pic_order_cnt_type", s.pic_order_cnt_type);
  if (s.pic_order_cnt_type == 0) {
    p.field("log2_max_pic_order_cnt_lsb_minus4", log2Of(s.maxPicOrderCntLsb) - 4);
  } else if (s.pic_order_cnt_type == 1) {
    p.field("delta_pic_order_always_zero_flag", s.delta_pic_order_always_zero_flag);
    p.field("offset_for_non_ref_pic", s.offset_for_non_ref_pic);
    p.field("offset_for_top_to_bottom_field", s.offset_for_top_to_bottom_field);
    p.field("num_ref_frames_in_pic_order_cnt_cycle", s.num_ref_frames_in_pic_order_cnt_cycle);
    for (uint32_t i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
      p.field("offset_for_ref_frame[" + std::to_string(i) + "]", s.offset_for_ref_frame[i]);
  }
  p.field("max_num_ref_frames", s.num_ref_frames);
  p.field("gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag);
  // Width and height are held as counts of macroblocks: 176x144 is 11 by 9 and prints 10 and 8.
  p.field("pic_width_in_mbs_minus1", s.pic_width_in_mbs - 1);
  p.field("pic_height_in_map_units_minus1", s.pic_height_in_mbs - 1);
  p.field("frame_cropping_flag", s.frame_cropping_flag);
  if (s.frame_cropping_flag) {
    p.field("frame_crop_left_offset", s.frame_crop_left_offset);
    p.field("frame_crop_right_offset", s.frame_crop_right_offset);
    p.field("frame_crop_top_offset", s.frame_crop_top_offset);
    p.field("frame_crop_bottom_offset", s.frame_crop_bottom_offset);
  }
  p.field("vui_parameters_present_flag", s.vui_parameters_present_flag);
  // Everything below reads through this pointer, so the trace of an SPS without VUI data ends with
  // the present flag.
  if (!s.vui_parameters) return;
  const h264swVuiParameters& v = *s.vui_parameters;
  p.field("aspect_ratio_info_present_flag", v.aspect_ratio_info_present_flag);
  if (v.aspect_ratio_info_present_flag) {
    p.field("aspect_ratio_idc", v.aspect_ratio_idc);
    // 255 is Extended_SAR, the one value for which the stream carries an explicit width and
    // height.
    if (v.aspect_ratio_idc == 255) {
      p.field("sar_width", v.sar_width);
      p.field("sar_height", v.sar_height);
    }
  }
  p.field("overscan_info_present_flag", v.overscan_info_present_flag);
  if (v.overscan_info_present_flag) p.field("overscan_appropriate_flag", v.overscan_appropriate_flag);
  p.field("video_signal_type_present_flag", v.video_signal_type_present_flag);
  if (v.video_signal_type_present_flag) {
    p.field("video_format", v.video_format);
    p.field("video_full_range_flag", v.video_full_range_flag);
    p.field("colour_description_present_flag", v.colour_description_present_flag);
    if (v.colour_description_present_flag) {
      p.field("colour_primaries", v.colour_primaries);
      p.field("transfer_characteristics", v.transfer_characteristics);
      p.field("matrix_coefficients", v.matrix_coefficients);
    }
  }
  p.field("chroma_loc_info_present_flag", v.chroma_loc_info_present_flag);
  if (v.chroma_loc_info_present_flag) {
    p.field("chroma_sample_loc_type_top_field", v.chroma_sample_loc_type_top_field);
    p.field("chroma_sample_loc_type_bottom_field", v.chroma_sample_loc_type_bottom_field);
  }
  p.field("timing_info_present_flag", v.timing_info_present_flag);
  if (v.timing_info_present_flag) {
    p.field("num_units_in_tick", v.num_units_in_tick);
    p.field("time_scale", v.time_scale);
    p.field("fixed_frame_rate_flag", v.fixed_frame_rate_flag);
  }
  p.field("nal_hrd_parameters_present_flag", v.nal_hrd_parameters_present_flag);
  if (v.nal_hrd_parameters_present_flag) printHrd(p, v.nal_hrd_parameters);
  p.field("vcl_hrd_parameters_present_flag", v.vcl_hrd_parameters_present_flag);
  if (v.vcl_hrd_parameters_present_flag) printHrd(p, v.vcl_hrd_parameters);
  // Shared by both HRD blocks, hence a single line after them when at least one is present.
  if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag)
    p.field("low_delay_hrd_flag", v.low_delay_hrd_flag);
  p.field("pic_struct_present_flag", v.pic_struct_present_flag);
  p.field("bitstream_restriction_flag", v.bitstream_restriction_flag);
  if (v.bitstream_restriction_flag) {
    p.field("motion_vectors_over_pic_boundaries_flag", v.motion_vectors_over_pic_boundaries_flag);
    p.field("max_bytes_per_pic_denom", v.max_bytes_per_pic_denom);
    p.field("max_bits_per_mb_denom", v.max_bits_per_mb_denom);
    p.field("log2_max_mv_length_horizontal", v.log2_max_mv_length_horizontal);
    p.field("log2_max_mv_length_vertical", v.log2_max_mv_length_vertical);
    p.field("max_num_reorder_frames", v.num_reorder_frames);
    p.field("max_dec_frame_buffering", v.max_dec_frame_buffering);
  }
}

// Prints a selection of the PPS; of the slice group syntax that is the group count and, with more
// than one group, the map type.
void printPps(Printer& p, const h264swPicParamSet& s) {
  p.field("pic_parameter_set_id", s.pic_parameter_set_id);
  p.field("seq_parameter_set_id", s.seq_parameter_set_id);
  p.field("bottom_field_pic_order_in_frame_present_flag", s.pic_order_present_flag);
  p.field("num_slice_groups_minus1", s.num_slice_groups - 1);
  if (s.num_slice_groups > 1) p.field("slice_group_map_type", s.slice_group_map_type);
  p.field("num_ref_idx_l0_default_active_minus1", s.num_ref_idx_l0_active - 1);
  // Widened to signed 64 bits before the subtraction so that a QP below 26 comes out negative: 20
  // prints -6.
  p.field("pic_init_qp_minus26", int64_t{s.pic_init_qp} - 26);
  p.field("chroma_qp_index_offset", s.chroma_qp_index_offset);
  p.field("deblocking_filter_control_present_flag", s.deblocking_filter_control_present_flag);
  p.field("constrained_intra_pred_flag", s.constrained_intra_pred_flag);
  p.field("redundant_pic_cnt_present_flag", s.redundant_pic_cnt_present_flag);
}

// The SPS, PPS and NAL header must be those the slice was decoded with, because they decide which
// fields the header carried and therefore which members of h are printed.
void printSlice(Printer& p, const h264swSliceHeader& h, const h264swSeqParamSet& sps,
                const h264swPicParamSet& pps, const Nal& nal) {
  p.field("first_mb_in_slice", h.first_mb_in_slice);
  p.field("slice_type", h.slice_type);
  p.field("pic_parameter_set_id", h.pic_parameter_set_id);
  p.field("frame_num", h.frame_num);
  if (nal.type == 5) p.field("idr_pic_id", h.idr_pic_id);
  if (sps.pic_order_cnt_type == 0) {
    p.field("pic_order_cnt_lsb", h.pic_order_cnt_lsb);
    if (pps.pic_order_present_flag)
      p.field("delta_pic_order_cnt_bottom", h.delta_pic_order_cnt_bottom);
  } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    p.field("delta_pic_order_cnt[0]", h.delta_pic_order_cnt[0]);
    if (pps.pic_order_present_flag) p.field("delta_pic_order_cnt[1]", h.delta_pic_order_cnt[1]);
  }
  if (pps.redundant_pic_cnt_present_flag) p.field("redundant_pic_cnt", h.redundant_pic_cnt);
  if (h264swIsPSlice(h.slice_type)) {
    p.field("num_ref_idx_active_override_flag", h.num_ref_idx_active_override_flag);
    if (h.num_ref_idx_active_override_flag)
      p.field("num_ref_idx_l0_active_minus1", h.num_ref_idx_l0_active - 1);
    // The commands sit in an array ended by idc 3. The loop prints the idc before testing it, so
    // the closing 3 appears in the trace.
    const h264swRefPicListReordering& r = h.ref_pic_list_reordering;
    p.field("ref_pic_list_modification_flag_l0", r.ref_pic_list_reordering_flag_l0);
    if (r.ref_pic_list_reordering_flag_l0)
      for (const h264swRefPicListReorderingCmd& c : r.command) {
        p.field("modification_of_pic_nums_idc", c.reordering_of_pic_nums_idc);
        if (c.reordering_of_pic_nums_idc == 3) break;
        // Idc 0 and 1 carry a picture number difference, stored one above its syntax element; idc
        // 2 carries a long-term number, printed as stored.
        if (c.reordering_of_pic_nums_idc < 2)
          p.field("abs_diff_pic_num_minus1", c.abs_diff_pic_num - 1);
        else
          p.field("long_term_pic_num", c.long_term_pic_num);
      }
  }
  // A slice with nal_ref_idc 0 has no marking syntax. An IDR slice carries two flags in place of
  // the list of operations.
  if (nal.refIdc != 0) {
    const h264swDecRefPicMarking& m = h.dec_ref_pic_marking;
    if (nal.type == 5) {
      p.field("no_output_of_prior_pics_flag", m.no_output_of_prior_pics_flag);
      p.field("long_term_reference_flag", m.long_term_reference_flag);
    } else {
      p.field("adaptive_ref_pic_marking_mode_flag", m.adaptive_ref_pic_marking_mode_flag);
      if (m.adaptive_ref_pic_marking_mode_flag)
        for (const h264swMmcoCmd& c : m.operation) {
          const uint32_t op = c.memory_management_control_operation;
          p.field("memory_management_control_operation", op);
          // Operation 0 closes the list and is itself printed, like the closing 3 above.
          if (op == 0) break;
          if (op == 1 || op == 3)
            p.field("difference_of_pic_nums_minus1", c.difference_of_pic_nums - 1);
          if (op == 2) p.field("long_term_pic_num", c.long_term_pic_num);
          if (op == 3 || op == 6) p.field("long_term_frame_idx", c.long_term_frame_idx);
          // The decoder holds the highest index, not the count: a stored 1 prints 2, and the
          // constant for no long-term indices prints 0.
          if (op == 4)
            p.field("max_long_term_frame_idx_plus1",
                    c.max_long_term_frame_idx == H264SW_NO_LONG_TERM_FRAME_INDICES
                        ? 0
                        : int64_t{c.max_long_term_frame_idx} + 1);
        }
    }
  }
  p.field("slice_qp_delta", h.slice_qp_delta);
  if (pps.deblocking_filter_control_present_flag) {
    p.field("disable_deblocking_filter_idc", h.disable_deblocking_filter_idc);
    // With idc 1 the filter is off and the header has no offsets. Otherwise they are stored
    // doubled, so a stored 6 prints 3.
    if (h.disable_deblocking_filter_idc != 1) {
      p.field("slice_alpha_c0_offset_div2", h.slice_alpha_c0_offset / 2);
      p.field("slice_beta_offset_div2", h.slice_beta_offset / 2);
    }
  }
  // Map types 3 to 5 are the ones whose slice groups change over time, and the cycle is coded for
  // them alone.
  if (pps.num_slice_groups > 1 && pps.slice_group_map_type >= 3 && pps.slice_group_map_type <= 5)
    p.field("slice_group_change_cycle", h.slice_group_change_cycle);
}

// A storage on the heap with its contents freed at the end.
struct OwnedStorage {
  std::unique_ptr<h264swStorage> s{new h264swStorage};
  OwnedStorage() { h264swInitStorage(s.get()); }
  // Runs before the unique_ptr member is destroyed, so the contents are released while the struct
  // that points to them still exists.
  ~OwnedStorage() { h264swFreeStorageContents(s.get()); }
};

// Stores an SPS or PPS NAL unit; false when it does not decode.
bool storeParamSet(h264swStorage* s, const Nal& n, Printer* p) {
  // Any type but 7 is parsed as a PPS, so callers pass only 7 or 8. On failure the arrays of the
  // half-read set are freed here, because it never reaches the storage; on success the set is
  // printed, if a printer is given, and then handed over.
  Payload pl(n.rbsp);
  if (n.type == 7) {
    h264swSeqParamSet sps;
    if (h264swDecodeSeqParamSet(&pl.reader, &sps) != H264SW_OK) {
      h264swFreeSeqParamSetArrays(&sps);
      return false;
    }
    if (p) printSps(*p, sps);
    h264swStoreSeqParamSet(s, &sps);
  } else {
    h264swPicParamSet pps;
    if (h264swDecodePicParamSet(&pl.reader, &pps) != H264SW_OK) {
      h264swFreePicParamSetArrays(&pps);
      return false;
    }
    if (p) printPps(*p, pps);
    h264swStorePicParamSet(s, &pps);
  }
  return true;
}

}  // namespace

// Refusals become lines of their own holding the NAL type, for example refused_slice = 5, and the
// trace goes on with the next unit. NAL types other than 1, 5, 7 and 8 leave no line.
std::string traceHeaders(const vyn::test::Bytes& stream) {
  OwnedStorage owned;
  h264swStorage* s = owned.s.get();
  Printer p;
  for (const Nal& n : nalsOf(stream)) {
    if (n.type == 7 || n.type == 8) {
      if (!storeParamSet(s, n, &p)) p.field("refused_parameter_set", n.type);
      continue;
    }
    if (n.type != 1 && n.type != 5) continue;
    Payload pl(n.rbsp);
    uint32_t ppsId;
    h264swPicParamSet* pps;
    h264swSeqParamSet* sps;
    // The PPS id is needed ahead of the full parse, as the slice header's layout depends on the
    // PPS and its SPS. The order of the tests matters: ppsId is used as an index only after the
    // check has succeeded, and pps is followed only when it is not null.
    if (h264swCheckPpsId(&pl.reader, &ppsId) != H264SW_OK || !(pps = s->pps[ppsId]) ||
        !(sps = s->sps[pps->seq_parameter_set_id])) {
      p.field("refused_slice", n.type);
      continue;
    }
    h264swNalHeader nal{n.type, n.refIdc};
    h264swSliceHeader sh;
    if (h264swDecodeSliceHeader(&pl.reader, &sh, sps, pps, &nal) != H264SW_OK) {
      p.field("refused_slice", n.type);
      continue;
    }
    printSlice(p, sh, *sps, *pps, n);
  }
  return p.str();
}

// A picture stays open while its slices arrive and is closed by finish() when a slice of another
// picture comes, or at the end of the stream. Refused parameter sets and slices are passed over
// without a line.
std::string traceReferences(const vyn::test::Bytes& stream) {
  OwnedStorage owned;
  h264swStorage* s = owned.s.get();
  std::ostringstream out;
  bool started = false;
  uint32_t decoded = 0;  // decoding index of the current picture
  // Header of the last accepted slice. It serves both to detect a new picture and to mark the open
  // one when it is closed.
  h264swSliceHeader last{};
  h264swNalHeader lastNal{};
  uint8_t* image = nullptr;
  // Picture ids in output order, gathered over the whole stream and written after all the picture
  // blocks.
  std::vector<uint32_t> order;

  auto collect = [&] {
    while (const h264swOutputPicture* o = h264swDpbOutputPicture(&s->dpb)) order.push_back(o->picId);
  };
  // Closes the open picture; does nothing when none is open, so it can be called before every new
  // picture and once more at the end.
  auto finish = [&] {
    if (!started) return;
    if (!s->activeSps || !s->dpb.buffer || s->pendingActivation) {
      // The active SPS was replaced in the middle of the picture: nothing to mark it with.
      started = false;
      ++decoded;
      return;
    }
    // Done once per picture and in decoding order, since the order count of one picture builds on
    // state left by those before it.
    const int32_t poc = h264swDecodePicOrderCnt(&s->poc, s->activeSps, &last, &lastNal);
    const bool idr = lastNal.nalUnitType == 5;
    // A non-reference picture passes null in place of marking commands.
    h264swMarkDecRefPic(&s->dpb, lastNal.nalRefIdc ? &last.dec_ref_pic_marking : nullptr, image,
                        last.frame_num, poc, idr, decoded, 0);
    collect();
    // Non-reference pictures get no block but still advance the index, so the printed numbers can
    // skip. Short-term frames, including the non-existing ones that stand in for frame_num gaps,
    // come before long-term ones, each group in buffer order.
    if (lastNal.nalRefIdc) {
      out << "picture " << decoded << "\n";
      for (uint32_t i = 0; i < s->dpb.dpbSize; ++i) {
        const h264swDpbImage& e = s->dpb.buffer[i];
        if (e.status == H264SW_SHORT_TERM || e.status == H264SW_NON_EXISTING)
          out << "short " << e.frameNum << " " << e.picOrderCnt << "\n";
      }
      for (uint32_t i = 0; i < s->dpb.dpbSize; ++i) {
        const h264swDpbImage& e = s->dpb.buffer[i];
        if (e.status == H264SW_LONG_TERM) out << "long " << e.frameNum << " " << e.picOrderCnt << "\n";
      }
    }
    ++decoded;
    started = false;
  };

  for (const Nal& n : nalsOf(stream)) {
    if (n.type == 7 || n.type == 8) {
      storeParamSet(s, n, nullptr);
      continue;
    }
    if (n.type != 1 && n.type != 5) continue;
    Payload pl(n.rbsp);
    const bool idr = n.type == 5;
    uint32_t ppsId;
    if (h264swCheckPpsId(&pl.reader, &ppsId) != H264SW_OK || !s->pps[ppsId]) continue;
    h264swPicParamSet* pps = s->pps[ppsId];
    h264swSeqParamSet* sps = s->sps[pps->seq_parameter_set_id];
    if (!sps) continue;
    // A new picture when a header field that tells pictures apart changes.
    h264swNalHeader nal{n.type, n.refIdc};
    h264swSliceHeader sh;
    bool newPicture = !started;
    // Header fields are comparable only under the same parameter sets; a slice that names another
    // SPS or PPS starts a new picture without a comparison.
    if (started && s->activeSps == sps && s->activePps && ppsId == s->activePpsId) {
      if (h264swDecodeSliceHeader(&pl.reader, &sh, sps, pps, &nal) != H264SW_OK) continue;
      // nal_ref_idc counts only as zero against non-zero: going from 3 to 2 stays in the picture,
      // from 3 to 0 starts a new one. idr_pic_id is compared for IDR slices alone.
      newPicture = sh.frame_num != last.frame_num || (n.refIdc == 0) != (lastNal.nalRefIdc == 0) ||
                   idr != (lastNal.nalUnitType == 5) || (idr && sh.idr_pic_id != last.idr_pic_id) ||
                   sh.pic_order_cnt_lsb != last.pic_order_cnt_lsb ||
                   sh.delta_pic_order_cnt_bottom != last.delta_pic_order_cnt_bottom ||
                   sh.delta_pic_order_cnt[0] != last.delta_pic_order_cnt[0] ||
                   sh.delta_pic_order_cnt[1] != last.delta_pic_order_cnt[1];
      // The comparison has used up the reader, and the header is decoded again below, so the
      // payload starts afresh.
      pl = Payload(n.rbsp);
    } else {
      newPicture = true;
    }
    if (newPicture) {
      // Must come before the activation, which may replace the SPS and picture buffer that the
      // previous picture is marked with.
      finish();
      // As the decoder does: a failed activation leaves no active sets.
      auto deactivate = [s] {
        s->activeSpsId = H264SW_NO_SPS;
        s->activePpsId = H264SW_NO_PPS;
        s->activeSps = nullptr;
        s->activePps = nullptr;
        s->pendingActivation = 0;
      };
      if (h264swActivateParamSets(s, ppsId, idr) != H264SW_OK) {
        deactivate();
        continue;
      }
      // The first call can leave the activation pending. The pictures still waiting in the old
      // buffer are then flushed and collected, which keeps them ahead of the new sequence's in the
      // output, and a second call completes the change.
      if (s->pendingActivation) {
        if (s->dpb.buffer) {
          h264swFlushDpb(&s->dpb);
          collect();
        }
        if (h264swActivateParamSets(s, ppsId, idr) != H264SW_OK) {
          deactivate();
          continue;
        }
      }
      if (h264swDecodeSliceHeader(&pl.reader, &sh, s->activeSps, s->activePps, &nal) != H264SW_OK)
        continue;
      // Runs before the image is allocated, so frames filled in for a gap precede the current
      // picture. An IDR picture restarts frame_num and is not checked.
      if (!idr &&
          h264swCheckGapsInFrameNum(&s->dpb, sh.frame_num, n.refIdc != 0,
                                    s->activeSps->gaps_in_frame_num_value_allowed_flag) != H264SW_OK)
        continue;
      image = h264swAllocateDpbImage(&s->dpb);
      // Set only after all the steps that can fail; a slice refused earlier leaves no picture
      // open, and the next one is tried as a new picture.
      started = true;
    } else if (h264swDecodeSliceHeader(&pl.reader, &sh, s->activeSps, s->activePps, &nal) !=
               H264SW_OK) {
      continue;
    }
    // Each accepted slice starts from the initial list and then applies its own commands, so the
    // reordering of one slice does not carry over to the next.
    h264swInitRefPicList(&s->dpb);
    if (h264swIsPSlice(sh.slice_type))
      h264swReorderRefPicList(&s->dpb, &sh.ref_pic_list_reordering, sh.frame_num,
                              sh.num_ref_idx_l0_active);
    last = sh;
    lastNal = nal;
  }
  // No later slice closes the last picture. It has to be marked before the flush below to take its
  // place in the output order.
  finish();
  // The buffer is null when no SPS was ever activated, for example in a stream without usable
  // slices.
  if (s->dpb.buffer) {
    h264swFlushDpb(&s->dpb);
    collect();
  }
  for (uint32_t id : order) out << "out " << id << "\n";
  return out.str();
}

}  // namespace h264sw_test
