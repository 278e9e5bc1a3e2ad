# Android Auto session core: the deferred audio-ack ledger, the session engine with its
# authentication phases, control channel and receive diagnostics.
add_library(vyn_aa_audio_acks STATIC ${CMAKE_CURRENT_LIST_DIR}/audio_acks.cpp)
target_include_directories(vyn_aa_audio_acks PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_aa_audio_acks PUBLIC vyn_common)

vyn_test(aa_audio_acks_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/audio_acks_test.cpp
         LIBS vyn_aa_audio_acks)
