/*
 * Predicts an intra macroblock from the decoded samples around it, adds the residual and writes
 * the result to the picture. Neighbouring samples are first gathered from the picture into two
 * small arrays, which luma and chroma prediction share. In 4x4 mode a block is completed, residual
 * included, before the next is predicted; the 16x16 and chroma modes predict a whole plane first
 * and add residuals afterwards. Availability is tested apart from the gathering, so the arrays may
 * hold zeros or samples of unavailable neighbours, which no mode may use.
 */
#include "h264sw_intra_prediction.h"

#include <string.h>

#include "h264sw_common.h"
#include "h264sw_image.h"
#include "h264sw_neighbour.h"
#include "h264sw_transform.h"

const uint8_t h264swBlockX[16] = {0, 4, 0, 4, 8, 12, 8, 12, 0, 4, 0, 4, 8, 12, 8, 12};
const uint8_t h264swBlockY[16] = {0, 0, 4, 4, 0, 0, 4, 4, 8, 8, 12, 12, 8, 8, 12, 12};

namespace {

// Clip1 of a plane prediction sample. The table reaches from -512 to 767, and no plane sample
// leaves that: luma |H|, |V| <= 36 x 255 give |b|, |c| <= 717 and samples in -358..614, chroma
// |H|, |V| <= 10 x 255 give |b|, |c| <= 1355 and samples in -339..594.
inline uint8_t clip255(int32_t v) { return h264swClip.v[v + 512]; }

// With constrained prediction an inter neighbour counts as unavailable, although its samples are
// there.
bool mbAvailable(const h264swMbState* mb, const h264swMbState* n, uint32_t constrained) {
  if (!h264swIsNeighbourAvailable(mb, n)) return false;
  return !constrained || h264swIsIntraMb(n->mbType);
}

// Availability of a 4x4 block neighbour: inside the macroblock (already decoded by the
// tables), or in an available neighbour macroblock.
bool blockAvailable(h264swMbState* mb, h264swNeighbour n, uint32_t constrained) {
  if (n.mb == H264SW_MB_CURR) return true;
  if (n.mb == H264SW_MB_NA) return false;
  return mbAvailable(mb, h264swGetNeighbourMb(mb, n.mb), constrained);
}

void addResidualBlock(uint8_t* data, const int32_t* res, uint32_t stride) {
  if (res[0] == H264SW_NO_RESIDUAL) return;
  const uint8_t* clip = h264swClip.v + 512;
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) data[y * stride + x] = clip[data[y * stride + x] + res[4 * y + x]];
}

}  // namespace

void h264swAddResidual(uint8_t* data, const int32_t* residual, uint32_t stride) {
  addResidualBlock(data, residual, stride);
}

// Layout of above: 0 the luma corner, 1..16 the row above, 17..20 above right, 21 the Cb corner,
// 22..29 Cb, 30 the Cr corner, 31..38 Cr. In left, 16 luma samples come before 8 Cb and 8 Cr.
// Entries for places outside the picture keep what the caller put there.
void h264swGetNeighbourPels(const h264swImage* image, uint8_t* above, uint8_t* left,
                            uint32_t addr) {
  const uint32_t w = image->width;
  const uint32_t wh = w * image->height;
  const uint32_t row = addr / w, col = addr % w;
  // The planes follow one another in image->data, 256 bytes of luma per macroblock, then 64 each
  // of Cb and Cr. In a picture 20 macroblocks wide, address 46 is row 2, column 6, and its luma
  // starts at 2 * 5120 + 96 = 10336.
  const uint8_t* y = image->data + row * 256 * w + col * 16;
  const uint8_t* cb = image->data + 256 * wh + row * 64 * w + col * 8;
  const uint8_t* cr = cb + 64 * wh;
  const uint32_t ls = 16 * w, cs = 8 * w;
  if (row > 0) {
    // The stride is unsigned; made signed before the negation, it steps back instead of wrapping
    // to a huge offset.
    if (col > 0) above[0] = y[-static_cast<int32_t>(ls) - 1];
    memcpy(above + 1, y - ls, 16);
    if (col + 1 < w) memcpy(above + 17, y - ls + 16, 4);
    if (col > 0) {
      above[21] = cb[-static_cast<int32_t>(cs) - 1];
      above[30] = cr[-static_cast<int32_t>(cs) - 1];
    }
    memcpy(above + 22, cb - cs, 8);
    memcpy(above + 31, cr - cs, 8);
  }
  if (col > 0) {
    // The column left of the macroblock: step back first, so that no offset wraps.
    const uint8_t* yl = y - 1;
    const uint8_t* cbl = cb - 1;
    const uint8_t* crl = cr - 1;
    for (uint32_t i = 0; i < 16; ++i) left[i] = yl[i * ls];
    for (uint32_t i = 0; i < 8; ++i) {
      left[16 + i] = cbl[i * cs];
      left[24 + i] = crl[i * cs];
    }
  }
}

