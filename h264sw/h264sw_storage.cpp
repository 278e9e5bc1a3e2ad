/*
 * Keeps the parameter-set tables, switches the active sets, and tracks where access units and
 * pictures begin and end. Stored sets stay inert until a slice names a PPS: the first
 * h264swActivateParamSets call selects the PPS and its SPS, and the next allocates the arrays
 * sized by that SPS. Only then can the slice-group map be filled and macroblocks be counted.
 * Storing a changed set under an active id invalidates that id, which sends the next slice through
 * activation again. The boundary test works apart from activation, on its own record of the
 * previous slice's values.
 */
#include "h264sw_storage.h"

#include <stdlib.h>
#include <string.h>

#include "h264sw_neighbour.h"
#include "h264sw_slice_group_map.h"

// Zero is a valid parameter-set id, so clearing alone would make set 0 look active; the two ids
// need their own "none" values.
void h264swInitStorage(h264swStorage* s) {
  memset(s, 0, sizeof(*s));
  s->activeSpsId = H264SW_NO_SPS;
  s->activePpsId = H264SW_NO_PPS;
  s->aub.firstCallFlag = 1;
}

void h264swFreeStorageContents(h264swStorage* s) {
  for (h264swSeqParamSet*& p : s->sps) {
    if (!p) continue;
    // The arrays hang off the record, so they go first; `p` refers to the table slot itself, so
    // clearing it empties the table.
    h264swFreeSeqParamSetArrays(p);
    free(p);
    p = nullptr;
  }
  for (h264swPicParamSet*& p : s->pps) {
    if (!p) continue;
    h264swFreePicParamSetArrays(p);
    free(p);
    p = nullptr;
  }
  free(s->sliceGroupMap);
  s->sliceGroupMap = nullptr;
  free(s->mb);
  s->mb = nullptr;
  free(s->mbSaved);
  s->mbSaved = nullptr;
  free(s->conversionBuffer);
  s->conversionBuffer = nullptr;
  s->conversionBufferSize = 0;
  h264swFreeDpb(&s->dpb);
  // The active pointers alias records of the two tables, which are freed by now.
  s->activeSps = nullptr;
  s->activePps = nullptr;
  s->activeSpsId = H264SW_NO_SPS;
  s->activePpsId = H264SW_NO_PPS;
  s->pendingActivation = 0;
}

// The record is copied with its array pointers, so the arrays of `sps` are taken over or freed on
// every path and the caller must not free them. The id indexes the table directly and must already
// be in range.
uint32_t h264swStoreSeqParamSet(h264swStorage* s, h264swSeqParamSet* sps) {
  const uint32_t id = sps->seq_parameter_set_id;
  h264swSeqParamSet*& slot = s->sps[id];
  if (!slot) {
    slot = static_cast<h264swSeqParamSet*>(malloc(sizeof(h264swSeqParamSet)));
    if (!slot) {
      h264swFreeSeqParamSetArrays(sps);
      return H264SW_MEMORY_FAIL;
    }
    *slot = *sps;
    return H264SW_OK;
  }
  if (id == s->activeSpsId) {
    // Streams may repeat the active SPS; an equal one must not disturb decoding, so only a real
    // difference goes on to invalidate the activation.
    if (h264swCompareSeqParamSets(sps, slot) == 0) {
      h264swFreeSeqParamSetArrays(sps);  // the same set again
      return H264SW_OK;
    }
    h264swFreeSeqParamSetArrays(slot);
    *slot = *sps;
    // The active set changed under the stream: the next slice must activate anew (an IDR slice,
    // since no PPS refers to the invalidated id). A pending second stage would use the old set.
    s->activeSpsId = H264SW_INVALID_SPS;
    s->activePpsId = H264SW_INVALID_PPS;
    s->activeSps = nullptr;
    s->activePps = nullptr;
    s->pendingActivation = 0;
    return H264SW_OK;
  }
  h264swFreeSeqParamSetArrays(slot);
  *slot = *sps;
  return H264SW_OK;
}

