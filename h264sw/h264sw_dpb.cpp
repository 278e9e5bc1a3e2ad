/*
 * Keeps the decoded frames of a sequence and decides how long each stays a reference and when it
 * is shown. The buffer uses dpbSize + 1 entries, the last being the slot the current picture is
 * decoded into. h264swCheckGapsInFrameNum prepares numbering before a non-IDR picture,
 * h264swAllocateDpbImage hands out the slot, and h264swMarkDecRefPic sets its state, queues
 * pictures for output and sorts a free entry into last place. numRefFrames counts references;
 * fullness counts entries that are references or wait to be shown. Sorting moves whole entries, so
 * pointers to them name positions rather than pictures.
 */
#include "h264sw_dpb.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Frames made up for gaps in frame_num count as short-term here, so they are numbered, sorted and
// pushed out like real ones. Code that needs samples has to exclude them itself.
bool isShortTerm(const h264swDpbImage* e) {
  return e->status == H264SW_SHORT_TERM || e->status == H264SW_NON_EXISTING;
}
bool isReference(const h264swDpbImage* e) { return e->status != H264SW_UNUSED; }

// Sort key class: 0 short-term, 1 long-term, 2 waiting non-reference, 3 the rest.
int rank(const h264swDpbImage* e) {
  if (isShortTerm(e)) return 0;
  if (e->status == H264SW_LONG_TERM) return 1;
  // Rank 3 is a free entry. Sorting it to the end is what gives the next picture a slot to decode
  // into.
  return e->toBeDisplayed ? 2 : 3;
}

// True when a must come after b.
bool after(const h264swDpbImage* a, const h264swDpbImage* b) {
  // Short-term references run by falling picture number, long-term ones by rising index, which is
  // the initial list order for P slices. Short-term 5, -2, 7 and long-term 1, 0 become 7, 5, -2,
  // 0, 1.
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra > rb;
  if (ra == 0) return a->picNum < b->picNum;
  if (ra == 1) return a->picNum > b->picNum;
  return false;
}

// A Shell sort over all entries in use, the current slot included. Sample pointers travel with
// their entries, but dpb->list and currentOut do not follow, so the list must be rebuilt after a
// sort.
void sortEntries(h264swDpb* dpb) {
  const uint32_t n = dpb->dpbSize + 1;
  h264swDpbImage* e = dpb->buffer;
  static constexpr uint32_t kGaps[] = {7, 3, 1};
  for (uint32_t gap : kGaps) {
    for (uint32_t i = gap; i < n; ++i) {
      h264swDpbImage tmp = e[i];
      uint32_t j = i;
      for (; j >= gap && after(&e[j - gap], &tmp); j -= gap) e[j] = e[j - gap];
      e[j] = tmp;
    }
  }
}

void release(h264swDpb* dpb, h264swDpbImage* e) {
  if (!isReference(e)) return;
  e->status = H264SW_UNUSED;
  if (dpb->numRefFrames) --dpb->numRefFrames;
  // An entry still waiting to be shown stays occupied; outputSmallest lowers fullness for it
  // later.
  if (!e->toBeDisplayed && dpb->fullness) --dpb->fullness;
}

void emptyOutput(h264swDpb* dpb) { dpb->numOut = dpb->outIndex = 0; }

// Copies the frame's pointer and not its samples, so the frame must not be reused before the
// caller has fetched it.
void queue(h264swDpb* dpb, const h264swDpbImage* e) {
  if (dpb->numOut > dpb->dpbSize) return;  // cannot happen: each picture is output once
  h264swOutputPicture* o = &dpb->outBuf[dpb->numOut++];
  o->data = e->data;
  o->picId = e->picId;
  o->numErrMbs = e->numErrMbs;
  o->isIdr = e->isIdr;
}

