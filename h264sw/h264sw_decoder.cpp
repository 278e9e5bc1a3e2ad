/*
 * Drives decoding of one H.264 NAL unit per call and hands out the finished pictures. h264swDecode
 * takes a unit from the caller's buffer, checks whether it begins a new access unit, and then
 * stores a parameter set or decodes a slice into the current frame. When the last macroblock is
 * in, or a new unit shows that the picture has ended early, finishPicture filters it and passes it
 * to the decoded-picture buffer, whose queue the output functions read. Several results ask for
 * the same buffer again with zero bytes read, and the prevBuf fields carry the already extracted
 * unit across that repeat.
 */
#include "h264sw_decoder.h"

#include <stdlib.h>
#include <string.h>

#include "h264sw_byte_stream.h"
#include "h264sw_conceal.h"
#include "h264sw_deblocking.h"
#include "h264sw_macroblock_layer.h"
#include "h264sw_slice_data.h"

namespace {

// Used when an activation fails: with the pointers null, the size queries return 0 and slices are
// refused until a later activation succeeds.
void clearActive(h264swStorage* s) {
  s->activePpsId = H264SW_NO_PPS;
  s->activeSpsId = H264SW_NO_SPS;
  s->activePps = nullptr;
  s->activeSps = nullptr;
  s->pendingActivation = 0;
}

// Finishes the current picture: filter, reset, order count, marking and storing.
h264swResult finishPicture(h264swStorage* s) {
  // Filtering comes before marking because the filtered samples are the ones later pictures
  // predict from.
  h264swFilterPicture(&s->currImage, s->mb);
  h264swResetStorage(s);
  // A picture concealed without a valid slice has no header to give an order count or marking, so
  // it is not entered in the decoded-picture buffer.
  if (s->validSliceInAccessUnit && s->activeSps) {
    const h264swSliceHeader* sh = &s->sliceHeader[0];
    const int32_t poc = h264swDecodePicOrderCnt(&s->poc, s->activeSps, sh, &s->prevNalUnit);
    const bool idr = s->prevNalUnit.nalUnitType == H264SW_NAL_CODED_SLICE_IDR;
    // A nalRefIdc of 0 turns into a null marking pointer, which h264swMarkDecRefPic takes to mean
    // a picture that is shown but not used for reference.
    h264swMarkDecRefPic(&s->dpb, s->prevNalUnit.nalRefIdc ? &sh->dec_ref_pic_marking : nullptr,
                        s->currImage.data, sh->frame_num, poc, idr ? 1 : 0, s->currentPicId,
                        s->numConcealedMbs);
  }
  s->picStarted = 0;
  s->validSliceInAccessUnit = 0;
  return H264SW_PICTURE_READY;
}

// Parses into a local structure and stores it only after the whole set was read, so a broken set
// leaves the stored ones alone. The arrays a failed parse may already have allocated are released
// here.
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
  // Has to come first: it clears the instance, and the two fields set below would be lost.
  h264swInitStorage(s);
  s->noReordering = noOutputReordering ? 1 : 0;
  s->mbLayer = static_cast<h264swMbLayer*>(calloc(1, sizeof(h264swMbLayer)));
  return s->mbLayer ? 0 : 1;
}

