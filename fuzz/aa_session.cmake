# The session's receive path (frame parser, header checks, gate, version exchange, control
# channel) and the reassembly, fed bytes from the phone's side; and a session already
# authenticated by the simulated phone (TLS records, decryption, the service channels). The
# session's thread outlives each input, so libFuzzer's check for leaks after every input would
# count what that thread holds at the moment: it is off (the sanitizer's check at exit stays).
vyn_fuzz_target(aa_session_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/aa_session_fuzz.cpp
                LIBS vyn_aa_session vyn_sim_aa_channels vyn_sim_test_pki
                RUNS 500 ARGS -detect_leaks=0)
