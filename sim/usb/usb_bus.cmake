# The virtual USB bus: host controller, interface holders and transfer faults for the device
# models of sim/phone and sim/iphone.
add_library(vyn_sim_usb_bus STATIC ${CMAKE_CURRENT_LIST_DIR}/usb_bus.cpp)
target_include_directories(vyn_sim_usb_bus PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vyn_sim_usb_bus PUBLIC vyn_usbd_wire vyn_common Threads::Threads)
