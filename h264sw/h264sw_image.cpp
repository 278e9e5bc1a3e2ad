#include "h264sw_image.h"

#include <string.h>

#include "h264sw_transform.h"
#include "h264sw_util.h"

namespace {

constexpr h264swClipTable makeClip() {
  h264swClipTable t{};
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

void h264swWriteOutputBlocks(h264swImage* image, uint32_t addr, const uint8_t* pred,
                             const int32_t (*residual)[16]) {
  static const uint8_t bx[16] = {0, 4, 0, 4, 8, 12, 8, 12, 0, 4, 0, 4, 8, 12, 8, 12};
  static const uint8_t by[16] = {0, 0, 4, 4, 0, 0, 4, 4, 8, 8, 12, 12, 8, 8, 12, 12};
  h264swSetCurrImageMbPointers(image, addr);
  const uint32_t w = image->width;
  const uint8_t* clip = h264swClip.v + 512;
  for (uint32_t b = 0; b < 24; ++b) {
    uint8_t* dst;
    const uint8_t* src;
    uint32_t stride, pstride;
    if (b < 16) {
      dst = image->luma + by[b] * 16 * w + bx[b];
      src = pred + by[b] * 16 + bx[b];
      stride = 16 * w;
      pstride = 16;
    } else {
      const uint32_t k = (b - 16) & 3;
      const uint32_t x = (k & 1) * 4, y = (k >> 1) * 4;
      dst = (b < 20 ? image->cb : image->cr) + y * 8 * w + x;
      src = pred + (b < 20 ? 256 : 320) + y * 8 + x;
      stride = 8 * w;
      pstride = 8;
    }
    const int32_t* res = residual[b];
    if (res[0] == H264SW_NO_RESIDUAL) {
      // No residual: the prediction as it stands, a row of four at a time.
      for (uint32_t y = 0; y < 4; ++y, dst += stride, src += pstride) memcpy(dst, src, 4);
      continue;
    }
    for (uint32_t y = 0; y < 4; ++y, dst += stride, src += pstride, res += 4) {
      dst[0] = clip[src[0] + res[0]];
      dst[1] = clip[src[1] + res[1]];
      dst[2] = clip[src[2] + res[2]];
      dst[3] = clip[src[3] + res[3]];
    }
  }
}
