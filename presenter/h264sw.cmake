# The software path on the system's own decoder, end to end (h264sw_decode.cpp is part of
# vyn_presenter).
vyn_test(presenter_h264sw_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/h264sw_path_test.cpp
  LIBS vyn_presenter_testkit vyn_testsupport vyn_sim_h264 vyn_common LABELS peer TIMEOUT 120)
add_dependencies(presenter_h264sw_tests vyn_gpu_video nmsdk wal_nvidia KD)
