# Video hand-off: live queue, capture files, FIFO writer, controller input lines.
add_library(vyn_aa_video_capture STATIC ${CMAKE_CURRENT_LIST_DIR}/video_capture.cpp)
target_include_directories(vyn_aa_video_capture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_aa_video_capture PUBLIC vyn_common Threads::Threads)

vyn_test(aa_video_capture_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/video_capture_test.cpp
         LIBS vyn_aa_video_capture)

# The session runner (--capture-video): the session, the video hand-off, the navigation export and
# the audio glue of this build.
add_library(vyn_aa_runner STATIC ${CMAKE_CURRENT_LIST_DIR}/capture_run.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/aa_audio_none.cpp)
target_include_directories(vyn_aa_runner PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_aa_runner PUBLIC vyn_aa_video_capture vyn_aa_channels vyn_aa_services
                      vyn_aa_audio_config)

add_library(vyn_aa_runner_usb STATIC ${CMAKE_CURRENT_LIST_DIR}/capture_run_usb.cpp)
target_link_libraries(vyn_aa_runner_usb PUBLIC vyn_aa_runner vyn_aa_usb_link)

# vyn_aa_native --capture-video against the simulated phone on the virtual bus, in the sandbox.
vyn_test(aa_capture_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/capture_e2e_test.cpp
         LIBS vyn_testsupport vyn_sim_h264 vyn_sim_test_pki vyn_aa_video_capture LABELS e2e
         TIMEOUT 300)
if(TARGET aa_capture_e2e_tests)
  target_include_directories(aa_capture_e2e_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
  add_dependencies(aa_capture_e2e_tests vyn_aa_native vyn_sim_phone vyn_aoa_guard)
endif()