// Works in stages: get the unit, read its header, close the previous picture if this unit lies
// beyond it, then act on the unit type. Each path that returns before using the unit sets
// *bytesRead to 0 and prevBufNotFinished to 1 together; one without the other would lose the unit
// or unescape it twice.
h264swResult h264swDecode(h264swStorage* s, uint8_t* buffer, uint32_t length, uint32_t picId,
                          uint32_t* bytesRead) {
  *bytesRead = 0;
  if (!buffer || length == 0) return H264SW_STREAM_ERROR;
  h264swBitReader r;
  // The repeated call after a return without progress: the kept unit's escapes were removed
  // in the caller's buffer, so it is taken again as kept, whatever the length now is, as long
  // as the unit still lies within it.
  if (s->prevBufNotFinished && buffer == s->prevBufPointer && length >= s->prevBytesConsumed) {
    r = s->strm;
    // Rewinds the copied reader to the start of the kept unit, so the header is parsed again from
    // its first byte.
    h264swInitBitReader(&r, s->strm.strmBuffStart, s->strm.strmBuffSize);
    *bytesRead = s->prevBytesConsumed;
  } else {
    uint32_t read;
    const uint32_t rc = h264swExtractNalUnit(buffer, length, &r, &read);
    *bytesRead = read > length ? length : read;
    // *bytesRead is already set and limited to length, so the caller can step past a unit that
    // could not be extracted.
    if (rc != H264SW_OK) {
      s->prevBufNotFinished = 0;
      return H264SW_STREAM_ERROR;
    }
    // Saved before any parsing moves the local reader, together with the pointer and size that a
    // repeated call is compared with.
    s->strm = r;
    s->prevBufPointer = buffer;
    s->prevBytesConsumed = *bytesRead;
  }
  // Valid for one repeat; the paths below that need the unit again set it anew.
  s->prevBufNotFinished = 0;

  h264swNalHeader nal;
  if (h264swDecodeNalUnit(&r, &nal) != H264SW_OK) return H264SW_STREAM_ERROR;
  // Leaves before the boundary check, so these types cannot end the current picture.
  if (nal.nalUnitType == 0 || nal.nalUnitType >= 13) return H264SW_NAL_CONSUMED;

  uint32_t boundary = 0;
  const uint32_t aub = h264swCheckAccessUnitBoundary(&r, &nal, s, &boundary);
  if (aub == H264SW_PARAM_SET_ERROR) return H264SW_BAD_PARAM_SETS;
  if (aub != H264SW_OK) return H264SW_STREAM_ERROR;

  if (boundary) {
    if (s->picStarted && s->activeSps && !s->pendingActivation) {
      // With a valid slice the missing macroblocks are concealed according to that slice's type.
      // Without one no frame has been taken yet, so one is fetched and concealed as a P picture
      // from the initial reference list.
      if (s->validSliceInAccessUnit) {
        h264swConceal(s, &s->currImage, s->sliceHeader[0].slice_type);
      } else if (s->dpb.buffer) {
        s->currImage.data = h264swAllocateDpbImage(&s->dpb);
        h264swInitRefPicList(&s->dpb);
        h264swConceal(s, &s->currImage, H264SW_P_SLICE);
      }
      *bytesRead = 0;
      // The unit in hand belongs to the next picture. It is kept, and the caller's repeated call
      // decodes it.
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
      // Set once the picture is complete: further slices of the same access unit are consumed
      // undecoded until a boundary clears the flag.
      if (s->skipRedundantSlices) return H264SW_NAL_CONSUMED;
      s->picStarted = 1;
      const uint32_t isIdr = nal.nalUnitType == H264SW_NAL_CODED_SLICE_IDR ? 1 : 0;
      if (h264swIsStartOfPicture(s)) {
        s->numConcealedMbs = 0;
        s->currentPicId = picId;
        uint32_t ppsId;
        // The slice header cannot be parsed without its SPS and PPS, so the PPS id is read ahead
        // to activate them first.
        if (h264swCheckPpsId(&r, &ppsId) != H264SW_OK) return H264SW_STREAM_ERROR;
        // Activation of a new SPS takes two calls. The first leaves pendingActivation set and
        // returns H264SW_HEADERS_READY; the repeat completes it and goes on to decode the slice.
        // If pictures were flushed in between, the sequence is H264SW_HEADERS_READY,
        // H264SW_PICTURE_READY, then decoding, all with the same buffer.
        const bool wasPending = s->pendingActivation != 0;
        if (wasPending && s->outputBeforeActivation) {
          // The pictures the flush queued are fetched before the activation's reset frees them.
          s->outputBeforeActivation = 0;
          *bytesRead = 0;
          s->prevBufNotFinished = 1;
          return H264SW_PICTURE_READY;
        }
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
          // The pictures in the buffer have the sizes it was allocated for, whatever the
          // SPS table holds now.
          const h264swSeqParamSet* sps = s->activeSps;
          const bool sameSizes = s->dpb.buffer && s->allocWidthMbs == sps->pic_width_in_mbs &&
                                 s->allocHeightMbs == sps->pic_height_in_mbs &&
                                 s->allocMaxDpbSize == sps->max_dpb_size;
          // Starts at 1 so that a flag that cannot be read counts as "do not output".
          uint32_t noOutputOfPriorPics = 1;
          s->outputBeforeActivation = 0;
          if (!sameSizes) {
            // Pictures still queued are of the old sizes: none is handed out under the new ones
            // (the activation's reset would drop them anyway).
            h264swDropDpbOutput(&s->dpb);
          } else if (isIdr && !s->dpb.noReordering &&
                     h264swCheckPriorPicsFlag(&noOutputOfPriorPics, &r, sps, s->activePps) ==
                         H264SW_OK &&
                     noOutputOfPriorPics == 0) {
            h264swFlushDpb(&s->dpb);
            // Set only if something is left to fetch; otherwise the extra H264SW_PICTURE_READY
            // round is skipped.
            s->outputBeforeActivation = s->dpb.outIndex < s->dpb.numOut ? 1 : 0;
          }
          s->oldSpsId = s->activeSpsId;
          return H264SW_HEADERS_READY;
        }
      }
      // Also catches a slice in mid-picture while an activation is still pending, when the
      // macroblock array cannot be relied on.
      if (s->pendingActivation || !s->activeSps || !s->mb) return H264SW_STREAM_ERROR;
      // Parsed into slot 1 while slot 0 keeps the last accepted header. A slice rejected before
      // the copy below therefore leaves concealment and finishPicture with usable values.
      h264swSliceHeader* sh = &s->sliceHeader[1];
      if (h264swDecodeSliceHeader(&r, sh, s->activeSps, s->activePps, &nal) != H264SW_OK)
        return H264SW_STREAM_ERROR;
      if (h264swIsStartOfPicture(s)) {
        // Must precede the frame allocation: filling a gap sorts the buffer and can change which
        // frame lies in the last entry. It also numbers and sorts the references that
        // h264swInitRefPicList relies on. An IDR picture starts numbering afresh and skips it.
        if (!isIdr && h264swCheckGapsInFrameNum(&s->dpb, sh->frame_num, nal.nalRefIdc != 0,
                                                s->activeSps->gaps_in_frame_num_value_allowed_flag) !=
                          H264SW_OK)
          return H264SW_STREAM_ERROR;
        s->currImage.data = h264swAllocateDpbImage(&s->dpb);
        if (!s->currImage.data) return H264SW_STREAM_ERROR;
      }
      // Set before the slice data is decoded, so a picture whose data turns out damaged is still
      // marked and stored when it is finished.
      s->validSliceInAccessUnit = 1;
      s->sliceHeader[0] = *sh;
      // finishPicture may run when the unit in hand already belongs to the next picture, so it
      // reads the type and reference status from this copy.
      s->prevNalUnit = nal;
      h264swComputeSliceGroupMap(s, sh->slice_group_change_cycle);
      // Rebuilt for each slice, because the reordering commands of the previous slice changed the
      // list in place.
      h264swInitRefPicList(&s->dpb);
      if (h264swIsPSlice(sh->slice_type) &&
          h264swReorderRefPicList(&s->dpb, &sh->ref_pic_list_reordering, sh->frame_num,
                                  sh->num_ref_idx_l0_active) != H264SW_OK)
        return H264SW_STREAM_ERROR;
      if (h264swDecodeSliceData(&r, s, &s->currImage, &s->sliceHeader[0]) != H264SW_OK) {
        // The picture stays open after the error; the next access unit boundary conceals what is
        // missing.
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
    // Other types are ignored here, but they have passed the boundary check and may have closed a
    // picture on an earlier call.
    default:
      return H264SW_NAL_CONSUMED;
  }
}

uint8_t* h264swNextOutputPicture(h264swStorage* s, uint32_t* picId, uint32_t* isIdr,
                                 uint32_t* numErrMbs) {
  // Takes one entry off the queue. The returned samples lie in the decoder's own frame, which
  // later decoding may overwrite, and the output arguments stay untouched when null is returned.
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
  // The macroblock record is freed separately because h264swInit allocated it outside the
  // storage's own set-up.
  h264swFreeStorageContents(s);
  free(s->mbLayer);
  s->mbLayer = nullptr;
}

// Releases the structure alone, so h264swShutdown has to run before it or the contents leak.
void h264swFree(h264swStorage* s) { free(s); }

uint32_t h264swProfile(const h264swStorage* s) { return s->activeSps ? s->activeSps->profile_idc : 0; }

namespace {

// Null covers both a missing SPS and an SPS without VUI, which lets the queries below fall back to
// their defaults with one test.
const h264swVuiParameters* activeVui(const h264swStorage* s) {
  const h264swSeqParamSet* sps = s->activeSps;
  return sps && sps->vui_parameters_present_flag ? sps->vui_parameters : nullptr;
}

}  // namespace

uint32_t h264swVideoRange(const h264swStorage* s) {
  const h264swVuiParameters* v = activeVui(s);
  return v && v->video_signal_type_present_flag && v->video_full_range_flag ? 1 : 0;
}

// The value counts only if both presence flags are set; 2 is the standard's code for unspecified.
uint32_t h264swMatrixCoefficients(const h264swStorage* s) {
  const h264swVuiParameters* v = activeVui(s);
  return v && v->video_signal_type_present_flag && v->colour_description_present_flag
             ? v->matrix_coefficients
             : 2;
}

void h264swCroppingParams(const h264swStorage* s, uint32_t* croppingFlag, uint32_t* leftOffset,
                          uint32_t* width, uint32_t* topOffset, uint32_t* height) {
  const h264swSeqParamSet* sps = s->activeSps;
  *croppingFlag = *leftOffset = *width = *topOffset = *height = 0;
  // Offsets are in chroma samples, hence the factor 2 for 4:2:0. With 120 x 68 macroblocks and a
  // bottom offset of 4, the width is 1920 and the height 1088 - 8 = 1080.
  if (!sps || !sps->frame_cropping_flag) return;
  *croppingFlag = 1;
  *leftOffset = 2 * sps->frame_crop_left_offset;
  *width = 16 * sps->pic_width_in_mbs -
           2 * (sps->frame_crop_left_offset + sps->frame_crop_right_offset);
  *topOffset = 2 * sps->frame_crop_top_offset;
  *height = 16 * sps->pic_height_in_mbs -
            2 * (sps->frame_crop_top_offset + sps->frame_crop_bottom_offset);
}

void h264swSampleAspectRatio(const h264swStorage* s, uint32_t* sarWidth, uint32_t* sarHeight) {
  static const uint8_t kSar[14][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11},
                                      {40, 33}, {24, 11}, {20, 11}, {32, 11}, {80, 33},
                                      {18, 11}, {15, 11}, {64, 33}, {160, 99}};
  const h264swVuiParameters* v = activeVui(s);
  *sarWidth = *sarHeight = 1;
  if (!v || !v->aspect_ratio_info_present_flag) return;
  const uint32_t idc = v->aspect_ratio_idc;
  // The table is indexed directly by the code, so 2 gives 12:11. Code 255 carries its own pair,
  // accepted only if both parts are non-zero; everything else, including 0, ends as 0:0.
  if (idc >= 1 && idc <= 13) {
    *sarWidth = kSar[idc][0];
    *sarHeight = kSar[idc][1];
  } else if (idc == 255 && v->sar_width != 0 && v->sar_height != 0) {
    *sarWidth = v->sar_width;
    *sarHeight = v->sar_height;
  } else {
    *sarWidth = *sarHeight = 0;
  }
}

