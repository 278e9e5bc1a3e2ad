// Slice header (P and I slices of frame pictures), the peeks that the access-unit boundary test
// makes without moving the reader, and the picture order count of a finished picture.
#pragma once

#include "h264sw_nal_unit.h"
#include "h264sw_pic_param_set.h"
#include "h264sw_seq_param_set.h"
#include "h264sw_stream.h"

constexpr uint32_t H264SW_P_SLICE = 0;
constexpr uint32_t H264SW_I_SLICE = 2;
constexpr uint32_t H264SW_MAX_REORDERING_CMDS = 17;  // 16 commands and the closing 3
constexpr uint32_t H264SW_MAX_MMCO_CMDS = 35;        // 2 x 16 + 2 operations and the closing 0

struct h264swRefPicListReorderingCmd {
  uint32_t reordering_of_pic_nums_idc;
  uint32_t abs_diff_pic_num;  // coded minus1 + 1
  uint32_t long_term_pic_num;
};

struct h264swRefPicListReordering {
  uint32_t ref_pic_list_reordering_flag_l0;
  h264swRefPicListReorderingCmd command[H264SW_MAX_REORDERING_CMDS];
};

struct h264swMmcoCmd {
  uint32_t memory_management_control_operation;
  uint32_t difference_of_pic_nums;  // coded minus1 + 1
  uint32_t long_term_pic_num;
  uint32_t long_term_frame_idx;
  uint32_t max_long_term_frame_idx;  // coded plus1 - 1; H264SW_NO_LONG_TERM_FRAME_INDICES for 0
};

struct h264swDecRefPicMarking {
  uint32_t no_output_of_prior_pics_flag;
  uint32_t long_term_reference_flag;
  uint32_t adaptive_ref_pic_marking_mode_flag;
  h264swMmcoCmd operation[H264SW_MAX_MMCO_CMDS];
};

struct h264swSliceHeader {
  uint32_t first_mb_in_slice;
  uint32_t slice_type;  // 0, 2, 5 or 7
  uint32_t pic_parameter_set_id;
  uint32_t frame_num;
  uint32_t idr_pic_id;
  uint32_t pic_order_cnt_lsb;
  int32_t delta_pic_order_cnt_bottom;
  int32_t delta_pic_order_cnt[2];
  uint32_t redundant_pic_cnt;
  uint32_t num_ref_idx_active_override_flag;
  uint32_t num_ref_idx_l0_active;  // 1..16
  int32_t slice_qp_delta;
  uint32_t disable_deblocking_filter_idc;
  int32_t slice_alpha_c0_offset;  // coded _div2 value x 2
  int32_t slice_beta_offset;
  uint32_t slice_group_change_cycle;
  h264swRefPicListReordering ref_pic_list_reordering;
  h264swDecRefPicMarking dec_ref_pic_marking;
};

struct h264swPocState {
  uint32_t prevPicOrderCntLsb;
  int32_t prevPicOrderCntMsb;
  uint32_t prevFrameNum;
  uint32_t prevFrameNumOffset;
};

inline bool h264swIsPSlice(uint32_t slice_type) { return slice_type % 5 == H264SW_P_SLICE; }
inline bool h264swIsISlice(uint32_t slice_type) { return slice_type % 5 == H264SW_I_SLICE; }

// Clears `sh` and decodes the header for the active sets; H264SW_OK or H264SW_NOK. The slice
// data follow at the reader's position.
uint32_t h264swDecodeSliceHeader(h264swBitReader* r, h264swSliceHeader* sh,
                                 const h264swSeqParamSet* sps, const h264swPicParamSet* pps,
                                 const h264swNalHeader* nal);

// Peeks: each parses the header's start on a copy of the reader, which stays where it is.
uint32_t h264swCheckPpsId(const h264swBitReader* r, uint32_t* ppsId);
uint32_t h264swCheckFrameNum(const h264swBitReader* r, uint32_t maxFrameNum, uint32_t* frameNum);
uint32_t h264swCheckIdrPicId(const h264swBitReader* r, uint32_t maxFrameNum,
                             uint32_t nalUnitType, uint32_t* idrPicId);
uint32_t h264swCheckPicOrderCntLsb(const h264swBitReader* r, const h264swSeqParamSet* sps,
                                   uint32_t nalUnitType, uint32_t* lsb);
// Reads delta_pic_order_cnt_bottom; only called when the PPS has pic_order_present_flag.
uint32_t h264swCheckDeltaPicOrderCntBottom(const h264swBitReader* r, const h264swSeqParamSet* sps,
                                           uint32_t nalUnitType, int32_t* delta);
uint32_t h264swCheckDeltaPicOrderCnt(const h264swBitReader* r, const h264swSeqParamSet* sps,
                                     uint32_t nalUnitType, uint32_t picOrderPresentFlag,
                                     int32_t* delta);
uint32_t h264swCheckRedundantPicCnt(const h264swBitReader* r, const h264swSeqParamSet* sps,
                                    const h264swPicParamSet* pps, uint32_t nalUnitType,
                                    uint32_t* redundantPicCnt);
// no_output_of_prior_pics_flag of an IDR I slice.
uint32_t h264swCheckPriorPicsFlag(uint32_t* flag, const h264swBitReader* r,
                                  const h264swSeqParamSet* sps, const h264swPicParamSet* pps);

// Picture order count of a finished picture from its last slice header; updates the state.
int32_t h264swDecodePicOrderCnt(h264swPocState* poc, const h264swSeqParamSet* sps,
                                const h264swSliceHeader* sh, const h264swNalHeader* nal);
// True when the slice's adaptive marking holds operation 5.
bool h264swHasMmco5(const h264swSliceHeader* sh);
