# The session's receive path (frame parser, header checks, gate, version exchange, control
# channel) and the reassembly, fed bytes from the phone's side; and a session already
# authenticated by the simulated phone (TLS records, decryption, the service channels).
vyn_fuzz_target(aa_session_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/aa_session_fuzz.cpp
                LIBS vyn_aa_channels vyn_aa_reassembly vyn_sim_aa_channels vyn_sim_test_pki
                RUNS 500)
