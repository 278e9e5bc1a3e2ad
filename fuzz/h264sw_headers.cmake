# The software decoder's parsers of outside input: the bit reader and its codes; parameter sets,
# SEI messages, slice headers, activation, order counts and the picture buffer over whole streams.
vyn_fuzz_target(h264sw_bit_reader_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264sw_bit_reader_fuzz.cpp
                LIBS vyn_h264sw)
vyn_fuzz_target(h264sw_headers_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264sw_headers_fuzz.cpp
                LIBS vyn_h264sw_testtools RUNS 3000)
