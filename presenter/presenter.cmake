# The video presenter: module library, program and tests.
set(_p ${CMAKE_CURRENT_LIST_DIR})
# Software path: ff_decode.cpp (FFmpeg), frame_exchange.cpp, uploader.cpp, h264sw_decode.cpp (the
# own decoder); GPU path: gpu_decode.cpp (native1280), gpu_direct.cpp (direct mode); raw.cpp (raw
# frames); the access-unit parser (au_parser/) and the volume pop-up (volume/) are modules of
# their own.
add_library(vyn_presenter STATIC
  ${_p}/options.cpp ${_p}/process.cpp ${_p}/assembly.cpp ${_p}/session.cpp ${_p}/display.cpp
  ${_p}/display_state.cpp
  ${_p}/window.cpp ${_p}/dispatch.cpp ${_p}/ff_decode.cpp ${_p}/frame_exchange.cpp
  ${_p}/plane_copy.cpp ${_p}/uploader.cpp ${_p}/h264sw_decode.cpp ${_p}/gpu_decode.cpp
  ${_p}/gpu_direct.cpp ${_p}/raw.cpp)
target_include_directories(vyn_presenter PUBLIC ${_p})
target_link_libraries(vyn_presenter PUBLIC vyn_h264 vyn_h264sw vyn_volume_overlay vyn_common vyn_nvvideo_api vyn_wal_api vyn_kd_api
                      vyn::ffmpeg Threads::Threads ${CMAKE_DL_LIBS})

vyn_program(vyn_gpu_video SOURCES ${_p}/main.cpp ${_p}/usleep.cpp LIBS vyn_presenter)
# The program's usleep serves the libraries it loads.
target_link_options(vyn_gpu_video PRIVATE -Wl,--export-dynamic-symbol=usleep)

vyn_test(presenter_unit_tests
  SOURCES ${_p}/tests/assembly_test.cpp ${_p}/tests/options_test.cpp ${_p}/tests/process_test.cpp
          ${_p}/tests/ledger_test.cpp ${_p}/tests/window_test.cpp ${_p}/tests/gpu_time_test.cpp
          ${_p}/usleep.cpp
  LIBS vyn_presenter vyn_testsupport LABELS unit)
vyn_test(presenter_upload_tests SOURCES ${_p}/tests/upload_test.cpp
  LIBS vyn_presenter vyn_sim_screen vyn_testsupport LABELS unit)
target_compile_definitions(presenter_upload_tests PRIVATE
                           VYN_TEST_PLATFORM_LIB="${VYN_PLATFORM_LIB_DIR}")
add_dependencies(presenter_upload_tests nmsdk wal_nvidia)
vyn_test(presenter_program_tests SOURCES ${_p}/tests/program_test.cpp
  LIBS vyn_presenter_testkit vyn_testsupport vyn_sim_h264 vyn_common LABELS e2e)
add_dependencies(presenter_program_tests vyn_gpu_video nmsdk wal_nvidia KD)

vyn_test(presenter_sw_tests SOURCES ${_p}/tests/sw_test.cpp
  LIBS vyn_presenter_testkit vyn_testsupport vyn_sim_h264 vyn_common LABELS peer TIMEOUT 60)
add_dependencies(presenter_sw_tests vyn_gpu_video nmsdk wal_nvidia KD)

vyn_test(presenter_gpu_tests SOURCES ${_p}/tests/gpu_test.cpp
  LIBS vyn_presenter_testkit vyn_testsupport vyn_sim_h264 vyn_common LABELS peer TIMEOUT 120)
add_dependencies(presenter_gpu_tests vyn_gpu_video nmsdk wal_nvidia KD)
vyn_test(presenter_plane_tests SOURCES ${_p}/tests/plane_copy_test.cpp LIBS vyn_presenter LABELS unit)

vyn_test(presenter_raw_tests SOURCES ${_p}/tests/raw_test.cpp
  LIBS vyn_presenter_testkit vyn_testsupport vyn_sim_h264 vyn_sim_screen vyn_common LABELS e2e TIMEOUT 120)
target_include_directories(presenter_raw_tests PRIVATE ${_p})
add_dependencies(presenter_raw_tests vyn_gpu_video nmsdk wal_nvidia KD)

# The raw path on the simulated car (the supervisor's gpuraw mode).
vyn_test(presenter_raw_car_tests SOURCES ${_p}/tests/raw_car_test.cpp
  LIBS vyn_presenter_testkit vyn_testsupport vyn_sim_h264 vyn_common Threads::Threads LABELS e2e TIMEOUT 180)
add_dependencies(presenter_raw_car_tests vyn_supervisor vyn_sim_phone vyn_aa_native vyn_aoa_guard
                 vyn_gpu_video vyn_pipe_server vyn_player_runner vyn_sim_nmecmdline nmsdk wal_nvidia KD)