uint32_t h264swIntraPrediction(h264swMbState* mb, h264swMbLayer* layer, h264swImage* image,
                               uint32_t addr, uint32_t constrainedIntraPred, uint8_t* pred) {
  uint8_t above[39] = {};
  uint8_t left[32] = {};
  h264swGetNeighbourPels(image, above, left, addr);
  uint32_t rc;
  if (layer->mbType == H264SW_I_NXN) {
    rc = h264swIntra4x4Prediction(mb, pred, layer, above, left, constrainedIntraPred);
  } else {
    rc = h264swIntra16x16Prediction(mb, pred, layer->residual.level, above, left,
                                    constrainedIntraPred);
  }
  if (rc != H264SW_OK) return rc;
  // Chroma follows luma in each array: samples from 256, residual blocks from 16, above from 21,
  // left from 16.
  rc = h264swIntraChromaPrediction(mb, pred + 256, layer->residual.level + 16, above + 21,
                                   left + 16, layer->mbPred.intraChromaPredMode,
                                   constrainedIntraPred);
  if (rc != H264SW_OK) return rc;
  // A repeated decode of the macroblock still runs the prediction and its checks, but only the
  // first one reaches the picture.
  if (mb->decoded == 1) h264swWriteMacroblock(image, pred);
  return H264SW_OK;
}

