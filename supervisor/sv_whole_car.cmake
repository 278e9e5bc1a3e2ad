# The whole car with an iPhone: the supervisor in the CarPlay mode under the chip's stand-in, the
# presenter, vyn_carplay, vyn_knob, vyn_cluster and sndlink on the car bus simulator, and
# vyn_sim_iphone in a sandbox run of its own.
vyn_test(sv_whole_car_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sv_whole_car_test.cpp
         LIBS vyn_testsupport vyn_presenter_testkit vyn_sim_carbus_lib vyn_sim_hud Threads::Threads
         LABELS e2e TIMEOUT 300)
add_dependencies(sv_whole_car_tests vyn_supervisor vyn_sim_iphone vyn_aa_native vyn_aoa_guard
                 vyn_gpu_video vyn_knob vyn_cluster sndlink vyn_dsi_libraries vyn_a2i_libraries
                 vyn_platform_acp_chip vyn_platform_pidin vyn_platform_slay nmsdk wal_nvidia KD)
