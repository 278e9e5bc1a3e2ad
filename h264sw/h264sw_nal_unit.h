// The NAL unit header.
#pragma once

#include <stdint.h>

struct h264swNalHeader {
  uint32_t nalUnitType;  // 0..31
  uint32_t nalRefIdc;    // 0..3
};
static_assert(sizeof(h264swNalHeader) == 8, "two 32-bit fields");

constexpr uint32_t H264SW_NAL_CODED_SLICE = 1;
constexpr uint32_t H264SW_NAL_CODED_SLICE_IDR = 5;
constexpr uint32_t H264SW_NAL_SEI = 6;
constexpr uint32_t H264SW_NAL_SEQ_PARAM_SET = 7;
constexpr uint32_t H264SW_NAL_PIC_PARAM_SET = 8;
constexpr uint32_t H264SW_NAL_ACCESS_UNIT_DELIMITER = 9;