uint32_t h264swIntra4x4Prediction(h264swMbState* mb, uint8_t* pred, h264swMbLayer* layer,
                                  const uint8_t* above, const uint8_t* left,
                                  uint32_t constrainedIntraPred) {
  for (uint32_t b = 0; b < 16; ++b) {
    const h264swNeighbour na = h264swNeighbour4x4BlockA(b), nb = h264swNeighbour4x4BlockB(b);
    const bool availA = blockAvailable(mb, na, constrainedIntraPred);
    const bool availB = blockAvailable(mb, nb, constrainedIntraPred);
    bool availC = blockAvailable(mb, h264swNeighbour4x4BlockC(b), constrainedIntraPred);
    const bool availD = blockAvailable(mb, h264swNeighbour4x4BlockD(b), constrainedIntraPred);

    // Predicted mode.
    uint32_t predMode = 2;
    // Unless both neighbours are usable the predicted mode stays 2 (DC). A usable neighbour that
    // is not I_NxN also counts as 2, and the smaller of the two modes wins.
    if (availA && availB) {
      uint32_t m[2];
      const h264swNeighbour n[2] = {na, nb};
      for (int i = 0; i < 2; ++i) {
        const h264swMbState* o = h264swGetNeighbourMb(mb, n[i].mb);
        m[i] = o->mbType == H264SW_I_NXN ? o->intra4x4PredMode[n[i].index] : 2;
      }
      predMode = m[0] < m[1] ? m[0] : m[1];
    }
    uint32_t mode = predMode;
    // The coded remainder leaves out the predicted mode: with predMode 2, remainders 0 and 1 stand
    // for themselves and 2 becomes 3.
    if (!layer->mbPred.prevIntra4x4PredModeFlag[b]) {
      mode = layer->mbPred.remIntra4x4PredMode[b];
      if (mode >= predMode) ++mode;
    }
    // Stored at once, because later blocks of this macroblock read it as their neighbour's mode.
    mb->intra4x4PredMode[b] = static_cast<uint8_t>(mode);

    // Neighbouring samples: p[0..7] above (with above-right), l[0..3] left, q above-left.
    const uint32_t bx = h264swBlockX[b], by = h264swBlockY[b];
    int32_t p[8], l[4], q = 0;
    // Inside the macroblock the row above comes from pred, already with its residual; at the top
    // edge it comes from the picture. For a block without an above-right neighbour p[4..7] hold
    // nothing useful until they are replaced below.
    for (uint32_t x = 0; x < 8; ++x) p[x] = by > 0 ? pred[(by - 1) * 16 + bx + x] : above[1 + bx + x];
    for (uint32_t y = 0; y < 4; ++y) l[y] = bx > 0 ? pred[(by + y) * 16 + bx - 1] : left[by + y];
    if (bx > 0 && by > 0) q = pred[(by - 1) * 16 + bx - 1];
    else if (by > 0) q = left[by - 1];
    else q = above[bx];  // above[0] is the above-left sample
    // Modes 3 and 7 read p[4..7] but test only B; repeating p[3] is what makes B enough for them.
    if (!availC && availB) {
      p[4] = p[5] = p[6] = p[7] = p[3];
      availC = true;
    }
    // Gives modes 4 to 6 one coordinate system: row -1 is p, column -1 is l and (-1, -1) is q. For
    // y of 0 or more x is ignored, so only column -1 may be asked for.
    auto s = [&](int x, int y) -> int32_t {
      if (y < 0) return x < 0 ? q : p[x];
      return l[y];
    };

    uint8_t* dst = pred + by * 16 + bx;
    int32_t out[16];
    switch (mode) {
      case 0:
        if (!availB) return H264SW_NOK;
        for (int i = 0; i < 16; ++i) out[i] = p[i & 3];
        break;
      case 1:
        if (!availA) return H264SW_NOK;
        for (int i = 0; i < 16; ++i) out[i] = l[i >> 2];
        break;
      case 2: {
        int32_t dc;
        if (availA && availB) dc = (p[0] + p[1] + p[2] + p[3] + l[0] + l[1] + l[2] + l[3] + 4) >> 3;
        else if (availA) dc = (l[0] + l[1] + l[2] + l[3] + 2) >> 2;
        else if (availB) dc = (p[0] + p[1] + p[2] + p[3] + 2) >> 2;
        else dc = 128;
        for (int i = 0; i < 16; ++i) out[i] = dc;
        break;
      }
      case 3:
        if (!availB) return H264SW_NOK;
        // The formula for the last sample would need p[8], so p[7] is counted three times instead.
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x)
            out[4 * y + x] = (x == 3 && y == 3) ? (p[6] + 3 * p[7] + 2) >> 2
                                                : (p[x + y] + 2 * p[x + y + 1] + p[x + y + 2] + 2) >> 2;
        break;
      case 4:
        if (!availA || !availB || !availD) return H264SW_NOK;
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) {
            int32_t v;
            // Samples above the main diagonal filter the row p, those below it the column l, and
            // those on it mix both around q. At x 2, y 1 the taps are q, p[0] and p[1].
            if (x > y) v = (s(x - y - 2, -1) + 2 * s(x - y - 1, -1) + s(x - y, -1) + 2) >> 2;
            else if (x < y) v = (s(-1, y - x - 2) + 2 * s(-1, y - x - 1) + s(-1, y - x) + 2) >> 2;
            else v = (s(0, -1) + 2 * q + s(-1, 0) + 2) >> 2;
            out[4 * y + x] = v;
          }
        break;
      case 5:
        if (!availA || !availB || !availD) return H264SW_NOK;
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) {
            // z tells which edge the direction meets: even and not negative averages two samples
            // of the row, positive odd filters three, -1 goes round the corner, and -2 or -3 uses
            // the left column. At x 0, y 3, z is -3 and the taps are l[2], l[1], l[0].
            const int z = 2 * x - y;
            const int xo = x - (y >> 1);
            int32_t v;
            if (z >= 0 && !(z & 1)) v = (s(xo - 1, -1) + s(xo, -1) + 1) >> 1;
            else if (z > 0) v = (s(xo - 2, -1) + 2 * s(xo - 1, -1) + s(xo, -1) + 2) >> 2;
            else if (z == -1) v = (s(-1, 0) + 2 * q + s(0, -1) + 2) >> 2;
            else v = (s(-1, y - 1) + 2 * s(-1, y - 2) + s(-1, y - 3) + 2) >> 2;
            out[4 * y + x] = v;
          }
        break;
      case 6:
        if (!availA || !availB || !availD) return H264SW_NOK;
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) {
            // Mode 5 with rows and columns exchanged: at x 3, y 0, z is -3 and the taps are p[2],
            // p[1], p[0].
            const int z = 2 * y - x;
            const int yo = y - (x >> 1);
            int32_t v;
            if (z >= 0 && !(z & 1)) v = (s(-1, yo - 1) + s(-1, yo) + 1) >> 1;
            else if (z > 0) v = (s(-1, yo - 2) + 2 * s(-1, yo - 1) + s(-1, yo) + 2) >> 2;
            else if (z == -1) v = (s(-1, 0) + 2 * q + s(0, -1) + 2) >> 2;
            else v = (s(x - 1, -1) + 2 * s(x - 2, -1) + s(x - 3, -1) + 2) >> 2;
            out[4 * y + x] = v;
          }
        break;
      case 7:
        if (!availB) return H264SW_NOK;
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) {
            const int i = x + (y >> 1);
            out[4 * y + x] = (y & 1) ? (p[i] + 2 * p[i + 1] + p[i + 2] + 2) >> 2
                                     : (p[i] + p[i + 1] + 1) >> 1;
          }
        break;
      case 8:
        if (!availA) return H264SW_NOK;
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) {
            // The left column ends at l[3], so from z 5 on it is repeated: z 5 weights it three
            // times and larger z copies it.
            const int z = x + 2 * y;
            const int i = y + (x >> 1);
            int32_t v;
            if (z > 5) v = l[3];
            else if (z == 5) v = (l[2] + 3 * l[3] + 2) >> 2;
            else if (z & 1) v = (l[i] + 2 * l[i + 1] + l[i + 2] + 2) >> 2;
            else v = (l[i] + l[i + 1] + 1) >> 1;
            out[4 * y + x] = v;
          }
        break;
      default:
        return H264SW_NOK;
    }
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) dst[y * 16 + x] = static_cast<uint8_t>(out[4 * y + x]);
    // The residual goes in now, not after the loop: the next blocks predict from finished samples.
    addResidualBlock(dst, layer->residual.level[b], 16);
  }
  return H264SW_OK;
}

