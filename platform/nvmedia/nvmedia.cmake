# Stand-in of the head unit's NVIDIA multimedia library and the simulated screen it shows on.
add_library(vyn_sim_screen STATIC ${CMAKE_CURRENT_LIST_DIR}/sim_screen.cpp)
target_include_directories(vyn_sim_screen PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_screen PUBLIC vyn_common vyn::ffmpeg Threads::Threads)

# The interface declarations alone, for the presenter.
add_library(vyn_nvvideo_api INTERFACE)
target_include_directories(vyn_nvvideo_api INTERFACE ${CMAKE_CURRENT_LIST_DIR})

vyn_platform_library(nmsdk SOURCES ${CMAKE_CURRENT_LIST_DIR}/nmsdk.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/nm_decoder.cpp ${CMAKE_CURRENT_LIST_DIR}/nm_subpicture.cpp LIBS vyn_sim_screen vyn::ffmpeg)

vyn_test(nmsdk_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/nmsdk_test.cpp
         LIBS vyn_nvvideo_api vyn_testsupport ${CMAKE_DL_LIBS} LABELS unit)
target_compile_definitions(nmsdk_tests PRIVATE VYN_TEST_PLATFORM_LIB="${VYN_PLATFORM_LIB_DIR}")
add_dependencies(nmsdk_tests nmsdk)

# The decoder half against ffmpeg's own decoding, driven by the presenter's access-unit parser.
vyn_test(nm_decoder_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/nm_decoder_test.cpp
         LIBS vyn_nvvideo_api vyn_h264 vyn_testsupport ${CMAKE_DL_LIBS} LABELS peer)
target_compile_definitions(nm_decoder_tests PRIVATE VYN_TEST_PLATFORM_LIB="${VYN_PLATFORM_LIB_DIR}")
add_dependencies(nm_decoder_tests nmsdk)
vyn_test(sim_planes_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sim_planes_test.cpp
         LIBS vyn_nvvideo_api LABELS unit)
vyn_test(sim_screen_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sim_screen_test.cpp
         LIBS vyn_sim_screen vyn_testsupport LABELS unit)
