# The check the stand-ins of the process tools make before they act (in_test_sandbox.h).
add_library(vyn_platform_sandbox_check INTERFACE)
target_include_directories(vyn_platform_sandbox_check INTERFACE ${CMAKE_CURRENT_LIST_DIR})