// Outputs the waiting picture with the smallest order count (first of equals, entries
// 0 .. dpbSize); false when none waits.
bool outputSmallest(h264swDpb* dpb) {
  h264swDpbImage* best = nullptr;
  for (uint32_t i = 0; i <= dpb->dpbSize; ++i) {
    h264swDpbImage* e = &dpb->buffer[i];
    if (e->toBeDisplayed && (!best || e->picOrderCnt < best->picOrderCnt)) best = e;
  }
  if (!best) return false;
  queue(dpb, best);
  best->toBeDisplayed = 0;
  // Counterpart of release: whichever of the two comes last, output or loss of reference status,
  // frees the entry.
  if (!isReference(best) && dpb->fullness) --dpb->fullness;
  return true;
}

void outputAll(h264swDpb* dpb) {
  while (outputSmallest(dpb)) {
  }
}

// Short-term reference with the smallest picture number (the first of equals) among the entries
// before the current one; null when there is none.
h264swDpbImage* oldestShortTerm(h264swDpb* dpb) {
  h264swDpbImage* best = nullptr;
  for (uint32_t i = 0; i < dpb->dpbSize; ++i) {
    h264swDpbImage* e = &dpb->buffer[i];
    if (isShortTerm(e) && (!best || e->picNum < best->picNum)) best = e;
  }
  return best;
}

// Makes room for one more reference by dropping the oldest short-term one: with a limit of 2 and
// picture numbers 4 and 5, number 4 goes. Fails when the limit is reached and only long-term
// references are left.
bool slidingWindow(h264swDpb* dpb) {
  if (dpb->numRefFrames < dpb->maxRefFrames) return true;
  h264swDpbImage* e = oldestShortTerm(dpb);
  if (!e) return false;
  release(dpb, e);
  return true;
}

h264swDpbImage* findShortTerm(h264swDpb* dpb, int64_t picNum) {
  // Looking at the first maxRefFrames entries is enough because sorting puts references at the
  // front.
  for (uint32_t i = 0; i < dpb->maxRefFrames && i < dpb->dpbSize; ++i) {
    h264swDpbImage* e = &dpb->buffer[i];
    if (isShortTerm(e) && e->picNum == picNum) return e;
  }
  return nullptr;
}

h264swDpbImage* findLongTerm(h264swDpb* dpb, int64_t picNum) {
  for (uint32_t i = 0; i < dpb->maxRefFrames && i < dpb->dpbSize; ++i) {
    h264swDpbImage* e = &dpb->buffer[i];
    // For a long-term frame picNum holds its long-term index, not a number derived from frame_num.
    if (e->status == H264SW_LONG_TERM && e->picNum == picNum) return e;
  }
  return nullptr;
}

void releaseAll(h264swDpb* dpb) {
  // Stops before the last entry, so the current picture is left alone.
  for (uint32_t i = 0; i < dpb->dpbSize; ++i) release(dpb, &dpb->buffer[i]);
}