uint32_t h264swCheckValidParamSets(const h264swStorage* s) {
  return h264swValidParamSets(s) == H264SW_OK ? 1 : 0;
}

void h264swFlushBuffer(h264swStorage* s) {
  // Before the first activation there is no buffer, and flushing would walk a null array.
  if (s->dpb.buffer) h264swFlushDpb(&s->dpb);
}

namespace {

inline uint8_t clipByte(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// order: byte positions of R, G, B in each pixel.
void convertToRgb(const uint8_t* picture, uint32_t width, uint32_t height, uint8_t* out,
                  uint32_t r, uint32_t g, uint32_t b) {
  // The chroma planes follow the luma directly, each a quarter of its size: for 16 x 16 samples Cb
  // starts at 256 and Cr at 320.
  const uint8_t* cbPlane = picture + width * height;
  const uint8_t* crPlane = cbPlane + (width / 2) * (height / 2);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Fixed-point arithmetic with 8 fractional bits; adding 128 rounds. Neutral chroma with luma
      // 235 gives (298 * 219 + 128) >> 8 = 255, while luma 255 gives 278 and needs the clip.
      const int32_t c = 298 * (picture[y * width + x] - 16);
      // One chroma sample serves a 2 x 2 block: pixels (2,2) to (3,3) all read sample (1,1).
      const int32_t d = cbPlane[(y / 2) * (width / 2) + x / 2] - 128;
      const int32_t e = crPlane[(y / 2) * (width / 2) + x / 2] - 128;
      uint8_t* px = out + 4 * (y * width + x);
      px[r] = clipByte((c + 409 * e + 128) >> 8);
      px[g] = clipByte((c - 100 * d - 208 * e + 128) >> 8);
      px[b] = clipByte((c + 516 * d + 128) >> 8);
      px[3] = 255;
    }
  }
}

