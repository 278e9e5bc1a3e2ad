#include "h264sw_storage.h"

#include <stdlib.h>
#include <string.h>

#include "h264sw_neighbour.h"
#include "h264sw_slice_group_map.h"

void h264swInitStorage(h264swStorage* s) {
  memset(s, 0, sizeof(*s));
  s->activeSpsId = H264SW_NO_SPS;
  s->activePpsId = H264SW_NO_PPS;
  s->aub.firstCallFlag = 1;
}

void h264swFreeStorageContents(h264swStorage* s) {
  for (h264swSeqParamSet*& p : s->sps) {
    if (!p) continue;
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
  free(s->conversionBuffer);
  s->conversionBuffer = nullptr;
  s->conversionBufferSize = 0;
  h264swFreeDpb(&s->dpb);
  s->activeSps = nullptr;
  s->activePps = nullptr;
  s->activeSpsId = H264SW_NO_SPS;
  s->activePpsId = H264SW_NO_PPS;
  s->pendingActivation = 0;
}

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
    h264swFreePicParamSetArrays(slot);
    if (id == s->activePpsId && pps->seq_parameter_set_id != s->activeSpsId)
      s->activePpsId = H264SW_INVALID_PPS;
  }
  *slot = *pps;
  return H264SW_OK;
}

namespace {

uint32_t allocatePictureArrays(h264swStorage* s) {
  const h264swSeqParamSet* sps = s->activeSps;
  const uint32_t size = s->picSizeInMbs;
  free(s->mb);
  free(s->sliceGroupMap);
  s->mb = nullptr;
  s->sliceGroupMap = nullptr;
  // The size is bounded by the SPS limits, so these products fit; a failed allocation is
  // reported, never a short array.
  s->mb = static_cast<h264swMbState*>(calloc(size, sizeof(h264swMbState)));
  s->sliceGroupMap = static_cast<uint32_t*>(calloc(size, sizeof(uint32_t)));
  if (!s->mb || !s->sliceGroupMap) return H264SW_MEMORY_FAIL;
  h264swInitMbNeighbours(s->mb, sps->pic_width_in_mbs, size);
  const bool noReorder =
      s->noReordering || sps->pic_order_cnt_type == 2 ||
      (sps->vui_parameters_present_flag && sps->vui_parameters &&
       sps->vui_parameters->bitstream_restriction_flag &&
       sps->vui_parameters->num_reorder_frames == 0);
  return h264swResetDpb(&s->dpb, size, sps->max_dpb_size, sps->num_ref_frames, sps->maxFrameNum,
                        noReorder ? 1 : 0);
}

void makeActive(h264swStorage* s, h264swPicParamSet* pps) {
  h264swSeqParamSet* sps = s->sps[pps->seq_parameter_set_id];
  s->activePpsId = pps->pic_parameter_set_id;
  s->activePps = pps;
  s->activeSpsId = pps->seq_parameter_set_id;
  s->activeSps = sps;
  s->picSizeInMbs = sps->pic_width_in_mbs * sps->pic_height_in_mbs;
  s->currImage.width = sps->pic_width_in_mbs;
  s->currImage.height = sps->pic_height_in_mbs;
  s->pendingActivation = 1;
}

bool sliceGroupsFit(const h264swPicParamSet* pps, const h264swSeqParamSet* sps) {
  return h264swCheckSliceGroupParams(pps, sps->pic_width_in_mbs,
                                     sps->pic_width_in_mbs * sps->pic_height_in_mbs) == H264SW_OK;
}

}  // namespace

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
