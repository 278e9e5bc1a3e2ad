/*
 * Parses slice headers against their parameter sets and derives the picture order count. The
 * h264swCheck functions peek at single fields on a copy of the bit reader, so they can run before
 * the full decode and leave the caller's position alone; on failure they do not write their
 * output. h264swDecodeSliceHeader then consumes the header and checks ranges as it goes. Its
 * result feeds h264swDecodePicOrderCnt, which carries state from picture to picture and so must
 * see pictures in decoding order.
 */
#include "h264sw_slice_header.h"

#include <string.h>

#include "h264sw_vlc.h"

namespace {

using h264sw_syntax::bits;
using h264sw_syntax::se;
using h264sw_syntax::ue;

// Turns a modulus from the SPS back into the width of its field: maxFrameNum 16 gives 4 bits. The
// bound of 31 keeps the shift defined.
uint32_t log2Of(uint32_t powerOfTwo) {
  uint32_t n = 0;
  while (n < 31 && (1u << n) < powerOfTwo) ++n;
  return n;
}

// The fields in front of the reference list commands, as far as the peeks need them.
struct Prefix {
  uint32_t first_mb_in_slice, slice_type, pic_parameter_set_id, frame_num, idr_pic_id;
  uint32_t pic_order_cnt_lsb;
  int32_t delta_pic_order_cnt_bottom;
  int32_t delta_pic_order_cnt[2];
  uint32_t redundant_pic_cnt;
};

// Listed in bitstream order. parsePrefix tests for equality after each group of fields, so a new
// stop needs its own return at the matching place.
enum class Upto { PpsId, FrameNum, IdrPicId, Poc, Redundant };

// Parses from the reader's position up to and including `upto`. `picOrderPresent` and
// `redundantPresent` stand in for the PPS flags.
bool parsePrefix(h264swBitReader* r, Upto upto, uint32_t maxFrameNum,
                 const h264swSeqParamSet* sps, uint32_t nalUnitType, bool picOrderPresent,
                 bool redundantPresent, Prefix* p) {
  // Fields the stream does not carry, or that lie beyond `upto`, read as 0.
  memset(p, 0, sizeof(*p));
  if (!ue(r, &p->first_mb_in_slice) || !ue(r, &p->slice_type) ||
      !ue(r, &p->pic_parameter_set_id))
    return false;
  if (upto == Upto::PpsId) return true;
  if (!bits(r, log2Of(maxFrameNum), &p->frame_num)) return false;
  if (upto == Upto::FrameNum) return true;
  if (nalUnitType == H264SW_NAL_CODED_SLICE_IDR && !ue(r, &p->idr_pic_id)) return false;
  if (upto == Upto::IdrPicId) return true;
  // `sps` is first read here, so callers that stop at IdrPicId or earlier may pass null.
  if (sps->pic_order_cnt_type == 0) {
    if (!bits(r, log2Of(sps->maxPicOrderCntLsb), &p->pic_order_cnt_lsb)) return false;
    if (picOrderPresent && !se(r, &p->delta_pic_order_cnt_bottom)) return false;
  } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    if (!se(r, &p->delta_pic_order_cnt[0])) return false;
    if (picOrderPresent && !se(r, &p->delta_pic_order_cnt[1])) return false;
  }
  if (upto == Upto::Poc) return true;
  if (redundantPresent && !ue(r, &p->redundant_pic_cnt)) return false;
  return true;
}

bool decodeReordering(h264swBitReader* r, h264swRefPicListReordering* rr, uint32_t maxFrameNum,
                      uint32_t numRefIdxActive) {
  if (!bits(r, 1, &rr->ref_pic_list_reordering_flag_l0)) return false;
  if (!rr->ref_pic_list_reordering_flag_l0) return true;
  for (uint32_t i = 0;; ++i) {
    // At most num_ref_idx_l0_active commands, then the closing 3.
    if (i > numRefIdxActive) return false;
    h264swRefPicListReorderingCmd* c = &rr->command[i];
    uint32_t idc;
    if (!ue(r, &idc) || idc > 3) return false;
    c->reordering_of_pic_nums_idc = idc;
    // A set flag promises at least one command, so a closing 3 in first place is an error.
    if (idc == 3) return i > 0;
    uint32_t v;
    if (!ue(r, &v)) return false;
    if (idc < 2) {
      if (v >= maxFrameNum) return false;  // abs_diff_pic_num_minus1, checked before the + 1
      c->abs_diff_pic_num = v + 1;
    } else {
      c->long_term_pic_num = v;
    }
  }
}