// Runs the memory management operations; false when one fails (the rest are skipped).
// *markedLongTerm is set when operation 6 made the current picture a long-term reference;
// *frameNum becomes 0 after operation 5.
bool adaptiveMarking(h264swDpb* dpb, const h264swDecRefPicMarking* mark, uint32_t* frameNum,
                     bool* markedLongTerm) {
  h264swDpbImage* cur = dpb->currentOut;
  for (uint32_t i = 0; i < H264SW_MAX_MMCO_CMDS; ++i) {
    const h264swMmcoCmd* c = &mark->operation[i];
    // Stored picture numbers are relative to the current frame_num and can be negative. With 16
    // frame numbers, current 1 and difference 3 give -2, which is the frame with frame_num 14.
    const int64_t picNumX = int64_t{*frameNum} - c->difference_of_pic_nums;
    switch (c->memory_management_control_operation) {
      case 0:
        return true;
      case 1: {
        h264swDpbImage* e = findShortTerm(dpb, picNumX);
        if (!e) return false;
        release(dpb, e);
        break;
      }
      case 2: {
        h264swDpbImage* e = findLongTerm(dpb, c->long_term_pic_num);
        if (!e) return false;
        release(dpb, e);
        break;
      }
      case 3: {
        if (dpb->maxLongTermFrameIdx == H264SW_NO_LONG_TERM_FRAME_INDICES ||
            dpb->maxLongTermFrameIdx < c->long_term_frame_idx)
          return false;
        h264swDpbImage* e = findShortTerm(dpb, picNumX);
        // A made-up frame has no decoded samples worth keeping as a long-term reference.
        if (!e || e->status == H264SW_NON_EXISTING) return false;
        // An index belongs to one frame at a time, so its previous holder is released first. The
        // converted frame was already counted as a reference, so numRefFrames does not rise.
        h264swDpbImage* old = findLongTerm(dpb, c->long_term_frame_idx);
        if (old) release(dpb, old);
        e->status = H264SW_LONG_TERM;
        e->picNum = static_cast<int32_t>(c->long_term_frame_idx);
        break;
      }
      case 4: {
        // Frames whose index lies above the new limit lose their reference status: a limit of 1
        // keeps 0 and 1 and releases 2.
        dpb->maxLongTermFrameIdx = c->max_long_term_frame_idx;
        for (uint32_t k = 0; k < dpb->maxRefFrames && k < dpb->dpbSize; ++k) {
          h264swDpbImage* e = &dpb->buffer[k];
          if (e->status == H264SW_LONG_TERM &&
              (dpb->maxLongTermFrameIdx == H264SW_NO_LONG_TERM_FRAME_INDICES ||
               static_cast<uint32_t>(e->picNum) > dpb->maxLongTermFrameIdx))
            release(dpb, e);
        }
        break;
      }
      case 5:
        // Acts much like an IDR picture: all references go, waiting pictures are output, and the
        // current picture counts as frame_num 0 for later operations and for storing.
        releaseAll(dpb);
        if (!dpb->noReordering) outputAll(dpb);
        dpb->numRefFrames = 0;
        dpb->maxLongTermFrameIdx = H264SW_NO_LONG_TERM_FRAME_INDICES;
        dpb->prevRefFrameNum = 0;
        *frameNum = 0;
        break;
      case 6: {
        if (dpb->maxLongTermFrameIdx == H264SW_NO_LONG_TERM_FRAME_INDICES ||
            dpb->maxLongTermFrameIdx < c->long_term_frame_idx)
          return false;
        h264swDpbImage* old = findLongTerm(dpb, c->long_term_frame_idx);
        if (old) release(dpb, old);
        // If there is no room the flag stays unset, and h264swMarkDecRefPic handles the picture on
        // its ordinary path.
        if (dpb->numRefFrames < dpb->maxRefFrames) {
          cur->status = H264SW_LONG_TERM;
          cur->picNum = static_cast<int32_t>(c->long_term_frame_idx);
          cur->toBeDisplayed = dpb->noReordering ? 0 : 1;
          ++dpb->numRefFrames;
          // Counted here, because the caller skips its own counting for a picture marked
          // long-term.
          ++dpb->fullness;
          *markedLongTerm = true;
        }
        break;
      }
      default:
        return false;
    }
  }
  // Running through every command without a closing 0 is accepted here, unlike in
  // h264swReorderRefPicList.
  return true;
}

}  // namespace

