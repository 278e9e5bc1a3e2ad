# The TLS and discovery probe's message check (outside input from the phone).
vyn_fuzz_target(aa_tls_probe_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/aa_tls_probe_fuzz.cpp
                LIBS vyn_aa_probe)