using Converter = void (*)(const uint8_t*, uint32_t, uint32_t, uint8_t*);

uint8_t* nextConverted(h264swStorage* s, uint32_t* picId, uint32_t* isIdr, uint32_t* numErrMbs,
                       Converter convert) {
  if (!s->activeSps) return nullptr;
  // The active SPS's size fits the queued pictures because h264swDecode drops the queue when a new
  // SPS has other sizes.
  const uint32_t w = 16 * s->activeSps->pic_width_in_mbs;
  const uint32_t h = 16 * s->activeSps->pic_height_in_mbs;
  const uint32_t need = 4 * w * h;  // at most 4 x 256 x 36864 bytes
  // The buffer grows but does not shrink. Growing comes before a picture is taken from the queue,
  // so a failed allocation loses no picture, and the old buffer is freed only once the new one
  // exists.
  if (s->conversionBufferSize < need) {
    uint8_t* grown = static_cast<uint8_t*>(malloc(need));
    if (!grown) return nullptr;
    free(s->conversionBuffer);
    s->conversionBuffer = grown;
    s->conversionBufferSize = need;
  }
  uint8_t* pic = h264swNextOutputPicture(s, picId, isIdr, numErrMbs);
  if (!pic) return nullptr;
  convert(pic, w, h, s->conversionBuffer);
  // One buffer serves all three formats: the next conversion overwrites this picture, or frees its
  // memory when the buffer grows.
  return s->conversionBuffer;
}

}  // namespace

