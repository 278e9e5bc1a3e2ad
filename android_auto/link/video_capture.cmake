# Video hand-off: live queue, capture files, FIFO writer, controller input lines.
add_library(vyn_aa_video_capture STATIC ${CMAKE_CURRENT_LIST_DIR}/video_capture.cpp)
target_include_directories(vyn_aa_video_capture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_aa_video_capture PUBLIC vyn_common Threads::Threads)

vyn_test(aa_video_capture_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/video_capture_test.cpp
         LIBS vyn_aa_video_capture)
