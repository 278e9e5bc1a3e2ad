# TLS client of the Android Auto link (mbed TLS 3.6, memory buffers).
add_library(vyn_aa_tls STATIC ${CMAKE_CURRENT_LIST_DIR}/aa_cryptor.cpp)
target_include_directories(vyn_aa_tls PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_aa_tls PRIVATE vyn::mbedtls)

vyn_test(aa_tls_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/aa_cryptor_test.cpp
         LIBS vyn_aa_tls vyn_sim_tls_server vyn_sim_test_pki LABELS peer)

# The TLS and discovery probe of vyn_aa_native (--tls-preflight, --tls-handshake, --discover).
add_library(vyn_aa_tls_probe STATIC ${CMAKE_CURRENT_LIST_DIR}/tls_probe.cpp)
target_include_directories(vyn_aa_tls_probe PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_aa_tls_probe PUBLIC vyn_aa_tls)

vyn_test(aa_tls_probe_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tls_probe_test.cpp
         LIBS vyn_aa_tls_probe vyn_sim_aa_phone vyn_sim_test_pki LABELS peer)

# vyn_aa_native's TLS modes, run as a program.
vyn_test(aa_tls_modes_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tls_modes_test.cpp
         LIBS vyn_sim_test_pki vyn_testsupport LABELS e2e)
if(TARGET aa_tls_modes_tests)
  add_dependencies(aa_tls_modes_tests vyn_aa_native)
endif()

# --tls-handshake and --discover against the simulated phone on the virtual bus, in the sandbox.
vyn_test(aa_tls_usb_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tls_discover_e2e_test.cpp
         LIBS vyn_sim_test_pki vyn_testsupport LABELS e2e)
if(TARGET aa_tls_usb_e2e_tests)
  add_dependencies(aa_tls_usb_e2e_tests vyn_aa_native vyn_sim_phone vyn_aoa_guard)
endif()
