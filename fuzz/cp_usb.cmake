# The CarPlay USB link's reading of "pidin arg" lines.
vyn_fuzz_target(cp_usb_pidin_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cp_usb_pidin_fuzz.cpp
                LIBS vyn_cp_usb)
