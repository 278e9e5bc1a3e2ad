// Decoded-picture buffer: picture memory of the active sequence, the reference list of P slices
// and its reordering, gaps in frame_num, reference marking (sliding window and memory management
// operations), and output in decoding order or by picture order count.
//
// Between pictures the entries 0 .. dpbSize are sorted: short-term references by descending
// picture number, long-term references by ascending long-term index, non-references waiting for
// output, then the rest. Entry [dpbSize] is the one the next picture is decoded into.
#pragma once

#include "h264sw_common.h"
#include "h264sw_slice_header.h"

constexpr uint32_t H264SW_DPB_ENTRIES = 17;

enum h264swDpbStatus : uint32_t {
  H264SW_UNUSED = 0,
  H264SW_NON_EXISTING = 1,
  H264SW_SHORT_TERM = 2,
  H264SW_LONG_TERM = 3,
};

struct h264swDpbImage {
  uint8_t* data;        // sample pointer, 16-byte aligned
  void* allocation;     // the allocation it lies in
  int32_t picNum;       // FrameNumWrap (short-term) or LongTermFrameIdx (long-term)
  uint32_t frameNum;
  int32_t picOrderCnt;
  uint32_t status;      // h264swDpbStatus
  uint32_t toBeDisplayed;
  uint32_t picId;
  uint32_t numErrMbs;
  uint32_t isIdr;
};

struct h264swOutputPicture {
  uint8_t* data;
  uint32_t picId;
  uint32_t numErrMbs;
  uint32_t isIdr;
};
#if defined(__i386__)
static_assert(sizeof(h264swDpbImage) == 40, "ten 32-bit fields on the head unit");
static_assert(sizeof(h264swOutputPicture) == 16, "four 32-bit fields on the head unit");
#endif

struct h264swDpb {
  h264swDpbImage* buffer;            // H264SW_DPB_ENTRIES entries
  h264swDpbImage** list;             // reference list, H264SW_DPB_ENTRIES pointers
  h264swDpbImage* currentOut;        // entry of the picture being decoded
  h264swOutputPicture* outBuf;       // dpbSize + 1 entries
  uint32_t numOut;
  uint32_t outIndex;
  uint32_t maxRefFrames;             // num_ref_frames, at least 1
  uint32_t dpbSize;
  uint32_t maxFrameNum;
  uint32_t maxLongTermFrameIdx;      // H264SW_NO_LONG_TERM_FRAME_INDICES = none
  uint32_t numRefFrames;
  uint32_t fullness;
  uint32_t prevRefFrameNum;
  uint32_t noReordering;
};

uint32_t h264swInitDpb(h264swDpb* dpb, uint32_t picSizeInMbs, uint32_t dpbSize,
                       uint32_t numRefFrames, uint32_t maxFrameNum, uint32_t noReordering);
uint32_t h264swResetDpb(h264swDpb* dpb, uint32_t picSizeInMbs, uint32_t dpbSize,
                        uint32_t numRefFrames, uint32_t maxFrameNum, uint32_t noReordering);
void h264swFreeDpb(h264swDpb* dpb);

// Makes entry [dpbSize] the current entry and returns its samples.
uint8_t* h264swAllocateDpbImage(h264swDpb* dpb);

// Gives every short-term reference its FrameNumWrap against `frameNum` and re-sorts the entries.
// Runs at the start of every non-IDR picture (h264swCheckGapsInFrameNum does it first), so that
// the list, the sliding window and picNumX all see the wrapped numbers.
void h264swSetPicNums(h264swDpb* dpb, uint32_t frameNum);

// Reference list [i] = entry i below the number of reference frames; the rest is cleared.
void h264swInitRefPicList(h264swDpb* dpb);
uint32_t h264swReorderRefPicList(h264swDpb* dpb, const h264swRefPicListReordering* order,
                                 uint32_t currFrameNum, uint32_t numRefIdxActive);
// Samples of list entry `index` when it is a usable reference (short- or long-term), else null.
uint8_t* h264swGetRefPicData(const h264swDpb* dpb, uint32_t index);

uint32_t h264swCheckGapsInFrameNum(h264swDpb* dpb, uint32_t frameNum, uint32_t isRefPic,
                                   uint32_t gapsAllowed);
// Marks and stores the current picture; `mark` is null for a non-reference picture.
uint32_t h264swMarkDecRefPic(h264swDpb* dpb, const h264swDecRefPicMarking* mark,
                             const uint8_t* image, uint32_t frameNum, int32_t picOrderCnt,
                             uint32_t isIdr, uint32_t picId, uint32_t numErrMbs);
void h264swFlushDpb(h264swDpb* dpb);
// Next queued output picture, oldest first, or null.
const h264swOutputPicture* h264swDpbOutputPicture(h264swDpb* dpb);
// Drops every queued output picture that was not handed out yet.
void h264swDropDpbOutput(h264swDpb* dpb);
