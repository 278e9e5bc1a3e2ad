// The bit reader and its codes: the first byte chooses the reads, the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "h264sw_util.h"
#include "h264sw_vlc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t ops = data[0];
  // The payload in a block of its exact size, so that a read past it is seen.
  std::vector<uint8_t> payload(data + 1, data + size);
  h264swBitReader r;
  h264swInitBitReader(&r, payload.data(), static_cast<uint32_t>(payload.size()));
  for (uint32_t i = 0; i < 4096 && h264swBitsLeft(&r) > 0; ++i) {
    uint32_t u;
    int32_t s;
    uint32_t rc = 0;
    switch ((ops >> (2 * (i % 4))) & 3) {
      case 0:
        rc = h264swDecodeExpGolombUnsigned(&r, &u);
        break;
      case 1:
        rc = h264swDecodeExpGolombSigned(&r, &s);
        break;
      case 2:
        rc = h264swDecodeExpGolombMapped(&r, &u, i & 1);
        if (rc) rc = h264swDecodeExpGolombTruncated(&r, &u, i & 2);
        break;
      default:
        (void)h264swShowBits32(&r);
        (void)h264swMoreRbspData(&r);
        if (h264swGetBits(&r, 1 + i % 32) == H264SW_END_OF_STREAM) rc = 1;
        if (i % 7 == 0) (void)h264swRbspTrailingBits(&r);
        break;
    }
    if (rc != 0 && h264swFlushBits(&r, 1) != 0) break;
  }
  return 0;
}
