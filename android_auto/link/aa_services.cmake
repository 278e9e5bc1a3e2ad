# Channel services of the Android Auto session: navigation export, media status and now-playing
# file.
add_library(vyn_aa_services STATIC
  ${CMAKE_CURRENT_LIST_DIR}/nav_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_status.cpp)
target_include_directories(vyn_aa_services PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_aa_services PUBLIC vyn_aa_pb vyn_common)

if(VYN_TESTS)
  # Test tool: runs the exports against the head unit's paths inside the sandbox.
  add_executable(aa_services_feed ${CMAKE_CURRENT_LIST_DIR}/tests/aa_services_feed.cpp)
  target_link_libraries(aa_services_feed PRIVATE vyn_aa_services)
  set_target_properties(aa_services_feed PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VYN_BIN_DIR})

  vyn_test(aa_services_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/nav_status_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/media_status_test.cpp
    LIBS vyn_aa_services vyn_testsupport)
  add_dependencies(aa_services_tests aa_services_feed)
endif()
