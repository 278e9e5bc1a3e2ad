# The service channels and host events of the session: members of vyn::AASession (the session core
# calls them, they call the core), so a program links vyn_aa_channels, which brings the core in
# one link group with them.
add_library(vyn_aa_channels_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/aa_channels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_events.cpp)
target_include_directories(vyn_aa_channels_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_aa_channels_core PUBLIC vyn_aa_session vyn_aa_services vyn_aa_sdp
                      vyn_common)
add_library(vyn_aa_channels INTERFACE)
target_link_libraries(vyn_aa_channels INTERFACE
  "$<LINK_GROUP:RESCAN,vyn_aa_channels_core,vyn_aa_session>")

if(VYN_TESTS)
  # The session on a socket pair against the simulated phone with its channel side.
  vyn_test(aa_channels_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/aa_channels_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/host_events_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tests/aa_session_harness.cpp
    LIBS vyn_aa_channels vyn_sim_aa_channels vyn_sim_test_pki vyn_aa_protoc_decode vyn_testsupport
    LABELS peer)
  target_include_directories(aa_channels_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
endif()
