# H.264 Annex-B splitter for the simulated phone's video.
add_library(vyn_sim_h264 STATIC ${CMAKE_CURRENT_LIST_DIR}/h264_units.cpp)
target_include_directories(vyn_sim_h264 PUBLIC ${CMAKE_CURRENT_LIST_DIR})

vyn_test(sim_h264_units_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/h264_units_test.cpp
         LIBS vyn_sim_h264 vyn_testsupport LABELS peer)

# Video stream and report of the simulated phone (used by the bus simulator).
add_library(vyn_sim_phone_video STATIC ${CMAKE_CURRENT_LIST_DIR}/phone_video.cpp)
target_include_directories(vyn_sim_phone_video PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_phone_video PUBLIC vyn_sim_h264 vyn_sim_aa_channels Threads::Threads)
