/*
 * Finds the macroblock and the 4x4 block next to a given block. The links between macroblock
 * states come from the picture geometry and are null past its edges; constant tables name, per
 * block, the macroblock to look in and the block index there. Callers turn that code into a state
 * and test its availability before reading it, because a link may lead into another slice.
 */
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

namespace {

constexpr uint8_t A = H264SW_MB_A, B = H264SW_MB_B, C = H264SW_MB_C, D = H264SW_MB_D,
                  X = H264SW_MB_CURR, N = H264SW_MB_NA;

const h264swNeighbour (&kBlockA)[24] = h264swBlockA;
const h264swNeighbour (&kBlockB)[24] = h264swBlockB;
// N also marks blocks that come later in coding order: above and to the right of block 3 lies
// block 4, not yet decoded.
const h264swNeighbour kBlockC[24] = {
    {B, 11}, {B, 14}, {X, 1}, {N, 0}, {B, 15}, {C, 10}, {X, 5}, {N, 0},
    {X, 3}, {X, 6}, {X, 9}, {N, 0}, {X, 7}, {N, 0}, {X, 13}, {N, 0},
    {B, 19}, {C, 18}, {X, 17}, {N, 0}, {B, 23}, {C, 22}, {X, 21}, {N, 0}};
const h264swNeighbour kBlockD[24] = {
    {D, 15}, {B, 10}, {A, 5}, {X, 0}, {B, 11}, {B, 14}, {X, 1}, {X, 4},
    {A, 7}, {X, 2}, {A, 13}, {X, 8}, {X, 3}, {X, 6}, {X, 9}, {X, 12},
    {D, 19}, {B, 18}, {A, 17}, {X, 16}, {D, 23}, {B, 22}, {A, 21}, {X, 20}};

h264swNeighbour pick(const h264swNeighbour (&t)[24], uint32_t block) {
  return block < 24 ? t[block] : h264swNeighbour{N, 0};
}

}  // namespace

h264swNeighbour h264swNeighbour4x4BlockA(uint32_t block) { return pick(kBlockA, block); }
h264swNeighbour h264swNeighbour4x4BlockB(uint32_t block) { return pick(kBlockB, block); }
h264swNeighbour h264swNeighbour4x4BlockC(uint32_t block) { return pick(kBlockC, block); }
h264swNeighbour h264swNeighbour4x4BlockD(uint32_t block) { return pick(kBlockD, block); }

// Set the slice id of `mb` before asking: two states that both still hold 0 compare as equal.
bool h264swIsNeighbourAvailable(const h264swMbState* mb, const h264swMbState* neighbour) {
  return neighbour != nullptr && mb->sliceId == neighbour->sliceId;
}
