# The video hand-off of vyn_aa_native: the admission of units to the live queue and the capture
# files, and the controller lines of the input FIFO.
vyn_fuzz_target(aa_live_queue_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/aa_live_queue_fuzz.cpp
                LIBS vyn_aa_video RUNS 1000)
vyn_fuzz_target(aa_input_line_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/aa_input_line_fuzz.cpp
                LIBS vyn_aa_runner)
