# The DSI client's data path (the message object the library hands over, the dump and the owner's
# callback), on a client opened on the DSI library stand-in. The client's connection thread and
# the library's objects live for the process, so libFuzzer's check for leaks after every input is
# off.
vyn_fuzz_target(dsi_client_data_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsi_client_data_fuzz.cpp
                LIBS vyn_dsi_client RUNS 5000 ARGS -detect_leaks=0)
target_compile_definitions(dsi_client_data_fuzz PRIVATE
  VYN_DSI_LIB_PATH="$<TARGET_FILE:sys_dsi_colibry>")
add_dependencies(dsi_client_data_fuzz vyn_dsi_libraries)
