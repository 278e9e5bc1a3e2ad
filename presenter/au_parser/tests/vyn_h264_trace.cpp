/*
 * Turns an H.264 byte stream into a line-by-line text trace of its syntax elements and decode
 * results. The stream is first cut into access units, using a private decoder state that only
 * serves header parsing. A second, fresh state then decodes those access units in order. After
 * each decode, the units of that access unit are parsed again and printed from the parameter sets
 * now stored, followed by the picture and its reference list. Stream order matters in both passes,
 * because slice headers can only be read once their parameter sets are stored.
 */
#include "vyn_h264_trace.h"

#include <memory>

#include "h264_streams.h"
#include "vyn_h264.h"

namespace vyn::test {
namespace {

// Payload of a unit split by splitNals (start code and header byte passed over).
vyn_h264_bits payload(const Bytes& unit, int* header) {
  // Byte 2 tells the start code lengths apart: 00 00 01 67 gives h = 3 and header 0x67, while 00
  // 00 00 01 65 gives h = 4 and header 0x65.
  size_t h = unit.size() > 2 && unit[2] == 1 ? 3 : 4;
  *header = unit.size() > h ? unit[h] : 0;
  // A unit with nothing after its start code yields header 0 and an empty reader, so callers see
  // type 0 and match none of their branches. The reader points into the unit's own bytes, so the
  // unit must outlive it.
  vyn_h264_bits b{};
  size_t start = unit.size() > h ? h + 1 : unit.size();
  b.data = unit.data() + start;
  b.size = static_cast<uint32_t>(unit.size() - start);
  // Reading starts at the most significant bit of the first payload byte.
  b.bit = 7;
  return b;
}

// Compares two consecutive slice headers and returns true when b belongs to a different picture
// than a. Both must have parsed successfully, since b's parameter set id is used as an index.
bool newPicture(const vyn_h264_state& st, const vyn_h264_slice_hdr& a, int a_type, int a_ref,
                const vyn_h264_slice_hdr& b, int b_type, int b_ref) {
  // Reference status counts only as zero or non-zero, so nal_ref_idc 2 and 3 can share a picture
  // but 0 and 2 cannot. idr_pic_id separates back-to-back IDR pictures, whose frame_num is 0 in
  // both.
  if (a.frame_num != b.frame_num || a.pic_parameter_set_id != b.pic_parameter_set_id ||
      a.field_pic_flag != b.field_pic_flag || a.bottom_field_flag != b.bottom_field_flag ||
      (a_ref == 0) != (b_ref == 0) || (a_type == 5) != (b_type == 5) ||
      (a_type == 5 && a.idr_pic_id != b.idr_pic_id))
    return true;
  // The PPS ids are equal by now, so b's PPS serves for both slices.
  const vyn_h264_pps& pps = st.pps[b.pic_parameter_set_id];
  const vyn_h264_sps& sps = st.sps[pps.seq_parameter_set_id];
  // Order count fields are compared only for the type that codes them. With type 0, two
  // non-reference pictures sharing a frame_num are still told apart by, say, lsb 4 against 2. Type
  // 2 codes no such fields, so nothing is left to differ.
  if (sps.pic_order_cnt_type == 0)
    return a.pic_order_cnt_lsb != b.pic_order_cnt_lsb ||
           a.delta_pic_order_cnt_bottom != b.delta_pic_order_cnt_bottom;
  if (sps.pic_order_cnt_type == 1)
    return a.delta_pic_order_cnt[0] != b.delta_pic_order_cnt[0] ||
           a.delta_pic_order_cnt[1] != b.delta_pic_order_cnt[1];
  return false;
}

// Prints values under their bitstream syntax names, undoing the offsets that the stored fields
// have applied: a width_mbs of 120 prints as 119, a log2_max_frame_num of 8 as 4. The id comes
// from the caller, which used it as the table index.
void printSps(const vyn_h264_sps& s, uint32_t id, std::ostream& o) {
  o << "unit SPS\n";
  o << "profile_idc = " << s.profile_idc << "\n";
  o << "level_idc = " << s.level_idc << "\n";
  o << "seq_parameter_set_id = " << id << "\n";
  o << "chroma_format_idc = " << s.chroma_format_idc << "\n";
  o << "seq_scaling_matrix_present_flag = " << s.seq_scaling_matrix_present_flag << "\n";
  o << "log2_max_frame_num_minus4 = " << s.log2_max_frame_num - 4 << "\n";
  o << "pic_order_cnt_type = " << s.pic_order_cnt_type << "\n";
  if (s.pic_order_cnt_type == 0)
    o << "log2_max_pic_order_cnt_lsb_minus4 = " << s.log2_max_pic_order_cnt_lsb - 4 << "\n";
  o << "delta_pic_order_always_zero_flag = " << s.delta_pic_order_always_zero_flag << "\n";
  o << "offset_for_non_ref_pic = " << s.offset_for_non_ref_pic << "\n";
  o << "offset_for_top_to_bottom_field = " << s.offset_for_top_to_bottom_field << "\n";
  o << "num_ref_frames_in_pic_order_cnt_cycle = " << s.num_ref_frames_in_pic_order_cnt_cycle
    << "\n";
  for (int i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
    o << "offset_for_ref_frame[" << i << "] = " << s.offset_for_ref_frame[i] << "\n";
  o << "max_num_ref_frames = " << s.max_num_ref_frames << "\n";
  o << "gaps_in_frame_num_allowed_flag = " << s.gaps_in_frame_num_value_allowed_flag << "\n";
  o << "pic_width_in_mbs_minus1 = " << s.width_mbs - 1 << "\n";
  o << "pic_height_in_map_units_minus1 = " << s.height_map_units - 1 << "\n";
  o << "frame_mbs_only_flag = " << s.frame_mbs_only_flag << "\n";
  o << "mb_adaptive_frame_field_flag = " << s.mb_adaptive_frame_field_flag << "\n";
  o << "direct_8x8_inference_flag = " << s.direct_8x8_inference_flag << "\n";
  o << "frame_crop_left_offset = " << s.frame_crop_left_offset << "\n";
  o << "frame_crop_right_offset = " << s.frame_crop_right_offset << "\n";
  o << "frame_crop_top_offset = " << s.frame_crop_top_offset << "\n";
  o << "frame_crop_bottom_offset = " << s.frame_crop_bottom_offset << "\n";
}

void printPps(const vyn_h264_pps& p, uint32_t id, std::ostream& o) {
  o << "unit PPS\n";
  o << "pic_parameter_set_id = " << id << "\n";
  o << "seq_parameter_set_id = " << p.seq_parameter_set_id << "\n";
  o << "entropy_coding_mode_flag = " << p.entropy_coding_mode_flag << "\n";
  o << "bottom_field_pic_order_in_frame_present_flag = "
    << p.bottom_field_pic_order_in_frame_present_flag << "\n";
  // Stored counts go back to their coded minus1 form, so one slice group prints as 0.
  o << "num_slice_groups_minus1 = " << p.num_slice_groups - 1 << "\n";
  o << "num_ref_idx_l0_default_active_minus1 = " << p.num_ref_idx_l0_default - 1 << "\n";
  o << "num_ref_idx_l1_default_active_minus1 = " << p.num_ref_idx_l1_default - 1 << "\n";
  o << "weighted_pred_flag = " << p.weighted_pred_flag << "\n";
  o << "weighted_bipred_idc = " << p.weighted_bipred_idc << "\n";
  o << "pic_init_qp_minus26 = " << p.pic_init_qp_minus26 << "\n";
  o << "chroma_qp_index_offset = " << p.chroma_qp_index_offset << "\n";
  o << "deblocking_filter_control_present_flag = " << p.deblocking_filter_control_present_flag
    << "\n";
  o << "constrained_intra_pred_flag = " << p.constrained_intra_pred_flag << "\n";
  o << "redundant_pic_cnt_present_flag = " << p.redundant_pic_cnt_present_flag << "\n";
  o << "transform_8x8_mode_flag = " << p.transform_8x8_mode_flag << "\n";
  o << "pic_scaling_matrix_present_flag = " << p.pic_scaling_matrix_present_flag << "\n";
  o << "second_chroma_qp_index_offset = " << p.second_chroma_qp_index_offset << "\n";
}

void printSlice(const vyn_h264_slice_hdr& h, std::ostream& o) {
  o << "unit SLICE\n";
  o << "first_mb_in_slice = " << h.first_mb_in_slice << "\n";
  o << "slice_type = " << h.slice_type << "\n";
  o << "pic_parameter_set_id = " << h.pic_parameter_set_id << "\n";
  o << "frame_num = " << h.frame_num << "\n";
  o << "field_pic_flag = " << h.field_pic_flag << "\n";
  o << "bottom_field_flag = " << h.bottom_field_flag << "\n";
  o << "idr_pic_id = " << h.idr_pic_id << "\n";
  o << "pic_order_cnt_lsb = " << h.pic_order_cnt_lsb << "\n";
  o << "delta_pic_order_cnt_bottom = " << h.delta_pic_order_cnt_bottom << "\n";
  o << "delta_pic_order_cnt[0] = " << h.delta_pic_order_cnt[0] << "\n";
  o << "delta_pic_order_cnt[1] = " << h.delta_pic_order_cnt[1] << "\n";
  o << "no_output_of_prior_pics_flag = " << h.no_output_of_prior_pics_flag << "\n";
  o << "long_term_reference_flag = " << h.long_term_reference_flag << "\n";
  o << "adaptive_ref_pic_marking_mode_flag = " << h.adaptive_ref_pic_marking_mode_flag << "\n";
  // The meaning of arg1 depends on op, while arg2 is always a long-term frame index. Operation 3
  // uses both and so prints two lines after its own; operation 5 takes no argument and prints only
  // itself.
  for (int i = 0; i < h.mmco_count; ++i) {
    const vyn_h264_mmco& m = h.mmco[i];
    o << "memory_management_control_operation = " << m.op << "\n";
    if (m.op == 1 || m.op == 3) o << "difference_of_pic_nums_minus1 = " << m.arg1 << "\n";
    if (m.op == 2) o << "long_term_pic_num = " << m.arg1 << "\n";
    if (m.op == 3 || m.op == 6) o << "long_term_frame_idx = " << m.arg2 << "\n";
    if (m.op == 4) o << "max_long_term_frame_idx_plus1 = " << m.arg1 << "\n";
  }
}

}  // namespace

// Groups units into access units, keeping start codes so each result can be split again. For
// example, SPS, PPS, IDR slice, then a slice with a new frame_num gives two access units: the
// first three units, then the last.
std::vector<std::vector<uint8_t>> splitAccessUnits(const std::vector<uint8_t>& stream) {
  auto shadow = std::make_unique<vyn_h264_state>();
  vyn_h264_init(shadow.get());
  auto pic = std::make_unique<vyn_h264_pic>();
  std::vector<Bytes> aus;
  Bytes cur;
  // True once the current access unit holds a slice. Until then last, last_type and last_ref are
  // not consulted.
  bool have_slice = false;
  vyn_h264_slice_hdr last{};
  int last_type = 0, last_ref = 0;
  for (const Bytes& unit : splitNals(stream)) {
    int header = 0;
    vyn_h264_bits b = payload(unit, &header);
    int type = header & 0x1f, ref = (header >> 5) & 3;
    bool begins = false;
    if (type == 7 || type == 8) {
      // Parameter sets only: the shadow state stores them and takes no slot.
      vyn_h264_decode_au(shadow.get(), unit.data(), static_cast<uint32_t>(unit.size()), pic.get());
      // A parameter set after a slice opens the next access unit, while several in a row before
      // the first slice stay together.
      begins = have_slice;
    } else if (type == 6 || type == 9 || (type >= 14 && type <= 18)) {
      begins = have_slice;
    } else if (type == 1 || type == 5) {
      vyn_h264_slice_hdr h{};
      bool ok = parse_slice(shadow.get(), &b, type, ref, &h) == 0;
      // The !ok test comes first so that newPicture never indexes with ids from a failed parse. A
      // slice that cannot be parsed after another slice gets its own access unit.
      if (have_slice && (!ok || newPicture(*shadow, last, last_type, last_ref, h, type, ref)))
        begins = true;
      // Updated for each slice, so the comparison is with the slice just before, not the first of
      // the picture.
      last = h;
      last_type = type;
      last_ref = ref;
    }
    // The flush precedes the append below, so the unit that triggered the cut becomes the first of
    // the new access unit.
    if (begins && !cur.empty()) {
      aus.push_back(cur);
      cur.clear();
      have_slice = false;
    }
    if (type == 1 || type == 5) have_slice = true;
    cur.insert(cur.end(), unit.begin(), unit.end());
  }
  // The last access unit has no successor to trigger its flush.
  if (!cur.empty()) aus.push_back(cur);
  return aus;
}

// Writes the trace to o and returns the number of access units that decoded with result 0. Access
// units are numbered by n whether or not they decode, pictures only on success, so the two
// counters can drift apart.
int traceH264(const std::vector<uint8_t>& stream, std::ostream& o) {
  auto st = std::make_unique<vyn_h264_state>();
  vyn_h264_init(st.get());
  auto pic = std::make_unique<vyn_h264_pic>();
  int pictures = 0;
  int n = 0;
  for (const Bytes& au : splitAccessUnits(stream)) {
    // Decoding comes before printing, so the parameter sets of this access unit are already stored
    // when its units are looked up below.
    int r = vyn_h264_decode_au(st.get(), au.data(), static_cast<uint32_t>(au.size()), pic.get());
    o << "au " << n++ << " result " << r << " error " << st->error << "\n";
    for (const Bytes& unit : splitNals(au)) {
      int header = 0;
      vyn_h264_bits b = payload(unit, &header);
      int type = header & 0x1f;
      if (type == 7) {
        // Skips the three bytes ahead of the SPS id: profile, constraint flags and level. A PPS
        // begins directly with its id, so that branch skips nothing.
        br_u(&b, 24);
        uint32_t id = static_cast<uint32_t>(br_ue(&b));
        // Being unsigned, id needs only the upper bound check, as a negative value would wrap to a
        // large one. Ids without a stored set print nothing.
        if (id < VYN_H264_MAX_SPS && st->sps[id].present) printSps(st->sps[id], id, o);
      } else if (type == 8) {
        uint32_t id = static_cast<uint32_t>(br_ue(&b));
        if (id < VYN_H264_MAX_PPS && st->pps[id].present) printPps(st->pps[id], id, o);
      } else if (type == 1 || type == 5) {
        vyn_h264_slice_hdr h{};
        if (parse_slice(st.get(), &b, type, (header >> 5) & 3, &h) == 0) printSlice(h, o);
      }
    }
    // A failed access unit still has its result and unit lines, but no picture lines, and pic is
    // not read.
    if (r != 0) continue;
    o << "pic " << pictures++ << " idr " << pic->idr << " ref_idc " << pic->nal_ref_idc << " type "
      << pic->slice_type << " frame_num " << pic->frame_num << " top " << pic->top_poc
      << " bottom " << pic->bottom_poc << " slot " << pic->slot << " width " << pic->width
      << " height " << pic->height << " slices " << pic->slice_count << " refs " << pic->ref_count
      << "\n";
    for (int i = 0; i < pic->ref_count; ++i) {
      const nv_ref_frame& f = pic->params.refs[i];
      // The cast makes the flag print as a number even if its type is character-sized.
      o << "ref " << i << " slot " << f.slot << " long_term " << int(f.long_term) << " idx "
        << f.frame_idx << " top " << f.top_poc << " bottom " << f.bottom_poc << "\n";
    }
    // A non-reference picture's slot is handed back once its lines are written; this loop releases
    // no slot for reference pictures, which later pictures may still refer to.
    if (pic->nal_ref_idc == 0) vyn_h264_release_slot(st.get(), static_cast<unsigned>(pic->slot));
  }
  return pictures;
}

}  // namespace vyn::test
