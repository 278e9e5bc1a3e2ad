# The simulated iPhone on the virtual USB bus: a library (tests run it on a thread), the program
# vyn_sim_iphone, and vyn_sim_ipod_handler, which plays the car's own iPod handler.
add_library(vyn_sim_iphone_usb STATIC ${CMAKE_CURRENT_LIST_DIR}/iphone.cpp)
target_include_directories(vyn_sim_iphone_usb PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_iphone_usb PUBLIC vyn_sim_usb_bus Threads::Threads)

vyn_program(vyn_sim_iphone SOURCES ${CMAKE_CURRENT_LIST_DIR}/iphone_main.cpp
            LIBS vyn_sim_iphone_usb)
vyn_program(vyn_sim_ipod_handler SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipod_handler_main.cpp
            LIBS usbdi)

