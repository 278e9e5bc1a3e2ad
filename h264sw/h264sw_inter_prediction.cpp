/*
 * Turns the coded vector differences of a P macroblock into vectors, stores them with their
 * reference pictures, and predicts the samples from that stored data. The partition functions run
 * first and work in decoding order, because later partitions read the vectors of earlier ones from
 * the same macroblock state. The sample stage begins only when all of them succeed, so a bad
 * vector or reference leaves the picture as it was. Skipped macroblocks may be written straight
 * into the picture; the others go through the prediction buffer and get their residual on
 * write-out.
 */
#include "h264sw_inter_prediction.h"

#include "h264sw_image.h"
#include "h264sw_reconstruct.h"
#include "h264sw_util.h"

namespace {


// Motion data of a neighbouring block.
struct MotionData {
  bool available;
  int32_t refIdx;  // -1 for an unavailable or intra neighbour
  h264swMv mv;
};

// Three outcomes matter to the predictors: unavailable, available without motion (refIdx -1 and a
// zero vector), and available with motion. A neighbour inside the current macroblock counts as
// available without a test, so callers must name only blocks already stored.
MotionData motionData(h264swMbState* mb, h264swNeighbour nb) {
  MotionData d{false, -1, {0, 0}};
  if (nb.mb == H264SW_MB_CURR) {
    d.available = true;
    d.refIdx = static_cast<int32_t>(mb->refIdx[nb.index / 4]);
    d.mv = {mb->mv[nb.index].hor, mb->mv[nb.index].ver};
    return d;
  }
  const h264swMbState* n = h264swGetNeighbourMb(mb, nb.mb);
  if (!h264swIsNeighbourAvailable(mb, n)) return d;
  d.available = true;
  if (n->mbType > H264SW_P_8X8REF0) return d;
  // References are kept per 8x8 quadrant, vectors per 4x4 block: block 13 reads refIdx[3] and
  // mv[13].
  d.refIdx = static_cast<int32_t>(n->refIdx[nb.index / 4]);
  d.mv = {n->mv[nb.index].hor, n->mv[nb.index].ver};
  return d;
}

// C, or D in its place when C is not available.
MotionData motionDataC(h264swMbState* mb, h264swNeighbour c, h264swNeighbour d) {
  // An intra C still counts as available, so it is kept with refIdx -1 and D is not consulted.
  const MotionData m = motionData(mb, c);
  return m.available ? m : motionData(mb, d);
}

int16_t median3(int16_t a, int16_t b, int16_t c) {
  const int16_t lo = a < b ? a : b, hi = a < b ? b : a;
  return c < lo ? lo : c > hi ? hi : c;
}

h264swMv medianPredictor(const MotionData& a, const MotionData& b, const MotionData& c,
                         int32_t refIdx) {
  // With B and C both unavailable, A's vector is taken whatever its reference. An intra B would be
  // available and lead on to the tests below.
  if (!b.available && !c.available && a.available) return a.mv;
  // A single neighbour with the same reference wins outright: references 0, 1, -1 and refIdx 1
  // give B's vector. With none, two or three matches the median is taken for each component, and
  // neighbours without motion enter it as zero.
  const int same = (a.refIdx == refIdx) + (b.refIdx == refIdx) + (c.refIdx == refIdx);
  if (same == 1) {
    if (a.refIdx == refIdx) return a.mv;
    if (b.refIdx == refIdx) return b.mv;
    return c.mv;
  }
  return {median3(a.mv.hor, b.mv.hor, c.mv.hor), median3(a.mv.ver, b.mv.ver, c.mv.ver)};
}

// Predictor plus difference, in range: H264SW_OK with *out set, else H264SW_NOK.
uint32_t addDifference(h264swMv predictor, h264swMvd mvd, h264swMv* out) {
  // The sum is tested at 32 bits before it is narrowed: 8190 + 4 = 8194 is refused.
  const int32_t hor = predictor.hor + mvd.hor;
  const int32_t ver = predictor.ver + mvd.ver;
  if (hor < -8192 || hor > 8191 || ver < -2048 || ver > 2047) return H264SW_NOK;
  out->hor = static_cast<int16_t>(hor);
  out->ver = static_cast<int16_t>(ver);
  return H264SW_OK;
}

void storeMv(h264swMbState* mb, uint32_t block, h264swMv mv) {
  mb->mv[block].hor = mv.hor;
  mb->mv[block].ver = mv.ver;
}

void storeRef(h264swMbState* mb, uint32_t quadrant, int32_t refIdx, uint8_t* refPic) {
  mb->refIdx[quadrant] = static_cast<uint32_t>(refIdx);
  mb->refPic[quadrant] = refPic;
}

constexpr h264swNeighbour nb(uint8_t m, uint8_t index) { return {m, index}; }
constexpr h264swNeighbour kNone = {H264SW_MB_NA, H264SW_MB_NA};

// One vector for the whole macroblock (P_Skip and 16x16).
uint32_t wholeMacroblock(h264swMbState* mb, const h264swMbLayer* layer, const h264swDpb* dpb) {
  // Block 5 is the top right block of the left macroblock, block 10 the bottom left one of the
  // macroblock above; both adjoin the current top left sample.
  const MotionData a = motionData(mb, nb(H264SW_MB_A, 5));
  const MotionData b = motionData(mb, nb(H264SW_MB_B, 10));
  h264swMv mv{0, 0};
  int32_t refIdx = 0;
  if (layer->mbType == H264SW_P_SKIP) {
    // A skipped macroblock gets the zero vector when A or B is unavailable, or when either is at
    // rest on reference 0. An intra neighbour has refIdx -1, so its zero vector does not trigger
    // this.
    const bool zero = !a.available || !b.available ||
                      (a.refIdx == 0 && a.mv.hor == 0 && a.mv.ver == 0) ||
                      (b.refIdx == 0 && b.mv.hor == 0 && b.mv.ver == 0);
    if (!zero) {
      const MotionData c = motionDataC(mb, nb(H264SW_MB_C, 10), nb(H264SW_MB_D, 15));
      // Only the zero vector goes untested.
      if (addDifference(medianPredictor(a, b, c, 0), {0, 0}, &mv) != H264SW_OK) return H264SW_NOK;
    }
  } else {
    refIdx = static_cast<int32_t>(layer->mbPred.refIdxL0[0]);
    const MotionData c = motionDataC(mb, nb(H264SW_MB_C, 10), nb(H264SW_MB_D, 15));
    if (addDifference(medianPredictor(a, b, c, refIdx), layer->mbPred.mvdL0[0], &mv) != H264SW_OK)
      return H264SW_NOK;
  }
  // The reference is looked up before anything is stored, so a failure leaves this macroblock's
  // motion data unchanged.
  uint8_t* ref = h264swGetRefPicData(dpb, static_cast<uint32_t>(refIdx));
  if (!ref) return H264SW_NOK;
  for (uint32_t i = 0; i < 16; ++i) storeMv(mb, i, mv);
  for (uint32_t q = 0; q < 4; ++q) storeRef(mb, q, refIdx, ref);
  return H264SW_OK;
}

// The two partitions of a 16x8 (vertical = false) or 8x16 macroblock.
uint32_t twoPartitions(h264swMbState* mb, const h264swMbLayer* layer, const h264swDpb* dpb,
                       bool columns) {
  for (uint32_t part = 0; part < 2; ++part) {
    const int32_t refIdx = static_cast<int32_t>(layer->mbPred.refIdxL0[part]);
    MotionData a, b, c;
    h264swMv predictor;
    // Each shape has a preferred neighbour, used when its reference matches: B for the upper half,
    // A for the lower, A for the left, C for the right. Otherwise the median rules apply.
    if (!columns && part == 0) {
      a = motionData(mb, nb(H264SW_MB_A, 5));
      b = motionData(mb, nb(H264SW_MB_B, 10));
      c = motionDataC(mb, nb(H264SW_MB_C, 10), nb(H264SW_MB_D, 15));
      predictor = b.refIdx == refIdx ? b.mv : medianPredictor(a, b, c, refIdx);
    } else if (!columns) {
      a = motionData(mb, nb(H264SW_MB_A, 13));
      // Block 2 belongs to the upper partition, stored in the previous round. The place above
      // right of the lower half lies in the macroblock to the right, so D, block 7 of A, stands in
      // for C.
      b = motionData(mb, nb(H264SW_MB_CURR, 2));
      c = motionDataC(mb, kNone, nb(H264SW_MB_A, 7));
      predictor = a.refIdx == refIdx ? a.mv : medianPredictor(a, b, c, refIdx);
    } else if (part == 0) {
      a = motionData(mb, nb(H264SW_MB_A, 5));
      b = motionData(mb, nb(H264SW_MB_B, 10));
      c = motionDataC(mb, nb(H264SW_MB_B, 14), nb(H264SW_MB_D, 15));
      predictor = a.refIdx == refIdx ? a.mv : medianPredictor(a, b, c, refIdx);
    } else {
      a = motionData(mb, nb(H264SW_MB_CURR, 1));
      b = motionData(mb, nb(H264SW_MB_B, 14));
      c = motionDataC(mb, nb(H264SW_MB_C, 10), nb(H264SW_MB_B, 11));
      predictor = c.refIdx == refIdx ? c.mv : medianPredictor(a, b, c, refIdx);
    }
    h264swMv mv;
    if (addDifference(predictor, layer->mbPred.mvdL0[part], &mv) != H264SW_OK) return H264SW_NOK;
    uint8_t* ref = h264swGetRefPicData(dpb, static_cast<uint32_t>(refIdx));
    if (!ref) return H264SW_NOK;
    if (!columns) {
      for (uint32_t i = 8 * part; i < 8 * part + 8; ++i) storeMv(mb, i, mv);
      storeRef(mb, 2 * part, refIdx, ref);
      storeRef(mb, 2 * part + 1, refIdx, ref);
    } else {
      // Block numbers run quadrant by quadrant, so the right column (part 1) is blocks 4..7 and
      // 12..15, in quadrants 1 and 3.
      for (uint32_t i = 4 * part; i < 4 * part + 4; ++i) {
        storeMv(mb, i, mv);
        storeMv(mb, i + 8, mv);
      }
      storeRef(mb, part, refIdx, ref);
      storeRef(mb, part + 2, refIdx, ref);
    }
  }
  return H264SW_OK;
}

uint32_t subPartitions(h264swMbState* mb, const h264swMbLayer* layer, const h264swDpb* dpb) {
  const h264swSubMbPred& sub = layer->subMbPred;
  for (uint32_t q = 0; q < 4; ++q) {
    const int32_t refIdx =
        layer->mbType == H264SW_P_8X8REF0 ? 0 : static_cast<int32_t>(sub.refIdxL0[q]);
    uint8_t* ref = h264swGetRefPicData(dpb, static_cast<uint32_t>(refIdx));
    if (!ref) return H264SW_NOK;
    // The reference goes in before the vectors: the second sub-partition of a quadrant may have
    // the first as neighbour, and motionData then reads refIdx of this quadrant.
    storeRef(mb, q, refIdx, ref);
    const uint32_t type = h264swSubMbPartMode(sub.subMbType[q]);
    const uint32_t count = h264swNumSubMbPart(sub.subMbType[q]);
    for (uint32_t k = 0; k < count; ++k) {
      const MotionData a = motionData(mb, N_A_SUB_PART[q][type][k]);
      const MotionData b = motionData(mb, N_B_SUB_PART[q][type][k]);
      const MotionData c = motionDataC(mb, N_C_SUB_PART[q][type][k], N_D_SUB_PART[q][type][k]);
      h264swMv mv;
      if (addDifference(medianPredictor(a, b, c, refIdx), sub.mvdL0[q][k], &mv) != H264SW_OK)
        return H264SW_NOK;
      const uint32_t base = 4 * q;
      // With q = 2, base is 8: the second 8x4 row (k = 1) fills blocks 10 and 11, the second 4x8
      // column 9 and 11.
      switch (type) {
        case 0:
          for (uint32_t i = 0; i < 4; ++i) storeMv(mb, base + i, mv);
          break;
        case 1:
          storeMv(mb, base + 2 * k, mv);
          storeMv(mb, base + 2 * k + 1, mv);
          break;
        case 2:
          storeMv(mb, base + k, mv);
          storeMv(mb, base + k + 2, mv);
          break;
        default:
          storeMv(mb, base + k, mv);
          break;
      }
    }
  }
  return H264SW_OK;
}

// The vector is read from the first block of the partition, since all its blocks hold the same
// one. The temporary image carries only the reference samples and the picture size; its last three
// pointers stay null.
void predict(uint8_t* pred, const h264swMbState* mb, uint32_t block, uint32_t quadrant,
             const h264swImage* image, uint32_t xA, uint32_t yA, uint32_t partX,
             uint32_t partY, uint32_t w, uint32_t h) {
  const h264swImage ref = {mb->refPic[quadrant], image->width, image->height,
                           nullptr,              nullptr,      nullptr};
  const h264swMv mv = {mb->mv[block].hor, mb->mv[block].ver};
  h264swPredictSamples(pred, &mv, &ref, xA, yA, partX, partY, w, h);
}

}  // namespace