uint32_t h264swIntra16x16Prediction(h264swMbState* mb, uint8_t* pred, int32_t (*residual)[16],
                                    const uint8_t* above, const uint8_t* left,
                                    uint32_t constrainedIntraPred) {
  const bool availA = mbAvailable(mb, mb->mbA, constrainedIntraPred);
  const bool availB = mbAvailable(mb, mb->mbB, constrainedIntraPred);
  const bool availD = mbAvailable(mb, mb->mbD, constrainedIntraPred);
  const uint8_t* p = above + 1;
  switch (h264swPredModeIntra16x16(mb->mbType)) {
    case 0:
      if (!availB) return H264SW_NOK;
      for (int y = 0; y < 16; ++y) memcpy(pred + 16 * y, p, 16);
      break;
    case 1:
      if (!availA) return H264SW_NOK;
      for (int y = 0; y < 16; ++y) memset(pred + 16 * y, left[y], 16);
      break;
    case 2: {
      int32_t sa = 0, sl = 0;
      for (int i = 0; i < 16; ++i) {
        sa += p[i];
        sl += left[i];
      }
      int32_t dc = availA && availB ? (sa + sl + 16) >> 5
                   : availA       ? (sl + 8) >> 4
                   : availB       ? (sa + 8) >> 4
                                  : 128;
      memset(pred, dc, 256);
      break;
    }
    default: {
      if (!availA || !availB || !availD) return H264SW_NOK;
      int32_t h = 0, v = 0;
      for (int i = 0; i < 8; ++i) {
        h += (i + 1) * (p[8 + i] - (i == 7 ? above[0] : p[6 - i]));
        v += (i + 1) * (left[8 + i] - (i == 7 ? above[0] : left[6 - i]));
      }
      const int32_t a = 16 * (left[15] + p[15]);
      // A row above that rises by 2 per sample gives h = 816 and bb = 4112 >> 6 = 64, that is 2
      // per sample after the final >> 5.
      const int32_t bb = (5 * h + 32) >> 6, c = (5 * v + 32) >> 6;
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) pred[16 * y + x] = clip255((a + bb * (x - 7) + c * (y - 7) + 16) >> 5);
      break;
    }
  }
  for (uint32_t b = 0; b < 16; ++b)
    addResidualBlock(pred + h264swBlockY[b] * 16 + h264swBlockX[b], residual[b], 16);
  return H264SW_OK;
}

