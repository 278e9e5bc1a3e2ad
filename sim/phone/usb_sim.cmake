# The simulated Android phone on the virtual USB bus: a library (tests run it on a thread) and the
# program vyn_sim_phone.
add_library(vyn_sim_android_bus STATIC ${CMAKE_CURRENT_LIST_DIR}/android_bus.cpp)
target_include_directories(vyn_sim_android_bus PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_android_bus PUBLIC vyn_sim_usb_bus vyn_sim_aa_phone Threads::Threads)

# The phone's guidance script (--nav).
add_library(vyn_sim_phone_nav STATIC ${CMAKE_CURRENT_LIST_DIR}/phone_nav.cpp)
target_include_directories(vyn_sim_phone_nav PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_phone_nav PUBLIC vyn_sim_aa_channels Threads::Threads)

vyn_program(vyn_sim_phone SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_sim_main.cpp
            LIBS vyn_sim_android_bus vyn_sim_phone_video vyn_sim_phone_nav vyn_sim_phone_audio)
vyn_test(sim_phone_nav_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/phone_nav_test.cpp
         LIBS vyn_sim_phone_nav vyn_aa_status)
