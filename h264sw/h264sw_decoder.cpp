#include "h264sw_decoder.h"

#include <stdlib.h>
#include <string.h>

#include "h264sw_byte_stream.h"
#include "h264sw_conceal.h"
#include "h264sw_deblocking.h"
#include "h264sw_macroblock_layer.h"
#include "h264sw_slice_data.h"

namespace {

void clearActive(h264swStorage* s) {
  s->activePpsId = H264SW_NO_PPS;
  s->activeSpsId = H264SW_NO_SPS;
  s->activePps = nullptr;
  s->activeSps = nullptr;
  s->pendingActivation = 0;
}

// Finishes the current picture: filter, reset, order count, marking and storing.
h264swResult finishPicture(h264swStorage* s) {
  h264swFilterPicture(&s->currImage, s->mb);
  h264swResetStorage(s);
  if (s->validSliceInAccessUnit && s->activeSps) {
    const h264swSliceHeader* sh = &s->sliceHeader[0];
    const int32_t poc = h264swDecodePicOrderCnt(&s->poc, s->activeSps, sh, &s->prevNalUnit);
    const bool idr = s->prevNalUnit.nalUnitType == H264SW_NAL_CODED_SLICE_IDR;
    h264swMarkDecRefPic(&s->dpb, s->prevNalUnit.nalRefIdc ? &sh->dec_ref_pic_marking : nullptr,
                        s->currImage.data, sh->frame_num, poc, idr ? 1 : 0, s->currentPicId,
                        s->numConcealedMbs);
  }
  s->picStarted = 0;
  s->validSliceInAccessUnit = 0;
  return H264SW_PICTURE_READY;
}

h264swResult decodeParamSet(h264swStorage* s, h264swBitReader* r, uint32_t type) {
  if (type == H264SW_NAL_SEQ_PARAM_SET) {
    h264swSeqParamSet sps;
    if (h264swDecodeSeqParamSet(r, &sps) != H264SW_OK) {
      h264swFreeSeqParamSetArrays(&sps);
      return H264SW_STREAM_ERROR;
    }
    h264swStoreSeqParamSet(s, &sps);
  } else {
    h264swPicParamSet pps;
    if (h264swDecodePicParamSet(r, &pps) != H264SW_OK) {
      h264swFreePicParamSetArrays(&pps);
      return H264SW_STREAM_ERROR;
    }
    h264swStorePicParamSet(s, &pps);
  }
  return H264SW_NAL_CONSUMED;
}

}  // namespace

h264swStorage* h264swAlloc() { return static_cast<h264swStorage*>(malloc(sizeof(h264swStorage))); }

uint32_t h264swInit(h264swStorage* s, uint32_t noOutputReordering) {
  h264swInitStorage(s);
  s->noReordering = noOutputReordering ? 1 : 0;
  s->mbLayer = static_cast<h264swMbLayer*>(calloc(1, sizeof(h264swMbLayer)));
  return s->mbLayer ? 0 : 1;
}

