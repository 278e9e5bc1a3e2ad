# The presenter's access-unit parser (outside input: the phone's video stream).
vyn_fuzz_target(vyn_h264_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/vyn_h264_fuzz.cpp LIBS vyn_h264)
