# Car configuration, the service-discovery response with the head-unit identity, and its patchers.
add_library(vyn_aa_car_config STATIC ${CMAKE_CURRENT_LIST_DIR}/car_config.cpp)
target_include_directories(vyn_aa_car_config PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_aa_car_config PUBLIC vyn_common)

add_library(vyn_aa_sdp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sdp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdp_template.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdp_patch.cpp)
target_include_directories(vyn_aa_sdp PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_aa_sdp PUBLIC vyn_aa_pb vyn_aa_car_config vyn_aa_audio_config vyn_common)

if(VYN_TESTS)
  add_library(vyn_aa_sdp_golden STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/sdp_golden.cpp)
  target_include_directories(vyn_aa_sdp_golden PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
endif()
vyn_test(aa_sdp_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sdp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/sdp_patch_test.cpp
  LIBS vyn_aa_sdp vyn_aa_protoc_decode vyn_aa_sdp_golden vyn_testsupport)

vyn_test(aa_car_config_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/car_config_test.cpp
  LIBS vyn_aa_car_config vyn_aa_pb vyn_aa_protoc_decode vyn_aa_sdp_golden vyn_testsupport)
if(VYN_TESTS)
  # Test tool: the car configuration and the composed response of one process.
  add_executable(aa_sdp_dump ${CMAKE_CURRENT_LIST_DIR}/tests/sdp_dump.cpp)
  target_link_libraries(aa_sdp_dump PRIVATE vyn_aa_sdp Threads::Threads)
  set_target_properties(aa_sdp_dump PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(aa_car_config_tests aa_sdp_dump)
endif()