bool decodeMarking(h264swBitReader* r, h264swDecRefPicMarking* m, const h264swSeqParamSet* sps,
                   bool idr) {
  if (idr) {
    if (!bits(r, 1, &m->no_output_of_prior_pics_flag) ||
        !bits(r, 1, &m->long_term_reference_flag))
      return false;
    // A long-term IDR picture needs a reference frame to occupy.
    return !(m->long_term_reference_flag && sps->num_ref_frames == 0);
  }
  if (!bits(r, 1, &m->adaptive_ref_pic_marking_mode_flag)) return false;
  if (!m->adaptive_ref_pic_marking_mode_flag) return true;
  uint32_t count1to3 = 0, count4 = 0, count5 = 0, count6 = 0;
  for (uint32_t i = 0;; ++i) {
    // Bounds the writes to `operation`. With num_ref_frames 1, entries 0 to 4 may be used, the
    // closing 0 included.
    if (i > 2 * sps->num_ref_frames + 2) return false;
    h264swMmcoCmd* c = &m->operation[i];
    uint32_t op;
    if (!ue(r, &op) || op > 6) return false;
    c->memory_management_control_operation = op;
    if (op == 0) break;
    uint32_t v;
    if (op == 1 || op == 3) {
      // difference_of_pic_nums_minus1, checked before the + 1 (the all-ones code would wrap).
      if (!ue(r, &v) || v == 0xFFFFFFFFu) return false;
      c->difference_of_pic_nums = v + 1;
    }
    // Operation 3 carries two values, the picture number difference and then the long-term index,
    // so the order of these reads follows the bitstream.
    if (op == 2 && !ue(r, &c->long_term_pic_num)) return false;
    if ((op == 3 || op == 6) && !ue(r, &c->long_term_frame_idx)) return false;
    if (op == 4) {
      if (!ue(r, &v) || v > sps->num_ref_frames) return false;
      // The coded value is the highest allowed index plus one: 3 allows indices 0 to 2, and 0
      // allows no long-term frames.
      c->max_long_term_frame_idx = v == 0 ? H264SW_NO_LONG_TERM_FRAME_INDICES : v - 1;
    }
    if (op <= 3) ++count1to3;
    if (op == 4) ++count4;
    if (op == 5) ++count5;
    if (op == 6) ++count6;
  }
  // Operation 5 drops all reference pictures, so it may not be combined with 1 to 3, which act on
  // single pictures.
  if (count4 > 1 || count5 > 1 || count6 > 1 || (count5 && count1to3)) return false;
  return true;
}

}  // namespace

