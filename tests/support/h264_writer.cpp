/*
 * Serialises H.264 parameter sets and slice headers from plain structs into bits. BitWriter
 * collects the bits, spsRbsp and ppsRbsp return finished payloads, and nalUnit wraps a payload
 * with start code, header byte and escaping. writeSliceHeader instead appends to the caller's
 * writer and adds no trailing bits, so slice data can follow directly. Which fields are present
 * depends on the Sps and Pps passed in, so these must match the sets the decoder gets. Values are
 * not checked against the standard's ranges, which lets a test write streams a decoder must
 * refuse.
 */
#include "h264_writer.h"

#include <algorithm>

namespace vyn::test {

// Appends the low n bits of v, highest first; higher bits of v are dropped and n = 0 writes
// nothing. A new zero byte is opened when the count is a multiple of 8, so u(3, 5) on an empty
// writer gives the byte 0xA0. n must not exceed 64, the width of the shift.
void BitWriter::u(int n, uint64_t v) {
  for (int i = n - 1; i >= 0; --i) {
    if (bit_count_ % 8 == 0) data_.push_back(0);
    if ((v >> i) & 1) data_.back() |= static_cast<uint8_t>(0x80u >> (bit_count_ % 8));
    ++bit_count_;
  }
}

// Exp-Golomb code: 0 becomes 1, and 3 becomes 00100, since 3 + 1 is 100 in binary, three bits
// long, with two zeros ahead of it.
void BitWriter::ue(uint64_t v) {
  // codeNum + 1 in its own length, after as many zeros as that length minus one. The 64-bit
  // sum cannot hold 2^64 - 1 + 1; callers never need that code.
  uint64_t x = v + 1;
  int len = 0;
  while (len < 64 && (x >> len) != 0) ++len;
  u(len - 1, 0);
  u(len, x);
}

// Maps signed values onto ue codes in the order 0, 1, -1, 2, -2, so 2 is written as ue(3) and -2
// as ue(4).
void BitWriter::se(int64_t v) {
  if (v > 0)
    ue(2 * static_cast<uint64_t>(v) - 1);
  else
    ue(2 * (0 - static_cast<uint64_t>(v)));
}

// With a range of only 0 and 1 the code is a single inverted bit: 0 is written as 1, and 1 as 0.
// Larger ranges fall back to ue.
void BitWriter::te(uint64_t range_max, uint64_t v) {
  if (range_max == 1)
    flag(v == 0);
  else
    ue(v);
}

// Characters other than 0 and 1 are skipped, so a pattern may hold spaces to group its bits.
void BitWriter::bits(const std::string& pattern) {
  for (char c : pattern)
    if (c == '0' || c == '1') u(1, c == '1' ? 1 : 0);
}

void BitWriter::alignZero() {
  while (bit_count_ % 8 != 0) u(1, 0);
}

// The stop bit is written even when the writer is already on a byte boundary, which then adds a
// whole byte 0x80. A reader finds the end of the payload by looking for this last one bit.
void BitWriter::trailingBits() {
  u(1, 1);
  alignZero();
}

// Goes through u, so the bytes may start at any bit position; call alignZero first where the
// syntax wants them aligned.
void BitWriter::bytes(const Bytes& b) {
  for (uint8_t x : b) u(8, x);
}

// Inserts a 3 after two zeros when the next byte is 0 to 3, so the payload cannot imitate a start
// code: 00 00 01 becomes 00 00 03 01.
Bytes escapeRbsp(const Bytes& rbsp) {
  Bytes out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 2);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      // The inserted byte breaks the run, so counting starts over: 00 00 00 00 01 becomes 00 00 03
      // 00 00 03 01.
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // A unit must not end in a zero byte, which could be taken for part of the next start code.
  // Payloads closed by trailingBits do not get here with a final zero, but others may.
  if (!out.empty() && out.back() == 0) out.push_back(3);
  return out;
}

// The header byte is a zero bit, two bits of nal_ref_idc and five of the type, so 3 and 7 give
// 0x67. Only the payload is escaped; the start code must stay as it is.
Bytes nalUnit(int nal_ref_idc, int nal_unit_type, const Bytes& rbsp, bool long_start) {
  Bytes out;
  if (long_start) out.push_back(0);
  out.insert(out.end(), {0, 0, 1});
  out.push_back(static_cast<uint8_t>(((nal_ref_idc & 3) << 5) | (nal_unit_type & 31)));
  Bytes esc = escapeRbsp(rbsp);
  out.insert(out.end(), esc.begin(), esc.end());
  return out;
}

