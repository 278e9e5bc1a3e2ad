// Parameter sets, SEI messages, slice headers, activation, order counts and the picture buffer
// over an Annex-B stream, as the decoder runs them (no slice data).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "h264_streams.h"
#include "h264sw_sei.h"
#include "header_tools.h"
#include "h264sw_rbsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyn::test::Bytes stream(data, data + size);
  (void)h264sw_test::traceHeaders(stream);
  (void)h264sw_test::traceReferences(stream);
  // SEI messages, with the stream's last good SPS for their HRD lengths.
  h264swSeqParamSet sps{};
  bool haveSps = false;
  for (const vyn::test::Bytes& unit : vyn::test::splitNals(stream)) {
    const int type = vyn::test::nalType(unit);
    if (type != 6 && type != 7) continue;
    h264sw_test::Payload p(h264sw_test::unescapeNal(unit));
    if (type == 7) {
      if (haveSps) h264swFreeSeqParamSetArrays(&sps);
      haveSps = h264swDecodeSeqParamSet(&p.reader, &sps) == H264SW_OK;
      if (!haveSps) h264swFreeSeqParamSetArrays(&sps);
      continue;
    }
    h264swSeiMessage msg;
    for (int i = 0; i < 64 && h264swBitsLeft(&p.reader) > 8; ++i)
      if (h264swDecodeSeiMessage(&p.reader, haveSps ? &sps : nullptr, 2, &msg) != H264SW_OK) break;
  }
  if (haveSps) h264swFreeSeqParamSetArrays(&sps);
  return 0;
}