// `pps` must be the set the slice names and `sps` the one it refers to, since both decide which
// fields are present and how wide they are. Absent fields stay 0 from the memset. On H264SW_NOK
// the header is only partly filled.
uint32_t h264swDecodeSliceHeader(h264swBitReader* r, h264swSliceHeader* sh,
                                 const h264swSeqParamSet* sps, const h264swPicParamSet* pps,
                                 const h264swNalHeader* nal) {
  memset(sh, 0, sizeof(*sh));
  const bool idr = nal->nalUnitType == H264SW_NAL_CODED_SLICE_IDR;
  const uint32_t picSize = sps->pic_width_in_mbs * sps->pic_height_in_mbs;
  uint32_t v;
  int32_t s;

  if (!ue(r, &sh->first_mb_in_slice) || sh->first_mb_in_slice >= picSize) return H264SW_NOK;
  if (!ue(r, &sh->slice_type)) return H264SW_NOK;
  // Only P (0, 5) and I (2, 7) slices pass; 5 and 7 also state that the whole picture has that
  // type.
  if (sh->slice_type != 0 && sh->slice_type != 2 && sh->slice_type != 5 && sh->slice_type != 7)
    return H264SW_NOK;
  const bool pSlice = h264swIsPSlice(sh->slice_type);
  // An IDR picture cannot predict from earlier pictures, and a P slice needs at least one
  // reference frame.
  if (pSlice && (idr || sps->num_ref_frames == 0)) return H264SW_NOK;

  if (!ue(r, &sh->pic_parameter_set_id) || sh->pic_parameter_set_id != pps->pic_parameter_set_id)
    return H264SW_NOK;
  if (!bits(r, log2Of(sps->maxFrameNum), &sh->frame_num)) return H264SW_NOK;
  if (idr && sh->frame_num != 0) return H264SW_NOK;
  if (idr && (!ue(r, &sh->idr_pic_id) || sh->idr_pic_id > 65535)) return H264SW_NOK;

  if (sps->pic_order_cnt_type == 0) {
    if (!bits(r, log2Of(sps->maxPicOrderCntLsb), &sh->pic_order_cnt_lsb)) return H264SW_NOK;
    if (pps->pic_order_present_flag && !se(r, &sh->delta_pic_order_cnt_bottom))
      return H264SW_NOK;
    if (idr) {
      // The order count of an IDR picture, the smaller of its two fields' counts, must be 0. An
      // lsb of 2 with a bottom delta of -2 passes; the same lsb with delta 0 is refused.
      int64_t lsb = sh->pic_order_cnt_lsb;
      int64_t bottom = lsb + sh->delta_pic_order_cnt_bottom;
      if (sh->pic_order_cnt_lsb > sps->maxPicOrderCntLsb / 2 || (lsb < bottom ? lsb : bottom) != 0)
        return H264SW_NOK;
    }
  } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    if (!se(r, &sh->delta_pic_order_cnt[0])) return H264SW_NOK;
    if (pps->pic_order_present_flag && !se(r, &sh->delta_pic_order_cnt[1])) return H264SW_NOK;
    if (idr) {
      // The same rule for type 1, where the bottom field adds the SPS offset and the second delta
      // to the top.
      int64_t top = sh->delta_pic_order_cnt[0];
      int64_t bottom = top + sps->offset_for_top_to_bottom_field + sh->delta_pic_order_cnt[1];
      if ((top < bottom ? top : bottom) != 0) return H264SW_NOK;
    }
  }
  if (pps->redundant_pic_cnt_present_flag &&
      (!ue(r, &sh->redundant_pic_cnt) || sh->redundant_pic_cnt > 127))
    return H264SW_NOK;

  if (pSlice) {
    if (!bits(r, 1, &sh->num_ref_idx_active_override_flag)) return H264SW_NOK;
    if (sh->num_ref_idx_active_override_flag) {
      if (!ue(r, &v) || v > 15) return H264SW_NOK;
      sh->num_ref_idx_l0_active = v + 1;
    } else {
      // The limit is 16 for frames, so the PPS default is held to the same bound as the override
      // above.
      if (pps->num_ref_idx_l0_active > 16) return H264SW_NOK;
      sh->num_ref_idx_l0_active = pps->num_ref_idx_l0_active;
    }
    if (!decodeReordering(r, &sh->ref_pic_list_reordering, sps->maxFrameNum,
                          sh->num_ref_idx_l0_active))
      return H264SW_NOK;
  }
  // Marking commands are present only in reference pictures; for others the structure stays zero.
  if (nal->nalRefIdc != 0 && !decodeMarking(r, &sh->dec_ref_pic_marking, sps, idr))
    return H264SW_NOK;

  if (!se(r, &sh->slice_qp_delta)) return H264SW_NOK;
  // Summed in 64 bits because the delta is still unchecked and could overflow 32.
  int64_t qp = int64_t{pps->pic_init_qp} + sh->slice_qp_delta;
  if (qp < 0 || qp > 51) return H264SW_NOK;

  if (pps->deblocking_filter_control_present_flag) {
    if (!ue(r, &sh->disable_deblocking_filter_idc) || sh->disable_deblocking_filter_idc > 2)
      return H264SW_NOK;
    // With the filter off (1) the offsets are not in the stream and stay 0. Otherwise they are
    // coded in halves, so the stored range is -12 to 12.
    if (sh->disable_deblocking_filter_idc != 1) {
      if (!se(r, &s) || s < -6 || s > 6) return H264SW_NOK;
      sh->slice_alpha_c0_offset = 2 * s;
      if (!se(r, &s) || s < -6 || s > 6) return H264SW_NOK;
      sh->slice_beta_offset = 2 * s;
    }
  }
  if (pps->num_slice_groups > 1 && pps->slice_group_map_type >= 3 &&
      pps->slice_group_map_type <= 5) {
    const uint32_t rate = pps->slice_group_change_rate;
    // The cycle count that covers the picture, rounded up. 396 macroblocks at rate 50 give 8, so
    // values 0 to 8 need 4 bits; the values 9 to 15 that also fit are refused.
    const uint32_t maxCycle = (picSize + rate - 1) / rate;
    uint32_t n = 0;  // Ceil(Log2(maxCycle + 1))
    while ((uint64_t{1} << n) < uint64_t{maxCycle} + 1) ++n;
    if (!bits(r, n, &sh->slice_group_change_cycle) || sh->slice_group_change_cycle > maxCycle)
      return H264SW_NOK;
  }
  return H264SW_OK;
}

