#include "h264sw_slice_data.h"

#include <stdlib.h>
#include <string.h>

#include "h264sw_macroblock_layer.h"
#include "h264sw_util.h"
#include "h264sw_vlc.h"

namespace {

// Keeps the state of a macroblock that a redundant slice decodes again (marked by a non-zero
// `decoded` in the copy).
inline void saveState(h264swStorage* s, uint32_t addr) {
  h264swMbState& saved = s->mbSaved[addr];
  if (saved.decoded != 0) return;
  saved = s->mb[addr];
  saved.decoded = 1;
}

// Gives the macroblocks that the redundant slice from `first` decoded again the state of the
// primary slice back; only their decoded count keeps the redundant slice's decode.
void restoreStates(h264swStorage* s, uint32_t first) {
  for (uint32_t a = first;;) {
    h264swMbState& saved = s->mbSaved[a];
    if (saved.decoded != 0) {
      const uint32_t decoded = s->mb[a].decoded;
      s->mb[a] = saved;
      s->mb[a].decoded = decoded;
      saved.decoded = 0;
    }
    a = h264swNextMbAddress(s->sliceGroupMap, s->picSizeInMbs, a);
    if (a == 0) break;
  }
}

uint32_t decodeMacroblocks(h264swBitReader* r, h264swStorage* s, h264swImage* image,
                           const h264swSliceHeader* sh);

}  // namespace

uint32_t h264swDecodeSliceData(h264swBitReader* r, h264swStorage* s, h264swImage* image,
                               const h264swSliceHeader* sh) {
  if (!s->mb || sh->first_mb_in_slice >= s->picSizeInMbs) return H264SW_NOK;
  if (sh->redundant_pic_cnt == 0) return decodeMacroblocks(r, s, image, sh);
  // A redundant slice fills what its primary slice left; the macroblocks that the primary
  // decoded keep their samples and, after this slice, their state (the loop filter reads it).
  if (!s->mbSaved) {
    s->mbSaved = static_cast<h264swMbState*>(calloc(s->picSizeInMbs, sizeof(h264swMbState)));
    if (!s->mbSaved) return H264SW_NOK;
  }
  const uint32_t rc = decodeMacroblocks(r, s, image, sh);
  restoreStates(s, sh->first_mb_in_slice);
  return rc;
}

namespace {

uint32_t decodeMacroblocks(h264swBitReader* r, h264swStorage* s, h264swImage* image,
                           const h264swSliceHeader* sh) {
  const h264swPicParamSet* pps = s->activePps;
  h264swMbLayer* layer = s->mbLayer;
  if (!pps || !layer || !s->mb || sh->first_mb_in_slice >= s->picSizeInMbs) return H264SW_NOK;
  // One prediction buffer per slice, aligned for word access.
  alignas(16) uint8_t pred[H264SW_MB_BYTES];

  s->slice.sliceId++;
  s->slice.lastMbAddr = 0;
  int32_t qp = static_cast<int32_t>(pps->pic_init_qp) + sh->slice_qp_delta;
  uint32_t addr = sh->first_mb_in_slice;
  uint32_t skipRun = 0;
  bool readRun = true;
  uint32_t decodedInSlice = 0;
  const bool pSlice = h264swIsPSlice(sh->slice_type);

  bool moreData = true;
  while (moreData) {
    h264swMbState* mb = &s->mb[addr];
    if (mb->decoded != 0) {
      if (sh->redundant_pic_cnt == 0) return H264SW_NOK;
      saveState(s, addr);
    }
    mb->sliceId = s->slice.sliceId;
    mb->disableDeblockingFilterIdc = sh->disable_deblocking_filter_idc;
    mb->filterOffsetA = sh->slice_alpha_c0_offset;
    mb->filterOffsetB = sh->slice_beta_offset;
    mb->chromaQpIndexOffset = pps->chroma_qp_index_offset;

    if (pSlice && readRun) {
      if (h264swDecodeExpGolombUnsigned(r, &skipRun) != H264SW_OK) return H264SW_NOK;
      // Macroblocks left from this address in the slice group (counted only when a run could
      // pass the end of a group among others).
      uint32_t left = s->picSizeInMbs - addr;
      if (skipRun > 0 && pps->num_slice_groups > 1 && skipRun <= left) {
        left = 0;
        for (uint32_t a = addr; a < s->picSizeInMbs; ++a) {
          if (s->sliceGroupMap[a] == s->sliceGroupMap[addr]) ++left;
        }
      }
      if (skipRun > left) return H264SW_NOK;
      if (skipRun > 0) {
        h264swClearMbLayer(layer);
        layer->mbType = H264SW_P_SKIP;
        readRun = false;
      }
    }
    if (skipRun > 0) {
      --skipRun;
    } else {
      if (h264swDecodeMacroblockLayer(r, layer, mb, sh->slice_type, sh->num_ref_idx_l0_active) !=
          H264SW_OK)
        return H264SW_NOK;
      readRun = true;
    }
    if (h264swDecodeMacroblock(mb, layer, image, &s->dpb, &qp, addr,
                               pps->constrained_intra_pred_flag, pred) != H264SW_OK)
      return H264SW_NOK;
    if (mb->decoded == 1) ++decodedInSlice;
    if (!pSlice) s->slice.lastMbAddr = addr;

    moreData = h264swMoreRbspData(r) || skipRun > 0;
    if (moreData) {
      addr = h264swNextMbAddress(s->sliceGroupMap, s->picSizeInMbs, addr);
      if (addr == 0) return H264SW_NOK;
    }
  }
  s->slice.numDecodedMbs += decodedInSlice;
  if (s->slice.numDecodedMbs > s->picSizeInMbs) return H264SW_NOK;
  return H264SW_OK;
}

}  // namespace

void h264swMarkSliceCorrupted(h264swStorage* s, uint32_t firstMbInSlice) {
  if (!s->mb || firstMbInSlice >= s->picSizeInMbs) return;
  const uint32_t sliceId = s->slice.sliceId;
  const uint32_t width = s->activeSps ? s->activeSps->pic_width_in_mbs : 1;
  uint32_t start = firstMbInSlice;
  const uint32_t last = s->slice.lastMbAddr;
  if (h264swIsISlice(s->sliceHeader[0].slice_type) && last > 0) {
    if (last - 1 <= firstMbInSlice) {
      start = last - 1;
    } else {
      const uint32_t limit = width > 10 ? width : 10;
      uint32_t count = 0;
      start = last - 1;
      while (start > firstMbInSlice) {
        if (s->mb[start].sliceId == sliceId) {
          if (++count >= limit) break;
        }
        --start;
      }
    }
  }
  for (uint32_t a = start;;) {
    h264swMbState* mb = &s->mb[a];
    if (mb->sliceId != sliceId || mb->decoded == 0) break;
    mb->decoded--;
    a = h264swNextMbAddress(s->sliceGroupMap, s->picSizeInMbs, a);
    if (a == 0) break;
  }
}
