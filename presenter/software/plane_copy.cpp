#include "plane_copy.h"

#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
#define VYN_PLANES_X86 1
#endif

namespace vyn::planes {

void copyRows(uint8_t* dst, size_t dst_stride, const uint8_t* src, ptrdiff_t src_stride, int rows,
              int cols) {
  if (rows <= 0 || cols <= 0) return;
  const size_t n = static_cast<size_t>(cols);
  if (dst_stride == n && src_stride == static_cast<ptrdiff_t>(n)) {
    std::memcpy(dst, src, n * static_cast<size_t>(rows));
    return;
  }
  for (int r = 0; r < rows; ++r)
    std::memcpy(dst + static_cast<size_t>(r) * dst_stride,
                src + static_cast<ptrdiff_t>(r) * src_stride, n);
}

void interleaveRowBytes(uint8_t* out, const uint8_t* cb, const uint8_t* cr, int pairs) {
  for (int c = 0; c < pairs; ++c) {
    out[2 * c] = cb[c];
    out[2 * c + 1] = cr[c];
  }
}

void interleaveRowSteps(uint8_t* out, const uint8_t* cb, const uint8_t* cr, int pairs) {
  int c = 0;
  // Eight pairs per step: sixteen independent byte moves and one loop test. On a processor
  // without vector registers this costs the fewest instructions (word-wide shuffles need more
  // shifts and masks than they save on i386); where vector registers exist the compiler can turn
  // the step into a few wide loads, unpacks and stores.
  for (; c + 8 <= pairs; c += 8) {
    uint8_t* __restrict o = out + 2 * c;
    const uint8_t* __restrict b = cb + c;
    const uint8_t* __restrict r = cr + c;
    o[0] = b[0], o[1] = r[0], o[2] = b[1], o[3] = r[1];
    o[4] = b[2], o[5] = r[2], o[6] = b[3], o[7] = r[3];
    o[8] = b[4], o[9] = r[4], o[10] = b[5], o[11] = r[5];
    o[12] = b[6], o[13] = r[6], o[14] = b[7], o[15] = r[7];
  }
  interleaveRowBytes(out + 2 * c, cb + c, cr + c, pairs - c);
}

#if VYN_PLANES_X86
namespace {

// Sixteen pairs per step with the vector unit: two 16-byte loads, two unpacks, two 16-byte
// stores. Only called where the processor reports the unit (see interleaveRow).
__attribute__((target("sse2"))) void interleaveRowVector(uint8_t* out, const uint8_t* cb,
                                                         const uint8_t* cr, int pairs) {
  int c = 0;
  for (; c + 16 <= pairs; c += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + c));
    __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * c), _mm_unpacklo_epi8(b, r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * c + 16), _mm_unpackhi_epi8(b, r));
  }
  interleaveRowSteps(out + 2 * c, cb + c, cr + c, pairs - c);
}

bool vectorUnit() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse2");
}

}  // namespace
#endif

void interleaveRow(uint8_t* out, const uint8_t* cb, const uint8_t* cr, int pairs) {
#if VYN_PLANES_X86
  // Asked of the processor once: a head unit without the vector unit takes the plain steps.
  static const bool vector = vectorUnit();
  if (vector) {
    interleaveRowVector(out, cb, cr, pairs);
    return;
  }
#endif
  interleaveRowSteps(out, cb, cr, pairs);
}

}  // namespace vyn::planes