// The first peek to make, as it needs no parameter set; the 16 is a filler that parsePrefix does
// not reach.
uint32_t h264swCheckPpsId(const h264swBitReader* r, uint32_t* ppsId) {
  h264swBitReader copy = *r;
  Prefix p;
  if (!parsePrefix(&copy, Upto::PpsId, 16, nullptr, 0, false, false, &p) ||
      p.pic_parameter_set_id > 255)
    return H264SW_NOK;
  *ppsId = p.pic_parameter_set_id;
  return H264SW_OK;
}

uint32_t h264swCheckFrameNum(const h264swBitReader* r, uint32_t maxFrameNum, uint32_t* frameNum) {
  h264swBitReader copy = *r;
  Prefix p;
  if (!parsePrefix(&copy, Upto::FrameNum, maxFrameNum, nullptr, 0, false, false, &p))
    return H264SW_NOK;
  *frameNum = p.frame_num;
  return H264SW_OK;
}

uint32_t h264swCheckIdrPicId(const h264swBitReader* r, uint32_t maxFrameNum,
                             uint32_t nalUnitType, uint32_t* idrPicId) {
  if (nalUnitType != H264SW_NAL_CODED_SLICE_IDR) return H264SW_NOK;
  h264swBitReader copy = *r;
  Prefix p;
  if (!parsePrefix(&copy, Upto::IdrPicId, maxFrameNum, nullptr, nalUnitType, false, false, &p))
    return H264SW_NOK;
  *idrPicId = p.idr_pic_id;
  return H264SW_OK;
}

uint32_t h264swCheckPicOrderCntLsb(const h264swBitReader* r, const h264swSeqParamSet* sps,
                                   uint32_t nalUnitType, uint32_t* lsb) {
  h264swBitReader copy = *r;
  Prefix p;
  if (sps->pic_order_cnt_type != 0 ||
      !parsePrefix(&copy, Upto::Poc, sps->maxFrameNum, sps, nalUnitType, false, false, &p))
    return H264SW_NOK;
  *lsb = p.pic_order_cnt_lsb;
  return H264SW_OK;
}

// Assumes that the PPS has pic_order_present_flag set. Without it the field is absent and the bits
// read here belong to the next one.
uint32_t h264swCheckDeltaPicOrderCntBottom(const h264swBitReader* r, const h264swSeqParamSet* sps,
                                           uint32_t nalUnitType, int32_t* delta) {
  h264swBitReader copy = *r;
  Prefix p;
  if (sps->pic_order_cnt_type != 0 ||
      !parsePrefix(&copy, Upto::Poc, sps->maxFrameNum, sps, nalUnitType, true, false, &p))
    return H264SW_NOK;
  *delta = p.delta_pic_order_cnt_bottom;
  return H264SW_OK;
}

