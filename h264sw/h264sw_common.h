// Return codes and limits shared by every module of the software H.264 decoder.
//
// Internal functions return H264SW_OK (0) or H264SW_NOK (1); two codes cross module borders:
// H264SW_MEMORY_FAIL (a failed allocation) and H264SW_PARAM_SET_ERROR (parameter sets missing or
// not allowed at an access-unit boundary). A bit-reader read past the payload gives
// H264SW_END_OF_STREAM. The decoder prints nothing, reads no files and keeps no mutable globals.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t H264SW_OK = 0;
constexpr uint32_t H264SW_NOK = 1;
constexpr uint32_t H264SW_MEMORY_FAIL = 0xFFFF;
constexpr uint32_t H264SW_PARAM_SET_ERROR = 0xFFF0;
constexpr uint32_t H264SW_END_OF_STREAM = 0xFFFFFFFF;

// Table sizes; one past them means "none", two past "invalidated".
constexpr uint32_t H264SW_MAX_NUM_SEQ_PARAM_SETS = 32;
constexpr uint32_t H264SW_MAX_NUM_PIC_PARAM_SETS = 256;
constexpr uint32_t H264SW_NO_SPS = 32;
constexpr uint32_t H264SW_INVALID_SPS = 33;
constexpr uint32_t H264SW_NO_PPS = 256;
constexpr uint32_t H264SW_INVALID_PPS = 257;

// Picture size limits: the largest level's frame size (MaxFS of levels 5.1 and 5.2) and the
// largest side that fits it (sqrt(8 x MaxFS)). Larger sequence parameter sets are refused, so
// that every size product of the decoder fits 32 bits.
constexpr uint32_t H264SW_MAX_PIC_SIZE_IN_MBS = 36864;
constexpr uint32_t H264SW_MAX_PIC_SIDE_IN_MBS = 543;

constexpr uint32_t H264SW_MAX_REF_FRAMES = 16;
constexpr uint32_t H264SW_MAX_SLICE_GROUPS = 8;
constexpr uint32_t H264SW_NO_LONG_TERM_FRAME_INDICES = 0xFFFF;

// Bytes per macroblock of a 4:2:0 picture buffer (256 luma, 2 x 64 chroma).
constexpr uint32_t H264SW_MB_BYTES = 384;
