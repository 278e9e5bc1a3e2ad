# The supervisor's reader of the `usb` listing (device descriptors come from whatever is plugged in).
vyn_fuzz_target(sv_usb_listing_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/sv_usb_listing_fuzz.cpp
                LIBS vyn_supervisor_core)
