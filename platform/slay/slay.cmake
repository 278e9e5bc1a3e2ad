# Stand-in for the head unit's `slay` utility (acts only inside the test sandbox).
add_executable(vyn_platform_slay ${CMAKE_CURRENT_LIST_DIR}/slay.cpp)
target_link_libraries(vyn_platform_slay PRIVATE vyn_platform_sandbox_check)
vyn_platform_tool(slay vyn_platform_slay)

vyn_test(slay_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/slay_test.cpp LIBS vyn_testsupport
         LABELS e2e)
add_dependencies(slay_tests vyn_platform_slay)
