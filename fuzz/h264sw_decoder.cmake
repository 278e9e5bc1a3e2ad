# The whole software decoder over Annex-B byte streams (feeding and reordering chosen by the
# first byte); seeds: tiny x264 streams and the heads of the conformance streams.
vyn_fuzz_target(h264sw_decoder_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264sw_decoder_fuzz.cpp
                LIBS vyn_h264sw RUNS 1500)
