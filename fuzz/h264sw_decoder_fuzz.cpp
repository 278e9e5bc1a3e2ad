// The whole software decoder over a byte stream: the first byte chooses reordering (bit 0) and
// how the rest is fed (bits 1-2: as one buffer, one NAL unit per call, or in pieces of up to
// 2^(bits 3-6) + 8 bytes cut anywhere), the rest is Annex-B bytes. Every byte of every output
// picture is read, of the packed-pixel output too, and the decoder is flushed at the end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "h264sw_decoder.h"

namespace {

uint32_t g_sink;

void drain(h264swStorage* s, bool packed) {
  uint32_t id, idr, err;
  for (;;) {
    uint8_t* p = packed ? h264swNextOutputPictureRGBA(s, &id, &idr, &err)
                        : h264swNextOutputPicture(s, &id, &idr, &err);
    if (!p) return;
    const size_t size = size_t{h264swPicWidth(s)} * h264swPicHeight(s) * (packed ? 1024 : 384);
    uint32_t sum = err;
    for (size_t i = 0; i < size; ++i) sum += p[i];
    g_sink += sum;
  }
}

// Feeds one buffer as the presenter does. Without moving on, the decoder may, in this order and
// each at most once for one NAL unit: finish the picture that the unit ends
// (H264SW_PICTURE_READY), report the new sequence the unit activates (H264SW_HEADERS_READY) and,
// with reordering on, hand out the pictures that the flush before that sequence queued
// (H264SW_PICTURE_READY again). Any other call without progress is a stall.
void feed(h264swStorage* s, uint8_t* data, uint32_t length, bool packed, bool reorder) {
  enum Step { kNone, kFinished, kHeaders, kFlushed };
  Step step = kNone;
  while (length > 0) {
    uint32_t read = 0;
    const h264swResult rc = h264swDecode(s, data, length, 7, &read);
    if (rc > H264SW_OUT_OF_MEMORY) __builtin_trap();
    if (read > length) __builtin_trap();
    if (rc == H264SW_PICTURE_READY) drain(s, packed);
    if (read == 0) {
      if (rc == H264SW_PICTURE_READY && step == kNone) {
        step = kFinished;
      } else if (rc == H264SW_HEADERS_READY && (step == kNone || step == kFinished)) {
        step = kHeaders;
      } else if (rc == H264SW_PICTURE_READY && step == kHeaders && reorder) {
        step = kFlushed;
      } else if (rc == H264SW_PICTURE_READY || rc == H264SW_HEADERS_READY) {
        __builtin_trap();  // the decoder must move on
      } else {
        return;
      }
      continue;
    }
    step = kNone;
    data += read;
    length -= read;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  const uint8_t flags = data[0];
  const bool reorder = flags & 1;
  const uint32_t mode = (flags >> 1) & 3;
  const uint32_t piece = (1u << ((flags >> 3) & 15)) + 8;
  const bool packed = flags & 0x80;
  h264swStorage* s = h264swAlloc();
  if (!s) return 0;
  if (h264swInit(s, reorder ? 0 : 1) != 0) {
    h264swShutdown(s);
    h264swFree(s);
    return 0;
  }
  // The stream in a block of its exact size, so that a read past it is seen.
  std::vector<uint8_t> stream(data + 1, data + size);
  const uint32_t n = static_cast<uint32_t>(stream.size());
  if (mode == 1) {
    // One NAL unit per call: cut before each start code.
    uint32_t start = 0;
    for (uint32_t i = 3; i <= n; ++i) {
      if (i == n || (stream[i - 3] == 0 && stream[i - 2] == 0 && stream[i - 1] == 1)) {
        const uint32_t end = i == n ? n : i - 3;
        if (end > start) {
          std::vector<uint8_t> unit(stream.begin() + start, stream.begin() + end);
          feed(s, unit.data(), static_cast<uint32_t>(unit.size()), packed, reorder);
        }
        start = end;
      }
    }
  } else if (mode == 2) {
    for (uint32_t at = 0; at < n; at += piece) {
      const uint32_t len = n - at < piece ? n - at : piece;
      std::vector<uint8_t> part(stream.begin() + at, stream.begin() + at + len);
      feed(s, part.data(), len, packed, reorder);
    }
  } else if (n > 0) {
    feed(s, stream.data(), n, packed, reorder);
  }
  uint8_t aud[] = {0, 0, 0, 1, 9, 0xF0};
  feed(s, aud, sizeof aud, packed, reorder);
  h264swFlushBuffer(s);
  drain(s, packed);
  uint32_t v[5];
  h264swCroppingParams(s, &v[0], &v[1], &v[2], &v[3], &v[4]);
  h264swSampleAspectRatio(s, &v[0], &v[1]);
  g_sink += h264swProfile(s) + h264swVideoRange(s) + h264swMatrixCoefficients(s) +
            h264swCheckValidParamSets(s);
  h264swShutdown(s);
  h264swFree(s);
  return 0;
}
