# The session's receive path (frame parser, header checks, gate, version exchange, control
# channel) and the reassembly, fed bytes from the phone's side. The session's sources are compiled
# into the target so that the fuzzer sees their coverage.
set(_aa_link ${CMAKE_CURRENT_LIST_DIR}/../android_auto/link)
vyn_fuzz_target(aa_session_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/aa_session_fuzz.cpp
          ${_aa_link}/aa_session.cpp ${_aa_link}/aa_control.cpp ${_aa_link}/aa_rx_diag.cpp
          ${_aa_link}/aa_reassembly.cpp ${_aa_link}/tests/session_services_stub.cpp
  LIBS vyn_aa_tls vyn_aa_audio_acks vyn_aa_pb vyn_common Threads::Threads RUNS 1500)
target_include_directories(aa_session_fuzz PRIVATE ${_aa_link} ${_aa_link}/tests)