void h264swConvertToRGBA(const uint8_t* picture, uint32_t width, uint32_t height, uint8_t* out) {
  convertToRgb(picture, width, height, out, 0, 1, 2);
}

void h264swConvertToBGRA(const uint8_t* picture, uint32_t width, uint32_t height, uint8_t* out) {
  convertToRgb(picture, width, height, out, 2, 1, 0);
}

// Copies the samples without arithmetic, repeating each chroma sample over its 2 x 2 block.
void h264swConvertToYCbCrA(const uint8_t* picture, uint32_t width, uint32_t height,
                           uint8_t* out) {
  const uint8_t* cbPlane = picture + width * height;
  const uint8_t* crPlane = cbPlane + (width / 2) * (height / 2);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = out + 4 * (y * width + x);
      px[0] = picture[y * width + x];
      px[1] = cbPlane[(y / 2) * (width / 2) + x / 2];
      px[2] = crPlane[(y / 2) * (width / 2) + x / 2];
      px[3] = 255;
    }
  }
}

uint8_t* h264swNextOutputPictureRGBA(h264swStorage* s, uint32_t* picId, uint32_t* isIdr,
                                     uint32_t* numErrMbs) {
  return nextConverted(s, picId, isIdr, numErrMbs, h264swConvertToRGBA);
}

uint8_t* h264swNextOutputPictureBGRA(h264swStorage* s, uint32_t* picId, uint32_t* isIdr,
                                     uint32_t* numErrMbs) {
  return nextConverted(s, picId, isIdr, numErrMbs, h264swConvertToBGRA);
}

uint8_t* h264swNextOutputPictureYCbCrA(h264swStorage* s, uint32_t* picId, uint32_t* isIdr,
                                       uint32_t* numErrMbs) {
  return nextConverted(s, picId, isIdr, numErrMbs, h264swConvertToYCbCrA);
}
