// Motion-compensated sample prediction of one partition from a reference picture: full-sample
// copies with the picture edges extended, luma quarter-sample interpolation (six-tap filter) and
// chroma eighth-sample bilinear interpolation, bit-exact to the H.264 standard's fractional
// sample interpolation.
//
// Pictures are planar 4:2:0: luma W x H bytes (W = 16 x width, H = 16 x height in macroblocks),
// then Cb and Cr of W/2 x H/2 bytes each, rows directly after one another. The prediction goes
// into a 384-byte macroblock sample block: luma 16 x 16 (row stride 16) at offset 0, Cb 8 x 8 at
// 256 and Cr 8 x 8 at 320 (row stride 8).
//
// A member whose reference window leaves the plane first copies the window, with the edges
// extended, into a scratch block on its own stack (at most 21 x 21 samples, plus 21 x 16 32-bit
// intermediates for the centre positions); otherwise it reads the picture in place. Nothing here
// allocates memory or fails: a sample at (x, y) outside the plane has the value of the sample at
// (Clip3(0, W - 1, x), Clip3(0, H - 1, y)), however far outside the vector points.
#pragma once

#include <stdint.h>

#include "h264sw_mb_state.h"

// A motion vector in quarter luma samples.
struct h264swMv {
  int16_t hor;
  int16_t ver;
};

// The interpolation case of luma fractions (xFrac, yFrac), indexed xFrac x 4 + yFrac; each entry
// is its own index. (A constant of each including file: the objects keep no writable data.)
constexpr uint8_t lumaFracPos[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Writes the luma and both chroma predictions of one partition into `pred`, at the partition's
// place. `refImage` is the reference picture (its sample pointer, and the size of the current
// picture in macroblocks); (xA, yA) the macroblock's top-left luma sample; (partX, partY) the
// partition's offset in the macroblock; partWidth and partHeight 4, 8 or 16.
void h264swPredictSamples(uint8_t* pred, const h264swMv* mv, const h264swImage* refImage,
                          uint32_t xA, uint32_t yA, uint32_t partX, uint32_t partY,
                          uint32_t partWidth, uint32_t partHeight);

// A P_Skip macroblock at (xA, yA) predicted from `refData` (a picture of the current size)
// straight into the picture at `image`'s macroblock pointers, the same samples as
// h264swPredictSamples followed by h264swWriteMacroblock; `pred` takes the chroma prediction when
// it is interpolated. False, with nothing written, when the luma vector is not a whole-sample
// one.
bool h264swPredictSkipInPlace(h264swImage* image, const h264swMv* mv, const uint8_t* refData,
                              uint32_t xA, uint32_t yA, uint8_t* pred);

// Copies the blockWidth x blockHeight block whose top-left sample is (x0, y0) (anywhere, also
// wholly outside) from a plane of width x height samples into `fill` (row stride
// fillScanLength), samples outside the plane replaced by the nearest edge sample.
void h264swFillBlock(const uint8_t* ref, uint8_t* fill, int32_t x0, int32_t y0, uint32_t width,
                     uint32_t height, uint32_t blockWidth, uint32_t blockHeight,
                     uint32_t fillScanLength);
// `left` copies of ref[0], then ref[0 .. center - 1], then `right` copies of the last sample
// copied (ref[center - 1]; with center 0 that is the sample before ref).
void h264swFillRow7(const uint8_t* ref, uint8_t* fill, int32_t left, int32_t center,
                    int32_t right);
// ref[0 .. center - 1]; the other two counts are ignored.
void h264swFillRow1(const uint8_t* ref, uint8_t* fill, int32_t left, int32_t center,
                    int32_t right);

// Luma members: `ref` is the luma plane (width x height samples), (x0, y0) the top-left of the
// reference window the member reads (see each), `pred` the destination (row stride 16).
//
// a / c (selector 0 / 1): (b + G + 1) >> 1 / (b + H + 1) >> 1; window (w + 5) x h at (x - 2, y).
void h264swInterpolateHorQuarter(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                                 uint32_t width, uint32_t height, uint32_t partWidth,
                                 uint32_t partHeight, uint32_t horOffset);
// b; window (w + 5) x h at (x - 2, y).
void h264swInterpolateHorHalf(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                              uint32_t width, uint32_t height, uint32_t partWidth,
                              uint32_t partHeight);
// d / n (selector 0 / 1): (G + h + 1) >> 1 / (h + M + 1) >> 1; window w x (h + 5) at (x, y - 2).
void h264swInterpolateVerQuarter(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                                 uint32_t width, uint32_t height, uint32_t partWidth,
                                 uint32_t partHeight, uint32_t verOffset);
// h; window w x (h + 5) at (x, y - 2).
void h264swInterpolateVerHalf(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                              uint32_t width, uint32_t height, uint32_t partWidth,
                              uint32_t partHeight);
// e, g, p, r (selector 0..3): bit 1 takes the horizontal half sample from the row below (s for
// b), bit 0 the vertical one from the column to the right (m for h); window (w + 5) x (h + 5) at
// (x - 2, y - 2).
void h264swInterpolateHorVerQuarter(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                                    uint32_t width, uint32_t height, uint32_t partWidth,
                                    uint32_t partHeight, uint32_t horVerOffset);
// j; window (w + 5) x (h + 5) at (x - 2, y - 2).
void h264swInterpolateMidHalf(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                              uint32_t width, uint32_t height, uint32_t partWidth,
                              uint32_t partHeight);
// f / q (selector 0 / 1): (b + j + 1) >> 1 / (j + s + 1) >> 1; rows filtered first.
void h264swInterpolateMidVerQuarter(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                                    uint32_t width, uint32_t height, uint32_t partWidth,
                                    uint32_t partHeight, uint32_t verOffset);
// i / k (selector 0 / 1): (h + j + 1) >> 1 / (j + m + 1) >> 1; columns filtered first.
void h264swInterpolateMidHorQuarter(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                                    uint32_t width, uint32_t height, uint32_t partWidth,
                                    uint32_t partHeight, uint32_t horOffset);

// Chroma members: `ref` is the Cb plane (width x height chroma samples; Cr follows it), (x0, y0)
// the top-left chroma sample, partWidth x partHeight the chroma block. Cb goes to pred, Cr to
// pred + 64 (row stride 8). Windows: (w + 1) x h, w x (h + 1), (w + 1) x (h + 1).
void h264swInterpolateChromaHor(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                                uint32_t width, uint32_t height, uint32_t xFrac,
                                uint32_t partWidth, uint32_t partHeight);
void h264swInterpolateChromaVer(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                                uint32_t width, uint32_t height, uint32_t yFrac,
                                uint32_t partWidth, uint32_t partHeight);
void h264swInterpolateChromaHorVer(const uint8_t* ref, uint8_t* pred, int32_t x0, int32_t y0,
                                   uint32_t width, uint32_t height, uint32_t xFrac,
                                   uint32_t yFrac, uint32_t partWidth, uint32_t partHeight);
