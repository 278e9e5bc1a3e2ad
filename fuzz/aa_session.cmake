# The session's receive path (frame parser, header checks, gate, version exchange, control
# channel) and the reassembly, fed bytes from the phone's side.
vyn_fuzz_target(aa_session_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/aa_session_fuzz.cpp
                LIBS vyn_aa_session RUNS 1500)
