# TLV8 reading (outside input: the iPhone's pair-setup and pair-verify bodies).
vyn_fuzz_target(cp_tlv8_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_tlv8_fuzz.cpp LIBS vyn_cp_tlv8)
