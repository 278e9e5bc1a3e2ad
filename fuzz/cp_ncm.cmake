# The CarPlay program's NCM receive parser (bulk IN transfers from the phone).
vyn_fuzz_target(cp_ncm_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_ncm_fuzz.cpp
                LIBS vyn_cp_net vyn_cp_lwip)
