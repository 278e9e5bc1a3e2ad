# Stand-in of the head unit's KD library (the application launcher).
add_library(vyn_kd_api INTERFACE)
target_include_directories(vyn_kd_api INTERFACE ${CMAKE_CURRENT_LIST_DIR})
vyn_platform_library(KD SOURCES ${CMAKE_CURRENT_LIST_DIR}/kd.cpp LIBS Threads::Threads)
