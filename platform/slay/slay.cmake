# Stand-in for the head unit's `slay` utility (acts only inside the test sandbox).
add_executable(vyn_platform_slay ${CMAKE_CURRENT_LIST_DIR}/slay.cpp)
vyn_platform_tool(slay vyn_platform_slay)
