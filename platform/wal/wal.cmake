# Stand-in of the head unit's window library.
add_library(vyn_wal_api INTERFACE)
target_include_directories(vyn_wal_api INTERFACE ${CMAKE_CURRENT_LIST_DIR})
vyn_platform_library(wal_nvidia SOURCES ${CMAKE_CURRENT_LIST_DIR}/wal.cpp LIBS vyn_sim_screen)
