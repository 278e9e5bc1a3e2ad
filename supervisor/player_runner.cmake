# Media-player runner: the module, its program and its tests.
add_library(vyn_player_runner_core STATIC ${CMAKE_CURRENT_LIST_DIR}/player_runner.cpp)
target_include_directories(vyn_player_runner_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_player_runner_core PUBLIC vyn_common)

vyn_program(vyn_player_runner SOURCES ${CMAKE_CURRENT_LIST_DIR}/player_runner_main.cpp
            LIBS vyn_player_runner_core)

vyn_test(player_runner_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/player_runner_test.cpp
         LIBS vyn_testsupport LABELS e2e TIMEOUT 120)
add_dependencies(player_runner_tests vyn_player_runner vyn_pipe_server vyn_sim_nmecmdline)
