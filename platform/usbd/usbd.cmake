# USB host library stand-in (usbd_*), a static library behind our own header; its back end is the
# virtual bus of sim/phone on "$SIM_DIR/usb-bus.sock".
add_library(vyn_usbd_wire STATIC ${CMAKE_CURRENT_LIST_DIR}/usbd_wire.cpp)
target_include_directories(vyn_usbd_wire PUBLIC ${CMAKE_CURRENT_LIST_DIR})

add_library(usbdi STATIC ${CMAKE_CURRENT_LIST_DIR}/usbdi.cpp)
target_include_directories(usbdi PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(usbdi PRIVATE vyn_usbd_wire PUBLIC Threads::Threads)

vyn_test(usbdi_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/usbdi_test.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/tests/usbdi_iphone_test.cpp
         LIBS usbdi vyn_usbd_wire vyn_sim_android_bus vyn_sim_iphone_usb vyn_testsupport)
