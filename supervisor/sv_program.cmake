# The supervisor program: session loop and state file, start-up, modes, environment and stop.
add_library(vyn_supervisor_loop STATIC ${CMAKE_CURRENT_LIST_DIR}/sv_loop.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/sv_start.cpp)
target_include_directories(vyn_supervisor_loop PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_supervisor_loop PUBLIC vyn_supervisor_core vyn_common)

vyn_program(vyn_supervisor SOURCES ${CMAKE_CURRENT_LIST_DIR}/sv_main.cpp LIBS vyn_supervisor_loop)

vyn_test(sv_program_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sv_program_test.cpp
         LIBS vyn_testsupport vyn_sim_test_pki vyn_sim_carbus_lib Threads::Threads LABELS e2e
         TIMEOUT 180)
add_dependencies(sv_program_tests vyn_supervisor vyn_sim_phone vyn_aa_native vyn_aoa_guard
                 vyn_gpu_video vyn_pipe_server vyn_player_runner vyn_sim_nmecmdline sndlink
                 vyn_dsi_libraries sv_clock_probe)
# The stand-ins those programs reach in the sandbox: the presenter's multimedia, window and
# launcher libraries, the audio output of the browser-audio session, and slay.
add_dependencies(sv_program_tests nmsdk wal_nvidia KD vyn_a2i_libraries vyn_platform_slay)

vyn_test(sv_start_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sv_start_test.cpp
         LIBS vyn_supervisor_loop vyn_testsupport)

add_executable(sv_clock_probe ${CMAKE_CURRENT_LIST_DIR}/tests/sv_clock_probe.cpp)
target_link_libraries(sv_clock_probe PRIVATE vyn_supervisor_loop)
target_include_directories(sv_clock_probe PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
set_target_properties(sv_clock_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# The supervisor with FIFOs and links planted at the names it reads and writes.
vyn_test(sv_shared_files_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sv_shared_files_test.cpp
         LIBS vyn_testsupport Threads::Threads LABELS e2e TIMEOUT 240)
add_dependencies(sv_shared_files_tests vyn_supervisor vyn_sim_phone vyn_aa_native vyn_aoa_guard)