uint32_t h264swInitDpb(h264swDpb* dpb, uint32_t picSizeInMbs, uint32_t dpbSize,
                       uint32_t numRefFrames, uint32_t maxFrameNum, uint32_t noReordering) {
  // Overwrites the old pointers, so an instance in use must go through h264swResetDpb. After a
  // failure the allocations made so far stay recorded for h264swFreeDpb.
  memset(dpb, 0, sizeof(*dpb));
  dpb->maxRefFrames = numRefFrames ? numRefFrames : 1;
  if (dpb->maxRefFrames > H264SW_MAX_REF_FRAMES) return H264SW_NOK;
  // Never fewer frames than references, so that marking always finds room.
  dpb->dpbSize = noReordering || dpbSize < dpb->maxRefFrames ? dpb->maxRefFrames : dpbSize;
  if (dpb->dpbSize > H264SW_MAX_REF_FRAMES) dpb->dpbSize = H264SW_MAX_REF_FRAMES;
  dpb->maxFrameNum = maxFrameNum;
  dpb->maxLongTermFrameIdx = H264SW_NO_LONG_TERM_FRAME_INDICES;
  dpb->noReordering = noReordering;
  if (picSizeInMbs == 0 || picSizeInMbs > H264SW_MAX_PIC_SIZE_IN_MBS) return H264SW_MEMORY_FAIL;
  // Aligning the start uses up to 15 of the extra 47 bytes, which leaves at least 32 behind the
  // picture.
  const size_t bytes = size_t{picSizeInMbs} * H264SW_MB_BYTES + 47;
  // Zeroed memory matters: h264swFreeDpb walks all entries, and those not reached after a failed
  // allocation must hold null.
  dpb->buffer = static_cast<h264swDpbImage*>(calloc(H264SW_DPB_ENTRIES, sizeof(h264swDpbImage)));
  dpb->list = static_cast<h264swDpbImage**>(calloc(H264SW_DPB_ENTRIES, sizeof(h264swDpbImage*)));
  dpb->outBuf = static_cast<h264swOutputPicture*>(
      calloc(dpb->dpbSize + 1, sizeof(h264swOutputPicture)));
  if (!dpb->buffer || !dpb->list || !dpb->outBuf) return H264SW_MEMORY_FAIL;
  for (uint32_t i = 0; i <= dpb->dpbSize; ++i) {
    void* a = malloc(bytes);
    if (!a) return H264SW_MEMORY_FAIL;
    // The raw pointer is kept for free(), while data is rounded up to a multiple of 16: 0x1008
    // becomes 0x1010.
    dpb->buffer[i].allocation = a;
    dpb->buffer[i].data =
        reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(a) + 15) & ~uintptr_t{15});
  }
  return H264SW_OK;
}

void h264swFreeDpb(h264swDpb* dpb) {
  if (dpb->buffer)
    for (uint32_t i = 0; i < H264SW_DPB_ENTRIES; ++i) free(dpb->buffer[i].allocation);
  free(dpb->buffer);
  free(dpb->list);
  free(dpb->outBuf);
  dpb->buffer = nullptr;
  dpb->list = nullptr;
  dpb->outBuf = nullptr;
  dpb->currentOut = nullptr;
  // The queued entries point into the frames just freed, so the queue is emptied with them.
  dpb->numOut = dpb->outIndex = 0;
}

uint32_t h264swResetDpb(h264swDpb* dpb, uint32_t picSizeInMbs, uint32_t dpbSize,
                        uint32_t numRefFrames, uint32_t maxFrameNum, uint32_t noReordering) {
  h264swFreeDpb(dpb);
  return h264swInitDpb(dpb, picSizeInMbs, dpbSize, numRefFrames, maxFrameNum, noReordering);
}

uint8_t* h264swAllocateDpbImage(h264swDpb* dpb) {
  // Relies on the last sort having left a free entry in last place; nothing is checked or reserved
  // here.
  dpb->currentOut = &dpb->buffer[dpb->dpbSize];
  return dpb->currentOut->data;
}

// A stored frame_num above the current one must date from before the counter wrapped, so
// maxFrameNum is subtracted: with 16 numbers and current 2, frame 14 becomes -2 and frame 1 stays
// 1. The entries are sorted afterwards because their order depends on these numbers.
void h264swSetPicNums(h264swDpb* dpb, uint32_t frameNum) {
  for (uint32_t i = 0; i <= dpb->dpbSize; ++i) {
    h264swDpbImage* e = &dpb->buffer[i];
    if (!isShortTerm(e)) continue;
    e->picNum = e->frameNum > frameNum
                    ? static_cast<int32_t>(int64_t{e->frameNum} - dpb->maxFrameNum)
                    : static_cast<int32_t>(e->frameNum);
  }
  sortEntries(dpb);
}

