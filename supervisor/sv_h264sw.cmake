# The simulated car with the presenter on the own decoder ("sw.h264sw").
vyn_test(sv_h264sw_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sv_h264sw_test.cpp
         LIBS vyn_testsupport vyn_sim_test_pki Threads::Threads LABELS e2e TIMEOUT 180)
add_dependencies(sv_h264sw_tests vyn_supervisor vyn_sim_phone vyn_aa_native vyn_aoa_guard
                 vyn_gpu_video)