h264swResult h264swDecode(h264swStorage* s, uint8_t* buffer, uint32_t length, uint32_t picId,
                          uint32_t* bytesRead) {
  *bytesRead = 0;
  if (!buffer || length == 0) return H264SW_STREAM_ERROR;
  h264swBitReader r;
  if (s->prevBufNotFinished && buffer == s->prevBufPointer && length == s->prevBufLength) {
    r = s->strm;
    h264swInitBitReader(&r, s->strm.strmBuffStart, s->strm.strmBuffSize);
    *bytesRead = s->prevBytesConsumed;
  } else {
    uint32_t read;
    const uint32_t rc = h264swExtractNalUnit(buffer, length, &r, &read);
    *bytesRead = read > length ? length : read;
    if (rc != H264SW_OK) {
      s->prevBufNotFinished = 0;
      return H264SW_STREAM_ERROR;
    }
    s->strm = r;
    s->prevBufPointer = buffer;
    s->prevBufLength = length;
    s->prevBytesConsumed = *bytesRead;
  }
  s->prevBufNotFinished = 0;

  h264swNalHeader nal;
  if (h264swDecodeNalUnit(&r, &nal) != H264SW_OK) return H264SW_STREAM_ERROR;
  if (nal.nalUnitType == 0 || nal.nalUnitType >= 13) return H264SW_NAL_CONSUMED;

  uint32_t boundary = 0;
  const uint32_t aub = h264swCheckAccessUnitBoundary(&r, &nal, s, &boundary);
  if (aub == H264SW_PARAM_SET_ERROR) return H264SW_BAD_PARAM_SETS;
  if (aub != H264SW_OK) return H264SW_STREAM_ERROR;

  if (boundary) {
    if (s->picStarted && s->activeSps && !s->pendingActivation) {
      if (s->validSliceInAccessUnit) {
        h264swConceal(s, &s->currImage, s->sliceHeader[0].slice_type);
      } else if (s->dpb.buffer) {
        s->currImage.data = h264swAllocateDpbImage(&s->dpb);
        h264swInitRefPicList(&s->dpb);
        h264swConceal(s, &s->currImage, H264SW_P_SLICE);
      }
      *bytesRead = 0;
      s->prevBufNotFinished = 1;
      s->skipRedundantSlices = 0;
      return finishPicture(s);
    }
    if (s->picStarted && s->pendingActivation) {
      // The unfinished picture has no picture arrays to finish into: drop it, then handle
      // this NAL unit, which completes the activation.
      s->picStarted = 0;
    }
    s->validSliceInAccessUnit = 0;
    s->skipRedundantSlices = 0;
  }

  switch (nal.nalUnitType) {
    case H264SW_NAL_CODED_SLICE:
    case H264SW_NAL_CODED_SLICE_IDR: {
      if (s->skipRedundantSlices) return H264SW_NAL_CONSUMED;
      s->picStarted = 1;
      const uint32_t isIdr = nal.nalUnitType == H264SW_NAL_CODED_SLICE_IDR ? 1 : 0;
      if (h264swIsStartOfPicture(s)) {
        s->numConcealedMbs = 0;
        s->currentPicId = picId;
        uint32_t ppsId;
        if (h264swCheckPpsId(&r, &ppsId) != H264SW_OK) return H264SW_STREAM_ERROR;
        const bool wasPending = s->pendingActivation != 0;
        const uint32_t rc = h264swActivateParamSets(s, ppsId, isIdr);
        if (rc != H264SW_OK) {
          clearActive(s);
          return rc == H264SW_MEMORY_FAIL ? H264SW_OUT_OF_MEMORY : H264SW_BAD_PARAM_SETS;
        }
        // A new SPS was made active by this call (the second stage of an activation clears
        // the pending flag and reports nothing).
        if (!wasPending && s->pendingActivation) {
          *bytesRead = 0;
          s->prevBufNotFinished = 1;
          const h264swSeqParamSet* old =
              s->oldSpsId < H264SW_MAX_NUM_SEQ_PARAM_SETS ? s->sps[s->oldSpsId] : nullptr;
          uint32_t noOutputOfPriorPics = 1;
          if (isIdr && old && !s->dpb.noReordering && s->dpb.buffer &&
              h264swCheckPriorPicsFlag(&noOutputOfPriorPics, &r, s->activeSps, s->activePps) ==
                  H264SW_OK &&
              noOutputOfPriorPics == 0 &&
              old->pic_width_in_mbs == s->activeSps->pic_width_in_mbs &&
              old->pic_height_in_mbs == s->activeSps->pic_height_in_mbs &&
              old->max_dpb_size == s->activeSps->max_dpb_size) {
            h264swFlushDpb(&s->dpb);
          }
          s->oldSpsId = s->activeSpsId;
          return H264SW_HEADERS_READY;
        }
      }
      if (s->pendingActivation || !s->activeSps || !s->mb) return H264SW_STREAM_ERROR;
      h264swSliceHeader* sh = &s->sliceHeader[1];
      if (h264swDecodeSliceHeader(&r, sh, s->activeSps, s->activePps, &nal) != H264SW_OK)
        return H264SW_STREAM_ERROR;
      if (h264swIsStartOfPicture(s)) {
        if (!isIdr && h264swCheckGapsInFrameNum(&s->dpb, sh->frame_num, nal.nalRefIdc != 0,
                                                s->activeSps->gaps_in_frame_num_value_allowed_flag) !=
                          H264SW_OK)
          return H264SW_STREAM_ERROR;
        s->currImage.data = h264swAllocateDpbImage(&s->dpb);
        if (!s->currImage.data) return H264SW_STREAM_ERROR;
      }
      s->validSliceInAccessUnit = 1;
      s->sliceHeader[0] = *sh;
      s->prevNalUnit = nal;
      h264swComputeSliceGroupMap(s, sh->slice_group_change_cycle);
      h264swInitRefPicList(&s->dpb);
      if (h264swIsPSlice(sh->slice_type) &&
          h264swReorderRefPicList(&s->dpb, &sh->ref_pic_list_reordering, sh->frame_num,
                                  sh->num_ref_idx_l0_active) != H264SW_OK)
        return H264SW_STREAM_ERROR;
      if (h264swDecodeSliceData(&r, s, &s->currImage, &s->sliceHeader[0]) != H264SW_OK) {
        h264swMarkSliceCorrupted(s, s->sliceHeader[0].first_mb_in_slice);
        return H264SW_STREAM_ERROR;
      }
      if (!h264swIsEndOfPicture(s)) return H264SW_NAL_CONSUMED;
      s->skipRedundantSlices = 1;
      return finishPicture(s);
    }
    case H264SW_NAL_SEQ_PARAM_SET:
    case H264SW_NAL_PIC_PARAM_SET:
      return decodeParamSet(s, &r, nal.nalUnitType);
    default:
      return H264SW_NAL_CONSUMED;
  }
}

uint8_t* h264swNextOutputPicture(h264swStorage* s, uint32_t* picId, uint32_t* isIdr,
                                 uint32_t* numErrMbs) {
  const h264swOutputPicture* o = h264swDpbOutputPicture(&s->dpb);
  if (!o) return nullptr;
  *picId = o->picId;
  *isIdr = o->isIdr;
  *numErrMbs = o->numErrMbs;
  return o->data;
}

uint32_t h264swPicWidth(const h264swStorage* s) {
  return s->activeSps ? s->activeSps->pic_width_in_mbs : 0;
}
uint32_t h264swPicHeight(const h264swStorage* s) {
  return s->activeSps ? s->activeSps->pic_height_in_mbs : 0;
}

void h264swShutdown(h264swStorage* s) {
  h264swFreeStorageContents(s);
  free(s->mbLayer);
  s->mbLayer = nullptr;
}

void h264swFree(h264swStorage* s) { free(s); }
