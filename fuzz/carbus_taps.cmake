# sndlink's and vyn_hwvideo's taps: the car's answers on the client's thread.
vyn_fuzz_target(carbus_taps_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/carbus_taps_fuzz.cpp
                LIBS vyn_sndlink vyn_hwvideo_lib RUNS 5000)
