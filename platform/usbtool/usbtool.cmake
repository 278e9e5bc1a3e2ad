# Stand-in for the head unit's `usb` listing utility (reads the simulated bus in $SIM_DIR).
vyn_platform_tool(usb ${CMAKE_CURRENT_LIST_DIR}/usb)
