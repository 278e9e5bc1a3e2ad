// The decoder instance and its parameter-set storage: the SPS and PPS tables, activation of the
// sets a slice refers to (in two stages: the first call sets the active ids and a pending flag,
// the next one allocates the per-picture arrays and resets the picture buffer), and the
// slice-group map of the active sets.
//
// The storage owns every parameter-set record with its arrays, the slice-group map, the
// macroblock states and the picture buffer's memory; h264swFreeStorageContents frees them.
#pragma once

#include "h264sw_dpb.h"
#include "h264sw_mb_state.h"
#include "h264sw_nal_unit.h"
#include "h264sw_pic_param_set.h"
#include "h264sw_seq_param_set.h"
#include "h264sw_slice_header.h"
#include "h264sw_stream.h"

struct h264swMbLayer;  // the parsed syntax of one macroblock (slice data)

struct h264swSliceState {
  uint32_t sliceId;        // counts the slices of the picture
  uint32_t numDecodedMbs;  // macroblocks decoded in the picture
  uint32_t lastMbAddr;     // last decoded address of an I slice
};

struct h264swBoundaryState {
  h264swNalHeader nuPrev;
  uint32_t prevFrameNum;
  uint32_t prevIdrPicId;
  uint32_t prevPicOrderCntLsb;
  int32_t prevDeltaPicOrderCntBottom;
  int32_t prevDeltaPicOrderCnt[2];
  uint32_t firstCallFlag;
};

struct h264swStorage {
  uint32_t oldSpsId;      // SPS active before the last change (0 after initialisation)
  uint32_t activePpsId;   // 0..255, H264SW_NO_PPS, H264SW_INVALID_PPS
  uint32_t activeSpsId;   // 0..31, H264SW_NO_SPS, H264SW_INVALID_SPS
  h264swPicParamSet* activePps;
  h264swSeqParamSet* activeSps;
  h264swSeqParamSet* sps[H264SW_MAX_NUM_SEQ_PARAM_SETS];
  h264swPicParamSet* pps[H264SW_MAX_NUM_PIC_PARAM_SETS];
  uint32_t* sliceGroupMap;  // one slice group per macroblock
  uint32_t picSizeInMbs;
  uint32_t skipRedundantSlices;
  uint32_t picStarted;
  uint32_t validSliceInAccessUnit;
  h264swSliceState slice;
  uint32_t numConcealedMbs;
  uint32_t currentPicId;
  h264swMbState* mb;  // picSizeInMbs states
  uint32_t noReordering;
  h264swDpb dpb;
  h264swPocState poc;
  h264swBoundaryState aub;
  h264swImage currImage;
  h264swNalHeader prevNalUnit;
  h264swSliceHeader sliceHeader[2];  // [0] current, [1] scratch
  uint32_t prevBufNotFinished;
  const uint8_t* prevBufPointer;
  uint32_t prevBytesConsumed;
  h264swBitReader strm;
  h264swMbLayer* mbLayer;
  uint32_t pendingActivation;
  uint8_t* conversionBuffer;
  uint32_t conversionBufferSize;
  // Set with H264SW_HEADERS_READY when the flush before it queued pictures: the repeated call
  // hands them out (H264SW_PICTURE_READY, bytes read 0) before the activation frees them.
  uint32_t outputBeforeActivation;
  // The sequence the macroblock arrays and the picture buffer were last allocated for (all 0
  // before the first allocation). A new sequence is compared with this, never with a stored
  // record: a new SPS under the id in use overwrites the record of the old one.
  uint32_t allocWidthMbs;
  uint32_t allocHeightMbs;
  uint32_t allocMaxDpbSize;
  // States of the macroblocks that a redundant slice decodes again, kept so that the primary
  // slice's state is restored after it (allocated at the first redundant slice of a sequence).
  h264swMbState* mbSaved;
};

// Clears the whole storage: no active sets, first-call flag set.
void h264swInitStorage(h264swStorage* s);
// Frees everything the storage owns (parameter sets, map, states, picture buffer, conversion
// buffer) and clears the pointers. The macroblock-layer record belongs to its allocator.
void h264swFreeStorageContents(h264swStorage* s);

// Store a decoded set; the storage takes its arrays. H264SW_OK, or H264SW_MEMORY_FAIL when no
// record could be allocated (the set's arrays are then freed).
uint32_t h264swStoreSeqParamSet(h264swStorage* s, h264swSeqParamSet* sps);
uint32_t h264swStorePicParamSet(h264swStorage* s, h264swPicParamSet* pps);

// Activates the PPS `ppsId` and its SPS for a slice: H264SW_OK, H264SW_NOK (missing, or not
// allowed without an IDR slice), or H264SW_MEMORY_FAIL.
uint32_t h264swActivateParamSets(h264swStorage* s, uint32_t ppsId, uint32_t isIdr);
// Fills the slice-group map from the active sets.
void h264swComputeSliceGroupMap(h264swStorage* s, uint32_t sliceGroupChangeCycle);
// H264SW_OK when at least one stored PPS has its SPS stored and passes the slice-group checks,
// else H264SW_NOK.
uint32_t h264swValidParamSets(const h264swStorage* s);

// Whether the NAL unit `nal` (its payload after the header in `r`) begins a new access unit.
// H264SW_OK, H264SW_NOK (a peek failed) or H264SW_PARAM_SET_ERROR; stores the compared values.
uint32_t h264swCheckAccessUnitBoundary(const h264swBitReader* r, const h264swNalHeader* nal,
                                       h264swStorage* s, uint32_t* boundary);
// True while no valid slice of the access unit has been decoded.
bool h264swIsStartOfPicture(const h264swStorage* s);
// True when every macroblock of the picture is decoded.
bool h264swIsEndOfPicture(const h264swStorage* s);
// Clears the per-picture slice state and every macroblock's slice id and decoded count.
void h264swResetStorage(h264swStorage* s);
