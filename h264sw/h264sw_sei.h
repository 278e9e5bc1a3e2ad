// SEI messages (payload types 0 to 18 of Annex D; other payloads kept as raw bytes). The
// decoder itself consumes SEI NAL units unread; this parser exists for tools and is fuzzed.
#pragma once

#include "h264sw_seq_param_set.h"
#include "h264sw_stream.h"

constexpr uint32_t H264SW_MAX_PAN_SCAN_RECTS = 3;
constexpr uint32_t H264SW_MAX_CLOCK_TS = 3;

struct h264swClockTimestamp {
  uint32_t clock_timestamp_flag;
  uint32_t ct_type, nuit_field_based_flag, counting_type, full_timestamp_flag;
  uint32_t discontinuity_flag, cnt_dropped_flag, n_frames;
  uint32_t seconds_value, minutes_value, hours_value;
  int32_t time_offset;
};

struct h264swSeiMessage {
  uint32_t payloadType;
  uint32_t payloadSize;
  const uint8_t* payload;  // the raw payload inside the caller's buffer
  union {
    struct {
      uint32_t seq_parameter_set_id;
      uint32_t nal_initial_cpb_removal_delay[H264SW_MAX_CPB_CNT];
      uint32_t nal_initial_cpb_removal_delay_offset[H264SW_MAX_CPB_CNT];
      uint32_t vcl_initial_cpb_removal_delay[H264SW_MAX_CPB_CNT];
      uint32_t vcl_initial_cpb_removal_delay_offset[H264SW_MAX_CPB_CNT];
    } bufferingPeriod;  // 0
    struct {
      uint32_t cpb_removal_delay, dpb_output_delay, pic_struct;
      h264swClockTimestamp clock[H264SW_MAX_CLOCK_TS];
    } picTiming;  // 1
    struct {
      uint32_t pan_scan_rect_id, pan_scan_rect_cancel_flag, pan_scan_cnt_minus1;
      int32_t left[H264SW_MAX_PAN_SCAN_RECTS], right[H264SW_MAX_PAN_SCAN_RECTS];
      int32_t top[H264SW_MAX_PAN_SCAN_RECTS], bottom[H264SW_MAX_PAN_SCAN_RECTS];
      uint32_t pan_scan_rect_repetition_period;
    } panScanRect;  // 2
    struct {
      uint32_t itu_t_t35_country_code, itu_t_t35_country_code_extension_byte;
    } userDataRegistered;  // 4
    struct {
      uint8_t uuid_iso_iec_11578[16];
    } userDataUnregistered;  // 5
    struct {
      uint32_t recovery_frame_cnt, exact_match_flag, broken_link_flag,
          changing_slice_group_idc;
    } recoveryPoint;  // 6
    struct {
      uint32_t original_idr_flag, original_frame_num;
    } decRefPicMarkingRepetition;  // 7
    struct {
      uint32_t scene_info_present_flag, scene_id, scene_transition_type, second_scene_id;
    } sceneInfo;  // 9
    struct {
      uint32_t sub_seq_layer_num, sub_seq_id, first_ref_pic_flag, leading_non_ref_pic_flag,
          last_pic_flag, sub_seq_frame_num_flag, sub_seq_frame_num;
    } subSeqInfo;  // 10
    struct {
      uint32_t num_sub_seq_layers;
    } subSeqLayerCharacteristics;  // 11
    struct {
      uint32_t sub_seq_layer_num, sub_seq_id, duration_flag, sub_seq_duration,
          average_rate_flag, num_referenced_subseqs;
    } subSeqCharacteristics;  // 12
    struct {
      uint32_t full_frame_freeze_repetition_period;
    } fullFrameFreeze;  // 13
    struct {
      uint32_t snapshot_id;
    } fullFrameSnapshot;  // 15
    struct {
      uint32_t progressive_refinement_id, num_refinement_steps_minus1;
    } progressiveRefinement;  // 16, 17
    struct {
      uint32_t num_slice_groups_in_set_minus1, exact_match_flag, pan_scan_rect_flag,
          pan_scan_rect_id;
    } motionConstrainedSliceGroupSet;  // 18
  } u;
};

// Decodes the next SEI message of an SEI RBSP. `sps` (may be null) supplies the HRD lengths for
// buffering period and picture timing, which fail without it; `numSliceGroups` the bit width of
// the slice group ids of type 18. H264SW_OK or H264SW_NOK; the reader ends after the payload.
uint32_t h264swDecodeSeiMessage(h264swBitReader* r, const h264swSeqParamSet* sps,
                                uint32_t numSliceGroups, h264swSeiMessage* msg);
