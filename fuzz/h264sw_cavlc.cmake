# The software decoder's CAVLC residual blocks and the inverse transform of what they give.
vyn_fuzz_target(h264sw_cavlc_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264sw_cavlc_fuzz.cpp
                LIBS vyn_h264sw)
