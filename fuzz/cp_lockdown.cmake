# The iPhone's multiplexor bytes (frame reader and tunnelled TCP), lockdown answers and the
# DevicePublicKey decoding.
vyn_fuzz_target(cp_lockdown_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_lockdown_fuzz.cpp
                LIBS vyn_cp_lockdown)
