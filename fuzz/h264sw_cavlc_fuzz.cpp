// One CAVLC residual block: the first byte chooses nC and the block kind, the rest is the
// payload, decoded block after block until it is used up or a block fails.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "h264sw_cavlc.h"
#include "h264sw_transform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int32_t kNc[8] = {-1, 0, 1, 2, 3, 4, 7, 8};
  static const uint32_t kMax[3] = {16, 15, 16};
  const int32_t nC = kNc[data[0] & 7];
  const uint32_t maxCoeff = nC == -1 ? 4 : kMax[(data[0] >> 3) % 3];
  const uint32_t qp = (data[0] >> 2) % 52;
  // The payload in a block of its exact size, so that a read past it is seen.
  std::vector<uint8_t> payload(data + 1, data + size);
  h264swBitReader r;
  h264swInitBitReader(&r, payload.data(), static_cast<uint32_t>(payload.size()));
  for (int i = 0; i < 256 && h264swBitsLeft(&r) > 0; ++i) {
    int32_t levels[16];
    const uint32_t rc = h264swDecodeResidualBlockCavlc(&r, levels, nC, maxCoeff);
    if (rc & H264SW_CAVLC_FAIL) break;
    if (h264swCavlcTotalCoeff(rc) > maxCoeff) __builtin_trap();
    if (maxCoeff == 4) continue;
    if (maxCoeff == 15) levels[0] = 0;
    h264swProcessBlock(levels, qp, 0, h264swCavlcCoeffMask(rc));
  }
  return 0;
}