uint32_t h264swCheckDeltaPicOrderCnt(const h264swBitReader* r, const h264swSeqParamSet* sps,
                                     uint32_t nalUnitType, uint32_t picOrderPresentFlag,
                                     int32_t* delta) {
  h264swBitReader copy = *r;
  Prefix p;
  if (sps->pic_order_cnt_type != 1 || sps->delta_pic_order_always_zero_flag ||
      !parsePrefix(&copy, Upto::Poc, sps->maxFrameNum, sps, nalUnitType, picOrderPresentFlag != 0,
                   false, &p))
    return H264SW_NOK;
  // `delta` needs room for two entries only when the flag is set; otherwise delta[1] keeps the
  // caller's value.
  delta[0] = p.delta_pic_order_cnt[0];
  if (picOrderPresentFlag) delta[1] = p.delta_pic_order_cnt[1];
  return H264SW_OK;
}

uint32_t h264swCheckRedundantPicCnt(const h264swBitReader* r, const h264swSeqParamSet* sps,
                                    const h264swPicParamSet* pps, uint32_t nalUnitType,
                                    uint32_t* redundantPicCnt) {
  h264swBitReader copy = *r;
  Prefix p;
  if (!pps->redundant_pic_cnt_present_flag ||
      !parsePrefix(&copy, Upto::Redundant, sps->maxFrameNum, sps, nalUnitType,
                   pps->pic_order_present_flag != 0, true, &p))
    return H264SW_NOK;
  *redundantPicCnt = p.redundant_pic_cnt;
  return H264SW_OK;
}

// Meant for IDR slices with a non-zero nal_ref_idc: the IDR type is assumed, not checked.
uint32_t h264swCheckPriorPicsFlag(uint32_t* flag, const h264swBitReader* r,
                                  const h264swSeqParamSet* sps, const h264swPicParamSet* pps) {
  h264swBitReader copy = *r;
  Prefix p;
  if (!parsePrefix(&copy, Upto::Redundant, sps->maxFrameNum, sps, H264SW_NAL_CODED_SLICE_IDR,
                   pps->pic_order_present_flag != 0, pps->redundant_pic_cnt_present_flag != 0,
                   &p))
    return H264SW_NOK;
  uint32_t b;
  if (!bits(&copy, 1, &b)) return H264SW_NOK;
  *flag = b;
  return H264SW_OK;
}

// Relies on the list ending with operation 0, which decodeMarking stores, so entries after it are
// not examined.
bool h264swHasMmco5(const h264swSliceHeader* sh) {
  const h264swDecRefPicMarking& m = sh->dec_ref_pic_marking;
  if (!m.adaptive_ref_pic_marking_mode_flag) return false;
  for (uint32_t i = 0; i < H264SW_MAX_MMCO_CMDS; ++i) {
    uint32_t op = m.operation[i].memory_management_control_operation;
    if (op == 0) return false;
    if (op == 5) return true;
  }
  return false;
}

