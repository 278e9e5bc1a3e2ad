# The simulated phone's Android Auto side (test equipment): the protocol engine, its OpenSSL TLS
# server on memory buffers, and throw-away test certificates.
add_library(vyn_sim_tls_server STATIC ${CMAKE_CURRENT_LIST_DIR}/tls_server.cpp)
target_include_directories(vyn_sim_tls_server PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_tls_server PUBLIC vyn::openssl)

add_library(vyn_sim_test_pki STATIC ${CMAKE_CURRENT_LIST_DIR}/test_pki.cpp)
target_include_directories(vyn_sim_test_pki PUBLIC ${CMAKE_CURRENT_LIST_DIR})

add_library(vyn_sim_aa_phone STATIC ${CMAKE_CURRENT_LIST_DIR}/aa_phone.cpp)
target_include_directories(vyn_sim_aa_phone PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_aa_phone PRIVATE vyn_sim_tls_server)

vyn_test(sim_aa_phone_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/aa_phone_test.cpp
         LIBS vyn_sim_aa_phone)
# The phone's TLS side against the car's own TLS client.
vyn_test(sim_aa_phone_tls_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/aa_phone_tls_test.cpp
         LIBS vyn_sim_aa_phone vyn_sim_test_pki vyn_aa_tls vyn_testsupport LABELS peer)
