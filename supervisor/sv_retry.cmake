# The supervisor's later tries on the same accessory, with a phone whose projection restarts.
vyn_test(sv_retry_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sv_retry_test.cpp
         LIBS vyn_testsupport vyn_sim_test_pki Threads::Threads LABELS e2e TIMEOUT 240)
add_dependencies(sv_retry_tests vyn_supervisor vyn_sim_phone vyn_aa_native vyn_aoa_guard
                 vyn_gpu_video)
