# The input event lines of the input FIFO, as the shared reader cuts and parses them and as the
# CarPlay program turns them into HID reports.
vyn_fuzz_target(cp_input_line_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_input_line_fuzz.cpp
                LIBS vyn_cp_input vyn_cp_iap2 vyn_common)
