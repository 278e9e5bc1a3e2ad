/*
 * Stores finished macroblocks in the picture through the luma, cb and cr pointers of the image.
 * One path copies 384 ready samples and relies on the caller to have set these pointers; the other
 * sets them itself, then adds the residual to the prediction block by block. Those sums are
 * clipped by a table built at compile time.
 */
#include "h264sw_image.h"

#include <string.h>

#include "h264sw_transform.h"
#include "h264sw_util.h"

namespace {

constexpr h264swClipTable makeClip() {
  h264swClipTable t{};
  // Entry 512 stands for 0, so 511 holds 0, 767 holds 255 and so does 768.
  for (int i = 0; i < 1280; ++i) t.v[i] = static_cast<uint8_t>(i < 512 ? 0 : i > 767 ? 255 : i - 512);
  return t;
}

}  // namespace

constexpr h264swClipTable h264swClip = makeClip();

const uint8_t* get_h264swClip() { return h264swClip.v; }

void h264swWriteMacroblock(h264swImage* image, const uint8_t* pred) {
  const uint32_t w = image->width;
  for (uint32_t y = 0; y < 16; ++y) memcpy(image->luma + y * 16 * w, pred + 16 * y, 16);
  for (uint32_t y = 0; y < 8; ++y) {
    memcpy(image->cb + y * 8 * w, pred + 256 + 8 * y, 8);
    memcpy(image->cr + y * 8 * w, pred + 320 + 8 * y, 8);
  }
}

namespace {

// One 4x4 block: the prediction plus its residual, clipped, or the prediction alone.
inline void writeBlock(uint8_t* dst, uint32_t stride, const uint8_t* src, uint32_t pstride,
                       const int32_t* res, const uint8_t* clip) {
  if (res[0] == H264SW_NO_RESIDUAL) {
    for (uint32_t y = 0; y < 4; ++y, dst += stride, src += pstride) memcpy(dst, src, 4);
    return;
  }
  for (uint32_t y = 0; y < 4; ++y, dst += stride, src += pstride, res += 4) {
    dst[0] = clip[src[0] + res[0]];
    dst[1] = clip[src[1] + res[1]];
    dst[2] = clip[src[2] + res[2]];
    dst[3] = clip[src[3] + res[3]];
  }
}

}  // namespace

void h264swWriteOutputBlocks(h264swImage* image, uint32_t addr, const uint8_t* pred,
                             const int32_t (*residual)[16]) {
  // Offsets of luma block b in the prediction (rows of 16) by luma4x4BlkIdx.
  static constexpr uint8_t kPredAt[16] = {0,   4,   64,  68,  8,   12,  72,  76,
                                          128, 132, 192, 196, 136, 140, 200, 204};
  h264swSetCurrImageMbPointers(image, addr);
  const uint32_t ls = 16 * image->width, cs = 8 * image->width;
  // Points at the entry for 0, so that a negative sum stays inside the table: sample 10 with
  // residual -30 reads v[492], which is 0.
  const uint8_t* clip = h264swClip.v + 512;
  for (uint32_t b = 0; b < 16; ++b) {
    const uint32_t at = kPredAt[b];
    // The offset splits into row and column: block 7 has 76, so row 4, column 12.
    writeBlock(image->luma + (at >> 4) * ls + (at & 15), ls, pred + at, 16, residual[b], clip);
  }
  for (uint32_t b = 0; b < 8; ++b) {
    const uint32_t x = (b & 1) * 4, y = (b & 2) * 2;
    uint8_t* plane = b < 4 ? image->cb : image->cr;
    writeBlock(plane + y * cs + x, cs, pred + (b < 4 ? 256 : 320) + y * 8 + x, 8,
               residual[16 + b], clip);
  }
}
