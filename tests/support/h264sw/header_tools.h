// Test equipment over whole Annex-B streams, shared by the peer tests and two small programs:
//   traceHeaders: the decoder's parsed SPS, PPS and slice-header fields, one "name = value" line
//     each, under the names of FFmpeg's trace_headers filter (coded values, as that filter
//     prints them); only what the decoder keeps.
//   traceReferences: slice header, order count and picture buffer (no slice data) run over the
//     stream; after every reference picture the buffer's short-term and long-term references
//     ("short <frame_num> <order count>", "long ..."), and at the end the output order as
//     "out <decoding index>" lines.
#pragma once

#include <string>

#include "h264_writer.h"

namespace h264sw_test {

std::string traceHeaders(const vyn::test::Bytes& stream);
std::string traceReferences(const vyn::test::Bytes& stream);

}  // namespace h264sw_test
