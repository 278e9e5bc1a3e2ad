# The access-unit parser for the graphics unit's decoder: a pure C module, linked by the presenter
# and also delivered as the relocatable object vyn_h264.o beside the programs.
set(_h ${CMAKE_CURRENT_LIST_DIR})
add_library(vyn_h264 STATIC ${_h}/vyn_h264.c)
target_include_directories(vyn_h264 PUBLIC ${_h})

# The object is position-independent like the rest of the build, so it links into programs and
# shared libraries alike; it needs only memset from the C library (its calls go through the
# linker's _GLOBAL_OFFSET_TABLE_).
add_library(vyn_h264_object OBJECT ${_h}/vyn_h264.c)
add_custom_command(OUTPUT ${VYN_BIN_DIR}/vyn_h264.o
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:vyn_h264_object> ${VYN_BIN_DIR}/vyn_h264.o
  DEPENDS vyn_h264_object $<TARGET_OBJECTS:vyn_h264_object> COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(vyn_h264_o ALL DEPENDS ${VYN_BIN_DIR}/vyn_h264.o)
add_dependencies(vyn_h264_o vyn_h264_object)

# Test equipment and tests.
add_library(vyn_h264_testkit STATIC ${_h}/tests/vyn_h264_trace.cpp)
target_include_directories(vyn_h264_testkit PUBLIC ${_h}/tests)
target_link_libraries(vyn_h264_testkit PUBLIC vyn_h264 vyn_testsupport)
add_executable(vyn_h264_trace ${_h}/tests/vyn_h264_trace_main.cpp)
target_link_libraries(vyn_h264_trace PRIVATE vyn_h264_testkit)
set_target_properties(vyn_h264_trace PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

vyn_test(presenter_h264_tests SOURCES ${_h}/tests/vyn_h264_test.cpp
  LIBS vyn_h264 vyn_testsupport LABELS unit)
vyn_test(presenter_h264_peer_tests SOURCES ${_h}/tests/vyn_h264_peer_test.cpp
  LIBS vyn_h264_testkit LABELS peer TIMEOUT 120)
add_dependencies(presenter_h264_peer_tests vyn_h264_o)
