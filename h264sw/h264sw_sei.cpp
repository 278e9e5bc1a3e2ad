/*
 * Parses one SEI message per call. The entry point at the end reads type and size from the
 * caller's reader, then gives decodePayload a second reader that covers just the payload. The
 * switch there fills the union member of that type; buffering period and picture timing have
 * functions of their own because their field widths come from the HRD parameters. A failed read or
 * range check returns false up the chain and becomes H264SW_NOK. The message is zeroed first, so a
 * field the syntax leaves out reads as 0.
 */
#include "h264sw_sei.h"

#include <string.h>

#include "h264sw_vlc.h"

namespace {

// Reads n bits (0 to 32) into *out, which is left untouched on failure. A width of 0 yields 0 and
// consumes nothing, so zero-length fields need no special case at the caller.
bool bits(h264swBitReader* r, uint32_t n, uint32_t* out) {
  if (n == 0) {
    *out = 0;
    return true;
  }
  uint32_t v;
  // h264swGetBits reports the end of the data through its return value, which a full 32-bit field
  // could equal. Such a field is therefore peeked, and the status of the flush tells whether the
  // bits were there.
  if (n == 32) {
    v = h264swShowBits32(r);
    if (h264swFlushBits(r, 32) != H264SW_OK) return false;
  } else {
    v = h264swGetBits(r, n);
    if (v == H264SW_END_OF_STREAM) return false;
  }
  *out = v;
  return true;
}
bool skip(h264swBitReader* r, uint32_t n) {
  uint32_t v;
  return bits(r, n, &v);
}
using h264sw_syntax::se;
using h264sw_syntax::ue;

// The NAL parameters win when both sets are present. Null means there is no VUI or neither set is
// in it; picTiming then skips the two delays and uses its default offset length.
const h264swHrdParameters* hrdOf(const h264swSeqParamSet* sps) {
  if (!sps || !sps->vui_parameters) return nullptr;
  const h264swVuiParameters* v = sps->vui_parameters;
  if (v->nal_hrd_parameters_present_flag) return &v->nal_hrd_parameters;
  if (v->vcl_hrd_parameters_present_flag) return &v->vcl_hrd_parameters;
  return nullptr;
}

// Without VUI the lengths of the delay fields are unknown, so the message fails. With VUI but
// neither HRD set, the id is the whole payload.
bool bufferingPeriod(h264swBitReader* r, const h264swSeqParamSet* sps, h264swSeiMessage* m) {
  auto& b = m->u.bufferingPeriod;
  if (!ue(r, &b.seq_parameter_set_id) || b.seq_parameter_set_id > 31) return false;
  if (!sps || !sps->vui_parameters) return false;
  const h264swVuiParameters* v = sps->vui_parameters;
  if (v->nal_hrd_parameters_present_flag) {
    const h264swHrdParameters& h = v->nal_hrd_parameters;
    // Delay and offset alternate for each entry and share one length. The loop counts on cpb_cnt
    // being at most H264SW_MAX_CPB_CNT, the size of the target arrays.
    for (uint32_t i = 0; i < h.cpb_cnt; ++i)
      if (!bits(r, h.initial_cpb_removal_delay_length, &b.nal_initial_cpb_removal_delay[i]) ||
          !bits(r, h.initial_cpb_removal_delay_length, &b.nal_initial_cpb_removal_delay_offset[i]))
        return false;
  }
  if (v->vcl_hrd_parameters_present_flag) {
    const h264swHrdParameters& h = v->vcl_hrd_parameters;
    for (uint32_t i = 0; i < h.cpb_cnt; ++i)
      if (!bits(r, h.initial_cpb_removal_delay_length, &b.vcl_initial_cpb_removal_delay[i]) ||
          !bits(r, h.initial_cpb_removal_delay_length, &b.vcl_initial_cpb_removal_delay_offset[i]))
        return false;
  }
  return true;
}

bool picTiming(h264swBitReader* r, const h264swSeqParamSet* sps, h264swSeiMessage* m) {
  auto& t = m->u.picTiming;
  if (!sps || !sps->vui_parameters) return false;
  const h264swVuiParameters* v = sps->vui_parameters;
  const h264swHrdParameters* h = hrdOf(sps);
  if (h && (!bits(r, h->cpb_removal_delay_length, &t.cpb_removal_delay) ||
            !bits(r, h->dpb_output_delay_length, &t.dpb_output_delay)))
    return false;
  if (!v->pic_struct_present_flag) return true;
  // Number of clock timestamps for pic_struct 0 to 8. The largest entry equals
  // H264SW_MAX_CLOCK_TS, so t.clock must grow with any larger value put here. The range check on
  // the next line also keeps the index inside this table.
  static constexpr uint32_t kNumClockTs[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};
  if (!bits(r, 4, &t.pic_struct) || t.pic_struct > 8) return false;
  const uint32_t offsetLen = h ? h->time_offset_length : 24;
  for (uint32_t i = 0; i < kNumClockTs[t.pic_struct]; ++i) {
    h264swClockTimestamp& c = t.clock[i];
    if (!bits(r, 1, &c.clock_timestamp_flag)) return false;
    if (!c.clock_timestamp_flag) continue;
    if (!bits(r, 2, &c.ct_type) || !bits(r, 1, &c.nuit_field_based_flag) ||
        !bits(r, 5, &c.counting_type) || !bits(r, 1, &c.full_timestamp_flag) ||
        !bits(r, 1, &c.discontinuity_flag) || !bits(r, 1, &c.cnt_dropped_flag) ||
        !bits(r, 8, &c.n_frames))
      return false;
    // A full timestamp has all three values without flags. Otherwise each value has a flag before
    // it and the chain stops at the first 0: minutes can follow only seconds, and hours only
    // minutes. Values not sent stay 0.
    if (c.full_timestamp_flag) {
      if (!bits(r, 6, &c.seconds_value) || !bits(r, 6, &c.minutes_value) ||
          !bits(r, 5, &c.hours_value))
        return false;
    } else {
      uint32_t flag;
      if (!bits(r, 1, &flag)) return false;
      if (flag) {
        if (!bits(r, 6, &c.seconds_value) || !bits(r, 1, &flag)) return false;
        if (flag) {
          if (!bits(r, 6, &c.minutes_value) || !bits(r, 1, &flag)) return false;
          if (flag && !bits(r, 5, &c.hours_value)) return false;
        }
      }
    }
    // The fields are wider than their ranges: 6 bits reach 63 and 5 bits reach 31.
    if (c.seconds_value > 59 || c.minutes_value > 59 || c.hours_value > 23) return false;
    if (offsetLen > 0) {
      uint32_t raw;
      if (!bits(r, offsetLen, &raw)) return false;
      // A two's complement number of offsetLen bits.
      int64_t value = raw;
      // With 24 bits, raw 0xFFFFFF has its top bit set and becomes 16777215 - 16777216 = -1, while
      // 0x7FFFFF stays positive. The full 32-bit width is converted by the cast below instead.
      if (offsetLen < 32 && (raw >> (offsetLen - 1)) & 1) value -= int64_t{1} << offsetLen;
      if (offsetLen == 32) value = static_cast<int32_t>(raw);
      c.time_offset = static_cast<int32_t>(value);
    }
  }
  return true;
}

// Runs on the payload's own reader and does not require it to be used up; the caller steps over
// whatever is left.
bool decodePayload(h264swBitReader* r, const h264swSeqParamSet* sps, uint32_t numSliceGroups,
                   h264swSeiMessage* m) {
  uint32_t v;
  int32_t s;
  switch (m->payloadType) {
    case 0:
      return bufferingPeriod(r, sps, m);
    case 1:
      return picTiming(r, sps, m);
    case 2: {
      auto& p = m->u.panScanRect;
      if (!ue(r, &p.pan_scan_rect_id) || !bits(r, 1, &p.pan_scan_rect_cancel_flag)) return false;
      if (p.pan_scan_rect_cancel_flag) return true;
      // The count is checked before the loop because it bounds the writes into the four rectangle
      // arrays; a coded 2 means three rectangles, the most they hold.
      if (!ue(r, &p.pan_scan_cnt_minus1) || p.pan_scan_cnt_minus1 >= H264SW_MAX_PAN_SCAN_RECTS)
        return false;
      for (uint32_t i = 0; i <= p.pan_scan_cnt_minus1; ++i)
        if (!se(r, &p.left[i]) || !se(r, &p.right[i]) || !se(r, &p.top[i]) ||
            !se(r, &p.bottom[i]))
          return false;
      return ue(r, &p.pan_scan_rect_repetition_period) && p.pan_scan_rect_repetition_period <= 16384;
    }
    case 3:
      for (uint32_t i = 0; i < m->payloadSize; ++i)
        if (!bits(r, 8, &v) || v != 0xFF) return false;
      return true;
    // Decodes just the country code, with its extension byte when the code is 0xFF. The user data
    // after it is reached through msg->payload and payloadSize.
    case 4: {
      auto& u = m->u.userDataRegistered;
      if (m->payloadSize < 1 || !bits(r, 8, &u.itu_t_t35_country_code)) return false;
      if (u.itu_t_t35_country_code == 0xFF &&
          (m->payloadSize < 2 || !bits(r, 8, &u.itu_t_t35_country_code_extension_byte)))
        return false;
      return true;
    }
    case 5:
      if (m->payloadSize < 16) return false;
      for (uint32_t i = 0; i < 16; ++i) {
        if (!bits(r, 8, &v)) return false;
        m->u.userDataUnregistered.uuid_iso_iec_11578[i] = static_cast<uint8_t>(v);
      }
      return true;
    case 6: {
      auto& p = m->u.recoveryPoint;
      return ue(r, &p.recovery_frame_cnt) && bits(r, 1, &p.exact_match_flag) &&
             bits(r, 1, &p.broken_link_flag) && bits(r, 2, &p.changing_slice_group_idc);
    }
    case 7: {
      auto& p = m->u.decRefPicMarkingRepetition;
      return bits(r, 1, &p.original_idr_flag) && ue(r, &p.original_frame_num);
    }
    case 9: {
      auto& p = m->u.sceneInfo;
      if (!bits(r, 1, &p.scene_info_present_flag)) return false;
      if (!p.scene_info_present_flag) return true;
      if (!ue(r, &p.scene_id) || !ue(r, &p.scene_transition_type)) return false;
      return p.scene_transition_type <= 3 || ue(r, &p.second_scene_id);
    }
    case 10: {
      auto& p = m->u.subSeqInfo;
      if (!ue(r, &p.sub_seq_layer_num) || !ue(r, &p.sub_seq_id) ||
          !bits(r, 1, &p.first_ref_pic_flag) || !bits(r, 1, &p.leading_non_ref_pic_flag) ||
          !bits(r, 1, &p.last_pic_flag) || !bits(r, 1, &p.sub_seq_frame_num_flag))
        return false;
      return !p.sub_seq_frame_num_flag || ue(r, &p.sub_seq_frame_num);
    }
    case 11: {
      if (!ue(r, &v)) return false;
      m->u.subSeqLayerCharacteristics.num_sub_seq_layers = v + 1;
      // The layer data is checked for presence but not stored. With a 64-bit counter, i <= v can
      // become false even for v = 0xFFFFFFFF; a count too large for the payload ends earlier, at
      // the first failed read.
      for (uint64_t i = 0; i <= v; ++i)
        if (!skip(r, 1) || !skip(r, 16) || !skip(r, 16)) return false;
      return true;
    }
    case 12: {
      auto& p = m->u.subSeqCharacteristics;
      if (!ue(r, &p.sub_seq_layer_num) || !ue(r, &p.sub_seq_id) || !bits(r, 1, &p.duration_flag))
        return false;
      if (p.duration_flag && !bits(r, 32, &p.sub_seq_duration)) return false;
      if (!bits(r, 1, &p.average_rate_flag)) return false;
      if (p.average_rate_flag && (!skip(r, 1) || !skip(r, 16) || !skip(r, 16))) return false;
      if (!ue(r, &p.num_referenced_subseqs)) return false;
      for (uint64_t i = 0; i < p.num_referenced_subseqs; ++i)
        if (!ue(r, &v) || !ue(r, &v) || !skip(r, 1)) return false;
      return true;
    }
    case 13:
      return ue(r, &m->u.fullFrameFreeze.full_frame_freeze_repetition_period) &&
             m->u.fullFrameFreeze.full_frame_freeze_repetition_period <= 16384;
    case 14:
      return true;
    case 15:
      return ue(r, &m->u.fullFrameSnapshot.snapshot_id);
    case 16:
      return ue(r, &m->u.progressiveRefinement.progressive_refinement_id) &&
             ue(r, &m->u.progressiveRefinement.num_refinement_steps_minus1);
    case 17:
      // Shares the union member of type 16; the step count stays 0 here.
      return ue(r, &m->u.progressiveRefinement.progressive_refinement_id);
    case 18: {
      auto& p = m->u.motionConstrainedSliceGroupSet;
      if (!ue(r, &p.num_slice_groups_in_set_minus1) ||
          p.num_slice_groups_in_set_minus1 >= H264SW_MAX_SLICE_GROUPS)
        return false;
      // The smallest width that can number all slice groups: 3 groups need 2 bits, 8 need 3. Two
      // bits can also code the value 3, hence the check of v against numSliceGroups. With 0 or 1
      // groups the width is 0 and no ids are read.
      uint32_t idBits = 0;
      while (numSliceGroups > 1 && (1u << idBits) < numSliceGroups) ++idBits;
      if (idBits > 0)
        for (uint32_t i = 0; i <= p.num_slice_groups_in_set_minus1; ++i)
          if (!bits(r, idBits, &v) || v >= numSliceGroups) return false;
      if (!bits(r, 1, &p.exact_match_flag) || !bits(r, 1, &p.pan_scan_rect_flag)) return false;
      return !p.pan_scan_rect_flag || ue(r, &p.pan_scan_rect_id);
    }
    default:
      (void)s;
      // Type 8 lands here as well as the types above 18.
      return true;  // kept as raw bytes
  }
}

}  // namespace

