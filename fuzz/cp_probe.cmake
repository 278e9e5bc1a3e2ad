# The probe's own readings of the iPhone's bytes: the lockdown answer line and the identifiers a
# rejected identification names.
vyn_fuzz_target(cp_probe_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_probe_fuzz.cpp LIBS vyn_cp_probe_text)
