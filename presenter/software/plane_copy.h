// Plane copies of the software hand-off: a luma plane copied row by row and the two chroma
// planes of an I420 picture interleaved into one NV12 chroma plane. The interleave uses the
// vector unit only where the processor reports it at run time; the result is the same
// bytes as the plain per-byte loop.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vyn::planes {

// Copies `rows` rows of `cols` bytes from `src` (row stride `src_stride`) to `dst` (row stride
// `dst_stride`); one copy when both strides equal `cols`.
void copyRows(uint8_t* dst, size_t dst_stride, const uint8_t* src, ptrdiff_t src_stride, int rows,
              int cols);

// Writes `pairs` {Cb, Cr} byte pairs of one row: out[2i] = cb[i], out[2i + 1] = cr[i]. Sixteen
// pairs per step with the vector unit where the processor reports one at run time, otherwise
// interleaveRowSteps.
void interleaveRow(uint8_t* out, const uint8_t* cb, const uint8_t* cr, int pairs);

// The same, eight pairs per step in plain C++ (no vector unit needed).
void interleaveRowSteps(uint8_t* out, const uint8_t* cb, const uint8_t* cr, int pairs);

// The same, one byte at a time (the reference the word-wide form is held to).
void interleaveRowBytes(uint8_t* out, const uint8_t* cb, const uint8_t* cr, int pairs);

}  // namespace vyn::planes