uint32_t h264swInterPrediction(h264swMbState* mb, const h264swMbLayer* layer,
                               const h264swDpb* dpb, uint32_t mbNum, h264swImage* image,
                               uint8_t* pred) {
  const uint32_t type = layer->mbType;
  uint32_t rc;
  switch (type) {
    case H264SW_P_SKIP:
    case 1:
      rc = wholeMacroblock(mb, layer, dpb);
      break;
    case 2:
    case 3:
      rc = twoPartitions(mb, layer, dpb, type == 3);
      break;
    case H264SW_P_8X8:
    case H264SW_P_8X8REF0:
      rc = subPartitions(mb, layer, dpb);
      break;
    default:
      return H264SW_NOK;
  }
  if (rc != H264SW_OK) return H264SW_NOK;
  // A redundant second decode of the macroblock leaves the picture as it is.
  if (mb->decoded > 1) return H264SW_OK;

  const uint32_t xA = (mbNum % image->width) * 16;
  const uint32_t yA = (mbNum / image->width) * 16;
  if (type == H264SW_P_SKIP) {
    // A whole-sample vector (still and scrolled screen content) goes straight into the picture.
    h264swSetCurrImageMbPointers(image, mbNum);
    const h264swMv mv = {mb->mv[0].hor, mb->mv[0].ver};
    // On success the samples are already in the picture, so the copy below is skipped; otherwise
    // prediction goes on through pred.
    if (h264swPredictSkipInPlace(image, &mv, mb->refPic[0], xA, yA, pred)) return H264SW_OK;
  }
  switch (type) {
    case H264SW_P_SKIP:
    case 1:
      predict(pred, mb, 0, 0, image, xA, yA, 0, 0, 16, 16);
      break;
    case 2:
      predict(pred, mb, 0, 0, image, xA, yA, 0, 0, 16, 8);
      predict(pred, mb, 8, 2, image, xA, yA, 0, 8, 16, 8);
      break;
    case 3:
      predict(pred, mb, 0, 0, image, xA, yA, 0, 0, 8, 16);
      predict(pred, mb, 4, 1, image, xA, yA, 8, 0, 8, 16);
      break;
    default:
      for (uint32_t q = 0; q < 4; ++q) {
        const uint32_t x = (q & 1) * 8, y = (q >> 1) * 8, base = 4 * q;
        switch (h264swSubMbPartMode(layer->subMbPred.subMbType[q])) {
          case 0:
            predict(pred, mb, base, q, image, xA, yA, x, y, 8, 8);
            break;
          case 1:
            predict(pred, mb, base, q, image, xA, yA, x, y, 8, 4);
            predict(pred, mb, base + 2, q, image, xA, yA, x, y + 4, 8, 4);
            break;
          case 2:
            predict(pred, mb, base, q, image, xA, yA, x, y, 4, 8);
            predict(pred, mb, base + 1, q, image, xA, yA, x + 4, y, 4, 8);
            break;
          default:
            for (uint32_t k = 0; k < 4; ++k)
              predict(pred, mb, base + k, q, image, xA, yA, x + (k & 1) * 4, y + (k >> 1) * 4, 4,
                      4);
            break;
        }
      }
      break;
  }

  // A skipped macroblock carries no residual, so layer->residual is not read for it.
  if (type == H264SW_P_SKIP) {
    h264swSetCurrImageMbPointers(image, mbNum);
    h264swWriteMacroblock(image, pred);
  } else {
    h264swWriteOutputBlocks(image, mbNum, pred, layer->residual.level);
  }
  return H264SW_OK;
}
