# Stand-in for the head unit's `pidin` utility ("pidin arg"; acts only inside the test sandbox).
add_executable(vyn_platform_pidin ${CMAKE_CURRENT_LIST_DIR}/pidin.cpp)
target_link_libraries(vyn_platform_pidin PRIVATE vyn_platform_sandbox_check)
vyn_platform_tool(pidin vyn_platform_pidin)

vyn_test(pidin_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pidin_test.cpp LIBS vyn_testsupport
         LABELS e2e)
add_dependencies(pidin_tests vyn_platform_pidin)