// Profiles whose SPS carries the chroma format, bit depths and scaling lists. For the others these
// fields are absent and a decoder assumes 4:2:0 with 8 bits, so code that reads chroma_format_idc
// has to ask here first.
bool spsHasChromaInfo(uint32_t p) {
  switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

namespace {

// Loops over counts taken from the fields themselves stop here, so that a test may write a
// count a decoder must refuse without the writer running away.
constexpr uint64_t kMaxLoop = 1u << 20;

// The coded count wins up to the larger of kMaxLoop and the entries given. A coded count of 2^32
// with 3 entries ends after 1048576 rounds, while the count field in the stream still says 2^32.
uint64_t loopCount(uint64_t coded_minus1_plus1, size_t given) {
  return std::min<uint64_t>(coded_minus1_plus1, std::max<uint64_t>(given, kMaxLoop));
}

// Writes the differences between successive entries, starting from 8. Deltas missing at the end
// are written as 0 and repeat the last value: {8} makes a list of all 16.
void scalingList(BitWriter& w, const std::vector<int64_t>& deltas, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    // Once next is 0 the decoder reads no more deltas, so none may be written. A first delta of -8
    // gives 8 - 8 = 0 at once, which is the signal for the default matrix.
    if (next != 0) {
      int64_t d = static_cast<size_t>(j) < deltas.size() ? deltas[static_cast<size_t>(j)] : 0;
      w.se(d);
      // The remainder of a negative number is negative in C++, hence the second step: 8 with a
      // delta of -10 gives -2, then 254.
      next = ((last + d) % 256 + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

void hrd(BitWriter& w, const HrdParameters& h) {
  w.ue(h.cpb_cnt_minus1);
  w.u(4, h.bit_rate_scale);
  w.u(4, h.cpb_size_scale);
  // The loop follows the coded count, not the vectors' sizes; entries the test left out are
  // written as 0, so the fields after the loop stay in place for a reader.
  uint64_t n = loopCount(h.cpb_cnt_minus1 + 1, h.bit_rate_value_minus1.size());
  for (uint64_t i = 0; i < n; ++i) {
    w.ue(i < h.bit_rate_value_minus1.size() ? h.bit_rate_value_minus1[i] : 0);
    w.ue(i < h.cpb_size_value_minus1.size() ? h.cpb_size_value_minus1[i] : 0);
    w.flag(i < h.cbr_flag.size() ? h.cbr_flag[i] : false);
  }
  w.u(5, h.initial_cpb_removal_delay_length_minus1);
  w.u(5, h.cpb_removal_delay_length_minus1);
  w.u(5, h.dpb_output_delay_length_minus1);
  w.u(5, h.time_offset_length);
}

void vui(BitWriter& w, const Vui& v) {
  w.flag(v.aspect_ratio_info_present_flag);
  if (v.aspect_ratio_info_present_flag) {
    w.u(8, v.aspect_ratio_idc);
    // 255 is the code for an aspect ratio given explicitly, the only case in which width and
    // height follow.
    if (v.aspect_ratio_idc == 255) {
      w.u(16, v.sar_width);
      w.u(16, v.sar_height);
    }
  }
  w.flag(v.overscan_info_present_flag);
  if (v.overscan_info_present_flag) w.flag(v.overscan_appropriate_flag);
  w.flag(v.video_signal_type_present_flag);
  if (v.video_signal_type_present_flag) {
    w.u(3, v.video_format);
    w.flag(v.video_full_range_flag);
    w.flag(v.colour_description_present_flag);
    if (v.colour_description_present_flag) {
      w.u(8, v.colour_primaries);
      w.u(8, v.transfer_characteristics);
      w.u(8, v.matrix_coefficients);
    }
  }
  w.flag(v.chroma_loc_info_present_flag);
  if (v.chroma_loc_info_present_flag) {
    w.ue(v.chroma_sample_loc_type_top_field);
    w.ue(v.chroma_sample_loc_type_bottom_field);
  }
  w.flag(v.timing_info_present_flag);
  if (v.timing_info_present_flag) {
    w.u(32, v.num_units_in_tick);
    w.u(32, v.time_scale);
    w.flag(v.fixed_frame_rate_flag);
  }
  w.flag(v.nal_hrd_parameters_present_flag);
  if (v.nal_hrd_parameters_present_flag) hrd(w, v.nal_hrd);
  w.flag(v.vcl_hrd_parameters_present_flag);
  if (v.vcl_hrd_parameters_present_flag) hrd(w, v.vcl_hrd);
  // One flag serves both HRD sets, so it is written once when either is present and not at all
  // when neither is.
  if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag)
    w.flag(v.low_delay_hrd_flag);
  w.flag(v.pic_struct_present_flag);
  w.flag(v.bitstream_restriction_flag);
  if (v.bitstream_restriction_flag) {
    w.flag(v.motion_vectors_over_pic_boundaries_flag);
    w.ue(v.max_bytes_per_pic_denom);
    w.ue(v.max_bits_per_mb_denom);
    w.ue(v.log2_max_mv_length_horizontal);
    w.ue(v.log2_max_mv_length_vertical);
    w.ue(v.max_num_reorder_frames);
    w.ue(v.max_dec_frame_buffering);
  }
}

// Gives 0 for 1, 2 for 4 and 3 for 5; the bound of 64 keeps the shift within the type.
int ceilLog2(uint64_t x) {  // smallest n with 2^n >= x
  int n = 0;
  while (n < 64 && (uint64_t{1} << n) < x) ++n;
  return n;
}

// Returns 0 for monochrome and for 4:4:4 with separately coded planes. In both cases a slice has
// no chroma of its own to weight, so writeSliceHeader leaves the chroma weights out.
uint64_t chromaArrayType(const Sps& sps) {
  if (!spsHasChromaInfo(sps.profile_idc)) return 1;
  return sps.separate_colour_plane_flag && sps.chroma_format_idc == 3 ? 0 : sps.chroma_format_idc;
}

// `count` is the number of active references, which a decoder also uses to know where the table
// ends. A shorter list is filled with default PredWeight entries, and a longer one is cut.
void predWeights(BitWriter& w, const std::vector<PredWeight>& list, uint64_t count,
                 bool chroma) {
  for (uint64_t i = 0; i < count; ++i) {
    PredWeight p = i < list.size() ? list[i] : PredWeight{};
    w.flag(p.luma_weight_flag);
    if (p.luma_weight_flag) {
      w.se(p.luma_weight);
      w.se(p.luma_offset);
    }
    if (chroma) {
      w.flag(p.chroma_weight_flag);
      if (p.chroma_weight_flag)
        for (int j = 0; j < 2; ++j) {
          w.se(p.chroma_weight[j]);
          w.se(p.chroma_offset[j]);
        }
    }
  }
}

// With the flag off the operations are not written, even when `ops` is not empty.
void modifications(BitWriter& w, bool flag, const std::vector<RefPicListModification>& ops) {
  w.flag(flag);
  if (!flag) return;
  for (const auto& op : ops) {
    w.ue(op.modification_of_pic_nums_idc);
    w.ue(op.value);
  }
  // 3 is the end mark of the list; it is needed even when there are no operations, since the flag
  // promised a list.
  w.ue(3);
}

}  // namespace

// The order of the writes is the syntax itself: the fields carry no tags, so moving or skipping
// one shifts the meaning of what follows.
Bytes spsRbsp(const Sps& s) {
  BitWriter w;
  w.u(8, s.profile_idc);
  w.flag(s.constraint_set0_flag);
  w.flag(s.constraint_set1_flag);
  w.flag(s.constraint_set2_flag);
  w.flag(s.constraint_set3_flag);
  w.flag(s.constraint_set4_flag);
  w.flag(s.constraint_set5_flag);
  w.u(2, 0);
  w.u(8, s.level_idc);
  w.ue(s.seq_parameter_set_id);
  if (spsHasChromaInfo(s.profile_idc)) {
    w.ue(s.chroma_format_idc);
    if (s.chroma_format_idc == 3) w.flag(s.separate_colour_plane_flag);
    w.ue(s.bit_depth_luma_minus8);
    w.ue(s.bit_depth_chroma_minus8);
    w.flag(s.qpprime_y_zero_transform_bypass_flag);
    w.flag(s.seq_scaling_matrix_present_flag);
    if (s.seq_scaling_matrix_present_flag) {
      // Six 4x4 lists and two 8x8 lists; 4:4:4 has six 8x8 lists, as Cb and Cr get their own,
      // which makes 12.
      int lists = s.chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        const std::vector<int64_t> none;
        const auto& l = static_cast<size_t>(i) < s.scaling_lists.size()
                            ? s.scaling_lists[static_cast<size_t>(i)]
                            : none;
        // An empty list is written as a 0 flag, which leaves the decoder to its fall-back rule.
        // For a list that is present but all zero deltas, pass at least one entry.
        w.flag(!l.empty());
        if (!l.empty()) scalingList(w, l, i < 6 ? 16 : 64);
      }
    }
  }
  w.ue(s.log2_max_frame_num_minus4);
  w.ue(s.pic_order_cnt_type);
  if (s.pic_order_cnt_type == 0) {
    w.ue(s.log2_max_pic_order_cnt_lsb_minus4);
  } else if (s.pic_order_cnt_type == 1) {
    w.flag(s.delta_pic_order_always_zero_flag);
    w.se(s.offset_for_non_ref_pic);
    w.se(s.offset_for_top_to_bottom_field);
    // A value of 0 or more in the override replaces the coded count but not the offsets written
    // after it, so a test can make the two disagree.
    w.ue(s.num_ref_frames_in_pic_order_cnt_cycle_override >= 0
             ? static_cast<uint64_t>(s.num_ref_frames_in_pic_order_cnt_cycle_override)
             : s.offset_for_ref_frame.size());
    for (int64_t o : s.offset_for_ref_frame) w.se(o);
  }
  w.ue(s.max_num_ref_frames);
  w.flag(s.gaps_in_frame_num_value_allowed_flag);
  w.ue(s.pic_width_in_mbs_minus1);
  w.ue(s.pic_height_in_map_units_minus1);
  w.flag(s.frame_mbs_only_flag);
  if (!s.frame_mbs_only_flag) w.flag(s.mb_adaptive_frame_field_flag);
  w.flag(s.direct_8x8_inference_flag);
  w.flag(s.frame_cropping_flag);
  if (s.frame_cropping_flag) {
    w.ue(s.frame_crop_left_offset);
    w.ue(s.frame_crop_right_offset);
    w.ue(s.frame_crop_top_offset);
    w.ue(s.frame_crop_bottom_offset);
  }
  w.flag(s.vui_parameters_present_flag);
  if (s.vui_parameters_present_flag) vui(w, s.vui);
  w.trailingBits();
  return w.data();
}

// The SPS is needed because the number of scaling lists depends on its chroma format, though the
// PPS itself names the SPS only by id.
Bytes ppsRbsp(const Pps& p, const Sps& sps) {
  BitWriter w;
  w.ue(p.pic_parameter_set_id);
  w.ue(p.seq_parameter_set_id);
  w.flag(p.entropy_coding_mode_flag);
  w.flag(p.bottom_field_pic_order_in_frame_present_flag);
  w.ue(p.num_slice_groups_minus1);
  if (p.num_slice_groups_minus1 > 0) {
    w.ue(p.slice_group_map_type);
    uint64_t groups = p.num_slice_groups_minus1 + 1;
    if (p.slice_group_map_type == 0) {
      uint64_t n = loopCount(groups, p.run_length_minus1.size());
      for (uint64_t i = 0; i < n; ++i)
        w.ue(i < p.run_length_minus1.size() ? p.run_length_minus1[i] : 0);
    } else if (p.slice_group_map_type == 2) {
      // The last group has no rectangle, as it takes the map units left over by the others; 3
      // groups therefore write 2 rectangles.
      uint64_t n = loopCount(groups - 1, p.top_left.size());
      for (uint64_t i = 0; i < n; ++i) {
        w.ue(i < p.top_left.size() ? p.top_left[i] : 0);
        w.ue(i < p.bottom_right.size() ? p.bottom_right[i] : 0);
      }
    } else if (p.slice_group_map_type >= 3 && p.slice_group_map_type <= 5) {
      w.flag(p.slice_group_change_direction_flag);
      w.ue(p.slice_group_change_rate_minus1);
    } else if (p.slice_group_map_type == 6) {
      w.ue(p.pic_size_in_map_units_minus1);
      // The ids have a fixed width taken from the number of groups: 3 groups need 2 bits, 8 groups
      // need 3.
      int bits = ceilLog2(groups);
      uint64_t n = loopCount(p.pic_size_in_map_units_minus1 + 1, p.slice_group_id.size());
      for (uint64_t i = 0; i < n; ++i)
        w.u(bits, i < p.slice_group_id.size() ? p.slice_group_id[i] : 0);
    }
  }
  w.ue(p.num_ref_idx_l0_default_active_minus1);
  w.ue(p.num_ref_idx_l1_default_active_minus1);
  w.flag(p.weighted_pred_flag);
  w.u(2, p.weighted_bipred_idc);
  w.se(p.pic_init_qp_minus26);
  w.se(p.pic_init_qs_minus26);
  w.se(p.chroma_qp_index_offset);
  w.flag(p.deblocking_filter_control_present_flag);
  w.flag(p.constrained_intra_pred_flag);
  w.flag(p.redundant_pic_cnt_present_flag);
  // These fields have no presence flag. A decoder tells whether they are there by checking for
  // data before the trailing bits, so the tail is written whole or not at all.
  if (p.has_tail) {
    w.flag(p.transform_8x8_mode_flag);
    w.flag(p.pic_scaling_matrix_present_flag);
    if (p.pic_scaling_matrix_present_flag) {
      uint64_t cf = spsHasChromaInfo(sps.profile_idc) ? sps.chroma_format_idc : 1;
      // Without the 8x8 transform there are 6 lists; with it there are 8, or 12 for 4:4:4.
      int lists = 6 + (p.transform_8x8_mode_flag ? (cf != 3 ? 2 : 6) : 0);
      for (int i = 0; i < lists; ++i) {
        const std::vector<int64_t> none;
        const auto& l = static_cast<size_t>(i) < p.scaling_lists.size()
                            ? p.scaling_lists[static_cast<size_t>(i)]
                            : none;
        w.flag(!l.empty());
        if (!l.empty()) scalingList(w, l, i < 6 ? 16 : 64);
      }
    }
    w.se(p.second_chroma_qp_index_offset);
  }
  w.trailingBits();
  return w.data();
}

// The caller must set nal_unit_type and nal_ref_idc to the values it will give the NAL unit: they
// decide here whether the IDR and reference marking fields appear.
void writeSliceHeader(BitWriter& w, const SliceHeader& sh, const Sps& sps, const Pps& pps) {
  // Types 5 to 9 mean the same as 0 to 4, with the promise that all slices of the picture share
  // the type. The original value is still what gets written.
  const uint64_t type = sh.slice_type % 5;
  const bool is_p = type == 0, is_b = type == 1, is_sp = type == 3, is_si = type == 4;
  const bool is_i = type == 2;
  const bool idr = sh.nal_unit_type == 5;
  w.ue(sh.first_mb_in_slice);
  w.ue(sh.slice_type);
  w.ue(sh.pic_parameter_set_id);
  if (spsHasChromaInfo(sps.profile_idc) && sps.chroma_format_idc == 3 &&
      sps.separate_colour_plane_flag)
    w.u(2, 0);  // colour_plane_id
  // The width comes from the SPS and higher bits are cut: with log2_max_frame_num_minus4 at 0 the
  // field has 4 bits, and a frame_num of 17 is written as 1.
  w.u(static_cast<int>(sps.log2_max_frame_num_minus4 + 4), sh.frame_num);
  if (!sps.frame_mbs_only_flag) {
    w.flag(sh.field_pic_flag);
    if (sh.field_pic_flag) w.flag(sh.bottom_field_flag);
  }
  if (idr) w.ue(sh.idr_pic_id);
  if (sps.pic_order_cnt_type == 0) {
    w.u(static_cast<int>(sps.log2_max_pic_order_cnt_lsb_minus4 + 4), sh.pic_order_cnt_lsb);
    if (pps.bottom_field_pic_order_in_frame_present_flag && !sh.field_pic_flag)
      w.se(sh.delta_pic_order_cnt_bottom);
  }
  if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    w.se(sh.delta_pic_order_cnt[0]);
    if (pps.bottom_field_pic_order_in_frame_present_flag && !sh.field_pic_flag)
      w.se(sh.delta_pic_order_cnt[1]);
  }
  if (pps.redundant_pic_cnt_present_flag) w.ue(sh.redundant_pic_cnt);
  if (is_b) w.flag(sh.direct_spatial_mv_pred_flag);
  // The PPS defaults stand unless the slice overrides them. Both are kept because the weight
  // tables below need the final counts.
  uint64_t l0 = pps.num_ref_idx_l0_default_active_minus1;
  uint64_t l1 = pps.num_ref_idx_l1_default_active_minus1;
  if (is_p || is_sp || is_b) {
    w.flag(sh.num_ref_idx_active_override_flag);
    if (sh.num_ref_idx_active_override_flag) {
      l0 = sh.num_ref_idx_l0_active_minus1;
      w.ue(l0);
      if (is_b) {
        l1 = sh.num_ref_idx_l1_active_minus1;
        w.ue(l1);
      }
    }
  }
  if (!is_i && !is_si) {
    modifications(w, sh.ref_pic_list_modification_flag_l0, sh.modifications_l0);
    if (is_b) modifications(w, sh.ref_pic_list_modification_flag_l1, sh.modifications_l1);
  }
  // Explicit weights exist for P and SP slices by flag, but for B slices only in mode 1; mode 2
  // derives them in the decoder and writes nothing.
  if ((pps.weighted_pred_flag && (is_p || is_sp)) || (pps.weighted_bipred_idc == 1 && is_b)) {
    const bool chroma = chromaArrayType(sps) != 0;
    w.ue(sh.luma_log2_weight_denom);
    if (chroma) w.ue(sh.chroma_log2_weight_denom);
    // The cap of 32, the most references a field can have, keeps an oversized test count from
    // producing a huge table; the count written earlier is not changed.
    predWeights(w, sh.weights_l0, std::min<uint64_t>(l0 + 1, 32), chroma);
    if (is_b) predWeights(w, sh.weights_l1, std::min<uint64_t>(l1 + 1, 32), chroma);
  }
  // Only reference pictures carry marking. An IDR picture has just two flags, because it drops all
  // earlier references anyway.
  if (sh.nal_ref_idc != 0) {
    if (idr) {
      w.flag(sh.no_output_of_prior_pics_flag);
      w.flag(sh.long_term_reference_flag);
    } else {
      w.flag(sh.adaptive_ref_pic_marking_mode_flag);
      if (sh.adaptive_ref_pic_marking_mode_flag) {
        for (const Mmco& m : sh.mmcos) {
          uint64_t op = m.memory_management_control_operation;
          w.ue(op);
          // Each operation has its own operands, and operation 3 has two: the picture number
          // difference first, then the long-term index. Operation 5 has none.
          if (op == 1 || op == 3) w.ue(m.difference_of_pic_nums_minus1);
          if (op == 2) w.ue(m.long_term_pic_num);
          if (op == 3 || op == 6) w.ue(m.long_term_frame_idx);
          if (op == 4) w.ue(m.max_long_term_frame_idx_plus1);
        }
        // 0 ends the list. An entry with operation 0 inside mmcos would end it early for a reader,
        // and the rest would be read as later fields.
        w.ue(0);
      }
    }
  }
  if (pps.entropy_coding_mode_flag && !is_i && !is_si) w.ue(sh.cabac_init_idc);
  w.se(sh.slice_qp_delta);
  if (is_sp || is_si) {
    if (is_sp) w.flag(sh.sp_for_switch_flag);
    w.se(sh.slice_qs_delta);
  }
  if (pps.deblocking_filter_control_present_flag) {
    w.ue(sh.disable_deblocking_filter_idc);
    // The value 1 turns the filter off, so its offsets are left out.
    if (sh.disable_deblocking_filter_idc != 1) {
      w.se(sh.slice_alpha_c0_offset_div2);
      w.se(sh.slice_beta_offset_div2);
    }
  }
  if (pps.num_slice_groups_minus1 > 0 && pps.slice_group_map_type >= 3 &&
      pps.slice_group_map_type <= 5) {
    // Counts map units, not macroblocks, because the field's width below is defined on them.
    uint64_t map_units = (sps.pic_width_in_mbs_minus1 + 1) *
                         (sps.pic_height_in_map_units_minus1 + 1);
    uint64_t rate = pps.slice_group_change_rate_minus1 + 1;
    // Ceil(Log2(map_units / rate + 1)) with an exact quotient: the least n with
    // (2^n - 1) * rate >= map_units.
    int n = 0;
    while (n < 32 && ((uint64_t{1} << n) - 1) * rate < map_units) ++n;
    // With 99 map units and a rate of 10, 3 bits reach only 7 * 10 = 70 while 4 reach 150, so n is
    // 4.
    w.u(n, sh.slice_group_change_cycle);
  }
}

// Parameter sets must have a nonzero nal_ref_idc; 3 is the highest value.
Bytes spsNal(const Sps& sps) { return nalUnit(3, 7, spsRbsp(sps)); }
Bytes ppsNal(const Pps& pps, const Sps& sps) { return nalUnit(3, 8, ppsRbsp(pps, sps)); }

}  // namespace vyn::test