uint32_t h264swStorePicParamSet(h264swStorage* s, h264swPicParamSet* pps) {
  const uint32_t id = pps->pic_parameter_set_id;
  h264swPicParamSet*& slot = s->pps[id];
  if (!slot) {
    slot = static_cast<h264swPicParamSet*>(malloc(sizeof(h264swPicParamSet)));
    if (!slot) {
      h264swFreePicParamSetArrays(pps);
      return H264SW_MEMORY_FAIL;
    }
  } else {
    // The record is overwritten in place, so an activePps pointing to it stays valid and sees the
    // new contents. The active id survives only if the new PPS names the active SPS; otherwise it
    // is invalidated, so that the equal-id shortcut in h264swActivateParamSets cannot match.
    h264swFreePicParamSetArrays(slot);
    if (id == s->activePpsId && pps->seq_parameter_set_id != s->activeSpsId)
      s->activePpsId = H264SW_INVALID_PPS;
  }
  *slot = *pps;
  return H264SW_OK;
}

namespace {

// Second stage of an activation; relies on activeSps and picSizeInMbs set by makeActive. The old
// pointers are cleared before allocating, so a failure leaves null rather than freed memory
// behind.
uint32_t allocatePictureArrays(h264swStorage* s) {
  const h264swSeqParamSet* sps = s->activeSps;
  const uint32_t size = s->picSizeInMbs;
  free(s->mb);
  free(s->sliceGroupMap);
  free(s->mbSaved);
  s->mbSaved = nullptr;
  s->mb = nullptr;
  s->sliceGroupMap = nullptr;
  // The size is bounded by the SPS limits, so these products fit; a failed allocation is
  // reported, never a short array.
  s->mb = static_cast<h264swMbState*>(calloc(size, sizeof(h264swMbState)));
  s->sliceGroupMap = static_cast<uint32_t*>(calloc(size, sizeof(uint32_t)));
  if (!s->mb || !s->sliceGroupMap) return H264SW_MEMORY_FAIL;
  h264swInitMbNeighbours(s->mb, sps->pic_width_in_mbs, size);
  // Output needs no reordering if the caller asked for none, if order count type 2 makes output
  // order equal decoding order, or if the VUI states zero reordered frames.
  const bool noReorder =
      s->noReordering || sps->pic_order_cnt_type == 2 ||
      (sps->vui_parameters_present_flag && sps->vui_parameters &&
       sps->vui_parameters->bitstream_restriction_flag &&
       sps->vui_parameters->num_reorder_frames == 0);
  const uint32_t rc = h264swResetDpb(&s->dpb, size, sps->max_dpb_size, sps->num_ref_frames,
                                     sps->maxFrameNum, noReorder ? 1 : 0);
  const bool ok = rc == H264SW_OK;
  // After a failed buffer reset the recorded dimensions are 0, the same as before a first
  // allocation.
  s->allocWidthMbs = ok ? sps->pic_width_in_mbs : 0;
  s->allocHeightMbs = ok ? sps->pic_height_in_mbs : 0;
  s->allocMaxDpbSize = ok ? sps->max_dpb_size : 0;
  return rc;
}

// First stage: selects the sets and derives the picture size, but allocates nothing. The caller
// has checked that the SPS slot is filled.
void makeActive(h264swStorage* s, h264swPicParamSet* pps) {
  h264swSeqParamSet* sps = s->sps[pps->seq_parameter_set_id];
  s->activePpsId = pps->pic_parameter_set_id;
  s->activePps = pps;
  s->activeSpsId = pps->seq_parameter_set_id;
  s->activeSps = sps;
  // For example, 120 x 68 macroblocks (1920x1088 samples) give 8160.
  s->picSizeInMbs = sps->pic_width_in_mbs * sps->pic_height_in_mbs;
  s->currImage.width = sps->pic_width_in_mbs;
  s->currImage.height = sps->pic_height_in_mbs;
  s->pendingActivation = 1;
}

// Slice-group parameters can be judged only against a picture size, which the SPS holds, so both
// sets are needed.
bool sliceGroupsFit(const h264swPicParamSet* pps, const h264swSeqParamSet* sps) {
  return h264swCheckSliceGroupParams(pps, sps->pic_width_in_mbs,
                                     sps->pic_width_in_mbs * sps->pic_height_in_mbs) == H264SW_OK;
}

}  // namespace