// Takes the leading entries as they stand, so they must be sorted already. Made-up frames get a
// place too, and h264swGetRefPicData returns null for them.
void h264swInitRefPicList(h264swDpb* dpb) {
  for (uint32_t i = 0; i < H264SW_DPB_ENTRIES; ++i)
    dpb->list[i] = i < dpb->numRefFrames && i < dpb->dpbSize ? &dpb->buffer[i] : nullptr;
}

uint32_t h264swReorderRefPicList(h264swDpb* dpb, const h264swRefPicListReordering* order,
                                 uint32_t currFrameNum, uint32_t numRefIdxActive) {
  if (!order->ref_pic_list_reordering_flag_l0) return H264SW_OK;
  if (numRefIdxActive == 0 || numRefIdxActive > 16) return H264SW_NOK;
  // Renumbers without calling h264swSetPicNums, whose sort would move the entries that the list
  // points at.
  for (uint32_t i = 0; i < dpb->maxRefFrames && i < dpb->dpbSize; ++i) {
    h264swDpbImage* e = &dpb->buffer[i];
    if (isShortTerm(e))
      e->picNum = e->frameNum > currFrameNum
                      ? static_cast<int32_t>(int64_t{e->frameNum} - dpb->maxFrameNum)
                      : static_cast<int32_t>(e->frameNum);
  }
  const int64_t maxFrameNum = dpb->maxFrameNum;
  // Each command counts from the number the previous one reached: from 5, differences 2 and 1
  // select 3 and then 2.
  int64_t picNumPred = currFrameNum;
  uint32_t refIdx = 0;
  for (uint32_t i = 0; i < H264SW_MAX_REORDERING_CMDS; ++i) {
    const h264swRefPicListReorderingCmd* c = &order->command[i];
    if (c->reordering_of_pic_nums_idc == 3) return H264SW_OK;
    if (refIdx >= numRefIdxActive) return H264SW_NOK;
    h264swDpbImage* match;
    if (c->reordering_of_pic_nums_idc < 2) {
      int64_t noWrap;
      if (c->reordering_of_pic_nums_idc == 0) {
        noWrap = picNumPred - c->abs_diff_pic_num;
        if (noWrap < 0) noWrap += maxFrameNum;
      } else {
        noWrap = picNumPred + c->abs_diff_pic_num;
        if (noWrap >= maxFrameNum) noWrap -= maxFrameNum;
      }
      picNumPred = noWrap;
      // Converts to the signed numbering of the stored frames. With 16 numbers and current 1, a
      // difference of 3 gives -2, wraps to 14 for the next prediction, and is looked up as -2.
      const int64_t picNum = noWrap > currFrameNum ? noWrap - maxFrameNum : noWrap;
      match = findShortTerm(dpb, picNum);
    } else if (c->reordering_of_pic_nums_idc == 2) {
      match = findLongTerm(dpb, c->long_term_pic_num);
    } else {
      return H264SW_NOK;
    }
    if (!match || match->status == H264SW_NON_EXISTING) return H264SW_NOK;
    h264swDpbImage** list = dpb->list;
    // Inserts the match and then removes its later copy, using one element beyond the active
    // length. For A B C with C moved to the front, the list is C A B C after the shift and C A B
    // after the clean-up.
    for (uint32_t k = numRefIdxActive; k > refIdx; --k) list[k] = list[k - 1];
    list[refIdx++] = match;
    uint32_t n = refIdx;
    for (uint32_t k = refIdx; k <= numRefIdxActive; ++k)
      if (list[k] != match) list[n++] = list[k];
    for (; n <= numRefIdxActive; ++n) list[n] = nullptr;
  }
  return H264SW_NOK;  // no closing command
}

uint8_t* h264swGetRefPicData(const h264swDpb* dpb, uint32_t index) {
  if (index > 16 || !dpb->list) return nullptr;
  const h264swDpbImage* e = dpb->list[index];
  // A made-up frame yields null as well, so callers must be ready for a missing reference at any
  // index.
  if (!e || (e->status != H264SW_SHORT_TERM && e->status != H264SW_LONG_TERM)) return nullptr;
  return e->data;
}

