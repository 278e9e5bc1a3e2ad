# The AirPlay control connection's outside input: request bytes, sealed frames, and the TLV8
# bodies of pair-setup and pair-verify on a session in each state.
vyn_fuzz_target(cp_airplay_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_airplay_request_fuzz.cpp
                LIBS vyn_cp_airplay)
vyn_fuzz_target(cp_airplay_frames_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_airplay_frames_fuzz.cpp
                LIBS vyn_cp_airplay)
vyn_fuzz_target(cp_airplay_pairing_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_airplay_pairing_fuzz.cpp
                LIBS vyn_cp_airplay vyn_cp_crypto vyn_cp_tlv8)
# The iPhone's commands, decoded, to their handler.
vyn_fuzz_target(cp_airplay_command_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_airplay_command_fuzz.cpp
                LIBS vyn_cp_airplay vyn_cp_bplist)