uint32_t h264swIntraChromaPrediction(h264swMbState* mb, uint8_t* pred, int32_t (*residual)[16],
                                     const uint8_t* above, const uint8_t* left,
                                     uint32_t predMode, uint32_t constrainedIntraPred) {
  const bool availA = mbAvailable(mb, mb->mbA, constrainedIntraPred);
  const bool availB = mbAvailable(mb, mb->mbB, constrainedIntraPred);
  const bool availD = mbAvailable(mb, mb->mbD, constrainedIntraPred);
  if (predMode == 1 && !availA) return H264SW_NOK;
  if (predMode == 2 && !availB) return H264SW_NOK;
  if (predMode == 3 && (!availA || !availB || !availD)) return H264SW_NOK;
  for (uint32_t plane = 0; plane < 2; ++plane) {
    uint8_t* dst = pred + 64 * plane;
    const uint8_t* q = above + 9 * plane;
    const uint8_t* p = q + 1;
    const uint8_t* l = left + 8 * plane;
    switch (predMode) {
      case 0:
        for (uint32_t blk = 0; blk < 4; ++blk) {
          const uint32_t xo = (blk & 1) * 4, yo = (blk >> 1) * 4;
          int32_t sp = p[xo] + p[xo + 1] + p[xo + 2] + p[xo + 3];
          int32_t sl = l[yo] + l[yo + 1] + l[yo + 2] + l[yo + 3];
          int32_t dc = 128;
          // Blocks 0 and 3 average both sides; block 1 (upper right) prefers the row above, block
          // 2 (lower left) the left column. With above all 60 and left all 20 the blocks 0 to 3
          // become 40, 60, 20, 40.
          if (blk == 0 || blk == 3) {
            if (availA && availB) dc = (sp + sl + 4) >> 3;
            else if (availB) dc = (sp + 2) >> 2;
            else if (availA) dc = (sl + 2) >> 2;
          } else if (blk == 1) {
            if (availB) dc = (sp + 2) >> 2;
            else if (availA) dc = (sl + 2) >> 2;
          } else {
            if (availA) dc = (sl + 2) >> 2;
            else if (availB) dc = (sp + 2) >> 2;
          }
          for (uint32_t y = 0; y < 4; ++y) memset(dst + (yo + y) * 8 + xo, dc, 4);
        }
        break;
      case 1:
        for (int y = 0; y < 8; ++y) memset(dst + 8 * y, l[y], 8);
        break;
      case 2:
        for (int y = 0; y < 8; ++y) memcpy(dst + 8 * y, p, 8);
        break;
      default: {
        int32_t h = 0, v = 0;
        for (int i = 0; i < 4; ++i) {
          h += (i + 1) * (p[4 + i] - (i == 3 ? q[0] : p[2 - i]));
          v += (i + 1) * (l[4 + i] - (i == 3 ? q[0] : l[2 - i]));
        }
        const int32_t a = 16 * (l[7] + p[7]);
        // The factor 34 fits the shorter edge: a rise of 2 per sample gives h = 120 and bb = 4112
        // >> 6 = 64, as in luma.
        const int32_t bb = (34 * h + 32) >> 6, c = (34 * v + 32) >> 6;
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) dst[8 * y + x] = clip255((a + bb * (x - 3) + c * (y - 3) + 16) >> 5);
        break;
      }
    }
    // Blocks 0..3 of residual belong to Cb, 4..7 to Cr; block 2 starts 32 bytes on, at row 4.
    for (uint32_t blk = 0; blk < 4; ++blk)
      addResidualBlock(dst + (blk >> 1) * 32 + (blk & 1) * 4, residual[4 * plane + blk], 8);
  }
  return H264SW_OK;
}
