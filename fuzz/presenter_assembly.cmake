# Access-unit assembly of the video presenter (outside input: the video FIFO).
vyn_fuzz_target(presenter_assembly_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/presenter_assembly_fuzz.cpp
                LIBS vyn_presenter RUNS 500)
