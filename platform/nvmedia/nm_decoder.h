// The graphics unit's H.264 decoder of the multimedia-library stand-in: the decoder behind a
// stream configured with kind 3. It decodes for real (its own FFmpeg decoder, one thread, low
// delay) from what the caller gives VideoDecode: the slices of one picture and the picture
// parameters, from which it makes the sequence and picture parameter sets itself. It checks the
// caller's reference bookkeeping against what its surfaces hold.
//
// Reachable as the library's private fields: stream + 88 the context, context + 64 the decoder,
// decoder + 1400 the address of the VLD counter (+ 1 when a picture arrives) and decoder + 1376
// the address of the PDEC counter (+ 1 when a picture is finished).
//
// Records under $SIM_DIR:
//   nv-decode.txt    one line per VideoDecode: "<n> frame_num <f> poc <top> refs <k> slices <s>
//                    sc <a,b,..> surface <index> ffmpeg <ok|later|error>", with the length of
//                    each slice's start code as given (4, 3 or 0; 0 ones are put back)
//   nv-mismatch.txt  one line per reference that does not hold what the caller says it holds,
//                    and per picture decoded into a surface that the same call names as reference
//
// Faults, from the environment:
//   SIM_NV_NO_SURFACE=N      the Nth VideoDecode returns 0 without a surface (nothing decoded)
//   SIM_NV_PDEC_STOP=N       from the Nth picture on the PDEC counter no longer counts
//   SIM_NV_PDEC_LATER_MS=MS  each picture is finished MS ms after its call (on a worker thread)
//   SIM_NV_NO_INTERNALS=1    the counters' addresses point into unmapped memory
//   SIM_NV_PDEC_RESET=1      once $SIM_DIR/nv-pdec-reset appears, the PDEC counter goes back to 0
//                            (the decoder then looks busy); the file is renamed to
//                            nv-pdec-reset.done
#pragma once

#include <stdint.h>

#include "nv_video.h"

namespace nmsim {

struct Decoder;

// Makes (or, configured again, resizes) the decoder of the stream whose private fields begin at
// `stream_priv`, with surfaces of width x height (16 configured, 18 in the pool). Null when it cannot be made.
Decoder* decoderConfigure(Decoder* old, uint8_t* stream_priv, uint32_t width, uint32_t height);

// VideoDecode on a decoding stream (the constant arguments already checked).
int32_t decoderDecode(Decoder* d, const void* bitstream, uint32_t slices, int64_t time_us,
                      const void* params, const NvRefSurface* refs, NvSurface** surface);

// Shows `surface` through the source rectangle on the screen of `stream_id`.
int32_t decoderRender(Decoder* d, const NvSurface* surface, const NvRect& source,
                      int32_t stream_id);

}  // namespace nmsim