uint32_t h264swCheckGapsInFrameNum(h264swDpb* dpb, uint32_t frameNum, uint32_t isRefPic,
                                   uint32_t gapsAllowed) {
  // Numbering, sorting and emptying the queue happen even if gaps are not allowed. Pictures not
  // fetched by now are dropped, since their frames may be reused.
  h264swSetPicNums(dpb, frameNum);
  emptyOutput(dpb);
  if (!gapsAllowed) return H264SW_OK;
  const uint32_t max = dpb->maxFrameNum;
  const uint32_t prev = dpb->prevRefFrameNum;
  if (frameNum == prev || frameNum == (prev + 1) % max) {
    // Two consecutive reference pictures cannot share a frame_num.
    if (isRefPic && frameNum == prev) return H264SW_NOK;
  } else {
    uint8_t* before = dpb->buffer[dpb->dpbSize].data;
    // Adds a made-up frame for each skipped number, wrapping at max: from 14 to 2 with 16 numbers
    // it adds 15, 0 and 1. frameNum must be below max for the loop to end.
    for (uint32_t missing = (prev + 1) % max; missing != frameNum; missing = (missing + 1) % max) {
      // Renumbered on each round so that slidingWindow sees the right frame as the oldest, also
      // across a wrap.
      h264swSetPicNums(dpb, missing);
      if (!slidingWindow(dpb)) return H264SW_NOK;
      // Brings fullness below dpbSize before one is added, so a free entry remains for the next
      // round or the real picture.
      while (dpb->fullness >= dpb->dpbSize && outputSmallest(dpb)) {
      }
      h264swDpbImage* cur = &dpb->buffer[dpb->dpbSize];
      cur->status = H264SW_NON_EXISTING;
      cur->frameNum = missing;
      cur->picNum = static_cast<int32_t>(missing);
      cur->picOrderCnt = 0;
      cur->toBeDisplayed = 0;
      ++dpb->fullness;
      ++dpb->numRefFrames;
      sortEntries(dpb);
    }
    // The next picture must not overwrite one that the gap just put into the output queue.
    h264swDpbImage* next = &dpb->buffer[dpb->dpbSize];
    for (uint32_t q = 0; q < dpb->numOut; ++q) {
      if (dpb->outBuf[q].data != next->data) continue;
      // The frame that was free before the gap went to a made-up entry whose samples are not read,
      // so its memory can be exchanged with the queued picture's. allocation moves along with
      // data, as it is the pointer that gets freed.
      for (uint32_t i = 0; i < dpb->dpbSize; ++i) {
        h264swDpbImage* e = &dpb->buffer[i];
        if (e->data == before) {
          uint8_t* d = e->data;
          void* a = e->allocation;
          e->data = next->data;
          e->allocation = next->allocation;
          next->data = d;
          next->allocation = a;
          break;
        }
      }
      break;
    }
    // The loop numbered the frames relative to the missing ones; this makes them relative to the
    // current picture again.
    h264swSetPicNums(dpb, frameNum);
  }
  // A non-reference picture leaves the number before its own as the previous reference: frame_num
  // 0 with 16 numbers gives 15.
  if (isRefPic)
    dpb->prevRefFrameNum = frameNum;
  else if (frameNum != dpb->prevRefFrameNum)
    dpb->prevRefFrameNum = (frameNum + max - 1) % max;
  return H264SW_OK;
}

