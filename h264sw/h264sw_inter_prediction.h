// Inter prediction of one P macroblock (list 0, frame pictures): motion-vector prediction for
// P_Skip, 16x16, 16x8, 8x16 and 8x8 macroblocks with their sub-partitions, the vectors from the
// coded differences, the reference pictures, the motion data kept in the macroblock's state for
// later macroblocks and the loop filter, the samples of each partition and the write-out.
//
// Vector limits: horizontal -8192..8191, vertical -2048..2047 quarter samples.
#pragma once

#include <stdint.h>

#include "h264sw_dpb.h"
#include "h264sw_mb_layer_types.h"
#include "h264sw_mb_state.h"
#include "h264sw_neighbour.h"

// Neighbours A (left), B (above), C (above right) and D (above left) of the top-left sample of
// each sub-partition, indexed [quadrant][sub-macroblock type][sub-partition]: the macroblock by
// code (0 A, 1 B, 2 C, 3 D, 4 the current one, 255 none) and the 4x4 block in it. C is none
// where it falls into a part of the current macroblock decoded later or into the macroblock to
// the right; cells past the type's sub-partition count are none.
struct h264swSubPartTable {
  h264swNeighbour v[4][4][4];
  constexpr const h264swNeighbour (&operator[](uint32_t quadrant) const)[4][4] {
    return v[quadrant];
  }
};

namespace h264sw_detail {

// The 4x4 block (luma4x4BlkIdx) holding sample (x, y) of a macroblock.
constexpr uint8_t blockAt(int x, int y) {
  return static_cast<uint8_t>(8 * (y / 8) + 4 * (x / 8) + 2 * ((y % 8) / 4) + (x % 8) / 4);
}

// The neighbour holding sample (x, y), relative to the current macroblock's top-left sample.
// Inside the current macroblock, `later` marks a place that is decoded after the current part.
constexpr h264swNeighbour locate(int x, int y, bool later) {
  if (y < 0) {
    if (x < 0) return {H264SW_MB_D, 15};
    if (x < 16) return {H264SW_MB_B, blockAt(x, 15)};
    return {H264SW_MB_C, blockAt(x - 16, 15)};
  }
  if (x < 0) return {H264SW_MB_A, blockAt(15, y)};
  if (x >= 16 || later) return {H264SW_MB_NA, H264SW_MB_NA};
  return {H264SW_MB_CURR, blockAt(x, y)};
}

// Sub-partition table `which` (0 A, 1 B, 2 C, 3 D).
constexpr h264swSubPartTable makeSubPartTable(int which) {
  h264swSubPartTable t{};
  for (int q = 0; q < 4; ++q) {
    const int qx = (q & 1) * 8, qy = (q >> 1) * 8;
    for (int type = 0; type < 4; ++type) {
      const int count = type == 0 ? 1 : type == 3 ? 4 : 2;
      const int pw = type == 0 || type == 1 ? 8 : 4;
      for (int k = 0; k < 4; ++k) {
        t.v[q][type][k] = {H264SW_MB_NA, H264SW_MB_NA};
        if (k >= count) continue;
        const int x = qx + (type == 2 ? 4 * k : type == 3 ? 4 * (k & 1) : 0);
        const int y = qy + (type == 1 ? 4 * k : type == 3 ? 4 * (k >> 1) : 0);
        // Left, above and above-left places are decoded before; the above-right one is not
        // when it lies in a later quadrant (within the same quadrant it lies above, decoded).
        const int cx = x + pw, cy = y - 1;
        const bool cLater = cx < 16 && cy >= 0 && (cy / 8) * 2 + cx / 8 > q;
        t.v[q][type][k] = which == 0   ? locate(x - 1, y, false)
                          : which == 1 ? locate(x, y - 1, false)
                          : which == 2 ? locate(cx, cy, cLater)
                                       : locate(x - 1, y - 1, false);
      }
    }
  }
  return t;
}

}  // namespace h264sw_detail

// (Constants of each including file: the objects keep no writable data.)
constexpr h264swSubPartTable N_A_SUB_PART = h264sw_detail::makeSubPartTable(0);
constexpr h264swSubPartTable N_B_SUB_PART = h264sw_detail::makeSubPartTable(1);
constexpr h264swSubPartTable N_C_SUB_PART = h264sw_detail::makeSubPartTable(2);
constexpr h264swSubPartTable N_D_SUB_PART = h264sw_detail::makeSubPartTable(3);

// Predicts macroblock `mbNum` (raster address) of type layer->mbType (0..5) of `image` from the
// reference pictures of `dpb` into `pred` (a 384-byte macroblock sample block) and writes it,
// with the residual of `layer` unless it is P_Skip. `mb` must carry its type, slice id, decoded
// count and neighbour links. Nothing is written when the macroblock was decoded before in this
// picture (decoded above 1). H264SW_OK, or H264SW_NOK at once when a vector is out of range or a
// reference picture is missing (the motion data of earlier partitions stay stored; nothing is
// written).
uint32_t h264swInterPrediction(h264swMbState* mb, const h264swMbLayer* layer,
                               const h264swDpb* dpb, uint32_t mbNum, h264swImage* image,
                               uint8_t* pred);
