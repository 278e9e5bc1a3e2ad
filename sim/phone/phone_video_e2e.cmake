# The simulated phone's video through vyn_aa_native into the video FIFO, in the sandbox.
vyn_test(sim_phone_video_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/phone_video_e2e_test.cpp
         LIBS vyn_testsupport vyn_sim_test_pki LABELS e2e TIMEOUT 120)
add_dependencies(sim_phone_video_e2e_tests vyn_aa_native vyn_sim_phone vyn_aoa_guard)
