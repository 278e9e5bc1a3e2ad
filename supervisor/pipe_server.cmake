# FIFO-to-HTTP server: the module, its program and its tests.
add_library(vyn_pipe_server_core STATIC ${CMAKE_CURRENT_LIST_DIR}/pipe_server.cpp)
target_include_directories(vyn_pipe_server_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_pipe_server_core PUBLIC vyn_common)

vyn_program(vyn_pipe_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipe_server_main.cpp
            LIBS vyn_pipe_server_core)

vyn_test(pipe_server_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pipe_server_test.cpp
         LIBS vyn_pipe_server_core Threads::Threads LABELS unit)
vyn_test(pipe_server_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pipe_server_e2e_test.cpp
         LIBS vyn_pipe_server_core vyn_testsupport LABELS e2e TIMEOUT 90)
add_dependencies(pipe_server_e2e_tests vyn_pipe_server)