// Returns the smaller of the top and bottom field counts. Type 0 works from the lsb/msb state,
// types 1 and 2 from the frame number state; both restart at an IDR picture.
int32_t h264swDecodePicOrderCnt(h264swPocState* poc, const h264swSeqParamSet* sps,
                                const h264swSliceHeader* sh, const h264swNalHeader* nal) {
  const bool idr = nal->nalUnitType == H264SW_NAL_CODED_SLICE_IDR;
  const bool mmco5 = nal->nalRefIdc != 0 && h264swHasMmco5(sh);
  const bool isRef = nal->nalRefIdc != 0;
  if (sps->pic_order_cnt_type == 0) {
    if (idr) {
      poc->prevPicOrderCntLsb = 0;
      poc->prevPicOrderCntMsb = 0;
    }
    const int64_t maxLsb = sps->maxPicOrderCntLsb;
    const int64_t lsb = sh->pic_order_cnt_lsb, prevLsb = poc->prevPicOrderCntLsb;
    int64_t msb = poc->prevPicOrderCntMsb;
    // A jump of half the range or more is taken as a wrap. With maxLsb 16, going from 14 to 2 adds
    // 16 to the msb, and going from 2 to 14 subtracts 16.
    if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2)
      msb += maxLsb;
    else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2)
      msb -= maxLsb;
    const int64_t top = msb + lsb;
    const int64_t bottom = top + sh->delta_pic_order_cnt_bottom;
    int64_t result = top < bottom ? top : bottom;
    // Non-reference pictures must not move the prediction base of later pictures.
    if (isRef) {
      poc->prevPicOrderCntMsb = static_cast<int32_t>(msb);
      poc->prevPicOrderCntLsb = sh->pic_order_cnt_lsb;
    }
    if (mmco5) {
      // Operation 5 makes this picture count as 0, so the state is rebased to it. With a bottom
      // delta of -3 the bottom field becomes 0 and the top 3, which is the lsb kept.
      poc->prevPicOrderCntMsb = 0;
      poc->prevPicOrderCntLsb =
          sh->delta_pic_order_cnt_bottom < 0
              ? static_cast<uint32_t>(-int64_t{sh->delta_pic_order_cnt_bottom})
              : 0;
      result = 0;
    }
    return static_cast<int32_t>(result);
  }

  int64_t frameNumOffset;
  // A frame_num below the previous one means it wrapped: with maxFrameNum 16, going from 15 to 0
  // adds 16 to the offset.
  if (idr)
    frameNumOffset = 0;
  else if (poc->prevFrameNum > sh->frame_num)
    frameNumOffset = int64_t{poc->prevFrameNumOffset} + sps->maxFrameNum;
  else
    frameNumOffset = poc->prevFrameNumOffset;

  int64_t result;
  if (sps->pic_order_cnt_type == 1) {
    const uint32_t cycle = sps->num_ref_frames_in_pic_order_cnt_cycle;
    int64_t absFrameNum = cycle != 0 ? frameNumOffset + sh->frame_num : 0;
    // A non-reference picture starts from the expected count of the reference frame before it,
    // then adds its own offset below.
    if (!isRef && absFrameNum > 0) --absFrameNum;
    int64_t expected = 0;
    if (absFrameNum > 0) {
      int64_t deltaPerCycle = 0;
      for (uint32_t i = 0; i < cycle; ++i) deltaPerCycle += sps->offset_for_ref_frame[i];
      // With offsets 2 and 4 and absFrameNum 5, two full cycles give 12 and the first offset adds
      // 2, so 14 is expected.
      const int64_t cycleCnt = (absFrameNum - 1) / cycle;
      const int64_t inCycle = (absFrameNum - 1) % cycle;
      expected = cycleCnt * deltaPerCycle;
      for (int64_t i = 0; i <= inCycle; ++i) expected += sps->offset_for_ref_frame[i];
    }
    if (!isRef) expected += sps->offset_for_non_ref_pic;
    const int64_t top = expected + sh->delta_pic_order_cnt[0];
    const int64_t bottom = top + sps->offset_for_top_to_bottom_field + sh->delta_pic_order_cnt[1];
    result = top < bottom ? top : bottom;
  } else {
    // Type 2 means output in decoding order: at offset 16, frame_num 3 gives 38 for a reference
    // picture and 37 for a non-reference one.
    if (idr)
      result = 0;
    else
      result = 2 * (frameNumOffset + sh->frame_num) - (isRef ? 0 : 1);
  }
  // Unlike type 0, non-reference pictures update this state too, as the wrap test compares with
  // the directly preceding picture.
  poc->prevFrameNumOffset = static_cast<uint32_t>(frameNumOffset);
  poc->prevFrameNum = sh->frame_num;
  if (mmco5) {
    poc->prevFrameNumOffset = 0;
    poc->prevFrameNum = 0;
    result = 0;
  }
  return static_cast<int32_t>(result);
}