// For a first slice naming PPS 3, call one finds no active PPS and selects the sets, call two sees
// the pending flag and allocates, and call three finds id 3 already active and changes nothing.
uint32_t h264swActivateParamSets(h264swStorage* s, uint32_t ppsId, uint32_t isIdr) {
  if (ppsId >= H264SW_MAX_NUM_PIC_PARAM_SETS) return H264SW_NOK;
  h264swPicParamSet* pps = s->pps[ppsId];
  if (!pps) return H264SW_NOK;
  h264swSeqParamSet* sps = s->sps[pps->seq_parameter_set_id];
  if (!sps) return H264SW_NOK;
  if (!sliceGroupsFit(pps, sps)) return H264SW_NOK;

  if (s->activePpsId == H264SW_NO_PPS) {
    makeActive(s, pps);
    return H264SW_OK;
  }
  // This must precede the equal-id test: after the first stage the ids already match, and that
  // test would report success without any arrays.
  if (s->pendingActivation) {
    s->pendingActivation = 0;
    if (!s->activeSps) return H264SW_NOK;
    return allocatePictureArrays(s);
  }
  if (ppsId == s->activePpsId) return H264SW_OK;
  if (pps->seq_parameter_set_id == s->activeSpsId) {
    // Another PPS of the same sequence: no new arrays, no new picture buffer.
    s->activePpsId = ppsId;
    s->activePps = pps;
    return H264SW_OK;
  }
  // A change of sequence replaces the picture buffer, so it must wait for an IDR slice, which
  // refers to no earlier picture. An invalidated SPS id matches no PPS and also ends up here.
  if (!isIdr) return H264SW_NOK;
  makeActive(s, pps);
  return H264SW_OK;
}

void h264swComputeSliceGroupMap(h264swStorage* s, uint32_t sliceGroupChangeCycle) {
  // The map is sized by the second stage of an activation; never fill it before that.
  if (!s->activePps || !s->activeSps || !s->sliceGroupMap || s->pendingActivation) return;
  h264swDecodeSliceGroupMap(s->sliceGroupMap, s->activePps, sliceGroupChangeCycle,
                            s->activeSps->pic_width_in_mbs, s->activeSps->pic_height_in_mbs);
}

uint32_t h264swValidParamSets(const h264swStorage* s) {
  for (const h264swPicParamSet* pps : s->pps) {
    if (!pps) continue;
    const h264swSeqParamSet* sps = s->sps[pps->seq_parameter_set_id];
    if (sps && sliceGroupsFit(pps, sps)) return H264SW_OK;
  }
  return H264SW_NOK;
}

