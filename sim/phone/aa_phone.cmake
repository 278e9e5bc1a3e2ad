# The simulated phone's Android Auto protocol engine (test equipment).
add_library(vyn_sim_aa_phone STATIC ${CMAKE_CURRENT_LIST_DIR}/aa_phone.cpp)
target_include_directories(vyn_sim_aa_phone PUBLIC ${CMAKE_CURRENT_LIST_DIR})

vyn_test(sim_aa_phone_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/aa_phone_test.cpp
         LIBS vyn_sim_aa_phone)
