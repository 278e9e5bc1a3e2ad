# The supervisor's children and phone discovery: what the supervisor's main loop links.
add_library(vyn_supervisor_core STATIC ${CMAKE_CURRENT_LIST_DIR}/sv_children.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/sv_discovery.cpp)
target_include_directories(vyn_supervisor_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_supervisor_core PUBLIC vyn_common)

vyn_test(sv_children_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sv_children_test.cpp
         LIBS vyn_supervisor_core vyn_testsupport)

# Runs one discovery or audio function the way the supervisor does, for tests in the sandbox.
add_executable(sv_core_probe ${CMAKE_CURRENT_LIST_DIR}/tests/sv_core_probe.cpp)
target_link_libraries(sv_core_probe PRIVATE vyn_supervisor_core)
set_target_properties(sv_core_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

vyn_test(sv_discovery_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sv_discovery_test.cpp
         LIBS vyn_supervisor_core vyn_testsupport)
add_dependencies(sv_discovery_tests sv_core_probe vyn_sim_phone)

vyn_test(sv_audio_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sv_audio_test.cpp
         LIBS vyn_supervisor_core vyn_sim_carbus_lib vyn_testsupport)
add_dependencies(sv_audio_tests sv_core_probe sndlink vyn_dsi_libraries)
