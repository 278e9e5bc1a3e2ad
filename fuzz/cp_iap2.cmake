# iAP2 packets and control messages (outside input: the iPhone's bytes on the carkit stream).
vyn_fuzz_target(cp_iap2_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_iap2_fuzz.cpp LIBS vyn_cp_iap2)
