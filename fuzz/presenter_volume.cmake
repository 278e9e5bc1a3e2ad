# The volume file read by the presenter's pop-up, and the pop-up drawn from it.
vyn_fuzz_target(presenter_volume_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/presenter_volume_fuzz.cpp
                LIBS vyn_volume_overlay RUNS 5000)
