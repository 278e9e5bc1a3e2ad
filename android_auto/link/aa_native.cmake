# The Android Auto program vyn_aa_native: its entry and the USB accessory link.
add_library(vyn_aa_usb_link STATIC ${CMAKE_CURRENT_LIST_DIR}/usb_link.cpp)
target_include_directories(vyn_aa_usb_link PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_aa_usb_link PUBLIC usbdi vyn_common Threads::Threads)

add_library(vyn_aa_entry STATIC ${CMAKE_CURRENT_LIST_DIR}/aa_entry.cpp)
target_link_libraries(vyn_aa_entry PUBLIC vyn_aa_usb_link vyn_common)

# The modules the mode dispatch reaches are named in aa_mode_hooks.cpp; link their libraries here.
vyn_program(vyn_aa_native SOURCES ${CMAKE_CURRENT_LIST_DIR}/aa_native_main.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/aa_mode_hooks.cpp
            LIBS vyn_aa_entry vyn_aa_tls_probe vyn_aa_runner_usb)

vyn_test(aa_entry_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/aa_entry_test.cpp
         LIBS vyn_aa_entry vyn_testsupport)
if(TARGET aa_entry_tests)
  add_dependencies(aa_entry_tests vyn_aa_native)
endif()

# vyn_aa_native against the simulated phone on the virtual bus, in the sandbox.
vyn_test(aa_usb_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/aa_usb_e2e_test.cpp
         LIBS vyn_testsupport LABELS e2e)
if(TARGET aa_usb_e2e_tests)
  add_dependencies(aa_usb_e2e_tests vyn_aa_native vyn_sim_phone vyn_aoa_guard)
endif()

# The transports on the virtual bus run by the test itself.
vyn_test(usb_link_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/usb_link_test.cpp
         LIBS vyn_aa_usb_link vyn_sim_usb_bus vyn_testsupport)