// A detected difference does not end the test: the later fields are still read, so that their
// stored values are current for the next slice.
uint32_t h264swCheckAccessUnitBoundary(const h264swBitReader* r, const h264swNalHeader* nal,
                                       h264swStorage* s, uint32_t* boundary) {
  *boundary = 0;
  const uint32_t type = nal->nalUnitType;
  // These types decide by themselves and leave the stored slice values alone, so the next slice is
  // still compared with the previous slice.
  if (type >= 6 && type <= 11) {
    *boundary = 1;
    return H264SW_OK;
  }
  if (type != H264SW_NAL_CODED_SLICE && type != H264SW_NAL_CODED_SLICE_IDR) return H264SW_OK;

  h264swBoundaryState& a = s->aub;
  if (a.firstCallFlag) {
    *boundary = 1;
    a.firstCallFlag = 0;
  }
  uint32_t ppsId;
  if (h264swCheckPpsId(r, &ppsId) != H264SW_OK || ppsId >= H264SW_MAX_NUM_PIC_PARAM_SETS)
    return H264SW_NOK;
  const h264swPicParamSet* pps = s->pps[ppsId];
  if (!pps || !s->sps[pps->seq_parameter_set_id]) return H264SW_PARAM_SET_ERROR;
  // Same rule as in activation: only an IDR slice may move to another SPS.
  if (s->activeSpsId != H264SW_NO_SPS && pps->seq_parameter_set_id != s->activeSpsId &&
      type != H264SW_NAL_CODED_SLICE_IDR)
    return H264SW_PARAM_SET_ERROR;
  const h264swSeqParamSet* sps = s->sps[pps->seq_parameter_set_id];

  const bool idr = type == H264SW_NAL_CODED_SLICE_IDR;
  const bool prevIdr = a.nuPrev.nalUnitType == H264SW_NAL_CODED_SLICE_IDR;
  // Only a change between reference and non-reference counts: 3 to 2 is no boundary, 2 to 0 is
  // one.
  if (a.nuPrev.nalRefIdc != nal->nalRefIdc && (a.nuPrev.nalRefIdc == 0 || nal->nalRefIdc == 0))
    *boundary = 1;
  if (idr != prevIdr) *boundary = 1;

  uint32_t frameNum;
  if (h264swCheckFrameNum(r, sps->maxFrameNum, &frameNum) != H264SW_OK) return H264SW_NOK;
  if (frameNum != a.prevFrameNum) {
    a.prevFrameNum = frameNum;
    *boundary = 1;
  }
  if (idr) {
    uint32_t idrPicId;
    if (h264swCheckIdrPicId(r, sps->maxFrameNum, type, &idrPicId) != H264SW_OK) return H264SW_NOK;
    // Consecutive IDR pictures both have frame_num 0, so idr_pic_id tells them apart.
    if (prevIdr && idrPicId != a.prevIdrPicId) *boundary = 1;
    a.prevIdrPicId = idrPicId;
  }
  if (sps->pic_order_cnt_type == 0) {
    uint32_t lsb;
    if (h264swCheckPicOrderCntLsb(r, sps, type, &lsb) != H264SW_OK) return H264SW_NOK;
    if (lsb != a.prevPicOrderCntLsb) {
      a.prevPicOrderCntLsb = lsb;
      *boundary = 1;
    }
    if (pps->pic_order_present_flag) {
      int32_t bottom;
      if (h264swCheckDeltaPicOrderCntBottom(r, sps, type, &bottom) != H264SW_OK) return H264SW_NOK;
      if (bottom != a.prevDeltaPicOrderCntBottom) {
        a.prevDeltaPicOrderCntBottom = bottom;
        *boundary = 1;
      }
    }
  } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    int32_t delta[2] = {0, 0};
    if (h264swCheckDeltaPicOrderCnt(r, sps, type, pps->pic_order_present_flag, delta) !=
        H264SW_OK)
      return H264SW_NOK;
    if (delta[0] != a.prevDeltaPicOrderCnt[0]) {
      a.prevDeltaPicOrderCnt[0] = delta[0];
      *boundary = 1;
    }
    if (pps->pic_order_present_flag && delta[1] != a.prevDeltaPicOrderCnt[1]) {
      a.prevDeltaPicOrderCnt[1] = delta[1];
      *boundary = 1;
    }
  }
  a.nuPrev = *nal;
  return H264SW_OK;
}

bool h264swIsStartOfPicture(const h264swStorage* s) { return !s->validSliceInAccessUnit; }

bool h264swIsEndOfPicture(const h264swStorage* s) {
  if (!s->mb) return false;
  // For a primary slice the running count suffices; for a redundant one each macroblock's own
  // decoded count is checked instead.
  if (s->sliceHeader[0].redundant_pic_cnt == 0) return s->slice.numDecodedMbs == s->picSizeInMbs;
  for (uint32_t i = 0; i < s->picSizeInMbs; ++i) {
    if (s->mb[i].decoded == 0) return false;
  }
  return true;
}

void h264swResetStorage(h264swStorage* s) {
  s->slice.sliceId = 0;
  s->slice.numDecodedMbs = 0;
  // No states exist before the second activation stage, but the counters above are cleared
  // regardless.
  if (!s->mb) return;
  for (uint32_t i = 0; i < s->picSizeInMbs; ++i) {
    s->mb[i].sliceId = 0;
    s->mb[i].decoded = 0;
  }
}
