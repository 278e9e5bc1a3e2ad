# iAP2 packets and control messages (outside input: the iPhone's bytes on the carkit stream).
vyn_fuzz_target(cp_iap2_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_iap2_fuzz.cpp LIBS vyn_cp_iap2)
target_include_directories(cp_iap2_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
