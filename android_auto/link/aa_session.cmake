# Android Auto session core: the deferred audio-ack ledger, the session engine with its
# authentication phases, control channel and receive diagnostics.
add_library(vyn_aa_audio_acks STATIC ${CMAKE_CURRENT_LIST_DIR}/audio_acks.cpp)
target_include_directories(vyn_aa_audio_acks PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_aa_audio_acks PUBLIC vyn_common)

add_library(vyn_aa_reassembly STATIC ${CMAKE_CURRENT_LIST_DIR}/aa_reassembly.cpp)
target_include_directories(vyn_aa_reassembly PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_aa_reassembly PUBLIC vyn_common)

# The session core. The channel services (service-channel rules, media data, the discovery
# response, host events) are members of AASession defined by the channel-services module; a
# program links vyn_aa_channels, which brings both.
add_library(vyn_aa_session STATIC
  ${CMAKE_CURRENT_LIST_DIR}/aa_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aa_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aa_rx_diag.cpp)
target_include_directories(vyn_aa_session PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_aa_session PUBLIC vyn_aa_tls vyn_aa_reassembly vyn_aa_audio_acks vyn_aa_pb
                      vyn_common Threads::Threads)

vyn_test(aa_audio_acks_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/audio_acks_test.cpp
         LIBS vyn_aa_audio_acks)
vyn_test(aa_reassembly_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/aa_reassembly_test.cpp
         LIBS vyn_aa_reassembly)

if(VYN_TESTS)
  # The session on a socket pair against the simulated phone, with the real channel services.
  add_library(vyn_aa_session_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/aa_session_harness.cpp)
  target_include_directories(vyn_aa_session_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
  target_link_libraries(vyn_aa_session_harness PUBLIC vyn_aa_channels vyn_sim_aa_phone
                        vyn_sim_test_pki vyn_gtest_main)
endif()
vyn_test(aa_session_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/aa_session_test.cpp
         LIBS vyn_aa_session_harness LABELS peer)
