// Test equipment for the access-unit parser: runs vyn_h264_decode_au on every access unit of an
// Annex-B file (as a caller would, releasing the slot of every picture that is no reference) and
// prints what the parser stored, under the field names of FFmpeg's trace_headers filter:
//
//   au <n> result <r> error <text>
//   unit SPS|PPS|SLICE            one per parameter set or slice NAL unit of the access unit
//   <name> = <value>              the stored fields of that unit (derived values printed back as
//                                 the syntax element they came from, e.g. ..._minus1)
//   pic <k> idr <0|1> ref_idc <n> type <t> frame_num <f> top <T> bottom <B> slot <s> width <w>
//       height <h> slices <n> refs <n>            (one line) for each picture (result 0)
//   ref <i> slot <s> long_term <0|1> idx <frame_num or LongTermFrameIdx> top <T> bottom <B>
//                                                 the references the picture is decoded against
#pragma once

#include <stdint.h>

#include <ostream>
#include <vector>

namespace vyn::test {

// Access units of an Annex-B stream: a new one begins at an access-unit delimiter, SEI or
// parameter set after a slice, and at the first slice of a new picture (H.264 7.4.1.2.4).
std::vector<std::vector<uint8_t>> splitAccessUnits(const std::vector<uint8_t>& stream);

// Runs the parser over the stream and prints as above. Returns the number of pictures.
int traceH264(const std::vector<uint8_t>& stream, std::ostream& out);

}  // namespace vyn::test
