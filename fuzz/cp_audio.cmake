# The iPhone's audio packets: any bytes, and sealed payloads of any length, at every format.
vyn_fuzz_target(cp_audio_packet_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_audio_packet_fuzz.cpp
                LIBS vyn_cp_audio vyn_cp_crypto)
