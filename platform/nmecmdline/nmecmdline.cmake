# Stand-in for the head unit's media player tool NmeCmdLine (platform/bin/NmeCmdLine).
add_executable(vyn_sim_nmecmdline ${CMAKE_CURRENT_LIST_DIR}/nmecmdline.cpp)
vyn_platform_tool(NmeCmdLine vyn_sim_nmecmdline)
