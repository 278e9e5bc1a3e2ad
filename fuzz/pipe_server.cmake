# Request head reader of the FIFO-to-HTTP server (outside input from a local client).
vyn_fuzz_target(pipe_server_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipe_server_request_fuzz.cpp
                LIBS vyn_pipe_server_core)
