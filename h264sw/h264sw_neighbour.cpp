#include "h264sw_neighbour.h"

void h264swInitMbNeighbours(h264swMbState* mbs, uint32_t width, uint32_t picSizeInMbs) {
  for (uint32_t i = 0, x = 0; i < picSizeInMbs; ++i) {
    const bool top = i < width;
    mbs[i].mbA = x > 0 ? &mbs[i - 1] : nullptr;
    mbs[i].mbB = !top ? &mbs[i - width] : nullptr;
    mbs[i].mbC = !top && x + 1 < width ? &mbs[i - width + 1] : nullptr;
    mbs[i].mbD = !top && x > 0 ? &mbs[i - width - 1] : nullptr;
    if (++x == width) x = 0;
  }
}

h264swMbState* h264swGetNeighbourMb(h264swMbState* mb, uint32_t code) {
  switch (code) {
    case 0: return mb->mbA;
    case 1: return mb->mbB;
    case 2: return mb->mbC;
    case 3: return mb->mbD;
    case 4: return mb;
    default: return nullptr;
  }
}