uint32_t h264swMarkDecRefPic(h264swDpb* dpb, const h264swDecRefPicMarking* mark,
                             const uint8_t* image, uint32_t frameNum, int32_t picOrderCnt,
                             uint32_t isIdr, uint32_t picId, uint32_t numErrMbs) {
  h264swDpbImage* cur = dpb->currentOut;
  // The picture must have been decoded into the slot that h264swAllocateDpbImage handed out.
  if (!cur || image != cur->data) return H264SW_NOK;
  const uint32_t display = dpb->noReordering ? 0 : 1;
  uint32_t rc = H264SW_OK;
  // Cleared first, so that the output of older pictures below does not pick the current one by a
  // leftover flag.
  cur->toBeDisplayed = 0;
  if (!mark) {
    cur->status = H264SW_UNUSED;
    cur->frameNum = frameNum;
    cur->picNum = static_cast<int32_t>(frameNum);
    cur->picOrderCnt = picOrderCnt;
    cur->toBeDisplayed = display;
    if (display) ++dpb->fullness;
  } else if (isIdr) {
    // The gap check that empties the queue for other pictures is not run for IDR ones, so it
    // happens here. Waiting older pictures are then queued, and dropped again if the stream asks
    // for no output of them.
    emptyOutput(dpb);
    releaseAll(dpb);
    if (!dpb->noReordering) outputAll(dpb);
    dpb->numRefFrames = 0;
    dpb->maxLongTermFrameIdx = H264SW_NO_LONG_TERM_FRAME_INDICES;
    dpb->prevRefFrameNum = 0;
    if (mark->no_output_of_prior_pics_flag || dpb->noReordering) emptyOutput(dpb);
    if (mark->long_term_reference_flag) {
      // picNum 0 set below then serves as long-term index 0, which is why the limit becomes 0 too.
      cur->status = H264SW_LONG_TERM;
      dpb->maxLongTermFrameIdx = 0;
    } else {
      cur->status = H264SW_SHORT_TERM;
    }
    cur->frameNum = 0;
    cur->picNum = 0;
    cur->picOrderCnt = 0;
    cur->toBeDisplayed = display;
    dpb->fullness = 1;
    dpb->numRefFrames = 1;
  } else {
    bool markedLongTerm = false;
    if (mark->adaptive_ref_pic_marking_mode_flag) {
      // A failed operation is reported, but the picture is stored all the same. frameNum may come
      // back as 0 after operation 5.
      if (!adaptiveMarking(dpb, mark, &frameNum, &markedLongTerm)) rc = H264SW_NOK;
    } else if (!slidingWindow(dpb)) {
      rc = H264SW_NOK;
    }
    if (!markedLongTerm) {
      cur->frameNum = frameNum;
      cur->picNum = static_cast<int32_t>(frameNum);
      cur->picOrderCnt = picOrderCnt;
      cur->toBeDisplayed = display;
      if (dpb->numRefFrames < dpb->maxRefFrames) {
        cur->status = H264SW_SHORT_TERM;
        ++dpb->numRefFrames;
      } else {
        // No room: kept as a picture to show, without reference status.
        cur->status = H264SW_UNUSED;
        rc = H264SW_NOK;
      }
      if (display || cur->status != H264SW_UNUSED) ++dpb->fullness;
    } else {
      // Operation 6 has already set status, index, display flag and counters.
      cur->frameNum = frameNum;
      cur->picOrderCnt = picOrderCnt;
    }
  }
  cur->isIdr = isIdr;
  cur->picId = picId;
  cur->numErrMbs = numErrMbs;
  if (dpb->noReordering) {
    queue(dpb, cur);
  } else {
    // Shows pictures until the entries fit again. One that is still a reference frees nothing when
    // shown, so several may be output in one go.
    while (dpb->fullness > dpb->dpbSize && outputSmallest(dpb)) {
    }
  }
  // Comes after queueing, since it moves the current entry away from cur, and leaves a free entry
  // last for the next picture.
  sortEntries(dpb);
  return rc;
}

void h264swFlushDpb(h264swDpb* dpb) {
  // Without reordering every picture was queued when it was marked, so nothing is waiting.
  if (!dpb->noReordering) outputAll(dpb);
}

const h264swOutputPicture* h264swDpbOutputPicture(h264swDpb* dpb) {
  if (dpb->outIndex >= dpb->numOut) return nullptr;
  // Points into the queue itself; the entry is overwritten once the queue has been emptied and
  // filled again.
  return &dpb->outBuf[dpb->outIndex++];
}

// Forgets the queued entries only; the frames and their reference status stay as they are.
void h264swDropDpbOutput(h264swDpb* dpb) { emptyOutput(dpb); }
