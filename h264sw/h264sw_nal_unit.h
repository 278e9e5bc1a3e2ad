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

#include "h264sw_stream.h"

// Reads the one-byte NAL header: H264SW_NOK for data partitions (2..4), types 5, 7 and 8 with
// nal_ref_idc 0, types 6 and 9..12 with nal_ref_idc not 0, or a read past the payload.
uint32_t h264swDecodeNalUnit(h264swBitReader* r, h264swNalHeader* nal);