uint32_t h264swDecodeSeiMessage(h264swBitReader* r, const h264swSeqParamSet* sps,
                                uint32_t numSliceGroups, h264swSeiMessage* msg) {
  memset(msg, 0, sizeof(*msg));
  if (!h264swIsByteAligned(r)) return H264SW_NOK;
  uint32_t byte;
  uint64_t type = 0, size = 0;
  // Type and size are each a run of 0xFF bytes plus a last smaller byte, all added up: FF FF 05
  // gives 255 + 255 + 5 = 515. The cap stops a long run of 0xFF well before the sum outgrows 32
  // bits.
  do {
    if (!bits(r, 8, &byte)) return H264SW_NOK;
    type += byte;
  } while (byte == 0xFF && type < 0xFFFFFF);
  do {
    if (!bits(r, 8, &byte)) return H264SW_NOK;
    size += byte;
  } while (byte == 0xFF && size < 0xFFFFFF);
  // A size that still ends in 0xFF left the loop at the cap, without its closing byte.
  if (byte == 0xFF) return H264SW_NOK;
  // Keeps the payload inside the caller's data before a pointer to it is handed out. The pointer
  // is valid only as long as that buffer.
  if (size > h264swBitsLeft(r) / 8) return H264SW_NOK;
  msg->payloadType = static_cast<uint32_t>(type);
  msg->payloadSize = static_cast<uint32_t>(size);
  msg->payload = r->strmCurrPos;
  // The payload is parsed on a reader of its own, so that no field reaches past it.
  h264swBitReader sub;
  h264swInitBitReader(&sub, r->strmCurrPos, msg->payloadSize);
  const bool ok = decodePayload(&sub, sps, numSliceGroups, msg);
  // Done whether or not the payload decoded, so after a bad payload the caller can go on with the
  // next message; type, size and raw pointer are set in that case too. A failure in the header
  // returns earlier and does not skip anything.
  h264swFlushBits(r, msg->payloadSize * 8);
  return ok ? H264SW_OK : H264SW_NOK;
}
