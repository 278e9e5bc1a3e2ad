# The CarPlay program's binary property list decoder (request bodies and commands from the phone).
vyn_fuzz_target(cp_bplist_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_bplist_fuzz.cpp
                LIBS vyn_cp_bplist)
