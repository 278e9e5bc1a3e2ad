# The accessory guard vyn_aoa_guard.
add_library(vyn_aoa_guard_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/aoa_guard.cpp)
target_include_directories(vyn_aoa_guard_lib PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_aoa_guard_lib PUBLIC resmgr vyn_common)

vyn_program(vyn_aoa_guard SOURCES ${CMAKE_CURRENT_LIST_DIR}/aoa_guard_main.cpp
            LIBS vyn_aoa_guard_lib)

vyn_test(aoa_guard_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/aoa_guard_test.cpp
         LIBS vyn_testsupport LABELS e2e)
add_dependencies(aoa_guard_tests vyn_aoa_guard)
