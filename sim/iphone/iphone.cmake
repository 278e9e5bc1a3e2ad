# The simulated iPhone on the virtual USB bus: a library (tests run it on a thread), the program
# vyn_sim_iphone, and vyn_sim_ipod_handler, which plays the car's own iPod handler.
add_library(vyn_sim_iphone_usb STATIC ${CMAKE_CURRENT_LIST_DIR}/iphone.cpp
            ${CMAKE_CURRENT_LIST_DIR}/iphone_ncm.cpp)
target_include_directories(vyn_sim_iphone_usb PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_iphone_usb PUBLIC vyn_sim_usb_bus Threads::Threads)

# Its multiplexor side (version answer, tunnelled TCP, TLS through OpenSSL, lockdown requests to a
# handler) and the pump that serves it from the phone's pipe; its lockdown service and the carkit
# service's seam (carkit_service.h, an echo by default).
add_library(vyn_sim_iphone_mux STATIC ${CMAKE_CURRENT_LIST_DIR}/iphone_mux.cpp
            ${CMAKE_CURRENT_LIST_DIR}/iphone_lockdown.cpp ${CMAKE_CURRENT_LIST_DIR}/carkit_service.cpp)
target_link_libraries(vyn_sim_iphone_mux PUBLIC vyn_sim_iphone_usb vyn_sim_tls_server vyn_common
                      PRIVATE vyn::openssl)

# The AirPlay client as vyn_sim_iphone's child process.
add_library(vyn_sim_iphone_child STATIC ${CMAKE_CURRENT_LIST_DIR}/iphone_airplay_child.cpp)
target_include_directories(vyn_sim_iphone_child PUBLIC ${CMAKE_CURRENT_LIST_DIR})
vyn_test(sim_iphone_child_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/airplay_child_test.cpp
         LIBS vyn_sim_iphone_child vyn_testsupport)

vyn_program(vyn_sim_iphone SOURCES ${CMAKE_CURRENT_LIST_DIR}/iphone_main.cpp
            LIBS vyn_sim_iphone_usb vyn_sim_iphone_mux vyn_sim_iphone_iap2 vyn_sim_iphone_child)
target_compile_definitions(vyn_sim_iphone PRIVATE
  VYN_SIM_IPHONE_CLIENT="${CMAKE_CURRENT_LIST_DIR}/airplay/client.py")
vyn_program(vyn_sim_ipod_handler SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipod_handler_main.cpp
            LIBS usbdi)

# Its iAP2 side on the carkit stream (in process for tests, on a descriptor, or as the carkit
# service of the multiplexor side).
add_library(vyn_sim_iphone_iap2 STATIC ${CMAKE_CURRENT_LIST_DIR}/iphone_iap2.cpp
            ${CMAKE_CURRENT_LIST_DIR}/iphone_iap2_carkit.cpp)
target_include_directories(vyn_sim_iphone_iap2 PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_iphone_iap2 PUBLIC vyn_common vyn::openssl)

# The whole iPhone from its command line (its own AirPlay client, unplug and re-plug) against the
# program side over the TAP in the sandbox.
vyn_test(sim_iphone_whole_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/iphone_whole_test.cpp
         LIBS vyn_testsupport LABELS e2e peer TIMEOUT 300 COST 35)
target_compile_definitions(sim_iphone_whole_tests PRIVATE
  VYN_SINE_FIT="${PROJECT_SOURCE_DIR}/tests/support/sine_fit.py")
add_dependencies(sim_iphone_whole_tests vyn_carplay vyn_sim_iphone vyn_platform_acp_chip
                 vyn_a2i_libraries)
